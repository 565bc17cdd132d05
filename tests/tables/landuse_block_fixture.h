#pragma once
// Land-use table texts for the tests: blocks made of key lists, tables made of entries.

#include <string>
#include <utility>
#include <vector>

namespace kalmo::test {

// Ordered "key = value;" pairs of one block.
class KeyList {
 public:
  KeyList(std::initializer_list<std::pair<std::string, std::string>> pairs) : pairs(pairs) {}
  KeyList& Set(const std::string& key, const std::string& value) {
    for (auto& p : pairs) {
      if (p.first == key) {
        p.second = value;
        return *this;
      }
    }
    pairs.emplace_back(key, value);
    return *this;
  }
  KeyList& Drop(const std::string& key) {
    std::erase_if(pairs, [&](const auto& p) { return p.first == key; });
    return *this;
  }
  KeyList& Add(const KeyList& other) {
    for (const auto& p : other.pairs) Set(p.first, p.second);
    return *this;
  }
  // One key per line.
  std::string Text() const {
    std::string text;
    for (const auto& [key, value] : pairs) text += "  " + key + " = " + value + ";\n";
    return text;
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs;
};

// Keys every block needs; four fix points.
inline KeyList CommonKeys() {
  return {{"RootDist", "1.0"},
          {"TReduWet", "0.95"},
          {"HReduDry", "3.45"},
          {"JulDays", "1 120 200 366"},
          {"Albedo", "0.2 0.2 0.2 0.2"},
          {"rsc", "50 60 70 80"},
          {"LAI", "1 2 3 4"},
          {"Z0", "0.1 0.1 0.1 0.1"},
          {"VCF", "0.5 0.6 0.7 0.8"},
          {"RootDepth", "0.2 0.3 0.4 0.5"},
          {"AltDep", "0 0 0 0"}};
}

// The five keys of the dynamic start (methods 3, 4, 6) with a start fix point.
inline KeyList StartKeys() {
  return {{"JulDays", "1 -1 60 366"}, {"F*", "150"},
          {"DP1_t1_dorm", "32"},      {"DP1_T_Bf", "5.5"},
          {"JDReset_TStart", "300"},  {"maxStartJDforDP1", "140"}};
}

inline std::string Block(int code, const std::string& name, const std::string& keyword, const KeyList& keys) {
  return std::to_string(code) + " " + name + " method = " + keyword + " {\n" + keys.Text() + "}";
}

inline std::string LanduseTable(const std::vector<std::string>& entries) {
  std::string text = "# land use\n[landuse_table]\n" + std::to_string(entries.size()) + " land use classes\n";
  for (const auto& e : entries) text += e + "\n";
  return text + "[soil_table]\n";
}

}  // namespace kalmo::test

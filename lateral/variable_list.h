#pragma once
// Named values of the expression parser, in insertion order. Names match without regard
// to letter case; a name is kept whole, however long.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalmo {

class VariableList {
 public:
  // Overwrites the record whose name matches (the stored name takes the new spelling) or
  // appends one; returns 1.
  int SetValue(std::string_view name, double value);
  // Copies the value of the matching record and returns 1; returns 0 and leaves `value`
  // untouched when the name is absent.
  int GetValue(std::string_view name, double& value) const;
  void Clear() { records.clear(); }
  std::size_t Size() const { return records.size(); }

  static bool SameName(std::string_view a, std::string_view b);

 private:
  std::vector<std::pair<std::string, double>> records;
};

}  // namespace kalmo

/*
 * Finds records by a linear scan with SameName, which SetValue and GetValue share, so two
 * spellings that differ only in case never get separate records.
 */
#include "lateral/variable_list.h"

#include <cctype>

namespace kalmo {

bool VariableList::SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    // The casts are needed because std::toupper is undefined for negative values, which a plain
    // char can hold for non-ASCII letters.
    if (std::toupper(static_cast<unsigned char>(a[k])) != std::toupper(static_cast<unsigned char>(b[k]))) return false;
  }
  return true;
}

int VariableList::SetValue(std::string_view name, double value) {
  for (auto& record : records) {
    if (SameName(record.first, name)) {
      record.first.assign(name);
      record.second = value;
      return 1;
    }
  }
  records.emplace_back(std::string(name), value);
  return 1;
}

int VariableList::GetValue(std::string_view name, double& value) const {
  for (const auto& record : records) {
    if (SameName(record.first, name)) {
      value = record.second;
      return 1;
    }
  }
  return 0;
}

}  // namespace kalmo

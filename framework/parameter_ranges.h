#pragma once
// The values a basin's parameters can have, in one table: the set-up checks every table and
// section value against it, and the README's list of ranges is written from it. The bounds
// are generous, so that every measured value passes and only typing errors, a unit taken for
// another and foreign nodata markers (1e308) are refused, before they turn into NaN somewhere
// in a run that ends with exit 0.

#include <span>
#include <string>
#include <string_view>

namespace kalmo {

struct ParameterRange {
  const char* where;  // the section or table ("[soil_table]") or "[standard_grids]" for a grid
  const char* key;    // the key as the control file writes it (a grid's identifier, k its layer)
  double lowest;
  double highest;
  const char* unit;  // "-" for a number without unit
};

// Every range, in the order of the README's list.
std::span<const ParameterRange> ParameterRanges();

// The range of `key` in `where`; a key that is not in the table is a fault of the program
// (std::logic_error), not of the input.
const ParameterRange& RangeOf(std::string_view where, std::string_view key);

// The range of a parameter grid by its identifier: the table's entry of that name, or of the
// name with its layer number replaced by "k" ("gw_k_x_2": "gw_k_x_k"); nullptr for a grid
// without one.
const ParameterRange* GridRange(std::string_view gridName);

// Empty when `value` is finite and within the range; otherwise "VALUE is outside KEY's range
// LOWEST .. HIGHEST UNIT" (or "is not a finite number").
std::string RangeProblem(const ParameterRange& range, double value);

}  // namespace kalmo

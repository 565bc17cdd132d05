#pragma once
// What a value of a stored state may hold: a warm start goes on from it cell by cell, so an
// impossible value (a hole, NaN, infinity, a water content above saturation) is refused where
// it enters rather than found hours later in a balance.

#include <limits>
#include <string>

namespace kalmo {

struct StateRange {
  std::string grid;  // the grid's name in messages
  double lowest = -std::numeric_limits<double>::infinity();
  double highest = std::numeric_limits<double>::infinity();
  double tolerance = 0.0;     // values this far beyond the range still pass (rounding of stored text)
  bool holesAllowed = false;  // nodata inside the domain is part of the state (filled by the model)
};

// No quantity the model holds comes near this size in its units (mm, m, counts); the nodata
// markers of other tools (1e30, 3.4e38) lie beyond it.
inline constexpr double kLargestStateValue = 1e15;

// Finite, at least 0: water or snow held in a store.
inline StateRange StorageRange(const std::string& grid) { return {grid, 0.0, kLargestStateValue}; }
// Any finite number of a size the model can hold: heads, levels, distances.
inline StateRange FiniteRange(const std::string& grid) { return {grid, -kLargestStateValue, kLargestStateValue}; }
// Degrees Celsius a soil or snow pack can hold.
inline StateRange TemperatureRange(const std::string& grid) { return {grid, -100.0, 100.0}; }
// The same in kelvin, as the snow pack keeps its temperatures.
inline StateRange KelvinTemperatureRange(const std::string& grid) { return {grid, 173.15, 373.15}; }

enum class StateFault : int { kNone = 0, kHole = 1, kNotFinite = 2, kOutOfRange = 3 };

inline StateFault ClassifyStateValue(double value, double nodata, const StateRange& range) {
  if (value == nodata) return range.holesAllowed ? StateFault::kNone : StateFault::kHole;
  if (!(value - value == 0.0)) return StateFault::kNotFinite;  // NaN or infinite
  if (value < range.lowest - range.tolerance || value > range.highest + range.tolerance) return StateFault::kOutOfRange;
  return StateFault::kNone;
}

// The first impossible cell of a state grid or stack (level -1 for a grid).
struct StateCellFault {
  StateFault kind = StateFault::kNone;
  int row = 0, column = 0, level = -1;
  double value = 0.0, lowest = 0.0, highest = 0.0;
};

// "KIND FILE (GRID), row R, column C[, level K]: " and what is wrong with the value; KIND is
// "state grid" unless given.
std::string StateFaultMessage(const std::string& fileName, const std::string& grid, const StateCellFault& fault,
                              const std::string& kind = "state grid");

}  // namespace kalmo

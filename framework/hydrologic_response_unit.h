#pragma once
// A hydrologic response unit of the spin-up mode: only its master cell is computed and
// its results are copied to the other cells of the unit.

#include <string>
#include <vector>

namespace kalmo {

struct HydrologicResponseUnit {
  int number = 0;
  long long classKey = 0;
  int masterRow = 0;
  int masterColumn = 0;
  // The process that computes the master cell; a unit may have cells on other processes.
  int masterRank = 0;
  // The class key the unit was found by: one "%04.0lf'" class per class grid.
  std::string key;
};

using HydrologicResponseUnitList = std::vector<HydrologicResponseUnit>;

}  // namespace kalmo

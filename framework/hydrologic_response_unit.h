#pragma once
// A hydrologic response unit of the spin-up mode: only its master cell is computed and
// its results are copied to the other cells of the unit.

#include <vector>

namespace kalmo {

struct HydrologicResponseUnit {
  int number = 0;
  long long classKey = 0;
  int masterRow = 0;
  int masterColumn = 0;
};

using HydrologicResponseUnitList = std::vector<HydrologicResponseUnit>;

}  // namespace kalmo

#pragma once
// The shortcut for a record whose valid station values are all equal (or that has none):
// decided once per step before the grid loop, which then only reads it.

#include "meteo/interpolation_stations.h"

namespace kalmo {

struct UniformShortcut {
  bool active = false;    // the record's uniform flag was set and the values are still equal
  bool hasValue = false;  // some station is valid; otherwise the cells keep their values
  double value = 0.0;     // the first valid station value
  int station = 0;        // its number

  static UniformShortcut Prepare(bool uniformFlag, const InterpolationStations& stations) {
    UniformShortcut shortcut;
    shortcut.active = uniformFlag;
    if (!uniformFlag) return shortcut;
    for (int i = 1; i <= stations.count; ++i) {
      const double v = stations.value[i];
      if (!stations.IsValid(v)) continue;
      if (!shortcut.hasValue) {
        shortcut.hasValue = true;
        shortcut.value = v;
        shortcut.station = i;
      } else if (v != shortcut.value) {
        // The flag was set when the record was read; a later change (the catch correction
        // with factors that differ by station) can make the values differ again.
        return UniformShortcut{};
      }
    }
    return shortcut;
  }
};

}  // namespace kalmo

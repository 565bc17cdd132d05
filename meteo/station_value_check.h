#pragma once
// What the stations of one record say before they are interpolated: whether any of them has
// a value, and which valid values the result limits would replace. The limits stay as the
// section sets them; the run only tells what it replaced.

#include <cstdint>
#include <vector>

#include "meteo/point_value.h"

namespace kalmo {

struct StationValueSummary {
  int validCount = 0;    // values not below -N
  int outsideCount = 0;  // valid values that, scaled, lie outside the limits
  int firstOutside = 0;  // the first such station (1..n), 0 for none
};

// `values` [1..n] of one record; a value is valid when it is not below -nodata.
StationValueSummary SummariseStationValues(const std::vector<double>& values, int stationCount, double nodata,
                                           const ResultLimits& limits);

}  // namespace kalmo

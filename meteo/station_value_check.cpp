/*
 * Counts the valid values of one record and those that leave the result limits once scaled,
 * changing none of them.
 */
#include "meteo/station_value_check.h"

#include <algorithm>

namespace kalmo {

StationValueSummary SummariseStationValues(const std::vector<double>& values, int stationCount, double nodata,
                                           const ResultLimits& limits) {
  StationValueSummary s;
  // Element 0 is unused; an empty vector gives -1 and the loop is skipped.
  const int n = std::min(stationCount, static_cast<int>(values.size()) - 1);
  for (int i = 1; i <= n; ++i) {
    const double v = values[static_cast<std::size_t>(i)];
    // Written as a negation so that NaN is skipped too.
    if (!(v >= -nodata)) continue;
    ++s.validCount;
    const double scaled = v * limits.scaling;
    if (scaled < limits.lowerLimit || scaled > limits.upperLimit) {
      ++s.outsideCount;
      if (s.firstOutside == 0) s.firstOutside = i;
    }
  }
  return s;
}

}  // namespace kalmo

#pragma once
// One dated row of a time-series table.

#include <cstdint>
#include <vector>

namespace kalmo {

struct TimeSeriesRecord {
  std::int64_t Year = 0;
  std::int64_t Month = 0;
  std::int64_t Day = 0;
  std::int64_t Hour = 0;
  std::vector<double> Values;  // ColumnCount values, sized once when the table opens
  std::int64_t Line = 0;       // line of the file the row stands on (1-based)
};

}  // namespace kalmo

#pragma once
// One region of the region grid ("regression_regions") as the region ranking leaves it:
// where its cells lie on average and how many there are. Rows and columns count from 1.

namespace kalmo {

struct RegionRecord {
  int centreRow = 0;     // integer part of meanRow
  int centreColumn = 0;  // integer part of meanColumn
  double meanRow = 0.0;
  double meanColumn = 0.0;
  double cellCount = 0.0;
};

}  // namespace kalmo

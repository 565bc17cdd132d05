#pragma once
// Groundwater flow exchanges water with a whole cell, while the soil column of a cell partly
// under a glacier stands for the cell's open part (share 1 - g) alone: the column takes the
// whole cell's exchange over its own area, so that no water is lost between the two.

#include <algorithm>

namespace kalmo {

// The glacier share g of a cell limited to 0..1 (values outside, nodata included, clipped).
inline double ClippedGlacierShare(double g) { return std::clamp(g, 0.0, 1.0); }

// Exchange rate over the column's (open) area for the rate `cellRate` over the whole cell;
// 0 for a cell under glacier entirely (it has no column).
inline double OpenPartRate(double cellRate, double g) {
  const double open = 1.0 - ClippedGlacierShare(g);
  return open > 0.0 ? cellRate / open : 0.0;
}

// Rate over the whole cell for the rate `columnRate` over the column's (open) area.
inline double WholeCellRate(double columnRate, double g) { return columnRate * (1.0 - ClippedGlacierShare(g)); }

}  // namespace kalmo

#pragma once
// Inverse-distance weighting of a run of cells of one grid row. The valid stations of the
// step are compacted once into contiguous arrays; the weight form is chosen once per row
// and four cells share each pass over the stations. Every cell still adds its stations in
// station order with the per-point kernel's arithmetic, so each value is the same, bit for
// bit, as InverseDistanceWeighting (or its rotated form) gives at that cell.

#include <vector>

#include "meteo/interpolation_stations.h"
#include "meteo/inverse_distance.h"

namespace kalmo {

class InverseDistanceRow {
 public:
  // Takes the valid stations of `stations`, in station order. Allocates only when the
  // station count grows; call once per step before the row loop, which then only reads.
  void Compact(const InterpolationStations& stations);
  int Count() const { return count; }

  // out[c] for c = first..last from the cell coordinates x[c], y[c] (the rotated ones when
  // `rotated`: differences along x are then multiplied by settings.ratio). A cell without
  // station weight gets the stations' missing marker.
  void Evaluate(const InverseDistanceSettings& settings, bool rotated, const double* x, const double* y, int first,
                int last, double* out) const;

 private:
  std::vector<double> xs, ys, values;
  int count = 0;
  double missing = -10000.0;
};

}  // namespace kalmo

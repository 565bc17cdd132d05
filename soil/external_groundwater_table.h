#pragma once
// A groundwater table imposed on a soil column from outside: the layer holding the table moves,
// the layers it crosses fill up to saturation or drain down to field capacity, and the water
// moved is returned for the balance. A plain function of the column: no I/O, no allocation.

namespace kalmo {

struct ImposedTableResult {
  double balanceMm = 0;  // water added (+) or removed (-)
  int level = 1;         // layer holding the table
  double table = 0;      // the table height applied (clamped to the column's bottom)
};

// Column arrays by level 0 .. L: z the geodetic heads (z[0] the surface, z[k] the bottom of
// layer k), thickness, thetaS and thetaFc (water content at field capacity) per layer 1 .. L;
// theta is updated. `level` and `distance` (table minus surface, negative below) describe the
// table before; `table` is the new height.
ImposedTableResult ImposeGroundwaterTable(int layers, const double* z, const double* thickness, const double* thetaS,
                                          const double* thetaFc, double* theta, int level, double distance,
                                          double table);

}  // namespace kalmo

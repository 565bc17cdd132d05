/*
 * Turns coordinates into a grid cell, blends two estimates of one value and applies scaling with
 * limits; the functions share no state.
 */
#include "meteo/point_value.h"

#include <cmath>

namespace kalmo {

namespace {

int Limited(double v, int last) {
  // The negated test also sends NaN to 1, and limiting before the cast keeps huge quotients from
  // overflowing int.
  if (!(v >= 1.0)) return 1;
  if (v > last) return last;
  return static_cast<int>(v);
}

}  // namespace

GridCell PointCell(double x, double y, double xllcorner, double yllcorner, double cellsize, int nrows, int ncols) {
  GridCell cell;
  // With 10 rows, cell size 100 and y 250 above `yllcorner`: 10 - 2 = row 8.
  cell.row = Limited(nrows - std::trunc((y - yllcorner) / cellsize), nrows);
  cell.column = Limited(std::trunc((x - xllcorner) / cellsize) + 1.0, ncols);
  return cell;
}

double CombineIdwAndRegression(double idw, double regression, double idwFraction, double nodata) {
  const bool idwValid = idw >= -nodata;
  const bool regressionValid = regression >= -nodata;
  if (idwValid && regressionValid) return idw * idwFraction + regression * (1.0 - idwFraction);
  if (regressionValid) return regression;
  return idw;
}

double ScaleAndLimit(double v, const ResultLimits& limits) {
  v *= limits.scaling;
  if (v < limits.lowerLimit) return limits.lowerReplacement;
  if (v > limits.upperLimit) return limits.upperReplacement;
  return v;
}

}  // namespace kalmo

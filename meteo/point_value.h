#pragma once
// Small pure pieces of evaluating a variable at an arbitrary point and of finishing a
// kernel's result: the grid cell of a point, the blend of inverse distance and regression,
// and scaling with the result limits.

namespace kalmo {

struct GridCell {
  int row = 1;
  int column = 1;
};

// Cell of (x, y): row nrows - trunc((y - yll) / cellsize), column trunc((x - xll) / cellsize) + 1,
// each limited to the grid, so points west of the grid get column 1 and points south of it row nrows.
GridCell PointCell(double x, double y, double xllcorner, double yllcorner, double cellsize, int nrows, int ncols);

// Blend of an inverse-distance value and a regression value with the share `idwFraction` of
// the first; when only one is valid (not below -nodata) that one; when neither, the
// inverse-distance value (the missing marker).
double CombineIdwAndRegression(double idw, double regression, double idwFraction, double nodata);

struct ResultLimits {
  double scaling = 1.0;
  double lowerLimit = -1e300, lowerReplacement = -1e300;
  double upperLimit = 1e300, upperReplacement = 1e300;
};

// v x scaling, then replaced below the lower or above the upper limit. A kernel's missing
// marker is a number like any other here: far below every lower limit, it becomes the lower
// replacement (0 for precipitation), so a cell without a station in reach holds no -9999.
double ScaleAndLimit(double v, const ResultLimits& limits);

}  // namespace kalmo

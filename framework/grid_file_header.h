#pragma once
// The twelve values that open a binary grid or stack file, the kinds of grid files the
// readers recognise, and the size check every raster buffer passes before allocation.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>

namespace kalmo {

// Numbers as stored and broadcast; the reader recognises a binary file by its nodata value.
enum class GridFileFormat : int { BinaryFloat = 0, Ascii = 1, BinaryDouble = 2, Gif = 3, Netcdf = 10 };

// ncols, nrows, xllcorner, yllcorner, cellsize, nodata, then count, minimum, maximum, sum,
// mean and standard deviation of the values (a stack keeps its level count in the last).
using GridFileHeader = std::array<double, 12>;

enum GridHeaderValue : int {
  kHeaderNcols = 0,
  kHeaderNrows = 1,
  kHeaderXllcorner = 2,
  kHeaderYllcorner = 3,
  kHeaderCellsize = 4,
  kHeaderNodata = 5,
  kHeaderCount = 6,
  kHeaderMinimum = 7,
  kHeaderMaximum = 8,
  kHeaderSum = 9,
  kHeaderMean = 10,
  kHeaderStandardDeviation = 11,
  kHeaderLevels = 11,
};

inline constexpr int kGridHeaderValueCount = 12;
// The only nodata value a binary grid or stack file may carry: it marks the value width.
inline constexpr double kBinaryGridNodata = -9999.0;

// Largest number of values (cells times levels) a grid or stack buffer may hold: a
// header beyond it is a damaged or hostile file, not something to allocate.
inline constexpr std::int64_t kMaxRasterValues = std::int64_t{1} << 31;

// Cells x levels of a raster whose sizes come from a file, or -1 when a size is not a
// whole number of at least 1 (levels: at least 0) or the product exceeds kMaxRasterValues.
inline std::int64_t CheckedRasterValues(double columns, double rows, double levels = 0.0) {
  const auto valid = [](double v, double least) { return std::isfinite(v) && v >= least && v <= 2147483646.0; };
  if (!valid(columns, 1.0) || !valid(rows, 1.0) || !valid(levels, 0.0)) return -1;
  const auto c = static_cast<std::int64_t>(columns);
  const auto r = static_cast<std::int64_t>(rows);
  const auto depth = static_cast<std::int64_t>(levels) + 1;
  if (c > kMaxRasterValues / r) return -1;
  if (c * r > kMaxRasterValues / depth) return -1;
  return c * r * depth;
}

// Whether a header describes the model grid: the same sizes, corners within a thousandth
// of a cell, and cell sizes so close that the far edge moves by no more than that. Corners
// and cell sizes are compared in full: GIS tools write fractions and geographic degrees.
inline bool SameGridGeometry(const GridFileHeader& h, int ncols, int nrows, double xllcorner, double yllcorner,
                             double cellsize) {
  const double tolerance = 1e-3 * std::fabs(cellsize);
  const double extent = std::max(ncols, nrows);
  return std::trunc(h[kHeaderNcols]) == ncols && std::trunc(h[kHeaderNrows]) == nrows &&
         std::fabs(h[kHeaderXllcorner] - xllcorner) <= tolerance &&
         std::fabs(h[kHeaderYllcorner] - yllcorner) <= tolerance &&
         std::fabs(h[kHeaderCellsize] - cellsize) * extent <= tolerance;
}

// For a grid or stack that must have the model grid's size (a state that a run continues cell
// by cell): "the size of NAME, R rows x C columns, differs from the zone grid's (ZONE), R rows x
// C columns", or nothing when rows and columns agree.
inline std::string GridSizeDifference(const GridFileHeader& h, int ncols, int nrows, const std::string& name,
                                      const std::string& zoneName) {
  if (std::trunc(h[kHeaderNcols]) == ncols && std::trunc(h[kHeaderNrows]) == nrows) return {};
  // Any number a damaged header holds, written as the log writes numbers.
  auto size = [](double rows, double columns) {
    std::ostringstream text;
    text << rows << " rows x " << columns << " columns";
    return text.str();
  };
  return "the size of " + name + ", " + size(std::trunc(h[kHeaderNrows]), std::trunc(h[kHeaderNcols])) +
         ", differs from the zone grid's (" + zoneName + "), " + size(nrows, ncols);
}

}  // namespace kalmo

/*
 * Turns rows of a grid into the flat column-ordered arrays the netCDF writer takes, and back
 * again. A write runs through WriteGridToNetcdf, which hands over the georeference, derives file
 * and variable name from one output path, flattens the band and passes the array on. Both flatten
 * functions share one template and differ only in the precision of the result. Grids count from 1
 * and arrays from 0, so every conversion shifts by one.
 */
#include "framework/netcdf_io.h"

#include <cstddef>

namespace kalmo {

namespace {

template <typename T>
std::vector<T> Flatten(const GridMatrix grid, const NetcdfGridGeometry& g, int firstRow, int lastRow) {
  // Negative sizes count as 0; cast to an unsigned type they would become huge lengths.
  const std::size_t nrows = g.nrows > 0 ? static_cast<std::size_t>(g.nrows) : 0;
  const std::size_t ncols = g.ncols > 0 ? static_cast<std::size_t>(g.ncols) : 0;
  // Filled with nodata first, so that skipped rows need no further care. With 3 rows, the cell at
  // row 2, column 4 has r = 1, c = 3 and lands at 3 * 3 + 1 = 10.
  std::vector<T> values(nrows * ncols, static_cast<T>(g.nodata));
  if (!grid) return values;
  for (std::size_t r = 0; r < nrows; ++r) {
    const int row = static_cast<int>(r) + 1;
    if (row < firstRow || row > lastRow || !grid[row]) continue;
    const double* cells = grid[row];
    for (std::size_t c = 0; c < ncols; ++c) values[c * nrows + r] = static_cast<T>(cells[c + 1]);
  }
  return values;
}

}  // namespace

std::string NetcdfVariableName(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.find('.');
  if (dot != std::string::npos) name.erase(dot);
  std::string result;
  result.reserve(name.size());
  for (const char ch : name) {
    if (ch != '_' && ch != '-') result += ch;
  }
  return result;
}

std::string NetcdfFileName(const std::string& path) { return path + ".nc"; }

std::vector<double> FlattenGridColumnOrder(const GridMatrix grid, const NetcdfGridGeometry& geometry, int firstRow,
                                           int lastRow) {
  return Flatten<double>(grid, geometry, firstRow, lastRow);
}

std::vector<float> FlattenGridColumnOrderFloat(const GridMatrix grid, const NetcdfGridGeometry& geometry, int firstRow,
                                               int lastRow) {
  return Flatten<float>(grid, geometry, firstRow, lastRow);
}

void CopyColumnOrderToGrid(const std::vector<double>& values, int nrows, int ncols, GridMatrix grid) {
  if (nrows <= 0 || ncols <= 0) return;
  const std::size_t rows = static_cast<std::size_t>(nrows);
  for (int r = 1; r <= nrows; ++r) {
    // `values` must hold nrows * ncols entries: the index is not checked.
    double* cells = grid[r];
    for (int c = 1; c <= ncols; ++c) {
      cells[c] = values[static_cast<std::size_t>(c - 1) * rows + static_cast<std::size_t>(r - 1)];
    }
  }
}

void WriteGridToNetcdf(NetcdfWriterState& writer, const std::string& path, const GridMatrix grid,
                       const NetcdfGridGeometry& geometry, int firstRow, int lastRow, bool isDouble) {
  // Must precede WriteVariable, which computes the axes from it when it creates the file.
  writer.SetGeoreference(geometry.xllcorner, geometry.yllcorner, geometry.cellsize);
  const std::string fileName = NetcdfFileName(path);
  const std::string variableName = NetcdfVariableName(path);
  if (isDouble) {
    const std::vector<double> values = FlattenGridColumnOrder(grid, geometry, firstRow, lastRow);
    writer.WriteVariable(true, values.data(), nullptr, fileName, variableName, geometry.nodata, geometry.nrows,
                         geometry.ncols);
  } else {
    const std::vector<float> values = FlattenGridColumnOrderFloat(grid, geometry, firstRow, lastRow);
    writer.WriteVariable(false, nullptr, values.data(), fileName, variableName, geometry.nodata, geometry.nrows,
                         geometry.ncols);
  }
}

}  // namespace kalmo

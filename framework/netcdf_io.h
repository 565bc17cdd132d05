#pragma once
// netCDF grid files: the naming rules that turn an output path into a file and a
// variable, and the bridge between a GridMatrix band and the column-ordered arrays that
// NetcdfWriterState and NetcdfReaderCache exchange.

#include <string>
#include <vector>

#include "framework/memory_handling.h"
#include "framework/netcdf_reader_cache.h"
#include "framework/netcdf_writer_state.h"

namespace kalmo {

// Size, georeference and nodata value of a whole grid.
struct NetcdfGridGeometry {
  int ncols = 0;
  int nrows = 0;
  double xllcorner = 0.0;
  double yllcorner = 0.0;
  double cellsize = 1.0;
  double nodata = -9999.0;
};

// Variable name of an output path: the part behind the last "/" or "\", cut at its first
// ".", without "_" and "-" ("dir/grid_temp-1.asc" gives "gridtemp1").
std::string NetcdfVariableName(const std::string& path);
// File name of an output path: the path with ".nc" appended.
std::string NetcdfFileName(const std::string& path);

// For a netCDF file named without a selector (a state the model wrote as netCDF): the variable
// to read, `preferred` when the file holds it, else the file's only variable of three dimensions,
// with its number of steps in `steps`. `fileName` is used as it stands. Empty, with the reason,
// when there is none.
std::string NetcdfStateVariable(const std::string& fileName, const std::string& preferred, long long& steps,
                                std::string& reason);

// Rows firstRow..lastRow of `grid` (rows and columns from 1) in column order: row r,
// column c at index (c - 1) * nrows + (r - 1). Rows outside the band, or not allocated,
// give the nodata value.
std::vector<double> FlattenGridColumnOrder(const GridMatrix grid, const NetcdfGridGeometry& geometry, int firstRow,
                                           int lastRow);
std::vector<float> FlattenGridColumnOrderFloat(const GridMatrix grid, const NetcdfGridGeometry& geometry, int firstRow,
                                               int lastRow);

// The inverse for a whole grid: rows 1..nrows, columns 1..ncols of `grid` (which must hold
// them) from `values` in column order.
void CopyColumnOrderToGrid(const std::vector<double>& values, int nrows, int ncols, GridMatrix grid);

// The netCDF form of a grid write: georeference from `geometry`, file and variable names
// from `path`, values of the band in column order as doubles or floats, missing value
// = nodata. Latitude and longitude, when wanted, are set on the writer beforehand.
void WriteGridToNetcdf(NetcdfWriterState& writer, const std::string& path, const GridMatrix grid,
                       const NetcdfGridGeometry& geometry, int firstRow, int lastRow, bool isDouble);

}  // namespace kalmo

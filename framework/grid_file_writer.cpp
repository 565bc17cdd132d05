// Writing of whole grids as ASCII grids, binary grids (doubles or floats behind the
// twelve-value header with the grid's statistics) or netCDF variables.

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>

#include "framework/atomic_output_file.h"
#include "framework/grid_write_mask.h"
#include "framework/modelobject.h"
#include "framework/netcdf_io.h"
#include "framework/signal_control.h"
#include "framework/text_helpers.h"

namespace kalmo {

namespace {

// The "%g" form: six significant digits.
void AppendValue(std::string& out, double v) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, 6);
  out.append(buffer, result.ptr);
}

// A header number as "%lf" writes it where that form reads back to the same value, else
// in full (shortest exact form): fractional and geographic corners and cell sizes must
// come back where they were.
std::string HeaderNumber(double v) {
  std::string fixed = FormatText("%lf", v);
  double back = 0;
  const auto parsed = std::from_chars(fixed.data(), fixed.data() + fixed.size(), back);
  if (parsed.ec == std::errc() && back == v) return fixed;
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, result.ptr);
}

}  // namespace

void modelobject::WriteGrid(const std::string& fileName, GridMatrix grid, bool ascii, bool doublePrecision,
                            bool netcdf) {
  WriteGridFile(fileName, grid, ascii, doublePrecision, netcdf, false);
}

void modelobject::WriteStatisticsGrid(const std::string& fileName, GridMatrix grid, bool ascii, bool doublePrecision,
                                      bool netcdf) {
  WriteGridFile(fileName, grid, ascii, doublePrecision, netcdf, true);
}

void modelobject::SetNetcdfGeoreferenceAndCoordinates() {
  NetcdfWriterState& writer = NetcdfWriter();
  writer.SetGeoreference(xllcorner, yllcorner, cellsize);
  if (!gridTable) return;
  const GridTableEntry& zone = (*gridTable)[1];
  const NetcdfGridGeometry geometry{ncols, nrows, xllcorner, yllcorner, cellsize, nodata};
  auto flatten = [&](int index) {
    const GridMatrix g = index > 0 && index < GridTable::kSize ? (*gridTable)[index].grid : nullptr;
    return FlattenGridColumnOrder(g, geometry, 1, nrows);
  };
  if (zone.hasLatitudeGrid) writer.SetLatitudeGrid(flatten(zone.latitudeGridIndex));
  if (zone.hasLongitudeGrid) writer.SetLongitudeGrid(flatten(zone.longitudeGridIndex));
}

void modelobject::WriteGridFile(const std::string& fileName, GridMatrix grid, bool ascii, bool doublePrecision,
                                bool netcdf, bool statisticsForm) {
  SigintIgnoredScope sigint(true);
  std::string name = fileName;
  AddDefaultDirectory(outputDirectory, name);
  auto present = [&](int r) { return grid && grid[r]; };
  // Cells of other processes (one process writing straight from its grid) are nodata.
  const GridMatrix mask = GridWriteMask::For(this);
  auto value = [&](int r, int c) { return mask && mask[r][c] != 0 ? nodata : grid[r][c]; };
  // Row r's active columns, or null when the row has none recorded (no extent table yet).
  auto extent = [&](int r) -> const RowExtent* {
    return r >= 0 && static_cast<std::size_t>(r) < rowExtents.size() ? &rowExtents[static_cast<std::size_t>(r)]
                                                                     : nullptr;
  };

  if (netcdf) {
    SetNetcdfGeoreferenceAndCoordinates();
    const NetcdfGridGeometry geometry{ncols, nrows, xllcorner, yllcorner, cellsize, nodata};
    WriteGridToNetcdf(NetcdfWriter(), name, grid, geometry, 1, nrows, doublePrecision);
    return;
  }

  // Cells outside a row's extent lie outside the domain, which a mask writes as nodata already.
  if (statisticsForm && !mask) {
    for (int r = 1; r <= nrows; ++r) {
      const RowExtent* e = extent(r);
      if (!present(r) || !e) continue;
      for (int c = 1; c <= ncols; ++c) {
        if (e->last < 1 || c < e->first || c > e->last) grid[r][c] = nodata;
      }
    }
  }

  AtomicOutputFile out;
  if (ascii) {
    if (!out.Open(name, false, true)) Fatal(*log, 26, "error creating ", name, " for writing in text mode.");
    const std::string header = FormatText("ncols\t%d\nnrows\t%d\n", ncols, nrows) + "xllcorner\t" +
                               HeaderNumber(xllcorner) + "\nyllcorner\t" + HeaderNumber(yllcorner) + "\ncellsize\t" +
                               HeaderNumber(cellsize) + "\nnodata_value\t" + HeaderNumber(nodata) + "\n";
    if (std::fputs(header.c_str(), out.Stream()) < 0) WriteError(name, 18);
    std::string line;
    for (int r = 1; r <= nrows; ++r) {
      line.clear();
      for (int c = 1; c <= ncols; ++c) {
        if (c > 1) line += '\t';
        AppendValue(line, present(r) ? value(r, c) : nodata);
      }
      line += '\n';
      if (std::fwrite(line.data(), 1, line.size(), out.Stream()) != line.size()) WriteError(name, 18);
    }
    if (!out.Commit()) Fatal(*log, 27, "error closing ", name, SystemReason(out.Error()));
    return;
  }

  if (!out.Open(name, true, true)) Fatal(*log, 26, "error creating ", name, " for writing in binary mode.");
  // The statistics of the header first, so that the file is written front to back.
  ResetStatistics(nodata);
  // The run statistics take their extremes only once the weights sum to exactly 1, so
  // with cell-area weights they would miss the first values: the extremes are kept here.
  double minimum = 0, maximum = 0;
  bool anyCounted = false;
  auto count = [&](double v, double weight) {
    AddToStatistics(v, weight);
    if (!(v > nodata + 1)) return;
    minimum = anyCounted ? std::min(minimum, v) : v;
    maximum = anyCounted ? std::max(maximum, v) : v;
    anyCounted = true;
  };
  for (int r = 1; r <= nrows; ++r) {
    if (!present(r)) continue;
    const RowExtent* e = extent(r);
    if (!e || e->last < 1) {
      for (int c = 1; c <= ncols; ++c) count(value(r, c), 1.0);
      continue;
    }
    const bool weighted = relCellArea && relCellArea[r];
    for (int c = std::max(e->first, 1); c <= std::min(e->last, ncols); ++c) {
      count(value(r, c), weighted ? relCellArea[r][c] : 1.0);
    }
  }
  gridHeader = {
      static_cast<double>(ncols), static_cast<double>(nrows), xllcorner, yllcorner, cellsize, nodata, 0, 0, 0, 0, 0, 0};
  GetStatistics(gridHeader[kHeaderCount], gridHeader[kHeaderMinimum], gridHeader[kHeaderMaximum],
                gridHeader[kHeaderSum], gridHeader[kHeaderMean], gridHeader[kHeaderStandardDeviation]);
  if (anyCounted) {
    gridHeader[kHeaderMinimum] = minimum;
    gridHeader[kHeaderMaximum] = maximum;
  }

  std::FILE* f = out.Stream();
  const auto columns = static_cast<std::size_t>(ncols);
  if (doublePrecision) {
    if (std::fwrite(gridHeader.data(), sizeof(double), gridHeader.size(), f) != gridHeader.size()) {
      WriteError(name, 18);
    }
    const std::vector<double> nodataRow(columns, nodata);
    std::vector<double> maskedRow(mask ? columns : 0);
    for (int r = 1; r <= nrows; ++r) {
      const double* values = present(r) ? grid[r] + 1 : nodataRow.data();
      if (mask && present(r)) {
        for (std::size_t c = 0; c < columns; ++c) maskedRow[c] = value(r, static_cast<int>(c) + 1);
        values = maskedRow.data();
      }
      if (std::fwrite(values, sizeof(double), columns, f) != columns) WriteError(name, 18);
    }
  } else {
    std::array<float, kGridHeaderValueCount> header{};
    for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<float>(gridHeader[i]);
    if (std::fwrite(header.data(), sizeof(float), header.size(), f) != header.size()) WriteError(name, 18);
    std::vector<float> row(columns);
    for (int r = 1; r <= nrows; ++r) {
      for (std::size_t c = 0; c < columns; ++c)
        row[c] = static_cast<float>(present(r) ? value(r, static_cast<int>(c) + 1) : nodata);
      if (std::fwrite(row.data(), sizeof(float), columns, f) != columns) WriteError(name, 18);
    }
  }
  if (!out.Commit()) Fatal(*log, 27, "error closing ", name, SystemReason(out.Error()));
}

}  // namespace kalmo

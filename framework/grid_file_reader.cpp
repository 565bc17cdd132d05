// Reading of grid files (ASCII, binary doubles or floats, GIF radar images, netCDF) onto
// the model grid: format detection, header check, resampling of other geometries, hole
// filling and the hand-over of every process's rows.

#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "framework/ascii_grid_text.h"
#include "framework/collective_grid_file.h"
#include "framework/gif_grid.h"
#include "framework/gif_reader.h"
#include "framework/grid_file_form.h"
#include "framework/modelobject.h"
#include "framework/netcdf_io.h"
#include "framework/patient_wait.h"
#include "framework/signal_control.h"

namespace kalmo {

namespace {

constexpr int kOpenRetries = 5;
constexpr int kMaxFillRings = 10;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A matrix over rows first..last that is released when the scope ends unless handed on.
class ScopedGrid {
 public:
  ScopedGrid(memory_handling& owner, int first, int last, int columns, int rowCount)
      : owner(owner), first(first), last(last), columns(columns), rowCount(rowCount) {
    grid = owner.matrix(first, last, 1, columns, rowCount);
  }
  ~ScopedGrid() {
    if (grid) owner.FreeMatrix(grid, first, last, 1, columns, rowCount);
  }
  ScopedGrid(const ScopedGrid&) = delete;
  ScopedGrid& operator=(const ScopedGrid&) = delete;
  GridMatrix get() const { return grid; }
  GridMatrix Release() {
    GridMatrix g = grid;
    grid = nullptr;
    return g;
  }
  void Fill(double value) {
    const GridMatrix g = grid;
    const int columnCount = columns;
#pragma omp parallel for schedule(runtime)
    for (int r = first; r <= last; ++r) {
      for (int c = 1; c <= columnCount; ++c) g[r][c] = value;
    }
  }

 private:
  memory_handling& owner;
  int first, last, columns, rowCount;
  GridMatrix grid = nullptr;
};

// What rank 0 learnt about the file before the values are read.
struct OpenedGrid {
  FilePtr file;
  std::string name;      // for messages: the name opened, or the caller's name with a selector
  std::string fullName;  // the caller's name (netCDF selector included)
  GridFileFormat format = GridFileFormat::Ascii;
  std::optional<AsciiGridText> text;
  std::string problem;  // why the header does not fit the file, found on the reading process
  bool keepNotANumber = false;
  bool resolvedSpec = false;  // fullName was made here from the file found, directory included
};

bool HasRows(GridMatrix g, int row) { return g && g[row]; }

}  // namespace

void modelobject::AddDefaultDirectory(const std::string* directory, std::string& path) {
  if (!directory) return;
  if (!path.empty() && (path[0] == '/' || path[0] == '~')) return;
  path = *directory + path;
}

void modelobject::SetRasterGeoreference(GridMatrix mask, double x, double y, double pixelSize) {
  rasterMask = mask;
  rasterOriginX = x;
  rasterOriginY = y;
  rasterPixelSize = pixelSize;
}

NetcdfWriterState& modelobject::NetcdfWriter() {
  if (!netcdfWriter) netcdfWriter = std::make_unique<NetcdfWriterState>(log);
  return *netcdfWriter;
}

NetcdfReaderCache& modelobject::NetcdfReader() {
  if (!netcdfReader) netcdfReader = std::make_unique<NetcdfReaderCache>(log);
  return *netcdfReader;
}

bool modelobject::DomainIsDealtOut() const { return mpiSize > 1 && mpiRegions && mpiHelper; }

void modelobject::GridBandRows(bool withHalo, int& first, int& last) const {
  first = firstRow;
  last = lastRow;
  if (first < 1 || last < first || last > nrows) {
    first = 1;
    last = nrows;
  }
  if (withHalo) {
    first = std::max(1, first - 1);
    last = std::min(nrows, last + 1);
  }
}

void modelobject::BroadcastFileName(std::string& text) {
  unsigned long long length = text.size();
  patient::Bcast(&length, 1, MPI_UNSIGNED_LONG_LONG, 0, MPI_COMM_WORLD);
  text.resize(length);
  if (length > 0) patient::Bcast(text.data(), static_cast<int>(length), MPI_CHAR, 0, MPI_COMM_WORLD);
}

void modelobject::ShareGridRowsFromRankZero(GridMatrix source, GridMatrix target, int first, int last) {
  if (mpiSize < 2 || ncols < 1) return;
  std::vector<double> scratch(mpiRank == 0 ? 0 : static_cast<std::size_t>(ncols));
  for (int r = 1; r <= nrows; ++r) {
    double* row = nullptr;
    if (mpiRank == 0) {
      row = source[r] + 1;
    } else {
      row = (r >= first && r <= last && HasRows(target, r)) ? target[r] + 1 : scratch.data();
    }
    patient::Bcast(row, ncols, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  }
}

namespace {

std::FILE* OpenWithRetries(modelobject& m, const std::string& name) {
  // A directory opens for reading on some systems and would then pass for an empty file.
  std::error_code error;
  if (std::filesystem::is_directory(name, error)) Fatal(*m.log, 21, "error opening ", name, ": it is a directory");
  std::FILE* f = std::fopen(name.c_str(), "rb");
  // Each renewed attempt is a warning: a file that appears in time is no failure.
  for (int retriesLeft = kOpenRetries; !f && retriesLeft > 0; --retriesLeft) {
    *m.log << "WARNING: error opening " << name << ". Will try again in " << m.gridOpenRetryMilliseconds
           << " ms... (retriesleft = " << retriesLeft << ")"
           << "[end-entry]";
    if (m.gridOpenRetryWait) {
      m.gridOpenRetryWait(retriesLeft);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(m.gridOpenRetryMilliseconds));
    }
    f = std::fopen(name.c_str(), "rb");
  }
  if (!f) Fatal(*m.log, 21, "still error opening ", name, " - no retry.");
  return f;
}

GridFileFormat DetectFormat(modelobject& m, std::FILE* f, const std::string& name) {
  std::array<char, 7> magic{};  // an ASCII grid's "ncol" may follow a UTF-8 byte-order mark
  const std::size_t got = std::fread(magic.data(), 1, magic.size(), f);
  // The first bytes as a C text: up to the first zero byte.
  std::string text(magic.data(), got);
  text.resize(std::min(text.size(), text.find('\0')));
  if (text.size() > 2 && (text.compare(1, 3, "HDF") == 0 || text.compare(0, 3, "CDF") == 0)) {
    return GridFileFormat::Netcdf;
  }
  const std::string first4(magic.data(), std::min<std::size_t>(got, 4));
  if (AsciiGridText::HasAsciiMagic(magic.data(), got)) return GridFileFormat::Ascii;

  std::array<double, kGridHeaderValueCount> doubles{};
  std::rewind(f);
  if (std::fread(doubles.data(), sizeof(double), doubles.size(), f) > kHeaderNodata &&
      doubles[kHeaderNodata] == kBinaryGridNodata) {
    return GridFileFormat::BinaryDouble;
  }
  std::array<float, kHeaderNodata + 1> floats{};
  std::rewind(f);
  if (std::fread(floats.data(), sizeof(float), floats.size(), f) == floats.size() &&
      floats[kHeaderNodata] == static_cast<float>(kBinaryGridNodata)) {
    return GridFileFormat::BinaryFloat;
  }
  if (first4 == "GIF8") return GridFileFormat::Gif;
  Fatal(*m.log, 22, "could not recognise file format (neither ascii, nor single, double, or GIF) for ", name);
}

// A header's sizes drive allocations: they must be numbers the file can hold before any
// buffer is made (a binary file exactly, a text file at least two bytes per value). The
// reason why not, or nothing; every process fails on it together.
std::string HeaderProblem(const modelobject& m, const OpenedGrid& g, const std::string& name) {
  const auto& h = m.gridHeader;
  std::ostringstream problem;
  problem << "error reading grid " << name << ": ";
  const std::int64_t count = CheckedRasterValues(h[kHeaderNcols], h[kHeaderNrows]);
  if (count < 0) {
    problem << "its header gives " << h[kHeaderNcols] << " columns and " << h[kHeaderNrows] << " rows";
    return problem.str();
  }
  if (!(std::isfinite(h[kHeaderCellsize]) && h[kHeaderCellsize] > 0)) {
    problem << "its cell size " << h[kHeaderCellsize] << " is not positive";
    return problem.str();
  }
  if (!std::isfinite(h[kHeaderXllcorner]) || !std::isfinite(h[kHeaderYllcorner])) {
    problem << "its lower-left corner " << h[kHeaderXllcorner] << "/" << h[kHeaderYllcorner] << " is not a position";
    return problem.str();
  }
  if (g.format == GridFileFormat::Ascii) {
    const auto bytes = static_cast<std::int64_t>(g.text->DataBytes());
    if (bytes + 1 >= 2 * count) return {};
    problem << "its header gives " << h[kHeaderNcols] << " columns and " << h[kHeaderNrows]
            << " rows, more values than its " << bytes << " bytes after the header can hold";
    return problem.str();
  }
  const std::int64_t width = g.format == GridFileFormat::BinaryDouble ? 8 : 4;
  const std::int64_t expected = (kGridHeaderValueCount + count) * width;
  std::error_code error;
  const auto actual = static_cast<std::int64_t>(std::filesystem::file_size(name, error));
  if (!error && actual == expected) return {};
  problem << "its header gives " << h[kHeaderNcols] << " columns and " << h[kHeaderNrows] << " rows, which take "
          << expected << " bytes, but the file has " << (error ? -1 : actual) << " bytes";
  return problem.str();
}

void ReadHeader(modelobject& m, OpenedGrid& g, const std::string& name) {
  auto& h = m.gridHeader;
  switch (g.format) {
    case GridFileFormat::Ascii: {
      std::unique_ptr<char[]> bytes;
      std::size_t size = 0;
      if (!AsciiGridText::Load(g.file.get(), bytes, size)) {
        Fatal(*m.log, 22, "error reading ascii value #1 from ", name);
      }
      g.text.emplace(std::move(bytes), size);
      if (const int failed = g.text->ReadHeader(h)) {
        Fatal(*m.log, 22, "error reading ascii value #", failed, " from ", name);
      }
      break;
    }
    case GridFileFormat::BinaryDouble:
      if (std::fread(h.data(), sizeof(double), h.size(), g.file.get()) != h.size()) {
        Fatal(*m.log, 22, "error reading double value from the header of ", name);
      }
      break;
    case GridFileFormat::BinaryFloat:
      for (int i = 0; i < kGridHeaderValueCount; ++i) {
        float v = 0;
        if (std::fread(&v, sizeof v, 1, g.file.get()) != 1) {
          Fatal(*m.log, 22, "error reading double value #", i + 1, " from the header of ", name);
        }
        h[static_cast<std::size_t>(i)] = v;
      }
      break;
    case GridFileFormat::Gif:
    case GridFileFormat::Netcdf:
      // Rasters are brought onto the model grid: the model's geometry stands for theirs.
      h = {static_cast<double>(m.ncols),
           static_cast<double>(m.nrows),
           m.xllcorner,
           m.yllcorner,
           m.cellsize,
           m.nodata,
           0,
           0,
           0,
           0,
           0,
           0};
      return;
  }
  g.problem = HeaderProblem(m, g, name);
}

// Cells that hold the file's own nodata value, or no number at all unless `keepNotANumber`
// (a state whose NaN is refused by name rather than taken as a hole), are nodata.
void MarkFileNodata(GridMatrix grid, int first, int last, int columns, double fileNodata, double nodata,
                    bool keepNotANumber) {
  // A file whose nodata value is NaN (as GDAL writes float grids) has holes, not NaN values.
  if (std::isnan(fileNodata)) keepNotANumber = false;
#pragma omp parallel for schedule(runtime)
  for (int r = first; r <= last; ++r) {
    if (!grid[r]) continue;
    for (int c = 1; c <= columns; ++c) {
      double& v = grid[r][c];
      if (v == fileNodata || (std::isnan(v) && !keepNotANumber)) v = nodata;
    }
  }
}

// NaN is kept only where a state or the elevation model lies: outside the zone grid's domain
// it is the nodata of a float grid (GDAL writes "NODATA_value nan"), as it was before NaN was
// kept. Rows the zone grid does not hold are left as they are.
void OutsideNotANumberToNodata(const modelobject& m, GridMatrix grid, int first, int last) {
  const GridMatrix zone = m.gridTable ? (*m.gridTable)[1].grid : nullptr;
  if (!zone) return;
  for (int r = first; r <= last; ++r) {
    if (!HasRows(grid, r) || !HasRows(zone, r)) continue;
    for (int c = 1; c <= m.ncols; ++c) {
      if (zone[r][c] == m.nodata && std::isnan(grid[r][c])) grid[r][c] = m.nodata;
    }
  }
}

bool IsRegular(const modelobject& m) {
  return SameGridGeometry(m.gridHeader, m.ncols, m.nrows, m.xllcorner, m.yllcorner, m.cellsize);
}

// Rows 1..rows, columns 1..columns of `grid` from the file, in the file's value form.
// Cells holding the file's nodata value get `nodataAfterRead`.
void ReadRows(modelobject& m, OpenedGrid& g, GridMatrix grid, int rows, int columns, const char* shortRowMessage,
              double nodataAfterRead) {
  switch (g.format) {
    case GridFileFormat::BinaryDouble:
      for (int r = 1; r <= rows; ++r) {
        if (std::fread(grid[r] + 1, sizeof(double), static_cast<std::size_t>(columns), g.file.get()) !=
            static_cast<std::size_t>(columns)) {
          Fatal(*m.log, 22, shortRowMessage, g.name);
        }
      }
      break;
    case GridFileFormat::BinaryFloat: {
      std::vector<float> row(static_cast<std::size_t>(columns));
      for (int r = 1; r <= rows; ++r) {
        if (std::fread(row.data(), sizeof(float), row.size(), g.file.get()) != row.size()) {
          Fatal(*m.log, 22, shortRowMessage, g.name);
        }
        for (int c = 1; c <= columns; ++c) grid[r][c] = row[static_cast<std::size_t>(c - 1)];
      }
      break;
    }
    case GridFileFormat::Ascii: {
      const AsciiGridText::Failure f =
          g.text->ReadValues(grid, rows, columns, m.gridHeader[kHeaderNodata], nodataAfterRead, g.keepNotANumber);
      switch (f.kind) {
        case AsciiGridText::Failure::kNone:
          break;
        case AsciiGridText::Failure::kBadValue:
        case AsciiGridText::Failure::kMissingValue:
          Fatal(*m.log, 22, "error reading ascii grid ", g.name, " in ASCII-Format in row ", f.row, ", col ", f.column,
                " (line ", f.line, ")");
        case AsciiGridText::Failure::kTooManyValues:
          Fatal(*m.log, 22, "error reading ascii grid ", g.name, ": line ", f.line, " holds more values than ncols (",
                columns, ") in row ", f.row);
        case AsciiGridText::Failure::kValueAfterLastCell:
          Fatal(*m.log, 22, "error reading ascii grid ", g.name, ": line ", f.line,
                " holds values after the last cell (", rows, " rows of ", columns, " values)");
      }
      return;  // nodata marked while parsing
    }
    default:
      break;
  }
  MarkFileNodata(grid, 1, rows, columns, m.gridHeader[kHeaderNodata], nodataAfterRead, g.keepNotANumber);
}

// "ncols 4, nrows 3, xllcorner 2600050, yllcorner 1200000, cellsize 100": corners in full, so
// that two headers that differ by a fraction of a cell read differently.
std::string HeaderText(const GridFileHeader& h) {
  std::ostringstream text;
  text.precision(15);
  text << "ncols " << h[kHeaderNcols] << ", nrows " << h[kHeaderNrows] << ", xllcorner " << h[kHeaderXllcorner]
       << ", yllcorner " << h[kHeaderYllcorner] << ", cellsize " << h[kHeaderCellsize];
  return text.str();
}

std::string ZoneGridName(const modelobject& m) {
  return m.gridTable ? (*m.gridTable)[1].fileName : std::string("the model grid");
}

// A grid that reaches beyond the zone grid, or does not cover it, is most often the wrong
// file or a clip that was forgotten: it is resampled, but said.
void WarnOfOtherExtent(modelobject& m, const std::string& name, int columns, int rows) {
  const auto& h = m.gridHeader;
  const double x0 = h[kHeaderXllcorner], y0 = h[kHeaderYllcorner], s = h[kHeaderCellsize];
  const double x1 = x0 + columns * s, y1 = y0 + rows * s;
  const double mx1 = m.xllcorner + m.ncols * m.cellsize, my1 = m.yllcorner + m.nrows * m.cellsize;
  const double tolerance = 1e-3 * m.cellsize;
  if (std::fabs(x0 - m.xllcorner) <= tolerance && std::fabs(y0 - m.yllcorner) <= tolerance &&
      std::fabs(x1 - mx1) <= tolerance && std::fabs(y1 - my1) <= tolerance) {
    return;
  }
  const std::string zoneName = ZoneGridName(m);
  const char* how =
      x0 <= m.xllcorner && y0 <= m.yllcorner && x1 >= mx1 && y1 >= my1 ? "larger than" : "not the extent of";
  const double kx = (m.xllcorner - x0) / s, ky = (m.yllcorner - y0) / s;
  const bool cellOnCell = std::fabs(s - m.cellsize) <= 1e-9 * m.cellsize && std::fabs(kx - std::round(kx)) <= 1e-6 &&
                          std::fabs(ky - std::round(ky)) <= 1e-6;
  LogEntry(*m.log, "WARNING: ", "grid ", name, " (", columns, " x ", rows, " cells of ", s, ", x ", x0, " .. ", x1,
           ", y ", y0, " .. ", y1, ") is ", how, " the zone grid ", zoneName, " (", m.ncols, " x ", m.nrows,
           " cells of ", m.cellsize, ", x ", m.xllcorner, " .. ", mx1, ", y ", m.yllcorner, " .. ", my1, "): ",
           cellOnCell ? "its cells lie on the zone grid's cells and are taken cell for cell"
                      : "it is resampled onto the zone grid");
}

void ReadIrregular(modelobject& m, OpenedGrid& g, GridMatrix whole) {
  const auto& h = m.gridHeader;
  const int columns = static_cast<int>(h[kHeaderNcols]);
  const int rows = static_cast<int>(h[kHeaderNrows]);
  WarnOfOtherExtent(m, g.name, columns, rows);
  ScopedGrid source(m, 1, rows, columns, rows);
  // The resampling knows nodata as -9999 or less, and NaN only as nodata: kept, it would
  // spread into the cells resampled from it.
  g.keepNotANumber = false;
  ReadRows(m, g, source.get(), rows, columns, "error reading (irregular) float  grid ",
           std::min(m.nodata, kBinaryGridNodata));
  GifReader::ResampleToGrid(*m.log, source.get(), 1, columns, 1, rows, h[kHeaderXllcorner], h[kHeaderYllcorner],
                            h[kHeaderCellsize], m.xllcorner, m.yllcorner, m.cellsize, whole, 1, m.ncols, 1, m.nrows,
                            m.rasterMask);
}

void ReadGif(modelobject& m, OpenedGrid& g, GridMatrix whole) {
  RasterGeoreference georeference{m.rasterOriginX, m.rasterOriginY, m.rasterPixelSize, m.rasterMask};
  const GifMapping mapping{m.lowClassFactor, m.lowClassExponent, m.highClassFactor, m.highClassExponent,
                           m.lowClassLimit};
  const GifTargetGrid target{m.ncols, m.nrows, m.xllcorner, m.yllcorner, m.cellsize};
  ReadGifGrid(*m.log, g.name, georeference, mapping, target, whole);
  // Defaults that replaced a zero georeference are kept for the next image.
  m.rasterOriginX = georeference.rasterOriginX;
  m.rasterOriginY = georeference.rasterOriginY;
  m.rasterPixelSize = georeference.rasterPixelSize;
}

void ReadNetcdf(modelobject& m, OpenedGrid& g, GridMatrix whole) {
  std::vector<double> values;
  int rows = 0, columns = 0;
  m.NetcdfReader().ReadVariable(values, g.fullName, rows, columns, m.nodata,
                                g.resolvedSpec ? nullptr : m.inputDirectory);
  const std::int64_t count = CheckedRasterValues(columns, rows);
  if (count < 0 || values.size() != static_cast<std::size_t>(count)) {
    Fatal(*m.log, 22, "error reading grid ", g.name, ": the netCDF variable holds ", values.size(), " values for ",
          columns, " columns and ", rows, " rows");
  }
  ScopedGrid raster(m, 1, rows, columns, rows);
  for (int c = 1; c <= columns; ++c) {
    const double* column = values.data() + static_cast<std::size_t>(c - 1) * static_cast<std::size_t>(rows);
    for (int r = 1; r <= rows; ++r) raster.get()[r][c] = column[r - 1];
  }
  values = {};
  // A raster without georeference is taken as one that must match the model grid.
  const bool exact = (m.rasterOriginX == 9999 && m.rasterOriginY == 9999 && m.rasterPixelSize == 9999) ||
                     (m.rasterOriginX == 0 && m.rasterOriginY == 0 && m.rasterPixelSize == 0);
  if (exact) {
    if (rows != m.nrows || columns != m.ncols) {
      Fatal(*m.log, 22, "error assigning cell values from a netCDF file to Kalmo grids from file ", g.name,
            ". number of columns (", columns, ") and/or rows (", rows, ") in nc-file not matching those in Kalmo (",
            m.ncols, " and ", m.nrows, " resp.).\n",
            " If the error occurs in interpolation method 9, please define xllcorner, yllcorner and cellsize in the "
            "x-, y- and z header rows of the input file for interpolation");
    }
    for (int r = 1; r <= rows; ++r) {
      for (int c = 1; c <= columns; ++c) {
        const bool masked = HasRows(m.rasterMask, r) && m.rasterMask[r][c] == m.nodata;
        whole[r][c] = masked ? m.nodata : raster.get()[r][c];
      }
    }
    return;
  }
  // The georeference gives the centre of the south-western pixel.
  GifReader::ResampleToGrid(*m.log, raster.get(), 1, columns, 1, rows, m.rasterOriginX - m.rasterPixelSize / 2,
                            m.rasterOriginY - m.rasterPixelSize / 2, m.rasterPixelSize, m.xllcorner, m.yllcorner,
                            m.cellsize, whole, 1, m.ncols, 1, m.nrows, m.rasterMask);
}

// Nearest value of the grid as read for the hole at (r, c): ring k visits rows r-k..r+k,
// the t-th of them over columns c-t..c+t, a window that widens downwards.
bool FindNeighbourValue(const modelobject& m, GridMatrix grid, int r, int c, double& value) {
  for (int k = 1; k <= kMaxFillRings; ++k) {
    for (int t = 0; t <= 2 * k; ++t) {
      const int row = r - k + t;
      if (row < 1 || row > m.nrows) continue;
      for (int col = std::max(1, c - t); col <= std::min(m.ncols, c + t); ++col) {
        // NaN inside the domain is refused by the state check, never copied into a hole.
        if (grid[row][col] != m.nodata && !std::isnan(grid[row][col])) {
          value = grid[row][col];
          return true;
        }
      }
    }
  }
  return false;
}

void FillHoles(modelobject& m, GridMatrix grid, const std::string& name, int fillMode, double fillValue,
               bool searchNeighbours, bool verbose) {
  if (verbose)
    *m.log << "... " << name << " checking nodata values and replace"
           << "[end-entry]";
  const std::string logName = "modell_" + std::to_string(m.mpiRank) + ".log";
  FilePtr modelLog(std::fopen(logName.c_str(), "a"));
  if (!modelLog) Fatal(*m.log, 5, "error opening log file ", logName);

  const double fileNodata = m.gridHeader[kHeaderNodata];
  ScopedGrid copy(m, 1, m.nrows, m.ncols, m.nrows);
  for (int r = 1; r <= m.nrows; ++r) {
    for (int c = 1; c <= m.ncols; ++c) {
      if (grid[r][c] == fileNodata) grid[r][c] = m.nodata;
      copy.get()[r][c] = grid[r][c];
    }
  }
  const GridMatrix zone = m.gridTable ? (*m.gridTable)[1].grid : nullptr;
  long holes = 0;
  for (int r = 1; r <= m.nrows; ++r) {
    for (int c = 1; c <= m.ncols; ++c) {
      const bool inside = !HasRows(zone, r) || zone[r][c] != m.nodata;
      if (!inside) {
        copy.get()[r][c] = m.nodata;
        continue;
      }
      if (grid[r][c] != m.nodata) continue;
      ++holes;
      double value = fillValue;
      if (fillMode == 1 && searchNeighbours) {
        if (!FindNeighbourValue(m, grid, r, c, value)) {
          std::fprintf(modelLog.get(), "In %s is a too big hole at x/y = %d/%d\n!\n", name.c_str(), c, r);
          modelLog.reset();
          Fatal(*m.log, 25, "In ", name, " is a too big hole at x/y = ", c, "/", r, "!");
        }
        *m.log << "DEBUG: "
               << "y: " << r << " x: " << c << "in " << name << ": " << grid[r][c] << " replaced by " << value
               << "[end-entry]";
        std::fprintf(modelLog.get(), "y: %d x: %d  in %s %lf replaced by %lf!\n", r, c, name.c_str(), grid[r][c],
                     value);
      }
      copy.get()[r][c] = value;
    }
  }
  if (holes > 0) {
    *m.log << "DEBUG: In " << name << ": " << holes << " nodata values replaced!"
           << "[end-entry]";
    std::fprintf(modelLog.get(), "in %s: %ld nodata values replaced!\n\n", name.c_str(), holes);
    for (int r = 1; r <= m.nrows; ++r) {
      for (int c = 1; c <= m.ncols; ++c) grid[r][c] = copy.get()[r][c];
    }
  }
}

// The name a process opens: the caller's name up to a netCDF selector, with the default
// input directory in front. Every process derives the same name from the same arguments.
std::string WithNetcdfSuffixWhenAbsent(const std::string& name) { return ChooseGridFile(name).path; }

std::string NameToOpen(const std::string& fileName, const std::string* directory) {
  std::string openName = fileName;
  const std::size_t selector = fileName.find('<');
  if (selector != std::string::npos && selector > 0) openName.resize(selector);
  modelobject::AddDefaultDirectory(directory, openName);
  return openName;
}

void ReadGridTogether(modelobject& m, const std::string& name, const std::string& openName, bool doubles,
                      GridMatrix& grid, bool allocate, int first, int last, std::FILE* rankZeroFile,
                      bool keepNotANumber) {
  // Rank 0 lets go of the handle it read the header with; every process then reads its rows.
  const bool closeFailed = rankZeroFile && std::fclose(rankZeroFile) != 0;
  // Every cell of the rows is read, so a new matrix needs no nodata first.
  std::optional<ScopedGrid> band;
  if (allocate) band.emplace(m, first, last, m.ncols, m.nrows);
  const GridMatrix target = allocate ? band->get() : grid;
  const auto rowStart = [&](int row) { return HasRows(target, row) ? target[row] + 1 : nullptr; };
  // Rows follow the header back to back: row r starts at value 12 + (r - 1) * ncols.
  const std::int64_t firstValue = kGridHeaderValueCount + static_cast<std::int64_t>(first - 1) * m.ncols;
  const auto columns = static_cast<std::size_t>(m.ncols);
  const CollectiveGridFile::ReadResult read =
      doubles ? CollectiveGridFile::ReadRows<double>(openName, closeFailed, firstValue, first, last, columns, rowStart)
              : CollectiveGridFile::ReadRows<float>(openName, closeFailed, firstValue, first, last, columns, rowStart);
  // Every process throws together: a short file never passes on a partly read grid.
  switch (read.failure) {
    case CollectiveGridFile::kNone:
      break;
    case CollectiveGridFile::kEarlierFailure:
    case CollectiveGridFile::kCloseFailed:
      Fatal(*m.log, 23, "error closing grid ", name);
    case CollectiveGridFile::kOpenFailed:
      Fatal(*m.log, 21, "error opening ", name);
    case CollectiveGridFile::kShortRead:
      Fatal(*m.log, 22, "error reading double grid ", name);
  }
  MarkFileNodata(target, first, last, m.ncols, m.gridHeader[kHeaderNodata], m.nodata, keepNotANumber);
  if (keepNotANumber) OutsideNotANumberToNodata(m, target, first, last);
  if (band) grid = band->Release();
}

}  // namespace

bool modelobject::InputFilePresent(const std::string& fileName) {
  std::string path = fileName;
  AddDefaultDirectory(inputDirectory, path);
  int present = 0;
  if (mpiRank == 0) {
    std::error_code error;
    // Or as the netCDF file the writer made of the name, which the grid reader takes for it.
    present = std::filesystem::is_regular_file(WithNetcdfSuffixWhenAbsent(path), error) ? 1 : 0;
  }
  patient::Bcast(&present, 1, MPI_INT, 0, MPI_COMM_WORLD);
  return present != 0;
}

bool modelobject::IsCodeGrid(const std::string& gridName) {
  static const char* const kCodeGrids[] = {"zonegrid_soilmodel", "soil_types", "irrigation_codes", "GlacierCodes",
                                           "river_links"};
  for (const char* code : kCodeGrids) {
    if (gridName == code) return true;
  }
  // The land use of the section and of its layers ("landuse", "landuse1", ...).
  return gridName.starts_with("landuse") &&
         gridName.find_first_not_of("0123456789", std::string("landuse").size()) == std::string::npos;
}

void modelobject::ReadGrid(const std::string& fileName, GridMatrix& grid, int fillMode, bool allocate, bool verbose,
                           double fillValue, bool searchNeighbours, bool keepWhole, bool rankZeroOnly, bool withHalo,
                           int stateGrid) {
  SigintIgnoredScope sigint(true);
  const bool reader = rankZeroOnly || mpiRank == 0;
  OpenedGrid g;
  g.fullName = fileName;
  g.name = fileName;
  g.keepNotANumber = (stateGrid & kStateKeepNotANumber) != 0;

  // Header phase on the reading process.
  const std::size_t selector = fileName.find('<');
  const bool hasSelector = selector != std::string::npos && selector > 0;
  std::string openName = NameToOpen(fileName, inputDirectory);
  // A grid the model wrote as netCDF is that name with ".nc": a warm start finds its state
  // under the name it gave the writer.
  std::string formProblem;
  if (!hasSelector && reader) {
    const GridFileChoice choice = ChooseGridFile(openName);
    if (choice.tie) {
      formProblem = GridFileTieProblem(choice);
    } else if (!choice.passedOver.empty()) {
      *log << "WARNING: " << GridFileChoiceWarning(choice) << "[end-entry]";
    }
    openName = choice.path;
  }
  if (reader && !formProblem.empty()) {
    g.problem = formProblem;
  } else if (reader) {
    g.file.reset(OpenWithRetries(*this, openName));
    g.format = DetectFormat(*this, g.file.get(), openName);
    std::string netcdfProblem;
    if (g.format == GridFileFormat::Netcdf && !hasSelector) {
      // Named without a selector: the variable the writer made of the name, at its last step
      // (a grid written several times under one name holds its latest last).
      long long steps = 0;
      std::string reason;
      const std::string variable = NetcdfStateVariable(openName, NetcdfVariableName(fileName), steps, reason);
      g.fullName = openName + "<" + variable + ">" + std::to_string(steps - 1);
      g.resolvedSpec = true;
      if (variable.empty()) netcdfProblem = "error reading grid " + openName + " from netCDF: " + reason;
    }
    std::rewind(g.file.get());
    if (verbose)
      *log << "reading " << openName << " for " << moduleName << "..."
           << "[end-entry]";
    ReadHeader(*this, g, openName);
    if (!netcdfProblem.empty()) g.problem = netcdfProblem;
    g.name = hasSelector ? fileName : openName;
  }
  // Whether the reader keeps the whole grid decides the path every process takes: only the
  // reader's wish counts (the others may pass another value), so it travels with the format.
  bool readerKeepsWhole = keepWhole;
  if (!rankZeroOnly) {
    int formatAndProblem[3] = {static_cast<int>(g.format), g.problem.empty() ? 0 : 1, keepWhole ? 1 : 0};
    BroadcastFileName(g.name);
    patient::Bcast(formatAndProblem, 3, MPI_INT, 0, MPI_COMM_WORLD);
    readerKeepsWhole = formatAndProblem[2] != 0;
    patient::Bcast(gridHeader.data(), kHeaderNodata + 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);
    MPI_Barrier(MPI_COMM_WORLD);
    g.format = static_cast<GridFileFormat>(formatAndProblem[0]);
    if (formatAndProblem[1] != 0 && !reader) throw 22;
  }
  if (!g.problem.empty()) Fatal(*log, 22, g.problem);
  if (stateGrid & kStateSameSize) {
    // Every process has the header: all of them fail together.
    const std::string difference =
        GridSizeDifference(gridHeader, ncols, nrows, "state grid " + g.name, ZoneGridName(*this));
    if (!difference.empty()) Fatal(*log, 22, difference);
  }
  const bool regular = IsRegular(*this);
  const bool headed = g.format == GridFileFormat::Ascii || g.format == GridFileFormat::BinaryDouble ||
                      g.format == GridFileFormat::BinaryFloat;
  if ((stateGrid & kStateSameSize) && headed && !regular) {
    // Of the right size but placed elsewhere, or of another cell size: the state of another
    // grid, which resampling would turn into holes and shifted cells. Every process has the header.
    const GridFileHeader zone{
        static_cast<double>(ncols), static_cast<double>(nrows), xllcorner, yllcorner, cellsize, nodata};
    Fatal(*log, 22, "the state grid ", g.name, " (", HeaderText(gridHeader),
          ") does not have the geometry of the zone grid ", ZoneGridName(*this), " (", HeaderText(zone),
          "): a state is continued cell by cell, from a state of this grid only");
  }
  if (codeGridRead && !regular) {
    // Every process has the header: all of them fail together.
    const GridFileHeader zone{
        static_cast<double>(ncols), static_cast<double>(nrows), xllcorner, yllcorner, cellsize, nodata};
    Fatal(*log, 22, "the code grid ", g.name, " (", HeaderText(gridHeader),
          ") does not have the geometry of the zone grid ", ZoneGridName(*this), " (", HeaderText(zone),
          "): codes cannot be resampled, the grid must match the zone grid cell by cell");
  }
  // Binary grids that need neither resampling nor filling are read by every process itself.
  const bool binary = g.format == GridFileFormat::BinaryDouble || g.format == GridFileFormat::BinaryFloat;
  const bool collective = binary && regular && fillMode == 0 && !readerKeepsWhole && !rankZeroOnly;

  // Rows this process ends with.
  int first = 1, last = nrows;
  if (!(reader && (keepWhole || rankZeroOnly))) GridBandRows(withHalo, first, last);
  if (!allocate && !grid) {
    Fatal(*log, 22, "error reading grid ", g.name, " no memory allocated (pointer given to function is NULL)");
  }

  if (collective) {
    ReadGridTogether(*this, g.name, openName, g.format == GridFileFormat::BinaryDouble, grid, allocate, first, last,
                     reader ? g.file.release() : nullptr, g.keepNotANumber);
    if (withHalo) MPIExchangeGridHalo(0, grid);
    return;
  }

  // The whole grid on the reading process: values, then holes filled.
  std::optional<ScopedGrid> whole;
  if (reader) {
    whole.emplace(*this, 1, nrows, ncols, nrows);
    // A regular grid file sets every cell or fails.
    const bool everyCellRead = regular && (g.format == GridFileFormat::Ascii || binary);
    if (!everyCellRead) whole->Fill(nodata);
    switch (g.format) {
      case GridFileFormat::Gif:
        ReadGif(*this, g, whole->get());
        break;
      case GridFileFormat::Netcdf:
        ReadNetcdf(*this, g, whole->get());
        break;
      default:
        if (regular) {
          ReadRows(*this, g, whole->get(), nrows, ncols, "error reading double grid ", nodata);
        } else {
          ReadIrregular(*this, g, whole->get());
        }
    }
    g.text.reset();
    if (std::fclose(g.file.release()) != 0) Fatal(*log, 23, "error closing grid ", g.name);
    if (g.keepNotANumber) OutsideNotANumberToNodata(*this, whole->get(), 1, nrows);
    if (fillMode == 1 || fillMode == 2)
      FillHoles(*this, whole->get(), g.name, fillMode, fillValue, searchNeighbours, verbose);
  }

  // Hand-over: every other process receives its rows from the reader's whole grid.
  std::optional<ScopedGrid> band;
  GridMatrix target = grid;
  if (!reader && allocate) {
    band.emplace(*this, first, last, ncols, nrows);
    band->Fill(nodata);
    target = band->get();
  }
  const bool dealtOut = !rankZeroOnly && DomainIsDealtOut();
  if (dealtOut) {
    MPIScatterGrid(0, reader ? whole->get() : target);
  } else if (!rankZeroOnly) {
    ShareGridRowsFromRankZero(reader ? whole->get() : nullptr, target, first, last);
  }

  if (reader) {
    if (allocate && first == 1 && last == nrows) {
      target = whole->Release();
    } else {
      if (allocate) {
        band.emplace(*this, first, last, ncols, nrows);
        target = band->get();
      }
      for (int r = first; r <= last; ++r) {
        if (!HasRows(target, r)) continue;
        for (int c = 1; c <= ncols; ++c) target[r][c] = whole->get()[r][c];
      }
    }
  }
  if (band) band->Release();
  grid = target;
  if (!rankZeroOnly && withHalo) MPIExchangeGridHalo(0, grid);
}

}  // namespace kalmo

// Stack files: grids with levels 0..L per cell, as ASCII ("stack_ncols" header, one value
// per line) or binary (twelve-value header whose last value is L), and netCDF output.

#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "framework/atomic_output_file.h"
#include "framework/collective_grid_file.h"
#include "framework/grid_file_form.h"
#include "framework/grid_text_scanner.h"
#include "framework/modelobject.h"
#include "framework/netcdf_io.h"
#include "framework/patient_wait.h"
#include "framework/signal_control.h"

namespace kalmo {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A stack over rows first..last that is released when the scope ends unless handed on.
class ScopedStack {
 public:
  ScopedStack(memory_handling& owner, int first, int last, int columns, int levels, int rowCount)
      : owner(owner), first(first), last(last) {
    stack = owner.Matrix3D(first, last, 1, columns, levels, rowCount);
  }
  ~ScopedStack() {
    if (stack) owner.FreeMatrix3D(stack, first, last);
  }
  ScopedStack(const ScopedStack&) = delete;
  ScopedStack& operator=(const ScopedStack&) = delete;
  StackMatrix get() const { return stack; }
  StackMatrix Release() {
    StackMatrix s = stack;
    stack = nullptr;
    return s;
  }

 private:
  memory_handling& owner;
  int first, last;
  StackMatrix stack = nullptr;
};

// A name of at most 35 characters: its end.
std::string LastCharacters(const std::string& name) { return name.size() > 35 ? name.substr(name.size() - 35) : name; }

void AppendValue(std::string& out, double v) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, 6);
  out.append(buffer, result.ptr);
  out += '\n';
}

// "%lf" where that form reads back to the same value, else the shortest exact form, so
// that fractional corners and cell sizes survive a round trip.
std::string FixedValue(double v) {
  const int length = std::snprintf(nullptr, 0, "%lf", v);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::snprintf(text.data(), text.size() + 1, "%lf", v);
  double back = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), back);
  if (parsed.ec == std::errc() && back == v) return text;
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, result.ptr);
}

// Broadcast of `count` doubles in pieces an int can count.
void BroadcastValues(double* values, std::size_t count) {
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t done = 0; done < count; done += kPiece) {
    patient::Bcast(values + done, static_cast<int>(std::min(kPiece, count - done)), MPI_DOUBLE, 0, MPI_COMM_WORLD);
  }
}

// Values of a run of cells in file order, written in pieces at the file position of the
// run's first cell.
template <typename T>
class RangeWriter {
 public:
  RangeWriter(CollectiveGridFile& file, std::int64_t firstCell, std::size_t depth)
      : file(file), nextValue(kGridHeaderValueCount + firstCell * static_cast<std::int64_t>(depth)), depth(depth) {
    buffer.reserve(std::max(depth, CollectiveGridFile::kPieceValues));
  }
  // The next cell's levels 0..L, or nodata at every level without values.
  void Add(const double* values, double nodata) {
    if (buffer.size() + depth > buffer.capacity()) Flush();
    for (std::size_t l = 0; l < depth; ++l) buffer.push_back(static_cast<T>(values ? values[l] : nodata));
  }
  void Flush() {
    if (buffer.empty()) return;
    if (!file.WriteAt(nextValue, buffer.data(), buffer.size())) failed = true;
    nextValue += static_cast<std::int64_t>(buffer.size());
    buffer.clear();
  }
  bool Failed() const { return failed; }

 private:
  CollectiveGridFile& file;
  std::int64_t nextValue;
  std::size_t depth;
  std::vector<T> buffer;
  bool failed = false;
};

// Cells [begin, end) in grid order (row by row from the north) that this process writes.
// Cells are dealt out in grid order, so the processes holding cells follow each other by
// their first cell: each writes from its first cell up to the first cell of the next, and
// the first of them from the start of the grid, the last to its end. Cells outside the
// domain between two processes thus belong to the first, and no cell of the file is left
// unwritten (rows without any domain cell between two bands included).
void CellRangeOfProcess(const modelobject& m, std::int64_t& begin, std::int64_t& end) {
  std::int64_t firstOwn = -1;
  for (int r = std::max(1, m.firstRow); r <= std::min(m.nrows, m.lastRow) && firstOwn < 0; ++r) {
    if (!m.mpiRegions[r]) continue;
    for (int c = 1; c <= m.ncols; ++c) {
      if (m.mpiRegions[r][c] == m.mpiRank) {
        firstOwn = static_cast<std::int64_t>(r - 1) * m.ncols + (c - 1);
        break;
      }
    }
  }
  std::vector<std::int64_t> starts(static_cast<std::size_t>(m.mpiSize));
  MPI_Allgather(&firstOwn, 1, MPI_INT64_T, starts.data(), 1, MPI_INT64_T, MPI_COMM_WORLD);
  const std::int64_t total = static_cast<std::int64_t>(m.ncols) * m.nrows;
  begin = end = 0;
  if (std::all_of(starts.begin(), starts.end(), [](std::int64_t s) { return s < 0; })) {
    // No process holds a cell: rank 0 writes the whole grid as nodata.
    if (m.mpiRank == 0) end = total;
    return;
  }
  if (firstOwn < 0) return;
  begin = firstOwn;
  end = total;
  bool earliest = true;
  for (const std::int64_t s : starts) {
    if (s < 0) continue;
    if (s < firstOwn) earliest = false;
    if (s > firstOwn) end = std::min(end, s);
  }
  if (earliest) begin = 0;
}

template <typename T>
bool WriteCellRange(const modelobject& m, CollectiveGridFile& file, StackMatrix stack, std::size_t depth,
                    std::int64_t begin, std::int64_t end) {
  RangeWriter<T> writer(file, begin, depth);
  const std::int64_t columns = m.ncols;
  for (std::int64_t rowStart = begin - begin % columns; rowStart < end; rowStart += columns) {
    const int r = static_cast<int>(rowStart / columns) + 1;
    const int fromColumn = static_cast<int>(std::max(begin, rowStart) - rowStart) + 1;
    const int toColumn = static_cast<int>(std::min(end, rowStart + columns) - rowStart);
    // Rows outside the process's band are nodata.
    const bool held = r >= m.firstRow && r <= m.lastRow && stack && stack[r];
    for (int c = fromColumn; c <= toColumn; ++c) writer.Add(held ? stack[r][c] : nullptr, m.nodata);
  }
  writer.Flush();
  return !writer.Failed();
}

// Every process writes its own part of the file (see CellRangeOfProcess); rank 0 also the
// header. The file appears under its name only when every part was written.
void WriteBinaryStackTogether(modelobject& m, const std::string& name, StackMatrix stack, int levels, bool doubles) {
  long id = static_cast<long>(::getpid());
  patient::Bcast(&id, 1, MPI_LONG, 0, MPI_COMM_WORLD);
  const std::string temporary = name + ".tmp" + std::to_string(id);
  CollectiveGridFile file;
  if (!file.OpenForWriting(temporary)) Fatal(*m.log, 26, "error opening ", name);

  const std::size_t depth = static_cast<std::size_t>(levels) + 1;
  bool failed = false;
  if (m.mpiRank == 0) {
    if (doubles) {
      failed = !file.WriteAt(0, m.gridHeader.data(), m.gridHeader.size());
    } else {
      std::array<float, kGridHeaderValueCount> header{};
      std::copy(m.gridHeader.begin(), m.gridHeader.end(), header.begin());
      failed = !file.WriteAt(0, header.data(), header.size());
    }
  }
  std::int64_t begin = 0, end = 0;
  CellRangeOfProcess(m, begin, end);
  const bool written = doubles ? WriteCellRange<double>(m, file, stack, depth, begin, end)
                               : WriteCellRange<float>(m, file, stack, depth, begin, end);
  if (!written) failed = true;

  const std::int64_t total =
      (static_cast<std::int64_t>(m.ncols) * m.nrows * static_cast<std::int64_t>(depth) + kGridHeaderValueCount) *
      (doubles ? 8 : 4);
  const bool sized = file.SetSize(total);
  const bool allWritten = file.Close(failed || !sized);
  int renamed = 0;
  if (m.mpiRank == 0) {
    renamed = allWritten && std::rename(temporary.c_str(), name.c_str()) == 0;
    if (!renamed) std::remove(temporary.c_str());
  }
  patient::Bcast(&renamed, 1, MPI_INT, 0, MPI_COMM_WORLD);
  // The reason comes from the processes' writes: errno here is whatever the exchange left.
  if (!allWritten) m.WriteError(name, 18, file.SystemError());
  if (!renamed) Fatal(*m.log, 27, "error closing ", name);
}

// Levels 1..L of the cells of rows first..last that belong to other processes become nodata.
void ClearLevelsOfOtherProcesses(const modelobject& m, StackMatrix stack, int levels, int first, int last) {
  if (!m.mpiRegions) return;
  for (int r = first; r <= last; ++r) {
    if (!m.mpiRegions[r]) continue;
    for (int c = 1; c <= m.ncols; ++c) {
      if (m.mpiRegions[r][c] == m.mpiRank) continue;
      for (int l = 1; l <= levels; ++l) stack[r][c][l] = m.nodata;
    }
  }
}

}  // namespace

void modelobject::ShareStackRowsFromRankZero(StackMatrix source, StackMatrix target, int levels, int first, int last) {
  if (mpiSize < 2 || ncols < 1) return;
  const std::size_t rowValues = static_cast<std::size_t>(ncols) * (static_cast<std::size_t>(levels) + 1);
  std::vector<double> scratch(mpiRank == 0 ? 0 : rowValues);
  for (int r = 1; r <= nrows; ++r) {
    double* row = nullptr;
    if (mpiRank == 0) {
      row = source[r][1];
    } else {
      row = (r >= first && r <= last && target && target[r]) ? target[r][1] : scratch.data();
    }
    BroadcastValues(row, rowValues);
  }
}

int modelobject::ReadStack(const std::string& fileName, StackMatrix& stack, bool keepWhole) {
  // A Ctrl-C after a stack read ends the program until the time loop arms its handler.
  SigintIgnoredScope sigint(false);
  std::string name = fileName;
  AddDefaultDirectory(inputDirectory, name);
  GridFileFormat format = GridFileFormat::Ascii;
  int levels = 0;
  FilePtr file;
  std::optional<GridTextScanner> text;
  // A stack the model wrote as netCDF: its levels are the variable's steps.
  std::string netcdfVariable;

  if (mpiRank == 0) {
    std::error_code error;
    if (std::filesystem::is_directory(name, error)) Fatal(*log, 21, "error opening ", name, ": it is a directory");
    // Written as netCDF, the stack carries ".nc" behind the name the control file gives.
    const GridFileChoice choice = ChooseGridFile(name);
    if (choice.tie) Fatal(*log, 22, GridFileTieProblem(choice));
    if (!choice.passedOver.empty()) *log << "WARNING: " << GridFileChoiceWarning(choice) << "[end-entry]";
    name = choice.path;
    file.reset(std::fopen(name.c_str(), "rb"));
    if (!file) Fatal(*log, 21, "error opening ", name);
    *log << "reading " << name << " for " << moduleName << "..."
         << "[end-entry]";
    std::array<char, 5> magic{};
    const std::size_t got = std::fread(magic.data(), 1, magic.size(), file.get());
    std::rewind(file.get());
    auto& h = gridHeader;
    const bool netcdf = got >= 4 && (std::equal(magic.begin(), magic.begin() + 3, "CDF") ||
                                     std::equal(magic.begin() + 1, magic.begin() + 4, "HDF"));
    if (netcdf) {
      format = GridFileFormat::Netcdf;
      long long steps = 0;
      std::string reason;
      netcdfVariable = NetcdfStateVariable(name, NetcdfVariableName(fileName), steps, reason);
      if (netcdfVariable.empty()) Fatal(*log, 22, "error reading stack ", name, " from netCDF: ", reason);
      std::vector<double> values;
      int rows = 0, columns = 0;
      NetcdfReader().ReadVariable(values, name + "<" + netcdfVariable + ">0", rows, columns, nodata);
      // The writer's own geometry: the model's, with the rows and columns found.
      h = {static_cast<double>(columns), static_cast<double>(rows), xllcorner, yllcorner, cellsize, nodata, 0, 0, 0,
           0, 0, static_cast<double>(steps - 1)};
    } else if (got == magic.size() && std::equal(magic.begin(), magic.end(), "stack", [](char a, char b) {
                 return std::tolower(static_cast<unsigned char>(a)) == b;
               })) {
      format = GridFileFormat::Ascii;
      text.emplace(file.get());
      std::string word;
      for (double& value : h) {
        if (!text->NextWord(word) || !text->NextDouble(value)) Fatal(*log, 22, "error reading from ", name);
      }
    } else {
      // A float stack of few cells is shorter than twelve doubles: only a full double
      // header decides for doubles.
      const std::size_t doubles = std::fread(h.data(), sizeof(double), h.size(), file.get());
      if (doubles == h.size() && h[kHeaderNodata] == kBinaryGridNodata) {
        format = GridFileFormat::BinaryDouble;
      } else {
        std::array<float, kGridHeaderValueCount> floats{};
        std::rewind(file.get());
        if (std::fread(floats.data(), sizeof(float), floats.size(), file.get()) != floats.size()) {
          Fatal(*log, 22, "error reading from ", name);
        }
        if (floats[kHeaderNodata] != static_cast<float>(kBinaryGridNodata)) {
          Fatal(*log, 22, "could not recognise file format (ascii, single float or double float) for stack ", name);
        }
        format = GridFileFormat::BinaryFloat;
        for (std::size_t i = 0; i < floats.size(); ++i) h[i] = floats[i];
      }
    }
    const bool sameGeometry =
        SameGridGeometry(h, ncols, nrows, xllcorner, yllcorner, cellsize) && h[kHeaderNodata] == nodata;
    if (!sameGeometry) {
      const std::string zoneName = gridTable ? (*gridTable)[1].fileName : std::string();
      *log << "FATAL: " << name << " has not the specified grid measures (in " << moduleName << ")\n"
           << LastCharacters(zoneName) << " " << LastCharacters(name);
      const double model[6] = {
          static_cast<double>(ncols), static_cast<double>(nrows), xllcorner, yllcorner, cellsize, nodata};
      for (int i = 0; i < 6; ++i) *log << "\n" << model[i] << " " << h[static_cast<std::size_t>(i)];
      // The pairs above in words where the size is what differs.
      const std::string difference =
          GridSizeDifference(h, ncols, nrows, "stack " + name, zoneName.empty() ? "the model grid" : zoneName);
      if (!difference.empty()) *log << "\n" << difference;
      *log << "[end-entry]";
      text.reset();
      if (std::fclose(file.release()) != 0) Fatal(*log, 23, "error closing stack (1) ", name);
      throw 24;
    }
    // A row of values is moved with one int count.
    if (CheckedRasterValues(ncols, nrows, std::trunc(h[kHeaderLevels])) < 0 ||
        static_cast<double>(ncols) * (std::trunc(h[kHeaderLevels]) + 1.0) > INT_MAX) {
      Fatal(*log, 22, "error reading from ", name, ": invalid number of levels ", h[kHeaderLevels]);
    }
    levels = static_cast<int>(h[kHeaderLevels]);
  }

  int header[2] = {static_cast<int>(format), levels};
  BroadcastFileName(name);
  patient::Bcast(header, 2, MPI_INT, 0, MPI_COMM_WORLD);
  patient::Bcast(gridHeader.data(), kHeaderNodata + 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  MPI_Barrier(MPI_COMM_WORLD);
  format = static_cast<GridFileFormat>(header[0]);
  levels = header[1];
  gridHeader[kHeaderLevels] = levels;

  int first = 1, last = nrows;
  GridBandRows(false, first, last);
  // A binary stack is read by every process itself, its band rows only.
  if ((format == GridFileFormat::BinaryDouble || format == GridFileFormat::BinaryFloat) && !keepWhole) {
    const bool closeFailed = mpiRank == 0 && std::fclose(file.release()) != 0;
    ScopedStack band(*this, first, last, ncols, levels, nrows);
    const std::size_t rowValues = static_cast<std::size_t>(ncols) * (static_cast<std::size_t>(levels) + 1);
    // Row r starts at value 12 + (r - 1) * ncols * (L + 1).
    const std::int64_t firstValue =
        kGridHeaderValueCount + static_cast<std::int64_t>(first - 1) * static_cast<std::int64_t>(rowValues);
    const bool doubles = format == GridFileFormat::BinaryDouble;
    const auto rowStart = [&](int row) { return band.get()[row][1]; };
    const CollectiveGridFile::ReadResult read =
        doubles ? CollectiveGridFile::ReadRows<double>(name, closeFailed, firstValue, first, last, rowValues, rowStart)
                : CollectiveGridFile::ReadRows<float>(name, closeFailed, firstValue, first, last, rowValues, rowStart);
    // Every process throws together: a short file never passes on a partly read stack.
    switch (read.failure) {
      case CollectiveGridFile::kNone:
        break;
      case CollectiveGridFile::kEarlierFailure:
      case CollectiveGridFile::kCloseFailed:
        Fatal(*log, 23, "error closing grid ", name);
      case CollectiveGridFile::kOpenFailed:
        Fatal(*log, 21, "error opening ", name);
      case CollectiveGridFile::kShortRead:
        Fatal(*log, 22, doubles ? "error reading double stack " : "error reading float stack ", name, " at row ",
              read.shortRow);
    }
    // As after the dealing out by rank 0: only the process's own cells keep their levels above 0.
    if (mpiRank != 0) ClearLevelsOfOtherProcesses(*this, band.get(), levels, first, last);
    stack = band.Release();
    return levels;
  }

  // Rank 0 reads the whole stack; every other process receives its band.
  std::optional<ScopedStack> whole;
  if (mpiRank == 0) {
    whole.emplace(*this, 1, nrows, ncols, levels, nrows);
    const std::size_t rowValues = static_cast<std::size_t>(ncols) * (static_cast<std::size_t>(levels) + 1);
    std::vector<float> floats(format == GridFileFormat::BinaryFloat ? rowValues : 0);
    for (int r = 1; r <= nrows; ++r) {
      double* row = whole->get()[r][1];
      if (format == GridFileFormat::Netcdf) {
        // Taken level by level below.
      } else if (format == GridFileFormat::BinaryDouble) {
        if (std::fread(row, sizeof(double), rowValues, file.get()) != rowValues) {
          Fatal(*log, 22, "error reading double stack ", name, "at row ", r);
        }
      } else if (format == GridFileFormat::BinaryFloat) {
        if (std::fread(floats.data(), sizeof(float), rowValues, file.get()) != rowValues) {
          Fatal(*log, 22, "error reading float stack ", name, " at row ", r);
        }
        for (std::size_t i = 0; i < rowValues; ++i) row[i] = floats[i];
      } else {
        for (int c = 1; c <= ncols; ++c) {
          for (int l = 0; l <= levels; ++l) {
            if (!text->NextDouble(whole->get()[r][c][l])) {
              Fatal(*log, 22, "error reading ascii stack ", name, "at row ", r, ", column ", c, ", level ", l);
            }
          }
        }
      }
    }
    if (format == GridFileFormat::Netcdf) {
      std::vector<double> values;
      for (int l = 0; l <= levels; ++l) {
        int rows = 0, columns = 0;
        NetcdfReader().ReadVariable(values, name + "<" + netcdfVariable + ">" + std::to_string(l), rows, columns,
                                    nodata);
        for (int c = 1; c <= ncols; ++c) {
          for (int r = 1; r <= nrows; ++r)
            whole->get()[r][c][l] = values[static_cast<std::size_t>(c - 1) * static_cast<std::size_t>(nrows) +
                                           static_cast<std::size_t>(r - 1)];
        }
      }
    }
    text.reset();
    if (std::fclose(file.release()) != 0) Fatal(*log, 23, "error closing stack (2) ", name);
  }

  std::optional<ScopedStack> band;
  if (mpiRank != 0) band.emplace(*this, first, last, ncols, levels, nrows);
  // The strip scatter refuses a level count of 0; whole rows serve a one-level stack as well.
  if (DomainIsDealtOut() && levels > 0) {
    MPIScatterStack(0, whole ? whole->get() : band->get(), levels);
  } else {
    ShareStackRowsFromRankZero(whole ? whole->get() : nullptr, band ? band->get() : nullptr, levels, first, last);
  }
  if (mpiRank != 0) {
    // Only the process's own cells keep their levels above 0.
    ClearLevelsOfOtherProcesses(*this, band->get(), levels, first, last);
    stack = band->Release();
    return levels;
  }
  if (keepWhole || (first == 1 && last == nrows)) {
    stack = whole->Release();
    return levels;
  }
  band.emplace(*this, first, last, ncols, levels, nrows);
  const std::size_t rowValues = static_cast<std::size_t>(ncols) * (static_cast<std::size_t>(levels) + 1);
  for (int r = first; r <= last; ++r) std::copy_n(whole->get()[r][1], rowValues, band->get()[r][1]);
  stack = band->Release();
  return levels;
}

void modelobject::WriteStack(const std::string& fileName, StackMatrix stack, int levels, bool ascii,
                             bool doublePrecision, bool netcdf) {
  SigintIgnoredScope sigint(true);
  std::string name = fileName;
  AddDefaultDirectory(outputDirectory, name);
  if (levels < 0) levels = 0;
  const auto depth = static_cast<std::size_t>(levels) + 1;
  const auto columns = static_cast<std::size_t>(ncols);
  auto present = [&](int r) { return stack && stack[r]; };

  if (netcdf) {
    if (mpiRank != 0) return;
    SetNetcdfGeoreferenceAndCoordinates();
    NetcdfWriterState& writer = NetcdfWriter();
    const std::string file = NetcdfFileName(name);
    const std::string variable = NetcdfVariableName(name);
    // The levels are the file's steps: a stack file holds this one stack, levels 0..L, as its
    // binary form does, not appended to what was written under its name before (the grid of
    // level 0, or the stack of an earlier step). Built beside it, it replaces the file whole.
    const std::string part = file + ".part";
    writer.Forget(part);
    const auto rows = static_cast<std::size_t>(nrows);
    std::vector<double> values(columns * rows);
    std::vector<float> floats(doublePrecision ? 0 : values.size());
    for (int l = 0; l <= levels; ++l) {
      for (std::size_t c = 0; c < columns; ++c) {
        for (std::size_t r = 0; r < rows; ++r) {
          const int row = static_cast<int>(r) + 1;
          values[c * rows + r] = present(row) ? stack[row][c + 1][l] : nodata;
        }
      }
      if (!doublePrecision) std::copy(values.begin(), values.end(), floats.begin());
      writer.WriteVariable(doublePrecision, doublePrecision ? values.data() : nullptr,
                           doublePrecision ? nullptr : floats.data(), part, variable, nodata, nrows, ncols);
    }
    writer.Forget(part);
    writer.Forget(file);
    std::error_code error;
    std::filesystem::rename(part, file, error);
    if (error) {
      std::filesystem::remove(part, error);
      Fatal(*log, 26, "error creating ", file, " for writing in netCDF: ", error.message());
    }
    return;
  }

  gridHeader = {
      static_cast<double>(ncols), static_cast<double>(nrows), xllcorner, yllcorner, cellsize, nodata, 0, 0, 0, 0, 0,
      static_cast<double>(levels)};
  // A stack dealt out to several processes is written by all of them, each its own cells;
  // otherwise rank 0 writes the rows it holds and the others are nodata.
  if (!ascii && DomainIsDealtOut()) {
    WriteBinaryStackTogether(*this, name, stack, levels, doublePrecision);
    return;
  }
  if (mpiRank != 0) return;
  AtomicOutputFile out;
  if (!out.Open(name, !ascii, true)) Fatal(*log, 26, "error opening ", name);
  std::FILE* f = out.Stream();
  const std::vector<double> nodataRow(columns * depth, nodata);

  if (ascii) {
    static constexpr const char* kKeywords[kGridHeaderValueCount] = {
        "stack_ncols", "nrows", "xll", "yll", "cs", "nodata", "cnt", "min", "max", "sum", "average", "numlevels"};
    std::string text;
    for (int i = 0; i < kGridHeaderValueCount; ++i) {
      text += kKeywords[i];
      text += '\t';
      text += FixedValue(gridHeader[static_cast<std::size_t>(i)]);
      text += '\n';
    }
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) WriteError(name, 18);
    for (int r = 1; r <= nrows; ++r) {
      const double* row = present(r) ? stack[r][1] : nodataRow.data();
      text.clear();
      for (std::size_t i = 0; i < columns * depth; ++i) AppendValue(text, row[i]);
      if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) WriteError(name, 18);
    }
  } else if (doublePrecision) {
    if (std::fwrite(gridHeader.data(), sizeof(double), gridHeader.size(), f) != gridHeader.size()) {
      WriteError(name, 18);
    }
    for (int r = 1; r <= nrows; ++r) {
      const double* row = present(r) ? stack[r][1] : nodataRow.data();
      if (std::fwrite(row, sizeof(double), columns * depth, f) != columns * depth) WriteError(name, 18);
    }
  } else {
    std::array<float, kGridHeaderValueCount> header{};
    for (std::size_t i = 0; i < header.size(); ++i) header[i] = static_cast<float>(gridHeader[i]);
    if (std::fwrite(header.data(), sizeof(float), header.size(), f) != header.size()) WriteError(name, 18);
    std::vector<float> row(columns * depth);
    for (int r = 1; r <= nrows; ++r) {
      const double* values = present(r) ? stack[r][1] : nodataRow.data();
      for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>(values[i]);
      if (std::fwrite(row.data(), sizeof(float), row.size(), f) != row.size()) WriteError(name, 18);
    }
  }
  if (!out.Commit()) Fatal(*log, 27, "error closing ", name);
}

}  // namespace kalmo

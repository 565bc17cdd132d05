// Stack files: grids with levels 0..L per cell, as ASCII ("stack_ncols" header, one value
// per line) or binary (twelve-value header whose last value is L), and netCDF output.

#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include "framework/atomic_output_file.h"
#include "framework/grid_text_scanner.h"
#include "framework/modelobject.h"
#include "framework/netcdf_io.h"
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

std::string FixedValue(double v) {
  const int length = std::snprintf(nullptr, 0, "%lf", v);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::snprintf(text.data(), text.size() + 1, "%lf", v);
  return text;
}

// Broadcast of `count` doubles in pieces an int can count.
void BroadcastValues(double* values, std::size_t count) {
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t done = 0; done < count; done += kPiece) {
    MPI_Bcast(values + done, static_cast<int>(std::min(kPiece, count - done)), MPI_DOUBLE, 0, MPI_COMM_WORLD);
  }
}

// Values of one run of cells, written at the file position of its first cell.
class RunWriter {
 public:
  RunWriter(MPI_File file, bool doubles, std::size_t depth) : file(file), doubles(doubles), depth(depth) {}
  // Appends the cell with the given index in grid order (row by row from the north).
  void Add(std::int64_t cell, const double* values, double nodata) {
    if (count > 0 && cell != next) Flush();
    if (count == 0) first = cell;
    for (std::size_t l = 0; l < depth; ++l) {
      const double v = values ? values[l] : nodata;
      if (doubles) {
        doubleBuffer.push_back(v);
      } else {
        floatBuffer.push_back(static_cast<float>(v));
      }
    }
    ++count;
    next = cell + 1;
  }
  void Flush() {
    if (count == 0) return;
    const MPI_Offset width = doubles ? 8 : 4;
    const std::size_t values = count * depth;
    constexpr std::size_t kPiece = std::size_t{1} << 28;
    for (std::size_t done = 0; done < values; done += kPiece) {
      const int n = static_cast<int>(std::min(kPiece, values - done));
      const MPI_Offset offset =
          (kGridHeaderValueCount + static_cast<MPI_Offset>(first) * static_cast<MPI_Offset>(depth) +
           static_cast<MPI_Offset>(done)) *
          width;
      MPI_Status status;
      const void* data = doubles ? static_cast<const void*>(doubleBuffer.data() + done)
                                 : static_cast<const void*>(floatBuffer.data() + done);
      int written = 0;
      if (MPI_File_write_at(file, offset, data, n, doubles ? MPI_DOUBLE : MPI_FLOAT, &status) != MPI_SUCCESS ||
          MPI_Get_count(&status, doubles ? MPI_DOUBLE : MPI_FLOAT, &written) != MPI_SUCCESS || written != n) {
        failed = true;
      }
    }
    doubleBuffer.clear();
    floatBuffer.clear();
    count = 0;
  }
  bool Failed() const { return failed; }

 private:
  MPI_File file;
  bool doubles;
  std::size_t depth;
  std::vector<double> doubleBuffer;
  std::vector<float> floatBuffer;
  std::int64_t first = 0, next = 0;
  std::size_t count = 0;
  bool failed = false;
};

// Every process writes its own cells and the cells outside the domain that follow them;
// the highest rank also the rows above its band, rank 0 the rows below its band. As cells
// are dealt out in grid order, the parts tile the file without gap or overlap.
void WriteBinaryStackTogether(modelobject& m, const std::string& name, StackMatrix stack, int levels, bool doubles) {
  long id = static_cast<long>(::getpid());
  MPI_Bcast(&id, 1, MPI_LONG, 0, MPI_COMM_WORLD);
  const std::string temporary = name + ".tmp" + std::to_string(id);
  MPI_File file;
  int failed = MPI_File_open(MPI_COMM_WORLD, temporary.c_str(), MPI_MODE_WRONLY | MPI_MODE_CREATE, MPI_INFO_NULL,
                             &file) != MPI_SUCCESS;
  int anyFailed = 0;
  MPI_Allreduce(&failed, &anyFailed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if (anyFailed) {
    if (!failed) MPI_File_close(&file);
    Fatal(*m.log, 26, "error opening ", name);
  }

  const std::size_t depth = static_cast<std::size_t>(levels) + 1;
  RunWriter writer(file, doubles, depth);
  if (m.mpiRank == 0) {
    std::vector<double> header(m.gridHeader.begin(), m.gridHeader.end());
    MPI_Status status;
    int written = 0;
    if (doubles) {
      failed = MPI_File_write_at(file, 0, header.data(), kGridHeaderValueCount, MPI_DOUBLE, &status) != MPI_SUCCESS;
      MPI_Get_count(&status, MPI_DOUBLE, &written);
    } else {
      const std::vector<float> floats(header.begin(), header.end());
      failed = MPI_File_write_at(file, 0, floats.data(), kGridHeaderValueCount, MPI_FLOAT, &status) != MPI_SUCCESS;
      MPI_Get_count(&status, MPI_FLOAT, &written);
    }
    if (written != kGridHeaderValueCount) failed = 1;
  }
  const bool highest = m.mpiRank == m.mpiSize - 1;
  const int fromRow = highest ? 1 : m.firstRow;
  const int toRow = m.mpiRank == 0 ? m.nrows : m.lastRow;
  bool marker = highest;
  for (int r = fromRow; r <= toRow; ++r) {
    const bool held = r >= m.firstRow && r <= m.lastRow && stack && stack[r] && m.mpiRegions && m.mpiRegions[r];
    for (int c = 1; c <= m.ncols; ++c) {
      const std::int64_t cell = static_cast<std::int64_t>(r - 1) * m.ncols + (c - 1);
      bool take = marker;
      if (held) {
        const double owner = m.mpiRegions[r][c];
        if (owner == m.mpiRank) {
          marker = take = true;
        } else if (owner != m.nodata) {
          marker = take = false;
        }
      }
      if (take) {
        writer.Add(cell, held ? stack[r][c] : nullptr, m.nodata);
      } else {
        writer.Flush();
      }
    }
  }
  writer.Flush();
  if (writer.Failed()) failed = 1;

  const MPI_Offset total =
      (static_cast<MPI_Offset>(m.ncols) * m.nrows * static_cast<MPI_Offset>(depth) + kGridHeaderValueCount) *
      (doubles ? 8 : 4);
  if (MPI_File_set_size(file, total) != MPI_SUCCESS) failed = 1;
  if (MPI_File_close(&file) != MPI_SUCCESS) failed = 1;
  MPI_Allreduce(&failed, &anyFailed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  int renamed = 0;
  if (m.mpiRank == 0) {
    renamed = !anyFailed && std::rename(temporary.c_str(), name.c_str()) == 0;
    if (!renamed) std::remove(temporary.c_str());
  }
  MPI_Bcast(&renamed, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if (anyFailed) m.WriteError(name, 18);
  if (!renamed) Fatal(*m.log, 27, "error closing ", name);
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

  if (mpiRank == 0) {
    file.reset(std::fopen(name.c_str(), "rb"));
    if (!file) Fatal(*log, 21, "error opening ", name);
    *log << "reading " << name << " for " << moduleName << "..."
         << "[end-entry]";
    std::array<char, 5> magic{};
    const std::size_t got = std::fread(magic.data(), 1, magic.size(), file.get());
    std::rewind(file.get());
    auto& h = gridHeader;
    if (std::string(magic.data(), got) == "stack") {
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
    const bool sameGeometry = std::trunc(h[kHeaderNcols]) == ncols && std::trunc(h[kHeaderNrows]) == nrows &&
                              std::floor(h[kHeaderXllcorner]) == std::floor(xllcorner) &&
                              std::floor(h[kHeaderYllcorner]) == std::floor(yllcorner) &&
                              h[kHeaderCellsize] == cellsize && h[kHeaderNodata] == nodata;
    if (!sameGeometry) {
      const std::string zoneName = gridTable ? (*gridTable)[1].fileName : std::string();
      *log << "FATAL: " << name << " has not the specified grid measures (in " << moduleName << ")\n"
           << LastCharacters(zoneName) << " " << LastCharacters(name);
      const double model[6] = {
          static_cast<double>(ncols), static_cast<double>(nrows), xllcorner, yllcorner, cellsize, nodata};
      for (int i = 0; i < 6; ++i) *log << "\n" << model[i] << " " << h[static_cast<std::size_t>(i)];
      *log << "[end-entry]";
      text.reset();
      if (std::fclose(file.release()) != 0) Fatal(*log, 23, "error closing stack (1) ", name);
      throw 24;
    }
    if (CheckedRasterValues(ncols, nrows, std::trunc(h[kHeaderLevels])) < 0) {
      Fatal(*log, 22, "error reading from ", name, ": invalid number of levels ", h[kHeaderLevels]);
    }
    levels = static_cast<int>(h[kHeaderLevels]);
  }

  int header[2] = {static_cast<int>(format), levels};
  BroadcastFileName(name);
  MPI_Bcast(header, 2, MPI_INT, 0, MPI_COMM_WORLD);
  MPI_Bcast(gridHeader.data(), kHeaderNodata + 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  MPI_Barrier(MPI_COMM_WORLD);
  format = static_cast<GridFileFormat>(header[0]);
  levels = header[1];
  gridHeader[kHeaderLevels] = levels;

  // Rank 0 reads the whole stack; every other process receives its band.
  int first = 1, last = nrows;
  GridBandRows(false, first, last);
  std::optional<ScopedStack> whole;
  if (mpiRank == 0) {
    whole.emplace(*this, 1, nrows, ncols, levels, nrows);
    const std::size_t rowValues = static_cast<std::size_t>(ncols) * (static_cast<std::size_t>(levels) + 1);
    std::vector<float> floats(format == GridFileFormat::BinaryFloat ? rowValues : 0);
    for (int r = 1; r <= nrows; ++r) {
      double* row = whole->get()[r][1];
      if (format == GridFileFormat::BinaryDouble) {
        if (std::fread(row, sizeof(double), rowValues, file.get()) != rowValues) {
          Fatal(*log, 22, "error reading double stack ", name, "at row ", r);
        }
      } else if (format == GridFileFormat::BinaryFloat) {
        if (std::fread(floats.data(), sizeof(float), rowValues, file.get()) != rowValues) {
          Fatal(*log, 22, "error reading float stack ", name, "at row ", r);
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
    if (mpiRegions) {
      for (int r = first; r <= last; ++r) {
        if (!mpiRegions[r]) continue;
        for (int c = 1; c <= ncols; ++c) {
          if (mpiRegions[r][c] == mpiRank) continue;
          for (int l = 1; l <= levels; ++l) band->get()[r][c][l] = nodata;
        }
      }
    }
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
                           doublePrecision ? nullptr : floats.data(), file, variable, nodata, nrows, ncols);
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
  if (!out.Open(name, !ascii)) Fatal(*log, 26, "error opening ", name);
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

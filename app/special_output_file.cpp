/*
 * Buffers one row of point values per time step and appends the rows as tab-separated text on rank
 * 0. ReadFileBlock parses the entities, sizes the buffer and creates the file with its header; it
 * must run before Collect. Collect opens a row, fills the columns of the cells this process owns
 * and, at the end of the step, merges the row on rank 0. Flush writes the complete rows and keeps
 * an unfinished one. Rows and value columns count from 1, and one mutex shared by all files guards
 * the row count and flushing.
 */
#include "app/special_output_file.h"

#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/collective_failure.h"
#include "app/special_output_class.h"
#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
#include "framework/patient_wait.h"
#include "framework/signal_control.h"
#include "framework/text_helpers.h"

namespace kalmo {

namespace {

// One value of a point as it travels to rank 0: `sampled` is 1 where the process owns the
// point's cell. A flag rather than a marker value, since any double may be a real value.
struct SampledValue {
  // Both members are doubles, so a pair can be sent as two MPI_DOUBLE values. The value means
  // something only where `sampled` is above 0.
  double value;
  double sampled;
};

// Keeps the sampled one of two values; of two sampled values (a cell has one owner, so
// only by mistake) the larger, which keeps the operation commutative.
extern "C" void MergeSampledValues(void* in, void* inout, int* count, MPI_Datatype*) {
  const auto* a = static_cast<const SampledValue*>(in);
  auto* b = static_cast<SampledValue*>(inout);
  // `count` is the number of pairs, not of doubles, because the operation is used with the pair
  // datatype.
  for (int i = 0; i < *count; ++i) {
    // A sampled (5, 1) replaces an unsampled pair whatever value that one carries; of (3, 1) and
    // (5, 1) the second stays, in either order.
    if (a[i].sampled > b[i].sampled || (a[i].sampled > 0 && b[i].sampled > 0 && a[i].value > b[i].value)) {
      b[i] = a[i];
    }
  }
}

std::string FormatDouble(const char* format, double v) {
  char text[64];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

}  // namespace

SpecialOutputFile::~SpecialOutputFile() {
  // FlushLiveFiles may be walking the set, so the removal waits for it. Erasing a file that was
  // never inserted, as on the other ranks, does nothing.
  const std::lock_guard<std::recursive_mutex> lock(RowsMutex());
  LiveFiles().erase(this);
}

std::string SpecialOutputFile::CompletePath(const std::string* directory, const std::string& pathIn) {
  if (!directory || directory->empty() || pathIn.starts_with("/") || pathIn.starts_with("~")) return pathIn;
  // No separator is added, so the directory must end in "/": "out/" and "a.txt" give "out/a.txt".
  return *directory + pathIn;
}

std::uint64_t SpecialOutputFile::Capacity(int valuesPerRow, bool hasEntities) {
  if (!hasEntities) return kRowsWithoutEntities;
  // A row is counted as 8 bytes for each value and for the unused column 0, plus 32 for the date.
  // With 3 values that is 8 * 4 + 32 = 64 bytes.
  const std::uint64_t rowBytes = 8 * (static_cast<std::uint64_t>(valuesPerRow) + 1) + 32;
  const std::uint64_t rows = kBufferBytes / rowBytes;
  // A row wider than the whole buffer size still gets room, since Collect needs at least one row.
  return rows > 0 ? rows : 1;
}

void SpecialOutputFile::ReadFileBlock(SpecialOutputClass* ownerIn, DiagnosticsLog* logIn, const std::string& block,
                                      GridTable* table, int ncols, double xllcorner, double yllcorner, double cellsize,
                                      int nrows, int firstRowIn, int lastRowIn, const std::string* outputDirectory,
                                      int substeps) {
  owner = ownerIn;
  log = logIn;
  gridTable = table;
  substepCount = substeps;
  firstRow = firstRowIn;
  lastRow = lastRowIn;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &processCount);

  std::string fileName;
  for (const auto& [key, target] : {std::pair<const char*, std::string*>{"header", &header}, {"filename", &fileName}}) {
    try {
      ExtractKeyString(block, key, *target);
    } catch (const std::out_of_range&) {
      Fatal(*log, SpecialOutputEntity::kMissingKeyCode, "Error in section [special_output]: the key ", key,
            " = ...; is missing in the file block\n", block);
    }
  }
  path = CompletePath(outputDirectory, fileName);

  std::string remaining = block;
  // The loop relies on ExtractBracedBlock cutting the returned entity out of `remaining`;
  // otherwise the same one would be found again.
  while (remaining.find("entity") != std::string::npos) {
    if (remaining.find('{') == std::string::npos) {
      Fatal(*log, SpecialOutputEntity::kMissingKeyCode,
            "Error in section [special_output]: an entity without a block in braces in the block of file ", path);
    }
    std::string text = ExtractBracedBlock(remaining);
    auto entity = std::make_unique<SpecialOutputEntity>();
    entity->Parse(this, log, text, gridTable, ncols, xllcorner, yllcorner, cellsize, nrows, firstRow, lastRow,
                  substepCount);
    entities.push_back(std::move(entity));
  }

  n = 0;
  for (const auto& e : entities) n += e->pointCount;
  capacity = Capacity(n, !entities.empty());
  // One extra column and one extra row leave index 0 unused. With n = 3 and a capacity of 100
  // there are 101 * 4 = 404 values.
  const std::size_t stride = static_cast<std::size_t>(n) + 1;
  dates.assign(capacity + 1, RowDate{});
  values.assign((capacity + 1) * stride, 0.0);
  sampled.assign((capacity + 1) * stride, 0);
  rowCount = 0;
  newRowPending = true;
  ownersKnown = false;
  // Only rank 0 writes, so only its files are registered for FlushLiveFiles. This comes after the
  // buffers are set up, so a flush from there finds a valid, empty buffer.
  if (rank == 0) {
    const std::lock_guard<std::recursive_mutex> lock(RowsMutex());
    LiveFiles().insert(this);
  }

  RunOnRankZero(rank, processCount, [&] {
    AtomicOutputFile out;
    bool written = out.Open(path, false);
    // Success needs every header byte written and the commit done; a failure to open, write or
    // commit ends in the same message.
    if (written) {
      const std::string text = HeaderLines();
      written = std::fwrite(text.data(), 1, text.size(), out.Stream()) == text.size() && out.Commit();
    }
    if (!written) {
      Fatal(*log, kCreateErrorCode, "error opening file for special output of file\n", path,
            "\n-> check file name, disk space or user rights");
    }
  });
}

std::string SpecialOutputFile::HeaderLines() const {
  // The first line labels each column by cell and the third by coordinates, with the configured
  // header text between them. Symbol T at column 3, row 8, x 1250, y 250 and level 2 gives
  // "T/3/8/2" and "T/1250/250/2".
  std::string line1 = "YY\tMM\tDD\tHH", line3 = "YY\tMM\tDD\tHH";
  auto append = [](std::string& line, const std::string& symbol, const std::string& a, const std::string& b) {
    line.append("\t").append(symbol).append("/").append(a).append("/").append(b);
  };
  // Labels follow entity order, then point order. Collect fills its columns in the same order, and
  // the two must stay in step for values to stand under their labels.
  for (const auto& e : entities) {
    for (int i = 0; i < e->pointCount; ++i) {
      const auto k = static_cast<std::size_t>(i);
      append(line1, e->Symbol, std::to_string(e->columns[k]), std::to_string(e->rows[k]));
      // This format keeps six significant digits, so 1234567 appears as 1.23457e+06.
      append(line3, e->Symbol, FormatDouble("%lg", e->x[k]), FormatDouble("%lg", e->y[k]));
      if (e->HasLevels()) {
        const std::string level = std::to_string(e->levels[k]);
        line1.append("/").append(level);
        line3.append("/").append(level);
      }
    }
  }
  std::string text;
  text.append(line1).append("\n").append(header).append("\n").append(line3).append("\n");
  return text;
}

void SpecialOutputFile::FindPointOwners() {
  GridMatrix regions = owner ? owner->mpiRegions : nullptr;
  // The range starts out empty, so without a table entry for the regions no row passes the test
  // below and the points stay without an owner.
  int regionsFirst = 1, regionsLast = 0;
  if (regions && owner->gridTable) {
    const int index = owner->FindGrid("MPIRegions");
    if (index > 0) {
      regionsFirst = static_cast<int>((*owner->gridTable)[index].firstRow);
      regionsLast = static_cast<int>((*owner->gridTable)[index].lastRow);
    }
  }
  pointOwners.assign(entities.size(), {});
  for (std::size_t e = 0; e < entities.size(); ++e) {
    const SpecialOutputEntity& entity = *entities[e];
    // -1 equals no rank, so such a point is not sampled.
    pointOwners[e].assign(static_cast<std::size_t>(entity.pointCount), -1);
    for (int i = 0; i < entity.pointCount; ++i) {
      const int r = entity.rows[static_cast<std::size_t>(i)];
      const int c = entity.columns[static_cast<std::size_t>(i)];
      if (!regions) {
        // Without a decomposition every cell belongs to the one process.
        pointOwners[e][static_cast<std::size_t>(i)] = processCount == 1 ? 0 : -1;
      } else if (r >= regionsFirst && r <= regionsLast) {
        // The cell of the regions grid holds the owner's rank. A process may look only at rows it
        // holds; other points keep -1 here, which is enough because each process compares the
        // owner only with its own rank.
        pointOwners[e][static_cast<std::size_t>(i)] = static_cast<int>(regions[r][c]);
      }
    }
  }
  // Owners are looked up once, at the first Collect, so the regions must be filled in by then.
  ownersKnown = true;
}

bool SpecialOutputFile::Sample(const SpecialOutputEntity& entity, int point, double& value) const {
  const auto k = static_cast<std::size_t>(point);
  const int r = entity.rows[k];
  const int c = entity.columns[k];
  // A false return leaves `value` untouched. The checks run from the table entry down to the row
  // pointer, so nothing is read through an index or pointer not yet tested.
  if (entity.gridIndex == 0) return false;
  const GridTableEntry& e = (*gridTable)[entity.gridIndex];
  // Rows the entry's matrices hold on this process.
  const bool rowHeld = r >= firstRow && r <= lastRow && (e.lastRow < e.firstRow || (r >= e.firstRow && r <= e.lastRow));
  // An entry whose lastRow lies below its firstRow states no range of its own, and then only the
  // process's band limits the row.
  if (!rowHeld || c < 1 || c > entity.ncols) return false;
  // Levels matter only for a stack. An entity with levels on a plain grid reads that grid, and a
  // stack without levels is read through the entry's plain grid.
  if (e.stack && entity.HasLevels()) {
    const int level = entity.levels[k];
    // Both 0 and e.levels are accepted as levels.
    if (level < 0 || level > e.levels || !e.stack[r]) return false;
    value = e.stack[r][c][level];
    return true;
  }
  if (!e.grid || !e.grid[r]) return false;
  value = e.grid[r][c];
  return true;
}

void SpecialOutputFile::Collect(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year,
                                bool afterSubstep, int substep) {
  // For a step of three sub-steps the calls come with (true, 1), (true, 2), (true, 3) and (false,
  // 0). The first opens the row and the last completes it.
  if (!ownersKnown) FindPointOwners();
  if (newRowPending) {
    // A full buffer is written before the step's row is opened.
    if (rowCount >= capacity) Flush();
    // Count, date and flag change under one lock, so a flush from FlushLiveFiles sees either no
    // new row or one marked as unfinished.
    const std::lock_guard<std::recursive_mutex> lock(RowsMutex());
    ++rowCount;
    dates[rowCount] = RowDate{year, month, day, hour};
    newRowPending = false;
  }
  double* rowValues = RowValues(rowCount);
  unsigned char* rowSampled = RowSampled(rowCount);
  int column = 1;
  for (std::size_t e = 0; e < entities.size(); ++e) {
    const SpecialOutputEntity& entity = *entities[e];
    if (afterSubstep && !entity.sumOverSubsteps) {
      // Skipped entities still take up their columns; without this step the following values would
      // land under the wrong labels.
      column += entity.pointCount;
      continue;
    }
    for (int i = 0; i < entity.pointCount; ++i, ++column) {
      double v = kNotSampled;
      // Ownership is tested first, so Sample runs only for own cells. A cell of another process
      // and an unreadable one are both marked as not sampled.
      const bool mine = pointOwners[e][static_cast<std::size_t>(i)] == rank && Sample(entity, i, v);
      if (!mine) {
        rowValues[column] = kNotSampled;
        rowSampled[column] = 0;
      } else if (!entity.sumOverSubsteps) {
        rowValues[column] = v;
        rowSampled[column] = 1;
      } else if (afterSubstep) {
        // The first sub-step starts the sum anew, because the row may still hold numbers from
        // earlier use. Values 0.5, 0.2 and 0.3 give 0.5, 0.7 and 1.0. At the end of the step no
        // branch applies to an owned summed point, so the sum stays as it is.
        rowValues[column] = (substep <= 1 || !rowSampled[column]) ? v : rowValues[column] + v;
        rowSampled[column] = 1;
      }
    }
  }
  if (!afterSubstep) {
    // Rank 0 holds every complete row, as it holds the statistics tables' rows: it can write
    // them alone, also when another process has failed.
    if (processCount > 1 && n > 0) MergeRowOnRankZero();
    {
      const std::lock_guard<std::recursive_mutex> lock(RowsMutex());
      // The row counts as complete only after the merge; a flush before this point leaves it out.
      newRowPending = true;
    }
    if (rowCount >= capacity) Flush();
  }
}

std::string SpecialOutputFile::FormatRows(std::uint64_t rows) {
  std::string text;
  // The reserved size is an estimate of 12 characters per value and 24 for the date; longer text
  // makes the string grow.
  text.reserve(static_cast<std::size_t>(rows) * (static_cast<std::size_t>(n) * 12 + 24));
  char buffer[64];
  for (std::uint64_t row = 1; row <= rows; ++row) {
    const RowDate& d = dates[row];
    std::snprintf(buffer, sizeof buffer, "%ld\t%ld\t%ld\t%ld", static_cast<long>(d.year), static_cast<long>(d.month),
                  static_cast<long>(d.day), static_cast<long>(d.hour));
    text += buffer;
    const double* v = RowValues(row);
    const unsigned char* s = RowSampled(row);
    for (int k = 1; k <= n; ++k) {
      // The flag decides what is printed, so a leftover number in an unsampled column never
      // reaches the file.
      std::snprintf(buffer, sizeof buffer, "\t%g", s[k] ? v[k] : kNotSampled);
      text += buffer;
    }
    text += '\n';
  }
  return text;
}

void SpecialOutputFile::AppendToFile(const std::string& text) {
  std::FILE* out = std::fopen(path.c_str(), "a+");
  if (!out) Fatal(*log, kAppendOpenErrorCode, "\nerror opening file ", path);
  // Remember where the file ended: a failed append is cut back, so that the file never
  // ends in a partial row.
  const bool positioned = std::fseek(out, 0, SEEK_END) == 0;
  const long before = positioned ? std::ftell(out) : -1;
  const bool written =
      std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0 && !std::ferror(out);
  // Without a known end position nothing is cut, as the length to return to is missing.
  if (!written && before >= 0) {
    [[maybe_unused]] const int cut = ::ftruncate(::fileno(out), before);
  }
  // Closing can report a write error that came late, so its result counts too.
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed) {
    Fatal(*log, kAppendWriteErrorCode, "error writing file ", path, " (", std::strerror(errno),
          "); its rows of this flush are not written");
  }
}

void SpecialOutputFile::MergeRowOnRankZero() {
  std::vector<SampledValue> local(static_cast<std::size_t>(n));
  const double* v = RowValues(rowCount);
  const unsigned char* s = RowSampled(rowCount);
  // Buffer columns start at 1 and the message array at 0, hence the shift by one.
  for (int k = 1; k <= n; ++k) local[static_cast<std::size_t>(k - 1)] = {v[k], s[k] ? 1.0 : 0.0};
  std::vector<SampledValue> merged = local;
  MPI_Datatype pair;
  // The pair is one element for MPI, so a value cannot be separated from its flag during the
  // reduction.
  MPI_Type_contiguous(2, MPI_DOUBLE, &pair);
  MPI_Type_commit(&pair);
  MPI_Op op;
  MPI_Op_create(&MergeSampledValues, 1, &op);
  patient::Reduce(local.data(), merged.data(), n, pair, op, 0, MPI_COMM_WORLD);
  MPI_Op_free(&op);
  MPI_Type_free(&pair);
  // The other ranks keep their partial rows, which do no harm because Flush writes on rank 0 only.
  if (rank != 0) return;
  // The lock is taken only after the reduction, so it is not held while rank 0 waits for other
  // processes.
  const std::lock_guard<std::recursive_mutex> lock(RowsMutex());
  double* rowValues = RowValues(rowCount);
  unsigned char* rowSampled = RowSampled(rowCount);
  for (int k = 1; k <= n; ++k) {
    rowValues[k] = merged[static_cast<std::size_t>(k - 1)].value;
    rowSampled[k] = merged[static_cast<std::size_t>(k - 1)].sampled > 0 ? 1 : 0;
  }
}

void SpecialOutputFile::Flush() {
  const std::lock_guard<std::recursive_mutex> lock(RowsMutex());
  SigintIgnoredScope sigint(true);
  // The row of a step under way is not complete: it stays for the next write.
  const std::uint64_t rows = newRowPending ? rowCount : rowCount - 1;
  // The other ranks write nothing but still drop their rows below, which keeps their row counts in
  // line with rank 0.
  if (rank == 0 && rows > 0) {
    *log << "write " << path;
    AppendToFile(FormatRows(rows));
    *log << "(" << static_cast<unsigned long long>((8 * static_cast<std::uint64_t>(n) + 32) * rows) << " of "
         << static_cast<unsigned long long>(kBufferBytes) << " buffer-bytes)"
         << "[end-entry]";
  }
  // With 5 rows and the last one unfinished, rows 1 to 4 are written, row 5 moves to row 1 and the
  // count becomes 1.
  if (rows < rowCount) {
    dates[1] = dates[rowCount];
    std::copy_n(RowValues(rowCount), n + 1, RowValues(1));
    std::copy_n(RowSampled(rowCount), n + 1, RowSampled(1));
  }
  // If the append throws, this line is not reached and the rows stay in the buffer.
  rowCount -= rows;
}

std::recursive_mutex& SpecialOutputFile::RowsMutex() {
  // The mutex is recursive because FlushLiveFiles holds it while calling Flush, which locks it
  // again.
  static std::recursive_mutex mutex;
  return mutex;
}

std::set<SpecialOutputFile*>& SpecialOutputFile::LiveFiles() {
  static std::set<SpecialOutputFile*> files;
  return files;
}

void SpecialOutputFile::FlushLiveFiles() noexcept {
  try {
    const std::lock_guard<std::recursive_mutex> lock(RowsMutex());
    // The lock is held for the whole loop, so no file can leave the set meanwhile. The rows on
    // rank 0 are already merged, so writing them needs no other process.
    for (SpecialOutputFile* file : LiveFiles()) {
      try {
        file->Flush();
      } catch (...) {
        // A file that cannot be written has said so; the others still can be.
      }
    }
  } catch (...) {
  }
}

}  // namespace kalmo

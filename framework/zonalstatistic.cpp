/*
 * Turns per-zone sums of cell values into rows of a tab-separated table, one row per fixed number
 * of time steps. The header call creates the file; after that each step goes through ResetStep,
 * the summing of cells into the zone records, and CompleteStep, which gathers the sums on rank 0
 * and buffers a row there once its steps are complete. Rows are appended to the file when the
 * buffer is full, on Flush and on Free. The zone records belong to the caller, while the row
 * buffers of the tables on rank 0 are guarded by one common mutex. Several tables can share one
 * reduction through CompleteSteps.
 */
#include "framework/zonalstatistic.h"

#include <mpi.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <set>

#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
#include "framework/signal_control.h"
#include "framework/zonalstatistic_steps.h"

namespace kalmo {

namespace {

constexpr int kOpenErrorCode = 15;
constexpr int kCloseErrorCode = 16;
constexpr int kAllocationErrorCode = 81;

// The zone code as a whole number, for comparison with the integer codes of [output_list].
long long TruncatedCode(double code) {
  if (std::isnan(code)) return 0;
  const double t = std::trunc(code);
  // This bound is 2^63, the first double above the range of long long. Converting a value outside
  // the range is undefined in C++, so both ends are clamped first.
  if (t >= 9.2233720368547758e18) return std::numeric_limits<long long>::max();
  if (t <= -9.2233720368547758e18) return std::numeric_limits<long long>::min();
  return static_cast<long long>(t);
}

// The tables of rank 0 that hold rows, for FlushLiveTables.
std::set<zonalstatistic*>& LiveTables() {
  static std::set<zonalstatistic*> tables;
  return tables;
}

// Throws `code` itself after the log entry, so the caller is left even without a log or if Fatal
// returns.
template <typename... Fragments>
[[noreturn]] void Fail(DiagnosticsLog* log, int code, const Fragments&... fragments) {
  if (log) Fatal(*log, code, fragments...);
  throw code;
}

}  // namespace

std::uint64_t ZoneCodeAsUnsigned(double code) {
  if (std::isnan(code)) return 0;
  const double t = std::trunc(code);
  if (t >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  if (t >= 0.0) return static_cast<std::uint64_t>(t);
  // A negative code wraps around by way of the signed type: -1.5 is truncated to -1 and becomes
  // 18446744073709551615.
  return static_cast<std::uint64_t>(TruncatedCode(t));
}

// `code` holds two numbers: 2024 means kind 2 with 24 steps per row. Kinds 1 and 3 print the total
// alone, 2 and 4 a column per zone, 5 and 6 the selected zones, each with the total last. Invalid
// input does not throw but sets `failed` to 1 and turns the table off, so the caller has to look
// at it.
zonalstatistic::zonalstatistic(int& failed, DiagnosticsLog* logIn, GridMatrix fractionGridIn, int fractionRowsIn,
                               int fractionColsIn, ZoneRecord* zonesIn, int zoneCountIn, int code, int precisionIn,
                               std::string& fileNameIn, const std::string* directoryIn, int selectedCountIn,
                               const int* selectedCodesIn)
    : log(logIn),
      zones(zonesIn),
      fractionGrid(fractionGridIn),
      fractionRows(fractionRowsIn),
      fractionCols(fractionColsIn),
      zoneCount(std::max(0, zoneCountIn)),
      precision(precisionIn) {
  failed = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  // A table that is switched off is no failure: `failed` stays 0, and kind -1 makes the step,
  // header and flush calls return at once.
  if (code < 1001) {
    kind = -1;
    valid = 1;
    return;
  }
  kind = code / 1000;
  stepsPerRow = code % 1000;
  if (directoryIn) directory = *directoryIn;

  const auto fail = [&] {
    failed = 1;
    valid = 0;
    kind = -1;
  };
  if (kind > 6 || stepsPerRow < 1) {
    // Such a table would have no rows or columns that match its header.
    if (log) {
      LogEntry(*log, "FATAL: ", "invalid statistics code ", code, " for ", fileNameIn,
               ": the kind (code / 1000) must be 1 to 6 and the steps per row (code % 1000) at least 1");
    }
    fail();
    return;
  }
  if (!zones) {
    if (log) LogEntry(*log, "FATAL: ", "no zone records for the statistics table ", fileNameIn);
    fail();
    return;
  }

  if (directoryIn && !(fileNameIn.starts_with('/') || fileNameIn.starts_with('~'))) {
    // The caller's string changes too. The directory is put in front as it stands, with no slash
    // added.
    fileNameIn = directory + fileNameIn;
  }
  fileName = fileNameIn;

  try {
    // The selection serves only the kinds that print selected zones. Each code is searched
    // after the zone of the previous one, so that columns and header stay in zone order.
    if (kind == 5 || kind == 6) {
      // Codes are read from entry 1 on, and codes beyond the number of zones are cut off.
      selectedCount = selectedCodesIn ? std::clamp(selectedCountIn, 0, zoneCount) : 0;
      selectedCodes.assign(static_cast<std::size_t>(selectedCount) + 1, 0);
      selectedZone.assign(static_cast<std::size_t>(selectedCount) + 1, 0);
      int previous = 0;
      for (int j = 1; j <= selectedCount; ++j) {
        selectedCodes[j] = selectedCodesIn[j];
        int found = 0;
        // The list must follow the zone order without repeats: with the zone codes 10, 20, 30 the
        // list 30, 10 fails at 10, because the search resumes after zone 3.
        for (int i = previous + 1; i <= zoneCount && !found; ++i) {
          if (TruncatedCode(zones[i].zonenwert) == selectedCodes[j]) found = i;
        }
        if (!found) {
          if (log) {
            LogEntry(*log, "FATAL: ",
                     "\n\n ------ error ------\n\n there is a code in the output list which no zone exists for (",
                     selectedCodes[j], ")");
          }
          fail();
          return;
        }
        selectedZone[j] = previous = found;
      }
    }

    // `v` is the number of values a row has room for, and the stride is one more because values
    // are numbered from 1. For kind 2 with 10 zones v is 11 and the stride 12, and a row counts as
    // 32 + 88 = 120 bytes of the buffer.
    const long v = kind == 1 || kind == 3 ? 2 : kind == 2 || kind == 4 ? zoneCount + 1L : selectedCount + 1L;
    valueCount = v;
    valueStride = v + 1;
    rowCapacity = std::max(1UL, kBufferBytes / (32UL + 8UL * static_cast<unsigned long>(v)));
    // The total stands behind the last zone column, so the index ColumnCount() + 1 must exist:
    // slot 11 for 10 zones, slot 1 for the kinds without zone columns.
    const std::size_t columnSlots = kind == 1 || kind == 3 ? 2 : static_cast<std::size_t>(v) + 1;
    latestValues.assign(columnSlots, 0.0);
    exchangeSums.assign(columnSlots, 0.0);
    areaFractions.assign(columnSlots, 0.0);
    zoneCodes.assign(columnSlots, 0);
    residues.assign(3 * (static_cast<std::size_t>(zoneCount) + 1), 0.0);
    for (int i = 0; i <= zoneCount; ++i) zones[i].n = zones[i].sx = zones[i].RelCellSum = 0.0;
    // With one step per row these vectors stay empty, so each use of them has to be guarded by the
    // same condition.
    if (stepsPerRow > 1) {
      savedWeightCount.assign(static_cast<std::size_t>(zoneCount) + 1, 0.0);
      savedValueSum.assign(static_cast<std::size_t>(zoneCount) + 1, 0.0);
      savedWeightSum.assign(static_cast<std::size_t>(zoneCount) + 1, 0.0);
    }
  } catch (const std::bad_alloc&) {
    if (log) LogEntry(*log, "FATAL: ", "no free memory in zonalstatistik::zonalstatistik ");
    fail();
    return;
  }
  valid = 1;
  if (rank == 0) {
    const std::lock_guard<std::recursive_mutex> lock(RowMutex());
    LiveTables().insert(this);
  }
}

// One mutex serves all tables. It is recursive because CompleteStep, Free and FlushLiveTables hold
// it while they call Flush, which locks it again.
std::recursive_mutex& zonalstatistic::RowMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

void zonalstatistic::FlushLiveTables() noexcept {
  try {
    const std::lock_guard<std::recursive_mutex> lock(RowMutex());
    for (zonalstatistic* table : LiveTables()) {
      try {
        table->Flush();
      } catch (...) {
        // A table that cannot be written has said so; the others still can be.
      }
    }
  } catch (...) {
  }
}

// The registry is left by Free, not here: a registry may already be gone when its tables die.
zonalstatistic::~zonalstatistic() {
  {
    // Leaving the set under the lock keeps FlushLiveTables from reaching a destroyed table.
    // Buffered rows are not written here; Free has to be called before for that.
    const std::lock_guard<std::recursive_mutex> lock(RowMutex());
    LiveTables().erase(this);
  }
  if (file) std::fclose(file);
}

int zonalstatistic::ColumnCount() const {
  if (kind == 2 || kind == 4) return zoneCount;
  if (kind == 5 || kind == 6) return selectedCount;
  return 0;
}

// Maps a printed column to its zone record. Columns and records have the same number except for
// the kinds with a selection.
int zonalstatistic::ColumnZone(int j) const { return kind == 5 || kind == 6 ? selectedZone[j] : j; }

void zonalstatistic::Open(const char* mode) {
  file = std::fopen(fileName.c_str(), mode);
  if (!file) Fail(log, kOpenErrorCode, "error opening \n", fileName, " (", std::strerror(errno), ")");
}

void zonalstatistic::Close() {
  if (!file) return;
  // The single writes are not checked, so a failed one shows up here in the stream's error flag,
  // which has to be read before fclose ends the stream.
  const bool writeError = std::ferror(file) != 0;
  const int writeErrno = errno;
  errno = 0;
  const bool closeError = std::fclose(file) != 0;
  const int error = closeError ? errno : writeErrno;
  // Cleared before Fail throws, so that neither the handler in WriteNewFile nor the destructor
  // closes the stream a second time.
  file = nullptr;
  // The system's reason (a full disk) tells the user what to mend.
  if (writeError || closeError) {
    Fail(log, kCloseErrorCode, "cannot close ", fileName,
         error != 0 ? " (" + std::string(std::strerror(error)) + ")" : "");
  }
}

// Writes under a temporary name and renames only after a successful close, so a failure in `body`
// leaves an existing file of the final name as it was. While outputs are staged the finished
// temporary file is handed to StageOutput and not renamed here.
void zonalstatistic::WriteNewFile(const std::function<void()>& body) {
  const std::string temporary = TemporaryOutputName(fileName);
  file = std::fopen(temporary.c_str(), "w");
  if (!file) {
    // Saved first, because the calls before the message may change errno.
    const int error = errno;
    ForgetTemporaryOutput(temporary);
    Fail(log, kOpenErrorCode, "error opening \n", fileName, " (", std::strerror(error), ")");
  }
  try {
    body();
    Close();
  } catch (...) {
    if (file) std::fclose(file);
    file = nullptr;
    ForgetTemporaryOutput(temporary);
    std::remove(temporary.c_str());
    throw;
  }
  if (StagingOutputs()) {
    StageOutput(temporary, fileName);
    return;
  }
  ForgetTemporaryOutput(temporary);
  if (std::rename(temporary.c_str(), fileName.c_str()) != 0) {
    const int error = errno;
    std::remove(temporary.c_str());
    Fail(log, kCloseErrorCode, "cannot close ", fileName, " (", std::strerror(error), ")");
  }
}

// Reads values[1] to values[count]; entry 0 is unused. A precision of 99 or more means six
// significant digits instead of a fixed number of decimals.
void zonalstatistic::WriteRow(const RowDate& date, const double* values) {
  std::fprintf(file, "%2ld\t%2ld\t%2ld\t%2ld", date.year, date.month, date.day, date.hour);
  for (long k = 1; k <= date.count; ++k) {
    if (precision >= 99) {
      std::fprintf(file, "\t%.6g", values[k]);
    } else {
      std::fprintf(file, "\t%.*f", precision, values[k]);
    }
  }
  std::fputc('\n', file);
}

void zonalstatistic::Flush() {
  const std::lock_guard<std::recursive_mutex> lock(RowMutex());
  if (kind <= 0 || bufferedRows == 0) return;
  SigintIgnoredScope sigint(true);
  if (log) *log << "write " << fileName;
  // Appends, so WriteHeader must have created the file before the first row is written.
  Open("a+");
  for (unsigned long i = 0; i < bufferedRows; ++i) {
    WriteRow(rowDates[i], &rowData[i * static_cast<std::size_t>(valueStride)]);
  }
  Close();
  if (log)
    *log << "(" << (32UL + 8UL * rowValues) * bufferedRows << " of " << kBufferBytes << " buffer-bytes)[end-entry]";
  // Emptied only after Close has succeeded: when opening or writing throws, the rows stay buffered
  // for a later flush.
  bufferedRows = 0;
  rowValues = 0;
}

// Returns the row's values, to be filled from index 1 and finished with EndRow. The pointer holds
// only until the next BeginRow, which may move the buffer.
double* zonalstatistic::BeginRow(long y, long m, long d, long h) {
  // A flush that failed earlier leaves the buffer full.
  if (bufferedRows >= rowCapacity) Flush();
  if (bufferedRows >= rowDates.size()) {
    // The buffer grows with its rows, doubling up to its capacity. Taken and cleared whole at
    // the first row, the 2 MB of each of a run's hundred-odd tables made much of the work of a
    // run of a few days, which fills a small part of them.
    const std::size_t rows = std::min<std::size_t>(rowCapacity, std::max<std::size_t>(64, 2 * rowDates.size()));
    try {
      // The values first: rowDates.size() stays the count of rows that both hold.
      rowData.resize(rows * static_cast<std::size_t>(valueStride), 0.0);
      rowDates.resize(rows);
    } catch (const std::bad_alloc&) {
      // No buffered row here means that not even the first block of rows could be had, so a flush
      // would free nothing to write into.
      if (bufferedRows == 0) {
        rowDates.clear();
        Fail(log, kAllocationErrorCode, "no free memory for the rows of ", fileName);
      }
      // No memory for more rows: the buffered ones are written now and their room used again.
      Flush();
    }
  }
  const unsigned long i = bufferedRows++;
  rowDates[i] = RowDate{y, m, d, h, 0};
  return &rowData[i * static_cast<std::size_t>(valueStride)];
}

void zonalstatistic::EndRow(long count) { rowDates[bufferedRows - 1].count = count; }

// ResetStep clears the zone records at each step, so the row's earlier steps are added back here.
// Kinds that are no means keep the weight of the current step alone and so add up over time: with
// the sums 2 and 4 and weight 1 in both steps, a mean kind gives 6 / 2 = 3, the others 6 / 1 = 6.
void zonalstatistic::AddBackSavedSteps(int first, int last) {
  for (int i = first; i <= last; ++i) {
    zones[i].sx += savedValueSum[i];
    if (IsMeanKind()) {
      zones[i].n += savedWeightCount[i];
      zones[i].RelCellSum += savedWeightSum[i];
    }
  }
}

// Overwrites instead of adding, because the records already include the earlier steps by now.
void zonalstatistic::SaveStep(int first, int last) {
  for (int i = first; i <= last; ++i) {
    savedValueSum[i] = zones[i].sx;
    savedWeightCount[i] = zones[i].n;
    savedWeightSum[i] = zones[i].RelCellSum;
  }
}

void zonalstatistic::ClearSavedSteps() {
  std::fill(savedWeightCount.begin(), savedWeightCount.end(), 0.0);
  std::fill(savedValueSum.begin(), savedValueSum.end(), 0.0);
  std::fill(savedWeightSum.begin(), savedWeightSum.end(), 0.0);
}

// Must run once per step on every process before cells are summed, as it also counts the step
// towards the row.
void zonalstatistic::ResetStep() {
  if (kind <= 0) return;
  ++stepsInRow;
  for (int i = 0; i <= zoneCount; ++i) zones[i].n = zones[i].sx = zones[i].RelCellSum = 0.0;
  std::fill(residues.begin(), residues.end(), 0.0);
}

// With `reduce` above 0 this is a collective call that every process has to make. With 0 no
// messages are sent, and rank 0 works on the records it holds.
void zonalstatistic::CompleteStep(long y, long m, long d, long h, int reduce) {
  if (kind <= 0) return;
  if (droppedCells > reportedDrops && log) {
    // Only drops since the last warning are named; without a log they stay pending.
    LogEntry(*log, "WARNING: ", droppedCells - reportedDrops, " values with a zone index outside 0..", zoneCount,
             " were not counted in ", fileName);
    reportedDrops = droppedCells;
  }
  if (reduce > 0) {
    ReduceZoneRecordsToRoot(zones, zoneCount + 1, residues.data(), MPI_COMM_WORLD);
  } else if (rank == 0) {
    FoldZoneRecordResidues(zones, zoneCount + 1, residues.data());
  }
  // A step counted twice must not stop the rows for good: a row closes once it has its steps.
  const bool complete = stepsInRow >= stepsPerRow;
  if (rank != 0) {
    // Other processes hold no rows but keep the step counter in line with rank 0.
    if (complete) stepsInRow = 0;
    return;
  }
  const std::lock_guard<std::recursive_mutex> lock(RowMutex());
  // Done after the reduction, since the saved sums are already totals over all processes.
  if (stepsPerRow > 1) AddBackSavedSteps(0, zoneCount);

  double* row = nullptr;
  if (complete) {
    row = BeginRow(y, m, d, h);
    year = y;
    month = m;
    day = d;
    hour = h;
    // Restarted only after BeginRow, because a flush in there still logs its size with the count
    // of the previous row.
    rowValues = 0;
  }
  double sumSx = 0.0, sumWeight = 0.0;
  int nextSelected = 1;
  for (int i = 1; i <= zoneCount; ++i) {
    const ZoneRecord& z = zones[i];
    sumSx += z.sx;
    sumWeight += z.RelCellSum;
    if (!complete) continue;
    // One running index is enough, as the selected zones ascend: zones 2 and 5 fill the values 1
    // and 2.
    const bool store = kind == 2 || kind == 4 ||
                       ((kind == 5 || kind == 6) && nextSelected <= selectedCount && selectedZone[nextSelected] == i);
    if (!store) continue;
    if (kind == 5 || kind == 6) ++nextSelected;
    ++rowValues;
    row[rowValues] = latestValues[rowValues] = z.Mean();
  }
  // The total covers all zones, printed or not, and is weighted: sums of 3 and 10 with weights 1
  // and 4 give 13 / 5 = 2.6. Without any weight it is 0.
  const double total = sumWeight > 0.0 ? sumSx / sumWeight : 0.0;
  if (stepsPerRow > 1) SaveStep(0, zoneCount);
  if (!complete) return;

  ++rowValues;
  row[rowValues] = latestValues[rowValues] = total;
  EndRow(static_cast<long>(rowValues));
  if (stepsPerRow > 1) ClearSavedSteps();
  stepsInRow = 0;
  if (bufferedRows >= rowCapacity) Flush();
}

// The entry gets pointers into this table's vectors, which must not be resized while it is
// registered. The address of the latest values is kept as the mark of ownership.
void zonalstatistic::TakeRegistryEntry(StatisticsRegistryEntry& entry, const long (&date)[4], long count,
                                       double* latest, double* exchange, double* fractions, const char* text,
                                       std::uint64_t* codes) {
  entry.year = date[0];
  entry.month = date[1];
  entry.day = date[2];
  entry.hour = date[3];
  entry.valueCount = count;
  entry.latestValues = latest;
  entry.exchangeSums = exchange;
  entry.areaFractions = fractions;
  entry.title = text;
  entry.zoneCodes = codes;
  registeredEntries.emplace_back(&entry, latest);
}

void zonalstatistic::LeaveRegistry() {
  for (const auto& [entry, latest] : registeredEntries) {
    // An entry that another table has taken over since then no longer holds this address and is
    // left alone.
    if (entry->latestValues == latest) *entry = StatisticsRegistryEntry{};
  }
  registeredEntries.clear();
}

// Replaces the file with its three header lines (zone codes, title, area shares), so it belongs
// before the first flush. Returns the index of the registry entry taken, or -1 on other ranks, for
// a table that is off, and when there is no registry or no free entry.
int zonalstatistic::WriteHeader(const std::string& titleIn, const std::string& module,
                                StatisticsRegistryEntry* registry, int registrySize) {
  if (kind < 1 || rank != 0) return -1;
  SigintIgnoredScope sigint(false);
  // A repeated call gives back the earlier entry first, so one table does not fill two.
  LeaveRegistry();
  title = titleIn + "_submodel:" + module;

  const int columns = ColumnCount();
  for (int j = 1; j <= columns; ++j) {
    const ZoneRecord& z = zones[ColumnZone(j)];
    latestValues[j] = exchangeSums[j] = 0.0;
    zoneCodes[j] = ZoneCodeAsUnsigned(z.zonenwert);
    areaFractions[j] = z.rel;
  }
  latestValues[columns + 1] = exchangeSums[columns + 1] = 0.0;
  zoneCodes[columns + 1] = 0;
  areaFractions[columns + 1] = 1.0;

  WriteNewFile([&] {
    std::fputs("YY\tMM\tDD\tHH", file);
    for (int j = 1; j <= columns; ++j) std::fprintf(file, "\t\"%.0lf\"", zones[ColumnZone(j)].zonenwert);
    std::fputs("\ttot_average\n", file);
    std::fprintf(file, "%s\n", title.c_str());
    std::fputs("--\t--\t--\t--", file);
    for (int j = 1; j <= columns; ++j) std::fprintf(file, "\t%.7lf", areaFractions[j]);
    std::fputs("\t1.0000\n", file);
  });

  for (int i = 0; registry && i < registrySize; ++i) {
    if (!registry[i].IsFree()) continue;
    TakeRegistryEntry(registry[i], {year, month, day, hour}, valueCount, latestValues.data(), exchangeSums.data(),
                      areaFractions.data(), title.c_str(), zoneCodes.data());
    return i;
  }
  return -1;
}

void zonalstatistic::ReleaseBuffers() {
  const std::lock_guard<std::recursive_mutex> lock(RowMutex());
  // Must come before the vectors are emptied, because registry entries point into them.
  LeaveRegistry();
  rowDates = {};
  rowData = {};
  latestValues = {};
  exchangeSums = {};
  areaFractions = {};
  zoneCodes = {};
  title = {};
  selectedZone = {};
  selectedCodes = {};
  savedWeightCount = {};
  savedValueSum = {};
  savedWeightSum = {};
  residues = {};
  bufferedRows = 0;
  kind = -1;
}

void zonalstatistic::Free() {
  const std::lock_guard<std::recursive_mutex> lock(RowMutex());
  // ReleaseBuffers sets the kind to -1, so a second call ends here.
  if (kind < 1) return;
  if (bufferedRows > 0 && valid == 1) Flush();
  ReleaseBuffers();
}

namespace {

// The number of zones of a statistic, which its owner knows but the class does not show.
struct ZoneCountOf : zonalstatistic {
  // Naming the member through the derived struct gives access to it, and the resulting pointer has
  // the base class's type, so it works on any zonalstatistic without a cast.
  static int Of(const zonalstatistic& s) { return s.*(&ZoneCountOf::zoneCount); }
};

}  // namespace

// Collective: every process must pass the same active tables in the same order, as records are
// matched by position. Tables with 10 and 4 zones make 11 + 5 = 16 records, the second starting at
// record 11 and residue 33.
void CompleteSteps(const std::vector<zonalstatistic*>& statistics, long year, long month, long day, long hour) {
  std::vector<zonalstatistic*> active;
  std::size_t records = 0;
  for (zonalstatistic* s : statistics) {
    if (!s || s->Kind() <= 0 || !s->Zones()) continue;
    active.push_back(s);
    records += static_cast<std::size_t>(ZoneCountOf::Of(*s)) + 1;
  }
  if (active.empty()) return;
  // The records side by side, summed per record in process order as each statistic's own
  // reduction would: the sums are the same, only the messages fewer.
  std::vector<ZoneRecord> all(records);
  std::vector<double> residues(3 * records, 0.0);
  std::size_t at = 0;
  for (zonalstatistic* s : active) {
    const std::size_t n = static_cast<std::size_t>(ZoneCountOf::Of(*s)) + 1;
    std::copy(s->Zones(), s->Zones() + n, all.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(s->Residues(), s->Residues() + 3 * n, residues.begin() + static_cast<std::ptrdiff_t>(3 * at));
    at += n;
  }
  ReduceZoneRecordsToRoot(all.data(), static_cast<int>(records), residues.data(), MPI_COMM_WORLD);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  at = 0;
  for (zonalstatistic* s : active) {
    const std::size_t n = static_cast<std::size_t>(ZoneCountOf::Of(*s)) + 1;
    if (rank == 0) {
      std::copy(all.begin() + static_cast<std::ptrdiff_t>(at), all.begin() + static_cast<std::ptrdiff_t>(at + n),
                s->Zones());
      // The reduction has already used the residues; CompleteStep with `reduce` 0 folds them in
      // again on rank 0, so they have to be zero by then.
      std::fill(s->Residues(), s->Residues() + 3 * n, 0.0);
    }
    at += n;
    s->CompleteStep(year, month, day, hour, 0);
  }
}

void CompleteSteps(std::initializer_list<zonalstatistic*> statistics, long year, long month, long day, long hour) {
  CompleteSteps(std::vector<zonalstatistic*>(statistics), year, month, day, hour);
}

// Does the same for records scattered over different owners, each with its three residues. Every
// process must pass equally many slots in the same order, none at all included, because an empty
// list returns without joining the reduction.
void ReduceZoneRecordSlotsToRoot(const std::vector<ZoneRecordSlot>& slots) {
  if (slots.empty()) return;
  std::vector<ZoneRecord> all(slots.size());
  std::vector<double> residues(3 * slots.size(), 0.0);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    all[i] = *slots[i].record;
    std::copy(slots[i].residues, slots[i].residues + 3, residues.begin() + static_cast<std::ptrdiff_t>(3 * i));
  }
  ReduceZoneRecordsToRoot(all.data(), static_cast<int>(all.size()), residues.data(), MPI_COMM_WORLD);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  // Only rank 0 receives the sums; the records of the other processes keep their own share.
  if (rank != 0) return;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    *slots[i].record = all[i];
    std::copy(residues.begin() + static_cast<std::ptrdiff_t>(3 * i),
              residues.begin() + static_cast<std::ptrdiff_t>(3 * i + 3), slots[i].residues);
  }
}

}  // namespace kalmo

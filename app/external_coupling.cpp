/*
 * Exchanges grids and statistics tables with an external model through files. The control file
 * yields lists of items to read and write. Linking then gives each item a pointer to a model grid
 * or a registered statistic, so it has to follow the reading of the settings and precede any
 * import or export. Each model step ends either in an accumulation or in an export; both add the
 * step and raise the shared step count, and the export then sets that count back to zero. Grid
 * work runs on all processes, while statistics, file renaming and deletion belong to rank 0.
 */
#include "app/external_coupling.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iomanip>
#include <limits>
#include <sstream>

#include "app/control_file_session.h"
#include "framework/text_helpers.h"
#include "app/setup_grid_helpers.h"
#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
#include "framework/signal_control.h"

namespace kalmo {

namespace {

const char* const kErrorHead = "-----------------error------------\n";
const char* const kReason =
    "\npossible reason: parameter missing or a linefeed \nbefore the end of the parameter block";
// Begins with a quotation mark because it closes the one opened before the grid name in the link
// errors.
const char* const kNameReason = "\"\npossible reason: internal name of the grid is wrong (case sensitive!)";
// Processor-clock ticks to wait before the second attempt to delete the synchronisation file.
constexpr std::clock_t kDeleteRetryTicks = 100;
// Longest part of a statistic's title copied into a table file.
constexpr std::size_t kMaxTitleLength = 150;

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }
bool IsRunningTotal(const std::string& code) { return StartsWith(code, "SumTotal"); }
// Whole-word comparison keeps the "SumTotal" codes out of this group: step sums are cleared after
// each export, running totals are not.
bool IsStepSum(const std::string& code) { return code == "Sum" || code == "Mean"; }
bool Accumulates(const std::string& code) { return IsStepSum(code) || IsRunningTotal(code); }

// The next white-space delimited word, across line ends; false at the end of the file or
// when it is longer than `maxLength`.
bool ReadWord(std::istream& in, std::string& word, std::size_t maxLength) {
  // A line end that stops the word is put back, so that a later getline takes only the remainder
  // of this line. Without that, skipping the rest of the line after the last word would swallow
  // the following line of the control file.
  word.clear();
  int c = in.get();
  while (c != EOF && std::isspace(c)) c = in.get();
  while (c != EOF && !std::isspace(c)) {
    word.push_back(static_cast<char>(c));
    if (word.size() > maxLength) return false;
    c = in.get();
  }
  if (c == '\n') in.unget();
  return !word.empty();
}

// Accepts the word only if it is a number to its last character: "12" gives 12, while "1.5" and
// "2x" leave `value` untouched. The limits are tested separately because long may be wider than
// int, in which case strtol reports no error for a number that int cannot hold.
bool ParseInt(const std::string& word, int& value) {
  const char* begin = word.c_str();
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(begin, &end, 10);
  if (end == begin || *end != '\0' || errno != 0 || v < std::numeric_limits<int>::min() ||
      v > std::numeric_limits<int>::max()) {
    return false;
  }
  value = static_cast<int>(v);
  return true;
}

}  // namespace

// --- settings -------------------------------------------------------------------------------------

void ExternalCoupling::GetCouplingParameters(modelobject& s) {
  // Runs first so that a second call neither leaks the old accumulation grids nor appends to the
  // old item lists.
  Release(s);
  couplingMode = 0;
  ControlFileSession file(s, 14);
  if (!s.FindSection("[ExternalCoupling]", false)) {
    file.Close(11);
    return;
  }
  s.ReadValue(couplingMode, "Coupling mode ");
  // Any value other than 0 has the settings read, although IsCouplingOn accepts 1 alone.
  if (couplingMode == 0) {
    file.Close(11);
    return;
  }
  s.ReadValue(syncFileName, "name of the semaphore file ");
  long long wait = 0;
  s.ReadValue(wait, "wait interval for scanning for external grids ");
  waitInterval = wait;
  std::string letter;
  s.ReadValue(letter, "Coupling mode for external grids (I, H, D, M or Y) ");
  const std::string allowed = "IHDMY";
  // Only the first character counts, so "Hour" is taken as H. An empty word yields the terminating
  // null character, which is not in the list and ends in the error as well.
  if (allowed.find(letter[0]) == std::string::npos) {
    Fatal(*s.log, 10, kErrorHead, "error reading Coupling Mode (I, H, D, M or Y) for external gw table grid ",
          s.moduleName, kReason);
  }
  couplingModeLetter = letter[0];
  s.ReadValue(externalTimeStep, "the external model's timestep in minutes ");
  ReadItems(s);
  s.ReadValue(informFileName, "semaphore file name for informing the external model ");
  s.ReadValue(informFileContent, "semaphore Content for informing the external model ");
  file.Close(11);

  // Only accumulating codes get a grid of their own; for the others the pointer stays null. The
  // zone grid should already be in slot 1 of the grid table here, since the reset takes from it
  // which cells start at 0, and additions do not check for a nodata start.
  for (ExternalWriteGrid& item : writeGrids) {
    if (!Accumulates(item.writeCode)) continue;
    item.accumulationGrid = s.matrix(1, s.nrows, 1, s.ncols, s.nrows);
    ResetAccumulation(s, item.accumulationGrid);
  }
}

// Reads three blocks in fixed order: grids to read (four words each), grids to write (three words)
// and statistics (three words). Each block starts with its count. Items are read word by word, so
// their line breaks do not matter, but the count must match the number of items or the words that
// follow are taken for the wrong fields.
void ExternalCoupling::ReadItems(modelobject& s) {
  std::istream& in = s.controlFile;
  auto skipRestOfLine = [&] {
    std::string rest;
    std::getline(in, rest);
  };
  auto count = [&](const char* description, const char* what) {
    int n = 0;
    s.ReadValue(n, description);
    if (n < 0) Fatal(*s.log, 10, kErrorHead, what, s.moduleName, kReason);
    return n;
  };

  const char* readWhat = "error reading external (read) grid name/entity/fill code/rename code ";
  const int readCount = count("number external grids (to read)", readWhat);
  for (int i = 0; i < readCount; ++i) {
    ExternalReadGrid item;
    std::string fill, rename;
    if (!ReadWord(in, item.externalName, kMaxNameLength) || !ReadWord(in, item.internalName, kMaxNameLength) ||
        !ReadWord(in, fill, kMaxNameLength) || !ReadWord(in, rename, kMaxNameLength) ||
        !ParseInt(fill, item.fillCode) || !ParseInt(rename, item.renameCode)) {
      Fatal(*s.log, 10, kErrorHead, readWhat, s.moduleName, kReason);
    }
    readGrids.push_back(std::move(item));
  }
  // The last item leaves the stream within its line, so the remainder is dropped before the next
  // value is read. With a count of 0 no item line was begun, and skipping would lose a line that
  // belongs to the next block.
  if (readCount > 0) skipRestOfLine();

  const char* writeWhat = "error reading external (write) grid name/entity/Writecode";
  const int writeCount = count("number external grids (to write)", writeWhat);
  for (int i = 0; i < writeCount; ++i) {
    ExternalWriteGrid item;
    if (!ReadWord(in, item.externalName, kMaxNameLength) || !ReadWord(in, item.internalName, kMaxNameLength) ||
        !ReadWord(in, item.writeCode, kMaxWriteCodeLength)) {
      Fatal(*s.log, 10, kErrorHead, writeWhat, s.moduleName, kReason);
    }
    writeGrids.push_back(std::move(item));
  }
  if (writeCount > 0) skipRestOfLine();

  const char* statWhat = "error reading external (write) Statfile name/entity/writecode";
  const int statCount = count("number external Stats (to write)", statWhat);
  for (int i = 0; i < statCount; ++i) {
    ExternalStatistic item;
    if (!ReadWord(in, item.externalName, kMaxNameLength) || !ReadWord(in, item.entity, kMaxNameLength) ||
        !ReadWord(in, item.writeCode, kMaxWriteCodeLength)) {
      Fatal(*s.log, 10, kErrorHead, statWhat, s.moduleName, kReason);
    }
    statistics.push_back(std::move(item));
  }
  if (statCount > 0) skipRestOfLine();
}

bool ExternalCoupling::HasExternalGroundwaterTable() const {
  for (const ExternalReadGrid& item : readGrids) {
    if (item.internalName == "GWTableExtern") return true;
  }
  return false;
}

// --- linking --------------------------------------------------------------------------------------

void ExternalCoupling::LinkExchangeData(modelobject& s, StatisticsRegistryEntry* registryIn, int registrySizeIn) {
  registry = registryIn;
  registrySize = registrySizeIn;
  GridTable& table = *s.gridTable;
  for (ExternalReadGrid& item : readGrids) {
    const int index = s.FindGrid(item.internalName);
    // Grid table indices start at 1, so 0 or less means that the name was not found.
    if (index <= 0) {
      Fatal(*s.log, 1003, kErrorHead, "error looking for internal grid to read from ", item.externalName,
            ", with internal name \"", item.internalName, kNameReason);
    }
    // Takes over the pointer the table holds now. If the table's grid were allocated anew, the
    // items would have to be linked again.
    item.linkedGrid = table[index].grid;
  }
  for (ExternalWriteGrid& item : writeGrids) {
    const int index = s.FindGrid(item.internalName);
    if (index <= 0) {
      Fatal(*s.log, 1004, kErrorHead, "error looking for internal grid to write to ", item.externalName,
            " with internal name \"", item.internalName, kNameReason);
    }
    item.linkedGrid = table[index].grid;
    item.linkedFirstRow = table[index].firstRow;
    item.linkedLastRow = table[index].lastRow;
  }
  // On the other ranks the statistics stay unlinked, which is why their accumulation and output
  // are limited to rank 0 too.
  if (s.mpiRank != 0) return;
  for (ExternalStatistic& item : statistics) {
    item.linkedEntry = nullptr;
    for (int i = 0; i < registrySize && registry; ++i) {
      StatisticsRegistryEntry& entry = registry[i];
      // The first free entry ends the search, so used entries must stand without gaps at the front
      // of the registry.
      if (entry.IsFree()) break;
      // The entity was read as one word and cannot contain a blank, so blanks become underscores
      // in a copy of the title. The entity "soil_storage" thus finds the title "soil storage in
      // mm"; the registry's own title is unchanged.
      std::string title = entry.title ? entry.title : "";
      for (char& ch : title) {
        if (ch == ' ') ch = '_';
      }
      if (title.find(item.entity) != std::string::npos) {
        item.linkedEntry = &entry;
        break;
      }
    }
    if (!item.linkedEntry) {
      Fatal(*s.log, 1005, kErrorHead, "error looking for zonal statistic with internal name \"", item.entity,
            "\"\npossible reason: name of the statistic entity is wrong (case sensitive!)");
    }
    // Makes room for indices 0 to valueCount and sets them to 0. With a valueCount of 5 the vector
    // has 6 elements, of which the loops use 1 to 4. Linking again therefore discards sums
    // gathered so far.
    const long columns = item.linkedEntry->valueCount > 0 ? item.linkedEntry->valueCount : 0;
    item.exchangeSums.assign(static_cast<std::size_t>(columns) + 1, 0.0);
  }
}

// --- import ---------------------------------------------------------------------------------------

void ExternalCoupling::ReadExternalGrids(modelobject& s, std::int64_t year, std::int64_t month, std::int64_t day,
                                         std::int64_t hour) {
  for (ExternalReadGrid& item : readGrids) {
    try {
      s.ReadGrid(item.externalName, item.linkedGrid, item.fillCode, false, true, 0.0, true, true, false, true);
    } catch (const std::exception&) {
      Fatal(*s.log, 1001, "error reading external grid ", item.externalName);
    }
    ArmCtrlCHandler();
    if (s.mpiRank != 0) continue;
    // The file the reader opened: a relative name lies in the default input directory.
    std::string path = item.externalName;
    modelobject::AddDefaultDirectory(s.inputDirectory, path);
    SigintIgnoredScope sigint(true);
    if (item.renameCode == 1) {
      // The date and the clock value are appended to the whole path: "in/gw.grd" read for hour 7
      // of 5 March 2021 becomes "in/gw.grd_2021_03_05_07_" plus the ticks. The ticks help to keep
      // apart files taken in the same model hour.
      const std::string newName =
          FormatText("%s_%.4lld_%.2lld_%.2lld_%.2lld_%ld", path.c_str(), static_cast<long long>(year),
                 static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(hour),
                 static_cast<long>(std::clock()));
      if (std::rename(path.c_str(), newName.c_str()) != 0) {
        Fatal(*s.log, 1002, "error renaming external grid ", path, " nach ", newName);
      }
    } else if (item.renameCode == 0) {
      if (std::remove(path.c_str()) != 0) Fatal(*s.log, 1002, "error deleting external grid ", path);
    }
  }
  if (s.mpiRank != 0) return;
  SigintIgnoredScope sigint(true);
  // Comes after the loop over the grids, so that the file disappears only once all of them have
  // been read and then renamed, deleted or left as their code asks.
  if (std::remove(syncFileName.c_str()) == 0) return;
  const std::clock_t start = std::clock();
  if (start != static_cast<std::clock_t>(-1)) {
    // Spins on purpose: clock() counts processor time, which hardly advances while a process
    // sleeps. The wait is left out if the clock is unavailable (-1).
    while (std::clock() - start < kDeleteRetryTicks) {
    }
  }
  if (std::remove(syncFileName.c_str()) != 0) Fatal(*s.log, 1001, "error deleting semaphore file ", syncFileName);
}

// --- accumulation and export ------------------------------------------------------------------------

void ExternalCoupling::ResetAccumulation(modelobject& s, GridMatrix grid) const {
  GridMatrix zone = (*s.gridTable)[1].grid;
  GridMatrix regions = s.mpiRegions;
  const double nd = s.nodata;
  const int rank = s.mpiRank;
  const int ncols = s.ncols;
  const int nrows = s.nrows;
#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r) {
    for (int c = 1; c <= ncols; ++c) grid[r][c] = nd;
  }
  int first = 0, last = -1;
  if (s.mpiRank == 0) {
    first = 1;
    last = nrows;
  } else {
    first = s.firstRow;
    last = s.lastRow;
  }
#pragma omp parallel for schedule(runtime)
  for (int r = first; r <= last; ++r) {
    if (!zone || !zone[r] || (regions && !regions[r])) continue;
    for (int c = 1; c <= ncols; ++c) {
      const bool own = zone[r][c] != nd && (!regions || regions[r][c] == rank);
      grid[r][c] = own ? 0.0 : nd;
    }
  }
}

// The divisor applies to the total including the new value, not to the new value alone, so a mean
// is formed by passing 1 in the steps between and the step count once at the export. With values
// 2, 4 and 6 the grid holds 2, then 6, then (6 + 6) / 3 = 4.
void ExternalCoupling::AddToAccumulation(modelobject& s, ExternalWriteGrid& item, double divisor) const {
  GridMatrix zone = (*s.gridTable)[1].grid;
  GridMatrix regions = s.mpiRegions;
  GridMatrix acc = item.accumulationGrid;
  GridMatrix value = item.linkedGrid;
  if (!acc || !value || !zone) return;
  const double nd = s.nodata;
  const int rank = s.mpiRank;
  // The linked grid may hold rows beyond the model area, while the accumulation grid has rows 1 to
  // nrows only. An item with the default range 0 to -1 gives an empty loop.
  const int first = static_cast<int>(std::max<std::int64_t>(1, item.linkedFirstRow));
  const int last = static_cast<int>(std::min<std::int64_t>(s.nrows, item.linkedLastRow));
#pragma omp parallel for schedule(runtime)
  for (int r = first; r <= last; ++r) {
    if (!zone[r] || !value[r] || (regions && !regions[r])) continue;
    int c0 = 0, c1 = -1;
    ActiveColumns(s, r, c0, c1);
    for (int c = c0; c <= c1; ++c) {
      if (zone[r][c] == nd || (regions && regions[r][c] != rank)) {
        acc[r][c] = nd;
      } else {
        acc[r][c] = (acc[r][c] + value[r][c]) / divisor;
      }
    }
  }
}

void ExternalCoupling::AccumulateExchangeData(modelobject& s) {
  // Running totals add every step too, so that they hold the total of all steps (as the
  // running totals of the statistics do), not only of the export steps.
  for (ExternalWriteGrid& item : writeGrids) {
    if (Accumulates(item.writeCode)) AddToAccumulation(s, item, 1.0);
  }
  if (s.mpiRank == 0) {
    for (ExternalStatistic& item : statistics) {
      const StatisticsRegistryEntry* e = item.linkedEntry;
      // Column 0 is not used, so a valueCount of 1 or less means there is nothing to add.
      if (!Accumulates(item.writeCode) || !e || e->valueCount <= 1) continue;
      for (long c = 1; c < e->valueCount; ++c) item.exchangeSums[static_cast<std::size_t>(c)] += e->latestValues[c];
    }
  }
  ++exchangeStepCount;
}

void ExternalCoupling::WriteExchangeGrid(modelobject& s, GridMatrix grid, const std::vector<std::string>& names) const {
  // The gather is collective and must be reached by every process, hence it stands before the rank
  // test. The copy belongs to this method and is freed at the end on whichever rank received one.
  GridMatrix copy = s.mpiSize > 1 ? s.MPIGatherGridCopy(0, grid) : nullptr;
  if (s.mpiRank == 0) {
    if (!copy) {
      // One process: its grid masked to the domain, as the gathered copy would be.
      GridMatrix zone = (*s.gridTable)[1].grid;
      copy = s.matrix(1, s.nrows, 1, s.ncols, s.nrows);
      for (int r = 1; r <= s.nrows; ++r) {
        for (int c = 1; c <= s.ncols; ++c) {
          const bool inside = zone && zone[r] && zone[r][c] != s.nodata && grid && grid[r];
          copy[r][c] = inside ? grid[r][c] : s.nodata;
        }
      }
    }
    for (const std::string& name : names) s.WriteGrid(name, copy, s.asciiOutput, s.doubleOutput, s.netcdfOutput);
  }
  if (copy) s.FreeMatrix(copy, 1, s.nrows, 1, s.ncols, s.nrows);
}

void ExternalCoupling::WriteExchangeData(modelobject& s, std::int64_t hour, std::int64_t day, std::int64_t month,
                                         std::int64_t year, bool dayEnds, bool monthEnds, bool yearEnds,
                                         int zoneCount) {
  // Counts the export step itself before anything is divided by the count, so an export without
  // preceding accumulation steps divides by 1.
  ++exchangeStepCount;
  for (ExternalWriteGrid& item : writeGrids) {
    const std::string& code = item.writeCode;
    GridMatrix result = item.linkedGrid;
    if (code == "Sum" || IsRunningTotal(code)) {
      AddToAccumulation(s, item, 1.0);
      result = item.accumulationGrid;
    } else if (code == "Mean") {
      AddToAccumulation(s, item, exchangeStepCount);
      result = item.accumulationGrid;
    }
    std::vector<std::string> names{item.externalName};
    // Running totals go to the usual file and, at period ends, also to dated files in the same
    // directory. With "SumTotal_DMY" and "out/gw.grd", the last step of 2021 adds
    // "out/SumTotal_EndOf_Day_2021_12_31_gw.grd" as well as a month and a year file. A plain
    // "SumTotal" gets no dated file.
    if (IsRunningTotal(code)) {
      const std::size_t slash = item.externalName.find_last_of('/');
      const std::string directory = slash == std::string::npos ? "" : item.externalName.substr(0, slash + 1);
      const std::string base = slash == std::string::npos ? item.externalName : item.externalName.substr(slash + 1);
      const int y = static_cast<int>(year), m = static_cast<int>(month), d = static_cast<int>(day);
      if (dayEnds && StartsWith(code, "SumTotal_D")) {
        names.push_back(FormatText("%sSumTotal_EndOf_Day_%.04d_%.02d_%.02d_%s", directory.c_str(), y, m, d, base.c_str()));
      }
      if (monthEnds && (StartsWith(code, "SumTotal_M") || StartsWith(code, "SumTotal_DM"))) {
        names.push_back(FormatText("%sSumTotal_EndOf_Month_%.04d_%.02d_%s", directory.c_str(), y, m, base.c_str()));
      }
      if (yearEnds && (code == "SumTotal_Y" || code == "SumTotal_MY" || code == "SumTotal_DMY")) {
        names.push_back(FormatText("%sSumTotal_EndOf_Year_%.04d_%s", directory.c_str(), y, base.c_str()));
      }
    }
    WriteExchangeGrid(s, result, names);
    // Must follow the writing, because `result` is the accumulation grid itself and not a copy.
    if (IsStepSum(code)) ResetAccumulation(s, item.accumulationGrid);
  }
  if (s.mpiRank == 0) {
    for (ExternalStatistic& item : statistics) WriteStatisticTable(s, item, hour, day, month, year, zoneCount);
  }
  // Cleared only after the statistics tables, which still divide by it.
  exchangeStepCount = 0;
}

void ExternalCoupling::WriteStatisticTable(modelobject& s, ExternalStatistic& item, std::int64_t hour, std::int64_t day,
                                           std::int64_t month, std::int64_t year, int zoneCount) {
  const StatisticsRegistryEntry* e = item.linkedEntry;
  if (!e) return;
  const std::string& code = item.writeCode;
  std::ostringstream out;
  // The fill character stays in force until changed, whereas setw holds for one value only; hence
  // the repeated setw and the return to blanks after the hour.
  out << "date: " << std::setfill('0') << std::setw(4) << year << "-" << std::setw(2) << month << "-" << std::setw(2)
      << day << "\n";
  out << "hour: " << std::setw(2) << hour << "h\n" << std::setfill(' ');
  std::string title = e->title ? e->title : "";
  if (title.size() > kMaxTitleLength) title = title.substr(0, kMaxTitleLength) + "...";
  out << title << "; " << zoneCount << " zones"
      << "\n";
  double weighted = 0;
  for (long c = 1; c < e->valueCount; ++c) {
    double& sum = item.exchangeSums[static_cast<std::size_t>(c)];
    const double latest = e->latestValues[c];
    double value = latest;
    if (code == "Sum") {
      value = sum + latest;
      sum = 0;
    } else if (code == "Mean") {
      // For means the undivided sums are weighted and the division follows once after the loop.
      // Fractions 0.25 and 0.75 with sums 4 and 8 over 2 steps give (1 + 6) / 2 = 3.5, the same as
      // weighting the zone means 2 and 4.
      weighted += e->areaFractions[c] * (sum + latest);
      value = (sum + latest) / exchangeStepCount;
      sum = 0;
    } else if (IsRunningTotal(code)) {
      value = sum + latest;
      // The total is stored back rather than cleared, so it continues across exports.
      sum = value;
    }
    if (code != "Mean") weighted += e->areaFractions[c] * value;
    out << e->zoneCodes[c] << "\t" << value << "\n";
  }
  const double average = code == "Mean" ? weighted / exchangeStepCount : weighted;
  out << "average"
      << "\t" << average << "\n";

  SigintIgnoredScope sigint(true);
  AtomicOutputFile file;
  if (!file.Open(item.externalName, false)) return;
  const std::string text = out.str();
  const bool written = std::fwrite(text.data(), 1, text.size(), file.Stream()) == text.size();
  // A failure here gives a warning and the run goes on. The sums of "Sum" and "Mean" are already
  // cleared by then, so the next table starts a new period regardless.
  if (!written || !file.Commit()) {
    *s.log << "WARNING: could not write the exchange table " << item.externalName << "[end-entry]";
  }
}

// Frees with the same bounds as the allocation, so nrows and ncols must not change in between.
// Linked grids and the registry belong to others and are only forgotten. The coupling mode, wait
// interval, mode letter and external time step keep their values.
void ExternalCoupling::Release(modelobject& s) {
  for (ExternalWriteGrid& item : writeGrids) {
    if (item.accumulationGrid) s.FreeMatrix(item.accumulationGrid, 1, s.nrows, 1, s.ncols, s.nrows);
    item.accumulationGrid = nullptr;
  }
  readGrids.clear();
  writeGrids.clear();
  statistics.clear();
  syncFileName.clear();
  informFileName.clear();
  informFileContent.clear();
  registry = nullptr;
  registrySize = 0;
  exchangeStepCount = 0;
}

}  // namespace kalmo

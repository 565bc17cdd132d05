// Upkeep of the set-up's grids while the model runs: the periodic re-reading of standard
// grids, the per-step output of the set-up's grids and the zonal statistics of the standard
// grids that name a statistics file.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include "app/defaultini.h"
#include "framework/diagnostics_log.h"
#include "framework/zonalstatistic.h"

namespace kalmo {

namespace {

// Which part of the date counts the steps of a "periodicity" period: the first of the
// letters H, D, M, Y found in the unit word decides (H and D both count hours, so a
// period is a day).
enum class WatchedPart { kNone, kHour, kDay, kMonth };

// Letters are tested in the order H, D, M, Y wherever they stand in the word, and only capitals
// match. With M the days are counted and a period is a month; with Y the months are counted and a
// period is a year. A unit without these letters gives kNone, and UpdatePeriodicGrids then passes
// the grid over.
WatchedPart WatchedPartOf(const std::string& unit) {
  if (unit.find('H') != std::string::npos) return WatchedPart::kHour;
  if (unit.find('D') != std::string::npos) return WatchedPart::kHour;
  if (unit.find('M') != std::string::npos) return WatchedPart::kDay;
  if (unit.find('Y') != std::string::npos) return WatchedPart::kMonth;
  return WatchedPart::kNone;
}

// The date goes behind the whole name, after any extension: year 2004, month 3, day 7, hour 6
// append "_2004030706". The buffer holds the underscore and four 64-bit numbers of up to 20
// characters each, so nothing is cut off.
std::string DatedFileName(const std::string& fileName, std::int64_t year, std::int64_t month, std::int64_t day,
                          std::int64_t hour) {
  char date[96];
  std::snprintf(date, sizeof date, "_%04lld%02lld%02lld%02lld", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(hour));
  return fileName + date;
}

}  // namespace

// Collects the table indices in two parts: the unbroken range from 2 to ownGridCount + 2, kept
// below kFullIndex, then the entries noted in laterOwnEntries. With ownGridCount = 5 the range is
// 2..7.
std::vector<int> defaultini::OwnEntries() const {
  std::vector<int> entries;
  const int last = std::min(ownGridCount + 2, GridTable::kFullIndex - 1);
  for (int e = 2; e <= last; ++e) entries.push_back(e);
  for (const int e : laterOwnEntries) {
    // A later entry inside the range is already listed; adding it again would write its grid and
    // count its statistics twice.
    if (e > last) entries.push_back(e);
  }
  return entries;
}

// --- periodic re-reading ---------------------------------------------------------------------------

void defaultini::UpdatePeriodicGrids(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year,
                                     std::int64_t /*stepMinutes*/) {
  GridTable& table = *gridTable;
  const int last = std::min(ownGridCount + 2, GridTable::kFullIndex - 1);
  for (int e = 3; e <= last; ++e) {
    GridTableEntry& entry = table[e];
    // Without a period count the grid is not periodic, and without a matrix there is nothing to
    // read into.
    if (entry.periodCount <= 0 || !entry.grid) continue;

    long long watched = 0;
    switch (WatchedPartOf(entry.periodUnit)) {
      case WatchedPart::kHour:
        watched = hour;
        break;
      case WatchedPart::kDay:
        watched = day;
        break;
      case WatchedPart::kMonth:
        watched = month;
        break;
      case WatchedPart::kNone:
        continue;
    }
    // An unchanged part advances nothing, so with unit M several steps on one day count as one.
    // With unit D and steps at hours 0, 6, 12 and 18, stepInPeriod grows through the day, and the
    // fall from 18 to 0 starts the next period at step 1.
    if (entry.lastDatePart < watched) {
      ++entry.stepInPeriod;
    } else if (entry.lastDatePart > watched) {
      // The part wrapped (or this is the first step): a new period begins.
      entry.stepInPeriod = 1;
      ++entry.periodsElapsed;
    }
    entry.lastDatePart = static_cast<int>(watched);

    // With unit D, periodCount 1 and periodStep 2 in six-hour steps, hour 0 gives one elapsed
    // period at step 1 and hour 6 gives step 2, which reads the file dated with hour 6.
    if (entry.periodsElapsed == entry.periodCount && entry.stepInPeriod == entry.periodStep) {
      entry.periodicFileName = DatedFileName(entry.fileName, year, month, day, hour);
      GridMatrix grid = entry.grid;
      // Stays in force to the end of this branch, so it spans the reading, the halo exchange and
      // AfterPeriodicChange.
      const CodeGridScope codes(*this, IsCodeGrid(entry.name));
      ReadGrid(entry.periodicFileName, grid, entry.fillcode, false, true, entry.defaultValue, true, true, false, true);
      MPIExchangeGridHalo(e);
      // With zero elapsed periods the test above cannot hold again, as periodCount is positive,
      // until the watched part has wrapped again.
      entry.periodsElapsed = 0;
      entry.stepInPeriod = 0;
      if (!entry.persistent) {
        // A grid that is not persistent keeps the values just read for a limited time. A new
        // reading during a hold starts the count afresh.
        entry.holdCount = 0;
        entry.holdActive = true;
      }
      AfterPeriodicChange(e, true);
    } else if (entry.holdActive) {
      // The step that read the file is not counted. With holdSteps = 2 the values serve that step
      // and the next one, and the second step after the reading brings back the base grid.
      ++entry.holdCount;
      if (entry.holdCount == entry.holdSteps && entry.baseGrid) {
        GridMatrix grid = entry.grid;
        GridMatrix base = entry.baseGrid;
        // Only the process's own band is copied, each thread writing its own rows; the halo
        // exchange after the loop then updates the neighbouring rows.
        const int first = std::max(firstRow, 1), lastBand = std::min(lastRow, nrows);
#pragma omp parallel for schedule(runtime)
        for (int r = first; r <= lastBand; ++r) {
          if (static_cast<std::size_t>(r) >= rowExtents.size() || !grid[r] || !base[r]) continue;
          const int from = std::max(rowExtents[static_cast<std::size_t>(r)].first, 1);
          const int to = std::min(rowExtents[static_cast<std::size_t>(r)].last, ncols);
          for (int c = from; c <= to; ++c) grid[r][c] = base[r][c];
        }
        MPIExchangeGridHalo(e);
        entry.holdActive = false;
        // No file was read here, so no codes are replaced; only the land-use layer grids are
        // filled again where they depend on this grid.
        AfterPeriodicChange(e, false);
      }
    }
  }
}

void defaultini::AfterPeriodicChange(int e, bool rawCodes) {
  if (e <= 0) return;
  if (rawCodes) {
    // The file holds codes; the models take table indices.
    if (e == landuseGridIndex) {
      ReplaceLanduseCodesAgain(e);
    } else if (e == soilGridIndex) {
      check_SOIL_Codes(e);
    } else if (e == irrigationGridIndex && irrigationSwitch != 0) {
      CheckAndReplaceIrrigationCodes(e);
    }
  }
  // Comes after the code replacement, so that the layers are filled from table indices and not
  // from the codes of the file.
  if (e == landuseGridIndex && landuseLayerGrids.size() > 1) FillLanduseLayerGrids();
}

// Makes the grid's present values the ones that UpdatePeriodicGrids restores when a hold ends. It
// covers all rows of the entry, not just the band, and columns 1 to ncols; rows absent in either
// matrix are skipped.
void defaultini::RefreshBaseGrid(int e) {
  if (e <= 0) return;
  GridTableEntry& entry = (*gridTable)[e];
  if (!entry.baseGrid || !entry.grid) return;
  const int first = static_cast<int>(entry.firstRow), last = static_cast<int>(entry.lastRow);
  for (int r = first; r <= last; ++r) {
    if (entry.grid[r] && entry.baseGrid[r])
      std::copy(entry.grid[r] + 1, entry.grid[r] + ncols + 1, entry.baseGrid[r] + 1);
  }
}

// --- periodic output ----------------------------------------------------------------------------------

void defaultini::WriteStandardGrids(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) {
  // WritePeriodicGrid receives no date, so the date members are set before the first grid is
  // written.
  currentHour = hour;
  currentDay = day;
  currentMonth = month;
  currentYear = year;
  // Every own grid but the variable grids, which have their own call. Grids registered
  // after the variable grids (derived grids, land-use layers, parameter grids) are
  // written here as well, so that their write codes count whether or not there are
  // variable grids.
  const int firstVariable = variableGridCount > 0 ? firstVariableGridIndex : GridTable::kFullIndex;
  // Without variable grids the range runs from kFullIndex to 0 and is empty, so no entry is
  // skipped. With three of them from index 40 on, 40 to 42 are left out.
  const int lastVariable = variableGridCount > 0 ? firstVariableGridIndex + variableGridCount - 1 : 0;
  for (const int e : OwnEntries()) {
    if (e >= firstVariable && e <= lastVariable) continue;
    WritePeriodicGrid(e, 1, false);
  }
}

void defaultini::WriteVariableGrids(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) {
  currentHour = hour;
  currentDay = day;
  currentMonth = month;
  currentYear = year;
  if (variableGridCount <= 0) return;
  for (int e = firstVariableGridIndex; e < firstVariableGridIndex + variableGridCount; ++e)
    WritePeriodicGrid(e, 1, false);
}

// --- statistics of the standard grids -----------------------------------------------------------------

void defaultini::CreateStandardGridStatistics() {
  GridTable& table = *gridTable;
  const int fractionIndex = FindGrid("RelCellArea");
  GridMatrix fractions = fractionIndex > 0 ? table[fractionIndex].grid : nullptr;
  for (const int e : OwnEntries()) {
    GridTableEntry& entry = table[e];
    // An entry that already has its statistic is left alone, so a repeated call does not create a
    // second one.
    if (entry.statfile.empty() || entry.statistic || !entry.grid) continue;
    entry.statZoneGrid = zoneGrid;
    // A bare pointer into ZoneRankTable: the table must not be resized while the entries hold it.
    entry.statRankTable = ZoneRankTable.data();
    std::vector<ZoneRecord> records;
    try {
      // One record more than there are zones, so that indices 0 to zoneCount are valid.
      records.assign(static_cast<std::size_t>(zoneCount) + 1, ZoneRecord{});
      statisticRecords.reserve(statisticRecords.size() + 1);
    } catch (const std::bad_alloc&) {
      AllocationError(1);
    }
    for (std::size_t r = 0; r < records.size() && r < ZoneTable.size(); ++r) {
      records[r].zonenwert = ZoneTable[r].zonenwert;
      records[r].rel = ZoneTable[r].rel;
      records[r].RelCellSum = ZoneTable[r].RelCellSum;
    }
    statisticRecords.emplace_back(e, std::move(records));
    // The entry and the statistic keep this pointer. The records must therefore stay in
    // statisticRecords, unresized, until FreeStandardGridStatistics has deleted the statistic.
    ZoneRecord* zones = statisticRecords.back().second.data();
    entry.statZoneRecords = zones;
    int failed = 0;
    auto* statistic = new zonalstatistic(failed, log, fractions, nrows, ncols, zones, zoneCount, entry.statcode, 5,
                                         entry.statfile, outputDirectory, 0, nullptr);
    // The constructor reports failure through its first argument. The object is deleted before the
    // code is thrown, and the entry never points to it.
    if (failed != 0) {
      delete statistic;
      throw failed;
    }
    entry.statistic = statistic;
    statistic->WriteHeader(entry.name, "(default)", registry, registrySize);
  }
}

void defaultini::ResetStandardGridStatistics() {
  for (const int e : OwnEntries()) {
    if (zonalstatistic* statistic = (*gridTable)[e].statistic) statistic->ResetStep();
  }
}

void defaultini::AddStandardGridStatistics() {
  GridTable& table = *gridTable;
  // The bound comes from ZoneRankTable but also serves statRankTable, which
  // CreateStandardGridStatistics points at the same data. An empty table gives -1, and then no
  // code is looked up.
  const int maxCode = static_cast<int>(ZoneRankTable.size()) - 1;
  for (const int e : OwnEntries()) {
    GridTableEntry& entry = table[e];
    zonalstatistic* statistic = entry.statistic;
    if (!statistic) continue;
    GridMatrix grid = entry.grid;
    GridMatrix zone = entry.statZoneGrid ? entry.statZoneGrid : zoneGrid;
    const int* ranks = entry.statRankTable ? entry.statRankTable : ZoneRankTable.data();
    // One thread: the zone records are summed in cell order, the same for any thread count.
    for (int r = 1; r <= nrows && static_cast<std::size_t>(r) < rowExtents.size(); ++r) {
      const RowExtent& extent = rowExtents[static_cast<std::size_t>(r)];
      if (extent.last < 1 || !grid[r] || !zone || !zone[r] || (mpiRegions && !mpiRegions[r])) continue;
      for (int c = std::max(extent.first, 1); c <= std::min(extent.last, ncols); ++c) {
        const double z = zone[r][c];
        // Cells outside the zones are left out, as are cells of other processes, so that a cell is
        // added only by the process that owns it.
        if (z == nodata || (mpiRegions && mpiRegions[r][c] != mpiRank)) continue;
        const int code = static_cast<int>(z);
        // A zone value of 7.0 looks up ranks[7]. A code outside the table still passes its value
        // on, with rank -1.
        const int rank = code >= 0 && code <= maxCode ? ranks[code] : -1;
        statistic->AddValue(r, c, rank, grid[r][c], 1.0);
      }
    }
  }
}

void defaultini::CompleteStandardGridStatistics(std::int64_t hour, std::int64_t day, std::int64_t month,
                                                std::int64_t year) {
  for (const int e : OwnEntries()) {
    if (zonalstatistic* statistic = (*gridTable)[e].statistic) {
      // The date is handed over from year to hour, the reverse of this method's own parameter
      // order.
      statistic->CompleteStep(static_cast<long>(year), static_cast<long>(month), static_cast<long>(day),
                              static_cast<long>(hour), 1);
    }
  }
}

void defaultini::WriteStandardGridStatistics() {
  for (const int e : OwnEntries()) {
    if (zonalstatistic* statistic = (*gridTable)[e].statistic) statistic->Flush();
  }
}

void defaultini::FreeStandardGridStatistics() {
  if (!gridTable) return;
  for (const int e : OwnEntries()) {
    GridTableEntry& entry = (*gridTable)[e];
    if (entry.statistic) {
      entry.statistic->Free();
      delete entry.statistic;
      // Cleared so that a second call does not delete the object again, and so that
      // CreateStandardGridStatistics can make a new one.
      entry.statistic = nullptr;
    }
    entry.statZoneRecords = nullptr;
    entry.statZoneGrid = nullptr;
    entry.statRankTable = nullptr;
  }
  // Comes last, because the statistics deleted above were given pointers into these records.
  statisticRecords.clear();
}

}  // namespace kalmo

// Periodic output of registered grids and stacks: each grid is written as the units digit
// of its write code asks, and its time statistics (sum or mean over the run, a year, a
// month or a day; cell-wise minimum and maximum; sum or mean over the vegetation period)
// are accumulated every call and written when their period ends.

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/grid_write_mask.h"
#include "framework/modelobject.h"
#include "framework/periodic_state.h"
#include "framework/text_helpers.h"

namespace kalmo {

namespace {

// A registered file name taken apart: the directory through the last "/" and the base,
// which is the file part up to its first "." (at most `maxBase` characters).
struct NameParts {
  std::string directory;
  std::string base;
};

NameParts SplitName(const std::string& name, std::size_t maxBase = std::string::npos) {
  NameParts parts;
  std::string file = name;
  const auto slash = name.rfind('/');
  if (slash != std::string::npos) {
    parts.directory = name.substr(0, slash + 1);
    file = name.substr(slash + 1);
  }
  if (FindSubstring(file, ".") == 0) file += ".";
  parts.base = file.substr(0, std::min(file.find('.'), maxBase));
  return parts;
}

long long AsLong(std::int64_t v) { return static_cast<long long>(v); }

struct PeriodEnds {
  bool atEnd = false;
  // A state is due with this step: what the end writes under its own name goes into its folder.
  bool stateDue = false;
  bool dayEnd = false;
  bool monthEnd = false;
  bool yearEnd = false;
};

PeriodEnds PeriodEndsOf(const modelobject& m) {
  PeriodEnds ends;
  const auto& w = m.dateKeyWeights;
  const std::int64_t key = m.currentYear * w[0] + m.currentMonth * w[1] + m.currentDay * w[2] + m.currentHour * w[3];
  ends.atEnd = key >= m.endDateKey;
  ends.stateDue = !PeriodicState::Folder().empty();
  ends.dayEnd = m.currentHour + static_cast<std::int64_t>(std::trunc(m.stepEndShift)) == 24;
  // The month of the output's own date, whatever February the object's table holds: every
  // object ends its month on the same day, and the file is named after that date.
  ends.monthEnd = ends.dayEnd && m.currentMonth >= 1 && m.currentMonth <= 12 &&
                  m.currentDay == DaysInMonth(m.currentYear, m.currentMonth);
  ends.yearEnd = ends.dayEnd && m.currentDay == 31 && m.currentMonth == 12;
  return ends;
}

// Name of the next dated output of an entry; a second name for the same date gets _001,
// a third _002 and so on.
std::string DatedName(const modelobject& m, GridTableEntry& e, const std::string& source,
                      std::size_t maxBase = std::string::npos) {
  const NameParts parts = SplitName(source, maxBase);
  std::string name;
  if (m.currentYear == e.lastYear && m.currentMonth == e.lastMonth && m.currentDay == e.lastDay &&
      m.currentHour == e.lastHour) {
    e.sameDateCount += 1;
    name = FormatText("%s_%04lld%02lld%02lld.%03lld_%.03lld", parts.base.c_str(), AsLong(m.currentYear),
                      AsLong(m.currentMonth), AsLong(m.currentDay), AsLong(m.currentHour), AsLong(e.sameDateCount));
  } else {
    e.sameDateCount = 0;
    name = FormatText("%s_%04lld%02lld%02lld.%03lld", parts.base.c_str(), AsLong(m.currentYear), AsLong(m.currentMonth),
                      AsLong(m.currentDay), AsLong(m.currentHour));
  }
  e.lastYear = m.currentYear;
  e.lastMonth = m.currentMonth;
  e.lastDay = m.currentDay;
  e.lastHour = m.currentHour;
  return parts.directory + name;
}

std::string StatisticsName(const std::string& source, const std::string& suffix) {
  const NameParts parts = SplitName(source);
  return parts.directory + parts.base + suffix;
}

// The layer of a per-layer grid: what follows "_Layer_" in its output name up to the next
// "." (layer 1 when the name has none).
std::string VegetationLayerText(const std::string& writeName) {
  static const std::string kMarker = "_Layer_";
  const auto at = writeName.find(kMarker);
  if (at == std::string::npos) return "1";
  const auto begin = at + kMarker.size();
  const auto dot = writeName.find('.', begin);
  return writeName.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin);
}

// Rows first..last held by the table entry of `grid` (the whole grid when it is not found).
void RowsOfTableGrid(const modelobject& m, GridMatrix grid, int& first, int& last) {
  first = 1;
  last = m.nrows;
  for (int i = 1; i < GridTable::kFullIndex; ++i) {
    const GridTableEntry& e = (*m.gridTable)[i];
    if (e.IsFree()) break;
    if (e.grid == grid) {
      first = static_cast<int>(e.firstRow);
      last = static_cast<int>(e.lastRow);
      return;
    }
  }
}

// The cells a periodic call visits (the entry's rows, the active columns of each row) and
// which of them take part: inside the domain (zone grid above nodata) and, for a
// distributed call, owned by this process.
class CellScope {
 public:
  CellScope(const modelobject& m, const GridTableEntry& e, bool distributed) : m(m) {
    firstRow = std::max(1, static_cast<int>(e.firstRow));
    lastRow = std::min(m.nrows, static_cast<int>(e.lastRow));
    const GridTableEntry& zoneEntry = (*m.gridTable)[1];
    zone = zoneEntry.grid;
    zoneFirst = static_cast<int>(zoneEntry.firstRow);
    zoneLast = static_cast<int>(zoneEntry.lastRow);
    if (distributed && m.mpiRegions) {
      regions = m.mpiRegions;
      RowsOfTableGrid(m, regions, regionsFirst, regionsLast);
    }
  }

  // Calls cell(r, c, takesPart) for every visited cell of the rows for which rowUsable(r) holds.
  template <typename RowUsable, typename Cell>
  void ForEach(RowUsable rowUsable, Cell cell) const {
    const double nodata = m.nodata;
    const double rank = m.mpiRank;
#pragma omp parallel for schedule(runtime)
    for (int r = firstRow; r <= lastRow; ++r) {
      if (!rowUsable(r)) continue;
      int c0 = 1, c1 = m.ncols;
      if (static_cast<std::size_t>(r) < m.rowExtents.size()) {
        const RowExtent& extent = m.rowExtents[static_cast<std::size_t>(r)];
        if (extent.last < 1) continue;
        c0 = std::max(extent.first, 1);
        c1 = std::min(extent.last, m.ncols);
      }
      // A row the zone or region grid does not hold has no cell that takes part.
      const double* zoneRow = zone && r >= zoneFirst && r <= zoneLast ? zone[r] : nullptr;
      const double* regionRow = regions && r >= regionsFirst && r <= regionsLast ? regions[r] : nullptr;
      const bool rowCanTakePart = (!zone || zoneRow) && (!regions || regionRow);
      for (int c = c0; c <= c1; ++c) {
        const bool takesPart =
            rowCanTakePart && (!zoneRow || zoneRow[c] > nodata) && (!regionRow || regionRow[c] == rank);
        cell(r, c, takesPart);
      }
    }
  }

 private:
  const modelobject& m;
  int firstRow = 1, lastRow = 0;
  GridMatrix zone = nullptr;
  int zoneFirst = 1, zoneLast = 0;
  GridMatrix regions = nullptr;
  int regionsFirst = 1, regionsLast = 0;
};

// Frees rank 0's gathered copy also when a writer throws.
class GatheredGrid {
 public:
  GatheredGrid(modelobject& m, GridMatrix copy) : m(m), copy(copy) {}
  ~GatheredGrid() {
    if (copy) m.FreeMatrix(copy, 1, m.nrows, 1, m.ncols, m.nrows);
  }
  GatheredGrid(const GatheredGrid&) = delete;
  GatheredGrid& operator=(const GatheredGrid&) = delete;
  GridMatrix get() const { return copy; }

 private:
  modelobject& m;
  GridMatrix copy;
};

class GatheredStack {
 public:
  GatheredStack(modelobject& m, StackMatrix copy) : m(m), copy(copy) {}
  ~GatheredStack() {
    if (copy) m.FreeMatrix3D(copy, 1, m.nrows);
  }
  GatheredStack(const GatheredStack&) = delete;
  GatheredStack& operator=(const GatheredStack&) = delete;
  StackMatrix get() const { return copy; }

 private:
  modelobject& m;
  StackMatrix copy;
};

// The grid as rank 0 writes it: the gathered copy with several processes; with one process a
// copy masked the same way (cells outside the domain nodata), so files do not depend on the
// process count. Null when the grid can be written as it stands (or through a write mask).
GridMatrix WholeDomainCopy(modelobject& m, int index, GridMatrix grid) {
  if (m.mpiSize > 1) return m.MPIGatherGridCopy(index, grid);
  if (!m.mpiRegions || !m.netcdfOutput) return nullptr;
  GridMatrix copy = m.matrix(1, m.nrows, 1, m.ncols, m.nrows);
  for (int r = 1; r <= m.nrows; ++r) {
    for (int c = 1; c <= m.ncols; ++c) copy[r][c] = m.mpiRegions[r][c] == 0 ? grid[r][c] : m.nodata;
  }
  return copy;
}

// Writes `grid` under each of `names` from rank 0; a distributed grid is first gathered
// into a whole copy (a collective step: every process calls this for the same grids).
void WriteOnRankZero(modelobject& m, int index, GridMatrix grid, bool distributed, bool statisticsForm,
                     const std::vector<std::string>& names) {
  if (names.empty()) return;
  GatheredGrid copy(m, distributed ? WholeDomainCopy(m, index, grid) : nullptr);
  if (m.mpiRank != 0) return;
  GridMatrix out = copy.get() ? copy.get() : grid;
  // One process, text or binary files: the writer masks the cells itself.
  const bool maskInWriter = distributed && m.mpiSize == 1 && m.mpiRegions && !copy.get();
  GridWriteMask mask(&m, maskInWriter ? m.mpiRegions : nullptr);
  for (const std::string& name : names) {
    if (statisticsForm) {
      m.WriteStatisticsGrid(name, out, m.asciiOutput, m.doubleOutput, m.netcdfOutput);
    } else {
      m.WriteGrid(name, out, m.asciiOutput, m.doubleOutput, m.netcdfOutput);
    }
  }
}

// Finds "MPIRegions" and "MPIHelper" once the domain has been dealt out.
void CacheDecompositionGrids(modelobject& m) {
  if (!m.mpiRegions) {
    const int index = m.FindGrid("MPIRegions", true);
    if (index > 0) m.mpiRegions = (*m.gridTable)[index].grid;
  }
  if (m.mpiRegions && !m.mpiHelper) m.mpiHelper = (*m.gridTable)[m.RequireGrid("MPIHelper")].grid;
}

}  // namespace

void modelobject::WriteGatheredGrid(int index, GridMatrix grid, const std::string& fileName) {
  CacheDecompositionGrids(*this);
  WriteOnRankZero(*this, index, grid, true, false, {fileName});
}

void modelobject::WritePeriodicGrid(int index, int distributed, bool skipStatisticsOutput) {
  if (index < 1 || index > GridTable::kFullIndex || !gridTable) return;
  GridTableEntry& e = (*gridTable)[index];
  if (e.outputMode == 0 && e.periodStatistics == 0 && e.writeMin == 0 && e.writeMax == 0 &&
      e.vegetationStatistics == 0) {
    return;
  }
  if (!e.grid) return;
  CacheDecompositionGrids(*this);
  e.stepCount += 1;

  const bool spread = distributed != 0;
  const CellScope scope(*this, e, spread);
  const double nd = nodata;
  GridMatrix grid = e.grid;
  auto holds = [](GridMatrix g, int r) { return g && g[r]; };

  // Level 1 of a stack feeds the grid that is summarised.
  if (e.stack && e.levels >= 1 && e.noStackCopy == 0 && (e.periodStatistics > 0 || e.writeMin > 0 || e.writeMax > 0)) {
    StackMatrix stack = e.stack;
    scope.ForEach([&](int r) { return holds(grid, r) && stack[r]; },
                  [&](int r, int c, bool takesPart) {
                    if (takesPart) grid[r][c] = stack[r][c][1];
                  });
  }

  if (e.periodStatistics != 0 && e.sumGrid) {
    GridMatrix sum = e.sumGrid;
    scope.ForEach([&](int r) { return holds(grid, r) && holds(sum, r); },
                  [&](int r, int c, bool takesPart) { sum[r][c] = takesPart ? sum[r][c] + grid[r][c] : nd; });
  }

  GridMatrix minimum = e.writeMin == 1 ? e.minGrid : nullptr;
  GridMatrix maximum = e.writeMax == 1 ? e.maxGrid : nullptr;
  if (e.accumulatorsSet == 0) {
    for (GridMatrix extreme : {minimum, maximum}) {
      if (!extreme) continue;
      scope.ForEach([&](int r) { return holds(grid, r) && holds(extreme, r); },
                    [&](int r, int c, bool takesPart) { extreme[r][c] = takesPart ? grid[r][c] : nd; });
    }
    e.accumulatorsSet = 1;
  } else if (minimum || maximum) {
    scope.ForEach([&](int r) { return holds(grid, r) && (!minimum || minimum[r]) && (!maximum || maximum[r]); },
                  [&](int r, int c, bool takesPart) {
                    if (!takesPart) return;
                    const double v = grid[r][c];
                    if (minimum && v < minimum[r][c]) minimum[r][c] = v;
                    if (maximum && v > maximum[r][c]) maximum[r][c] = v;
                  });
  }

  if (e.vegetationStatistics != 0 && e.vegetationGrid) {
    if (!e.vegetationStartGrid || !e.vegetationStopGrid || !e.vegetationDurationGrid) {
      const std::string layer = VegetationLayerText(e.writeName);
      e.vegetationStartGrid = (*gridTable)[RequireGrid("VegetationStart" + layer)].grid;
      e.vegetationStopGrid = (*gridTable)[RequireGrid("VegetationStop" + layer)].grid;
      e.vegetationDurationGrid = (*gridTable)[RequireGrid("VegetationDuration" + layer)].grid;
      // Cells that never take part are nodata from the start, as after a reset.
      GridMatrix fresh = e.vegetationGrid;
      scope.ForEach([&](int r) { return holds(fresh, r); },
                    [&](int r, int c, bool takesPart) {
                      if (!takesPart) fresh[r][c] = nd;
                    });
    }
    GridMatrix vegetation = e.vegetationGrid;
    GridMatrix start = e.vegetationStartGrid, stop = e.vegetationStopGrid, duration = e.vegetationDurationGrid;
    // A cell set to nodata (no vegetation period to average over) stays so until the reset.
    scope.ForEach(
        [&](int r) { return holds(grid, r) && holds(vegetation, r) && holds(start, r) && holds(stop, r); },
        [&](int r, int c, bool takesPart) {
          if (takesPart && start[r][c] >= 0 && stop[r][c] <= 0 && grid[r][c] != nd && vegetation[r][c] != nd) {
            vegetation[r][c] += grid[r][c];
          }
        });
    if (e.vegetationWrite == 1) {
      e.vegetationWrite = 0;
      const bool mean = e.vegetationStatistics == 2;
      if (mean) {
        // A period of no length (or none known) has no mean.
        scope.ForEach([&](int r) { return holds(vegetation, r) && holds(duration, r); },
                      [&](int r, int c, bool takesPart) {
                        if (!takesPart) return;
                        const double d = duration[r][c];
                        vegetation[r][c] = d == 0 || d == nd || vegetation[r][c] == nd ? nd : vegetation[r][c] / d;
                      });
      }
      const std::string name = StatisticsName(
          e.vegetationFileName, FormatText("_%04lld_vegper.%s", AsLong(currentYear % 100), mean ? "mit" : "sum"));
      WriteOnRankZero(*this, index, vegetation, spread, true, {name});
    }
    if (e.vegetationReset == 1) {
      scope.ForEach([&](int r) { return holds(vegetation, r); },
                    [&](int r, int c, bool takesPart) { vegetation[r][c] = takesPart ? 0.0 : nd; });
      e.vegetationReset = 0;
    }
  }

  const PeriodEnds ends = PeriodEndsOf(*this);

  // The grid itself.
  {
    std::vector<std::string> names;
    bool dated = false;
    switch (e.outputMode) {
      case 1:
        names.push_back(e.writeName);
        break;
      case 2:
        dated = true;
        break;
      case 3:
        if (ends.atEnd) names.push_back(e.writeName);
        if (ends.stateDue) names.push_back(PeriodicState::NameInFolder(e.writeName));
        break;
      case 4:
        if (ends.dayEnd) names.push_back(e.writeName);
        break;
      case 5:
        dated = ends.dayEnd;
        break;
      case 6:
        dated = ends.monthEnd;
        break;
      case 7:
        dated = ends.yearEnd;
        break;
      case 8:
        names.push_back(e.writeName + ".filled");
        if (ends.atEnd) names.push_back(e.writeName);
        if (ends.stateDue) names.push_back(PeriodicState::NameInFolder(e.writeName));
        break;
      default:
        break;
    }
    if (dated) names.push_back(DatedName(*this, e, e.writeName));
    // The grid of a dated write code is also the state a warm start reads: the end of the run and a
    // periodic state write it whether or not the run ends a day, month or year there.
    if (e.outputMode == 2 || (e.outputMode >= 5 && e.outputMode <= 7)) {
      if (ends.atEnd) names.push_back(e.writeName);
      if (ends.stateDue) names.push_back(PeriodicState::NameInFolder(e.writeName));
    }
    WriteOnRankZero(*this, index, grid, spread, false, names);
  }

  if (skipStatisticsOutput) return;

  if (ends.atEnd) {
    if (minimum) WriteOnRankZero(*this, index, minimum, spread, true, {StatisticsName(e.minFileName, ".min")});
    if (maximum) WriteOnRankZero(*this, index, maximum, spread, true, {StatisticsName(e.maxFileName, ".max")});
  }

  if (e.periodStatistics == 0 || !e.sumGrid) return;
  bool due = false;
  bool mean = false;
  std::string suffix;
  const long long year = AsLong(currentYear), month = AsLong(currentMonth), day = AsLong(currentDay);
  switch (e.periodStatistics) {
    case 1:
    case 5:
      due = ends.atEnd;
      mean = e.periodStatistics == 5;
      suffix = mean ? ".mit" : ".sum";
      break;
    case 2:
    case 6:
      due = ends.yearEnd;
      mean = e.periodStatistics == 6;
      suffix = FormatText("_%02lld00.%s", year % 100, mean ? "mit" : "sum");
      break;
    case 3:
    case 7:
      due = ends.monthEnd;
      mean = e.periodStatistics == 7;
      suffix = FormatText("_%04lld%02lld.%s", year, month, mean ? "mit" : "sum");
      break;
    case 4:
    case 8:
      due = ends.dayEnd;
      mean = e.periodStatistics == 8;
      suffix = FormatText("_%02lld%02lld.%02lld%c", year % 100, month, day, mean ? 'm' : 's');
      break;
    default:
      break;
  }
  if (!due) return;
  GridMatrix sum = e.sumGrid;
  if (mean) {
    const double steps = e.stepCount;
    scope.ForEach([&](int r) { return holds(sum, r); },
                  [&](int r, int c, bool takesPart) {
                    if (takesPart) sum[r][c] /= steps;
                  });
  }
  WriteOnRankZero(*this, index, sum, spread, true, {StatisticsName(e.sumFileName, suffix)});
  e.stepCount = 0;
  scope.ForEach([&](int r) { return holds(sum, r); },
                [&](int r, int c, bool takesPart) {
                  if (takesPart) sum[r][c] = 0.0;
                });
}

void modelobject::WritePeriodicStack(int index) {
  if (index < 1 || index > GridTable::kFullIndex || !gridTable) return;
  GridTableEntry& e = (*gridTable)[index];
  if (e.outputMode == 0 && e.periodStatistics == 0) return;
  if (!e.stack) return;
  CacheDecompositionGrids(*this);
  const PeriodEnds ends = PeriodEndsOf(*this);

  std::vector<std::string> names;
  bool dated = false;
  switch (e.outputMode) {
    case 1:
      names.push_back(e.fileName);
      break;
    case 2:
      dated = true;
      break;
    case 3:
      if (ends.atEnd) names.push_back(e.fileName);
      if (ends.stateDue) names.push_back(PeriodicState::NameInFolder(e.fileName));
      break;
    case 4:
      if (ends.dayEnd) names.push_back(e.fileName);
      break;
    case 5:
      dated = ends.dayEnd;
      break;
    default:
      break;
  }
  if (dated) {
    // Stack names keep at most four characters before the date.
    names.push_back(DatedName(*this, e, e.fileName, 4));
    if (ends.atEnd) names.push_back(e.fileName);
    if (ends.stateDue) names.push_back(PeriodicState::NameInFolder(e.fileName));
  }
  if (names.empty()) return;

  // Text and netCDF stacks are written by rank 0 from a gathered copy; binary stack files
  // are written by all processes together, each its own cells.
  GatheredStack copy(*this, mpiSize > 1 && (asciiOutput || netcdfOutput) ? MPIGatherStackCopy(index) : nullptr);
  StackMatrix out = copy.get() ? copy.get() : e.stack;
  for (const std::string& name : names) WriteStack(name, out, e.levels, asciiOutput, doubleOutput, netcdfOutput);
}

}  // namespace kalmo

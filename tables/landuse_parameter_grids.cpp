/*
 * Sets up the per-cell land-use parameter grids of a run and gives them back at its end. Generate
 * checks the input grids, sorts the table's entries by phenology method, and then for each layer
 * takes over or creates the grids, fills them and exchanges their halos. Within a layer the order
 * counts: fix-point stacks come first, then the links from the entries to the phenology grids,
 * then the cell values, which the entries work out with the help of those links. Created grids are
 * recorded in a list of owned grids, and Release frees just these, so a grid that was found in the
 * grid table outlives this object's use of it.
 */
#include "tables/landuse_parameter_grids.h"

#include <mpi.h>

#include <algorithm>
#include <cmath>

#include "framework/calendar.h"

namespace kalmo {

namespace {

// Method 5 also counts as dynamic phenology in Generate but is left out here: it gets no start day
// from TStart, and FillLayer does not initialise its phenology state.
bool HasSimulatedStart(int method) { return method == 3 || method == 4 || method == 6; }

// The layer number is appended without a separator, so "root_depth" and layer 2 give
// "root_depth2". The result is the key for the grid-table lookup, so a changed base name would no
// longer match a grid already in memory.
std::string LayerName(const char* name, int layer) { return name + std::to_string(layer); }

// The per-cell fix points need every fix-point array of the entry.
void RequireFixPointArrays(DiagnosticsLog& log, const LanduseTableEntry& e) {
  // Fix points count from 1, so n of them need n + 1 elements: 4 fix points need arrays of size 5.
  // A negative count is raised to 0 before the cast, which would otherwise turn it into a huge
  // unsigned size.
  const int n = e.FixPointCount;
  const auto needed = static_cast<std::size_t>(n < 0 ? 0 : n) + 1;
  // The forcing thresholds are tested for method 5 alone, because FillFixPoints reads them for no
  // other method.
  if (n < 1 || e.JulDays.size() < needed || e.AltDep.size() < needed ||
      (e.method == 5 && e.ForcingThreshold.size() < needed)) {
    Fatal(log, 151, "land use code ", e.code, " has no complete set of ", n, " Julian-day fix points");
  }
}

}  // namespace

// Entries count from 1, so a list of size 0 or 1 holds no entry and stands for a single layer.
int LanduseLayerCount(const std::vector<MultilayerLanduseEntry>& multilayer) {
  if (multilayer.size() < 2) return 1;
  return multilayer[1].GetLayerCount();
}

LanduseTableEntry& LanduseEntryOf(DiagnosticsLog& log, std::vector<LanduseTableEntry>& table, double value, int layer,
                                  int row, int column) {
  // The range test is done on the double, before the cast, so a huge value cannot overflow the
  // index. Written as a negation it also catches NaN. With a table of size 4, the value 3.7 gives
  // entry 3, while 0.9 is cut to 0 and 4.0 is too large, and both are fatal.
  const double index = std::trunc(value);
  if (!(index >= 1.0) || index >= static_cast<double>(table.size())) {
    Fatal(log, 33, "the land-use grid \"landuse", layer, "\" holds ", value, " at row ", row, ", column ", column,
          ", which is no index of the land-use table (1 to ", static_cast<long long>(table.size()) - 1, ")");
  }
  // The reference points into the table's own storage, so it holds only as long as the table is
  // not resized.
  return table[static_cast<std::size_t>(index)];
}

// --- set-up -------------------------------------------------------------------------------------

void LanduseParameterGrids::Generate(modelobject& owner, std::vector<LanduseTableEntry>& table,
                                     std::span<const GridMatrix> landuseLayers, int L, GridMatrix elevation,
                                     int startDay, int startMonth, int startYear, int& gridCount,
                                     bool valuesOfPreviousDay) {
  // Element 0 of the layer list is unused, so a size below 2 means no layer at all. Returning here
  // leaves layerCount at 0 on a new object, and Generated() then stays false.
  if (L < 1 || landuseLayers.size() < 2) return;
  DiagnosticsLog& log = *owner.log;
  for (int k = 1; k <= L; ++k) {
    if (static_cast<std::size_t>(k) >= landuseLayers.size() || landuseLayers[k] == nullptr) {
      Fatal(log, 33, "landuse", k, " not found in memory,\nThese data are needed for the land-use parameter grids");
    }
  }
  if (elevation == nullptr) Fatal(log, 33, "the elevation model is not in memory, but the land-use parameters need it");
  // The cell loops read the band and one row beyond each end of every input grid.
  const ProcessCells cells(owner);
  RequireRows(owner, "zone grid", cells.zone);
  RequireRows(owner, "elevation model", elevation);
  for (int k = 1; k <= L; ++k) RequireRows(owner, LayerName("landuse", k), landuseLayers[static_cast<std::size_t>(k)]);
  // Set only after the input checks, so that a missing input grid does not make Generated() report
  // true.
  layerCount = L;
  for (LayerGridList* list :
       {&rootDepth, &vegetationCoverage, &leafAreaIndex, &canopyResistance, &interceptionResistance, &roughnessLength,
        &vegetationStart, &vegetationStop, &vegetationDuration}) {
    list->Resize(L);
  }

  // One maximum is taken over all entries because the cells of a fix-point stack share one depth.
  // With entries of 4 and 7 fix points the depth is that for 7, and the cells of the first entry
  // hold nodata in places 5 to 7.
  maxFixPointCount = 0;
  dynamicPhenology = perCellFixPoints = false;
  for (std::size_t i = 1; i < table.size(); ++i) {
    const LanduseTableEntry& e = table[i];
    maxFixPointCount = std::max(maxFixPointCount, e.FixPointCount);
    if (e.method >= 3 && e.method <= 6) dynamicPhenology = true;
    if (e.method == 5 || e.method == 6) perCellFixPoints = true;
  }

  // The Julian-day forms take the start date's day of year (February of its year).
  const int d0 = LanduseTableEntry().DayOfYear(startDay, startMonth, startYear);
  // From here on there are two dates: d0 drives the phenology and the fix points, while the value
  // date goes only to FillLayer. They differ when the values of the previous day are asked for.
  int valueDay = startDay, valueMonth = startMonth, valueYear = startYear;
  if (valuesOfPreviousDay) {
    if (valueDay > 1) {
      valueDay -= 1;
    } else {
      // The month goes back first, then the year, and the day is taken last because it depends on
      // both. 1 January 2001 becomes 31 December 2000, and 1 May becomes 30 April of the same
      // year.
      valueMonth = valueMonth > 1 ? valueMonth - 1 : 12;
      if (valueMonth == 12) valueYear -= 1;
      valueDay = DaysInMonth(valueYear, valueMonth);
    }
  }
  for (std::size_t i = 1; i < table.size(); ++i) {
    LanduseTableEntry& e = table[i];
    if (!HasSimulatedStart(e.method)) continue;
    // This is provisional: the end of Generate withdraws the rule from entries that have a cell
    // with a known chilling sum.
    e.UseDP1StartRule = true;
    // A run that starts after the latest start of vegetation takes the vegetation as started
    // early enough to reach its next fix point by then; otherwise the start is still to come.
    const int next = e.StartFixPointIndex + 1;
    if (e.maxStartJDforDP1 < d0 && e.StartFixPointIndex >= 1 && static_cast<std::size_t>(next) < e.JulDays.size()) {
      // For these entries the element after the start point is an offset in days from the start,
      // not a day of the year. With a latest start of 120 and an offset of 40, a run starting on
      // day 200 gets TStart 80, and the next fix point falls on 80 + 40 = 120.
      e.TStart = e.maxStartJDforDP1 - e.JulDays[static_cast<std::size_t>(next)];
    } else {
      // A negative day stands for a start that has not happened yet; FillLayer uses the same sign
      // to recognise unknown state.
      e.TStart = -1;
    }
  }

  // Without dynamic phenology these lists stay empty, so code that indexes them by layer must test
  // the flag first, as SetLayerNodata and FillLayer do.
  if (dynamicPhenology) {
    for (LayerGridList* list : {&forcingSum, &phenologyStart, &chillingSum, &forcingThreshold}) list->Resize(L);
  }
  if (perCellFixPoints) {
    multipleStartTimes.assign(static_cast<std::size_t>(L) + 1, nullptr);
    multipleStartTimesIndices.assign(static_cast<std::size_t>(L) + 1, 0);
  }

  // The albedo grid is only looked up, never created here. It therefore does not enter the owned
  // list, and Release leaves it in place.
  albedoIndex = owner.FindGrid("albedo");
  if (albedoIndex == 0) {
    Fatal(log, 12,
          "Albedo Grid not found for use within Landuse-Table.\n This grid must be read in as standard or variable "
          "grid (there, it can be created automatically)");
  }
  albedo = (*owner.gridTable)[albedoIndex].grid;
  RequireRows(owner, "albedo", albedo);
  // Tests for one free entry before the first matrix is allocated; it does not reserve room for
  // all the grids that follow.
  if (owner.gridTable->FirstFreeIndex() >= GridTable::kFullIndex) {
    Fatal(log, 12, "no free grid found in memory (at position ", GridTable::kFullIndex, ")\n");
  }

  // New grids get the lowest free index, so the order of these calls decides the index of each.
  // The processes have to run through them in the same order to agree on the indices.
  const Grid evaporation = TakeOverOrCreate(owner, "SurfaceEvaporationResistance", gridCount);
  evaporationResistance = evaporation.grid;
  evaporationResistanceIndex = evaporation.index;
  // "TemperatureAVG" has to be registered before the moving average, which copies the output mode
  // from its grid-table entry.
  if (dynamicPhenology) {
    const Grid average = TakeOverOrCreate(owner, "TemperatureAVG", gridCount);
    temperatureAverage = average.grid;
    temperatureAverageIndex = average.index;
    const Grid leafFall = TakeOverOrCreate(owner, "StartDayOfLeaveFall", gridCount);
    leafFallStart = leafFall.grid;
    leafFallStartIndex = leafFall.index;
    temperatureHistory = TakeOverOrCreateMovingAverage(owner, gridCount);
  }

  // Entries of methods 3 and 4 whose cells on this process start with a known chilling sum.
  std::vector<int> knownChilling(table.size(), 0);
  const std::pair<LayerGridList*, const char*> perLayer[] = {{&rootDepth, "root_depth"},
                                                             {&vegetationCoverage, "vegetation_coverage_degree"},
                                                             {&leafAreaIndex, "leaf_area_index"},
                                                             {&canopyResistance, "SurfaceCanopyResistance"},
                                                             {&interceptionResistance, "SurfaceIntercepResistance"},
                                                             {&roughnessLength, "RoughnessLength"},
                                                             {&vegetationStart, "VegetationStart"},
                                                             {&vegetationStop, "VegetationStop"},
                                                             {&vegetationDuration, "VegetationDuration"}};
  // The order of these four is a contract with FillLayer: position p here, in freshPhenology and
  // in the state array there must mean the same grid.
  const std::pair<LayerGridList*, const char*> phenology[] = {{&forcingSum, "SumOfForcingUnits"},
                                                              {&phenologyStart, "Pheno_start"},
                                                              {&chillingSum, "SumOfChillingUnits"},
                                                              {&forcingThreshold, "FStar_ForcingThreshold"}};
  for (int j = 1; j <= L; ++j) {
    for (const auto& [list, name] : perLayer) {
      const Grid g = TakeOverOrCreate(owner, LayerName(name, j), gridCount);
      list->grids[static_cast<std::size_t>(j)] = g.grid;
      list->indices[static_cast<std::size_t>(j)] = g.index;
    }
    // All four flags start as false and are set only with dynamic phenology. They tell FillLayer
    // which state grids were made just now and so hold nothing to continue from.
    std::array<bool, 4> freshPhenology{};
    if (dynamicPhenology) {
      for (std::size_t p = 0; p < 4; ++p) {
        const Grid g = TakeOverOrCreate(owner, LayerName(phenology[p].second, j), gridCount);
        phenology[p].first->grids[static_cast<std::size_t>(j)] = g.grid;
        phenology[p].first->indices[static_cast<std::size_t>(j)] = g.index;
        freshPhenology[p] = g.created;
      }
    }
    // Only a newly made stack is filled. One found in memory keeps its days, so that fix points
    // already released are not set back.
    if (perCellFixPoints && TakeOverOrCreateFixPoints(owner, j, gridCount)) {
      FillFixPoints(owner, table, landuseLayers[static_cast<std::size_t>(j)], elevation, j, d0);
    }
    // The entries get the arrays of matrices, indexed by layer, rather than the matrix of one
    // layer. Later layers put their matrices into the same arrays, so linking once is enough, but
    // these vectors must not be resized while the entries are linked.
    if (j == 1) {
      for (std::size_t i = 1; i < table.size(); ++i) {
        LanduseTableEntry& e = table[i];
        if (e.method < 3 || e.method > 6) continue;
        e.SetPhenoStartGrids(phenologyStart.grids.data());
        e.SetFStarGrids(forcingThreshold.grids.data());
        e.SetForcingSumGrids(forcingSum.grids.data());
        e.SetMultipleStartTimesGrids(perCellFixPoints ? multipleStartTimes.data() : nullptr, maxFixPointCount);
      }
    }
    // The links must be in place by now, because the entries' lookups depend on the start day of
    // the cell.
    FillLayer(owner, table, landuseLayers[static_cast<std::size_t>(j)], elevation, j, valueDay, valueMonth, valueYear,
              freshPhenology, knownChilling);
    // FillLayer writes nodata into halo cells that belong to another process, so the exchange must
    // come after it to bring in the neighbours' values.
    ExchangeLayerHalos(owner, j);
  }

  // Every process must let the same entries keep the start rule of method 3, or the cells of
  // one entry would follow different rules depending on how the domain is dealt out.
  int mpiReady = 0;
  // MPI_Initialized may be called before MPI_Init, so a run without MPI passes through here and
  // skips the reduction. The maximum of 0 and 1 flags acts as a logical or: if one process has 1
  // for an entry, they all end with 1.
  MPI_Initialized(&mpiReady);
  if (mpiReady && owner.mpiSize > 1 && !knownChilling.empty()) {
    MPI_Allreduce(MPI_IN_PLACE, knownChilling.data(), static_cast<int>(knownChilling.size()), MPI_INT, MPI_MAX,
                  MPI_COMM_WORLD);
  }
  // One cell with a known chilling sum is enough to switch the rule off for the whole entry, since
  // the flag belongs to the entry and not to the cell.
  for (std::size_t i = 1; i < table.size(); ++i) {
    if (knownChilling[i] != 0) table[i].UseDP1StartRule = false;
  }
}

void LanduseParameterGrids::RequireRows(modelobject& owner, const std::string& name, GridMatrix grid) const {
  const ProcessCells cells(owner);
  // Only the row pointers are tested, not the number of columns or the values. The grid pointer
  // comes first in the condition, so a null grid is reported rather than read.
  for (int r = cells.haloFirstRow; r <= cells.haloLastRow; ++r) {
    if (grid == nullptr || grid[r] == nullptr) {
      Fatal(*owner.log, 33, "the grid \"", name, "\" does not hold rows ", cells.haloFirstRow, " to ",
            cells.haloLastRow, " of MPI process ", owner.mpiRank, ", which the land-use parameters need");
    }
  }
}

LanduseParameterGrids::Grid LanduseParameterGrids::TakeOverOrCreate(modelobject& owner, const std::string& name,
                                                                    int& gridCount) {
  // A grid that is found keeps its contents and is not added to the owned list. The false in the
  // result tells the caller that its values may be a state to carry on.
  if (const int found = owner.FindGrid(name); found > 0) {
    GridMatrix grid = (*owner.gridTable)[found].grid;
    RequireRows(owner, name, grid);
    return {grid, found, false};
  }
  const ProcessCells cells(owner);
  const int lo = cells.haloFirstRow, hi = cells.haloLastRow;
  GridMatrix grid = owner.matrix(lo, hi, 1, owner.ncols, owner.nrows);
  // The matrix is recorded before it is registered, with index 0 for "not in the grid table". If
  // the registration throws, Release can still free the matrix and skips the grid-table entry.
  owned.push_back({0, grid, nullptr, lo, hi});
  // The lowest free entry each time: an entry in use further up is never overwritten.
  const int index = owner.RegisterGridAtFreeIndex(name, grid, nullptr, 1, name, 0, lo, hi);
  owned.back().index = index;
  ++gridCount;
  return {grid, index, true};
}

StackMatrix LanduseParameterGrids::TakeOverOrCreateMovingAverage(modelobject& owner, int& gridCount) {
  const char* name = "TemperatureMOVAVG7";
  if (const int found = owner.FindGrid(name); found > 0) {
    const GridTableEntry& entry = (*owner.gridTable)[found];
    RequireRows(owner, name, entry.grid);
    const ProcessCells cells(owner);
    bool complete = entry.stack != nullptr && entry.levels >= 7;
    // The flag in the loop condition stops at the first missing row and also keeps a null stack
    // from being read.
    for (int r = cells.haloFirstRow; complete && r <= cells.haloLastRow; ++r) complete = entry.stack[r] != nullptr;
    if (!complete) {
      Fatal(*owner.log, 33, "the grid \"", name,
            "\" is in memory without its stack of the last 8 daily mean temperatures per cell");
    }
    temperatureMovingAverage = entry.grid;
    temperatureMovingAverageIndex = found;
    return entry.stack;
  }
  const ProcessCells cells(owner);
  const int lo = cells.haloFirstRow, hi = cells.haloLastRow;
  GridMatrix grid = owner.matrix(lo, hi, 1, owner.ncols, owner.nrows);
  owned.push_back({0, grid, nullptr, lo, hi});
  StackMatrix stack = owner.Matrix3D(lo, hi, 1, owner.ncols, 8, owner.nrows);
  owned.back().stack = stack;
  for (int r = lo; r <= hi; ++r) {
    for (int c = 1; c <= owner.ncols; ++c) {
      // The places start at zero because the daily update sums all seven and divides by the days
      // gone by so far: days not yet reached must add nothing.
      const double value = cells.zone[r][c] != cells.nodata ? 0.0 : cells.nodata;
      grid[r][c] = value;
      std::fill(stack[r][c], stack[r][c] + 9, value);
    }
  }
  const int writeCode = (*owner.gridTable)[temperatureAverageIndex].outputMode;
  const int index = owner.RegisterGridAtFreeIndex(name, grid, stack, 8, name, writeCode, lo, hi);
  owned.back().index = index;
  ++gridCount;
  temperatureMovingAverage = grid;
  temperatureMovingAverageIndex = index;
  return stack;
}

bool LanduseParameterGrids::TakeOverOrCreateFixPoints(modelobject& owner, int layer, int& gridCount) {
  const std::string name = LayerName("MultipleStartTimes", layer);
  const auto j = static_cast<std::size_t>(layer);
  if (const int found = owner.FindGrid(name); found > 0) {
    const GridTableEntry& entry = (*owner.gridTable)[found];
    const ProcessCells cells(owner);
    // The depth is compared with the largest fix-point count of the present table, so a stack made
    // for a table with fewer fix points can be refused.
    bool complete = entry.stack != nullptr && entry.levels >= maxFixPointCount;
    for (int r = cells.haloFirstRow; complete && r <= cells.haloLastRow; ++r) complete = entry.stack[r] != nullptr;
    if (!complete) {
      Fatal(*owner.log, 33, "the grid \"", name, "\" is in memory without its stack of ", maxFixPointCount + 1,
            " fix-point days per cell");
    }
    multipleStartTimes[j] = entry.stack;
    multipleStartTimesIndices[j] = found;
    return false;
  }
  // The stack spans every row of the model; its grid spans the same rows, so that the
  // registered row range is true of both.
  const int rows = owner.nrows;
  GridMatrix grid = owner.matrix(1, rows, 1, owner.ncols, rows);
  owned.push_back({0, grid, nullptr, 1, rows});
  // The extra place is place 0, which FillFixPoints uses for a forcing threshold; the days of the
  // fix points start at place 1.
  StackMatrix stack = owner.Matrix3D(1, rows, 1, owner.ncols, maxFixPointCount + 1, rows);
  owned.back().stack = stack;
  const int index = owner.RegisterGridAtFreeIndex(name, grid, stack, maxFixPointCount + 1, name, 3, 1, rows);
  owned.back().index = index;
  ++gridCount;
  multipleStartTimes[j] = stack;
  multipleStartTimesIndices[j] = index;
  return true;
}

void LanduseParameterGrids::FillFixPoints(modelobject& owner, std::vector<LanduseTableEntry>& table, GridMatrix landuse,
                                          GridMatrix elevation, int layer, int d0) {
  DiagnosticsLog& log = *owner.log;
  const ProcessCells cells(owner);
  StackMatrix stack = multipleStartTimes[static_cast<std::size_t>(layer)];
  const int M = maxFixPointCount;
  for (int r = cells.haloFirstRow; r <= cells.haloLastRow; ++r) {
    for (int c = 1; c <= cells.ncols; ++c) {
      double* f = stack[r][c];
      // The negated comparisons send NaN down the nodata branch too, and LanduseEntryOf is then
      // not called for a cell without land use, which would be fatal.
      if (!(cells.zone[r][c] > cells.nodata) || !cells.Own(r, c) || !(std::trunc(landuse[r][c]) > cells.nodata)) {
        std::fill(f + 1, f + M + 1, cells.nodata);
        continue;
      }
      const LanduseTableEntry& e = LanduseEntryOf(log, table, landuse[r][c], layer, r, c);
      RequireFixPointArrays(log, e);
      const int n = e.FixPointCount;
      // Zero stays here unless the loop below finds a fix point of method 5 that is already past
      // with a positive threshold.
      f[0] = 0.0;
      for (int i = 1; i <= M; ++i) {
        if (i > n) {
          f[i] = cells.nodata;
          continue;
        }
        const auto k = static_cast<std::size_t>(i);
        if (e.method == 5 && e.ForcingThreshold[k] >= 0 && e.JulDays[k] > d0) {
          f[i] = -1.0;  // released later by its forcing sum
        } else {
          // The shift is zero at an elevation of 400 and is cut toward zero to whole days. At 650
          // with a factor of 0.025 it is 250 * 0.025 = 6.25, so 6 days, and day 120 becomes 126.
          // At 390 it is -0.25, which gives no shift.
          f[i] = e.JulDays[k] + std::trunc((elevation[r][c] - 400.0) * e.AltDep[k]);
        }
        // Later matches overwrite earlier ones, so the last past fix point wins. With days 60, 100
        // and 150, thresholds 50, 120 and 300 and d0 = 110, place 0 ends at 120, places 1 and 2
        // hold days, and place 3 holds -1.
        if (e.JulDays[k] <= d0 && e.method == 5 && e.ForcingThreshold[k] > 0) f[0] = e.ForcingThreshold[k];
      }
    }
  }
}

void LanduseParameterGrids::SetLayerNodata(int layer, int row, int column, double nodata, bool withAlbedo) {
  const auto j = static_cast<std::size_t>(layer);
  for (LayerGridList* list :
       {&rootDepth, &vegetationCoverage, &leafAreaIndex, &canopyResistance, &interceptionResistance, &roughnessLength,
        &vegetationStart, &vegetationStop, &vegetationDuration}) {
    list->grids[j][row][column] = nodata;
  }
  // Evaporation resistance and albedo exist once per cell, not per layer, so only layer 1 may
  // write them.
  if (layer == 1) {
    evaporationResistance[row][column] = nodata;
    if (withAlbedo) albedo[row][column] = nodata;
  }
  if (dynamicPhenology) {
    for (LayerGridList* list : {&forcingSum, &phenologyStart, &chillingSum, &forcingThreshold}) {
      list->grids[j][row][column] = nodata;
    }
  }
}

void LanduseParameterGrids::FillLayer(modelobject& owner, std::vector<LanduseTableEntry>& table, GridMatrix landuse,
                                      GridMatrix elevation, int j, int day, int month, int year,
                                      const std::array<bool, 4>& freshPhenology, std::vector<int>& knownChilling) {
  DiagnosticsLog& log = *owner.log;
  const ProcessCells cells(owner);
  // This is the day of the value date, which can be a day earlier than the d0 of Generate.
  const int d0 = LanduseTableEntry().DayOfYear(day, month, year);
  const auto k = static_cast<std::size_t>(j);
  for (int r = cells.haloFirstRow; r <= cells.haloLastRow; ++r) {
    for (int c = 1; c <= cells.ncols; ++c) {
      // Albedo is spared here because it is an input grid: cells outside the zone or owned by
      // another process keep what was read. An own cell without land use, handled next, does lose
      // it.
      if (!(cells.zone[r][c] > cells.nodata) || !cells.Own(r, c)) {
        SetLayerNodata(j, r, c, cells.nodata, false);
        continue;
      }
      if (!(std::trunc(landuse[r][c]) > cells.nodata)) {
        SetLayerNodata(j, r, c, cells.nodata, true);
        continue;
      }
      LanduseTableEntry& e = LanduseEntryOf(log, table, landuse[r][c], j, r, c);
      const double h = elevation[r][c];
      // The state must be settled before the lookups further down, which use the cell's start day.
      // Negative means unknown and gets a default, while zero or more is kept from the grid that
      // was taken over.
      if (dynamicPhenology && HasSimulatedStart(e.method)) {
        // A grid made here holds no state yet: its cells count as not known.
        double* state[4] = {&forcingSum.grids[k][r][c], &phenologyStart.grids[k][r][c], &chillingSum.grids[k][r][c],
                            &forcingThreshold.grids[k][r][c]};
        for (std::size_t p = 0; p < 4; ++p) {
          if (freshPhenology[p]) *state[p] = -1.0;
        }
        if (*state[0] < 0) *state[0] = 0.0;
        if (*state[1] < 0) *state[1] = e.TStart;
        if (*state[2] < 0) {
          *state[2] = 0.0;
        } else {
          // The pointer difference is the entry's index in the table. A sum of exactly 0 from a
          // grid that was taken over counts as known, whereas a new grid was set to -1 above and
          // does not come here.
          knownChilling[static_cast<std::size_t>(&e - table.data())] = 1;
        }
        if (*state[3] < 0) *state[3] = e.FStar;
      }
      // A bit that is not set means that the table does not supply the parameter, and the cell
      // keeps what its grid holds.
      const int mask = e.useInternalParameters;
      double& root = rootDepth.grids[k][r][c];
      double& lai = leafAreaIndex.grids[k][r][c];
      double& vcf = vegetationCoverage.grids[k][r][c];
      double& rsc = canopyResistance.grids[k][r][c];
      double& rsi = interceptionResistance.grids[k][r][c];
      double& z0 = roughnessLength.grids[k][r][c];
      if (mask & LanduseTableEntry::kRootDepthBit) root = e.RootDepthAtJulianDay(log, d0, j, r, c, h);
      if (mask & LanduseTableEntry::kLAIBit) lai = e.LAIAtJulianDay(log, d0, j, r, c, h);
      if (mask & LanduseTableEntry::kVCFBit) vcf = e.VCFAtJulianDay(log, d0, j, r, c, h);
      // Mind the argument order: the calls by date take the elevation before row and column, the
      // calls by Julian day take it after them.
      if (mask & LanduseTableEntry::kRscBit) rsc = e.RscAtDate(log, day, month, year, j, h, r, c);
      if (mask & LanduseTableEntry::kRsInterceptionBit) rsi = e.RsInterceptionAtDate(log, day, month, year, j, h, r, c);
      if (mask & LanduseTableEntry::kZ0Bit) z0 = e.Z0AtJulianDay(log, d0, j, r, c, h);
      double& start = vegetationStart.grids[k][r][c];
      // A positive start day from a grid that was taken over is kept; otherwise the entry is
      // asked. Stop and duration below are reset in either case.
      if (!(start > 0)) start = e.VegetationStartAtJulianDay(log, d0, j, r, c, h);
      vegetationStop.grids[k][r][c] = -1.0;
      vegetationDuration.grids[k][r][c] = 0.0;
      if (j == 1) {
        double& ser = evaporationResistance[r][c];
        if (mask & LanduseTableEntry::kRsEvaporationBit) ser = e.RsEvaporationAtDate(log, day, month, year, j, h, r, c);
        if (mask & LanduseTableEntry::kAlbedoBit) albedo[r][c] = e.AlbedoAtDate(log, day, month, year, j, h, r, c);
        ser = std::max(ser, 0.0);
      }
      // The limits come after the lookups and apply whether or not the table supplied the value,
      // so they also bound values from grids that were taken over.
      root = std::max(root, 0.01);
      vcf = std::clamp(vcf, 0.0, 1.0);
      lai = std::max(lai, 0.0);
      rsc = std::max(rsc, 0.0);
      rsi = std::max(rsi, 0.0);
      z0 = std::max(z0, 0.01);
    }
  }
}

// Vegetation start, stop and duration, the phenology state and the albedo are not exchanged, so
// code that reads halo rows cannot count on them. The exchanges have to run in the same order on
// each process.
void LanduseParameterGrids::ExchangeLayerHalos(modelobject& owner, int layer) {
  const auto j = static_cast<std::size_t>(layer);
  for (const LayerGridList* list :
       {&rootDepth, &vegetationCoverage, &leafAreaIndex, &canopyResistance, &interceptionResistance}) {
    owner.MPIExchangeGridHalo(list->indices[j], list->grids[j]);
  }
  if (layer == 1) owner.MPIExchangeGridHalo(evaporationResistanceIndex, evaporationResistance);
  owner.MPIExchangeGridHalo(roughnessLength.indices[j], roughnessLength.grids[j]);
}

// --- end of the run -----------------------------------------------------------------------------

void LanduseParameterGrids::Release(modelobject& owner, std::vector<LanduseTableEntry>& table) {
  // The entries are unlinked before anything is freed, so that none keeps a pointer to a released
  // matrix. The method test matches the one used for linking.
  for (std::size_t i = 1; i < table.size(); ++i) {
    LanduseTableEntry& e = table[i];
    if (e.method < 3 || e.method > 6) continue;
    e.SetPhenoStartGrids(nullptr);
    e.SetFStarGrids(nullptr);
    e.SetForcingSumGrids(nullptr);
    e.SetMultipleStartTimesGrids(nullptr, e.MaxFixPointCount);
  }
  // Grids go in the reverse order of their creation. The grid-table entry is released before the
  // memory, so the table does not name a freed matrix, and each matrix is freed with the row range
  // it was made with. The reset at the end empties the list, so a second call frees nothing twice.
  for (auto it = owned.rbegin(); it != owned.rend(); ++it) {
    if (it->index > 0) owner.ReleaseGrid(it->index);
    if (it->stack != nullptr) owner.FreeMatrix3D(it->stack, it->firstRow, it->lastRow);
    if (it->grid != nullptr) owner.FreeMatrix(it->grid, it->firstRow, it->lastRow, 1, owner.ncols, owner.nrows);
  }
  *this = LanduseParameterGrids{};
}

}  // namespace kalmo

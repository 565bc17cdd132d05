/*
 * Carries the land-use parameters forward through the time steps of a run. Run adds the step's
 * temperature to the daily mean, hands over to EndOfDay on the last step of a day, and then counts
 * the step toward the vegetation duration. EndOfDay works in a fixed order: moving average,
 * phenology, parameters, and only then the clearing of the daily mean. The parameters are computed
 * in a parallel pass that skips cells which would fail, followed, if there were such cells, by a
 * serial pass that raises the failure. Between calls the object keeps the temperature and soil
 * moisture grids it looked up and the number of days in the moving average.
 */
#include "tables/landuse_parameter_update.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <iomanip>

#include "tables/dynamic_phenology.h"
#include "tables/process_cells.h"

namespace kalmo {

namespace {

// Holds the date in both forms because some lookups take day, month and year and others the day of
// the year; it is worked out once per day and shared by the cells.
struct DayDate {
  int day, month, year, dayOfYear;
};

// A start day read from a grid: cut toward zero, kept inside the int range.
int TruncateToInt(double value) {
  // Casting NaN or a double outside the int range is undefined, so both are caught first. NaN
  // fails the comparison and gives the lower limit, and 95.8 gives 95.
  if (!(value > -1e9)) return -1000000000;
  if (value > 1e9) return 1000000000;
  return static_cast<int>(value);
}

// Whether the interpolators find every array they read for the entry's parameters, and the
// month the monthly resistances need. Otherwise they would log and throw, which the parallel
// cell loop must not do.
bool EntryInterpolates(const LanduseTableEntry& e, bool monthValid) {
  const int n = e.FixPointCount;
  if (n < 1) return false;
  // Fix points count from 1, so the arrays need one element more than there are fix points.
  const auto needed = static_cast<std::size_t>(n) + 1;
  if (e.JulDays.size() < needed || e.AltDep.size() < needed) return false;
  const bool perCell = (e.method == 5 || e.method == 6) && e.MultipleStartTimesGrids != nullptr;
  // The cell's stack is only as deep as the linked maximum, so an entry with more fix points would
  // read beyond it.
  if (perCell && n > e.MaxFixPointCount) return false;
  const bool monthly = e.method <= 1;
  // On the monthly path the length needed does not depend on the fix points, but the month must be
  // valid, because it selects the element.
  auto fits = [&](const std::vector<double>& v, bool monthlyPath) {
    return monthlyPath ? monthValid && v.size() >= 14 : v.size() >= needed;
  };
  // Parameters whose bit is not set are not looked up, so a short or empty array does no harm
  // there and must not rule the entry out.
  const int mask = e.useInternalParameters;
  // Only the three resistances change to the monthly path for methods 0 and 1. Albedo is also
  // looked up by date but needs the fix-point length in either case.
  const struct {
    int bit;
    const std::vector<double>* values;
    bool monthlyPath;
  } parameters[] = {{LanduseTableEntry::kAlbedoBit, &e.Albedo, false},
                    {LanduseTableEntry::kRsEvaporationBit, &e.rs_evaporation, monthly},
                    {LanduseTableEntry::kRootDepthBit, &e.RootDepth, false},
                    {LanduseTableEntry::kLAIBit, &e.LAI, false},
                    {LanduseTableEntry::kVCFBit, &e.VCF, false},
                    {LanduseTableEntry::kRscBit, &e.rsc, monthly},
                    {LanduseTableEntry::kRsInterceptionBit, &e.rs_interception, monthly},
                    {LanduseTableEntry::kZ0Bit, &e.Z0, false}};
  for (const auto& p : parameters) {
    if ((mask & p.bit) != 0 && !fits(*p.values, p.monthlyPath)) return false;
  }
  return true;
}

// Whether the entry's fix points, moved by the cell's elevation and start of vegetation, stay
// inside -1 .. 366, as the interpolators require.
bool ShiftStaysInYear(const LanduseTableEntry& e, int layer, int row, int column, double elevation) {
  // The fix points of such a cell come ready from its own stack, so there is no shift to test
  // here.
  if ((e.method == 5 || e.method == 6) && e.MultipleStartTimesGrids != nullptr) return true;
  const bool simulated = e.method == 3 || e.method == 4 || e.method == 6;
  // Without a linked start grid the day is -1, the same value that stands for a start still to
  // come.
  const int startDay =
      simulated && e.PhenoStartGrids != nullptr ? TruncateToInt(e.PhenoStartGrids[layer][row][column]) : -1;
  const int k = e.StartFixPointIndex;
  const int n = e.FixPointCount;
  // The start can be inserted only if another fix point follows, since that one is placed relative
  // to it.
  const bool insertStart = simulated && k >= 1 && k < n;
  for (int i = 1; i <= n; ++i) {
    const auto ii = static_cast<std::size_t>(i);
    double day;
    if (insertStart && i == k) {
      day = startDay;
    } else if (insertStart && i == k + 1) {
      // With the start point at 2, a start on day 95 and an offset of 40, point 2 lies at 95 and
      // point 3 at 135. A start still at -1 gives -1 and 39, which are both in range. The other
      // points shift with the elevation only.
      day = static_cast<double>(startDay) + e.JulDays[ii];
    } else {
      day = e.JulDays[ii] + std::trunc((elevation - 400.0) * e.AltDep[ii]);
    }
    // Written as a negation so that a NaN day is refused as well.
    if (!(day >= -1.0 && day <= 366.0)) return false;
  }
  return true;
}

// The day's parameters of one cell and layer. With `usable` given, a cell that the
// interpolators could not compute is left untouched and false returned; without it their
// failures are thrown with their entries.
bool UpdateCellLayer(DiagnosticsLog& log, std::vector<LanduseTableEntry>& table, const std::vector<char>* usable,
                     GridMatrix landuse, GridMatrix elevation, LanduseParameterGrids& g, int k, int r, int c,
                     const DayDate& date, double nodata) {
  // The references write straight into the grids, so each return of false must come before the
  // first assignment if the cell is to stay untouched.
  const auto j = static_cast<std::size_t>(k);
  double& root = g.rootDepth.grids[j][r][c];
  double& lai = g.leafAreaIndex.grids[j][r][c];
  double& vcf = g.vegetationCoverage.grids[j][r][c];
  double& rsc = g.canopyResistance.grids[j][r][c];
  double& rsi = g.interceptionResistance.grids[j][r][c];
  double& z0 = g.roughnessLength.grids[j][r][c];
  double& start = g.vegetationStart.grids[j][r][c];
  double& stop = g.vegetationStop.grids[j][r][c];
  const double value = landuse[r][c];
  // A cell without land use counts as done and returns true, so it does not trigger the serial
  // pass.
  if (!(std::trunc(value) > nodata)) {
    root = lai = vcf = rsi = rsc = z0 = start = stop = nodata;
    if (k == 1) g.albedo[r][c] = g.evaporationResistance[r][c] = nodata;
    return true;
  }
  const double h = elevation[r][c];
  const LanduseTableEntry* entry = nullptr;
  // The tests here stand in for the failures of the lookups: index, arrays and range of the
  // shifted days. A new condition that makes a lookup throw belongs here or in the two helpers, or
  // it shows up only through the catch in UpdateParameters.
  if (usable != nullptr) {
    const double index = std::trunc(value);
    if (!(index >= 1.0) || index >= static_cast<double>(table.size())) return false;
    entry = &table[static_cast<std::size_t>(index)];
    if ((*usable)[static_cast<std::size_t>(index)] == 0 || !ShiftStaysInYear(*entry, k, r, c, h)) return false;
  } else {
    entry = &LanduseEntryOf(log, table, value, k, r, c);
  }
  const LanduseTableEntry& e = *entry;
  const int mask = e.useInternalParameters;
  const int doy = date.dayOfYear;
  // Albedo and evaporation resistance have one grid for the cell, so other layers must not
  // overwrite them.
  if (k == 1) {
    if (mask & LanduseTableEntry::kAlbedoBit) {
      g.albedo[r][c] = e.AlbedoAtDate(log, date.day, date.month, date.year, k, h, r, c);
    }
    if (mask & LanduseTableEntry::kRsEvaporationBit) {
      g.evaporationResistance[r][c] = e.RsEvaporationAtDate(log, date.day, date.month, date.year, k, h, r, c);
    }
  }
  // A parameter whose bit is not set keeps the value in its grid, which is how values from a file
  // survive the daily update.
  if (mask & LanduseTableEntry::kRootDepthBit) root = e.RootDepthAtJulianDay(log, doy, k, r, c, h);
  if (mask & LanduseTableEntry::kLAIBit) lai = e.LAIAtJulianDay(log, doy, k, r, c, h);
  if (mask & LanduseTableEntry::kVCFBit) vcf = e.VCFAtJulianDay(log, doy, k, r, c, h);
  if (mask & LanduseTableEntry::kRscBit) rsc = e.RscAtDate(log, date.day, date.month, date.year, k, h, r, c);
  if (mask & LanduseTableEntry::kRsInterceptionBit) {
    rsi = e.RsInterceptionAtDate(log, date.day, date.month, date.year, k, h, r, c);
  }
  if (mask & LanduseTableEntry::kZ0Bit) z0 = e.Z0AtJulianDay(log, doy, k, r, c, h);
  // The reset comes before the two lookups below, so a new period can begin on the reset day
  // itself. Without it a start day, once positive, would be kept for the rest of the run.
  if (doy == e.JDVegetationResetForBalance) {
    start = -1;
    stop = -1;
    g.vegetationDuration.grids[j][r][c] = 0;
  }
  if (!(start > 0)) start = e.VegetationStartAtJulianDay(log, doy, k, r, c, h);
  // The end is looked up again each day while it is negative; once it is zero or more it stays
  // until the next reset.
  if (stop < 0) stop = e.VegetationStopAtJulianDay(log, doy, k, r, c, h);
  // The limits hold also for values that came from a file instead of the table.
  if (root < 0.01) root = 0.01;
  if (lai < 0) lai = 0;
  vcf = std::clamp(vcf, 0.0, 1.0);
  if (rsi < 0) rsi = 0;
  if (z0 <= 0) z0 = 0.01;
  return true;
}

}  // namespace

void LanduseParameterUpdate::Run(modelobject& owner, std::vector<LanduseTableEntry>& table,
                                 std::span<const GridMatrix> landuseLayers, GridMatrix elevation,
                                 LanduseParameterGrids& grids, int hour, int day, int month, int year, int stepMinutes,
                                 const PeriodicOutput& periodicOutput) {
  DiagnosticsLog& log = *owner.log;
  // Element 0 of the layer list is unused, so 2 layers need a list of at least 3 elements.
  const bool layersExist = grids.Generated() && static_cast<int>(landuseLayers.size()) > grids.layerCount;
  if (grids.dynamicPhenology) {
    // The lookup by name is done once and the matrices are kept for later steps, so those grids
    // must not be freed or replaced while this object is in use.
    if (temperature == nullptr) {
      const int index = owner.FindGrid("temperature");
      if (index == 0) {
        Fatal(log, 33, "could not find grid with label \"", "temperature",
              "\". \nThis grid must be present (either by interpolating ",
              "or by reading or as standard grid) for using dynamic phenology");
      }
      temperature = (*owner.gridTable)[index].grid;
      // Soil moisture is optional: without the grid a null pointer goes on to the phenology,
      // whereas a missing temperature grid is fatal.
      const int theta = owner.FindGrid("MeanThetaInRootZone");
      meanTheta = theta > 0 ? (*owner.gridTable)[theta].grid : nullptr;
    }
    // At the end of the day the sum is the daily mean.
    const ProcessCells cells(owner);
    GridMatrix average = grids.temperatureAverage;
    GridMatrix t = temperature;
#pragma omp parallel for schedule(runtime)
    for (int r = cells.firstRow; r <= cells.lastRow; ++r) {
      // The range starts out empty, with the first column above the last, so a row for which no
      // columns are set is passed over.
      int c0 = 1, c1 = 0;
      cells.Columns(r, c0, c1);
      for (int c = c0; c <= c1; ++c) {
        // Each step is weighted by its share of the 1440 minutes of a day. An hourly step at 12
        // degrees adds 60 * 12 / 1440 = 0.5, and 24 of them give 12.
        if (cells.Visited(r, c)) average[r][c] += stepMinutes * t[r][c] / 1440.0;
      }
    }
  }

  // This runs before the duration is counted, so a start or end found today already affects the
  // current step.
  if (IsEndOfDay(hour, owner.GetStepEndShift())) {
    EndOfDay(owner, table, landuseLayers, elevation, grids, layersExist, hour, day, month, year, periodicOutput);
  }

  if (!layersExist) return;
  // The vegetation period of the balance counts the steps between its start and its end.
  const ProcessCells cells(owner);
  const int L = grids.layerCount;
#pragma omp parallel for schedule(runtime)
  for (int r = cells.firstRow; r <= cells.lastRow; ++r) {
    int c0 = 1, c1 = 0;
    cells.Columns(r, c0, c1);
    for (int c = c0; c <= c1; ++c) {
      if (!cells.Own(r, c)) continue;
      const bool inside = cells.zone[r][c] > cells.nodata;
      for (int k = 1; k <= L; ++k) {
        const auto j = static_cast<std::size_t>(k);
        double& duration = grids.vegetationDuration.grids[j][r][c];
        if (!inside) {
          duration = cells.nodata;
        } else if (grids.vegetationStart.grids[j][r][c] >= 0 && grids.vegetationStop.grids[j][r][c] <= 0) {
          // The unit is time steps, not days: a period of one day adds 24 with hourly steps. A
          // start of -1 after a reset fails the first test, and a positive end day fails the
          // second, so counting is limited to the time between them.
          duration += 1;
        }
      }
    }
  }
}

void LanduseParameterUpdate::RunForGrids(modelobject& owner, std::vector<LanduseTableEntry>& table,
                                         std::span<const GridMatrix> landuseLayers, GridMatrix elevation,
                                         const LanduseParameterGrids& grids, LayerGridList& rootDepth,
                                         LayerGridList& leafAreaIndex, LayerGridList& vegetationCoverage,
                                         LayerGridList& roughnessLength, int hour, int day, int month, int year,
                                         int stepMinutes, const PeriodicOutput& periodicOutput) {
  // The grid set is a list of links: a copy with the four targets swapped in is the same
  // update on the caller's grids.
  LanduseParameterGrids targets = grids;
  // The copy still points to the same matrices as the original for everything but these four
  // lists. Temperature sums, vegetation days and resistances are thus updated in place, and
  // calling this as well as Run for the same step would add the temperature twice.
  targets.rootDepth = rootDepth;
  targets.leafAreaIndex = leafAreaIndex;
  targets.vegetationCoverage = vegetationCoverage;
  targets.roughnessLength = roughnessLength;
  Run(owner, table, landuseLayers, elevation, targets, hour, day, month, year, stepMinutes, periodicOutput);
}

void LanduseParameterUpdate::EndOfDay(modelobject& owner, std::vector<LanduseTableEntry>& table,
                                      std::span<const GridMatrix> landuseLayers, GridMatrix elevation,
                                      LanduseParameterGrids& grids, bool layersExist, int hour, int day, int month,
                                      int year, const PeriodicOutput& periodicOutput) {
  DiagnosticsLog& log = *owner.log;
  const int shift = static_cast<int>(owner.GetStepEndShift());
  // An interval of 1 writes an entry at the end of each day, a larger one only when the stored
  // hour plus the shift is a multiple of it, and 0 or less writes none. With an interval of 24, a
  // stored hour of 23 and a shift of 1, the sum is 24 and the entry is written.
  const int interval = owner.GetLogInterval();
  // Inside a parallel region (the update into a caller's grids) no entry is written.
  const bool quiet = omp_in_parallel() != 0;
  if (quiet) {
    // nothing to write
  } else if (interval == 1) {
    log << "INFO: " << std::setw(20) << "actual parameters"
        << " " << day << "." << month << "." << year << " " << hour << ". h"
        << "[end-entry]";
  } else if (interval > 0 && (owner.currentHour + shift) % interval == 0) {
    // The stored current date still holds the previous step here.
    log << "INFO: " << std::setw(20) << "actual parameters"
        << " " << day << "." << month << "." << year << " " << hour << ". h "
        << "(time of meteo data)"
        << "[end-entry]";
  }

  if (grids.dynamicPhenology) {
    // Must run while the daily mean is still complete, and before the phenology, so that today's
    // temperature is in the history. The output callback may be empty and is tested before the
    // call.
    UpdateMovingAverage(owner, grids);
    if (periodicOutput) periodicOutput(grids.temperatureMovingAverageIndex);
  }

  if (layersExist) {
    // The current date is moved on only now, because the log condition above still needs the
    // previous hour.
    owner.currentHour = hour;
    owner.currentDay = day;
    owner.currentMonth = month;
    owner.currentYear = year;
    if (grids.dynamicPhenology) {
      // The phenology comes before the parameters because the lookups place their fix points by
      // the start days it maintains.
      UpdateDynamicPhenology(owner, table, landuseLayers, grids, meanTheta, ModelDayOfYear(owner, day, month));
    }
    UpdateParameters(owner, table, landuseLayers, elevation, grids, day, month, year);
  }

  if (grids.dynamicPhenology) {
    const ProcessCells cells(owner);
    // Clearing comes last: the moving average has taken over the mean by now, and the next step
    // begins a new sum with plain additions.
    GridMatrix average = grids.temperatureAverage;
#pragma omp parallel for schedule(runtime)
    for (int r = cells.firstRow; r <= cells.lastRow; ++r) {
      int c0 = 1, c1 = 0;
      cells.Columns(r, c0, c1);
      for (int c = c0; c <= c1; ++c) {
        if (cells.Visited(r, c)) average[r][c] = 0.0;
      }
    }
  }

  // Table-wide days on which the periodic output resets and writes the vegetation-period
  // statistics of every grid.
  if (table.empty()) return;
  // Element 0 is no land use but carries the table-wide reset and write days. The entries' own
  // reset days, used in UpdateCellLayer, are separate from these.
  const LanduseTableEntry& header = table.front();
  const int dayOfYear = header.DayOfYear(day, month, year);
  const bool reset = dayOfYear == header.JDVegetationResetForBalance;
  const bool write = dayOfYear == header.JDVegetationWriteForBalance;
  if (!reset && !write) return;
  // Both flags are only raised here, not lowered, and both can be raised on the same day. Index 0
  // means "not found" in the grid lookups, so the loop starts at 1.
  for (int i = 1; i < GridTable::kFullIndex; ++i) {
    GridTableEntry& entry = (*owner.gridTable)[i];
    if (entry.IsFree()) continue;
    if (reset) entry.vegetationReset = 1;
    if (write) entry.vegetationWrite = 1;
  }
}

void LanduseParameterUpdate::UpdateMovingAverage(modelobject& owner, LanduseParameterGrids& grids) {
  // Until seven days have gone by, the divisor is the number of days so far. With daily means of 4
  // and 6 on the first two days the places add up to 10, and 10 / 2 gives 5 where a fixed 7 would
  // give about 1.4.
  movingAverageDays = std::min(movingAverageDays + 1, 7);
  const double days = movingAverageDays;
  const ProcessCells cells(owner);
  StackMatrix history = grids.temperatureHistory;
  GridMatrix average = grids.temperatureAverage;
  GridMatrix mean = grids.temperatureMovingAverage;
#pragma omp parallel for schedule(runtime)
  for (int r = cells.firstRow; r <= cells.lastRow; ++r) {
    int c0 = 1, c1 = 0;
    cells.Columns(r, c0, c1);
    for (int c = c0; c <= c1; ++c) {
      if (!cells.Visited(r, c)) continue;
      // Places 1 .. 7 hold the daily means, newest first; place 0 is the cold-day count.
      double* h = history[r][c];
      // The loop moves from the oldest place to the newest, since going upward would copy the
      // newest value into all of them. It stops at 2 so that the count in place 0 does not slide
      // into the temperatures.
      for (int p = 7; p >= 2; --p) h[p] = h[p - 1];
      h[1] = average[r][c];
      double sum = 0.0;
      for (int p = 1; p <= 7; ++p) sum += h[p];
      mean[r][c] = sum / days;
    }
  }
}

void LanduseParameterUpdate::UpdateParameters(modelobject& owner, std::vector<LanduseTableEntry>& table,
                                              std::span<const GridMatrix> landuseLayers, GridMatrix elevation,
                                              LanduseParameterGrids& grids, int day, int month, int year) {
  DiagnosticsLog& log = *owner.log;
  const int L = grids.layerCount;
  // Missing inputs are reported here, ahead of the parallel loop, where a failure can still be
  // thrown to the caller.
  for (int k = 1; k <= L; ++k) {
    if (landuseLayers[static_cast<std::size_t>(k)] == nullptr) {
      Fatal(log, 33, "landuse", k, " not found in memory,\nThese data are needed for the land-use parameters");
    }
  }
  if (elevation == nullptr) Fatal(log, 33, "the elevation model is not in memory, but the land-use parameters need it");
  const DayDate date{day, month, year, LanduseTableEntry().DayOfYear(day, month, year)};
  const bool monthValid = month >= 1 && month <= 12;
  std::vector<char> usable(table.size(), 0);
  // The array tests depend on the entry and the month alone, so they are made once per day instead
  // of once per cell. Element 0 stays at 0, as it is no land use.
  for (std::size_t i = 1; i < table.size(); ++i) usable[i] = EntryInterpolates(table[i], monthValid) ? 1 : 0;

  const ProcessCells cells(owner);
  // The reduction gives each thread its own copy and joins them with a bitwise or, so one failing
  // cell anywhere sets the flag without a race.
  int unsafe = 0;
#pragma omp parallel for schedule(runtime) reduction(| : unsafe)
  for (int r = cells.firstRow; r <= cells.lastRow; ++r) {
    int c0 = 1, c1 = 0;
    cells.Columns(r, c0, c1);
    for (int c = c0; c <= c1; ++c) {
      if (!cells.Visited(r, c)) continue;
      for (int k = 1; k <= L; ++k) {
        // An exception must not leave an OpenMP parallel region, as that would end the program. It
        // is turned into the flag here, and the serial pass brings it up again.
        try {
          if (!UpdateCellLayer(log, table, &usable, landuseLayers[static_cast<std::size_t>(k)], elevation, grids, k, r,
                               c, date, cells.nodata)) {
            unsafe = 1;
          }
        } catch (...) {
          unsafe = 1;
        }
      }
    }
  }
  if (unsafe == 0) return;
  // Some cell cannot be computed: one serial pass in cell order repeats the day's values of
  // the cells before it and stops at it with the interpolator's entry and code.
  for (int r = cells.firstRow; r <= cells.lastRow; ++r) {
    int c0 = 1, c1 = 0;
    cells.Columns(r, c0, c1);
    for (int c = c0; c <= c1; ++c) {
      if (!cells.Visited(r, c)) continue;
      for (int k = 1; k <= L; ++k) {
        // The null pointer switches the advance tests off, so a failing lookup throws from here to
        // the caller. If none throws, the cells skipped before have now been computed and the day
        // is complete.
        UpdateCellLayer(log, table, nullptr, landuseLayers[static_cast<std::size_t>(k)], elevation, grids, k, r, c,
                        date, cells.nodata);
      }
    }
  }
}

}  // namespace kalmo

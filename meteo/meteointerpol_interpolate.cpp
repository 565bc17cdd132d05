// The per-step grid of a meteorological input: the method's kernel on every own cell of
// the process's band, the post-processing of each value, the copy within hydrologic
// response units and the zonal statistics.

#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <iomanip>
#include <limits>

#include "framework/diagnostics_log.h"
#include "framework/patient_wait.h"
#include "framework/signal_control.h"
#include "framework/zonalstatistic_steps.h"
#include "meteo/bilinear_mesh.h"
#include "meteo/elevation_regression.h"
#include "meteo/meteointerpol.h"
#include "meteo/station_value_check.h"

namespace kalmo {

namespace {

// Shared by both response-unit failures of PlanResponseUnitCopies: a cell whose unit or master
// cell is out of range, and a master cell that does not have exactly one holding process.
constexpr int kResponseUnitErrorCode = 1032;

const char* const kRule = "-----------------------------------------------------------------------------";

// The Ctrl-C handler is back after the grid list's file work, also when the read fails.
struct CtrlCDisarmed {
  CtrlCDisarmed() { DisarmCtrlCHandler(); }
  ~CtrlCDisarmed() { ArmCtrlCHandler(); }
  CtrlCDisarmed(const CtrlCDisarmed&) = delete;
  CtrlCDisarmed& operator=(const CtrlCDisarmed&) = delete;
};

}  // namespace

// --- before the loop ----------------------------------------------------------------------------------

void meteointerpol::CheckDate(std::uint64_t hour, std::uint64_t day, std::uint64_t month, std::uint64_t year) {
  // The record's date is signed and the caller's is unsigned. A negative part would turn into a
  // huge number in the cast, so it is rejected first and counts as a mismatch.
  const auto same = [](std::uint64_t a, std::int64_t b) { return b >= 0 && a == static_cast<std::uint64_t>(b); };
  if (same(year, currentYear) && same(month, currentMonth) && same(day, currentDay) && same(hour, currentHour)) return;
  Fatal(*log, 52, kRule, "\nerror in date columns of ", moduleName,
        "\n\nfirst Meteo data set (this is the set from which data is get:\n", static_cast<unsigned long long>(day),
        ".", static_cast<unsigned long long>(month), ".", static_cast<unsigned long long>(year), " ",
        static_cast<unsigned long long>(hour), ". h\n\nbut in ", moduleName, ":\n", currentDay, ".", currentMonth, ".",
        currentYear, " ", currentHour, ". h\n\n", kRule, "\n");
}

// Whether a step is logged depends on its hour after stepEndShift, cut toward zero, is added. With
// an interval of 24, hour 23 and a shift of 1 the sum is 24, so the step is logged; with a shift
// of 0.5 the sum stays 23 and it is not. Inside a parallel region nothing is written.
void meteointerpol::LogStep(std::uint64_t hour, std::uint64_t day, std::uint64_t month, std::uint64_t year) {
  if (omp_in_parallel()) return;
  const auto shifted = static_cast<std::int64_t>(hour) + static_cast<std::int64_t>(std::trunc(stepEndShift));
  // An interval of 0 or less asks for no step lines.
  if (!(logInterval == 1 || (logInterval > 1 && shifted % logInterval == 0))) return;
  *log << std::setw(20) << moduleName << " " << static_cast<unsigned long long>(day) << "."
       << static_cast<unsigned long long>(month) << "." << static_cast<unsigned long long>(year) << " "
       << static_cast<unsigned long long>(hour) << ". h ";
  if (szenUse == 1) *log << "using scenarios!";
  *log << "[end-entry]";
}

// Fills column 15 of each scenario row with a linear blend of two monthly values, which
// ScenarioCorrection later reads for the cells. Up to day 15 the partner is the month before,
// afterwards the month after. The two weights sum to 1: on 31 January, February gets (31 - 15) /
// 31 = 16/31 and January gets 15/31.
void meteointerpol::UpdateScenarioDayValues(std::int64_t day, std::int64_t month) {
  // Brings months outside 1 to 12 back into that range: 0 becomes 12 and 13 becomes 1. The added
  // 1200 keeps the remainder from going negative for moderately negative months.
  const int m = static_cast<int>((month - 1 + 1200) % 12 + 1);
  const auto length = [&](int k) { return static_cast<double>(daysPerMonth[static_cast<std::size_t>(k)]); };
  const auto column = [](int k) { return static_cast<std::size_t>(k + 2); };  // January in column 3
  const double d = static_cast<double>(day);
  // Row 0 is a placeholder, so the scenario points start at 1 and an empty table makes the loop do
  // nothing.
  for (std::size_t i = 1; i < scenarioRows.size(); ++i) {
    auto& row = scenarioRows[i];
    if (day <= 15) {
      const int p = m == 1 ? 12 : m - 1;
      // The divisor is the length of the month before, because the blend runs across its end. For
      // 1 March after a February of 28 days, March weighs (1 + 28 - 16) / 28 = 13/28 and February
      // 15/28.
      row[15] = ((d + length(p) - 16.0) * row[column(m)] + (16.0 - d) * row[column(p)]) / length(p);
    } else {
      const int q = m == 12 ? 1 : m + 1;
      row[15] = ((d - 15.0) * row[column(q)] + (length(m) - d + 15.0) * row[column(m)]) / length(m);
    }
  }
}

// Scenario methods 5 and 6 take their correction from a monthly grid, the others from the point
// table. The table's day values are renewed at each call, while the grid is read only when the
// month differs from the one already loaded.
void meteointerpol::UpdateScenario(std::int64_t day, std::int64_t month) {
  if (szenMeth != 5 && szenMeth != 6) {
    UpdateScenarioDayValues(day, month);
    return;
  }
  const int m = static_cast<int>((month - 1 + 1200) % 12 + 1);
  if (m == scenarioMonth) return;
  scenarioMonth = m;
  const std::string& file = scenarioFileNames[static_cast<std::size_t>(m)];
  // The grid keeps its rows; only its values and its table entry are renewed.
  ReleaseGrid(scenarioGridIndex);
  ReadGrid(file, scenarioGrid, 0, false, true, 0.0, false, false, false, false);
  // The entry released above is registered again under the same index and name, now with the new
  // month's file, so scenarioGridIndex stays valid.
  RegisterGrid(scenarioGridIndex, file, scenarioGrid, nullptr, 1, scenarioGridName, 0, firstRow, lastRow);
}

// Puts the raw spline surface into resultGrid, where the row loop reads it as input before
// overwriting it with the finished value. It therefore has to run in each step that uses the
// splines, after PrepareStep and before InterpolateRows.
void meteointerpol::EvaluateSplines() {
  splineMesh->FillValues(stations[0].values.data(), nodataValue);
  splines->PrepareSplines(splineMesh->values, splineMesh->secondDerivatives);
  splines->EvaluateGrid(splineMesh->values, splineMesh->secondDerivatives, resultGrid);
  if (method != 8) return;
  // The mesh's value and derivative arrays are used again for the gradient file. The surface of
  // file 0 must already be evaluated into resultGrid, since its mesh values are lost here.
  splineMesh->FillValues(stations[1].values.data(), nodataValue);
  splines->PrepareSplines(splineMesh->values, splineMesh->secondDerivatives);
  splines->EvaluateGrid(splineMesh->values, splineMesh->secondDerivatives, secondResultGrid);
}

// A listed name of -9999 means that the step has no grid of its own, and the last valid one is
// used. That grid is read again from its file, because the values in resultGrid were scaled and
// limited in the step before and would otherwise be processed twice.
void meteointerpol::ReadListedGrid() {
  CtrlCDisarmed disarmed;
  const std::string& current = gridList->currentName;
  if (current == "-9999") {
    if (lastValidGridName.empty()) {
      Fatal(*log, 1050,
            "interpolation method 9 (read from grid) no valid grid name was found (-9999 as input) and no last valid "
            "grid name present (i.e., simulation starts, when input list file contains -9999 only)");
    }
  } else {
    lastValidGridName = current;
  }
  // Rank 0 keeps every row of the grid, the others their band.
  ReadGrid(lastValidGridName, resultGrid, 0, false, false, 0.0, false, true, false, false);
}

// Gives a thread its own slice of the scratch array, so kernels can run side by side without
// locking. PrepareStep sets the stride and the size beforehand; a pointer taken earlier becomes
// invalid when it enlarges the array.
double* meteointerpol::WorkArray(int thread) {
  return workArrays.data() + static_cast<std::size_t>(thread) * workStride;
}

// The rows of one thread lie next to each other: thread 2 has its inverse-distance row at position
// 4 and its regression row at position 5. A row has ncols + 1 places, so the grid's columns 1 to
// ncols index it directly.
double* meteointerpol::RowBuffer(int thread, int which) {
  const std::size_t row = static_cast<std::size_t>(ncols) + 1;
  return rowBuffers.data() + (2 * static_cast<std::size_t>(thread) + static_cast<std::size_t>(which)) * row;
}

// Decides once per step which kernels run, and sizes the buffers the threads share. Growing them
// here, outside the parallel loop, means that no thread can move memory another one is using.
meteointerpol::StepKernels meteointerpol::PrepareStep() {
  StepKernels k;
  const bool stationMethod = method != 2 && method != 9;
  if (stationMethod) {
    k.plain0 = PlainStations(0);
    k.rotated0 = RotatedStations(0);
    if (StationFileCount() > 1) k.rotated1 = RotatedStations(1);
  }
  k.idw = InverseDistanceSettings{idwWeight, idwWeightCode, maximumDistance, anisotropyRatio};
  k.lapse = LapseRateSettings::FromSection(lapseRate, upperInversion, fixedUpperLapseRate, pTypeSwitch != 0);
  k.limits = ResultLimits{scalingFactor, lowerLimit, lowerReplacement, upperLimit, upperReplacement};
  k.rotated = anisotropyRatio < 1.0;
  // The negated comparison also catches NaN. With N = 9999 the missing marker -10000 fails the
  // test, so the regression counts as missing.
  k.regressionMissing = !(regression.a1 >= -nodataValue);
  // The residuals of methods 6 and 8 say nothing about the gradient file: no shortcut there.
  k.useShortcut = stationMethod && method != 10 && method != 6 && method != 8 && stations[0].uniform != 0;
  if (k.useShortcut) {
    k.uniform = UniformShortcut::Prepare(true, k.plain0);
    // The request for the shortcut can still be turned down by Prepare. The flags below must see
    // this final answer, because without the shortcut the cell loop relies on the row buffers.
    k.useShortcut = k.uniform.active;
    // This changes the station table itself, not just the kernel settings: later readers of
    // station 1 of file 0 see the shared value. CheckStationValues must therefore have looked at
    // the record before.
    if (k.uniform.hasValue) stations[0].values[1] = k.uniform.value;
  }
  k.warn = searchRadiusWarning != 0 && (method == 1 || method == 3 || method == 11);
  const bool blend = method == 3 || method == 11;
  k.idwRows = !k.useShortcut && (method == 1 || blend);
  // The cell loop reads the regression row without a null test. For methods 2 and 10 the row
  // exists whenever the parameters do; for the blending methods 3 and 11 it is also left out under
  // the shortcut, which returns before the row would be read.
  k.regressionRows = !k.regressionMissing && (method == 2 || method == 10 || (!k.useShortcut && blend));
  // Which stations are valid can change with the record, so the compact list is rebuilt in each
  // step that uses it. It must come from the same frame, plain or rotated, as the coordinates
  // later given to Evaluate.
  if (k.idwRows) idwRow.Compact(k.rotated ? k.rotated0 : k.plain0);
  // With response units a unit's cells take their master's value after the loop: their
  // statistics can only follow then.
  k.rowStatistics = statistics && statistics->Counts() && !hruMode;

  const int threads = std::max(omp_get_max_threads(), 1);
  int stationsPerFile = 0;
  for (const StationTable& s : stations) stationsPerFile = std::max(stationsPerFile, s.stationCount);
  workStride = static_cast<std::size_t>(stationsPerFile) + 1;
  const std::size_t needed = workStride * static_cast<std::size_t>(threads);
  // The arrays only grow. Old contents may stay, as these are scratch values without meaning
  // between steps.
  if (workArrays.size() < needed) workArrays.assign(needed, 0.0);
  const std::size_t rowValues = 2 * (static_cast<std::size_t>(ncols) + 1) * static_cast<std::size_t>(threads);
  if ((k.idwRows || k.regressionRows) && rowBuffers.size() < rowValues) rowBuffers.assign(rowValues, 0.0);
  if (k.rowStatistics) statistics->PrepareRows(firstRow, lastRow, threads);
  if (k.regressionRows && rowLocated.empty() && lastRow >= firstRow) {
    // The coordinate grids stay as they are for the whole run.
    rowLocated.assign(static_cast<std::size_t>(lastRow - firstRow + 1), 0);
    for (int r = firstRow; r <= lastRow; ++r) {
      const RowExtent e = static_cast<std::size_t>(r) < rowExtents.size() ? rowExtents[static_cast<std::size_t>(r)]
                                                                          : RowExtent{1, ncols};
      // Tests the same clamped column range as the row loop. The flag tells RegressionRow whether
      // the row's coordinates are complete, so a change to the range in one place has to be made
      // in the other too.
      rowLocated[static_cast<std::size_t>(r - firstRow)] =
          kalmo::RowLocated(nodata, coordX[r], coordY[r], std::max(e.first, 1), std::min(e.last, ncols));
    }
  }
  return k;
}

// --- the loop -------------------------------------------------------------------------------------------

meteointerpol::RowLoopReport meteointerpol::InterpolateRows(const StepKernels& k) {
  const int m = method;
  const double gridNodata = nodata;
  const double n = nodataValue;
  // The region grid holds process numbers as doubles, so the rank is converted once and compared
  // directly with the cell values.
  const double rank = static_cast<double>(mpiRank);
  const GridMatrix result = resultGrid, second = secondResultGrid, zone = zoneGrid, elevation = elevationGrid;
  const GridMatrix regions = mpiRegions, masters = hruMode ? masterHruGrid : nullptr;
  const GridMatrix plainX = coordX, plainY = coordY, distX = distanceX, distY = distanceY, scaling = scalingGrid;
  const bool scenario = szenUse == 1;
  const bool addScenario = szenMeth == 1 || szenMeth == 6;
  const int lastColumn = ncols;
  // With ncols + 1 as the stride, row and column can be recovered from one number, column ncols
  // included: with 100 columns, row 3 and column 100 give 403, which divides back into 3 and 100.
  const long long rowStride = static_cast<long long>(ncols) + 1;
  RowSumStatistic* const sums = k.rowStatistics ? statistics.get() : nullptr;
  // Inverse distance for a single cell, needed where the spline of method 7 or 8 has no value. The
  // caller passes coordinates from distX and distY, whose frame has to match the stations chosen
  // here.
  const auto idw = [&k](double* work, double x, double y) {
    return k.rotated ? kalmo::InverseDistanceWeightingRotated(k.rotated0, k.idw, work, x, y)
                     : kalmo::InverseDistanceWeighting(k.plain0, k.idw, work, x, y);
  };

  long long warned = 0;
  // The largest number is the neutral start for the minimum. Through the two reductions, the count
  // and the first cell do not depend on how the rows are shared out among the threads.
  long long first = LLONG_MAX;
#pragma omp parallel for schedule(runtime) reduction(+ : warned) reduction(min : first)
  for (int r = firstRow; r <= lastRow; ++r) {
    const int thread = omp_get_thread_num();
    double* work = WorkArray(thread);
    const RowExtent e = static_cast<std::size_t>(r) < rowExtents.size() ? rowExtents[static_cast<std::size_t>(r)]
                                                                        : RowExtent{1, lastColumn};
    // Clamps the row's extent to the real columns. An empty extent gives c0 > c1: both row kernels
    // and the cell loop are then skipped, but the row is still closed for the statistics.
    const int c0 = std::max(e.first, 1), c1 = std::min(e.last, lastColumn);
    // The kernels of whole rows first; the cell loop then reads their values.
    double* const idwValues = k.idwRows ? RowBuffer(thread, 0) : nullptr;
    double* const regressionValues = k.regressionRows ? RowBuffer(thread, 1) : nullptr;
    if (c0 <= c1 && idwValues) idwRow.Evaluate(k.idw, k.rotated, distX[r], distY[r], c0, c1, idwValues);
    if (c0 <= c1 && regressionValues) {
      // The regression works on the unrotated coordinates, while the inverse-distance row above
      // uses the frame of the anisotropy. In a blended method the two rows thus come from
      // different coordinate grids.
      kalmo::RegressionRow(regression, n, gridNodata, plainX[r], plainY[r], elevation[r], c0, c1, regressionValues,
                           rowLocated[static_cast<std::size_t>(r - firstRow)] != 0);
    }

    // The kernel's value of cell c into v; false when the cell keeps its value unprocessed.
    const auto newValue = [&](int c, double& v, bool& warnCell) {
      // These coordinates are rotated when anisotropy is in use. The Thiessen kernels take plainX
      // and plainY instead, as they work on the plain station table.
      const double x = distX[r][c], y = distY[r][c];
      if (m == 2 || m == 10) {
        // The profile is the same for every cell: without it the grid keeps its values.
        if (k.regressionMissing) return false;
        v = regressionValues[c];
        return true;
      }
      if (k.useShortcut) {
        if (!k.uniform.hasValue) return false;
        v = m == 12 ? kalmo::ThiessenWithLapseRate(k.plain0, k.lapse, plainX[r][c], plainY[r][c], elevation[r][c])
                    : k.uniform.value;
        return true;
      }
      switch (m) {
        case 1:
          v = idwValues[c];
          // Valid values lie in [-N, N], so anything below -N is the kernel's missing marker. The
          // test comes before scaling and limiting, which would hide the marker.
          warnCell = k.warn && v < -n;
          return true;
        case 3:
        case 11: {
          const double w = idwValues[c];
          // Where no station is in range the profile alone gives the value.
          v = k.regressionMissing ? w : CombineIdwAndRegression(w, regressionValues[c], idwFraction, n);
          // The warning depends on the inverse-distance part alone. The blended value can be valid
          // thanks to the profile even though no station was in range.
          warnCell = k.warn && w < -n;
          return true;
        }
        case 4:
          v = kalmo::Thiessen(k.plain0, work, plainX[r][c], plainY[r][c]);
          return true;
        case 5:
          v = kalmo::BilinearInterpolation(k.rotated0, lookupStations.At(r, c), k.idw, work, x, y);
          return true;
        case 6: {
          const LookupStations& corners = lookupStations.At(r, c);
          const double residual = kalmo::BilinearInterpolation(k.rotated0, corners, k.idw, work, x, y);
          const double gradient = kalmo::BilinearInterpolation(k.rotated1, corners, k.idw, work, x, y);
          // File 0 holds the residual and file 1 the gradient with elevation, both read at the
          // same four stations. A residual of 2.5 and a gradient of -0.0065 at elevation 1000 give
          // 2.5 - 6.5 = -4.0. If either one is missing, the whole value is missing.
          v = residual >= -n && gradient >= -n ? residual + gradient * elevation[r][c] : MissingMarker();
          return true;
        }
        case 7: {
          const double out = result[r][c];
          // resultGrid still holds the raw spline value that EvaluateSplines wrote in this step. A
          // nodata cell lies where the spline gives nothing, and inverse distance fills it.
          v = out != gridNodata ? out : idw(work, x, y);
          return true;
        }
        case 8: {
          const double out = result[r][c];
          v = out != gridNodata && second[r][c] != gridNodata ? out + second[r][c] * elevation[r][c] : idw(work, x, y);
          return true;
        }
        case 9:
          v = result[r][c];
          return v != gridNodata;  // the listed grid has no value here
        default:
          v = kalmo::ThiessenWithLapseRate(k.plain0, k.lapse, plainX[r][c], plainY[r][c], elevation[r][c]);
          return true;
      }
    };

    for (int c = c0; c <= c1; ++c) {
      double& out = result[r][c];
      // Cells outside the zones or owned by another process become nodata, as do cells that are
      // not master cells when response units are used. The latter are cleared here in each step
      // and get their values from CopyResponseUnitValues after the loop.
      if (zone[r][c] == gridNodata || (regions && regions[r][c] != rank) || (masters && masters[r][c] == gridNodata)) {
        out = gridNodata;
        continue;
      }
      double v = 0.0;
      bool warnCell = false;
      // When no new value comes back, the cell is left untouched. It then holds either nodata or
      // the finished value of an earlier step, which must not be scaled, limited and corrected a
      // second time.
      if (newValue(c, v, warnCell)) {
        if (warnCell) {
          ++warned;
          first = std::min(first, r * rowStride + c);
        }
        // A kernel's missing marker is scaled and limited like any value: it becomes the lower
        // replacement, never a -9999 that later readers would take for a number.
        v = ScaleAndLimit(v, k.limits);
        if (scenario) {
          const double s = ScenarioCorrection(r, c, distX[r][c], distY[r][c]);
          // The scenario comes after the limits, so a corrected value may lie beyond them. A
          // limited value of 20 with an added scenario of 2 and a scaling cell of 1.1 ends as (20
          // + 2) * 1.1 = 24.2.
          v = addScenario ? v + s : v * s;
        }
        if (scaling) v *= scaling[r][c];
        out = v;
      }
      // This stands outside the branch above, so cells that keep their earlier value are counted
      // in the step's statistics as well.
      if (sums && out != gridNodata) sums->AddCell(thread, r, c, ZoneIndex(zone[r][c]), out);
    }
    if (sums) sums->EndRow(thread, r);
  }
  RowLoopReport report;
  report.warnedCells = warned;
  report.firstWarnedCell = warned > 0 ? first : -1;
  return report;
}

// Searches the scenario points one by one for the nearest, comparing squared distances.
// UpdateScenario must have filled column 15 for the step's date before. The result is 0 if no
// point has a squared distance of at most 1e15, which includes an empty table.
double meteointerpol::ScenarioCorrection(int row, int column, double x, double y) const {
  if (szenMeth == 5 || szenMeth == 6) return scenarioGrid[row][column];
  double best = 1e15;
  double value = 0.0;
  for (std::size_t i = 1; i < scenarioRows.size(); ++i) {
    const auto& p = scenarioRows[i];
    const double dx = p[1] - x, dy = p[2] - y;
    const double d2 = dx * dx + dy * dy;
    // The later of equally near points wins.
    if (d2 <= best) {
      best = d2;
      value = p[15];
    }
  }
  return value;
}

// --- after the loop --------------------------------------------------------------------------------------

void meteointerpol::PackSearchRadius(const RowLoopReport& report, double* mine) const {
  // Count and cell key travel as doubles so that they fit into one message with the coordinates. A
  // key of -1 says that this process has no such cell, and its coordinates are then just zeros.
  mine[0] = static_cast<double>(report.warnedCells);
  mine[1] = static_cast<double>(report.firstWarnedCell);
  mine[2] = mine[3] = 0.0;
  if (report.firstWarnedCell >= 0) {
    const long long stride = static_cast<long long>(ncols) + 1;
    const int r = static_cast<int>(report.firstWarnedCell / stride);
    const int c = static_cast<int>(report.firstWarnedCell % stride);
    mine[2] = distanceX[r][c];
    mine[3] = distanceY[r][c];
  }
}

void meteointerpol::LogSearchRadius(const double* all, std::size_t stride) const {
  // One line per step for all processes instead of one per cell.
  double total = 0, key = -1, x = 0, y = 0;
  for (int p = 0; p < mpiSize; ++p) {
    const double* q = all + stride * static_cast<std::size_t>(p);
    total += q[0];
    // The smallest key across the processes wins, which is the first affected cell in row order.
    // From the keys 405, -1 and 210 the message takes the coordinates belonging to 210.
    if (q[1] >= 0 && (key < 0 || q[1] < key)) {
      key = q[1];
      x = q[2];
      y = q[3];
    }
  }
  if (total <= 0) return;
  *log << (method == 1 ? "WARNING:  at x=" : "WARNING: at x=") << x << ", y=" << y << " "
       << "no station within the specified search radius!"
       << " (" << static_cast<long long>(total) << " cells of " << moduleName << " in this step)"
       << "[end-entry]";
}

// The waiting inputs set the length of the gathered message, and with none waiting there is no
// communication. The list must therefore be the same on all processes. Interpolate ensures this by
// marking an input according to its settings, not according to whether this process found a cell.
void ReportSearchRadii(const std::vector<meteointerpol*>& inputs) {
  std::vector<meteointerpol*> waiting;
  for (meteointerpol* input : inputs) {
    if (input && input->searchRadiusPending) waiting.push_back(input);
  }
  if (waiting.empty()) return;
  const std::size_t stride = 4 * waiting.size();
  std::vector<double> mine(stride);
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    waiting[i]->PackSearchRadius(waiting[i]->pendingSearchRadius, &mine[4 * i]);
    waiting[i]->searchRadiusPending = false;
  }
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  std::vector<double> all(rank == 0 ? stride * static_cast<std::size_t>(size) : 1);
  patient::Gather(mine.data(), static_cast<int>(stride), MPI_DOUBLE, all.data(), static_cast<int>(stride), MPI_DOUBLE,
                  0, MPI_COMM_WORLD);
  if (rank != 0) return;
  // The block of process p starts at p * stride, and input i lies 4 * i further on. With two
  // waiting inputs the stride is 8, so the second input of process 1 starts at 12.
  for (std::size_t i = 0; i < waiting.size(); ++i) waiting[i]->LogSearchRadius(&all[4 * i], stride);
}

int meteointerpol::ZoneIndex(double zoneValue) const {
  // The negated test also rejects NaN. Both bounds are checked before the conversion because
  // casting a double that does not fit the integer type is undefined. A result of -1 stands for no
  // zone.
  if (!(zoneValue >= 0.0) || zoneValue >= static_cast<double>(INT_MAX)) return -1;
  const auto code = static_cast<std::size_t>(zoneValue);
  if (!zoneRankTable) return code <= static_cast<std::size_t>(std::max(zoneCount, 0)) ? static_cast<int>(code) : -1;
  return code < zoneRankTable->size() ? (*zoneRankTable)[code] : -1;
}

// Works out once which cells take their value from which master, and which masters have to be
// exchanged between processes. It is collective, so a process without any copies of its own must
// call it too.
void meteointerpol::PlanResponseUnitCopies() {
  hruPlanned = true;
  hruCopies.clear();
  sharedMasterKeys.clear();
  ownSharedMasters.clear();
  const long long stride = static_cast<long long>(ncols) + 1;
  const std::size_t units = hruList ? hruList->size() : 0;
  std::vector<long long> wanted;
  long long errors = 0;
  for (int r = firstRow; r <= lastRow; ++r) {
    const RowExtent e =
        static_cast<std::size_t>(r) < rowExtents.size() ? rowExtents[static_cast<std::size_t>(r)] : RowExtent{1, ncols};
    for (int c = std::max(e.first, 1); c <= std::min(e.last, ncols); ++c) {
      // A cell with a value in the master grid was computed by the row loop and keeps its result.
      // The remaining own cells are the ones to be filled.
      if (!OwnsCell(r, c) || masterHruGrid[r][c] != nodata) continue;
      const double u = hruGrid[r][c];
      if (u == nodata) continue;  // a cell of no unit stays nodata
      if (!(u >= 0.0 && u < static_cast<double>(units))) {
        ++errors;
        continue;
      }
      const HydrologicResponseUnit& unit = (*hruList)[static_cast<std::size_t>(u)];
      if (unit.masterRow < 1 || unit.masterRow > nrows || unit.masterColumn < 1 || unit.masterColumn > ncols) {
        ++errors;
        continue;
      }
      HruCopy copy{r, c, unit.masterRow, unit.masterColumn, -1};
      if (!OwnsCell(unit.masterRow, unit.masterColumn)) {
        // The value -2 marks a master held elsewhere whose index is not yet known. It is replaced
        // below once the common list exists; left in place, it would be read as a local master.
        copy.shared = -2;
        wanted.push_back(unit.masterRow * stride + unit.masterColumn);
      }
      hruCopies.push_back(copy);
    }
  }
  long long totalErrors = 0;
  // The errors are added up over the processes before anything fails, so that all of them reach
  // the same decision and none is left waiting in the next exchange.
  patient::Allreduce(&errors, &totalErrors, 1, MPI_LONG_LONG, MPI_SUM, MPI_COMM_WORLD);
  if (totalErrors > 0) {
    Fatal(*log, kResponseUnitErrorCode, totalErrors, " cells of ", moduleName,
          " name a hydrologic response unit that is not in the list of units (grid HydrologicResponseUnits), or a unit "
          "whose master cell lies outside the grid");
  }

  // Masters held by another process: one list in the same order everywhere.
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  const int size = std::max(mpiSize, 1);
  int count = static_cast<int>(wanted.size());
  std::vector<int> counts(static_cast<std::size_t>(size)), offsets(static_cast<std::size_t>(size));
  patient::Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
  long long total = 0;
  for (int p = 0; p < size; ++p) {
    offsets[static_cast<std::size_t>(p)] = static_cast<int>(total);
    total += counts[static_cast<std::size_t>(p)];
  }
  // The total is the same on each process, so they leave together here when no master has to be
  // exchanged.
  if (total == 0) return;
  if (total > INT_MAX) AllocationError(1);
  std::vector<long long> all(static_cast<std::size_t>(total));
  MPI_Allgatherv(wanted.data(), count, MPI_LONG_LONG, all.data(), counts.data(), offsets.data(), MPI_LONG_LONG,
                 MPI_COMM_WORLD);
  std::sort(all.begin(), all.end());
  // After sorting and removing duplicates, the processes hold identical lists. Index i thus names
  // the same master everywhere, which the element-by-element reductions here and in
  // CopyResponseUnitValues depend on.
  all.erase(std::unique(all.begin(), all.end()), all.end());
  sharedMasterKeys = std::move(all);
  for (HruCopy& copy : hruCopies) {
    if (copy.shared != -2) continue;
    const long long key = copy.masterRow * stride + copy.masterColumn;
    // The key was put into the wanted list of this process and so is part of the union. The search
    // therefore finds the key itself, not just a neighbouring position.
    copy.shared = static_cast<int>(std::lower_bound(sharedMasterKeys.begin(), sharedMasterKeys.end(), key) -
                                   sharedMasterKeys.begin());
  }
  std::vector<int> held(sharedMasterKeys.size(), 0), holders(sharedMasterKeys.size(), 0);
  for (std::size_t i = 0; i < sharedMasterKeys.size(); ++i) {
    const int r = static_cast<int>(sharedMasterKeys[i] / stride);
    const int c = static_cast<int>(sharedMasterKeys[i] % stride);
    if (OwnsCell(r, c)) {
      held[i] = 1;
      ownSharedMasters.push_back({static_cast<int>(i), r, c});
    }
  }
  patient::Allreduce(held.data(), holders.data(), static_cast<int>(held.size()), MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  for (std::size_t i = 0; i < holders.size(); ++i) {
    // The sum counts the processes that own the master. With 0 there would be nobody to supply its
    // value, and the unit's cells would receive negative infinity from the exchange.
    if (holders[i] == 1) continue;
    Fatal(*log, kResponseUnitErrorCode, "the master cell (row ", sharedMasterKeys[i] / stride, ", column ",
          sharedMasterKeys[i] % stride, ") of a hydrologic response unit of ", moduleName,
          " is a cell of no process; its unit cannot take its values");
  }
  sharedMasterValues.assign(sharedMasterKeys.size(), 0.0);
}

void meteointerpol::CopyResponseUnitValues() {
  if (!sharedMasterKeys.empty()) {
    // Every process contributes the masters it holds; each master has exactly one holder.
    std::fill(sharedMasterValues.begin(), sharedMasterValues.end(), -std::numeric_limits<double>::infinity());
    for (const auto& [index, r, c] : ownSharedMasters)
      sharedMasterValues[static_cast<std::size_t>(index)] = resultGrid[r][c];
    // Processes that do not hold a master contribute negative infinity, so the maximum is the
    // holder's value, negative ones included: -12.5 against negative infinity stays -12.5.
    patient::Allreduce(MPI_IN_PLACE, sharedMasterValues.data(), static_cast<int>(sharedMasterValues.size()), MPI_DOUBLE,
                       MPI_MAX, MPI_COMM_WORLD);
  }
  for (const HruCopy& copy : hruCopies) {
    resultGrid[copy.row][copy.column] = copy.shared < 0 ? resultGrid[copy.masterRow][copy.masterColumn]
                                                        : sharedMasterValues[static_cast<std::size_t>(copy.shared)];
  }
}

// Counts the finished grid in a separate pass. It serves runs with response units, whose cells are
// filled after the row loop, and recounts after another model replaced the grid.
void meteointerpol::AddToStatistics() {
  for (int r = firstRow; r <= lastRow; ++r) {
    const RowExtent e =
        static_cast<std::size_t>(r) < rowExtents.size() ? rowExtents[static_cast<std::size_t>(r)] : RowExtent{1, ncols};
    for (int c = std::max(e.first, 1); c <= std::min(e.last, ncols); ++c) {
      if (!OwnsCell(r, c)) continue;
      const double v = resultGrid[r][c];
      if (v == nodata) continue;  // no value, nothing to average
      statistics->AddValue(r, c, ZoneIndex(zoneGrid[r][c]), v, 1.0);
    }
  }
}

// --- the step ------------------------------------------------------------------------------------------

void meteointerpol::CheckStationValues() {
  // Makes repeated calls for one record harmless: Interpolate calls this again after the time loop
  // did, and neither the warning nor the count is repeated.
  if (recordChecked) return;
  recordChecked = true;
  const bool first = !stepSeen;
  // Set before the early return, so the first step is used up for the grid and regression methods
  // as well.
  stepSeen = true;
  if (method == 2 || method == 9 || stations.empty()) return;
  const StationTable& file = stations[0];
  const ResultLimits limits{scalingFactor, lowerLimit, lowerReplacement, upperLimit, upperReplacement};
  const StationValueSummary s = SummariseStationValues(file.values, file.stationCount, nodataValue, limits);
  // A step without valid values normally keeps the grid of the step before. In the first step
  // there is no such grid, hence the fatal error here.
  if (first && s.validCount == 0) {
    Fatal(*log, 49, moduleName, ": no station of ", file.fileName, " has a valid value on ", currentDay, ".",
          currentMonth, ".", currentYear, " ", currentHour,
          ". h, the first step, which has no step before whose values ", "it could keep. The nodata line of [",
          moduleName, "] reads ", nodataValue, ": a station value counts when it lies from ", -nodataValue, " to ",
          nodataValue, "; a nodata line of 9999 takes -9999 .. 9999 and marks missing values by -10000 or less");
  }
  if (s.outsideCount == 0) return;
  if (valuesOutsideLimits == 0) {
    const double v = file.values[static_cast<std::size_t>(s.firstOutside)];
    // The limits apply to the scaled value, although the message shows the value as the file holds
    // it. With a factor of 0.1 and a lower limit of 0, a station value of -5 is tested as -0.5 and
    // lies below.
    const bool below = v * scalingFactor < lowerLimit;
    *log << "WARNING: " << moduleName << ": station " << s.firstOutside << " of " << file.fileName << " holds " << v
         << " on " << currentDay << "." << currentMonth << "." << currentYear << " " << currentHour << ". h, "
         << (below ? "below the lower limit " : "above the upper limit ") << (below ? lowerLimit : upperLimit)
         << " of [" << moduleName << "]; the result takes the replacement "
         << (below ? lowerReplacement : upperReplacement)
         << ". Further values outside the limits are counted and reported at the end of the run"
         << "[end-entry]";
  }
  valuesOutsideLimits += s.outsideCount;
}

// The order of the steps matters: the scenario and the kernel choice must be ready before the row
// loop, response units are filled after it, and the statistics come last because they count the
// filled cells.
void meteointerpol::Interpolate(std::uint64_t hour, std::uint64_t day, std::uint64_t month, std::uint64_t year) {
  CheckDate(hour, day, month, year);
  if (!regionGridsLooked) {
    FindRegionGrids();
    regionGridsLooked = true;
  }
  LogStep(hour, day, month, year);
  if (szenUse == 1) UpdateScenario(currentDay, currentMonth);
  CheckStationValues();

  const StepKernels k = PrepareStep();
  if ((method == 2 || method == 10) && k.regressionMissing) {
    *log << "WARNING: " << moduleName << ": the regression parameters of " << currentDay << "." << currentMonth << "."
         << currentYear << " " << currentHour << ". h are missing; the grid keeps the values of the step before"
         << "[end-entry]";
  }
  if (k.useShortcut && !k.uniform.hasValue) {
    *log << "WARNING: " << moduleName << ": no valid station value on " << currentDay << "." << currentMonth << "."
         << currentYear << " " << currentHour << ". h; the grid keeps the values of the step before"
         << "[end-entry]";
  }
  // Method 7 can skip the splines when the shortcut supplies the value. Method 8 is excluded from
  // the shortcut in PrepareStep and needs them in each step.
  if ((method == 7 && !k.useShortcut) || method == 8) EvaluateSplines();
  if (method == 9) ReadListedGrid();

  if (statistics) statistics->ResetStep();
  const RowLoopReport report = InterpolateRows(k);
  if (k.warn) {
    pendingSearchRadius = report;
    // Set even if this process found no cell without a station, because the report is collective
    // and needs an answer from each process.
    searchRadiusPending = true;
    if (!statisticsDeferred) ReportSearchRadii({this});
  }
  if (hruMode) {
    if (!hruPlanned) PlanResponseUnitCopies();
    CopyResponseUnitValues();
  }
  if (statistics) {
    if (k.rowStatistics) {
      statistics->MergeRows();
    } else if (statistics->Counts()) {
      AddToStatistics();
    }
    pendingDate[0] = static_cast<long>(year);
    pendingDate[1] = static_cast<long>(month);
    pendingDate[2] = static_cast<long>(day);
    pendingDate[3] = static_cast<long>(hour);
    // The row is marked as waiting even if it is closed just below. CompleteStatistics acts only
    // on a waiting row, so both the immediate and the deferred way pass through the same check.
    statisticsPending = true;
    if (!statisticsDeferred) CompleteStatistics(false);
  }
}

zonalstatistic* meteointerpol::TakeOpenStatistics(bool gridReplaced, long (&date)[4]) {
  if (!statistics || !statisticsPending) return nullptr;
  // The sums were taken from the grid as interpolated. They are dropped and counted again from the
  // present values, since adding to them would count the cells twice.
  if (gridReplaced && statistics->Counts()) {
    statistics->ResetStep();
    AddToStatistics();
  }
  std::copy(pendingDate, pendingDate + 4, date);
  statisticsPending = false;
  return statistics.get();
}

void meteointerpol::CompleteStatistics(bool gridReplaced) {
  long date[4];
  if (zonalstatistic* s = TakeOpenStatistics(gridReplaced, date)) s->CompleteStep(date[0], date[1], date[2], date[3], 1);
}

// Collects neighbouring inputs with the same date and closes their rows in one call. Inputs dated
// A, A, B lead to two calls, with two rows and then one. An input beyond the end of gridReplaced
// counts as not replaced.
void CompleteStatistics(const std::vector<meteointerpol*>& inputs, const std::vector<bool>& gridReplaced) {
  // Rows of one date go together (every input interpolates the step's date).
  std::vector<zonalstatistic*> batch;
  long batchDate[4] = {0, 0, 0, 0};
  auto complete = [&] {
    if (!batch.empty()) CompleteSteps(batch, batchDate[0], batchDate[1], batchDate[2], batchDate[3]);
    batch.clear();
  };
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    long date[4];
    zonalstatistic* s = inputs[i] ? inputs[i]->TakeOpenStatistics(i < gridReplaced.size() && gridReplaced[i], date)
                                   : nullptr;
    if (!s) continue;
    // The batch must be closed before batchDate is overwritten, or its rows would be written under
    // the date of the next input.
    if (!batch.empty() && !std::equal(date, date + 4, batchDate)) complete();
    std::copy(date, date + 4, batchDate);
    batch.push_back(s);
  }
  // The loop only closes a batch when the date changes, so the last one is still open here. With
  // nothing collected the call does nothing.
  complete();
}

}  // namespace kalmo

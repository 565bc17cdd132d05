// The potential evapotranspiration of a step: radiation, sunshine and cloudiness, the
// day/night split, and the potentials per layer by Penman-Monteith, Hamon, Wendling or Haude.

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "evaporation/potential_evaporation_kernels.h"
#include "evaporation/verdunstungsmodellklasse.h"
#include "framework/diagnostics_log.h"
#include "framework/patient_wait.h"
#include "framework/zonalstatistic_steps.h"
#include "tables/landuse_table_entry.h"
#include "tables/multilayer_landuse_entry.h"

namespace kalmo {

namespace {

// Computes the potential rates of one step. ComputePotentialEvapotranspiration first prepares what
// all cells share: date, daylight sub-intervals, sunshine state and monthly values. It then runs
// CellWork over the rows in parallel, and afterwards copies the results within response units,
// feeds the statistics and writes the output. CellWork derives radiation, sunshine and cloudiness
// and goes on either to LayerRates for each layer or to one of the three daily formulas. ssdTemp
// links the steps: daylight steps add their sunshine to it, and the night steps read the mean.
constexpr double kTwoPi = 2.0 * 3.14159265359;

}  // namespace

// Needs both grids linked and both values above 0, so a lake cell that holds no water at the
// moment is treated as land.
bool verdunstungsmodellklasse::OpenWater(int r, int col) const {
  return lakeCodes && ponding && lakeCodes[r][col] > 0 && ponding[r][col] > 0;
}

// An exception must not leave an OpenMP parallel loop, so a cell notes its failure here and the
// step raises it after the loop.
void verdunstungsmodellklasse::RecordCellFailure(int code, int r, int col, double value) {
#pragma omp critical(kalmo_evapotranspiration_failure)
  {
    // The critical section keeps the four values from the same cell. With several threads the
    // first failure in time wins, which need not be the one in the lowest row.
    if (cellFailureCode == 0) {
      cellFailureCode = code;
      cellFailureRow = r;
      cellFailureColumn = col;
      cellFailureValue = value;
    }
  }
}

// Gathers the parameters and weather of one layer and cell and calls the kernel. It changes
// nothing but `column`, which carries values from one call to the next, so threads can run it side
// by side as long as each has its own column.
PenmanMonteithRates verdunstungsmodellklasse::LayerRates(int k, int r, int col, StepPart part, double T, double share,
                                                         double s, double Rs, double laiAbove,
                                                         PenmanMonteithColumn& column) const {
  const LayerInputs& in = inputs[static_cast<std::size_t>(k)];
  PenmanMonteithLayer layer;
  layer.layer = k;
  layer.leafAreaIndex = in.leafAreaIndex[r][col];
  layer.cover = in.cover[r][col];
  layer.canopyResistance = in.canopyResistance[r][col];
  layer.interceptionResistance = in.interceptionResistance[r][col];
  layer.roughnessLength = in.roughnessLength[r][col];
  layer.soilResistance = soilResistance ? soilResistance[r][col] : 0.0;
  // The lowest layer is the last one, or the one above a layer without a leaf area index. The test
  // k == layerCount must come first, because inputs has no entry k + 1 then. If layer 3 of three
  // has nodata, layer 2 is the lowest.
  layer.lowest =
      layerCount == 1 || k == layerCount || inputs[static_cast<std::size_t>(k) + 1].leafAreaIndex[r][col] == nodata;
  // Open water replaces just the lowest layer; the layers above it keep their own roughness.
  layer.water = layer.lowest && OpenWater(r, col);
  if (layer.water) layer.roughnessLength = z0_OpenWater;
  if (layerCount > 1 && landuseWhole && multilayerLanduseTable) {
    const double m = std::trunc(landuseWhole[r][col]);
    // Index 0, negative values and values beyond the table leave extinction and laiScale at their
    // defaults.
    if (m >= 1 && m < static_cast<double>(multilayerLanduseTable->size())) {
      const MultilayerLanduseEntry& e = (*multilayerLanduseTable)[static_cast<std::size_t>(m)];
      layer.extinction = e.GetKExtinct();
      layer.laiScale = e.GetLAIScale();
    }
  }

  PenmanMonteithAir air;
  air.temperature = T;
  air.share = share;
  air.stepMinutes = timeStepMinutes;
  air.pressure = airPressure ? airPressure[r][col] : StandardAirPressure(elevation[r][col], T);
  // A measured vapour pressure is used directly; otherwise it is the saturation value times the
  // relative humidity, so a humidity of 0.6 gives 60 % of saturation.
  air.vapourPressure = vapourPressure ? vapourPressure[r][col]
                                      : kalmo::SaturationVapourPressure(T) * (humidity ? humidity[r][col] : 0.0);
  air.wind = wind ? wind[r][col] : 0.0;
  air.sunshine = s;
  air.netShortwave = Rs;
  air.diffuseFraction = c[0];
  air.netRadiationInput = netRadiationInput;
  air.netRadiation = netRadiationInput && radiation ? radiation[r][col] : 0.0;
  return PenmanMonteithLayerRates(layer, air, part, laiAbove, column);
}

double verdunstungsmodellklasse::PenmanMonteithCell(int k, int row, int col, int part, double& E, double T,
                                                    double share, double& I, double& raTop, double& nightBudget,
                                                    double& dayBudget, double s, double Rs, double laiAbove) {
  // The three reference parameters are both input and output: they go into the column and are
  // copied back after the call. A caller that goes through the layers itself must hand the same
  // variables on from call to call. Any part other than 0 counts as daylight.
  PenmanMonteithColumn column{raTop, nightBudget, dayBudget};
  const PenmanMonteithRates rates =
      LayerRates(k, row, col, part == 0 ? StepPart::kNight : StepPart::kDaylight, T, share, s, Rs, laiAbove, column);
  raTop = column.topResistance;
  nightBudget = column.nightBudget;
  dayBudget = column.dayBudget;
  E = rates.soilEvaporation;
  I = rates.interception;
  return rates.transpiration;
}

// Interpolates between values placed at the middle of the months. Up to day 15 it uses the
// previous and the current month, afterwards the current and the next one. The table has 14
// entries so that January finds a predecessor at 0 and December a successor at 13.
double verdunstungsmodellklasse::MonthlyValue(const std::array<double, 14>& table, bool hamonLimits) const {
  const auto m = static_cast<std::size_t>(std::clamp<std::int64_t>(currentMonth, 1, 12));
  const double day = static_cast<double>(currentDay);
  const double length = daysPerMonth[m];
  // The Hamon variant places its outer points slightly differently: after day 15 of a 30-day month
  // the next value lies at day 46, against 45 in the other variant.
  if (hamonLimits) {
    if (currentDay <= 15) return Interpolate(-15, table[m - 1], 15, table[m], day);
    return Interpolate(16, table[m], length + 16, table[m + 1], day);
  }
  if (currentDay > 15) return Interpolate(16, table[m], length + 15, table[m + 1], day);
  return Interpolate(-15.5, table[m - 1], 15, table[m], day);
}

void verdunstungsmodellklasse::ComputePotentialEvapotranspiration(std::int64_t hour, std::int64_t day,
                                                                  std::int64_t month, std::int64_t year) {
  if (moduleFlag == 0) return;
  // 1. The date in local time.
  StoreStepDate(static_cast<std::int64_t>(std::trunc(static_cast<double>(hour) + timeShift)), day, month, year);
  // The log line gets the hour as passed in, while the stored date already holds the shifted one.
  LogStep("pot. evaptranspir.", hour, day, month, year);
  // 2. Day of year.
  dayOfYear = DayOfYear(year, month, day);
  // 3. Statistics of the step.
  for (LayerGrids& l : layers) {
    // Only the potential tables are reset here; those of the real rates are left alone.
    l.potTranspirationStat.table->ResetStep();
    l.potInterceptionStat.table->ResetStep();
  }
  potentialEvaporationStat.table->ResetStep();
  correctedRadiationStat.table->ResetStep();
  cloudinessStat.table->ResetStep();

  // 4.-5. Daylight and its sub-intervals.
  DaylightFraction();
  noDaylightStep = nightFlag != 0;
  int H = 0;
  // These two methods use no radiation. Treating the step as one without daylight skips the
  // sub-intervals here and the radiation part in CellWork.
  if (method == kHamon || method == kHaude) {
    noDaylightStep = true;
  } else if (!noDaylightStep && !(hasRadiation && hasSunshine)) {
    // Reached only when radiation or sunshine is missing, since the clear-sky radiation serves to
    // derive one from the other. The small deduction in the rounding keeps 12.0000001 hours at 12
    // sub-intervals instead of 13.
    const double daylightHours = timeStepMinutes / 60.0 * dayShare;
    // At least one sub-interval for any daylight; the table grows with the step.
    H = std::max(1, static_cast<int>(std::ceil(daylightHours - 0.001)));
    // The sub-intervals divide the daylight evenly: 7.5 hours give 8 of 0.9375 hours. H is at
    // least 1 here, so the division is defined.
    subIntervalHours = daylightHours / H;
    // Entry 0 stays unused, as the intervals count from 1.
    cosZenith.assign(static_cast<std::size_t>(H) + 1, 0.0);
    for (int i = 1; i <= H; ++i) {
      // The middle of sub-interval i, counted from the start of the step plus the dark hours
      // before sunrise. A 24-hour step ending at hour 24 with no shift, 6 dark hours and
      // sub-intervals of 1 hour has its first middle at 24 - 24 + 6 + 0.5 = 6.5.
      const double t = static_cast<double>(currentHour) + stepEndShift - timeStepMinutes / 60.0 + darkBeforeSunrise +
                       (i - 0.5) * subIntervalHours;
      double azimuth = 0, elevationAngle = 0;
      SunPosition(currentDay, currentMonth, azimuth, elevationAngle, latitude, longitude, t);
      // The zenith angle is the complement of the elevation angle: a sun 30 degrees high gives
      // 0.5.
      cosZenith[static_cast<std::size_t>(i)] = std::cos(pi / 2 - elevationAngle);
    }
    // A yearly cosine with months taken as 30.5 days. 20 December gives 335.5 + 10 + 20 = 365.5
    // days, about one full turn, so the cosine peaks there and is lowest in June.
    tau = tauMean + tauAmplitude * std::cos((static_cast<double>(month - 1) * 30.5 + 10.0 + static_cast<double>(day)) *
                                            kTwoPi / 365.0);
  }
  lastSubIntervalCount = H;

  // 6. Mean relative sunshine of the day, carried over to the night steps.
  if (timeStepMinutes < 720) {
    auto forOwnCells = [this](auto f) {
      for (int r = firstRow; r <= lastRow; ++r) {
        int c0 = 1, c1 = 0;
        Columns(r, c0, c1);
        for (int col = c0; col <= c1; ++col)
          if (IsOwnCell(r, col)) f(r, col);
      }
    };
    // The first daylight step after a night clears the sum and starts the count at 1, the
    // following ones just count on. This has to happen before the cells run, because CellWork adds
    // the sunshine of the current step.
    if (dayShare > 0.05) {
      if (sunshineAccumulating) {
        ++sunshineSteps;
      } else {
        forOwnCells([this](int r, int col) { ssdTemp[r][col] = 0.0; });
        sunshineAccumulating = true;
        sunshineSteps = 1;
      }
    } else if (sunshineAccumulating) {
      // The first dark step turns the sum into a mean: 0.2, 0.6 and 0.7 from three steps give 0.5.
      // Clearing the flag afterwards keeps the next night steps from dividing again. A count below
      // 1 gives 0.5.
      const int count = sunshineSteps;
      forOwnCells([this, count](int r, int col) { ssdTemp[r][col] = count < 1 ? 0.5 : ssdTemp[r][col] / count; });
      sunshineAccumulating = false;
    }
  }

  // 7. Day-night amplitude of the temperature.
  if (method == kPenmanMonteith && timeStepMinutes > 720) {
    // Worked out once per step, as neither value depends on the cell; CellWork scales the
    // amplitude by elevation and radiation.
    dayAmplitude = MonthlyValue(amplitude, false);
    annualTerm = fDayAnnual * std::cos(dayOfYear / 365.0 * kTwoPi);
  }
  if (method == kHamon) pecOfDay = MonthlyValue(PEC, true);

  // 8. The cells.
  cellFailureCode = 0;
  PotentialEvapotranspirationRows(H);
  // Raised here, outside the parallel loop, with the position and value of the recorded cell.
  if (cellFailureCode != 0) {
    Fatal(*log, cellFailureCode, "the land-use grid \"landuse1\" holds ", cellFailureValue, " at row ", cellFailureRow,
          ", column ", cellFailureColumn, ", which is no index of the land-use table (", moduleName, ")");
  }

  // 9. Response units and statistics.
  if (hruMode != 0) CopyFromMasterCells(false);
  // Runs after the copy, so that cells filled from a master enter the statistics with its values.
  for (int r = firstRow; r <= lastRow; ++r) {
    int c0 = 1, c1 = 0;
    Columns(r, c0, c1);
    for (int col = c0; col <= c1; ++col) {
      if (!IsOwnCell(r, col)) continue;
      const int zone = ZoneIndex(zoneGrid[r][col]);
      if (method == kPenmanMonteith) {
        for (int k = 1; k <= layerCount; ++k) {
          LayerGrids& l = layers[static_cast<std::size_t>(k)];
          // A cell without this layer is counted as 0 and not left out, so the layer's figures
          // refer to the whole zone.
          const bool valid = inputs[static_cast<std::size_t>(k)].landuse[r][col] != nodata;
          l.potTranspirationStat.table->AddValue(r, col, zone, valid ? l.potTranspiration[r][col] : 0.0, 1.0);
          l.potInterceptionStat.table->AddValue(r, col, zone, valid ? l.potInterception[r][col] : 0.0, 1.0);
        }
      }
      layers[0].potTranspirationStat.table->AddValue(r, col, zone, layers[0].potTranspiration[r][col], 1.0);
      layers[0].potInterceptionStat.table->AddValue(r, col, zone, layers[0].potInterception[r][col], 1.0);
      potentialEvaporationStat.table->AddValue(r, col, zone, potentialEvaporation[r][col], 1.0);
      correctedRadiationStat.table->AddValue(r, col, zone, correctedRadiation[r][col], 1.0);
      cloudinessStat.table->AddValue(r, col, zone, cloudiness[r][col], 1.0);
    }
  }

  // 10. Output.
  currentHour = hour;
  // Collects the same tables that were reset at the start of the step. The pointers are borrowed;
  // ownership stays with each Statistic.
  std::vector<zonalstatistic*> tables;
  for (LayerGrids& l : layers) {
    tables.push_back(l.potTranspirationStat.table.get());
    tables.push_back(l.potInterceptionStat.table.get());
  }
  for (zonalstatistic* s : {potentialEvaporationStat.table.get(), correctedRadiationStat.table.get(), cloudinessStat.table.get()}) {
    tables.push_back(s);
  }
  CompleteSteps(tables, year, month, day, hour);
  for (LayerGrids& l : layers) {
    WritePeriodicGrid(l.potTranspirationIndex, 1, false);
    WritePeriodicGrid(l.potInterceptionIndex, 1, false);
  }
  WritePeriodicGrid(potentialEvaporationIndex, 1, false);
}

void verdunstungsmodellklasse::PotentialEvapotranspirationRows(int subIntervals) {
  const int first = firstRow, last = lastRow;
#pragma omp parallel for schedule(runtime)
  // Each row is one unit of work, and CellWork writes only to its own cell, so rows need no
  // locking apart from the failure record. The schedule can be chosen at run time, for instance
  // through OMP_SCHEDULE.
  for (int r = first; r <= last; ++r) {
    int c0 = 1, c1 = 0;
    Columns(r, c0, c1);
    for (int col = c0; col <= c1; ++col) CellWork(r, col, subIntervals);
  }
}

void verdunstungsmodellklasse::CellWork(int r, int col, int H) {
  // A. Cells of other processes, outside the domain or not computed in their response unit.
  if (!IsOwnCell(r, col) || !IsMasterCell(r, col)) {
    // Own cells that are not the master of their response unit also get nodata here;
    // CopyFromMasterCells fills them after the loop.
    for (LayerGrids& l : layers) l.potTranspiration[r][col] = l.potInterception[r][col] = nodata;
    potentialEvaporation[r][col] = nodata;
    return;
  }
  double T = temperature[r][col];
  const double z = elevation[r][col];
  const bool water = OpenWater(r, col);
  // Standing water on a lake takes the open-water albedo, whatever the albedo grid says.
  const double alpha = water ? Albedo_OpenWater : (albedo ? albedo[r][col] : 0.0);

  // B. Radiation, sunshine and cloudiness.
  double acgr = 0, Rs = 0, s = 0, L = 0, N = 0.5;
  if (!noDaylightStep) {
    const double R = radiation ? radiation[r][col] : 0.0;
    const bool both = hasRadiation && hasSunshine;
    double Rclear = 0;
    // Tests the middle sub-interval, which is 3 for H = 5. The limit of 0.017 corresponds to a sun
    // about one degree above the horizon; below it Rclear stays 0 and nothing is divided by it.
    if (!both && H > 0 && cosZenith[static_cast<std::size_t>(H / 2 + 1)] > 0.017) {
      const double p = airPressure ? airPressure[r][col] : StandardAirPressure(z, T);
      Rclear = ClearSkyRadiation(cosZenith.data(), H, subIntervalHours, tau, p);
    }
    if (hasSunshine) {
      s = sunshine[r][col];
      L = RadiationRatioFromSunshine(s, c);
    } else if (Rclear > 0) {
      // The measured share of the clear-sky radiation, for example 600 / 800 = 0.75, cut to 1 when
      // the measurement exceeds the clear-sky value.
      L = std::clamp(R / Rclear, 0.0, 1.0);
      s = SunshineFromRadiationRatio(L, CS, x0);
    }
    if (hasRadiation) {
      acgr = R;
      if (radiationCorrection) {
        const double f = radiationCorrection[r][col];
        // Only the direct part follows the terrain factor f, and only as far as the sun shines.
        // With c[0] = 0.25, s = 1 and f = 1.2 the factor is 0.75 * 0.2 + 1 = 1.15; with s = 0 the
        // radiation stays unchanged.
        acgr = ((1.0 - c[0]) * s * (f - 1.0) + 1.0) * R;
        // The corrected value overwrites the linked input grid, so whatever reads it later sees it
        // corrected, and a cell may pass here only once per set of input values.
        radiation[r][col] = acgr;
      }
    } else if (radiationCorrection) {
      const double f = radiationCorrection[r][col];
      // Without measured radiation it is built up from the sunshine. The constant term c[0] is
      // left out of the terrain correction, as f applies to the sunshine-dependent terms alone.
      acgr = (c[0] + (c[1] * s + c[2] * s * s + c[3] * s * s * s) * f) * Rclear;
    } else {
      acgr = L * Rclear;
    }
    ssdTemp[r][col] += s;
    // Caps the radiation in proportion to the daylight: an hourly step with half its time in
    // daylight is limited to 1260 * 1 * 0.5 = 630.
    acgr = std::min(acgr, 1260.0 * (timeStepMinutes / 60.0) * dayShare);
    Rs = (1.0 - alpha) * acgr;
    N = CloudinessFromRadiationRatio(L);
  } else {
    // Without daylight the sunshine comes from the stored mean, while radiation stays 0 and
    // cloudiness 0.5.
    s = ssdTemp[r][col];
  }
  correctedRadiation[r][col] = acgr;
  cloudiness[r][col] = N;

  // C.
  potentialEvaporation[r][col] = 0.0;
  realEvaporation[r][col] = 0.0;
  snowEvaporation[r][col] = 0.0;
  LayerGrids& total = layers[0];

  if (method == kPenmanMonteith) {
    // D. Penman-Monteith per layer, night part first.
    double Tn = temperatureNight[r][col];
    if (timeStepMinutes > 720) {
      // The amplitude fades with height: at an elevation equal to the scale it is down to about 37
      // %. A scale of 0 or less switches the shift off.
      const double decay = amplitudeElevationScale > 0 ? std::exp(-z / amplitudeElevationScale) : 0.0;
      const double dT = decay * L * dayAmplitude;
      // Day and night move apart by dT in total. With dT = 10 and fDay + annualTerm = 0.4 the day
      // gains 4 degrees and the night loses 6. Both input grids are overwritten, so T and Tn are
      // read again below.
      temperature[r][col] += (fDay + annualTerm) * dT;
      temperatureNight[r][col] -= (1.0 - fDay - annualTerm) * dT;
      T = temperature[r][col];
      Tn = temperatureNight[r][col];
    }
    double pot0 = 0, pie0 = 0, evaporation = 0;
    total.realTranspiration[r][col] = 0.0;
    // One column serves all layers of the cell, from the top down. It is local, which keeps it
    // private to the thread.
    PenmanMonteithColumn column;
    double laiAbove = 0;
    for (int k = 1; k <= layerCount; ++k) {
      LayerGrids& l = layers[static_cast<std::size_t>(k)];
      const LayerInputs& in = inputs[static_cast<std::size_t>(k)];
      l.realTranspiration[r][col] = 0.0;
      if (in.landuse[r][col] == nodata) {
        // A missing layer gets 0 rather than nodata, so that sums over the layers remain valid.
        l.potTranspiration[r][col] = l.potInterception[r][col] = 0.0;
        continue;
      }
      // Sums the leaf area of the layers above: with 4 in layer 1 and 1 in layer 2, layer 3 gets
      // 5.
      if (k > 1) laiAbove += inputs[static_cast<std::size_t>(k) - 1].leafAreaIndex[r][col];
      PenmanMonteithRates night, daylight;
      // A share below 0.01 skips that part of the step, and its rates keep their initial values.
      // Both calls use the same column, so their order matters.
      if (nightShare >= 0.01) night = LayerRates(k, r, col, StepPart::kNight, Tn, nightShare, s, Rs, laiAbove, column);
      if (dayShare >= 0.01) daylight = LayerRates(k, r, col, StepPart::kDaylight, T, dayShare, s, Rs, laiAbove, column);
      // The limit applies to the sum, so a negative night value first reduces the daylight value
      // and only a negative total becomes 0.
      l.potTranspiration[r][col] = std::max(0.0, daylight.transpiration + night.transpiration);
      l.potInterception[r][col] = std::max(0.0, daylight.interception + night.interception);
      evaporation += daylight.soilEvaporation + night.soilEvaporation;
      pot0 += l.potTranspiration[r][col];
      pie0 += l.potInterception[r][col];
    }
    // Only the lowest layer evaporates from the soil: the total holds it once.
    potentialEvaporation[r][col] = evaporation;
    // The total holds the transpiration of the layers plus the soil evaporation: 2.0 + 0.5 + 0.3 =
    // 2.8. Interception stays in a grid of its own.
    total.potTranspiration[r][col] = pot0 + evaporation;
    total.potInterception[r][col] = pie0;
    return;
  }

  // E.-G. The daily methods on the one layer.
  const double cover = inputs[1].cover[r][col];
  double E0 = 0;
  if (method == kHamon) {
    E0 = HamonEvaporation(kalmo::SaturationVapourPressure(T), T, pecOfDay, dayShare, timeStepMinutes);
    double h = 1.0;
    const double code = inputs[1].landuse[r][col];
    if (code != nodata && landuseTable) {
      // The code is cut to a whole number and must lie from 1 to the last table entry. Otherwise
      // the cell goes on with factor 1 and the recorded failure ends the step after the loop.
      const double index = std::trunc(code);
      if (index >= 1 && index < static_cast<double>(landuseTable->size())) {
        h = (*landuseTable)[static_cast<std::size_t>(index)].GetETPHamonFactor();
      } else {
        RecordCellFailure(33, r, col, code);
      }
    }
    // A land-use factor other than 1 takes precedence; the open-water correction applies only
    // without one, and only where the ponding exceeds 5.
    if (h != 1.0) {
      E0 *= h;
    } else if (lakeCodes && ponding && lakeCodes[r][col] != nodata && ponding[r][col] > 5) {
      E0 *= HamonCorrectionOpenWater;
    }
  } else if (method == kWendling) {
    E0 = WendlingEvaporation(acgr, alpha, fk, T, timeStepMinutes);
  } else if (method == kHaude) {
    const double es14 = HaudeSaturationVapourPressure(T);
    // Relative humidity is preferred: 0.6 leaves a deficit factor of 0.4. The vapour pressure grid
    // needs no null test here, as LinkInputGrids insists on one of the two.
    const double factor =
        humidity ? 1.0 - humidity[r][col] : HaudeDeficitFromVapourPressure(vapourPressure[r][col], es14);
    E0 = HaudeEvaporation(es14, factor, fh[static_cast<std::size_t>(std::clamp<std::int64_t>(currentMonth, 1, 12))],
                          timeStepMinutes);
  }
  // H. A negative demand (Wendling in severe frost) would create water: none at all.
  E0 = std::max(0.0, E0);
  total.potTranspiration[r][col] = E0;
  // Only the uncovered share evaporates from the soil: a cover of 0.7 and a demand of 4 give 1.2.
  // The transpiration keeps the full demand.
  potentialEvaporation[r][col] = (1.0 - cover) * E0;
  total.potInterception[r][col] = E0;
  total.realTranspiration[r][col] = 0.0;
  // Layer 1 repeats the totals, so code that reads by layer finds the same values as with layer 0.
  layers[1].realTranspiration[r][col] = 0.0;
  layers[1].potTranspiration[r][col] = E0;
  layers[1].potInterception[r][col] = E0;
}

// Gives each dependent cell the values of its unit's master cell. The exchange is collective, so
// all processes have to get past this test alike, or some would wait in Allreduce for the others.
void verdunstungsmodellklasse::CopyFromMasterCells(bool withSnow) {
  if (!hruGrid || !masterHru || !hruList) return;
  std::vector<GridMatrix> grids;
  // The order of this list fixes the place of each value in the buffers, k * per + g, and must be
  // the same on all processes. One layer without snow gives 7 grids, so grid 3 of unit 2 lies at 2
  // * 7 + 3 = 17.
  for (LayerGrids& l : layers) grids.insert(grids.end(), {l.potTranspiration, l.potInterception});
  grids.push_back(potentialEvaporation);
  if (withSnow) {
    grids.insert(grids.end(), {snowEvaporation, glacierSnowEvaporation, snowStorage, glacierSnowStorage});
  } else {
    grids.insert(grids.end(), {correctedRadiation, cloudiness});
  }
  // A unit's master cell may lie on another process: every master's values go to all processes
  // in one exchange, each unit contributed by the process that owns its master (the sum is exact).
  const std::size_t units = hruList->size(), per = grids.size();
  std::vector<double> local(units * per, 0.0), master(units * per, 0.0);
  for (std::size_t k = 0; k < units; ++k) {
    const HydrologicResponseUnit& u = (*hruList)[k];
    const int mr = u.masterRow, mc = u.masterColumn;
    if (u.masterRank != mpiRank || mr < firstRow || mr > lastRow || mc < 1 || mc > ncols) continue;
    for (std::size_t g = 0; g < per; ++g) local[k * per + g] = grids[g] ? grids[g][mr][mc] : 0.0;
  }
  // MPI takes the count as an int, so units times grids has to stay within that range.
  patient::Allreduce(local.data(), master.data(), static_cast<int>(local.size()), MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  for (int r = firstRow; r <= lastRow; ++r) {
    int c0 = 1, c1 = 0;
    Columns(r, c0, c1);
    for (int col = c0; col <= c1; ++col) {
      // Master cells hold a value in masterHru and keep their own results; only the nodata cells
      // are filled.
      if (!IsOwnCell(r, col) || masterHru[r][col] != nodata) continue;
      const double unit = hruGrid[r][col];
      // The negated comparison also skips NaN, and the upper bound keeps the offset inside the
      // received buffer.
      if (!(unit >= 0) || unit >= static_cast<double>(units)) continue;
      const double* v = &master[static_cast<std::size_t>(unit) * per];
      for (std::size_t g = 0; g < per; ++g) {
        if (grids[g]) grids[g][r][col] = v[g] + 0.0;  // -0 as the sum of several processes gives it
      }
    }
  }
}

}  // namespace kalmo

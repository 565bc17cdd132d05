// The soil-temperature pre-spin-up: freezing and thawing degree days and the mean air temperature
// over the meteorological period, and from them (through the temperature at the top of the
// permafrost) the start profile of the soil temperatures.

#include <algorithm>
#include <cmath>

#include "framework/diagnostics_log.h"
#include "soil/column_kernels.h"
#include "soil/soil_temperature_start.h"
#include "soil/unsatzon_model.h"
#include "tables/landuse_table_entry.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

namespace {

// Collects air temperatures step by step and turns them into a soil temperature profile at the
// end. PreSpinUpStep runs once per time step, sums each cell's temperature and books every
// finished day as freezing or thawing degree days. FinishPreSpinUp then derives the mean, the
// length of the period in years and the temperature at the top of the permafrost, fills the
// profile, writes the results and gives up the working grids. Both share the four grids and the
// step counters, so the steps must come first.
constexpr const char* kPreSpinUpNames[4] = {"FreezingDegreeDays", "thawingDegreeDays", "DailyTemperature",
                                            "AnnualTemperature"};
// These values index kPreSpinUpNames and the preSpinUpGrids, preSpinUpIndex and preSpinUpOwned
// arrays alike, so their order must match that of the names.
enum { kFdd, kTdd, kDaily, kAnnual };
constexpr double kMinutesPerYear = 525600.0;
constexpr double kGeothermalFlux = 0.06;  // W/m², where no lower heat-flux grid is given
constexpr double kAirConductivity = 0.0262;

}  // namespace

// Air enters by its volume share, solids and water as a geometric mean whose exponents add up to
// 1. For thetaSat 0.4 and theta 0.2, a is 0.6 and b 0.8: the air adds 0.2 * 0.0262, and the
// exponents are 0.75 for the solids and 0.25 for lambda. Solids and water together must be above
// 0, since b is a divisor.
double BulkConductivity(double thetaSat, double theta, double dryConductivity, double lambda) {
  const double a = 1 - thetaSat, b = theta + a;
  return (thetaSat - theta) * kAirConductivity + b * std::pow(dryConductivity, a / b) * std::pow(lambda, theta / b);
}

// The degree days are sums over the whole period, so dividing by its days gives a mean
// temperature. With conductivities 1 thawed and 2 frozen, factors 1 and 0.5, 1000 thawing and 3000
// freezing degree days in one year, the result is -2000 / 730, about -2.7. Both years and kFrozen
// must not be 0.
double TemperatureAtTopOfPermafrost(double kThawed, double kFrozen, double nThawing, double nFreezing,
                                    double thawingDegreeDays, double freezingDegreeDays, double years) {
  return (kThawed * nThawing * thawingDegreeDays - kFrozen * nFreezing * freezingDegreeDays) /
         (kFrozen * years * 365.0);
}

// Gives the first layer whose lower edge reaches 1 m, or the last layer of a shallower column.
// Layers of 0.3 m give layer 4, at 1.2 m.
int OneMetreLayer(const SoilTableEntry& soil, int layerCount) {
  double depth = 0;
  for (int l = 1; l <= layerCount; ++l) {
    depth += soil.thickness[static_cast<std::size_t>(SoilLayer(soil, l))];
    // Ten 0.1-m layers add up to just under 1 m in floating point; they reach it.
    if (depth >= 1.0 - 1e-9) return l;
  }
  return layerCount;
}

void unsatzonmodellklasse::PreSpinUpStep(std::int64_t hour) {
  if (!temperature || heatSwitch <= 0) {
    Fatal(*log, 1040, "heat transfer model not active in unsatzon_model. This is required for pre-SpinUp!");
  }
  // The freezing grid doubles as the mark that the set-up is done, so this block runs on the first
  // step only.
  if (!preSpinUpGrids[kFdd]) {
    // Each grid on its own: one that exists already is used, the others are made here.
    for (int g = 0; g < 4; ++g) {
      const int found = FindGrid(kPreSpinUpNames[g]);
      if (found > 0 && (*gridTable)[found].grid) {
        preSpinUpGrids[g] = (*gridTable)[found].grid;
        preSpinUpIndex[g] = found;
        preSpinUpOwned[g] = false;
        // Sums of this pre-spin-up start empty; degree days continue from what the grid holds.
        if (g == kDaily || g == kAnnual) {
          for (int r = firstRow; r <= lastRow; ++r) {
            for (int c = 1; c <= ncols; ++c) {
              if (IsOwnCell(r, c)) preSpinUpGrids[g][r][c] = 0;
            }
          }
        }
        continue;
      }
      if (gridTable->FirstFreeIndex() >= GridTable::kFullIndex) {
        Fatal(*log, 12, "no more free grids in memory, (max. ", GridTable::kFullIndex, ")!");
      }
      preSpinUpGrids[g] = NewGrid(firstRow, lastRow, true);
      preSpinUpIndex[g] = RegisterGridAtFreeIndex(kPreSpinUpNames[g], preSpinUpGrids[g], nullptr, 1, kPreSpinUpNames[g],
                                                  0, firstRow, lastRow);
      preSpinUpOwned[g] = true;
    }
  }
  ++preSpinUpStepsOfDay;
  ++preSpinUpSteps;
  const bool dayEnd = hour + static_cast<std::int64_t>(timeShift) == 24;
  // Both counters already include the current step, so the divisor is at least 1.
  const double steps = static_cast<double>(preSpinUpStepsOfDay);
  GridMatrix fdd = preSpinUpGrids[kFdd], tdd = preSpinUpGrids[kTdd], daily = preSpinUpGrids[kDaily],
             annual = preSpinUpGrids[kAnnual];
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!IsOwnCell(r, c)) continue;
      const double t = temperature[r][c];
      daily[r][c] += t;
      annual[r][c] += t;
      if (!dayEnd) continue;
      // A day's sum of -120 over 24 steps gives -5 and adds 5 to the freezing sum, which is thus
      // kept positive.
      const double d = daily[r][c] / steps;
      if (d >= 0) {
        tdd[r][c] += d;
      } else {
        fdd[r][c] -= d;
      }
      daily[r][c] = 0;
    }
  }
  if (dayEnd) preSpinUpStepsOfDay = 0;
}

// Does nothing if no step has run, which also keeps the divisions by the step count and the years
// away from 0.
void unsatzonmodellklasse::FinishPreSpinUp() {
  if (!preSpinUpGrids[kFdd] || preSpinUpSteps <= 0) return;
  const double total = static_cast<double>(preSpinUpSteps);
  // 8760 steps of 60 minutes make exactly one year of 365 days, the same year length as in
  // TemperatureAtTopOfPermafrost.
  const double years = total * timeStepMinutes / kMinutesPerYear;
  const int L = layerCount;
  GridMatrix fdd = preSpinUpGrids[kFdd], tdd = preSpinUpGrids[kTdd], annual = preSpinUpGrids[kAnnual];
  const GridMatrix landuse1 = layerGrids[0].size() > 1 ? layerGrids[0][1] : nullptr;
  const double lamW = heat.dTModLamWat, lamI = heat.dTModLamIce;
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!IsOwnCell(r, c)) {
        // As the column pass keeps them: the written stack does not depend on the process count.
        for (int k = 0; k <= L; ++k) soilTemperature[r][c][k] = nodata;
        continue;
      }
      annual[r][c] /= total;
      // Level 0 holds the lower-boundary temperature the column's heat steps use.
      soilTemperature[r][c][0] = lowerTemperature ? lowerTemperature[r][c] : heat.dTModLowBoundBase;
      const SoilTableEntry* soil = SoilOf(r, c);
      if (!soil) continue;
      const double ta = annual[r][c];
      const int k = OneMetreLayer(*soil, L);
      // The conductivities for the permafrost top come from a layer a third of the way down to 1
      // m: k = 10 gives layer 3, k = 2 gives layer 1.
      const int rl = std::max(1, k / 3);
      double nf = heat.dTModNFactorFreezing, nt = heat.dTModNFactorThawing;
      const double code = landuse1 && landuse1[r] ? landuse1[r][c] : nodata;
      if (landuseTable && code >= 1 && code < static_cast<double>(landuseTable->size())) {
        const LanduseTableEntry& lu = (*landuseTable)[static_cast<std::size_t>(code)];
        // A table value below -9999 leaves the general factor from the heat settings in place.
        if (!(lu.GetNFreezing() < -9999)) nf = lu.GetNFreezing();
        if (!(lu.GetNThawing() < -9999)) nt = lu.GetNThawing();
      }
      const double* theta = this->theta[r][c];
      auto conductivity = [&](int m, double lambda) {
        const auto s = static_cast<std::size_t>(SoilLayer(*soil, m));
        return BulkConductivity(soil->theta_sat[s], theta[m], soil->DryThermalConduct[s], lambda);
      };
      const double ttop = TemperatureAtTopOfPermafrost(conductivity(rl, lamW), conductivity(rl, lamI), nt, nf,
                                                       tdd[r][c], fdd[r][c], years);
      const double q =
          heatFluxLowerBoundary && heatFluxLowerBoundary[r] ? heatFluxLowerBoundary[r][c] : kGeothermalFlux;
      auto thickness = [&](int m) { return soil->thickness[static_cast<std::size_t>(SoilLayer(*soil, m))]; };
      PermafrostStartProfile(
          L, k, ttop, ta, q, geodeticHeads[r][c], thickness,
          [&](int m, bool thawed) { return conductivity(m, thawed ? lamW : lamI); }, soilTemperature[r][c]);
    }
  }
  // Each process holds its own band: with several processes rank 0 gathers the whole grid and
  // writes it alone (the writers put the names into the output directory).
  const bool gathered = mpiSize > 1 && mpiRegions && mpiHelper;
  auto writeGrid = [&](int g, GridMatrix grid) {
    if (!gathered) {
      WriteGrid(kPreSpinUpNames[g], grid, asciiOutput, doubleOutput, netcdfOutput);
      return;
    }
    // The gathering comes before the rank test, so that the other processes take part in it too.
    // The gathered copy spans rows 1 to nrows, not the band, and is freed with those bounds.
    GridMatrix whole = MPIGatherGridCopy(preSpinUpIndex[g], grid);
    if (mpiRank != 0 || !whole) return;
    WriteGrid(kPreSpinUpNames[g], whole, asciiOutput, doubleOutput, netcdfOutput);
    FreeMatrix(whole, 1, nrows, 1, ncols, nrows);
  };
  writeGrid(kFdd, fdd);
  writeGrid(kTdd, tdd);
  writeGrid(kAnnual, annual);
  const int stackIndex = FindGrid("Soil_Temperature_Stack");
  if (!gathered || stackIndex <= 0) {
    WriteStack("Soil_Temperature_Stack", soilTemperature, L, asciiOutput, doubleOutput, netcdfOutput);
  } else {
    StackMatrix whole = MPIGatherStackCopy(stackIndex, soilTemperature);
    if (mpiRank == 0 && whole) {
      WriteStack("Soil_Temperature_Stack", whole, L, asciiOutput, doubleOutput, netcdfOutput);
      FreeMatrix3D(whole, 1, nrows);
    }
  }
  // Only grids made by PreSpinUpStep are released and freed; one found in the table stays there
  // with its results. Clearing the pointers makes a second call return at once.
  for (int g = 0; g < 4; ++g) {
    if (preSpinUpOwned[g]) {
      ReleaseGrid(preSpinUpIndex[g]);
      (*gridTable)[preSpinUpIndex[g]].grid = nullptr;
      FreeMatrix(preSpinUpGrids[g], firstRow, lastRow, 1, ncols, nrows);
    }
    preSpinUpGrids[g] = nullptr;
    preSpinUpIndex[g] = 0;
    preSpinUpOwned[g] = false;
  }
  temperatureProfilePending = false;
}

}  // namespace kalmo

// The snow model's step over the grid: the cell step of every active cell of the band.

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"
#include "framework/patient_wait.h"
#include "snow/schneemodellklasse.h"
#include "tables/landuse_table_entry.h"

namespace kalmo {

// Binds the grids the cell loop reads. A repeated call still refreshes interceptionFirst but stops
// once waterInput is bound, so the pointers stay those of the first successful call. Inputs bound
// with Bound may be absent, and the code tests those pointers before reading them.
void schneemodellklasse::LinkInputGrids(bool interceptionFirstIn) {
  if (moduleFlag == 0) return;
  interceptionFirst = interceptionFirstIn;
  if (waterInput) return;
  const char* none = "ungueltiger_Name";
  if (interceptionFirst) {
    waterInput = (*gridTable)[RequireOneOfThreeGrids("throughfall0", "precipitation", none)].grid;
    // GlacierPartInput tests this pointer: when it is set, the glacier part splits this
    // precipitation by temperature itself; when it is null, the part takes the snow and rain that
    // the cell's own call stored.
    glacierPrecipitation = Bound("precipitation");
  } else {
    waterInput = (*gridTable)[RequireGrid("precipitation")].grid;
  }
  airTemperature = (*gridTable)[RequireOneOfFourGrids("Snow_canopy_temperature", "corr_temperature", "temperature",
                                                      "temperature_14")]
                       .grid;
  if (snow::UsesWind(method)) wind = (*gridTable)[RequireOneOfThreeGrids("Snow_canopy_wind", "wind_speed", none)].grid;
  if (snow::IsEnergyBalanceMethod(method)) {
    humidity = (*gridTable)[RequireOneOfThreeGrids("Snow_canopy_rh", "air_humidity", none)].grid;
    radiation = (*gridTable)[RequireOneOfThreeGrids("Snow_canopy_rad", "AspectCorrectedGlobalRadiation", none)].grid;
    canopyIR = Bound("Snow_canopy_IR_radiation");
  }
  canopyUnload = Bound("Snow_canopy_unload_solid");
  inputsLinked = true;
}

// Gives the inclusive column range of a row, cut to 1..ncols. A row beyond the end of rowExtents
// gets the full width, and an extent with first greater than last makes the callers' loops run
// zero times.
void schneemodellklasse::ActiveColumns(int r, int& first, int& last) const {
  first = 1;
  last = ncols;
  if (static_cast<std::size_t>(r) < rowExtents.size()) {
    first = std::max(rowExtents[static_cast<std::size_t>(r)].first, 1);
    last = std::min(rowExtents[static_cast<std::size_t>(r)].last, ncols);
  }
}

// True for cells without a zone, cells that belong to another rank, and, when response units are
// on, cells with no entry in masterHruGrid. The zone test comes first, so the other grids are not
// read for cells outside the model area.
bool schneemodellklasse::CellSkipped(int r, int c) const {
  if (zoneGrid[r][c] == nodata) return true;
  if (mpiRegions && mpiRegions[r][c] != mpiRank) return true;
  return hruMode != 0 && masterHruGrid && masterHruGrid[r][c] == nodata;
}

// Packs the cell's inputs and state for snow::ComputeSnowCell, writes the new state back through
// the references and returns the potential melt. The caller still has to pass that melt to
// ApplyMeltAndHolding. In a split step the second call continues from the state the first one
// left, and the caller adds up the two melts.
double schneemodellklasse::ComputeCell(int row, int col, double& snowShare, double& solid, double& liquid, double airT,
                                       double weight, double extraSnow, double& total, double& packTemperature,
                                       double& surfaceTemperature, double& sublimation, double& energyBalance,
                                       bool glacier) {
  snow::SnowCellInput in;
  in.P = waterInput ? waterInput[row][col] : 0.0;
  // Irrigation counts for the cell's own run only; the run for the glacier part gets none.
  if (irrigationAmounts && !glacier && irrigationAmounts[row][col] > 0) in.liquidWater = irrigationAmounts[row][col];
  in.T = airT;
  in.weight = weight;
  in.extraSnow = extraSnow;
  if (depositionIndex) in.depositionIndex = depositionIndex[row][col];
  if (wind) in.wind = wind[row][col];
  if (vapourPressure) in.vapourPressure = vapourPressure[row][col];
  if (radiationCorrection) {
    in.radiationLinked = true;
    in.radiationCorrection = radiationCorrection[row][col];
  }
  if (snow::IsEnergyBalanceMethod(method)) {
    if (humidity) in.rh = humidity[row][col];
    if (radiation) in.G = radiation[row][col];
    if (cloudiness) in.cloud = cloudiness[row][col];
    in.albedo = albedo[row][col];
    in.elevation = elevation[row][col];
    if (givenSurface) {
      in.surfaceTemperatureBound = true;
      in.givenSurfaceTemperature = givenSurface[row][col];
    }
    if (canopyIR) {
      in.irBound = true;
      in.ir = canopyIR[row][col];
    }
  }
  in.lakeRain = lakeSwitch != 0 && lakeCodes && pond && lakeCodes[row][col] > 0 && pond[row][col] > 0;
  in.glacierPart = glacier;
  // Without separate precipitation this reads gSnow and gRain of the same cell, so the cell's own
  // call must come before the glacier call.
  if (glacier) GlacierPartInput(row, col, airT, in.snowIn, in.rainIn);
  in.haveTemperatureGrids = gPack.grid && gSurf.grid;
  snow::SnowCellState st;
  st.solid = solid;
  st.liquid = liquid;
  st.total = total;
  st.packTemperature = packTemperature;
  st.surfaceTemperature = surfaceTemperature;
  st.sublimation = sublimation;
  st.energyBalance = energyBalance;
  // New snow, refreezing and sublimation reach the soil model's snow layers of the cell.
  struct LayerTarget {
    schneemodellklasse* model;
    int row, col;
    // The step's air temperature, even in the night part of a split step; airT stands in only when
    // no temperature grid is bound.
    double temperature;
  } target{this, row, col, airTemperature ? airTemperature[row][col] : airT};
  // Captures nothing, so the model and the cell reach it through the context pointer. The target
  // is a local variable and is valid only during the call below.
  auto toLayers = [](void* context, bool skip, double w, double amount) {
    auto* t = static_cast<LayerTarget*>(context);
    t->model->AddToSnowLayers(t->row, t->col, skip, w, amount, t->temperature);
  };
  const double melt = layeredSnow ? snow::ComputeSnowCell(settings, in, st, toLayers, &target)
                                  : snow::ComputeSnowCell(settings, in, st);
  snowShare = st.snowShare;
  solid = st.solid;
  liquid = st.liquid;
  total = st.total;
  packTemperature = st.packTemperature;
  surfaceTemperature = st.surfaceTemperature;
  sublimation = st.sublimation;
  energyBalance = st.energyBalance;
  // The glacier run leaves both grids alone: they describe the cell's own input, and
  // GlacierPartInput may still read them.
  if (!glacier) {
    gSnow.grid[row][col] = st.snow;
    gRain.grid[row][col] = st.rain;
  }
  return melt;
}

// Sets the step's factors, clears the statistics and the per-step buffers, then runs the cell
// loop. PrepareGlacierStep copies stepsPerDay from the settings, so it has to follow the lines
// that fill them.
int schneemodellklasse::ComputeTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) {
  RunTimeStep(hour, day, month, year);
  if (moduleFlag == 0) return 0;
  // The irrigation water of the step, part of the precipitation (none without irrigation); its
  // grid is made after the snow model's inputs are linked.
  if (!irrigationLooked) {
    irrigationAmounts = Bound("irrigation_amounts");
    // Set even if no grid was found, so the lookup happens once per run and a null pointer then
    // means no irrigation.
    irrigationLooked = true;
  }
  settings.rmf = SeasonalMeltFactor(static_cast<int>(day), static_cast<int>(month));
  settings.dtMinutes = timeStepMinutes;
  // A 60-minute step gives 24 steps per day, a 1440-minute step gives 1.
  settings.stepsPerDay = 1440.0 / timeStepMinutes;
  settings.heatTransfer = heatTransfer;
  settings.layeredSnow = layeredSnow;
  DaylightFraction();
  PrepareGlacierStep(static_cast<int>(day), static_cast<int>(month));
  for (Stat* s : {&sTotal, &sOutflow, &sMelt, &sDays, &sAge, &sSnow, &sRain, &sAlbedo, &sPack, &sSurf, &sInputMass,
                  &sMobileMass, &sDeposition, &sThaw}) {
    if (s->statistic) s->statistic->ResetStep();
  }
  for (int i = 1; i <= tracerCount; ++i) {
    if (tracerStates[static_cast<std::size_t>(i)].statistic)
      tracerStates[static_cast<std::size_t>(i)].statistic->ResetStep();
  }
  if (temperatureHolesPending) FillTemperatureHoles();
  if (layeredSnow) {
    // Columns count from 0 to ncols so that c can be used without a shift: 10 rows of 20 columns
    // need 10 * 21 = 210 entries.
    const std::size_t cells = static_cast<std::size_t>(lastRow - firstRow + 1) * static_cast<std::size_t>(ncols + 1);
    // NaN marks cells without a value in this step. Skipped cells and glacier cells keep it,
    // because the loop fills the entry in the branch for open cells.
    layeredPackAndOutflow.assign(cells, std::numeric_limits<double>::quiet_NaN());
    layeredMelted.assign(cells, 0);
  }
  patient::Barrier(MPI_COMM_WORLD);
  loopFatal = 0;
  ComputeRows();
  ReportFatalAfterLoop();
  return 0;
}

// A parallel loop cannot be left early by a return, so a stop code is kept in loopFatal and turned
// into an error here, after the loop. Zero means that nothing asked for a stop.
void schneemodellklasse::ReportFatalAfterLoop() {
  if (loopFatal.load() == kCloseAfterDumpCode) {
    Fatal(*log, kCloseAfterDumpCode,
          "\n\n -------- Snowm odel: command line option -closeAfterDump active! "
          "---------------------------------------------\n\n",
          " a dumpfile has been written and Kalmo aborts now.\n",
          "-------------------------------------------------------------\n\n");
  }
  if (const int code = loopFatal.load(); code != 0) {
    Fatal(*log, code, "the snow model stopped in the step of ", currentYear, "-", currentMonth, "-", currentDay, " ",
          currentHour, " with code ", code);
  }
}

// Steps the band's cells, with the rows shared out among threads. Code in the loop body must
// therefore write only to its own cell or to local variables.
void schneemodellklasse::ComputeRows() {
  const double n = settings.stepsPerDay;
  const bool split = timeStepMinutes > kHalfDayMinutes;
  const bool energy = snow::IsEnergyBalanceMethod(method);
  const bool deposition = snow::IsDepositionIndexMethod(method);
  const bool dumpLayers = dumpMode && layeredSnow && layerType.layers > 1;
  const int day = static_cast<int>(currentDay), month = static_cast<int>(currentMonth),
            year = static_cast<int>(currentYear);
  // Land-use code to table entry, built before the loop.
  const std::vector<LanduseTableEntry>* lut = landuseTable;
  GridMatrix landuse1 = landuseGrids.size() > 1 ? landuseGrids[1] : nullptr;
  // Searches the table from entry 1 for the cell's land-use code. Without a table, a grid or a
  // match it returns the present albedo, so the assignment in the loop leaves the value unchanged.
  auto landuseAlbedo = [&](int r, int c) -> double {
    if (!lut || !landuse1) return albedo[r][c];
    const int code = static_cast<int>(landuse1[r][c]);
    for (std::size_t k = 1; k < lut->size(); ++k) {
      if ((*lut)[k].GetCode() == code) {
        return (*lut)[k].AlbedoAtDate(*log, day, month, year, 1, elevation[r][c], r, c);
      }
    }
    return albedo[r][c];
  };

#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    int c0 = 0, c1 = -1;
    ActiveColumns(r, c0, c1);
    for (int c = c0; c <= c1; ++c) {
      if (CellSkipped(r, c)) continue;
      const double t = airTemperature[r][c];
      // A copy, because GlacierCellStep may replace it with a mix for a static glacier, and
      // because waterInput can be raised further down while the snow-age test still needs the
      // value from before.
      double p0 = waterInput[r][c];
      double& solid = gSolid.grid[r][c];
      double& liquid = gLiquid.grid[r][c];
      double& total = gTotal.grid[r][c];
      if (layeredSnow) {
        // Level 0 of the liquid stack collects what leaves the pack in this step.
        layerState->StartOutflow(LayerColumn(r, c));
        // Evaporation already in the grid when the step begins leaves the layers as a negative
        // amount; this must precede ComputeCell, whose result may overwrite the grid.
        if (snowEvaporation && snowEvaporation[r][c] > 0.0)
          AddToSnowLayers(r, c, false, 1.0, -snowEvaporation[r][c], t);
      }
      gOutflow.grid[r][c] = 0.0;
      // Written again only if snow melts, so without this reset a cell would keep the melt of an
      // earlier step.
      gMelt.grid[r][c] = 0.0;
      // Albedo before the melt.
      albedo[r][c] = solid + liquid > 2.5 ? snow::SnowAlbedo(albMin, albMax, gAge.grid[r][c], t) : landuseAlbedo(r, c);
      // A glacier cell takes its snow, firn and ice from the glacier part instead.
      const bool onGlacier = glacier && GlacierCellStep(r, c, t, p0, solid, liquid, total);

      // Tracers entering with the water input.
      for (int i = 1; i <= tracerCount && !onGlacier; ++i) {
        TracerState& ts = tracerStates[static_cast<std::size_t>(i)];
        const TracerRecord& rec = (*tracerTable)[static_cast<std::size_t>(i)];
        if (!ts.storageGrid) continue;
        if (rec.radioactive) ts.storageGrid[r][c] *= rec.decayFactor;
        if (p0 > 0.0 && ts.inputGrid) {
          const double cin = ts.inputGrid[r][c];
          if (rec.evaporating) {
            // Evaporating tracers are stored as a concentration, the others as an amount: an input
            // of 10 at concentration 2 adds 20. The pack used for mixing is the one before this
            // step's input, so this loop has to run before ComputeCell.
            ts.storageGrid[r][c] = MixConcentration(ts.storageGrid[r][c], cin, solid + liquid, p0);
          } else {
            ts.storageGrid[r][c] += p0 * cin;
          }
        }
      }

      if (!onGlacier) {
        double pack = 0, surf = 0, sub = 0, balance = 0;
        if (energy) {
          pack = gPack.grid[r][c];
          surf = gSurf.grid[r][c];
          sub = snowEvaporation ? snowEvaporation[r][c] : 0.0;
          balance = heatTransfer ? gEnergy.grid[r][c] : 0.0;
        }
        const double unload = canopyUnload ? canopyUnload[r][c] : 0.0;
        double share = 0, melt = 0, raise = 0;
        if (split) {
          melt = ComputeCell(r, c, share, solid, liquid, nightTemperature[r][c], nightShare, unload, total, pack, surf,
                             sub, balance, false);
          // Each call sets share anew, so its part is added before the next call. With p0 = 10,
          // weights of 0.5 and shares of 1 and 0.2, raise is 5 + 1 = 6, and a deposition index of
          // 0.1 lifts the water input to 10.6. ComputeCell reads waterInput, so the grid is
          // changed only after both calls.
          raise += nightShare * share * p0;
          melt += ComputeCell(r, c, share, solid, liquid, t, dayShare, unload, total, pack, surf, sub, balance, false);
          raise += dayShare * share * p0;
        } else {
          melt = ComputeCell(r, c, share, solid, liquid, t, 1.0, unload, total, pack, surf, sub, balance, false);
          raise = share * p0;
        }
        // The deposition index raises the water input once per step, from the input as it came.
        if (deposition && depositionIndex) waterInput[r][c] = p0 + depositionIndex[r][c] * raise;
        if (energy) {
          gPack.grid[r][c] = pack;
          gSurf.grid[r][c] = surf;
          if (snowEvaporation) snowEvaporation[r][c] = sub;
          if (heatTransfer) gEnergy.grid[r][c] = balance;
        }
        double outflow = 0;
        const double m = snow::ApplyMeltAndHolding(melt, settings.CWH, solid, liquid, outflow);
        gOutflow.grid[r][c] = outflow;
        // Outflow without melt, such as rain draining through the pack, appears in gOutflow alone.
        if (m > 0.0) gMelt.grid[r][c] = outflow;
        if (layeredSnow) {
          layeredPackAndOutflow[LayeredIndex(r, c)] = solid + liquid + outflow;
          layeredMelted[LayeredIndex(r, c)] = m > 0.0;
        }
        if (layeredSnow && m > 0.0) MeltSnowLayers(r, c, m, t);

        const double q = outflow;
        for (int i = 1; i <= tracerCount; ++i) {
          TracerState& ts = tracerStates[static_cast<std::size_t>(i)];
          const TracerRecord& rec = (*tracerTable)[static_cast<std::size_t>(i)];
          if (!ts.storageGrid) continue;
          if (rec.evaporating) {
            if (ts.fluxGrid) ts.fluxGrid[r][c] = ts.storageGrid[r][c];
          } else {
            // The tracer leaves in proportion to the water, with q added back because it has
            // already left the pack. With 30 stored, q = 2 and a pack of 8, the share is 30 * 2 /
            // 10 = 6; a max_conc of 2 caps it at 4, so 26 stays behind and the flux concentration
            // is 2.
            const double sum = q + liquid + solid;
            double leaving = sum > 0.0 ? ts.storageGrid[r][c] * q / sum : 0.0;
            leaving = std::min(leaving, q * rec.max_conc);
            ts.storageGrid[r][c] -= leaving;
            if (ts.fluxGrid) ts.fluxGrid[r][c] = q > 0.0 ? leaving / q : 0.0;
          }
        }
      }

      // The part of a day this step counts as snow-covered: 1/24 for hourly steps, or 0 if the
      // pack is 5 or less.
      gDays.grid[r][c] = solid + liquid > 5.0 ? 1.0 / n : 0.0;
      // Fresh snow resets the age only if it is cold enough, the step's input exceeds 1 and the
      // pack exceeds 5; a lighter snowfall lets the old surface go on ageing.
      if (t <= settings.T0R + settings.transzone && p0 > 1.0 && solid + liquid > 5.0) {
        gAge.grid[r][c] = 0.0;
      } else {
        gAge.grid[r][c] += 1.0 / n;
      }
      albedo[r][c] = solid + liquid > 5.0 ? snow::SnowAlbedo(albMin, albMax, gAge.grid[r][c], t) : landuseAlbedo(r, c);
      total = solid + liquid;
      if (permafrost) {
        double& cover = gSnowCoverDays.grid[r][c];
        double& free = gSnowFreeDays.grid[r][c];
        if (solid + liquid > maxSweSnowFree) {
          cover += 1.0 / n;
          // A short snow cover only pauses the thaw. With a limit of 5 days, 2 days of snow after
          // 16 free days leave free at 16, and thawing resumes from there; from 5 days on, the
          // count and the thaw depth return to zero.
          if (cover >= minSnowAgeRefreeze) {
            free = 0.0;
            thawDepth[r][c] = 0.0;
          }
        } else {
          cover = 0.0;
          free += 1.0 / n;
          // Depth grows with the square root of the snow-free days: a coefficient of 0.1 gives 0.4
          // after 16 days.
          if (free > 0.0) thawDepth[r][c] = thawCoefficient[r][c] * std::sqrt(free);
        }
        rootDepth1[r][c] = std::min(rootDepth1[r][c], thawDepth[r][c]);
      }
      if (dumpLayers) CheckSnowLayers(r, c);
    }
  }
}

}  // namespace kalmo

// What the soil model does inside the column solver's steps: the tracer rules at the surface
// and below the groundwater layer, the tracer transport of the column, and in dump mode the
// snapshot of every inner step with the plausibility checks, dump files, close and repair. All
// of it runs inside the parallel column pass: per-thread scratch is sized once.

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "framework/diagnostics_log.h"
#include "framework/solute_formulas.h"
#include "soil/column_dump.h"
#include "soil/column_heat.h"
#include "soil/column_kernels.h"
#include "soil/column_work.h"
#include "soil/tracer_transport.h"
#include "soil/unsatzon_model.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

namespace {

thread_local std::vector<double> tracerRatio, tracerStart, tracerTheta0;
thread_local ColumnSnapshot snapshot;

// The air boundary of the heat step: the cell's air temperature and the n-factor of its land use.
double SurfaceTemperatureTimesNFactor(const ColumnHeatContext& h, const ColumnCell& cell, double& air) {
  air = h.airTemperature ? h.airTemperature[cell.row][cell.column] : 0.0;
  return air * NFactorOfCell(h, cell, air);
}

double Capped(double maxConc, double mm, double amount) {
  return maxConc > 0 ? std::min(maxConc * mm, amount) : amount;
}

}  // namespace

void unsatzonmodellklasse::AttachColumnProcesses() {
  ColumnProcesses& p = columnSettings.processes;
  p.tracers = tracerCount > 0 ? this : nullptr;
  p.dumpChecks = dumpMode ? this : nullptr;
}

void unsatzonmodellklasse::ApplyTracerRule(ColumnCell& cell, ColumnWork& w, TracerRule rule) {
  auto& m = *this;
  const int L = m.layerCount;
  const int r = cell.row, c = cell.column;
  const int g = std::clamp(static_cast<int>(cell.groundwaterLevel), 1, L);
  const double f = w.f;
  for (int t = 1; t <= m.tracerCount; ++t) {
    SoilTracer& tracer = m.soilTracers[static_cast<std::size_t>(t)];
    double* x = tracer.storage[r][c];
    const double cin = tracer.input ? tracer.input[r][c] : 0.0;
    switch (rule) {
      case TracerRule::kGroundwaterZone: {
        if (!tracer.groundwater) break;
        const double cgw = tracer.groundwater[r][c];
        for (int l = g + 1; l <= L; ++l) x[l] = tracer.evaporating ? cgw : cgw * w.theta[l] * w.dz[l] * 1000.0;
        break;
      }
      case TracerRule::kPondInput: {
        if (tracer.radioactive) x[0] *= tracer.decayFactor;
        // The step's input before the pond takes it: rain and snow melt (mm) and silting-up water.
        const double input = w.inputRate + w.siltingStep - w.frozenInputMm - w.soakedInputMm;
        x[0] = tracer.evaporating ? MixConcentration(x[0], cin, cell.pondingStorage, input) : x[0] + input * cin;
        break;
      }
      case TracerRule::kInput: {
        if (tracer.radioactive) x[0] *= tracer.decayFactor;
        double input = w.inputRate - w.frozenInputMm - w.soakedInputMm;
        if (m.columnSettings.siltingUp == SiltingUpKind::kSurfaceStorage) input += w.siltingStep;
        x[0] = tracer.evaporating ? cin : x[0] + input * cin;
        break;
      }
      case TracerRule::kDirectRunoff: {
        // The infiltrating share already left the surface with the transport of the column.
        // An amount sums over the inner steps of the sub-step (reset when the cell is loaded).
        double& direct = tracer.directRunoff[r][c];
        if (tracer.evaporating) {
          direct = x[0];
        } else if (w.directRate > 0) {
          const double leaving = Capped(tracer.maxConc, w.directRate * f, std::max(x[0], 0.0));
          direct += leaving;
          x[0] -= leaving;
        }
        break;
      }
      case TracerRule::kSiltingUpRunoff: {
        if (!tracer.siltingUp) break;
        const double cs = tracer.siltingUp[r][c];
        double& direct = tracer.directRunoff[r][c];
        direct = tracer.evaporating ? MixConcentration(cs, direct, w.siltingStep, w.directRate * f)
                                    : direct + w.siltingStep * cs;
        break;
      }
      case TracerRule::kFreeze: {
        // The snow model's storage covers the cells of this process's band. Without it the tracer
        // stays on the ground: input water's joins the surface store, as it would unfrozen.
        if (!tracer.snowPack || r < m.firstRow || r > m.lastRow) {
          if (!tracer.evaporating && !(w.freezingSurfaceMm > 0)) x[0] += w.freezingMm * cin;
          break;
        }
        // The pack as the sub-step began, with the ice that froze into it since.
        const double pack = (m.snowStorageSolid ? m.snowStorageSolid[r][c] : 0.0) +
                            (m.snowStorageLiquid ? m.snowStorageLiquid[r][c] : 0.0) + cell.standingFrozenMm;
        TracerKind kind;
        kind.evaporating = tracer.evaporating;
        FreezeTracerIntoPack(kind, w.freezingMm, w.freezingSurfaceMm, cin, pack, x[0], tracer.snowPack[r][c]);
        break;
      }
      case TracerRule::kSoak: {
        TracerKind kind;
        kind.evaporating = tracer.evaporating;
        kind.maxConc = tracer.maxConc;
        const double layerMm[3] = {0, w.theta[1] * w.dz[1] * 1000.0, L >= 2 ? w.theta[2] * w.dz[2] * 1000.0 : 0.0};
        SoakTracerIntoTopSoil(kind, w.soakedMm, layerMm, w.soakingSurfaceMm, cin, x);
        break;
      }
      case TracerRule::kPondOverflow: {
        const double pond = (w.inflowBelow[0] + w.inputRate + w.q[0]) * f;
        const double share = pond > 0 ? (pond - cell.maxPonding) / pond : 0.0;
        double& direct = tracer.directRunoff[r][c];
        if (tracer.evaporating) {
          direct = x[0];
        } else {
          const double leaving = Capped(tracer.maxConc, w.directRate * f, share * x[0]);
          direct += leaving;
          x[0] -= leaving;
        }
        break;
      }
    }
  }
}

void unsatzonmodellklasse::TransportColumnTracers(ColumnCell& cell, ColumnWork& w) {
  auto& m = *this;
  const int L = m.layerCount;
  const int r = cell.row, c = cell.column;
  const auto n = static_cast<std::size_t>(L) + 2;
  if (tracerRatio.size() < n) tracerRatio.resize(n);
  if (tracerStart.size() < n) tracerStart.resize(n);
  if (tracerTheta0.size() < n) tracerTheta0.resize(n);
  // The base flow left the layers and the water from below entered them before the step's
  // start water contents were taken, but both are fluxes the tracer follows: the tracer sees
  // the water as it was before them.
  tracerTheta0[0] = w.theta0[0];
  for (int l = 1; l <= L; ++l) {
    tracerTheta0[l] = w.theta0[l] + (w.baseWithdrawal[l] - w.inflowBelow[l]) * w.dt / w.dz[l];
  }
  TracerWater water;
  water.layers = L;
  water.groundwaterLayer = std::clamp(static_cast<int>(cell.groundwaterLevel), 1, L);
  water.dt = w.dt;
  water.theta0 = tracerTheta0.data();
  water.theta = w.theta.data();
  water.thetaS = w.thetaS.data();
  water.dz = w.dz.data();
  water.q = w.q.data();
  water.lat = w.lat.data();
  water.base = w.baseWithdrawal.data();
  water.exf = w.exf.data();
  water.inf = w.inf.data();
  // The surface water left after infiltration: together with the infiltration it is the
  // water the surface tracer is shared by.
  water.surfaceRate = w.inputRate + std::min(w.q[0], 0.0);
  water.interflowTotal = w.interflowRate;
  water.baseflowTotal = w.baseflowRate;
  water.exfiltrationTotal = w.exfiltrationRate;
  water.groundwaterModel = m.columnSettings.groundwaterFlowModel;
  // With groundwater flow the aquifer feeds the column from below, and the part of the
  // aquifer's first layer below the profile mixes with the saturated zone.
  if (water.groundwaterModel) {
    water.exchange = w.inflowBelow.data();
    const double b = m.aquiferThickness && m.aquiferThickness[r] ? m.aquiferThickness[r][c] : m.nodata;
    if (b != m.nodata) water.aquiferBelow = std::max(0.0, b - (w.geodetic[0] - w.geodetic[L]));
  }
  TracerOutflowScaling(water, tracerRatio.data());
  for (int t = 1; t <= m.tracerCount; ++t) {
    SoilTracer& tracer = m.soilTracers[static_cast<std::size_t>(t)];
    TracerKind kind;
    kind.evaporating = tracer.evaporating;
    kind.radioactive = tracer.radioactive;
    kind.maxConc = tracer.maxConc;
    kind.decayFactor = tracer.decayFactor;
    TracerFluxes fluxes;
    fluxes.groundwater = tracer.groundwater ? tracer.groundwater[r][c] : tracer.tableConcentration[r][c];
    // River water entering the column has the concentration the routing gives the river.
    if (water.groundwaterModel) fluxes.river = RiverTracerConcentration(m.columnSettings, cell, w, t);
    TransportTracer(water, tracerRatio.data(), kind, tracer.storage[r][c], tracerStart.data(), fluxes);
    tracer.interflow[r][c] = fluxes.interflow;
    tracer.tableConcentration[r][c] = fluxes.groundwater;
    if (tracer.groundwater) tracer.groundwater[r][c] = fluxes.groundwater;
  }
}

void unsatzonmodellklasse::TakeColumnSnapshot(const ColumnCell& cell, const ColumnWork& w) {
  auto& m = *this;
  const int V = VegetationCount(m.columnSettings);
  double transpiration[kMaxVegetationLayers + 1];
  for (int v = 0; v <= V; ++v) transpiration[v] = cell.out.realTranspiration[static_cast<std::size_t>(v)];
  snapshot.Take(w, m.layerCount, cell.baseflow, transpiration, V);
  snapshot.heat = m.columnSettings.processes.heat != nullptr;
  if (snapshot.heat) {
    const int L = m.layerCount;
    const std::vector<double>* sources[7] = {&w.liquid,       &w.temperature, &w.lambda,        &w.latent,
                                             &w.heatCapacity, &w.heatFlux,    &w.temperatureOld};
    for (std::size_t i = 0; i < 7; ++i) {
      snapshot.heatVectors[i].assign(sources[i]->begin(), sources[i]->begin() + L + 1);
    }
    snapshot.heatLength = w.dt / std::max(w.heatPerStep, 1);
    snapshot.heatSteps = w.heatSteps;
    snapshot.heatPerStep = w.heatPerStep;
    SurfaceTemperatureTimesNFactor(m.heatContext, cell, snapshot.airTemperature);
    snapshot.surfaceTemperature = snapshot.airTemperature;
  }
  snapshot.snowLayers = m.IsLayeredSnowActive() && m.snowSolid ? m.snowLayerCount : 0;
  if (snapshot.snowLayers > 0) {
    const int r = cell.row, c = cell.column, S = snapshot.snowLayers;
    const StackMatrix stacks[4] = {m.snowSolid, m.snowLiquid, m.snowDensity, m.snowThickness};
    for (std::size_t i = 0; i < 4; ++i) snapshot.snow[i].assign(stacks[i][r][c], stacks[i][r][c] + S + 1);
    auto value = [&](GridMatrix g) { return g && g[r] ? g[r][c] : m.nodata; };
    snapshot.snowCell = {value(m.upperIndexSnow), value(m.snowStorageSolid), value(m.snowStorageLiquid),
                         value(m.snowStorageTotal)};
  }
}

int unsatzonmodellklasse::CheckColumnPlausibility(ColumnCell& cell, ColumnWork& w, int step) {
  auto& m = *this;
  const int L = m.layerCount;
  PlausibilityResult result;
  double air = 0, surface = 0;
  if (snapshot.heat) {
    surface = SurfaceTemperatureTimesNFactor(m.heatContext, cell, air);
    result.heatLayer = FirstImplausibleTemperature(L, w.temperature.data(), snapshot.heatVectors[1].data(), surface);
  }
  result.groundwater = BaseflowImplausible(cell.baseflow);
  result.thetaLayer = FirstImplausibleWaterContent(L, w.theta.data(), w.thetaS.data());
  if (snapshot.snowLayers > 1 && m.snowDensity) {
    result.snowLayer = FirstWetSnowLayerOverEmpty(snapshot.snowLayers, m.snowDensity[cell.row][cell.column]);
  }
  if (!result.Failed()) return 0;
  const DumpDecision decision = CountDumpEvent(m.dumpCounter, m.maxDumpFiles);
  // The run stops at the first event: other threads' events in the same pass are counted only.
  if (m.closeAfterDump && m.closeRaised.exchange(true)) return kCloseAfterDumpSignal;
  if (decision.writeFiles) {
    DumpCell dc;
    dc.soilType = cell.soil ? cell.soil->code : 0;
    const int V = VegetationCount(m.columnSettings);
    for (int v = 1; v <= V; ++v) {
      const auto& grids = m.layerGrids[0];
      const GridMatrix g = static_cast<std::size_t>(v) < grids.size() ? grids[static_cast<std::size_t>(v)] : nullptr;
      dc.landuse.push_back(g && g[cell.row] ? g[cell.row][cell.column] : m.nodata);
    }
    dc.hour = static_cast<int>(m.stepHour);
    dc.day = static_cast<int>(m.stepDay);
    dc.month = static_cast<int>(m.stepMonth);
    dc.year = static_cast<int>(m.stepYear);
    const std::string base =
        DumpFileBase(m.mpiRank, result, cell.realRow > 0 ? cell.realRow : cell.row,
                     cell.realRow > 0 ? cell.realColumn : cell.column, step, dc.year, dc.month, dc.day, dc.hour);
    const std::string name = base + ".dmp";
    if (!WriteDumpFile(name, snapshot, dc)) {
#pragma omp critical(kalmo_dump_log)
      *m.log << "WARNING: dump file " << name << " could not be written"
             << "[end-entry]";
    }
    if (snapshot.snowLayers > 0 || snapshot.heat) {
      const int r = cell.row, c = cell.column;
      DumpCurrent current;
      if (snapshot.snowLayers > 0) {
        current.snow = {m.snowSolid[r][c], m.snowLiquid[r][c], m.snowThickness[r][c], m.snowDensity[r][c]};
      }
      current.heat = {w.theta.data(),  w.liquid.data(), w.temperature.data(),
                      w.lambda.data(), w.latent.data(), w.heatCapacity.data()};
      current.surfaceTemperature = air;
      if (!WriteDumpTextFile(base + ".dmp_asc", snapshot, current)) {
#pragma omp critical(kalmo_dump_log)
        *m.log << "WARNING: dump file " << base << ".dmp_asc could not be written"
               << "[end-entry]";
      }
    }
  }
  if (m.closeAfterDump) {
#pragma omp critical(kalmo_dump_log)
    *m.log << "FATAL: \n\n -------- command line option -closeAfterDump active! "
              "---------------------------------------------\n\n"
           << " a dumpfile has been written and Kalmo aborts now.\n"
           << "-------------------------------------------------------------\n\n"
           << "[end-entry]";
    return kCloseAfterDumpSignal;
  }
  if (!m.repairAfterDump) return 0;
  RepairColumn(result, cell.baseflow, L, w.theta.data(), w.thetaS.data(),
               snapshot.heat ? w.temperature.data() : nullptr, snapshot.heat ? snapshot.heatVectors[1].data() : nullptr,
               surface);
  if (decision.message != RepairMessage::kNone) {
#pragma omp critical(kalmo_dump_log)
    {
      *m.log << "DEBUG: \n ---- command line option -repairAfterDump active! --------\n"
             << "setting the misbehaving parameter back to what is expected of it :-)";
      if (decision.message == RepairMessage::kDebugLast) *m.log << "\n continuing from now on without that message...";
      *m.log << "[end-entry]";
    }
  }
  return 0;
}

}  // namespace kalmo

#include "soil/column_solver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/diagnostics_log.h"
#include "soil/column_dump.h"
#include "soil/column_exchange.h"
#include "soil/column_kernels.h"
#include "soil/column_processes.h"
#include "soil/column_work.h"
#include "soil/richards_kernels.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

namespace {

constexpr int kRiverLinkCode = 199;
constexpr int kModuleLogCode = 5;

void ResetSums(ColumnOutputs& out) {
  out.drainageFlow = out.riverInfiltration = out.riverExfiltration = out.directflow = out.interflow = 0;
  out.macroporeInfiltration = out.infiltrationExcess = out.totalInfiltration = 0;
  out.groundwaterRecharge = out.percolation = out.capillarRise = 0;
  // The model adds these to its evapotranspiration grids every step: they are the step's.
  out.realTranspiration.fill(0.0);
  out.realEvaporation = 0;
  out.noteCount = 0;
}

void Load(const ColumnCell& cell, ColumnWork& w) {
  const int L = w.LayerCount();
  for (int l = 0; l <= L; ++l) {
    w.theta[l] = cell.theta[l];
    w.heads[l] = cell.hydraulicHeads[l];
    w.geodetic[l] = cell.geodeticHeads[l];
    w.q[l] = cell.qDown[l];
  }
}

// The snow layers -S + 1 .. 0 (stack levels 1 .. S) above the soil surface. A layer holding
// snow has its own thickness; the heights of the layer bounds follow from the thicknesses, so
// that a layer's water always equals theta x thickness.
void LoadSnow(const ColumnCell& cell, ColumnWork& w) {
  const int S = w.SnowLayerCount();
  for (int i = 0; i >= -S + 1; --i) {
    const int k = i + S;
    if (cell.snowLayers.thickness[k] > 0) w.dz[i] = cell.snowLayers.thickness[k];
    w.theta[i] = cell.snowLayers.density[k];  // -9999 in a layer without snow
    w.heads[i] = cell.snowHeads[k];
    w.q[i] = cell.snowQDown[k];
    w.geodetic[i - 1] = w.geodetic[i] + w.dz[i];
  }
  w.q[-S] = cell.snowQDown[0];
  w.heads[-S] = cell.snowHeads[0];
}

// Minus the number of snow layers holding solid snow, counted from the lowest one upward.
int SnowTop(const ColumnCell& cell, int S) {
  int top = 0;
  for (int k = S; k >= 1 && cell.snowLayers.solid[k] > 0; --k) --top;
  return top;
}

void WriteBack(ColumnCell& cell, const ColumnWork& w) {
  const int L = w.LayerCount();
  for (int l = 1; l <= L; ++l) {
    cell.theta[l] = w.theta[l];
    cell.hydraulicHeads[l] = w.heads[l];
    cell.geodeticHeads[l] = w.geodetic[l];
  }
  for (int l = 0; l <= L; ++l) cell.qDown[l] = w.q[l];
  const int S = w.SnowLayerCount();
  if (S == 0 || !cell.snowLayers.density) return;
  // Percolation keeps theta and thickness of the snow layers; empty layers hold -9999. A layer
  // counts as it ends the step: one that vanished must not keep the standard thickness the
  // column gave it, or new snow would pass it by and lie on an empty layer. The water content a
  // layer ends with is its density, which the snow model takes on.
  const SnowLayers& pack = cell.snowLayers;
  for (int i = -S + 1; i <= 0; ++i) {
    const int k = i + S;
    pack.density[k] = w.theta[i];
    const bool holdsSnow = w.theta[i] >= 0 && (!pack.solid || pack.solid[k] > 0);
    pack.thickness[k] = holdsSnow ? w.dz[i] : kColumnNodata;
    cell.snowHeads[k] = w.heads[i];
    cell.snowGeodetic[k] = w.geodetic[i];
    cell.snowQDown[k] = w.q[i];
  }
  cell.snowGeodetic[0] = w.geodetic[-S];
  cell.snowHeads[0] = w.heads[-S];
  cell.snowQDown[0] = w.q[-S];
}

void ClearStep(ColumnWork& w, int top) {
  const int L = w.LayerCount();
  for (int l = std::min(top, -w.SnowLayerCount()); l <= L; ++l) {
    w.q[l] = w.lat[l] = w.inf[l] = w.exf[l] = 0;
    w.uptake[l] = w.evaporation[l] = w.withdrawal[l] = 0;
    w.uptakeStep[l] = w.evaporationStep[l] = 0;
    w.baseWithdrawal[l] = w.inflowBelow[l] = w.macroInflow[l] = w.macroCapacity[l] = 0;
    w.thetaStart[l] = w.theta0[l] = w.thetaBar[l] = w.theta[l];
  }
}

// Heights of the snow layer bounds from the soil surface up, after percolation has changed
// thicknesses or moved layers. Layers without snow keep the type's thickness.
void RestackSnowHeights(ColumnWork& w, const SoilTableEntry& snowType) {
  const int S = w.SnowLayerCount();
  for (int i = 0; i >= -S + 1; --i) {
    double dz = w.dz[i];
    if (!(dz > 0) || !(w.theta[i] >= 0)) {
      dz = snowType.thickness[static_cast<std::size_t>(std::clamp(i + S, 1, snowType.LayerCount))];
      w.dz[i] = dz;
    }
    w.geodetic[i - 1] = w.geodetic[i] + dz;
  }
}

}  // namespace

ColumnKind SelectColumn(const ColumnCellFlags& c) {
  if (c.zoneNodata) return ColumnKind::kUntouched;
  if (!c.ownRegion && !c.haloRow) return ColumnKind::kUntouched;
  if (c.riverLinksGrid && !c.riverLinkNodata && !c.haloRow) return ColumnKind::kUntouched;
  if (c.responseUnits && c.masterNodata) return ColumnKind::kUntouched;
  return std::clamp(c.glacierFraction, 0.0, 1.0) >= 1 ? ColumnKind::kGlacierized : ColumnKind::kComputed;
}

InnerStepCounts CountInnerSteps(int method, int heatSteps, double stepMinutes, int substeps, double minStep,
                                double tau) {
  InnerStepCounts c;
  const double substep = stepMinutes * 60.0 / substeps;
  int nw = 1;
  int nh = std::max(heatSteps, 1);
  if (method == 3) {
    double length = std::max(minStep, tau);
    if (!(length > 0)) length = 1;  // a zero-thickness or infinitely conductive layer: 1 s steps
    nw = std::max(1, static_cast<int>(std::ceil(substep / length)));
  }
  const bool manyHeatSteps = method == 3 ? 2 * nw < nh : nh > 2;
  if (manyHeatSteps) {
    nh = (nh / nw + 1) * nw;
    c.heatPerStep = nh / nw;
  } else {
    nw = nh = std::max(nw, nh);
    c.heatPerStep = 1;
  }
  c.water = nw;
  c.heat = nh;
  c.dt = substep / nw;
  c.f = stepMinutes * 60000.0 / substeps / nw;
  c.heatLength = substep / nh;
  return c;
}

double DynamicStepLimit(const ColumnSettings& s, const ColumnCell& cell, const ColumnWork& w, int top) {
  const SoilTableEntry& soil = *cell.soil;
  const int L = w.LayerCount();
  double tau = s.SubstepSeconds();
  for (int i = top + 1; i <= L; ++i) {
    if (i > top + 1 && !(i < cell.groundwaterLevel)) break;
    double kr = 1;
    if (cell.waterInput == 0) {
      const double liquid = w.liquidShare ? w.liquidShare[i] : 1.0;
      const double x = std::min(w.theta[i], std::max(0.5, liquid));
      kr = w.EntryOf(soil, i).RelativeConductivityFromWaterContent(w.EntryLayer(soil, i), x, x);
    }
    if (kr > 0 && w.ksat[i] > 0) tau = std::min(tau, w.dz[i] / (kr * w.ksat[i]));
  }
  return tau;
}

IterationResult IterateWaterBalance(const ColumnSettings& s, const ColumnCell& cell, ColumnWork& w, int top) {
  const SoilTableEntry& soil = *cell.soil;
  const int rMax = w.evaporationDepth;
  IterationResult r;
  double bound = s.maxError;
  int relaxation = 0;
  double meanSuction = 0;
  const WaterIterationFrame frame(w, top);
  do {
    ComputeHydraulicHeads(soil, cell, top, r.count, rMax, meanSuction, w);
    // The flux kernel may cap the input at a frozen surface; the input itself stays, so that
    // what cannot enter becomes infiltration excess.
    double input = w.inputRate;
    ComputeWaterFluxes(s, cell, top, rMax, input, w.dt, w.clayLayer, w, r.drainage, r.totalInfiltration,
                       r.totalExfiltration);
    const int balancedThrough =
        s.CorrectInPlace()
            ? UpdateThetaWithOverflow(s, cell, top, 10, rMax, w.dt, w, r.totalInfiltration, r.totalExfiltration)
            : CorrectLayerBalance(s, cell, top, 10, rMax, w.dt, w, r.totalInfiltration, r.totalExfiltration);
    ++r.count;
    if (r.count == 21) bound = 5 * s.maxError;
    r.error = UpdateSaturation(cell, top, r.count, rMax, w.dt, relaxation, w, balancedThrough);
  } while (!(r.error <= bound) && !(static_cast<double>(r.count) >= s.maxIterations));
  // The limiter and the balance correction may have cut the drained layer's lateral outflow:
  // the pipes report their share of what finally left it.
  if (w.drainageShare > 0 && cell.drainageLevel >= 1 && cell.drainageLevel <= w.LayerCount()) {
    r.drainage = w.drainageShare * w.lat[cell.drainageLevel];
  }
  return r;
}

void ClearGlacierizedColumn(ColumnCell& cell, int vegetationLayers) {
  ColumnOutputs& o = cell.out;
  ResetSums(o);
  for (int v = 0; v <= vegetationLayers && v <= kMaxVegetationLayers; ++v) o.realTranspiration[v] = 0;
  o.realEvaporation = 0;
  o.numberOfSubsteps = 0;
  if (cell.maxPonding > 0) cell.pondingStorage = 0;
  cell.baseflow = 0;
}

int SolveColumn(const ColumnSettings& s, ColumnCell& cell, ColumnWork& w) {
  cell.heatBook = ColumnHeatBook{};
  if (std::clamp(cell.glacierFraction, 0.0, 1.0) >= 1) {
    ClearGlacierizedColumn(cell, s.vegetationLayers);
    return 0;
  }
  const SoilTableEntry& soil = *cell.soil;
  const int L = s.layerCount;
  const int V = VegetationCount(s);
  const bool snowLayers = s.layeredSnow && s.snowType && s.snowLayerCount > 0 && cell.snowLayers.density;
  const int S = snowLayers ? s.snowLayerCount : 0;
  if (w.LayerCount() != L || w.SnowLayerCount() != S) w.Resize(L, S);
  w.StartCell();
  if (S > 0) w.ClearSnowLayers();
  w.snowType = nullptr;
  w.LoadSoil(soil, snowLayers ? s.snowType : nullptr);
  w.liquidShare = nullptr;
  Load(cell, w);
  if (snowLayers) {
    w.snowSeEffectiveness = s.snowSeEffectiveness;
    w.snowDrainageDensity = s.snowDrainageDensity;
    LoadSnow(cell, w);
  }
  w.top = snowLayers ? SnowTop(cell, S) : 0;
  ColumnOutputs& out = cell.out;
  ResetSums(out);
  int top = w.top;

  const int heatSteps = CountHeatSteps(s, cell, w);
  const double tau = s.method == 3 ? DynamicStepLimit(s, cell, w, top) : s.SubstepSeconds();
  const InnerStepCounts counts = CountInnerSteps(s.method, heatSteps, s.stepMinutes, s.substeps, s.minStep, tau);
  const int nw = counts.water;
  w.steps = nw;
  w.heatSteps = counts.heat;
  w.heatPerStep = counts.heatPerStep;
  w.dt = counts.dt;
  w.f = counts.f;
  const double f = w.f;
  const double tableAtStart = w.geodetic[0] + cell.groundwaterDistance;
  const double perStep = 1.0 / (s.substeps * nw);
  // Base flow of the inner steps: recomputed from the groundwater distance in every step unless
  // a groundwater model sets it, so the steps' own values are summed.
  const bool baseflowRecomputed = !s.groundwaterFlowModel && !s.externalGroundwaterTable;
  double baseflowSum = 0;
  // A groundwater model sets the rate once for the sub-step; an inner step whose layers cannot
  // give it all lowers it for the steps after (the rest stays in the groundwater).
  const double baseflowGiven = cell.baseflow;

  for (int k = 1; k <= nw; ++k) {
    for (int v = 0; v <= V; ++v) {
      w.potTranspirationStep[v] = cell.vegetation[v].potTranspiration * perStep;
      w.realTranspirationStep[v] = 0;
    }
    w.inputRate = cell.waterInput * perStep;  // mm until PrepareSurfaceInput turns it into m/s
    w.standingMm = snowLayers ? cell.standingInput * perStep : 0.0;
    const double potEvapMm = cell.potentialEvaporation * perStep;
    w.siltingStep = cell.siltingUp / nw;
    ClearStep(w, top);
    int oldLayer = std::clamp(static_cast<int>(cell.groundwaterLevel), 1, L);
    // A cold start stores a groundwater layer of its own rule: its first step books its
    // recharge from the layer the column's water shows.
    if (k == 1 && s.tableFromColumn && !s.externalGroundwaterTable) ColumnWaterTable(cell, w, oldLayer);
    BeginInnerStep(s, cell, w, k);
    if (s.groundwaterFlowModel) ApplyTracerRule(s, cell, w, TracerRule::kGroundwaterZone);

    PrepareSurfaceInput(s, cell, w, potEvapMm);
    const bool lakeBlocks = s.lakeFlowControl != 0 &&
                            !(s.lakeFlowControl == 1 && (cell.lakeCode == kColumnNodata || cell.pondingStorage < 1));
    // Under snow the water enters the pack, not the macropores.
    const bool snowBlocks = snowLayers && top < 0;
    w.macroporeMm = lakeBlocks || snowBlocks ? 0 : ComputeMacroporeInfiltration(w.inputRate, soil, w.dt, w);
    const double rootDepth = ApplyRootUptake(s, cell, w, potEvapMm);
    w.rechargeMm = GroundwaterInputBeforeBoundaryMm(w, oldLayer);
    ApplyGroundwaterBoundary(s, cell, w);
    w.rechargeMm += GroundwaterTableMoveMm(w, oldLayer, std::clamp(static_cast<int>(cell.groundwaterLevel), 1, L));
    baseflowSum += cell.baseflow;
    if (w.heatPerStep >= 1) TakeHeatSteps(s, cell, w, w.heatPerStep, counts.heatLength);
    const double excessBefore = cell.snowPercolationExcess;
    if (snowLayers) {
      PercolateSnowLayers(s, cell, w, 1);
      RestackSnowHeights(w, *s.snowType);
      top = w.top;
    }
    for (int l = top; l <= L; ++l) w.theta0[l] = w.thetaBar[l] = w.theta[l];
    // The river's rates for the whole sub-step, from the column as the first inner step begins
    // its iteration: with the groundwater layer and table the groundwater boundary left (a table
    // read before it drew on the saturated layer beneath a layer the base flow had just drained).
    if (k == 1 && s.groundwaterFlowModel) {
      HoldRiverExfiltration(s, cell, static_cast<int>(cell.groundwaterLevel),
                            w.geodetic[0] + cell.groundwaterDistance, w);
    }

    const IterationResult it = IterateWaterBalance(s, cell, w, top);
    w.iterations = it.count;
    w.iterationError = it.error;
    w.drainageRate = cell.drainageOn ? it.drainage : 0;
    w.infiltrationRate = it.totalInfiltration;
    w.exfiltrationRate = it.totalExfiltration;

    double snowLateral = 0;
    if (snowLayers) {
      // Lateral outflow of the snow layers: into the pond where the cell has one, else it runs
      // off with the snow-runoff share.
      for (int i = top + 1; i <= 0; ++i) snowLateral += w.lat[i];
      if (cell.maxPonding > 0) {
        w.snowPondMm = snowLateral * f;
        cell.pondingStorage += w.snowPondMm;
        w.snowShare = 0;
      } else {
        w.snowShare += snowLateral;
      }
      const int before = top;
      PercolateSnowLayers(s, cell, w, 2);
      RestackSnowHeights(w, *s.snowType);
      top = w.top;
      // The soil surface flux: across the bottom of the pack while the step began under snow.
      w.top = before;
    }
    if (const int code = CheckPlausibility(s, cell, w, k); code != 0) return code;
    if (s.groundwaterFlowModel && s.surfaceWaterInteraction > 1 && cell.riverLink > 0) {
      RiverRecordView* record = RiverRecordOfLink(s, cell.riverLink);
      if (!record) return kRiverLinkCode;
      // The record holds the sub-step's mean rate (m3/s): this inner step lasts 1 / nw of it.
      const double volume = it.totalInfiltration * s.cellsize * s.cellsize / nw;
#pragma omp critical
      *record->reinfiltrationSubstep += volume;
    }
    if (it.count > 100 && s.rank == 0) {
      if (out.noteCount < static_cast<int>(out.notes.size())) out.notes[out.noteCount] = {it.count, it.error};
      ++out.noteCount;
    }

    UpdateGroundwaterTable(s, cell, w);
    ComputeSurfaceRunoff(s, cell, w);
    TransportTracers(s, cell, w);
    ApplyTracerRule(s, cell, w, TracerRule::kDirectRunoff);
    if (s.siltingUp == SiltingUpKind::kDirectRunoff) ApplyTracerRule(s, cell, w, TracerRule::kSiltingUpRunoff);
    UpdatePonding(s, cell, w);
    if (snowLayers) {
      cell.snowRunoffSum += w.snowShare * f;
      if (!(w.q[0] > 0)) cell.snowPercolationInputSum += cell.snowPercolationExcess - excessBefore;
      w.top = top;
    }

    // Soil moisture of the step: the last inner step's values remain, so only it takes them.
    if (k == nw) {
      const double* dz = w.dz.data();
      const double* th = w.theta.data();
      const double* ts = w.thetaS.data();
      out.sb1 = rootDepth > 0 ? MeanThetaBetweenDepths(L, dz, th, ts, 1, 0, rootDepth) / rootDepth : th[1];
      out.meanThetaInRootZone =
          soil.SuctionFromWaterContent(SoilLayer(soil, 1), MeanThetaBetweenDepths(L, dz, th, ts, 0, 0, rootDepth));
      out.sb2 = MeanThetaBetweenDepths(L, dz, th, ts, 1, 0, 9999) * 1000;
      out.rootDepthMm = rootDepth * 1000;
    }

    out.drainageFlow += w.drainageRate * f;
    if (s.groundwaterFlowModel) {
      out.riverExfiltration += w.exfiltrationRate * f;
      out.riverInfiltration += w.infiltrationRate * f;
    }
    out.directflow += w.directRate * f;
    out.interflow += w.interflowRate * f;
    out.macroporeInfiltration += w.macroporeMm;
    out.numberOfSubsteps = nw;
    for (int v = 0; v <= V; ++v) out.realTranspiration[v] += w.realTranspirationStep[v];
    out.groundwaterRecharge += w.groundwaterMoveMm;
    if (w.groundwaterMoveMm >= 0) {
      out.percolation += w.groundwaterMoveMm;
    } else {
      out.capillarRise += w.groundwaterMoveMm;
    }
    out.realEvaporation += w.soilEvaporationMm;
    out.infiltrationExcess += w.excessMm;
    out.totalInfiltration += w.infiltrationMm;
    EndInnerStep(s, cell, w, k);
  }

  out.gwStorageCoefficient = StorageCoefficient(cell, w, tableAtStart);
  // In mm of the sub-step: what the inner steps took. Once the rate was lowered, the steps took
  // different amounts, and the last step's rate would book less than the column gave.
  cell.baseflow = baseflowRecomputed || cell.baseflow != baseflowGiven ? baseflowSum * f : cell.baseflow * f * nw;
  if (s.irrigationTable) {
    double real = 0, potential = 0;
    for (int v = 1; v <= V; ++v) {
      real += out.realTranspiration[v];
      potential += cell.vegetation[v].potTranspiration;
    }
    out.etr2etp = cell.sbHigh > out.sb1 && potential > 0 ? real / potential : 1;
  }
  if (cell.etrDetail) {
    for (int l = 0; l <= L; ++l) cell.etrDetail[l] = w.withdrawal[l] * f;
  }
  if (cell.interflowDetail) {
    for (int l = 1; l <= L; ++l) cell.interflowDetail[l] = w.lat[l] * f;
  }
  cell.surfaceInfiltration = -w.q[0] * f;
  FinishHeat(s, cell, w);
  WriteBack(cell, w);
  return 0;
}

void SolveColumns(const ColumnSettings& s, ColumnCell* cells, int count, DiagnosticsLog& log,
                  const ColumnPassDate& date, const std::string& moduleLogName) {
  SolveColumnRows(s, cells, nullptr, count, log, date, moduleLogName);
}

void SolveColumnRows(const ColumnSettings& s, ColumnCell* cells, const int* rowBegin, int rows, DiagnosticsLog& log,
                     const ColumnPassDate& date, const std::string& moduleLogName) {
  const int count = rowBegin ? rowBegin[rows] : rows;
  // Codes per cell, so that the failure reported does not depend on the thread count.
  int failedCell = count;
  int failedCode = 0;
#pragma omp parallel
  {
    // One work area per thread for all its cells; each cell clears what it needs (StartCell).
    ColumnWork work(s.layerCount, s.layeredSnow ? s.snowLayerCount : 0);
    int myCell = count, myCode = 0;
#pragma omp for schedule(runtime)
    for (int r = 0; r < rows; ++r) {
      // A row is one thread's, in column order: the river intake of a cell sees what the
      // cells before it on its link took.
      const int first = rowBegin ? rowBegin[r] : r;
      const int end = rowBegin ? rowBegin[r + 1] : r + 1;
      for (int i = first; i < end; ++i) {
        const int code = SolveColumn(s, cells[i], work);
        if (code != 0 && i < myCell) {
          myCell = i;
          myCode = code;
        }
      }
    }
#pragma omp critical(kalmo_column_failure)
    if (myCell < failedCell) {
      failedCell = myCell;
      failedCode = myCode;
    }
  }
  if (failedCell < count) ThrowColumnFailure(log, failedCode, cells[failedCell].riverLink);
  if (s.rank != 0) return;
  std::vector<ColumnPassNote> notes;
  for (int i = 0; i < count; ++i) AddIterationNotes(cells[i], i, notes);
  LogIterationNotes(notes, log, date, moduleLogName);
}

void ThrowColumnFailure(DiagnosticsLog& log, int code, double riverLink) {
  if (code == kRiverLinkCode) {
    const int link = static_cast<int>(riverLink);
    Fatal(log, kRiverLinkCode,
          "\n\n -------- error! ---------------------------------------------\n\nThere is a river link \"", link,
          "\" from the river link grid\nwhich is not valid for the current routing structure -> there is no routing "
          "\ndescription for a river with code ",
          link, "\n", "Please check your River link grid if there are cells defined as routing link ", link,
          " and replace those values by nodata (-9999).\n", std::string(61, '-') + "\n\n");
  }
  // The plausibility checks have logged their own entry.
  throw code == kCloseAfterDumpSignal ? kCloseAfterDumpCode : code;
}

void AddIterationNotes(const ColumnCell& cell, int index, std::vector<ColumnPassNote>& notes) {
  const ColumnOutputs& o = cell.out;
  const int written = std::min(o.noteCount, static_cast<int>(o.notes.size()));
  // A link cell computed in link order is named by its halo column, wherever it lies.
  const bool linkOrder = cell.haloColumn >= 0;
  for (int n = 0; n < written; ++n) {
    notes.push_back({index, linkOrder ? 0 : cell.row, linkOrder ? cell.haloColumn : cell.column, o.notes[n]});
  }
}

void LogIterationNotes(const std::vector<ColumnPassNote>& notes, DiagnosticsLog& log, const ColumnPassDate& date,
                       const std::string& moduleLogName) {
  if (notes.empty()) return;
  std::FILE* file = std::fopen(moduleLogName.c_str(), "a");
  if (!file) Fatal(log, kModuleLogCode, "error opening log-file ", moduleLogName);
  for (const ColumnPassNote& n : notes) {
    std::fprintf(file, "%2d.%2d., %2d h r=%3d, c=%3d : ziter=%3d, max_err = %lg \n", date.day, date.month, date.hour,
                 n.row, n.column, n.note.count, n.note.error);
  }
  std::fclose(file);
}

}  // namespace kalmo

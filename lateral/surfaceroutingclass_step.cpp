// The routing sub-step: the soil model's surface runoff is cut into routing steps of one
// length agreed by all processes; each step finds the flow paths and fluxes of every cell
// from its neighbourhood, then moves the water (and its tracers) between the cells.

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "framework/diagnostics_log.h"
#include "framework/halo_exchange.h"
#include "framework/patient_wait.h"
#include "framework/zone_record.h"
#include "lateral/surface_flow_paths.h"
#include "lateral/surfaceroutingclass.h"
#include "tables/landuse_table_entry.h"

namespace kalmo {

bool surfaceroutingclass::IsOwnCell(int r, int c) const {
  if (r < firstRow || r > lastRow || c < 1 || c > ncols) return false;
  if (static_cast<std::size_t>(r) < rowExtents.size()) {
    const RowExtent& e = rowExtents[static_cast<std::size_t>(r)];
    if (c < e.first || c > e.last) return false;
  }
  if (!zoneGrid || !zoneGrid[r] || zoneGrid[r][c] == nodata) return false;
  if (mpiRegions) return mpiRegions[r] && static_cast<int>(mpiRegions[r][c]) == mpiRank;
  return true;
}

void surfaceroutingclass::OwnColumnRange(int r, int& c0, int& c1) const {
  c0 = 1;
  c1 = ncols;
  if (r >= 0 && static_cast<std::size_t>(r) < rowExtents.size()) {
    const RowExtent& e = rowExtents[static_cast<std::size_t>(r)];
    c0 = std::max(c0, e.first);
    c1 = std::min(c1, e.last);
  }
}

// The code of the highest land-use layer that has one; 0 when no layer has (bare ground).
int surfaceroutingclass::LanduseCode(int r, int c) const {
  for (int l = landuseLayerCount; l >= 1; --l) {
    const double v = landuseGrids[static_cast<std::size_t>(l)][r][c];
    if (v != -9999.0 && v != nodata) return static_cast<int>(v);
  }
  return 0;
}

void surfaceroutingclass::MarkOwnCells() {
  ownCellStride = static_cast<std::size_t>(ncols) + 1;
  const std::size_t rows = lastRow >= firstRow ? static_cast<std::size_t>(lastRow - firstRow + 1) : 0;
  ownCellMarks.assign(rows * ownCellStride, 0);
  flowKinds.assign(rows * ownCellStride, 0);
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    int c0 = 1, c1 = 0;
    OwnColumnRange(r, c0, c1);
    unsigned char* marks = &ownCellMarks[static_cast<std::size_t>(r - firstRow) * ownCellStride];
    for (int c = c0; c <= c1; ++c) marks[c] = IsOwnCell(r, c) ? 1 : 0;
  }
}

double surfaceroutingclass::SubStepLength() const { return timeStepMinutes / std::max(1, substepCount) * 60.0; }

void surfaceroutingclass::FillNeighbourhood(int r, int c, bool withDepths, SurfaceNeighbourhood& cell) const {
  cell.river = riverWidthGrid[r][c] > 0.0 && riverDepthGrid[r][c] > 0.0;
  cell.gridInterior = r > 1 && c > 1 && r < nrows && c < ncols;
  if (cell.gridInterior) {
    // All eight neighbours lie inside the grid: the same values without the bounds checks.
    for (int j = 0; j <= 8; ++j) {
      const int rr = r + kDirectionRowOffset[j], cc = c + kDirectionColumnOffset[j];
      const double zone = zoneGrid[rr][cc];
      cell.inDomain[j] = zone != nodata;
      cell.active[j] = zone > 0;
      cell.elevation[j] = elevationGrid[rr][cc];
      cell.depth[j] = withDepths && (j == 0 || cell.active[j]) ? headGrid[rr][cc] : 0.0;
    }
    return;
  }
  for (int j = 0; j <= 8; ++j) {
    const int rr = r + kDirectionRowOffset[j], cc = c + kDirectionColumnOffset[j];
    const bool inside = rr >= 1 && rr <= nrows && cc >= 1 && cc <= ncols;
    const double zone = inside ? zoneGrid[rr][cc] : nodata;
    cell.inDomain[j] = inside && zone != nodata;
    cell.active[j] = inside && zone > 0;
    cell.elevation[j] = inside ? elevationGrid[rr][cc] : 0.0;
    cell.depth[j] = withDepths && (j == 0 || cell.active[j]) ? headGrid[rr][cc] : 0.0;
  }
}

void surfaceroutingclass::FillElevations(int r, int c, SurfaceNeighbourhood& cell) const {
  for (int j = 0; j <= 8; ++j) {
    const int rr = r + kDirectionRowOffset[j], cc = c + kDirectionColumnOffset[j];
    cell.elevation[j] = rr >= 1 && rr <= nrows && cc >= 1 && cc <= ncols ? elevationGrid[rr][cc] : 0.0;
  }
}

void surfaceroutingclass::RecordFailure(int code, long cell, const std::string& message) {
  // Keep the failure of the first cell in grid order, whatever the thread order.
#pragma omp critical(surface_routing_failure)
  {
    if (stepFailureCode == 0 || cell < stepFailureCell) {
      stepFailureCell = cell;
      stepFailureCode = code;
      stepFailureMessage = message;
    }
  }
}

void surfaceroutingclass::RecordNonFiniteDepth(int r, int c) {
  RecordFailure(kNonFiniteDepthCode, static_cast<long>(r) * ncols + c,
                "in modul " + moduleName + ": the surface water level or depth is not finite at cell (row " +
                    std::to_string(r) + ", column " + std::to_string(c) + ") in the sub-step of " +
                    std::to_string(currentYear) + "-" + std::to_string(currentMonth) + "-" +
                    std::to_string(currentDay) + " " + std::to_string(currentHour) + " h");
}

void surfaceroutingclass::ThrowRecordedFailure() { ThrowFirstFailureOfAnyProcess(stepFailureCode, stepFailureMessage); }

void surfaceroutingclass::StartSubStep() {
  const int tracers = tracerCount;
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    int c0 = 1, c1 = 0;
    OwnColumnRange(r, c0, c1);
    for (int c = c0; c <= c1; ++c) {
      if (!IsOwnCell(r, c)) continue;
      const double input = directflowGrid[r][c];
      if (!std::isfinite(input)) RecordNonFiniteDepth(r, c);
      headGrid[r][c] = input / 1000.0;
      if (flowPathMethod == 6) headGrid[r][c] = headOldGrid[r][c] = input / 1000.0 + elevationGrid[r][c];
      surfaceStorageGrid[r][c] = input;
      for (int t = 1; t <= tracers; ++t) {
        const TracerState& state = tracerStates[static_cast<std::size_t>(t)];
        const TracerRecord& record = (*tracerTable)[static_cast<std::size_t>(t)];
        double ck = tracerConcQDGrids[t][r][c];
        if (!tracerStorageFromSiltingUp && record.radioactive) ck *= record.decayFactor;
        state.storageGrid[r][c] = ck;
        tracerStorageGrids[t][r][c] = 0.0;
        tracerConcQDGrids[t][r][c] = 0.0;
      }
      directflowGrid[r][c] = 0.0;
    }
  }
}

void surfaceroutingclass::SolveCell(int r, int c, int routingStep, int refreshStep, int day, int month, int year) {
  SurfaceNeighbourhood cell;
  double* weights = weightsStack[r][c];
  double* velocity = velocityStack[r][c];
  unsigned char& flowKind =
      flowKinds[static_cast<std::size_t>(r - firstRow) * ownCellStride + static_cast<std::size_t>(c)];
  // Methods 1 and 2 lay the flow paths on the terrain alone (no depths), which stays the same
  // through the routing steps of a call: from the second step on, the paths are those of the
  // first. Only the weights' count of unchanged directions (all of them, but a weight that is
  // not a number never counts) and the surface level are new; the fluxes read the terrain only.
  if ((flowPathMethod == 1 || flowPathMethod == 2) && routingStep > 0) {
    FillElevations(r, c, cell);
    const int kind = flowKind;
    if (kind != 1) {
      int unchanged = 0;
      for (int j = 1; j <= 8; ++j)
        if (std::isfinite(weights[j])) ++unchanged;
      weights[0] = unchanged;
      velocityGrid[r][c] = velocity[0];
      velocity[9] = surfaceStorageGrid[r][c] / 1000.0 + cell.elevation[0];
    }
    SolveCellFluxes(r, c, cell, kind, routingStep, refreshStep, day, month, year);
    return;
  }
  FillNeighbourhood(r, c, flowPathMethod >= 3, cell);
  double slope = 0.0, aspect = 0.0;
  int kind = ComputeSlopeAndAspect(cell, cellsize, slope, aspect);
  if (kind != 1) {
    FlowPathState state;
    for (int j = 0; j <= 8; ++j) state.weights[j] = weights[j];
    state.mainDirection = velocity[0];
    state.surfaceLevel = velocity[9];
    ComputeFlowPathWeights(cell, flowPathMethod, kind, routingStep, slope, aspect, planCurvatureGrid[r][c],
                           surfaceStorageGrid[r][c], state);
    for (int j = 0; j <= 8; ++j) weights[j] = state.weights[j];
    velocity[0] = state.mainDirection;
    velocityGrid[r][c] = state.mainDirection;
    velocity[9] = state.surfaceLevel;
  }
  flowKind = static_cast<unsigned char>(kind);
  SolveCellFluxes(r, c, cell, kind, routingStep, refreshStep, day, month, year);
}

void surfaceroutingclass::SolveCellFluxes(int r, int c, const SurfaceNeighbourhood& cell, int kind, int routingStep,
                                          int refreshStep, int day, int month, int year) {
  double* weights = weightsStack[r][c];
  double* velocity = velocityStack[r][c];
  StricklerParameters roughness;
  roughness.minCropRoughnessDepth = minCropRoughnessDepth;
  roughness.maxIterANL = maxIterANL;
  roughness.maxErrANL = maxErrANL;
  double rc = 0.5;
  const int code = LanduseCode(r, c);
  if (code > 0) {
    if (code >= static_cast<int>(landuseTable->size())) {
      RecordFailure(17, static_cast<long>(r) * ncols + c,
                    "land use " + std::to_string(code) + " of cell (row " + std::to_string(r) + ", column " +
                        std::to_string(c) + ") is not in the land-use table (" + moduleName + ")");
      return;
    }
    const LanduseTableEntry& use = (*landuseTable)[static_cast<std::size_t>(code)];
    roughness.cultivation = use.GetSR_cultivation();
    roughness.kSt = use.GetSR_K_ST();
    roughness.cWR = use.GetSR_C_WR();
    roughness.cropDistX = use.GetSR_CropDistX();
    roughness.cropDistY = use.GetSR_CropDistY();
    use.GetSR_rough_coeff1(roughness.roughCoeff1[0], roughness.roughCoeff1[1], roughness.roughCoeff1[2]);
    use.GetSR_rough_coeff2(roughness.roughCoeff2[0], roughness.roughCoeff2[1], roughness.roughCoeff2[2]);
    if (roughness.cultivation == 1 || roughness.cultivation == 2) {
      try {
        const double z = elevationGrid[r][c];
        rc = use.SR_ResidCovrgAtDate(*log, day, month, year, landuseLayerCount, z, r, c);
        if (roughness.cultivation == 2)
          roughness.stemDiameter = use.SR_StemDiameterAtDate(*log, day, month, year, landuseLayerCount, z, r, c);
      } catch (int failure) {
        RecordFailure(failure, static_cast<long>(r) * ncols + c,
                      "no crop values of land use " + std::to_string(code) + " at cell (row " + std::to_string(r) +
                          ", column " + std::to_string(c) + ") in " + moduleName);
        return;
      }
    }
  }
  DirectionalFluxSettings settings;
  settings.method = flowPathMethod;
  settings.cellSize = cellsize;
  settings.minSubTimeStep = minSubTimeStep;
  settings.maxSubTimeStep = maxSubTimeStep;
  settings.maxIterVelocity = maxIterVelocity;
  settings.maxErrVelocity = maxErrVelocity;
  settings.concentrationFactor = concentrationFactor;
  double* fluxes = fluxesStack[r][c];
  fluxesGrid[r][c] = ComputeDirectionalFluxes(cell, kind, weights, headGrid[r][c], criticalShearStressGrid[r][c],
                                              roughness, rc, settings, routingStep, refreshStep, velocity, fluxes);
  const int main = static_cast<int>(velocity[0]);
  // Almost always no floating-point exception is pending: the report's arguments only then.
  if (fpeFlag != 0)
    ReportFpeOnce(r, c, 99, main, main >= 1 && main <= 8 ? weights[main] : 0.0, velocity[main >= 1 ? main : 1],
                  fluxes[0], 0.0, 0.0);
}

void surfaceroutingclass::SolveRows(int routingStep, int refreshStep, int day, int month, int year) {
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    int c0 = 1, c1 = 0;
    OwnColumnRange(r, c0, c1);
    for (int c = c0; c <= c1; ++c)
      if (MarkedOwnCell(r, c)) SolveCell(r, c, routingStep, refreshStep, day, month, year);
  }
}

double surfaceroutingclass::GetStableTimeStep() const {
  double s = kNoStableTimeStepLimit;
  for (int r = firstRow; r <= lastRow; ++r) {
    int c0 = 1, c1 = 0;
    OwnColumnRange(r, c0, c1);
    for (int c = c0; c <= c1; ++c)
      if (IsOwnCell(r, c))
        s = std::min(s, CellCrossingTime(flowPathMethod, cellsize, weightsStack[r][c], velocityStack[r][c]));
  }
  return s;
}

void surfaceroutingclass::ExchangeHeadsAndFluxes() {
  ExchangeGridHalos(*this, {headGrid, headOldGrid}, fluxesStack, (*gridTable)[gridIndices[kFluxes]].levels);
}

// The neighbours' concentrations as they stand before the pass, halos included, so that the
// order of the cells (threads, processes) does not change what a cell receives.
void surfaceroutingclass::CopyTracerConcentrations() {
  for (int t = 1; t <= tracerCount; ++t) {
    GridMatrix from = tracerStates[static_cast<std::size_t>(t)].storageGrid;
    GridMatrix to = tracerConcentrationCopies[t];
    for (int r = haloFirstRow; r <= haloLastRow; ++r)
      for (int c = 1; c <= ncols; ++c) to[r][c] = IsOwnCell(r, c) ? from[r][c] : 0.0;
    MPIExchangeGridHalo(0, to);
  }
}

// The explicit update cannot take more water out of a cell than it holds: the outflows of
// the routing step are scaled to the cell's water before the neighbours add them up, so what
// leaves one cell is exactly what the others receive.
static void LimitOutflow(double* fluxes, double water, double dt) {
  double out = 0.0;
  for (int j = 1; j <= 8; ++j)
    if (fluxes[j] > 0.0) out += fluxes[j];
  if (!(out * dt > water) || out <= 0.0) return;
  const double f = water / (out * dt);
  for (int j = 1; j <= 8; ++j)
    if (fluxes[j] > 0.0) fluxes[j] *= f;
}

void surfaceroutingclass::PostUpdateCell(int r, int c, double dt) {
  const double area = cellsize * cellsize;
  bool inDomain[9] = {};
  double toward[9] = {};
  if (r > 1 && c > 1 && r < nrows && c < ncols) {
    // All eight neighbours lie inside the grid.
    for (int j = 1; j <= 8; ++j) {
      const int rr = r + kDirectionRowOffset[j], cc = c + kDirectionColumnOffset[j];
      inDomain[j] = zoneGrid[rr][cc] != nodata;
      if (inDomain[j]) toward[j] = fluxesStack[rr][cc][OppositeDirection(j)];
    }
  } else {
    for (int j = 1; j <= 8; ++j) {
      const int rr = r + kDirectionRowOffset[j], cc = c + kDirectionColumnOffset[j];
      if (rr < 1 || rr > nrows || cc < 1 || cc > ncols) continue;
      inDomain[j] = zoneGrid[rr][cc] != nodata;
      if (inDomain[j]) toward[j] = fluxesStack[rr][cc][OppositeDirection(j)];
    }
  }
  const NeighbourFluxSum sum = SumNeighbourFluxes(dt, inDomain, toward, fluxesStack[r][c]);
  const double qIn = sum.inflow * 1000.0 / area;
  double qOut = sum.outflow * 1000.0 / area;
  double S = surfaceStorageGrid[r][c];
  double masses[10] = {};
  for (int t = 1; t <= tracerCount; ++t) {
    TracerState& state = tracerStates[static_cast<std::size_t>(t)];
    double concentration[9];
    for (int j = 0; j <= 8; ++j) {
      const int rr = r + kDirectionRowOffset[j], cc = c + kDirectionColumnOffset[j];
      concentration[j] = inDomain[j] || j == 0 ? tracerConcentrationCopies[t][rr][cc] : 0.0;
    }
    const double M = SumNeighbourTracerFlux(dt, inDomain, toward, concentration);
    state.fluxGrid[r][c] = M;
    const double ck = state.storageGrid[r][c];
    masses[t] = ck * S + (M / area - ck * qOut);
  }
  S = S + qIn - qOut;
  if (S < 0.0) {
    qOut += S;
    S = 0.0;
  }
  qInGrid[r][c] = qIn;
  qOutGrid[r][c] = qOut;
  const bool river = riverWidthGrid[r][c] > 0.0 && riverDepthGrid[r][c] > 0.0;
  for (int t = 1; t <= tracerCount; ++t) {
    double& ck = tracerStates[static_cast<std::size_t>(t)].storageGrid[r][c];
    ck = S > 0.0 ? masses[t] / S : 0.0;
    if (river) {
      tracerConcQDGrids[t][r][c] += ck * S;
      ck = 0.0;
    } else {
      tracerConcQDGrids[t][r][c] = 0.0;
    }
  }
  if (river) {
    directflowGrid[r][c] += S;
    S = 0.0;
    headGrid[r][c] = 0.0;
  } else {
    directflowGrid[r][c] = 0.0;
    headGrid[r][c] = S / 1000.0;
  }
  surfaceStorageGrid[r][c] = S;
}

void surfaceroutingclass::PostUpdateRows(double dt) {
  const double toMetres = cellsize * cellsize / 1000.0;
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    int c0 = 1, c1 = 0;
    OwnColumnRange(r, c0, c1);
    for (int c = c0; c <= c1; ++c)
      if (MarkedOwnCell(r, c)) {
        double* fluxes = fluxesStack[r][c];
        LimitOutflow(fluxes, surfaceStorageGrid[r][c] * toMetres, dt);
        const int main = static_cast<int>(velocityStack[r][c][0]);
        double total = 0.0;
        for (int j = 1; j <= 8; ++j) total += fluxes[j];
        fluxes[0] = main >= 1 && main <= 8 ? fluxes[main] : total;
        fluxesGrid[r][c] = fluxes[0];
      }
  }
  MPIExchangeStackHalo(gridIndices[kFluxes]);
  if (tracerCount > 0) CopyTracerConcentrations();
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    int c0 = 1, c1 = 0;
    OwnColumnRange(r, c0, c1);
    for (int c = c0; c <= c1; ++c)
      if (MarkedOwnCell(r, c)) PostUpdateCell(r, c, dt);
  }
}

void surfaceroutingclass::EndSubStep() {
  for (int r = firstRow; r <= lastRow; ++r) {
    int c0 = 1, c1 = 0;
    OwnColumnRange(r, c0, c1);
    for (int c = c0; c <= c1; ++c) {
      if (!IsOwnCell(r, c)) continue;
      // A level or a depth that is no longer a number would flow on into the soil model and
      // the routing; the first such cell stops the run (decided with the other processes).
      if (!std::isfinite(headGrid[r][c]) || !std::isfinite(surfaceStorageGrid[r][c]) ||
          !std::isfinite(directflowGrid[r][c]))
        RecordNonFiniteDepth(r, c);
      const bool river = riverWidthGrid[r][c] > 0.0 && riverDepthGrid[r][c] > 0.0;
      for (int t = 1; t <= tracerCount; ++t) {
        double& ck = tracerStates[static_cast<std::size_t>(t)].storageGrid[r][c];
        tracerStorageGrids[t][r][c] = ck;
        ck = 0.0;
        if (river) {
          const double q = directflowGrid[r][c];
          tracerConcQDGrids[t][r][c] = q > 0.0 ? tracerConcQDGrids[t][r][c] / q : 0.0;
        }
      }
      const int code = static_cast<int>(zoneGrid[r][c]);
      const int zone = code >= 0 && code < static_cast<int>(ZoneRankTable->size())
                           ? (*ZoneRankTable)[static_cast<std::size_t>(code)]
                           : 0;
      if (statStorage && zone >= 1) statStorage->AddValue(r, c, zone, surfaceStorageGrid[r][c], 1.0);
    }
  }
}

// Method 6: every routing step solves the levels implicitly; what the surface of a sub-basin
// lost in the step goes to its river cells in proportion to their inflow.
void surfaceroutingclass::RunRoutingStepsMethod6(double T) {
  subTimeStep = minSubTimeStep;
  double elapsed = 0.0, dtPrev = minSubTimeStep;
  int i = 0;
  ClearSubbasinSums(0);
  // The face coefficients of the first routing step read the neighbours' levels of this
  // call, not those the halo rows kept from the last one.
  ExchangeGridHalos(*this, {headGrid, headOldGrid});
  while (T - 0.5 * minSubTimeStep > elapsed) {
    ChainSubbasinSums(zonesDepthStart, [&] { SumSubbasinDepths(zonesDepthStart, false); });
    ComputeFaceRoughness();
    ExchangeGridHalos(*this, {roughnessXGrid, roughnessYGrid});
    int j = 0;
    double cmax = 0.0;
    do {
      ++j;
      ExchangeGridHalos(*this, {headGrid, headOldGrid});
      const double change = IterateHeads(j, subTimeStep);
      patient::Allreduce(&change, &cmax, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    } while (j < maxIterVelocity && cmax > maxErrVelocity);
    ExchangeHeadsAndFluxes();
    ComputeFluxesAndVelocities();
    if (i == 0) {
      const double mine = GetStableTimeStep();
      double sMin = mine;
      patient::Allreduce(&mine, &sMin, 1, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
      const RoutingStepLength chosen = ChooseRoutingStep(T, sMin, minSubTimeStep, maxSubTimeStep);
      subTimeStep = chosen.length;
    }
    ChainSubbasinSums(zonesDepthEnd, [&] { SumSubbasinDepths(zonesDepthEnd, true); });
    ChainSubbasinSums(zonesRiverInflow, [&] { SumRiverInflow(dtPrev); });
    const int n = zoneCount;
    for (int s = 1; s <= n; ++s) {
      const auto ss = static_cast<std::size_t>(s);
      storageLoss[ss] = std::max(0.0, 1000.0 * (zonesDepthStart[ss].sx - zonesDepthEnd[ss].sx));
    }
    PostUpdateMethod6(dtPrev);
    ExchangeHeadsAndFluxes();
    elapsed += subTimeStep;
    dtPrev = subTimeStep;
    ClearSubbasinSums(1);
    ++i;
  }
  routingStepsOfLastCall = i;
}

void surfaceroutingclass::ClearSubbasinSums(int first) {
  for (std::vector<ZoneRecord>* sums : {&zonesDepthStart, &zonesDepthEnd, &zonesRiverInflow})
    for (std::size_t s = static_cast<std::size_t>(first); s < sums->size(); ++s) (*sums)[s].n = (*sums)[s].sx = 0.0;
}

// Collective. Each process continues the running sums of the process before it (the bands
// follow the rank order) and the last one hands the totals to all: the sums are those of one
// process adding every cell in grid order, whatever the number of processes.
void surfaceroutingclass::ChainSubbasinSums(std::vector<ZoneRecord>& sums, const std::function<void()>& addOwn) {
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const int count = static_cast<int>(sums.size());
  std::vector<double>& buffer = chainBuffer;
  buffer.resize(2 * sums.size());
  auto pack = [&] {
    for (int s = 0; s < count; ++s) {
      buffer[2 * static_cast<std::size_t>(s)] = sums[static_cast<std::size_t>(s)].n;
      buffer[2 * static_cast<std::size_t>(s) + 1] = sums[static_cast<std::size_t>(s)].sx;
    }
  };
  auto unpack = [&] {
    for (int s = 0; s < count; ++s) {
      sums[static_cast<std::size_t>(s)].n = buffer[2 * static_cast<std::size_t>(s)];
      sums[static_cast<std::size_t>(s)].sx = buffer[2 * static_cast<std::size_t>(s) + 1];
    }
  };
  constexpr int kTag = 934;
  if (mpiRank > 0) {
    patient::Recv(buffer.data(), 2 * count, MPI_DOUBLE, mpiRank - 1, kTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    unpack();
  }
  addOwn();
  pack();
  if (mpiRank < size - 1) MPI_Send(buffer.data(), 2 * count, MPI_DOUBLE, mpiRank + 1, kTag, MPI_COMM_WORLD);
  patient::Bcast(buffer.data(), 2 * count, MPI_DOUBLE, size - 1, MPI_COMM_WORLD);
  unpack();
}

void surfaceroutingclass::SumSubbasinDepths(std::vector<ZoneRecord>& sums, bool clampAtZero) {
  for (int r = firstRow; r <= lastRow; ++r)
    for (int c = 1; c <= ncols; ++c) {
      if (!IsOwnCell(r, c)) continue;
      const int s = SubbasinOf(r, c);
      if (s < 1 || s > zoneCount) continue;
      const double d = headGrid[r][c] - elevationGrid[r][c];
      sums[static_cast<std::size_t>(s)].n += 1.0;
      sums[static_cast<std::size_t>(s)].sx += clampAtZero ? std::max(d, 0.0) : d;
    }
}

void surfaceroutingclass::SumRiverInflow(double dt) {
  for (int r = firstRow; r <= lastRow; ++r)
    for (int c = 1; c <= ncols; ++c) {
      if (!IsOwnCell(r, c) || !IsRiverCell(r, c)) continue;
      const int s = SubbasinOf(r, c);
      if (s < 1 || s > zoneCount) continue;
      zonesRiverInflow[static_cast<std::size_t>(s)].n += 1.0;
      zonesRiverInflow[static_cast<std::size_t>(s)].sx +=
          1000.0 * fluxesStack[r][c][0] * dt / (CellSizeX(r, c) * CellSizeY(r, c));
    }
}

void surfaceroutingclass::PostUpdateMethod6(double dt) {
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!IsOwnCell(r, c)) continue;
      if (IsRiverCell(r, c)) {
        const int s = SubbasinOf(r, c);
        const bool counted = s >= 1 && s <= zoneCount;
        const double inflow = counted ? zonesRiverInflow[static_cast<std::size_t>(s)].sx : 0.0;
        const double share = inflow > 0.0 ? storageLoss[static_cast<std::size_t>(s)] / inflow : 0.0;
        directflowGrid[r][c] +=
            share * std::fabs(fluxesStack[r][c][0]) * 1000.0 * dt / (CellSizeX(r, c) * CellSizeY(r, c));
        // Without inflow the sub-basin's surface lost only what fell on its river cells (their
        // level is held at the terrain): each keeps its own, which no share would hand on.
        if (counted && !(inflow > 0.0)) directflowGrid[r][c] += surfaceStorageGrid[r][c];
      } else {
        directflowGrid[r][c] = 0.0;
      }
      const double h = std::max(headGrid[r][c], elevationGrid[r][c]);
      headGrid[r][c] = headOldGrid[r][c] = h;
      surfaceStorageGrid[r][c] = std::max(0.0, 1000.0 * (h - elevationGrid[r][c]));
    }
  }
}

int surfaceroutingclass::RunTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) {
  if (moduleFlag == 0) return 0;
  teilmodellklasse::RunTimeStep(hour, day, month, year);
  const double T = SubStepLength();
  stepFailureCode = 0;
  stepFailureMessage.clear();
  StartSubStep();
  CaptureRoutingStart();
  if (flowPathMethod != 6) MarkOwnCells();

  if (flowPathMethod == 6) {
    RunRoutingStepsMethod6(T);
  } else {
    subTimeStep = minSubTimeStep;
    double elapsed = 0.0;
    int i = 0, refreshStep = 0, nsteps = 1;
    // The solve of a cell reads its neighbours' depths only under methods 3 to 5; the fluxes it
    // reads across the band's edge are exchanged after they are limited (PostUpdateRows).
    const bool solveReadsDepths = flowPathMethod >= 3;
    while (T - 0.5 * minSubTimeStep > elapsed) {
      if (solveReadsDepths) ExchangeGridHalos(*this, {headGrid});
      SolveRows(i, refreshStep, static_cast<int>(day), static_cast<int>(month), static_cast<int>(year));
      if (i == 0) {
        // A cell fails on its land use and the call's date, the same in every routing step: the
        // first step's failures are all there are, agreed together with the stable step.
        int size = 1;
        MPI_Comm_size(MPI_COMM_WORLD, &size);
        const double mine[2] = {GetStableTimeStep(), static_cast<double>(stepFailureCode != 0 ? mpiRank : size)};
        double agreed[2] = {mine[0], mine[1]};
        patient::Allreduce(mine, agreed, 2, MPI_DOUBLE, MPI_MIN, MPI_COMM_WORLD);
        if (agreed[1] < size) ThrowRecordedFailure();
        const double sMin = agreed[0];
        const RoutingStepLength chosen = ChooseRoutingStep(T, sMin, minSubTimeStep, maxSubTimeStep);
        subTimeStep = chosen.length;
        nsteps = chosen.count;
      }
      if (i == refreshStep) refreshStep = static_cast<int>(std::floor(i + nsteps / (T / maxSubTimeStep)));
      PostUpdateRows(subTimeStep);
      elapsed += subTimeStep;
      ++i;
    }
    routingStepsOfLastCall = i;
  }
  AddLateralFlows();
  EndSubStep();
  ThrowRecordedFailure();
  AddZoneInput();
  return 1;
}

}  // namespace kalmo

// One groundwater sub-step: leakage, the start heads (layer 1 from the soil model), the
// transmissivities, the solution of every layer by SOR or the line solver with the change agreed
// over all processes, the flows, "baseflow" for the soil model and the cell balances.

#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include "framework/diagnostics_log.h"
#include "framework/halo_exchange.h"
#include "framework/patient_wait.h"
#include "lateral/groundwater_line_solver.h"
#include "lateral/gwflowclass.h"

namespace kalmo {

GroundwaterBand gwflowclass::Band() const {
  GroundwaterBand b;
  b.nrows = nrows;
  b.ncols = ncols;
  b.rowBegin = firstRow - 1;
  b.rowEnd = lastRow;
  b.zone = zoneFlat.data();
  b.region = regionFlat.Empty() ? nullptr : regionFlat.data();
  b.rank = mpiRank;
  b.glacier = glacierFlat.Empty() ? nullptr : glacierFlat.data();
  b.cellSizeX = cellSizeXFlat.Empty() ? nullptr : cellSizeXFlat.data();
  b.cellSizeY = cellSizeYFlat.Empty() ? nullptr : cellSizeYFlat.data();
  b.cellSize = cellsize;
  b.nodata = nodata;
  b.moduleSwitch = moduleFlag;
  return b;
}

GroundwaterLayer gwflowclass::LayerView(int k) {
  Layer& l = layers[static_cast<std::size_t>(k)];
  GroundwaterLayer v;
  v.head = l.own[kHead].data();
  v.headOld = l.own[kHeadOld].data();
  v.headPrev = l.own[kHeadPrev].data();
  v.headIter = l.own[kHeadIter].data();
  v.top = l.own[kUpperLimit].data();
  v.thickness = l.thickness.data();
  v.effectiveThickness = k == 1 && !effectiveThickness.Empty() ? effectiveThickness.data() : nullptr;
  v.kx = l.kx.data();
  v.ky = l.ky.data();
  v.storage = l.storage.data();
  // The line solver fills and drains every layer with its own coefficient.
  v.storageTop = method == 2 ? l.storage.data() : layers[1].storage.data();
  v.fixHead = l.fixHead.data();
  v.fixFlux = l.fixFlux.data();
  v.leakageBelow = k < layerCount ? l.own[kLeakage].data() : nullptr;
  v.leakageAbove = k > 1 ? layers[static_cast<std::size_t>(k - 1)].own[kLeakage].data() : nullptr;
  v.tx = l.own[kTx].data();
  v.ty = l.own[kTy].data();
  v.flowX = l.own[kFlowX].data();
  v.flowY = l.own[kFlowY].data();
  v.fluxHead = fluxHeadsSet ? l.fluxHead.data() : nullptr;
  return v;
}

void gwflowclass::ExchangeHeads(int k) {
  Layer& l = layers[static_cast<std::size_t>(k)];
  ExchangeGridHalos(*this, {l.own[kHead].Matrix(), l.own[kHeadOld].Matrix(), l.own[kHeadPrev].Matrix()});
}

void gwflowclass::StartSubstep(int k) {
  Layer& l = layers[static_cast<std::size_t>(k)];
  double* h = l.own[kHead].data();
  double* hOld = l.own[kHeadOld].data();
  double* hPrev = l.own[kHeadPrev].data();
  double* hIter = l.own[kHeadIter].data();
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!OwnCell(r, c) || Glacier(r, c) >= 1.0) continue;
      const std::size_t i = static_cast<std::size_t>((r - 1) * ncols + c - 1);
      hPrev[i] = hOld[i];
      if (k == 1) {
        h[i] = hIter[i] = hOld[i] = SurfaceWaterHead(r, c);
      } else {
        hIter[i] = hOld[i] = h[i];
      }
      DecayTracers(k, r, c);
    }
  }
  ExchangeHeads(k);
}

void gwflowclass::ComputeTransmissivities() {
  const GroundwaterBand band = Band();
  for (int k = 1; k <= layerCount; ++k) kalmo::ComputeTransmissivities(band, LayerView(k));
}

double gwflowclass::SorSweep(int k) {
  const GroundwaterBand band = Band();
  const GroundwaterLayer layer = LayerView(k);
  SorSettings settings;
  settings.alpha = alpha;
  settings.dt = SubstepSeconds();
  settings.sorParameter = perCellRelaxation ? 0.0 : sorParameter;
  // Red cells read only black heads and black cells only red ones: with the halo exchanged
  // after each half every process computes exactly the heads of one process. A half changes
  // the heads of its colour, and only in the first sweep of a sub-step the old heads of its
  // fixed-head cells, which the neighbours read; nothing else it writes is read across the
  // band's edge.
  Layer& l = layers[static_cast<std::size_t>(k)];
  auto exchangeChanged = [&] {
    if (firstSweepOfSubstep) {
      ExchangeGridHalos(*this, {l.own[kHead].Matrix(), l.own[kHeadOld].Matrix()});
    } else {
      ExchangeGridHalos(*this, {l.own[kHead].Matrix()});
    }
  };
  const SweepResult red = kalmo::SorSweep(band, layer, settings, rowScratch.data(), 0);
  exchangeChanged();
  const SweepResult black = kalmo::SorSweep(band, layer, settings, rowScratch.data(), 1);
  exchangeChanged();
  relaxationSum = red.relaxationSum + black.relaxationSum;
  relaxationCount = red.relaxationCount + black.relaxationCount;
  LogGuardedOnce(red.guardedCells + black.guardedCells);
  return std::max(red.maxChange, black.maxChange);
}

double gwflowclass::LineSolverSweep(int k) {
  const int threads = std::max(1, omp_get_max_threads());
  const std::size_t size = static_cast<std::size_t>(threads) * static_cast<std::size_t>(LineSolverWorkSize(ncols));
  if (lineWork.size() < size) lineWork.assign(size, 0.0);
  const GroundwaterBand band = Band();
  GroundwaterLayer layer = LayerView(k);
  const double dt = SubstepSeconds();
  // The rows exchange explicitly: a sub-step beyond the stable limit of that exchange is cut
  // into pieces, the same on every process, each starting from the heads the last one left.
  const double rate = LineSolverRowExchangeRate(band, layer);
  double agreed = rate;
  patient::Allreduce(&rate, &agreed, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  const int pieces = LineSolverPieces(agreed, dt);
  if (pieces >= kMaxLineSolverPieces && !piecesCappedLogged) {
    piecesCappedLogged = true;
    *log << "WARNING: " << moduleName << ": layer " << k << " would need more than " << kMaxLineSolverPieces
         << " line-solver pieces per sub-step of " << dt << " s to stay stable (reported once)"
         << "[end-entry]";
  }
  double change = -std::numeric_limits<double>::infinity();
  long guarded = 0;
  if (lineInflow.size() <= static_cast<std::size_t>(k)) lineInflow.resize(static_cast<std::size_t>(k) + 1);
  FlatGrid& inflow = lineInflow[static_cast<std::size_t>(k)];
  if (firstSweepOfSubstep || inflow.Empty()) inflow.Allocate(extFirst, extLast, nrows, ncols, 0.0);
  for (int p = 0; p < pieces; ++p) {
    if (p > 0) {
      Layer& l = layers[static_cast<std::size_t>(k)];
      Exchange(l.own[kHead]);
      if (pieceStart.Empty()) pieceStart.Allocate(extFirst, extLast, nrows, ncols, nodata);
      const std::size_t from = static_cast<std::size_t>(std::max(1, firstRow - 1) - 1) * ncols;
      const std::size_t to = static_cast<std::size_t>(std::min(nrows, lastRow + 1)) * ncols;
      std::copy(l.own[kHead].data() + from, l.own[kHead].data() + to, pieceStart.data() + from);
      layer.headOld = pieceStart.data();
    }
    long cells = 0;
    change = std::max(change,
                      kalmo::LineSolverSweep(band, layer, dt / pieces, lineWork.data(), threads, cells, inflow.data()));
    if (p == 0) guarded = cells;
  }
  LogGuardedOnce(guarded);
  return change;
}

void gwflowclass::LogGuardedOnce(long cells) {
  if (cells <= 0) return;
  guardedCells += cells;
  if (guardedLogged) return;
  guardedLogged = true;
  *log << "WARNING: " << moduleName << ": " << cells
       << " cell(s) without storage coefficient and without conductance to a neighbour: their heads are kept "
          "(reported once)"
       << "[end-entry]";
}

long gwflowclass::CountOscillations(int k) {
  Layer& l = layers[static_cast<std::size_t>(k)];
  const OscillationCount o = kalmo::CountOscillations(Band(), l.own[kHead].data(), l.own[kHeadOld].data(),
                                                      l.own[kHeadPrev].data(), maxError, rowScratch.data());
  oscillationSum = o.sum;
  oscillationMax = o.maximum;
  nonFiniteHeads = o.nonFinite;
  firstNonFiniteHead = o.firstNonFinite;
  return o.count;
}

void gwflowclass::ComputeFlows() {
  const GroundwaterBand band = Band();
  for (int k = 1; k <= layerCount; ++k) kalmo::ComputeFlows(band, LayerView(k));
}

bool gwflowclass::HasNonFiniteHead(int k) const {
  const Layer& l = layers[static_cast<std::size_t>(k)];
  const GroundwaterBand band = Band();
  const double* head = l.own[kHead].data();
  bool found = false;
#pragma omp parallel for schedule(runtime) reduction(|| : found)
  for (int r = band.rowBegin; r < band.rowEnd; ++r) {
    for (int c = 0; c < band.ncols; ++c) {
      const int i = band.Index(r, c);
      if (band.Own(i) && !std::isfinite(head[i])) found = true;
    }
  }
  return found;
}

void gwflowclass::StopOnNonFiniteHead(int k) {
  CountOscillations(k);
  double sums[1] = {static_cast<double>(nonFiniteHeads)};
  double totals[1] = {0};
  patient::Allreduce(sums, totals, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  double mine =
      firstNonFiniteHead >= 0 ? -static_cast<double>(firstNonFiniteHead) : -std::numeric_limits<double>::infinity();
  double agreed = 0;
  patient::Allreduce(&mine, &agreed, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  const long first = static_cast<long>(-agreed);
  Fatal(*log, kNonFiniteHeadCode, "in modul ", moduleName, ": the head of layer ", k, " is not finite at cell (row ",
        first / ncols + 1, ", column ", first % ncols + 1, ") after the sub-step of ", currentYear, "-", currentMonth,
        "-", currentDay, " ", currentHour, " h (", static_cast<long>(totals[0]), " cell(s) of the layer)");
}

void gwflowclass::IterateLayer(int k) {
  Layer& l = layers[static_cast<std::size_t>(k)];
  ExchangeGridHalos(*this, {l.own[kFlowX].Matrix(), l.own[kFlowY].Matrix(), l.own[kTx].Matrix(), l.own[kTy].Matrix()});
  relaxationSum = 0;
  relaxationCount = 0;
  const bool logLine =
      logInterval == 1 ||
      (logInterval > 1 && (currentHour + static_cast<std::int64_t>(std::trunc(stepEndShift))) % logInterval == 0);
  // The start of the sub-step has exchanged the heads, and each SOR sweep exchanges what it
  // changes; the line solver reads its neighbours' heads at the start of the sub-step only.
  int sweeps = 0;
  nonFiniteAgreed = false;
  iterations = kalmo::IterateLayerAgreed(
      method, maxIterations, maxError, kSweepsPerConvergenceTest,
      [&] {
        firstSweepOfSubstep = ++sweeps == 1;
        return method == 1 ? SorSweep(k) : LineSolverSweep(k);
      },
      [&](double local) {
        // Whether any head went NaN or infinite rides on the convergence test, so every
        // process stops alike without a message more; such a change ends the iteration.
        const double mine[2] = {local, HasNonFiniteHead(k) ? 1.0 : 0.0};
        double agreed[2] = {local, 0.0};
        patient::Allreduce(mine, agreed, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        nonFiniteAgreed = agreed[1] > 0.0;
        return nonFiniteAgreed ? -std::numeric_limits<double>::infinity() : agreed[0];
      },
      lastChange);

  if (method != 1 && method != 2) {
    // Without a solver no convergence test carries the check: one agreement of its own.
    const int mine = HasNonFiniteHead(k) ? 1 : 0;
    int any = 0;
    patient::Allreduce(&mine, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    nonFiniteAgreed = any != 0;
  }
  if (nonFiniteAgreed) StopOnNonFiniteHead(k);

  if (!logLine) return;
  // The oscillation figures serve the log line alone: agreed over the processes only for it.
  if (method == 1) {
    const long count = CountOscillations(k);
    // Count, sum and maximum of every process in one round, combined in process order.
    const double mine[3] = {static_cast<double>(count), oscillationSum, oscillationMax};
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    std::vector<double> all(3 * static_cast<std::size_t>(size));
    patient::Allgather(mine, 3, MPI_DOUBLE, all.data(), 3, MPI_DOUBLE, MPI_COMM_WORLD);
    double total = 0, sum = 0, maximum = 0;
    for (int p = 0; p < size; ++p) {
      total += all[3 * static_cast<std::size_t>(p)];
      sum += all[3 * static_cast<std::size_t>(p) + 1];
      maximum = std::max(maximum, all[3 * static_cast<std::size_t>(p) + 2]);
    }
    oscillationCount = static_cast<long>(total);
    oscillationSum = sum;
    oscillationMax = maximum;
  }
  std::ostringstream text;
  text << "GWlevel " << k << ", MPI-rank " << mpiRank << ", Steps ";
  if (method == 1) {
    const double factor = perCellRelaxation
                              ? (relaxationCount > 0 ? relaxationSum / static_cast<double>(relaxationCount) : 0.0)
                              : sorParameter;
    text << iterations << " err " << lastChange << ", SOR " << factor << ", osc. at " << oscillationCount
         << " points (av: " << (oscillationCount < 1 ? 0.0 : oscillationSum / static_cast<double>(oscillationCount))
         << ", max " << oscillationMax << ")";
  } else {
    text << iterations;
  }
  *log << text.str() << "[end-entry]";
}

int gwflowclass::RunTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) {
  if (moduleFlag == 0) return 0;
  currentHour = hour;
  currentDay = day;
  currentMonth = month;
  currentYear = year;
  const GroundwaterBand band = Band();
  CopyChangingInputs();

  // Leakage between the layers from the heads of the previous sub-step.
  for (int k = 1; k < layerCount; ++k) {
    Layer& l = layers[static_cast<std::size_t>(k)];
    kalmo::ComputeLeakage(band, LayerView(k), LayerView(k + 1), l.kolmation.data(), l.own[kLeakage].data());
  }
  for (int k = 1; k <= layerCount; ++k) StartSubstep(k);
  // The soil model has set layer 1's concentrations under its columns and radioactive tracers
  // have decayed: the neighbours' values the mixing reads come from their processes.
  ExchangeTracers();

  // Frozen or thawed ground thins layer 1.
  if (frozenSoil || thawDepth) {
    if (effectiveThickness.Empty()) effectiveThickness.Allocate(extFirst, extLast, nrows, ncols, nodata);
    double* out = effectiveThickness.data();
    const double* b = layers[1].thickness.data();
#pragma omp parallel for schedule(runtime)
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (!OwnCell(r, c)) continue;
        const std::size_t i = static_cast<std::size_t>((r - 1) * ncols + c - 1);
        const double z =
            frozenSoil ? (frozenSoil[r] ? frozenSoil[r][c] : nodata) : (thawDepth[r] ? thawDepth[r][c] : nodata);
        if (!(z > nodata)) {
          out[i] = b[i];
        } else if (frozenSoil) {
          out[i] = std::max(0.0, b[i] - z * frozenDepthScaling);
        } else {
          out[i] = std::min(b[i], -z);
        }
      }
    }
    Exchange(effectiveThickness);
  }

  ComputeTransmissivities();
  fluxHeadsSet = false;
  for (int k = 1; k <= layerCount; ++k) IterateLayer(k);
  if (method == 1) {
    // The iteration stops with a residual: each cell's storage change is taken from the fluxes
    // at the last iterate, so that the water the balance books is the water the heads hold.
    // The last sweep has exchanged the halo heads.
    for (int k = 1; k <= layerCount; ++k) {
      Layer& l = layers[static_cast<std::size_t>(k)];
      if (l.fluxHead.Empty()) l.fluxHead.Allocate(extFirst, extLast, nrows, ncols, nodata);
      ConserveLayerWater(band, LayerView(k), alpha, SubstepSeconds(), l.fluxHead.data());
    }
    fluxHeadsSet = true;
  }
  // The SOR sweeps leave the halo heads current; the line solver does not.
  if (method != 1) {
    for (int k = 1; k <= layerCount; ++k) Exchange(layers[static_cast<std::size_t>(k)].own[kHead]);
  }
  ComputeFlows();
  for (int k = 1; k <= layerCount; ++k) {
    Layer& l = layers[static_cast<std::size_t>(k)];
    ExchangeGridHalos(*this, {l.own[kHead].Matrix(), l.own[kFlowX].Matrix(), l.own[kFlowY].Matrix()});
  }

  // Base flow: what layer 1 lost to its neighbours and the layer below, for the soil model.
  const double dt = SubstepSeconds();
  {
    const double* h = layers[1].own[kHead].data();
    const double* hOld = layers[1].own[kHeadOld].data();
    const double* s = layers[1].storage.data();
#pragma omp parallel for schedule(runtime)
    for (int r = firstRow; r <= lastRow; ++r) {
      if (!baseflow[r]) continue;
      for (int c = 1; c <= ncols; ++c) {
        if (!OwnCell(r, c)) continue;
        const std::size_t i = static_cast<std::size_t>((r - 1) * ncols + c - 1);
        baseflow[r][c] = Glacier(r, c) < 1.0 ? (hOld[i] - h[i]) * s[i] / dt : 0.0;
      }
    }
  }

  for (int k = 1; k <= layerCount; ++k) {
    Layer& l = layers[static_cast<std::size_t>(k)];
    const bool solved = method == 2 && static_cast<std::size_t>(k) < lineInflow.size() &&
                        !lineInflow[static_cast<std::size_t>(k)].Empty();
    ComputeWaterBalance(band, LayerView(k), dt, l.own[kBalance].data(),
                        solved ? lineInflow[static_cast<std::size_t>(k)].data() : nullptr);
    MixLayerTracers(k);
    double* h = l.own[kHead].data();
#pragma omp parallel for schedule(runtime)
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (OwnRegion(r, c) && !(zoneGrid && zoneGrid[r] && zoneGrid[r][c] != nodata)) {
          h[static_cast<std::size_t>((r - 1) * ncols + c - 1)] = nodata;
        }
      }
    }
  }
  AddBalanceTerms(dt);
  AppendControlRow();
  return 1;
}

void gwflowclass::SumBalanceTerms() {
  if (moduleFlag == 0) return;
  for (auto* v : {&balanceLateral, &balanceLower, &balanceBaseflow}) v->Allocate(extFirst, extLast, nrows, ncols, 0.0);
}

double gwflowclass::BalanceTerm(const FlatGrid& v, int r, int c) const {
  if (v.Empty() || r < std::max(1, firstRow) || r > std::min(nrows, lastRow) || c < 1 || c > ncols || !OwnCell(r, c))
    return 0.0;
  return v.data()[static_cast<std::size_t>((r - 1) * ncols + c - 1)];
}

void gwflowclass::AddBalanceTerms(double dt) {
  if (balanceLateral.Empty()) return;
  const GroundwaterBand band = Band();
  FlatGrid ignored;
  for (int k = 1; k <= layerCount; ++k) {
    // Layer 1 is the soil model's groundwater: its change is the "baseflow" the soil takes.
    if (k == 1) ignored.Allocate(extFirst, extLast, nrows, ncols, 0.0);
    // The line solver's own fluxes: it takes the rows across at their start heads.
    const bool solved = method == 2 && static_cast<std::size_t>(k) < lineInflow.size() &&
                        !lineInflow[static_cast<std::size_t>(k)].Empty();
    AccumulateLayerExchange(band, LayerView(k), dt, balanceLateral.data(),
                            k == 1 ? ignored.data() : balanceLower.data(),
                            solved ? lineInflow[static_cast<std::size_t>(k)].data() : nullptr);
  }
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    if (!baseflow[r]) continue;
    for (int c = 1; c <= ncols; ++c) {
      if (!OwnCell(r, c)) continue;
      balanceBaseflow.data()[static_cast<std::size_t>((r - 1) * ncols + c - 1)] += baseflow[r][c] * dt * 1000.0;
    }
  }
}

}  // namespace kalmo

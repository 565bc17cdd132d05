/*
 * Advances the heads of groundwater layers on a band of grid rows and derives flows, balances and
 * tracer mixing from them. The transmissivities come first: a cell stores the values of its east
 * and south faces only, and sweep, balance and mixing read the west and north faces from the
 * neighbours. The sweep then iterates the heads, and a conserving step can recompute them from the
 * fluxes. Tracer mixing also needs the flow directions, so the flows must be computed before it.
 * Loops run over rows in parallel and write only to their own cells, apart from per-row sums that
 * are added up afterwards.
 */
#include "lateral/groundwater_kernels.h"

#include <algorithm>
#include <cmath>

namespace kalmo {

namespace {

constexpr double kConfinedMargin = 0.01;  // m above the top before a layer counts as confined

double Clamp1(double x) { return std::clamp(x, -1.0, 1.0); }

// An optional grid can be missing as a whole (null) or in single cells (nodata); both mean that
// nothing is prescribed.
bool Present(const double* grid, int i, double nodata) { return grid != nullptr && grid[i] != nodata; }

double EffectiveThickness(const GroundwaterLayer& layer, int i) {
  return layer.effectiveThickness ? layer.effectiveThickness[i] : layer.thickness[i];
}

// Saturated thickness; `strict` chooses h > top + margin (else >=) as the confined test.
double SaturatedThickness(const GroundwaterLayer& layer, int i, bool strict) {
  // Under the limit the thickness follows the head: with top 10, effective thickness 20 and head 8
  // it is 8 - 10 + 20 = 18. It falls to zero or below once the head is that far under the top,
  // which InterfaceTransmissivity treats as dry.
  const double limit = layer.top[i] + kConfinedMargin;
  const bool confined = strict ? layer.head[i] > limit : layer.head[i] >= limit;
  return confined ? layer.thickness[i] : layer.head[i] - layer.top[i] + EffectiveThickness(layer, i);
}

// Transmissivity between cell i and its neighbour j (j < 0: beyond the grid) from the cell
// values of conductivity k, with the upwind rule for dry sides.
double InterfaceTransmissivity(const GroundwaterBand& band, const GroundwaterLayer& layer, const double* k, int i,
                               int j, bool strictOwn) {
  const double f = band.GlacierFraction(i);
  double tc = f > 0.0 ? 0.0 : k[i] * SaturatedThickness(layer, i, strictOwn);
  // The test j >= 0 must come first, since the others index the grid with j. A neighbour that
  // fails any of them leaves tn at 0, and the face is closed.
  const bool partner = j >= 0 && band.ValidZone(j) && band.SameZoneRule(i, j);
  double tn = 0.0;
  if (partner && !(band.GlacierFraction(j) > 0.0)) tn = k[j] * SaturatedThickness(layer, j, false);
  // A dry side borrows the wet side's value when the wet side has the higher head, so water can
  // enter a dry cell but none is drawn out of it. The head of j is read only after tn > 0 has
  // shown that j is a real partner.
  if (tc <= 0.0) tc = (tn > 0.0 && layer.head[i] < layer.head[j] && k[i] > 0.0 && f == 0.0) ? tn : 0.0;
  if (tn <= 0.0 && partner) {
    tn = (tc > 0.0 && layer.head[i] > layer.head[j] && k[j] > 0.0 && band.GlacierFraction(j) == 0.0) ? tc : 0.0;
  }
  // The harmonic mean lets the tighter side dominate: 10 and 40 give 2 * 400 / 50 = 16. With a
  // borrowed value both sides are equal and the mean is that value; with one side at 0 the face is
  // closed.
  return tc + tn > 0.0 ? 2.0 * tc * tn / (tc + tn) : 0.0;
}

}  // namespace

// Head difference that drives leakage, positive upward and limited to 1 m either way. u is the
// lower head, v the upper head and t the top of the lower layer. If the lower layer is not full
// and its head is not above the upper one, the drop counts only down to t: u = 5, v = 8.4, t = 8
// gives -0.4, and v = 7 gives 0. Otherwise it is u - v, so 10 against 9.5 gives 0.5.
double LeakageDrive(double u, double v, double t) {
  if (u <= v && u < t) {
    const double d = t - v;
    return d > 0.0 ? 0.0 : Clamp1(d);
  }
  return Clamp1(u - v);
}

void ComputeLeakage(const GroundwaterBand& band, const GroundwaterLayer& upper, const GroundwaterLayer& lower,
                    const double* kolmation, double* leakage) {
#pragma omp parallel for schedule(runtime)
  for (int r = band.rowBegin; r < band.rowEnd; ++r) {
    for (int c = 0; c < band.ncols; ++c) {
      const int i = band.Index(r, c);
      // Cells of other ranks keep the value they have; owned cells that are not solved get 0, so
      // no stale leakage enters a later sum.
      if (!band.OwnedByRank(i)) continue;
      leakage[i] = band.Solved(i) ? LeakageDrive(lower.head[i], upper.head[i], lower.top[i]) * kolmation[i] : 0.0;
    }
  }
}

void ComputeTransmissivities(const GroundwaterBand& band, const GroundwaterLayer& layer) {
#pragma omp parallel for schedule(runtime)
  for (int r = band.rowBegin; r < band.rowEnd; ++r) {
    for (int c = 0; c < band.ncols; ++c) {
      const int i = band.Index(r, c);
      if (!band.Solved(i)) {
        // The zeros matter to the neighbours as well, which read these entries as their west and
        // north faces.
        layer.tx[i] = 0.0;
        layer.ty[i] = 0.0;
        continue;
      }
      // An index of -1 yields a transmissivity of 0 at the grid edge. SorSweep depends on that: it
      // uses tx[i] and ty[i] without an edge test of its own.
      const int east = c + 1 < band.ncols ? i + 1 : -1;
      const int south = r + 1 < band.nrows ? i + band.ncols : -1;
      layer.tx[i] = InterfaceTransmissivity(band, layer, layer.kx, i, east, true);
      layer.ty[i] = InterfaceTransmissivity(band, layer, layer.ky, i, south, false);
    }
  }
}

// One relaxation sweep of the implicit head equation, updating the heads in place; with onlyColour
// >= 0 it handles just that colour. Transmissivities, leakage and old heads are inputs that stay
// fixed meanwhile, except that fixed-head cells have their old heads overwritten. rowScratch is
// indexed by grid row, so it must reach up to rowEnd.
SweepResult SorSweep(const GroundwaterBand& band, const GroundwaterLayer& layer, const SorSettings& s,
                     double* rowScratch, int onlyColour) {
  const double nodata = band.nodata;
  const double alpha = s.alpha;
  // A positive parameter is one relaxation factor for the whole layer; anything else makes each
  // cell derive its own from its last two iterates.
  const bool perCell = !(s.sorParameter > 0.0);
  // The neutral start of a maximum. It is returned as it is when no cell was updated, for instance
  // if all are fixed or unsolved.
  double maxChange = -std::numeric_limits<double>::infinity();
  long count = 0;
  long guarded = 0;
  // Cleared before the colour loop, because both colours add to the same row entry.
  for (int r = band.rowBegin; r < band.rowEnd; ++r) rowScratch[r] = 0.0;
  // Red cells (r + c even) first, then black: a cell reads only heads of the other colour, so no
  // thread reads a value another thread is writing.
  for (int colour = 0; colour < 2; ++colour) {
    if (onlyColour >= 0 && colour != onlyColour) continue;
#pragma omp parallel for schedule(runtime) reduction(max : maxChange) reduction(+ : count, guarded)
    for (int r = band.rowBegin; r < band.rowEnd; ++r) {
      // The row's relaxation factors summed here and stored once: neighbouring rows belong to
      // other threads, and a store per cell into their shared cache line would serialise them.
      double rowFactors = 0.0;
      // Picks the first column of the colour: in row 3, colour 0 starts at c = 1, as 3 + 1 is
      // even.
      for (int c = (r + colour) % 2; c < band.ncols; c += 2) {
        const int i = band.Index(r, c);
        if (!band.Solved(i)) continue;
        double* h = layer.head;
        if (Present(layer.fixHead, i, nodata)) {
          // With the same value at all three times, the cell shows no change between steps that
          // could count as an oscillation. Leaving here also keeps it out of maxChange.
          h[i] = layer.headOld[i] = layer.headPrev[i] = layer.fixHead[i];
          continue;
        }
        const double dx = band.Dx(i);
        const double dy = band.Dy(i);
        const int n = i - band.ncols, w = i - 1, e = i + 1, so = i + band.ncols;
        const bool hasN = r > 0, hasS = r + 1 < band.nrows, hasW = c > 0, hasE = c + 1 < band.ncols;
        // Conductance of a face is its width over the distance between centres, times
        // transmissivity: dx = 100, dy = 50 and ty = 3 give 6.
        const double cn = hasN ? dx / dy * layer.ty[n] : 0.0;
        const double cs = dx / dy * layer.ty[i];
        const double cw = hasW ? dy / dx * layer.tx[w] : 0.0;
        const double ce = dy / dx * layer.tx[i];
        const double ct = cn + cs + cw + ce;
        // Weights the neighbour's old and current head: alpha = 1 is fully implicit, 0.5 takes the
        // mean. For a missing neighbour the cell's own head stands in, so no index outside the
        // grid is read; its conductance is 0 and the term vanishes.
        auto value = [&](bool exists, int j) {
          return exists ? (1.0 - alpha) * layer.headOld[j] + alpha * h[j] : h[i];
        };
        const double hOld = layer.headOld[i];
        // Decided by the head at the start of the step, not by the iterate, so the coefficient
        // cannot flip between sweeps and upset convergence.
        const bool aboveTop = hOld >= layer.top[i];
        const double storage = aboveTop ? layer.storage[i] : layer.storageTop[i];
        double q = (Present(layer.fixFlux, i, nodata) ? layer.fixFlux[i] : 0.0) + storage * hOld / s.dt;
        // Leakage is positive upward: what comes through the bottom is a gain, what leaves through
        // the top a loss.
        if (layer.leakageBelow) q += layer.leakageBelow[i];
        if (layer.leakageAbove) q -= layer.leakageAbove[i];
        const double area = dx * dy;
        const double denominator = alpha * ct + area * storage / s.dt;
        if (!(denominator != 0.0) || !std::isfinite(denominator)) {
          ++guarded;  // no storage and no conductance: nothing determines the head, keep it
          continue;
        }
        // The cell's water balance solved for its new head. With alpha = 1, area * storage / dt =
        // 1, an old head of 10, no other sources and four neighbours at 12 with conductance 1
        // each, it is (10 + 48) / 5 = 11.6.
        const double hNew = (area * q + cn * value(hasN, n) + cs * value(hasS, so) + cw * value(hasW, w) +
                             ce * value(hasE, e) - (1.0 - alpha) * hOld * ct) /
                            denominator;
        const double hCur = h[i];
        const double change = hNew - hCur;
        // Measures the unrelaxed change. Cells that began the step at or above their top count a
        // fifth, so 0.05 m there weighs like 0.01 m elsewhere in the convergence measure.
        maxChange = std::max(maxChange, aboveTop ? std::fabs(change) / 5.0 : std::fabs(change));
        if (perCell) {
          const double p = layer.headIter[i];
          double factor = 1.0;
          if (p != hCur) {
            // Compares the proposed change with the last one. After a step of 0.4, a further 0.2
            // gives 1.5 and speeds the cell up, -0.2 gives 0.5 and damps it, and 0.8 gives 3,
            // capped at 2. A ratio of zero or less leaves the factor at 1, as does an unchanged
            // head, which would otherwise divide by zero.
            const double ratio = change / (hCur - p) + 1.0;
            if (ratio > 0.0) factor = std::min(2.0, ratio);
          }
          h[i] = hCur + factor * change;
          // Must store the head from before this update, because the next sweep needs the step
          // between the two iterates.
          layer.headIter[i] = hCur;
          rowFactors += factor;
          ++count;
        } else {
          // At exactly 1 the new head is stored directly, without the rounding of hCur + (hNew -
          // hCur).
          h[i] = s.sorParameter == 1.0 ? hNew : hCur + s.sorParameter * change;
        }
      }
      rowScratch[r] += rowFactors;
    }
  }
  SweepResult result;
  result.maxChange = maxChange;
  result.relaxationCount = count;
  result.guardedCells = guarded;
  // Adding the rows in fixed order makes the sum independent of the number of threads, which a
  // floating-point reduction would not.
  for (int r = band.rowBegin; r < band.rowEnd; ++r) result.relaxationSum += rowScratch[r];
  return result;
}

// Finds cells whose head reverses direction from one step to the next by more than maxError both
// times. With maxError 0.01, heads of 10.00, 10.05 and 10.02 give d = 0.05 and m = -0.03, so the
// cell counts with 0.03. A steady rise or a small wobble does not count.
OscillationCount CountOscillations(const GroundwaterBand& band, const double* head, const double* headOld,
                                   const double* headPrev, double maxError, double* rowScratch) {
  long count = 0, nonFinite = 0;
  long firstNonFinite = std::numeric_limits<long>::max();
  double maximum = 0.0;
  const double e = maxError;
#pragma omp parallel for schedule(runtime) reduction(max : maximum) reduction(+ : count, nonFinite) \
    reduction(min : firstNonFinite)
  for (int r = band.rowBegin; r < band.rowEnd; ++r) {
    rowScratch[r] = 0.0;
    for (int c = 0; c < band.ncols; ++c) {
      const int i = band.Index(r, c);
      if (!band.Own(i)) continue;
      // Counted separately because a NaN fails both comparisons below and would otherwise go
      // unnoticed. The minimum reduction gives the lowest such index whichever thread finds it.
      if (!std::isfinite(head[i])) {
        ++nonFinite;
        firstNonFinite = std::min(firstNonFinite, static_cast<long>(i));
      }
      const double m = head[i] - headOld[i];
      const double d = headOld[i] - headPrev[i];
      if ((d > e && m < -e) || (d < -e && m > e)) {
        ++count;
        rowScratch[r] += std::fabs(m);
        maximum = std::max(maximum, std::fabs(m));
      }
    }
  }
  OscillationCount result;
  result.count = count;
  result.maximum = maximum;
  result.nonFinite = nonFinite;
  result.firstNonFinite = nonFinite > 0 ? firstNonFinite : -1;
  for (int r = band.rowBegin; r < band.rowEnd; ++r) result.sum += rowScratch[r];
  return result;
}

// Flow per unit of face area, positive to the east and south: heads 12 and 11, kx 5 and a spacing
// of 100 give 0.05. A neighbour outside the model area yields nodata; the grid edge or a fully
// glaciated neighbour yields 0. MixTracers uses only the sign and the nodata mark and takes its
// volumes from the transmissivities.
void ComputeFlows(const GroundwaterBand& band, const GroundwaterLayer& layer) {
  const double* h = layer.FluxHead();
#pragma omp parallel for schedule(runtime)
  for (int r = band.rowBegin; r < band.rowEnd; ++r) {
    for (int c = 0; c < band.ncols; ++c) {
      const int i = band.Index(r, c);
      if (!band.Own(i)) continue;
      if (band.GlacierFraction(i) >= 1.0) {
        layer.flowX[i] = layer.flowY[i] = 0.0;
        continue;
      }
      double fx = 0.0;
      if (c + 1 < band.ncols) {
        const int e = i + 1;
        if (!band.ValidZone(e)) {
          fx = band.nodata;
        } else if (band.GlacierFraction(e) < 1.0) {
          fx = (h[i] - h[e]) * layer.kx[i] / band.Dx(i);
        }
      }
      double fy = 0.0;
      if (r + 1 < band.nrows) {
        const int so = i + band.ncols;
        if (!band.ValidZone(so)) {
          fy = band.nodata;
        } else if (band.GlacierFraction(so) < 1.0) {
          fy = (h[i] - h[so]) * layer.ky[i] / band.Dy(i);
        }
      }
      layer.flowX[i] = fx;
      layer.flowY[i] = fy;
    }
  }
}

// Lateral inflow per unit area (m) over the sub-step from the four neighbours at the flux heads,
// summed directly rather than as the difference of two storage totals, which would lose the
// small terms against the stored water. A neighbour outside the model area has no
// transmissivity towards the cell (its flow is nodata); it is skipped before its head is read.
static double LateralInflow(const GroundwaterBand& band, const GroundwaterLayer& layer, int r, int c, int i,
                            double dt) {
  const double dx = band.Dx(i);
  const double dy = band.Dy(i);
  const double* h = layer.FluxHead();
  double inflow = 0.0;
  auto side = [&](int j, double t, double d) {
    if (!band.ValidZone(j)) return;
    // Face width cancels against one side of the cell's area, which leaves the second division by
    // d. A head 1 m higher at d = 100 with t = 50 and dt = 1 adds 0.005 m.
    inflow += (h[j] - h[i]) / d * t * dt / d;
  };
  const bool hasN = r > 0, hasS = r + 1 < band.nrows, hasW = c > 0, hasE = c + 1 < band.ncols;
  const int n = i - band.ncols, so = i + band.ncols, w = i - 1, e = i + 1;
  // North and west read the neighbour's entry, the same face value that the neighbour uses for its
  // south and east side.
  if (hasN) side(n, layer.ty[n], dy);
  if (hasS) side(so, layer.ty[i], dy);
  if (hasE) side(e, layer.tx[i], dx);
  if (hasW) side(w, layer.tx[w], dx);
  return inflow;
}

// The storage coefficient the solvers used: below its top a layer fills and drains with that
// of layer 1, and a balance with S_k there would report a converged step as an error.
static double SolverStorage(const GroundwaterLayer& layer, int i) {
  // Tests the old head, as SorSweep does, so both pick the same coefficient even if the head
  // crossed the top during the step.
  return layer.headOld[i] >= layer.top[i] || !layer.storageTop ? layer.storage[i] : layer.storageTop[i];
}

// Net inflow per unit area (m) of a solved cell in the sub-step: from its neighbours at the flux
// heads, its fixed flux and the leakage from the layers above and below.
static double NetInflow(const GroundwaterBand& band, const GroundwaterLayer& layer, int r, int c, int i, double dt) {
  double inflow = LateralInflow(band, layer, r, c, i, dt);
  if (Present(layer.fixFlux, i, band.nodata)) inflow += layer.fixFlux[i] * dt;
  if (layer.leakageAbove) inflow -= layer.leakageAbove[i] * dt;
  if (layer.leakageBelow) inflow += layer.leakageBelow[i] * dt;
  return inflow;
}

// Replaces the iterated head by the one that follows from the fluxes, so the change in storage
// matches the net inflow even where the iteration stopped short of convergence.
void ConserveLayerWater(const GroundwaterBand& band, const GroundwaterLayer& layer, double alpha, double dt,
                        double* fluxHead) {
  // One row more on either side, clipped to the grid, since LateralInflow reads the flux heads of
  // the rows above and below. The heads of those rows must be up to date beforehand.
  const int first = std::max(0, band.rowBegin - 1);
  const int last = std::min(band.nrows, band.rowEnd + 1);
#pragma omp parallel for schedule(runtime)
  for (int r = first; r < last; ++r) {
    for (int c = 0; c < band.ncols; ++c) {
      const int i = band.Index(r, c);
      fluxHead[i] = alpha == 1.0 ? layer.head[i] : (1.0 - alpha) * layer.headOld[i] + alpha * layer.head[i];
    }
  }
  // The copy differs only in its flux heads. They must be a separate grid from layer.head: the
  // loop below overwrites heads while neighbouring cells still need the fluxes of the iterated
  // ones.
  GroundwaterLayer moved = layer;
  moved.fluxHead = fluxHead;
#pragma omp parallel for schedule(runtime)
  for (int r = band.rowBegin; r < band.rowEnd; ++r) {
    for (int c = 0; c < band.ncols; ++c) {
      const int i = band.Index(r, c);
      if (!band.Solved(i) || Present(layer.fixHead, i, band.nodata)) continue;
      const double storage = SolverStorage(layer, i);
      // Without storage the cell cannot hold what the fluxes leave over; the iterate stays.
      if (!(storage > 0.0) || !std::isfinite(storage)) continue;
      // An inflow of 0.03 m at a storage coefficient of 0.15 raises the head by 0.2 m.
      layer.head[i] = layer.headOld[i] + NetInflow(band, moved, r, c, i, dt) / storage;
    }
  }
}

// Writes the balance error in mm, positive where more water was stored than flowed in: a rise of
// 0.2 m at storage 0.15 is 0.03 m, and against an inflow of 0.029 m that leaves 1 mm. `applied`,
// if given, holds the inflow per unit area in m and replaces the flux computation.
void ComputeWaterBalance(const GroundwaterBand& band, const GroundwaterLayer& layer, double dt, double* balance,
                         const double* applied) {
#pragma omp parallel for schedule(runtime)
  for (int r = band.rowBegin; r < band.rowEnd; ++r) {
    for (int c = 0; c < band.ncols; ++c) {
      const int i = band.Index(r, c);
      if (!band.OwnedByRank(i)) continue;
      if (!band.Solved(i)) {
        balance[i] = 0.0;
        continue;
      }
      double inflow = 0.0;
      if (applied) {
        // The line solver moves no water between the layers.
        inflow = applied[i];
        if (Present(layer.fixFlux, i, band.nodata) && !Present(layer.fixHead, i, band.nodata)) {
          inflow += layer.fixFlux[i] * dt;
        }
      } else {
        inflow = LateralInflow(band, layer, r, c, i, dt);
        if (layer.leakageAbove) inflow -= layer.leakageAbove[i] * dt;
        if (layer.leakageBelow) inflow += layer.leakageBelow[i] * dt;
      }
      const double storage = SolverStorage(layer, i);
      balance[i] = ((layer.head[i] - layer.headOld[i]) * storage - inflow) * 1000.0;
    }
  }
}

// Mixes the water stored at the start with the six exchanges of the sub-step. Results go to
// `mixed` while `conc` stays untouched, because neighbours still read it; this also makes the
// result independent of the order of cells.
void MixTracers(const GroundwaterBand& band, const GroundwaterLayer& layer, double dt, const double* storageFirst,
                const TracerMixing* tracers, int tracerCount, double* water) {
  const double nodata = band.nodata;
#pragma omp parallel for schedule(runtime)
  for (int r = band.rowBegin; r < band.rowEnd; ++r) {
    for (int c = 0; c < band.ncols; ++c) {
      const int i = band.Index(r, c);
      if (!band.Own(i)) continue;
      if (!band.Solved(i)) {
        for (int t = 0; t < tracerCount; ++t) tracers[t].mixed[i] = tracers[t].conc[i];
        continue;
      }
      const double dx = band.Dx(i);
      const double dy = band.Dy(i);
      const double* h = layer.FluxHead();
      const double hOld = layer.headOld[i];
      // Below the top the thickness shrinks with the head: top 10, thickness 20 and head 8 leave
      // 18 m. With 100 m cells and a coefficient of 0.2 that stores 10000 * 0.2 * 18 = 36000 m3.
      const double bs = hOld >= layer.top[i] ? layer.thickness[i] : hOld - layer.top[i] + layer.thickness[i];
      const double stored = dx * dy * storageFirst[i] * std::max(0.0, bs);
      // The six exchanges of the sub-step (m3, positive into the cell), 0 where the partner is
      // beyond the grid, outside the model area or its flow is nodata; `from` the cell whose
      // water moves.
      double volume[6] = {0, 0, 0, 0, 0, 0};
      int from[6] = {i, i, i, i, i, i};
      const bool hasN = r > 0, hasS = r + 1 < band.nrows, hasW = c > 0, hasE = c + 1 < band.ncols;
      const int n = i - band.ncols, so = i + band.ncols, w = i - 1, e = i + 1;
      if (hasN && band.ValidZone(n) && layer.flowY[n] != nodata) {
        volume[0] = (h[n] - h[i]) / dy * layer.ty[n] * dx * dt;
        // The neighbour's south flow is positive when water moves from it into this cell.
        // Otherwise `from` stays at i, so water that leaves carries the cell's own concentration.
        if (layer.flowY[n] > 0.0) from[0] = n;
      }
      if (hasE && band.ValidZone(e) && layer.flowX[i] != nodata) {
        volume[1] = (h[e] - h[i]) / dx * layer.tx[i] * dy * dt;
        if (!(layer.flowX[i] > 0.0)) from[1] = e;
      }
      if (hasS && band.ValidZone(so) && layer.flowY[i] != nodata) {
        volume[2] = (h[so] - h[i]) / dy * layer.ty[i] * dx * dt;
        if (!(layer.flowY[i] > 0.0)) from[2] = so;
      }
      if (hasW && band.ValidZone(w) && layer.flowX[w] != nodata) {
        volume[3] = (h[w] - h[i]) / dx * layer.tx[w] * dy * dt;
        if (layer.flowX[w] > 0.0) from[3] = w;
      }
      // Leakage is positive upward: the layer above gains what this one loses to it.
      const bool upward = layer.leakageAbove && !(layer.leakageAbove[i] < 0.0);
      const bool fromBelow = layer.leakageBelow && layer.leakageBelow[i] >= 0.0;
      if (layer.leakageAbove) volume[4] = -layer.leakageAbove[i] * dx * dy * dt;
      if (layer.leakageBelow) volume[5] = layer.leakageBelow[i] * dx * dy * dt;
      double total = stored;
      for (double v : volume) total += v;
      if (water) water[i] = total;
      for (int t = 0; t < tracerCount; ++t) {
        const TracerMixing& m = tracers[t];
        const double s = m.conc[i];
        double mass = stored * s;
        for (int d = 0; d < 4; ++d) mass += volume[d] * m.conc[from[d]];
        if (layer.leakageAbove) mass += volume[4] * (upward ? s : m.concAbove[i]);
        if (layer.leakageBelow) mass += volume[5] * (fromBelow ? m.concBelow[i] : s);
        // For example, 100 m3 at 2 and 25 m3 at 6 give (200 + 150) / 125 = 2.8. A cell left with
        // no water gets 0, which avoids dividing by zero.
        m.mixed[i] = total > 0.0 ? mass / total : 0.0;
      }
    }
  }
}

// Adds the sub-step to running totals in mm, so the caller has to clear both grids before the
// first one. Fixed-head and unsolved cells are passed over, and leakage is not part of `lateral`.
void AccumulateLayerExchange(const GroundwaterBand& band, const GroundwaterLayer& layer, double dt, double* lateral,
                             double* stored, const double* applied) {
  const double nodata = band.nodata;
#pragma omp parallel for schedule(runtime)
  for (int r = band.rowBegin; r < band.rowEnd; ++r) {
    for (int c = 0; c < band.ncols; ++c) {
      const int i = band.Index(r, c);
      if (!band.Solved(i) || (layer.fixHead && layer.fixHead[i] != nodata)) continue;
      // `applied` holds an inflow already summed over the sub-step, so it is not multiplied by dt;
      // the fixed flux is a rate and is.
      double inflow = applied ? applied[i] : LateralInflow(band, layer, r, c, i, dt);
      if (layer.fixFlux && layer.fixFlux[i] != nodata) inflow += layer.fixFlux[i] * dt;
      const double storage = SolverStorage(layer, i);
      lateral[i] += inflow * 1000.0;
      stored[i] += (layer.head[i] - layer.headOld[i]) * storage * 1000.0;
    }
  }
}

}  // namespace kalmo

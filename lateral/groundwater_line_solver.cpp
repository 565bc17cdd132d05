#include "lateral/groundwater_line_solver.h"

#include <omp.h>

#include <algorithm>
#include <cmath>

namespace kalmo {

namespace {

bool Present(const double* grid, int i, double nodata) { return grid != nullptr && grid[i] != nodata; }

// Cell i is solved in a system: own, valid zone, not fully glaciated.
bool Active(const GroundwaterBand& band, int i) { return band.Solved(i); }

bool HasTransmissivity(const GroundwaterBand& band, const GroundwaterLayer& layer, int r, int c) {
  const int i = band.Index(r, c);
  return layer.tx[i] > 0.0 || layer.ty[i] > 0.0 || (c >= 1 && layer.tx[i - 1] > 0.0) ||
         (r >= 1 && layer.ty[i - band.ncols] > 0.0);
}

// Whether the neighbour j of cell i couples to it at all.
bool Couples(const GroundwaterBand& band, int i, int j) {
  return band.ValidZone(j) && band.GlacierValue(j) != 1.0 && band.SameZoneRule(i, j);
}

double KnownHead(const GroundwaterLayer& layer, int i, double nodata) {
  return Present(layer.fixHead, i, nodata) ? layer.fixHead[i] : layer.head[i];
}

// Cells of a system: active, free and with transmissivity.
bool InSystem(const GroundwaterBand& band, const GroundwaterLayer& layer, int r, int c) {
  const int i = band.Index(r, c);
  return Active(band, i) && !Present(layer.fixHead, i, band.nodata) && HasTransmissivity(band, layer, r, c);
}

}  // namespace

double LineSolverRowExchangeRate(const GroundwaterBand& band, const GroundwaterLayer& layer) {
  const int ncols = band.ncols;
  double rate = 0.0;
#pragma omp parallel for schedule(runtime) reduction(max : rate)
  for (int r = band.rowBegin; r < band.rowEnd; ++r) {
    for (int c = 0; c < ncols; ++c) {
      if (!InSystem(band, layer, r, c)) continue;
      const int p = band.Index(r, c);
      const double s = layer.storage[p];
      // Without storage no cut of the step helps: such a cell is solved as it is.
      if (!(s > 0.0)) continue;
      double coupling = 0.0;
      if (r >= 1 && Couples(band, p, p - ncols)) coupling += layer.ty[p - ncols] / (band.Dy(p) * band.Dy(p - ncols));
      if (r + 1 < band.nrows && Couples(band, p, p + ncols))
        coupling += layer.ty[p] / (band.Dy(p) * band.Dy(p + ncols));
      rate = std::max(rate, coupling / s);
    }
  }
  return rate;
}

int LineSolverPieces(double rate, double dt) {
  const double pieces = std::ceil(rate * dt);
  if (!(pieces > 1.0)) return 1;
  return pieces >= kMaxLineSolverPieces ? kMaxLineSolverPieces : static_cast<int>(pieces);
}

bool SolveTridiagonal(int m, double* sub, double* diag, double* sup, double* rhs, double* x) {
  if (m <= 0) return true;
  if (diag[0] == 0.0) return false;
  for (int j = 1; j < m; ++j) {
    const double w = sub[j] / diag[j - 1];
    diag[j] -= w * sup[j - 1];
    rhs[j] -= w * rhs[j - 1];
    if (diag[j] == 0.0 || !std::isfinite(diag[j])) return false;
  }
  x[m - 1] = rhs[m - 1] / diag[m - 1];
  for (int j = m - 2; j >= 0; --j) x[j] = (rhs[j] - sup[j] * x[j + 1]) / diag[j];
  return true;
}

double LineSolverSweep(const GroundwaterBand& band, const GroundwaterLayer& layer, double dt, double* work,
                       int workThreads, long& guardedCells, double* inflow) {
  const double nodata = band.nodata;
  const int ncols = band.ncols;
  double maxChange = -std::numeric_limits<double>::infinity();
  long guarded = 0;
#pragma omp parallel for schedule(runtime) reduction(max : maxChange) reduction(+ : guarded)
  for (int r = band.rowBegin; r < band.rowEnd; ++r) {
    const int thread = omp_get_thread_num();
    if (thread >= workThreads) continue;  // caller gave too little work space; cannot happen when sized right
    double* sub = work + static_cast<long>(thread) * LineSolverWorkSize(ncols);
    double* diag = sub + ncols;
    double* sup = diag + ncols;
    double* rhs = sup + ncols;
    double* x = rhs + ncols;
    double* h = layer.head;
    const double* hOld = layer.headOld;
    int c = 0;
    while (c < ncols) {
      const int i = band.Index(r, c);
      const bool fixed = Present(layer.fixHead, i, nodata);
      if (fixed) h[i] = layer.fixHead[i];
      const bool transmissive = HasTransmissivity(band, layer, r, c);
      if (!fixed && Active(band, i) && transmissive) {
        // Segment from c to the right over active, free, transmissive cells of the same zone rule.
        int end = c + 1;
        while (end < ncols) {
          const int j = band.Index(r, end);
          if (!Active(band, j) || Present(layer.fixHead, j, nodata) || !HasTransmissivity(band, layer, r, end) ||
              !band.SameZoneRule(i, j))
            break;
          ++end;
        }
        const int m = end - c;
        // The couplings along the row and the fluxes across it of segment cell p.
        auto couplings = [&](int col, int p, double& west, double& east, double& north, double& south) {
          west = east = north = south = 0.0;
          if (col >= 1 && Couples(band, p, p - 1)) west = layer.tx[p - 1] / band.Dx(p - 1);
          if (col + 1 < ncols && Couples(band, p, p + 1)) east = layer.tx[p] / band.Dx(p + 1);
          if (r >= 1 && Couples(band, p, p - ncols)) {
            const int q = p - ncols;
            north = layer.ty[q] / band.Dy(p) * (hOld[p] - hOld[q]) / band.Dy(q);
          }
          if (r + 1 < band.nrows && Couples(band, p, p + ncols)) {
            const int q = p + ncols;
            south = layer.ty[p] / band.Dy(p) * (hOld[q] - hOld[p]) / band.Dy(q);
          }
        };
        // A neighbour whose head enters the right-hand side as known.
        auto known = [&](int q) { return Present(layer.fixHead, q, nodata) || !band.OwnedByRank(q); };
        for (int k = 0; k < m; ++k) {
          const int col = c + k;
          const int p = band.Index(r, col);
          const double dxp = band.Dx(p);
          const double s = layer.storage[p];
          double west, east, north, south;
          couplings(col, p, west, east, north, south);
          diag[k] = -dxp * s / dt - west - east;
          rhs[k] = dxp * (-s * h[p] / dt - south + north - (Present(layer.fixFlux, p, nodata) ? layer.fixFlux[p] : 0));
          sub[k] = west;
          sup[k] = east;
          // Known heads next to the system move to the right-hand side.
          // A fixed neighbour contributes its fixed value even before the row pass reaches it.
          if (col >= 1 && known(p - 1)) {
            sub[k] = 0.0;
            rhs[k] -= west * KnownHead(layer, p - 1, nodata);
          }
          if (col + 1 < ncols && known(p + 1)) {
            sup[k] = 0.0;
            rhs[k] -= east * KnownHead(layer, p + 1, nodata);
          }
        }
        if (SolveTridiagonal(m, sub, diag, sup, rhs, x)) {
          // The water each cell's equation took from its neighbours, before the heads change.
          for (int k = 0; inflow && k < m; ++k) {
            const int col = c + k;
            const int p = band.Index(r, col);
            double west, east, north, south;
            couplings(col, p, west, east, north, south);
            // Outside the segment a neighbour enters only as a known head; otherwise its
            // coupling stands on the diagonal alone, as a neighbour at head 0.
            const double hw = k > 0 ? x[k - 1] : (col >= 1 && known(p - 1) ? KnownHead(layer, p - 1, nodata) : 0.0);
            const double he =
                k + 1 < m ? x[k + 1] : (col + 1 < ncols && known(p + 1) ? KnownHead(layer, p + 1, nodata) : 0.0);
            inflow[p] += dt * ((west * (hw - x[k]) + east * (he - x[k])) / band.Dx(p) + south - north);
          }
          for (int k = 0; k < m; ++k) {
            const int p = band.Index(r, c + k);
            maxChange = std::max(maxChange, std::fabs(x[k] - h[p]));
            h[p] = x[k];
          }
        } else {
          guarded += m;  // singular system (no storage, no coupling): heads kept
        }
        c = end;
        continue;
      }
      // Isolated cell: a fixed flux fills or drains its storage alone. Fixed heads stay fixed and
      // cells of other processes or outside the model are left alone.
      if (!fixed && Active(band, i) && !transmissive && Present(layer.fixFlux, i, nodata)) {
        const double s = layer.storage[i];
        if (s != 0.0) {
          h[i] += layer.fixFlux[i] * dt / s;
        } else {
          ++guarded;
        }
      }
      ++c;
    }
  }
  guardedCells = guarded;
  return maxChange;
}

}  // namespace kalmo

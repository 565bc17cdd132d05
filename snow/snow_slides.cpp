// Snow slides and deposition (see snow_slides.h).

#include "snow/snow_slides.h"

#include <algorithm>
#include <vector>

#include "snow/glacier_kernels.h"

namespace kalmo::snow {

// The limit falls linearly from maxDepositionFactor on flat ground to 0 at maxDepositionSlope:
// with 60 degrees and 500 mm, a slope of 15 gives 0.75 * 500 = 375 mm.
double MaxDeposition(double slope, double maxDepositionSlope, double maxDepositionFactor) {
  if (maxDepositionSlope <= slope) return 0.0;
  return std::max(0.0, (1.0 - slope / maxDepositionSlope) * maxDepositionFactor);
}

void ElevationOrder(int nrows, int ncols, double nodata, GridMatrix zone, GridMatrix elevation, GridMatrix orderRow,
                    GridMatrix orderCol) {
  struct Cell {
    int r, c;
    double z;
  };
  std::vector<Cell> cells;
  for (int r = 1; r <= nrows; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (zone[r][c] != nodata) cells.push_back({r, c, elevation[r][c]});
    }
  }
  std::stable_sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) { return a.z < b.z; });
  // Reading the ascending order from the back gives the highest cell first. The loops below test
  // the zone as the collecting loops did, so `next` advances once per collected cell and cannot
  // run past the end.
  auto next = cells.rbegin();
  for (int r = 1; r <= nrows; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (zone[r][c] == nodata) {
        orderRow[r][c] = nodata;
        orderCol[r][c] = nodata;
      } else {
        orderRow[r][c] = next->r;
        orderCol[r][c] = next->c;
        ++next;
      }
    }
  }
}

namespace {

// Adds a depth A to a snow store, keeping its liquid share.
void TakeUp(double A, double& total, double& solid, double& liquid) {
  const double T = total;
  // A store of 100 with 10 liquid that takes up 50 becomes 150 with 15 liquid. An empty store has
  // no share to keep, so the deposit counts as solid.
  if (T > 0.0) {
    total = T + A;
    liquid = liquid * (T + A) / T;
    solid = total - liquid;
  } else {
    liquid = 0.0;
    total = A;
    solid = A;
  }
}

// Releases the fraction f of a snow store.
double Release(double f, double weight, double& total, double& solid, double& liquid) {
  const double T = total;
  // The store loses its own depth unweighted, while the returned mass is scaled by the weight:
  // with T 200, f 0.1 and weight 0.5 the store falls to 180 and 10 is returned.
  const double released = T * f * weight;
  total = T * (1.0 - f);
  liquid *= T > 0.0 ? total / T : 0.0;
  solid = total - liquid;
  return released;
}

}  // namespace

// Needs the order grids and `maxDeposition` filled beforehand. What arrives is kept in
// `deposition` and `mobileMass` until the last loop adds it to the stores, so a cell releases only
// snow it held before the call.
void RedistributeSlides(const SlideGrids& g, double minSlideSlope, double slideMassFrac) {
  const double nd = g.nodata;
  const bool glacierPart = g.glacierShare && g.glacierTotal;
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = 1; c <= g.ncols; ++c) {
      const double v = g.zone[r][c] == nd ? nd : 0.0;
      g.inputMass[r][c] = v;
      g.mobileMass[r][c] = v;
      g.deposition[r][c] = v;
    }
  }
  const int dr[4] = {-1, 0, 0, 1};
  const int dc[4] = {0, -1, 1, 0};
  for (int sr = 1; sr <= g.nrows; ++sr) {
    for (int sc = 1; sc <= g.ncols; ++sc) {
      if (g.zone[sr][sc] == nd) continue;
      const int r = static_cast<int>(g.orderRow[sr][sc]), c = static_cast<int>(g.orderCol[sr][sc]);
      const double zone = g.zone[r][c];
      const double I = glacierPart ? glacier::ClippedShare(g.glacierShare[r][c]) : 0.0;
      double f[4] = {0, 0, 0, 0};
      double F = 0.0;
      for (int i = 0; i < 4; ++i) {
        const int rr = r + dr[i], cc = c + dc[i];
        if (rr < 1 || rr > g.nrows || cc < 1 || cc > g.ncols || g.zone[rr][cc] != zone) continue;
        f[i] = g.fraction[i][r][c];
        F += f[i];
      }
      if (F > 0.0) {
        // Rescaling spreads the share of excluded neighbours over the others, so no mass is lost
        // at a zone border: fractions 0.2 and 0.6 become 0.25 and 0.75.
        for (double& x : f) x /= F;
      }
      const double S = g.total[r][c];
      const double G = glacierPart ? g.glacierTotal[r][c] : 0.0;
      double o = 0.0;
      if ((S > 0.0 || G > 0.0) && g.slope[r][c] >= minSlideSlope) {
        double input = 0.0;
        if (I < 1.0 && S > 0.0) input = Release(slideMassFrac, 1.0 - I, g.total[r][c], g.solid[r][c], g.liquid[r][c]);
        if (glacierPart && g.glacierSolid && G > 0.0 && I > 0.0) {
          input += Release(slideMassFrac, I, g.glacierTotal[r][c], g.glacierSolid[r][c], g.glacierLiquid[r][c]);
        }
        g.inputMass[r][c] = input;
        o = input;
      } else {
        g.inputMass[r][c] = 0.0;
      }
      if (!(F > 0.0)) {
        // Without a receiving neighbour the release stays here, on top of what came from above,
        // and the last loop turns it back into snow of this cell.
        g.mobileMass[r][c] += o;
        continue;
      }
      o += g.mobileMass[r][c];
      g.mobileMass[r][c] = 0.0;
      for (int i = 0; i < 4; ++i) {
        if (!(f[i] > 0.0)) continue;
        const int rr = r + dr[i], cc = c + dc[i];
        double d = g.deposition[rr][cc] + o * f[i];
        const double limit = g.maxDeposition[rr][cc];
        // With a limit of 40, a deposition of 30 and 25 arriving, 15 stays mobile for this
        // neighbour to pass on at its own turn.
        if (d > limit) {
          g.mobileMass[rr][cc] += d - limit;
          d = limit;
        }
        g.deposition[rr][cc] = d;
      }
    }
  }
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = 1; c <= g.ncols; ++c) {
      if (g.zone[r][c] == nd) continue;
      const double h = glacierPart ? glacier::ClippedShare(g.glacierShare[r][c]) : 0.0;
      const double A = g.deposition[r][c] + g.mobileMass[r][c];
      if (h < 1.0) TakeUp(A, g.total[r][c], g.solid[r][c], g.liquid[r][c]);
      if (h > 0.0 && g.glacierSolid) TakeUp(A, g.glacierTotal[r][c], g.glacierSolid[r][c], g.glacierLiquid[r][c]);
    }
  }
}

}  // namespace kalmo::snow

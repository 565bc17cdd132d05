/*
 * Splits each cell's regression between its own region and up to two foreign ones nearby.
 * MakeRegionWeightGrids runs on every process: it finds or makes the region grid, reads the
 * transition distance, has the caller's ranker count the regions and registers as many grids as
 * that count calls for. GenerateRegionWeights then fills them on rank 0 alone, after which they
 * are scattered and written. Ranking has to precede registration, and filling the scatter, since
 * each step uses what the one before left in the members.
 */
#include "app/region_weights.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "app/control_file_session.h"
#include "framework/diagnostics_log.h"

namespace kalmo {

namespace {

const char* const kNoFreeGrid = "no free grid found in memory (at position ";
// Transition distance used in place of one that is 0 or less.
constexpr double kSmallestTransitionDistance = 0.01;
// The quarter turn of the weighting curve, with the precision the weights were tuned with.
constexpr double kQuarterTurn = 1.5707963;

void FillRows(GridMatrix grid, RowRange rows, int ncols, double value) {
  for (int r = rows.first; r <= rows.last; ++r) std::fill(grid[r] + 1, grid[r] + 1 + ncols, value);
}

}  // namespace

void RegionWeights::MakeRegionWeightGrids(modelobject& s, int& ownGridCount, const RegionRanker& rankRegions) {
  regions = weights1 = regions2 = weights2 = regions3 = weights3 = SetupGrid{};
  regionCount = 0;
  GridTable& table = *s.gridTable;
  const RowRange rows = SetupRows(s);
  GridMatrix zone = table[1].grid;

  const int regionIndex = s.FindGrid("regression_regions");
  if (regionIndex > 0) {
    regions = {regionIndex, table[regionIndex].grid};
  } else {
    regions = RegisterSetupGrid(s, "regression_regions", InternalFileName(table[1].fileName, ".intern.r1"), rows,
                                ownGridCount, kNoFreeGrid, ")\n");
    for (int r = rows.first; r <= rows.last; ++r) {
      for (int c = 1; c <= s.ncols; ++c)
        regions.grid[r][c] = zone && zone[r] && zone[r][c] != s.nodata ? 1.0 : s.nodata;
    }
  }

  {
    ControlFileSession file(s, 28);
    s.FindSection("[region_transition_distance]", true);
    s.ReadValue(transitionDistance, "transition distance (if or if not using a region grid) ");
    file.Close(11);
  }

  regionCount = rankRegions(regions.index, regions.grid);
  const int n = regionCount;

  const std::string regionFile = table[regions.index].fileName;
  auto make = [&](const char* name, const char* suffix, const char* suffixWithoutDot) {
    SetupGrid g = RegisterSetupGrid(s, name, InternalFileName(regionFile, suffix, suffixWithoutDot), rows, ownGridCount,
                                    kNoFreeGrid, ")");
    // Outside the domain the weights hold nodata, also where no process computes them.
    FillRows(g.grid, rows, s.ncols, s.nodata);
    return g;
  };
  weights1 = make("regression_weights1", ".intern.w1", ".intern.rw1");
  // The ranker returns the count on every process, so all of them take the same branches here and
  // below and their collective calls match.
  if (n >= 2) {
    regions2 = make("regression_regions2", ".intern.r2", ".intern.r2");
    weights2 = make("regression_weights2", ".intern.w2", ".intern.w2");
  }
  if (n >= 3) {
    regions3 = make("regression_regions3", ".intern.r3", ".intern.r3");
    weights3 = make("regression_weights3", ".intern.w3", ".intern.w3");
  }

  GenerateRegionWeights(s);

  // Only rank 0 holds computed values so far: the scatter hands out the rows, and the halo
  // exchange then works on the rows just received.
  auto distribute = [&](const SetupGrid& g) {
    s.MPIScatterGrid(g.index);
    s.MPIExchangeGridHalo(g.index);
  };
  distribute(weights1);
  WriteGridOnce(s, weights1.index);
  if (n >= 2) {
    distribute(regions2);
    distribute(weights2);
    WriteGridOnce(s, regions2.index);
    WriteGridOnce(s, weights2.index);
  }
  if (n >= 3) {
    distribute(regions3);
    distribute(weights3);
    WriteGridOnce(s, regions3.index);
    WriteGridOnce(s, weights3.index);
  }
}

void RegionWeights::GenerateRegionWeights(modelobject& s) {
  if (s.mpiRank != 0) return;
  *s.log << "generating region weight grids"
         << "[end-entry]";
  // A distance of 0 would make D zero, and ownWeight divides by it. The other processes have
  // already returned and keep the value they read.
  if (transitionDistance <= 0) transitionDistance = kSmallestTransitionDistance;
  // D counts cells: a distance of 500 with a cell size of 100 gives 5. Below 1, Dint is 0, the
  // window shrinks to the cell itself and the own region keeps the full weight.
  const double D = transitionDistance / s.cellsize;
  const int Dint = static_cast<int>(D);
  const int nrows = s.nrows, ncols = s.ncols, n = regionCount;
  const double nd = s.nodata;
  GridMatrix zone = (*s.gridTable)[1].grid;
  GridMatrix RG = regions.grid, W1 = weights1.grid;
  GridMatrix RG2 = regions2.grid, W2 = weights2.grid, RG3 = regions3.grid, W3 = weights3.grid;

  // Cells outside the domain lose their region before the search starts, because it looks at RG
  // alone and would otherwise take them for foreign neighbours.
  for (int r = 1; r <= nrows; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (zone[r][c] <= nd) RG[r][c] = nd;
    }
  }

  // The weight of the own region from the distance to the nearest foreign cell.
  auto ownWeight = [D](double d1) {
    // Runs from 0.5 at distance 0 to 1 at distance D: with D = 5, a foreign cell 1 away gives 0.6
    // and one 2 away 0.7.
    const double x = d1 / (2 * D) + 0.5;
    return x > 1 ? 1.0 : (x < 0.5 ? 0.5 : x);
  };

#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= nrows; ++r) {
    int first = 0, last = -1;
    ActiveColumns(s, r, first, last);
    for (int c = first; c <= last; ++c) {
      if (zone[r][c] <= nd) {
        for (GridMatrix g : {RG, W1, RG2, W2, RG3, W3}) {
          if (g) g[r][c] = nd;
        }
        continue;
      }
      if (n <= 1) {
        W1[r][c] = 1.0;
        continue;
      }
      const double own = RG[r][c];
      // The distances start at D, so a cell that meets no foreign region gets own weight 1. A 0 in
      // R2 or R3 means that none was found, and it goes into the grids as such.
      double d1 = D, d2 = D, d3 = D, R2 = 0, R3 = 0;
      int p2r = 0, p2c = 0, p3r = 0, p3c = 0;
      for (int rr = std::max(1, r - Dint); rr <= std::min(nrows, r + Dint); ++rr) {
        const int dr = r - rr;
        // Half the width of a circle of radius D at this row: D = 5 and dr = 3 give 4 columns to
        // each side. |dr| never exceeds Dint, so the root exists.
        const int h = static_cast<int>(std::sqrt(D * D - dr * dr));
        for (int cc = std::max(1, c - h); cc <= std::min(ncols, c + h); ++cc) {
          const double k = RG[rr][cc];
          if (k == own || !(k > nd)) continue;
          if (R2 == 0) R2 = k;
          const int dc = c - cc;
          // Cut to whole cells: a diagonal neighbour counts as 1 away, not 1.41.
          const double dist = static_cast<int>(std::sqrt(static_cast<double>(dr * dr + dc * dc)));
          if (k == R2) {
            if (d1 >= dist) {
              d1 = d2 = dist;
              p2r = rr;
              p2c = cc;
            }
          } else if (n >= 3) {
            if (R3 == 0) R3 = k;
            if (k == R3) {
              if (d3 >= dist) {
                d3 = dist;
                p3r = rr;
                p3c = cc;
              }
            } else if (d3 > d2) {
              // Both slots hold other regions by now: this one may replace the farther of the two,
              // here R3 and in the next branch R2, but only when it is strictly nearer.
              if (d3 > dist) {
                R3 = k;
                d3 = dist;
                p3r = rr;
                p3c = cc;
              }
            } else if (d2 > dist) {
              R2 = k;
              d2 = dist;
              p2r = rr;
              p2c = cc;
            }
          }
        }
      }
      double w1 = ownWeight(d1), w2 = 0, w3 = 0;
      if (n == 2) {
        w2 = 1 - w1;
      } else if (R3 > 0) {
        const double e2 = std::sqrt(static_cast<double>((r - p2r) * (r - p2r) + (c - p2c) * (c - p2c)));
        const double e3 = std::sqrt(static_cast<double>((r - p3r) * (r - p3r) + (c - p3c) * (c - p3c)));
        double u1 = D - std::min(e2, e3), u2 = D + e2, u3 = D + e3;
        if (u1 <= 0) u1 = 1;
        if (u2 <= 0) u2 = 1;
        if (u3 <= 0) u3 = 1;
        const double m = std::min({u1, u2, u3});
        // With D = 5 and both foreign regions 1 away, the u values are 4, 6 and 6, m is 4 and
        // shift about 0.075, which gives weights of about 0.488, 0.256 and 0.256. Taking the same
        // shift from each reciprocal widens their relative differences.
        const double shift = (0.9 - 0.5 * std::cos(m / D * kQuarterTurn)) / (2 * D);
        const double v1 = std::max(1 / u1 - shift, 0.0);
        const double v2 = std::max(1 / u2 - shift, 0.0);
        const double v3 = std::max(1 / u3 - shift, 0.0);
        const double sum = v1 + v2 + v3;
        if (sum > 0) {
          w1 = v1 / sum;
          w2 = v2 / sum;
          // Rounding can lift w1 + w2 just above 1; cutting w2 back keeps the remainder w3 from
          // going negative.
          if (w1 + w2 > 1) w2 = 1 - w1;
          w3 = 1 - (w1 + w2);
        } else {
          w2 = 1 - w1;
        }
      } else {
        w2 = R2 > 0 ? 1 - w1 : 0;
      }
      W1[r][c] = w1;
      RG2[r][c] = R2;
      W2[r][c] = w2;
      if (n >= 3) {
        RG3[r][c] = R3;
        W3[r][c] = w3;
      }
    }
  }
  for (int r = 1; r <= nrows; ++r) *s.log << ".";
  *s.log << "[end-entry]";
}

}  // namespace kalmo

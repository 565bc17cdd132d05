// The dynamic glacier list and its yearly update (rank 0, whole grid, one thread).

#include "snow/glacier_list.h"

#include <algorithm>
#include <cmath>

#include "framework/diagnostics_log.h"
#include "snow/glacier_kernels.h"

namespace kalmo {

namespace {

// Keeps the list of glaciers in step with the whole-grid code and share matrices. Build makes one
// entry per glacier code, sizes it by volume-area scaling and fills its elevation bands with
// changeable cells. UpdateGlaciers recounts the cells, adds the change in mass balance to the
// volumes and hands each glacier to Iterate, which turns the new volume into an area and changes
// cell shares until the remainder is small or the iteration limit is reached. Counting,
// MakeElevationBands and AssignChangeableCells have to follow one another in that order.
// RedistributeLostMassBalance works from the difference between the current grids and codeOld and
// shareOld.
constexpr double kTolerance = 0.00001;

// The cast cuts toward zero, so 12.0 gives 12 but -0.5 gives 0; a test for negative codes
// therefore belongs on the double, not on the result.
int CodeOf(double v) { return static_cast<int>(v); }

// A cell is changeable when partly covered or on the edge of its glacier (a 4-neighbour with
// another code).
bool OnEdge(const GlacierGrids& g, int r, int c) {
  const double k = g.code[r][c];
  // Neighbours outside the matrix are skipped, so the grid border alone makes no edge. Codes are
  // compared without looking at the sub-basin, so a differing code in a nodata cell does make one.
  if (r > 1 && g.code[r - 1][c] != k) return true;
  if (c > 1 && g.code[r][c - 1] != k) return true;
  if (r < g.nrows && g.code[r + 1][c] != k) return true;
  if (c < g.ncols && g.code[r][c + 1] != k) return true;
  return false;
}

// Without a firn grid the total is 0, so each cell then counts as free of firn.
double FirnTotal(const GlacierGrids& g, int r, int c) { return g.firnTotal ? g.firnTotal[r][c] : 0.0; }

}  // namespace

// The map holds positions in the vector. The pointer stays good until the next Append, whose
// push_back may move the whole list; an unknown code gives nullptr.
Glacier* GlacierList::Find(int code) {
  const auto it = glacierIndex.find(code);
  return it == glacierIndex.end() ? nullptr : &glaciers[it->second];
}

Glacier& GlacierList::Append(int code, int subbasin, const GlacierGrids& g, const GlacierListSettings& s) {
  Glacier G;
  G.code = code;
  G.cellSize = g.cellSize;
  G.VAscaling = s.VAscaling;
  G.VAexponent = s.VAexponent;
  G.numElevBands = s.numElevBands;
  G.extraWeightFactorBand0 = s.extraWeightFactorBand0;
  G.subbasin = subbasin;
  // The size before push_back is the position the new glacier is about to take.
  glacierIndex[code] = glaciers.size();
  glaciers.push_back(G);
  return glaciers.back();
}

void GlacierList::Build(const GlacierGrids& g, const GlacierListSettings& s, DiagnosticsLog& log) {
  glaciers.clear();
  glacierIndex.clear();
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = g.firstColumn[r]; c <= g.lastColumn[r]; ++c) {
      const double sb = g.subbasin[r][c];
      if (sb == g.nodata || !(g.code[r][c] > 0.0)) continue;
      const int k = CodeOf(g.code[r][c]);
      Glacier* G = Find(k);
      if (!G) G = &Append(k, CodeOf(sb), g, s);
      // The first cell met in row order sets the sub-basin, and later cells of the same code are
      // checked against it.
      if (G->subbasin != CodeOf(sb)) {
        Fatal(log, 84, "\n\n=======================================\n", "!!!! ERROR !!!! \n\n", "glacier ", k,
              " is located in more than one subbasin:\n", "First cell was found in subbasin ", G->subbasin, ",\n",
              "whereas the cell in row ", r, " and col ", c, " belongs to subbasin ", sb,
              ".\nPlease make sure that each single glacier belongs to one specific subbasin only.");
      }
      G->CountCell(g.share[r][c], g.elevation[r][c], FirnTotal(g, r, c) == 0.0);
    }
  }
  for (Glacier& G : glaciers) {
    const glacier::InitialGlacierSize size = glacier::InitialSize(G.area, G.VAscaling, G.VAexponent);
    // InitialSize has already worked with the counted area, so this floor changes the area alone.
    // The negated test also catches NaN.
    if (!(G.area > 0.01)) G.area = 0.01;
    G.volume = size.volume;
    G.referenceVolume = size.referenceVolume;
    G.referenceArea = size.referenceArea;
    G.MakeElevationBands();
  }
  AssignChangeableCells(g, -1);
}

// Fills the bands in two rounds. The first takes firn-free cells with ice that are partly covered
// or on an edge; the second serves glaciers that got no cell that way and drops the firn test. The
// bands must already exist from MakeElevationBands.
void GlacierList::AssignChangeableCells(const GlacierGrids& g, int a) {
  for (Glacier& G : glaciers) {
    if (a < 0 || G.code == a) G.EmptyBands();
  }
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = g.firstColumn[r]; c <= g.lastColumn[r]; ++c) {
      if (g.subbasin[r][c] == g.nodata || !(g.share[r][c] > 0.0) || !(g.code[r][c] > 0.0)) continue;
      if (FirnTotal(g, r, c) > 0.0) continue;
      if (!(g.share[r][c] < 1.0) && !OnEdge(g, r, c)) continue;
      const int k = CodeOf(g.code[r][c]);
      if (a >= 0 && k != a) continue;
      // The band is given the addresses of the share and code entries in the grid, not copies of
      // their values.
      if (Glacier* G = Find(k)) G->AddCellToBand(&g.share[r][c], &g.code[r][c], g.elevation[r][c]);
    }
  }
  for (Glacier& G : glaciers) {
    if ((a >= 0 && G.code != a) || G.changeableCellCount != 0) continue;
    for (int r = 1; r <= g.nrows; ++r) {
      for (int c = g.firstColumn[r]; c <= g.lastColumn[r]; ++c) {
        if (g.subbasin[r][c] == g.nodata || CodeOf(g.code[r][c]) != G.code || g.code[r][c] < 0.0) continue;
        const double sh = g.share[r][c];
        // Cells with share 0 are accepted here, unlike in the first round. This is how cells
        // freshly added by GrowGlacier, which start at share 0, get into the bands.
        if ((sh >= 0.0 && sh < 1.0) || OnEdge(g, r, c))
          G.AddCellToBand(&g.share[r][c], &g.code[r][c], g.elevation[r][c]);
      }
    }
  }
}

// Books a joining cell with share `s`: the reference area grows by the covered area, and both
// volumes grow by what the scaling law then asks for. With a cell size of 100 and s = 0.25 the
// area grows by 100 * 100 / 1.0e6 * 0.25 = 0.0025. A glacier without volume is passed over, and
// Iterate gives it one if it is exactly 0.
void GlacierList::FollowScaling(Glacier& G, double s, const GlacierGrids& g) {
  if (!(G.volume > 0.0)) return;
  const double a = g.cellSize * g.cellSize / 1.0e6 * s;
  // The floor at 0 keeps pow from a negative base, which gives NaN for a broken exponent such as
  // 1.36.
  const double dV = G.VAscaling * std::pow(std::max(G.referenceArea + a, 0.0), G.VAexponent) - G.referenceVolume;
  G.referenceVolume += dV;
  G.volume += dV;
  G.referenceArea += a;
}

// Adds to the counts without clearing them, so the caller must run ResetCount first or cells count
// twice. `sel` limits the recount of known glaciers, but cells with code -1 or an unknown code are
// adopted whatever `sel` is. Adopting can append to the list and move it.
void GlacierList::RecountGlaciers(const GlacierGrids& g, const GlacierListSettings& s, int sel, bool withRange) {
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = g.firstColumn[r]; c <= g.lastColumn[r]; ++c) {
      const double sb = g.subbasin[r][c];
      // Glacier codes are above 0 and -1 marks a new glacier cell that still needs one; 0 and
      // below belong to no glacier (as when the list was built) and never start one of code 0.
      if (sb == g.nodata || (g.code[r][c] != -1.0 && !(g.code[r][c] > 0.0))) continue;
      double& share = g.share[r][c];
      const int k = CodeOf(g.code[r][c]);
      const bool noFirn = FirnTotal(g, r, c) == 0.0;
      if (Glacier* G = (g.code[r][c] == -1.0 ? nullptr : Find(k))) {
        if (sel >= 0 && k != sel) continue;
        // A known code with a nodata share marks a cell that has just joined. Setting codeOld to
        // the same code keeps RedistributeLostMassBalance from booking it as a cell that changed
        // glacier.
        const bool joins = share == g.nodata;
        if (joins) {
          g.codeOld[r][c] = g.code[r][c];
          share = s.relSizeNewGlacier;
        }
        G->CountCell(share, g.elevation[r][c], withRange || noFirn);
        if (joins) FollowScaling(*G, share, g);
        continue;
      }
      int newCode = k;
      if (g.code[r][c] == -1.0) {
        // The first coded neighbour of the same sub-basin gives its code; none: a new glacier.
        const int dr[8] = {-1, 0, 1, 0, -1, 1, 1, -1};
        // The order is above, right, below, left and then the four corners, so a neighbour sharing
        // a side wins over a diagonal one.
        const int dc[8] = {0, 1, 0, -1, 1, 1, -1, -1};
        bool found = false;
        for (int i = 0; i < 8 && !found; ++i) {
          const int rr = r + dr[i], cc = c + dc[i];
          if (rr < 1 || rr > g.nrows || cc < 1 || cc > g.ncols) continue;
          // Cells coded earlier in this same scan count as well, so adjoining new cells can end up
          // in one glacier.
          if (g.code[rr][cc] > 0.0 && g.subbasin[rr][cc] == sb) {
            newCode = CodeOf(g.code[rr][cc]);
            found = true;
          }
        }
        if (!found) {
          int largest = 0;
          for (const Glacier& G : glaciers) largest = std::max(largest, G.code);
          // With codes 3 and 7 in the list the new glacier gets 8; with an empty list it gets 1.
          newCode = largest + 1;
        }
        g.code[r][c] = newCode;
      }
      g.codeOld[r][c] = g.code[r][c];
      share = s.relSizeNewGlacier;
      // The lookup is repeated because the code may have come from a neighbour, and that code need
      // not be in the list yet.
      Glacier* G = Find(newCode);
      if (!G) G = &Append(newCode, CodeOf(sb), g, s);
      FollowScaling(*G, share, g);
      G->CountCell(share, g.elevation[r][c], noFirn);
    }
  }
}

// Runs up to four passes, each looser than the first, and stops after the pass that found cells.
// Passes 1 and 2 want share 0, passes 3 and 4 also take negative shares such as nodata; the odd
// passes want a negative code and a neighbour almost free of firn. New cells keep share 0 and a
// neighbour needs share 1, so one call adds a single ring of cells.
void GlacierList::GrowGlacier(const GlacierGrids& g, int a) {
  Glacier* G = Find(a);
  if (!G) return;
  G->EmptyBands();
  for (int pass = 1; pass <= 4 && G->changeableCellCount == 0; ++pass) {
    const bool needsBareNeighbour = pass == 1 || pass == 3;
    const bool strict = pass <= 2;  // share exactly 0, else 0 or below
    const bool uncoded = pass == 1 || pass == 3;
    for (int r = 1; r <= g.nrows; ++r) {
      for (int c = g.firstColumn[r]; c <= g.lastColumn[r]; ++c) {
        const double sb = g.subbasin[r][c];
        if (sb == g.nodata) continue;
        const double sh = g.share[r][c];
        if (strict ? sh != 0.0 : !(sh <= 0.0)) continue;
        if (uncoded && !(g.code[r][c] < 0.0)) continue;
        const int dr[4] = {-1, 0, 1, 0};
        const int dc[4] = {0, 1, 0, -1};
        int nr = 0, nc = 0;
        // Rows start at 1, so nr == 0 means that no fitting neighbour has been found yet.
        for (int i = 0; i < 4 && nr == 0; ++i) {
          const int rr = r + dr[i], cc = c + dc[i];
          if (rr < 1 || rr > g.nrows || cc < 1 || cc > g.ncols) continue;
          if (g.subbasin[rr][cc] != sb || g.share[rr][cc] != 1.0 || g.code[rr][cc] < 0.0 || CodeOf(g.code[rr][cc]) != a)
            continue;
          if (needsBareNeighbour && !(FirnTotal(g, rr, cc) < 0.0001)) continue;
          nr = rr;
          nc = cc;
        }
        if (nr == 0) continue;
        g.share[r][c] = 0.0;
        g.code[r][c] = a;
        // The new cell takes over the neighbour's firn total in the even passes. Level 0 holds the
        // total and the levels below share it evenly: 700 over 7 levels gives 100 each.
        const double w = needsBareNeighbour ? 0.0 : FirnTotal(g, nr, nc);
        if (g.firnTotal) g.firnTotal[r][c] = w;
        if (g.firn) {
          g.firn[r][c][0] = w;
          for (int k = 1; k <= g.firnLevels; ++k) g.firn[r][c][k] = w / g.firnLevels;
        }
        G->AddCellToBand(&g.share[r][c], &g.code[r][c], g.elevation[r][c]);
      }
    }
  }
}

void GlacierList::UpdateGlaciers(const GlacierGrids& g, const GlacierListSettings& s, DiagnosticsLog& log) {
  for (Glacier& G : glaciers) {
    G.ResetCount();
    // The volume restarts from the reference; cells that join during the recount raise both, and
    // the mass balance is added afterwards.
    G.volume = G.referenceVolume;
  }
  RecountGlaciers(g, s, -1, false);
  // The loop goes by position because a recount may append and move the list. A glacier without a
  // lowest elevation had no cell counted with the range flag, so it is counted again with firn
  // cells included.
  for (std::size_t i = 0; i < glaciers.size(); ++i) {
    Glacier& G = glaciers[i];
    if (G.lowestElevation == Glacier::kNoLowest) {
      G.ResetCount();
      RecountGlaciers(g, s, G.code, true);
    }
  }
  for (Glacier& G : glaciers) G.MakeElevationBands();
  AssignChangeableCells(g, -1);
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = g.firstColumn[r]; c <= g.lastColumn[r]; ++c) {
      const double sh = g.share[r][c];
      if (g.subbasin[r][c] == g.nodata || !(sh >= 0.0) || g.code[r][c] < 0.0) continue;
      if (Glacier* G = Find(CodeOf(g.code[r][c]))) {
        const double dMb = g.massBalance[r][c] - g.oldMassBalance[r][c];
        // For a full cell of size 100 and a balance change of -1000 this adds -1000 / 1000 * 100 *
        // 100 / 1.0e6 = -0.01, divided by kIceDensity.
        G->volume += g.cellSize * (sh * (dMb / glacier::kIceDensity) / 1000.0 * g.cellSize) / 1.0e6;
      }
    }
  }
  log << "DEBUG: Glacierbalance\n"
      << "[end-entry]";
  // The size is read anew each time, so glaciers appended while iterating get their turn too.
  for (std::size_t l = 0; l < glaciers.size(); ++l) Iterate(l, g, s, log);
}

void GlacierList::Iterate(std::size_t l, const GlacierGrids& g, const GlacierListSettings& s, DiagnosticsLog& log) {
  // Growth may append glaciers and move the list: reach this one by its position.
  auto G = [&]() -> Glacier& { return glaciers[l]; };
  const double vmin = glacier::MinimumVolume(G().VAscaling, G().VAexponent);
  if (G().volume == 0.0) {
    const double A = G().area > 0.0 ? G().area : glacier::kMinimumArea;
    G().referenceArea = G().area;
    G().volume = G().referenceVolume = glacier::ScaledVolume(A, G().VAscaling, G().VAexponent);
  }
  // At or below the minimum volume the glacier is held at the minimum area instead of vanishing.
  if (vmin >= G().volume) {
    G().volume = vmin;
    G().area = glacier::kMinimumArea;
  } else {
    G().area = glacier::ScaledArea(G().volume, G().VAscaling, G().VAexponent);
  }
  G().remainderSum = 0.0;
  // Positive means growth, negative means retreat: from area 1.00 to 1.05 with a cell area of 0.01
  // makes 5 cells.
  G().cellsToChange = (G().area - G().referenceArea) / G().CellArea();
  double changeable = 0.0;
  G().ShareChangePerCell(G().cellsToChange, changeable);
  log << "DEBUG: "
      << "Glacier:\t" << static_cast<long>(l) << "\n"
      << "Old Volume:\t" << G().referenceVolume << "\n"
      << "New Volume:\t" << G().volume << "\n"
      << "Old Area:\t" << G().referenceArea << "\n"
      << "New Area:\t" << G().area << "\n"
      << "[end-entry]";
  double n = G().cellsToChange;
  for (int iteration = 0;;) {
    if (std::fabs(n) <= kTolerance) break;
    const double d = G().ShareChangePerCell(n, changeable);
    bool structural = G().bands.empty() || !(changeable > 0.0);
    if (!structural) {
      log << "DEBUG: "
          << "number of cells to add: \t" << n << "\n"
          << "number of changeable cells: \t" << changeable << "\n"
          << "fraction of cells to add per iteration: \t" << d << "[end-entry]";
      // Redistribute returns the number of cells it could not place, and that rest goes into the
      // next round. With no elevation bands set, the rest is dropped and the loop ends.
      n = G().numElevBands <= 0 ? 0.0 : G().Redistribute(d);
      structural = std::fabs(n) > kTolerance;
    }
    // When the present bands cannot take the change, the set of cells is renewed: grow if ice is
    // still to be added, then recount, remake the bands and refill them. The code is copied first
    // because the recount may move the list.
    if (structural) {
      G().ResetCount();
      const int code = G().code;
      if (n > 0.0) {
        log << "DEBUG: "
            << "growing the glacier..."
            << "[end-entry]";
        GrowGlacier(g, code);
      } else {
        log << "DEBUG: "
            << "shrinking the glacier..."
            << "[end-entry]";
      }
      RecountGlaciers(g, s, code, false);
      if (G().lowestElevation == Glacier::kNoLowest) {
        G().ResetCount();
        RecountGlaciers(g, s, code, true);
      }
      G().MakeElevationBands();
      AssignChangeableCells(g, code);
    }
    // The body runs at most 31 times, after which the remainder is left as it is.
    if (++iteration >= kMaxIterations) {
      log << "WARNING: \n----------- WARNING: ----------\nThere were too many iterations when trying to remove or add "
             "glacier areas for glacier"
          << static_cast<long>(l) << "\n-----------------------------\n"
          << "[end-entry]";
      break;
    }
  }
  log << "DEBUG: "
      << "---------------------------------\n\n"
      << "[end-entry]";
  G().referenceArea = G().area;
  G().referenceVolume = G().volume;
}

// Sums the lost balance, sums the present shares, and divides to get one shift per glacier. The
// first sum must be finished before massBalance is changed. Example: a share falling from 1.0 to
// 0.6 at a balance of -500 loses -200; over a share sum of 4 the shift is -50.
void GlacierList::RedistributeLostMassBalance(const GlacierGrids& g, int sel) {
  auto selected = [&](double codeValue) -> Glacier* {
    if (codeValue < 0.0) return nullptr;
    const int k = CodeOf(codeValue);
    if (sel >= 0 && k != sel) return nullptr;
    return Find(k);
  };
  for (Glacier& G : glaciers) {
    if (sel < 0 || G.code == sel) {
      G.lostMassBalance = 0.0;
      G.newShareSum = 0.0;
    }
  }
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = g.firstColumn[r]; c <= g.lastColumn[r]; ++c) {
      if (g.subbasin[r][c] == g.nodata) continue;
      if (Glacier* G = selected(g.codeOld[r][c])) {
        const double mb = g.massBalance[r][c];
        // A cell that changed glacier is lost in full to its old one. Otherwise the change in
        // share counts, and a cell that gained share enters with the opposite sign.
        if (g.code[r][c] != g.codeOld[r][c]) {
          G->lostMassBalance += mb * g.shareOld[r][c];
        } else {
          G->lostMassBalance += (g.shareOld[r][c] - g.share[r][c]) * mb;
        }
      }
    }
  }
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = g.firstColumn[r]; c <= g.lastColumn[r]; ++c) {
      if (g.subbasin[r][c] == g.nodata) continue;
      if (Glacier* G = selected(g.code[r][c])) G->newShareSum += g.share[r][c];
    }
  }
  for (Glacier& G : glaciers) {
    if (sel < 0 || G.code == sel) G.massBalanceShift = G.newShareSum > 0.0 ? G.lostMassBalance / G.newShareSum : 0.0;
  }
  for (int r = 1; r <= g.nrows; ++r) {
    for (int c = g.firstColumn[r]; c <= g.lastColumn[r]; ++c) {
      if (g.subbasin[r][c] == g.nodata) continue;
      // The full shift goes to each cell whatever its share. Weighted by share, the additions sum
      // to lostMassBalance again.
      if (Glacier* G = selected(g.code[r][c])) g.massBalance[r][c] += G->massBalanceShift;
    }
  }
}

}  // namespace kalmo

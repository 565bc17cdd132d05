/*
 * Backs small glacier test grids with owned vectors and hands them out as bare pointer tables
 * indexed from 1. Each table points into storage held by the same object, so writes made through a
 * view show up in the fixture's grids, which is how tests read results back. A view is usable only
 * while its fixture lives, and a copied grid would still point at the source's cells.
 */
#pragma once
// Small whole grids (rows and columns from 1) for the glacier and slide tests.

#include <initializer_list>
#include <vector>

#include "snow/glacier_list.h"

namespace kalmo::test {

class TestGrid {
 public:
  // Row 0 and column 0 are allocated but lie outside the grid: 2 x 3 takes 12 values, and [1][1]
  // is data[5].
  TestGrid(int nrows, int ncols, double value = 0.0)
      : n(nrows),
        m(ncols),
        data(static_cast<std::size_t>((nrows + 1) * (ncols + 1)), value),
        rows(static_cast<std::size_t>(nrows + 1)) {
    for (int r = 0; r <= nrows; ++r)
      rows[static_cast<std::size_t>(r)] = &data[static_cast<std::size_t>(r * (ncols + 1))];
  }
  // Values row by row.
  TestGrid(int nrows, int ncols, std::initializer_list<double> values) : TestGrid(nrows, ncols) {
    // The list must hold at least nrows * ncols values, since the iterator is not compared with
    // the end.
    auto it = values.begin();
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) rows[static_cast<std::size_t>(r)][c] = *it++;
  }
  GridMatrix get() { return rows.data(); }
  double* operator[](int r) { return rows[static_cast<std::size_t>(r)]; }
  double Sum() const {
    double s = 0.0;
    // Starts at 1 because the spare row and column also hold the fill value.
    for (int r = 1; r <= n; ++r)
      for (int c = 1; c <= m; ++c) s += rows[static_cast<std::size_t>(r)][c];
    return s;
  }

 private:
  int n, m;
  std::vector<double> data;
  std::vector<double*> rows;
};

class TestStack {
 public:
  TestStack(int nrows, int ncols, int levels) : cells(static_cast<std::size_t>((nrows + 1) * (ncols + 1))) {
    // Sized before any address is taken, as a later reallocation would leave the cell pointers
    // dangling.
    values.assign(cells.size() * static_cast<std::size_t>(levels + 1), 0.0);
    rows.resize(static_cast<std::size_t>(nrows + 1));
    // Each cell owns levels + 1 consecutive values, level 0 being spare: in a 1 x 3 stack with 2
    // levels, [1][2][1] is values[6 * 3 + 1].
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = &values[i * static_cast<std::size_t>(levels + 1)];
    for (int r = 0; r <= nrows; ++r)
      rows[static_cast<std::size_t>(r)] = &cells[static_cast<std::size_t>(r * (ncols + 1))];
  }
  StackMatrix get() { return rows.data(); }

 private:
  std::vector<double> values;
  std::vector<double*> cells;
  std::vector<double**> rows;
};

// The grids of a glacier test: share, code and the rest with their usual starts.
struct GlacierFixture {
  int nrows, ncols, levels;
  TestGrid share, code, shareOld, codeOld, subbasin, elevation, firnTotal, massBalance, oldMassBalance;
  TestStack firn;
  GlacierFixture(int r, int c, int firnLevels = 2)
      : nrows(r),
        ncols(c),
        levels(firnLevels),
        share(r, c),
        code(r, c, -9999.0),
        shareOld(r, c),
        codeOld(r, c, -9999.0),
        subbasin(r, c, 1.0),
        elevation(r, c),
        firnTotal(r, c),
        massBalance(r, c),
        oldMassBalance(r, c),
        firn(r, c, firnLevels) {}
  GlacierGrids View(double cellSize = 100.0) {
    GlacierGrids g;
    g.nrows = nrows;
    g.ncols = ncols;
    g.cellSize = cellSize;
    // Every row spans all columns, so no cell is masked out.
    g.firstColumn.assign(static_cast<std::size_t>(nrows + 1), 1);
    g.lastColumn.assign(static_cast<std::size_t>(nrows + 1), ncols);
    g.share = share.get();
    g.code = code.get();
    g.shareOld = shareOld.get();
    g.codeOld = codeOld.get();
    g.subbasin = subbasin.get();
    g.elevation = elevation.get();
    g.firnTotal = firnTotal.get();
    g.massBalance = massBalance.get();
    g.oldMassBalance = oldMassBalance.get();
    g.firn = firn.get();
    g.firnLevels = levels;
    return g;
  }
};

}  // namespace kalmo::test

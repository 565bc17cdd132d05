#pragma once
// A small model for the tests of the precipitation correction and the regional
// superposition: a 9 x 6 grid with two zones and a few cells outside the domain, every grid
// held whole by every process, the process's band of rows widened by one row at each end
// (so that a band holds cells of its neighbours, which "MPIRegions" gives to them), and a
// control file written by rank 0.

#include <mpi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/statistics_registry.h"
#include "support/whole_grid_basin.h"

namespace kalmo::test {

class RegionGridModel : public WholeGridBasin {
 public:
  static constexpr int kRows = 9;
  static constexpr int kCols = 6;

  // The process that owns a row: bands of rows in rank order.
  static int Owner(int row) { return BandOwner(row, kRows, Size()); }
  static bool InDomain(int row, int col) {
    return !((row == 1 && col == 1) || (row == kRows && col >= 5) || (row == 5 && col == 3));
  }
  // Zone 1 in the western half, zone 2 in the eastern.
  static int ZoneOf(int col) { return col <= 3 ? 1 : 2; }

  explicit RegionGridModel(ScratchDir& dirIn) : WholeGridBasin(dirIn, kRows, kCols) {
    const int rank = Rank();
    ownFirst = BandFirst(rank, kRows, Size());
    ownLast = BandLast(rank, kRows, Size());
    firstRow = std::max(1, ownFirst - 1);
    lastRow = std::min(kRows, ownLast + 1);

    AddGrid("zones", [](int r, int c) { return InDomain(r, c) ? ZoneOf(c) : kNodata; });
    AddGrid("elevation", [](int r, int c) { return 100.0 * r + c; });
    AddGrid("MPIRegions", [](int r, int c) { return InDomain(r, c) ? Owner(r) : kNodata; });

    extents.assign(kRows + 1, RowExtent{});
    for (int r = 1; r <= kRows; ++r) {
      int first = 0, last = -1;
      for (int c = 1; c <= kCols; ++c) {
        if (!InDomain(r, c)) continue;
        if (first == 0) first = c;
        last = c;
      }
      extents[r] = RowExtent{first, last};
    }
    zoneTable.assign(3, ZoneRecord{});
    zoneTable[1].zonenwert = 1;
    zoneTable[2].zonenwert = 2;
    zoneTable[1].rel = zoneTable[2].rel = 0.5;
    zoneRankTable = {0, 1, 2};

    FillContext(100.0, firstRow, lastRow, 2, 2001);
    context.logInterval = 24;
  }

  bool IsOwn(int r, int c) const { return InDomain(r, c) && r >= ownFirst && r <= ownLast; }
  // Every process's own cells of `grid` put together (0 outside the domain).
  std::vector<double> Combined(GridMatrix grid) const {
    return CombineOwnCells(grid, [this](int r, int c) { return IsOwn(r, c); });
  }
  static double At(const std::vector<double>& whole, int r, int c) {
    return whole[static_cast<std::size_t>((r - 1) * kCols + c - 1)];
  }

  StatisticsRegistry registry;
  int ownFirst = 1, ownLast = kRows, firstRow = 1, lastRow = kRows;
};

}  // namespace kalmo::test

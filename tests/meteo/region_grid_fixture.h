#pragma once
// A small model for the tests of the precipitation correction and the regional
// superposition: a 9 x 6 grid with two zones and a few cells outside the domain, every grid
// held whole by every process, the process's band of rows widened by one row at each end
// (so that a band holds cells of its neighbours, which "MPIRegions" gives to them), and a
// control file written by rank 0.

#include <mpi.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "framework/grid_table.h"
#include "framework/modelobject.h"
#include "framework/statistics_registry.h"
#include "framework/submodel_context.h"
#include "meteo/meteo_file_fixture.h"

namespace kalmo::test {

class RegionGridModel {
 public:
  static constexpr int kRows = 9;
  static constexpr int kCols = 6;
  static constexpr double kNodata = -9999.0;

  static int Rank() {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
  }
  static int Size() {
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    return size;
  }
  // The process that owns a row: bands of rows in rank order.
  static int Owner(int row) {
    for (int p = 0; p < Size(); ++p)
      if (row <= (p + 1) * kRows / Size()) return p;
    return Size() - 1;
  }
  static bool InDomain(int row, int col) {
    return !((row == 1 && col == 1) || (row == kRows && col >= 5) || (row == 5 && col == 3));
  }
  // Zone 1 in the western half, zone 2 in the eastern.
  static int ZoneOf(int col) { return col <= 3 ? 1 : 2; }

  explicit RegionGridModel(ScratchDir& dirIn) : dir(dirIn), log(dirIn), outputDirectory(dirIn.Path().string() + "/") {
    const int rank = Rank();
    ownFirst = rank * kRows / Size() + 1;
    ownLast = (rank + 1) * kRows / Size();
    firstRow = std::max(1, ownFirst - 1);
    lastRow = std::min(kRows, ownLast + 1);
    registrar.log = log.get();
    registrar.gridTable = &table;
    registrar.ncols = kCols;
    registrar.nrows = kRows;
    registrar.nodata = kNodata;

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

    context.log = log.get();
    context.controlFileName = dir.File("run.ctl.intern");
    context.outputDirectory = &outputDirectory;
    context.logInterval = 24;
    context.ncols = kCols;
    context.nrows = kRows;
    context.cellsize = 100.0;
    context.nodata = kNodata;
    context.firstRow = firstRow;
    context.lastRow = lastRow;
    context.gridTable = &table;
    context.zoneTable = &zoneTable;
    context.zoneRankTable = &zoneRankTable;
    context.rowExtents = &extents;
    context.zoneCount = 2;
    context.maxZoneCode = 2;
    context.endYear = 2001;
    context.endMonth = 1;
    context.endDay = 1;
  }

  ~RegionGridModel() {
    for (GridMatrix g : grids) registrar.FreeMatrix(g, 1, kRows, 1, kCols, kRows);
  }

  // Registers a whole grid in the first free entry and returns it.
  GridMatrix AddGrid(const std::string& name, const std::function<double(int, int)>& value) {
    GridMatrix g = registrar.matrix(1, kRows, 1, kCols, kRows);
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c) g[r][c] = value(r, c);
    registrar.RegisterGrid(table.FirstFreeIndex(), name + ".asc", g, nullptr, 1, name, 0, 1, kRows);
    grids.push_back(g);
    return g;
  }

  // The control file, written by rank 0 and then read by every process.
  void WriteControlFile(const std::string& text) {
    if (Rank() == 0) WriteFile(context.controlFileName, text);
    MPI_Barrier(MPI_COMM_WORLD);
  }

  bool IsOwn(int r, int c) const { return InDomain(r, c) && r >= ownFirst && r <= ownLast; }

  // Every process's own cells of `grid` put together: the whole grid as one process sees it
  // after a step (0 outside the domain).
  std::vector<double> Combined(GridMatrix grid) const {
    std::vector<double> mine(static_cast<std::size_t>(kRows * kCols), 0.0), all(mine.size(), 0.0);
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c)
        if (IsOwn(r, c)) mine[static_cast<std::size_t>((r - 1) * kCols + c - 1)] = grid[r][c];
    // Each cell has exactly one owner, so the sum adds zeros to it and nothing else.
    MPI_Allreduce(mine.data(), all.data(), static_cast<int>(mine.size()), MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return all;
  }
  static double At(const std::vector<double>& whole, int r, int c) {
    return whole[static_cast<std::size_t>((r - 1) * kCols + c - 1)];
  }

  ScratchDir& dir;
  CapturedLog log;
  std::string outputDirectory;
  GridTable table;
  StatisticsRegistry registry;
  modelobject registrar;
  std::vector<GridMatrix> grids;
  std::vector<RowExtent> extents;
  std::vector<ZoneRecord> zoneTable;
  std::vector<int> zoneRankTable;
  SubmodelContext context;
  int ownFirst = 1, ownLast = kRows, firstRow = 1, lastRow = kRows;
};

}  // namespace kalmo::test

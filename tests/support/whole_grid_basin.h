#pragma once
// What the small test basins have in common: the process's rank and count, rows dealt to the
// processes in bands in rank order, grids of the whole basin held by every process and
// registered in the first free entry of the grid table, a sub-model context pointing at the
// basin's tables, and a control file written by rank 0.

#include <mpi.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/grid_table.h"
#include "framework/modelobject.h"
#include "framework/submodel_context.h"
#include "meteo/meteo_file_fixture.h"

namespace kalmo::test {

class WholeGridBasin {
 public:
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
  // The process that owns `row` when `rows` rows are dealt to `processes` in bands.
  static int BandOwner(int row, int rows, int processes) {
    for (int p = 0; p < processes; ++p)
      if (row <= (p + 1) * rows / processes) return p;
    return processes - 1;
  }
  static int BandFirst(int rank, int rows, int processes) { return rank * rows / processes + 1; }
  static int BandLast(int rank, int rows, int processes) { return (rank + 1) * rows / processes; }

  WholeGridBasin(ScratchDir& dirIn, int rows, int cols)
      : dir(dirIn), log(dirIn), outputDirectory(dirIn.Path().string() + "/"), basinRows(rows), basinCols(cols) {
    registrar.log = log.get();
    registrar.gridTable = &table;
    registrar.ncols = cols;
    registrar.nrows = rows;
    registrar.nodata = kNodata;
  }
  WholeGridBasin(const WholeGridBasin&) = delete;
  WholeGridBasin& operator=(const WholeGridBasin&) = delete;
  ~WholeGridBasin() {
    for (GridMatrix g : grids) registrar.FreeMatrix(g, 1, basinRows, 1, basinCols, basinRows);
  }

  // Registers a whole grid in the first free entry and returns it.
  GridMatrix AddGrid(const std::string& name, const std::function<double(int, int)>& value) {
    GridMatrix g = registrar.matrix(1, basinRows, 1, basinCols, basinRows);
    for (int r = 1; r <= basinRows; ++r)
      for (int c = 1; c <= basinCols; ++c) g[r][c] = value(r, c);
    registrar.RegisterGrid(table.FirstFreeIndex(), name + ".asc", g, nullptr, 1, name, 0, 1, basinRows);
    grids.push_back(g);
    return g;
  }

  // The context of a run over rows firstRow .. lastRow with `zoneCount` zones coded 1 .. n,
  // ending on 1 January of `endYear`; the caller adds what its sub-model needs besides.
  void FillContext(double cellsize, int firstRow, int lastRow, int zoneCount, int endYear) {
    context.log = log.get();
    context.controlFileName = dir.File("run.ctl.intern");
    context.outputDirectory = &outputDirectory;
    context.logInterval = 0;
    context.ncols = basinCols;
    context.nrows = basinRows;
    context.cellsize = cellsize;
    context.nodata = kNodata;
    context.firstRow = firstRow;
    context.lastRow = lastRow;
    context.gridTable = &table;
    context.zoneTable = &zoneTable;
    context.zoneRankTable = &zoneRankTable;
    context.rowExtents = &extents;
    context.zoneCount = zoneCount;
    context.maxZoneCode = zoneCount;
    context.endYear = endYear;
    context.endMonth = 1;
    context.endDay = 1;
  }

  // The grid registered under `name`, or null.
  GridMatrix Grid(const std::string& name) const {
    for (int i = 1; i < GridTable::kFullIndex; ++i)
      if (table[i].name == name) return table[i].grid;
    return nullptr;
  }

  // Every process's own cells of `grid` (where `own` holds) put together: the whole grid as
  // one process sees it after a step, 0 elsewhere. Each cell has one owner, so the sum adds
  // zeros to it and nothing else.
  std::vector<double> CombineOwnCells(GridMatrix grid, const std::function<bool(int, int)>& own) const {
    std::vector<double> mine(static_cast<std::size_t>(basinRows * basinCols), 0.0), all(mine.size(), 0.0);
    for (int r = 1; r <= basinRows; ++r)
      for (int c = 1; c <= basinCols; ++c)
        if (own(r, c)) mine[static_cast<std::size_t>((r - 1) * basinCols + c - 1)] = grid[r][c];
    MPI_Allreduce(mine.data(), all.data(), static_cast<int>(mine.size()), MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return all;
  }

  // The control file, written by rank 0 and then read by every process.
  void WriteControlFile(const std::string& text) {
    if (Rank() == 0) WriteFile(context.controlFileName, text);
    MPI_Barrier(MPI_COMM_WORLD);
  }

  ScratchDir& dir;
  CapturedLog log;
  std::string outputDirectory;
  GridTable table;
  modelobject registrar;
  std::vector<GridMatrix> grids;
  std::vector<RowExtent> extents;
  std::vector<ZoneRecord> zoneTable;
  std::vector<int> zoneRankTable;
  SubmodelContext context;

 private:
  int basinRows, basinCols;
};

}  // namespace kalmo::test

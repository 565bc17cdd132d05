#pragma once
// A grid table for the special output: a 4 x 3 grid of 100 m cells (xll 1000, yll 2000)
// whose rows are dealt to the processes in bands, with "MPIRegions" naming each cell's
// process, and a control file with the [special_output] section given by the test.

#include <mpi.h>

#include <memory>
#include <string>
#include <vector>

#include "app/special_output_class.h"
#include "framework/grid_table.h"
#include "framework/modelobject.h"
#include "meteo/meteo_file_fixture.h"

namespace kalmo::test {

class SpecialOutputModel {
 public:
  static constexpr int kCols = 4;
  static constexpr int kRows = 3;

  explicit SpecialOutputModel(ScratchDir& dirIn) : dir(dirIn), log(dirIn) {
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    // Row r belongs to process (r - 1) mod size; every process keeps all rows of the grids
    // of this fixture, but samples only its band.
    registrar.log = log.get();
    registrar.gridTable = &table;
    registrar.ncols = kCols;
    registrar.nrows = kRows;
    Add("zones", [](int, int) { return 1.0; });
    Add("MPIRegions", [this](int r, int) { return static_cast<double>((r - 1) % size); });
    extents.assign(kRows + 1, RowExtent{1, kCols});
    zones.resize(2);
    codes = {0, 1};

    c.log = log.get();
    c.controlFileName = dir.File("run.ctl");
    c.gridTable = &table;
    c.ncols = kCols;
    c.nrows = kRows;
    c.xllcorner = 1000.0;
    c.yllcorner = 2000.0;
    c.cellsize = 100.0;
    c.firstRow = 1;
    c.lastRow = kRows;
    c.rowExtents = &extents;
    c.zoneCount = 1;
    c.zoneTable = &zones;
    c.zoneRankTable = &codes;
    c.endYear = 2030;
    outputDirectory = dir.Path().string() + "/";
    c.outputDirectory = &outputDirectory;
  }

  ~SpecialOutputModel() {
    for (GridMatrix g : grids) registrar.FreeMatrix(g, 1, kRows, 1, kCols, kRows);
    for (StackMatrix s : stacks) registrar.FreeMatrix3D(s, 1, kRows);
  }

  // A grid over all rows registered at the next entry.
  template <typename Value>
  GridMatrix Add(const std::string& name, Value value) {
    GridMatrix g = registrar.matrix(1, kRows, 1, kCols, kRows);
    for (int r = 1; r <= kRows; ++r) {
      for (int col = 1; col <= kCols; ++col) g[r][col] = value(r, col);
    }
    grids.push_back(g);
    registrar.RegisterGrid(table.FirstFreeIndex(), name + ".asc", g, nullptr, 1, name, 0, 1, kRows);
    return g;
  }

  StackMatrix AddStack(const std::string& name, int levels) {
    StackMatrix s = registrar.Matrix3D(1, kRows, 1, kCols, levels, kRows);
    for (int r = 1; r <= kRows; ++r) {
      for (int col = 1; col <= kCols; ++col) {
        for (int l = 1; l <= levels; ++l) s[r][col][l] = 1000.0 * l + 10.0 * r + col;
      }
    }
    stacks.push_back(s);
    GridMatrix level1 = Add(name, [&](int r, int col) { return s[r][col][1]; });
    GridTableEntry& e = table[table.FirstFreeIndex() - 1];
    e.stack = s;
    e.levels = levels;
    (void)level1;
    return s;
  }

  // The band of this process: rows r with (r - 1) mod size == rank (all rows for one process).
  void UseBandOfRow(int row) { c.firstRow = c.lastRow = row; }

  void WriteSection(const std::string& section) {
    if (rank == 0) WriteFile(dir.File("run.ctl"), "[special_output]\n" + section + "[next]\n");
    MPI_Barrier(MPI_COMM_WORLD);
  }

  std::unique_ptr<SpecialOutputClass> Make(int& code, int substeps = 1) {
    code = 0;
    try {
      return std::make_unique<SpecialOutputClass>(code, c, substeps);
    } catch (int thrown) {
      code = thrown;
    }
    return nullptr;
  }

  ScratchDir& dir;
  CapturedLog log;
  GridTable table;
  modelobject registrar;
  std::vector<GridMatrix> grids;
  std::vector<StackMatrix> stacks;
  std::vector<RowExtent> extents;
  std::vector<ZoneRecord> zones;
  std::vector<int> codes;
  SubmodelContext c;
  std::string outputDirectory;
  int rank = 0, size = 1;
};

}  // namespace kalmo::test

#pragma once
// A small model domain on one process for the land-use parameter grids: the zone grid in
// grid-table entry 1, the elevation model in entry 2, "albedo" and the land-use layer grids,
// all over rows 1 .. rows; a land-use table made of blocks.

#include <string>
#include <utility>
#include <vector>

#include "framework/grid_table.h"
#include "tables/landuse_block_fixture.h"
#include "tables/landuse_parameter_grids.h"
#include "tables/landuse_reader_fixture.h"
#include "tables/landuse_table_entry.h"

namespace kalmo::test {

class LanduseGridFixture : public ControlFileFixture {
 protected:
  static constexpr double kNodata = -9999.0;

  void SetUp() override {
    ControlFileFixture::SetUp();
    owner().gridTable = &gridTable;
    owner().nodata = kNodata;
  }
  void TearDown() override {
    grids.Release(owner(), table);
    for (auto& [grid, rows] : ownGrids) owner().FreeMatrix(grid, 1, rows, 1, owner().ncols, rows);
  }

  modelobject& owner() { return *reader; }

  // The domain: every cell inside, elevation 400 m, `layers` land-use layers of entry 1.
  void MakeDomain(int rows, int cols, int layers = 1) {
    owner().nrows = rows;
    owner().ncols = cols;
    owner().firstRow = 1;
    owner().lastRow = rows;
    zone = AddGrid("zonegrid", 1.0);
    elevation = AddGrid("elevation", 400.0);
    albedo = AddGrid("albedo", 0.0);
    landuse.assign(1, nullptr);
    for (int k = 1; k <= layers; ++k) landuse.push_back(AddGrid("landuse" + std::to_string(k), 1.0));
  }
  // A new grid registered at the lowest free entry (the first two become entries 1 and 2).
  GridMatrix AddGrid(const std::string& name, double fill) {
    const int rows = owner().nrows, cols = owner().ncols;
    GridMatrix g = owner().matrix(1, rows, 1, cols, rows);
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= cols; ++c) g[r][c] = fill;
    ownGrids.emplace_back(g, rows);
    owner().RegisterGridAtFreeIndex(name, g, nullptr, 1, name, 0, 1, rows);
    return g;
  }
  GridMatrix Grid(const std::string& name) {
    const int index = owner().FindGrid(name);
    return index > 0 ? gridTable[index].grid : nullptr;
  }

  LanduseTableEntry Entry(const std::string& keyword, const KeyList& keys, int code = 11) {
    LanduseTableEntry e;
    e.ParseBlock(*log, Block(code, "land" + std::to_string(code), keyword, keys), keyword);
    return e;
  }
  // Element 0 the header (reset on day 1, write on day 365), then the entries.
  void UseTable(std::vector<LanduseTableEntry> entries) {
    table.clear();
    table.emplace_back(static_cast<int>(entries.size()));
    table[0].JDVegetationResetForBalance = 1;
    table[0].JDVegetationWriteForBalance = 365;
    for (auto& e : entries) table.push_back(std::move(e));
  }

  void Generate(int day = 1, int month = 1, int year = 2001, bool previousDay = false) {
    grids.Generate(owner(), table, landuse, static_cast<int>(landuse.size()) - 1, elevation, day, month, year,
                   gridCount, previousDay);
  }

  GridTable gridTable;
  std::vector<std::pair<GridMatrix, int>> ownGrids;
  GridMatrix zone = nullptr, elevation = nullptr, albedo = nullptr;
  std::vector<GridMatrix> landuse;
  std::vector<LanduseTableEntry> table;
  LanduseParameterGrids grids;
  int gridCount = 0;
};

}  // namespace kalmo::test

#pragma once
// A 4 x 3 basin for the data-assimilation tests: every grid held whole by every process, rows
// dealt to the processes in bands ("MPIRegions"), snow storages, glacier grids, a lake of
// code 7 in row 4 and one of code 8 in row 1, a fake of the routing's reservoirs, list and
// grid files written by rank 0.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "routing/data_assimilation.h"
#include "routing/reservoir_level_setter.h"
#include "support/test_files.h"
#include "support/whole_grid_basin.h"

namespace kalmo::test {

// Records the levels set; sets the ponding storage of the lake's cells to level - 400 on
// rank 0's whole grid, as the reservoir element does with its level-volume relation.
class FakeReservoirs : public ReservoirLevelSetter {
 public:
  bool HasReservoir(int id) const override { return std::find(ids.begin(), ids.end(), id) != ids.end(); }
  void SetLakeLevel(int id, double level) override {
    calls.emplace_back(id, level);
    if (!pond) return;
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= cols; ++c)
        if (lakes[r][c] == id) pond[r][c] = level - 400.0;
  }
  std::vector<int> ids{7, 8};
  std::vector<std::pair<int, double>> calls;
  GridMatrix pond = nullptr, lakes = nullptr;
  int rows = 0, cols = 0;
};

class AssimilationBasin : public WholeGridBasin {
 public:
  static constexpr int kRows = 4, kCols = 3;

  static int Owner(int row) { return BandOwner(row, kRows, Size()); }

  explicit AssimilationBasin(ScratchDir& dirIn, bool lakes = true) : WholeGridBasin(dirIn, kRows, kCols) {
    const int rank = Rank();
    AddGrid("zones", [](int r, int c) { return r == 1 && c == 1 ? kNodata : 1.0; });
    AddGrid("MPIRegions", [](int r, int) { return Owner(r); });
    swe = AddGrid("swe_observed", [](int, int) { return 0.0; });
    liquid = AddGrid("snowstorage_liquid", [](int r, int) { return r == 2 ? 0.0 : 10.0; });
    solid = AddGrid("snowstorage_solid", [](int r, int) { return r == 2 ? 0.0 : 30.0; });
    glacierLiquid = AddGrid("LiquidSnowStorage_onGlacier", [](int, int) { return 5.0; });
    glacierSolid = AddGrid("SolidSnowStorage_onGlacier", [](int, int) { return 15.0; });
    glacierTotal = AddGrid("TotalSnowStorage_onGlacier", [](int, int) { return 20.0; });
    glacierized = AddGrid("GlacierizedCells", [](int, int c) { return c == 1 ? 0.0 : (c == 2 ? 0.5 : 1.0); });
    if (lakes) {
      lakeCodes = AddGrid("lake_codes", [](int r, int) { return r == 4 ? 7.0 : (r == 1 ? 8.0 : kNodata); });
      pond = AddGrid("ponding_storage", [](int r, int c) { return 100.0 * r + c; });
      reservoirs.pond = pond;
      reservoirs.lakes = lakeCodes;
      reservoirs.rows = kRows;
      reservoirs.cols = kCols;
    }
    extents.assign(kRows + 1, RowExtent{1, kCols});
    zoneTable.assign(2, ZoneRecord{});
    zoneRankTable.assign(2, 0);
    zoneRankTable[1] = 1;
    FillContext(100.0, BandFirst(rank, kRows, Size()), BandLast(rank, kRows, Size()), 1, 2020);
  }

  // "[data_assimilation]" switched on with the given rule blocks.
  void WriteSection(int ruleCount, const std::string& blocks) {
    WriteControlFile("[data_assimilation]\n1 # flow control parameter\n60 # time interval\n" +
                     std::to_string(ruleCount) + " # number of rules\n" + blocks + "[next_section]\n0\n");
  }

  // A grid file of the basin's geometry holding `value(r, c)`.
  void WriteGridFile(const std::string& name, double (*value)(int, int)) {
    std::string text = "ncols 3\nnrows 4\nxllcorner 0\nyllcorner 0\ncellsize 100\nNODATA_value -9999\n";
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) text += std::to_string(value(r, c)) + (c < kCols ? " " : "\n");
    }
    if (Rank() == 0) WriteFile(dir.File(name), text);
  }

  // A list in the station-file layout: a title, four header lines, then the entries.
  void WriteStationList(const std::string& name, const std::string& entries) {
    if (Rank() == 0) {
      WriteFile(
          dir.File(name),
          "observed values\nYY MM DD HH 400\nYY MM DD HH 600000\nYY MM DD HH 200000\nYY MM DD HH lake\n" + entries);
    }
    MPI_Barrier(MPI_COMM_WORLD);
  }

  std::unique_ptr<data_assimilation> Make(int& code, AssimilationStartDate start = {0, 1, 3, 2019}) {
    return std::make_unique<data_assimilation>(code, context, start, &reservoirs, std::vector<std::int64_t>{});
  }

  GridMatrix swe = nullptr, liquid = nullptr, solid = nullptr;
  GridMatrix glacierLiquid = nullptr, glacierSolid = nullptr, glacierTotal = nullptr, glacierized = nullptr;
  GridMatrix lakeCodes = nullptr, pond = nullptr;
  FakeReservoirs reservoirs;
};

}  // namespace kalmo::test

// Zone ranking over several processes: rank 0 ranks, every process ends with the same
// tables, and a bad zone grid stops every process with the same code instead of leaving
// the others waiting.
#include <gtest/gtest.h>
#include <mpi.h>

#include <memory>
#include <sstream>

#include "framework/teilmodellklasse.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

constexpr double kNodata = -9999.0;
constexpr int kCols = 5;
constexpr int kRows = 4;

class RankZonesMpi : public testing::Test {
 protected:
  void SetUp() override {
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank == 0) test::WriteFile(dir.File("run.ctl"), "[soil]\n1\n60\n");
    // Keeps the other processes from going on to the control file before rank 0 has written it.
    MPI_Barrier(MPI_COMM_WORLD);
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    context.log = log.get();
    context.controlFileName = dir.File("run.ctl");
    context.ncols = kCols;
    context.nrows = kRows;
    context.cellsize = 500;
    context.nodata = kNodata;
    context.firstRow = 1;
    // Each process covers all rows here, so the expected tables need no adding up over bands.
    context.lastRow = kRows;
    context.gridTable = &table;
    // The table is empty but not null: a model without a zone rank table does not read its
    // section.
    context.zoneRankTable = &noRanks;
    owner = std::make_unique<modelobject>(log.get(), "", 0, false, false, false, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, 0, nullptr);
    owner->gridTable = &table;
    zones = owner->matrix(1, kRows, 1, kCols, kRows);
    owner->RegisterGrid(1, "subbasins.asc", zones, nullptr, 1, "zonegrid_soilmodel", 0, 1, kRows);
  }
  void TearDown() override {
    // The entry is released before its matrix is freed, so the table does not point to freed
    // memory.
    owner->ReleaseGrid(1);
    owner->FreeMatrix(zones, 1, kRows, 1, kCols, kRows);
  }

  // Only rank 0's zone grid is read; the others hold something else.
  void Fill(double (*value)(int, int)) {
    for (int r = 1; r <= kRows; ++r) {
      // 77 is a valid zone code, so a process that ranked its own grid would end with a different
      // table and not with an error.
      for (int c = 1; c <= kCols; ++c) zones[r][c] = rank == 0 ? value(r, c) : 77.0;
    }
  }

  int rank = 0;
  test::ScratchDir dir{"rank_zones"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  GridTable table;
  std::vector<int> noRanks;
  SubmodelContext context;
  std::unique_ptr<modelobject> owner;
  GridMatrix zones = nullptr;
};

TEST_F(RankZonesMpi, EveryProcessReceivesTheSameRanking) {
  // Row 4 is nodata, which leaves 15 cells. Row 1, column 1 gives (7 + 3) mod 6 = 4, code 400.
  Fill([](int r, int c) { return r == 4 ? kNodata : static_cast<double>((r * 7 + c * 3) % 6 * 100); });
  int error = 0;
  teilmodellklasse model(error, "soil", context, 1, true);
  GridMatrix grid = nullptr;
  std::vector<ZoneRecord> table;
  std::vector<int> ranks;
  int count = 0, highest = 0;
  model.RankZones(grid, table, ranks, count, highest);
  // Codes 0, 100, ..., 500 over 15 cells, counted by hand from (7r + 3c) mod 6.
  EXPECT_EQ(count, 6);
  EXPECT_EQ(highest, 500);
  // Indexed by zone code, so codes 0 to 500 need 501 entries; a code without cells, such as 50,
  // has rank 0.
  ASSERT_EQ(ranks.size(), 501u);
  ASSERT_EQ(table.size(), 7u);
  const double cells[7] = {0, 3, 2, 2, 2, 3, 3};
  for (int k = 1; k <= 6; ++k) {
    EXPECT_EQ(ranks[(k - 1) * 100], k);
    EXPECT_EQ(table[k].zonenwert, (k - 1) * 100.0);
    EXPECT_EQ(table[k].sx, cells[k]) << k;
    EXPECT_DOUBLE_EQ(table[k].rel, cells[k] / 15) << k;
  }
  EXPECT_EQ(ranks[50], 0);
  // Entry 0 describes the whole domain, with its area in km²: 15 cells of 500 m x 500 m are 3.75.
  EXPECT_DOUBLE_EQ(table[0].rel, 500.0 * 500.0 * 15 / 1e6);
}

TEST_F(RankZonesMpi, ABadZoneGridStopsEveryProcess) {
  // Just rank 0 holds the code above 32767. The others have the valid 77 and can learn of the
  // error from rank 0 alone.
  Fill([](int r, int c) { return r == 2 && c == 2 ? 40000.0 : 1.0; });
  int error = 0;
  teilmodellklasse model(error, "soil", context, 1, true);
  GridMatrix grid = nullptr;
  std::vector<ZoneRecord> table;
  std::vector<int> ranks;
  int count = 0, highest = 0;
  // Stays 0 if nothing is thrown, so a process that carries on fails the check below.
  int code = 0;
  try {
    model.RankZones(grid, table, ranks, count, highest);
  } catch (int thrown) {
    code = thrown;
  }
  EXPECT_EQ(code, 3);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

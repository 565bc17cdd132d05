// The water balance report on a small grid dealt out in row bands: its sums per sub-basin are
// the hand-computed ones whatever the process count, the closing error is booked where the
// water went missing, and only a row that does not close gets a WARNING.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "app/water_balance_report.h"
#include "framework/diagnostics_log.h"
#include "framework/zone_record.h"
#include "support/test_files.h"
#include "support/zone_band_grid.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using W = WaterBalanceReport;
using test::kNodata;
constexpr int kRows = test::kZoneRows, kCols = test::kZoneCols;
constexpr double kCellSize = 10;  // 100 m2 per cell

using test::BandGrid;
using test::Zone;

// The rows of this process (whole-row bands; a process may get none), and a scratch folder with
// a diagnostics log whose console is kept.
class WaterBalanceReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    first = 1 + rank * kRows / size;
    last = (rank + 1) * kRows / size;
  }
  struct Scratch {
    explicit Scratch(const std::string& name) : dir(name), log(dir.File("diag.xml"), 4) { log.SetConsole(&console); }
    test::ScratchDir dir;
    std::ostringstream console;
    DiagnosticsLog log;
  };
  int rank = 0, size = 1, first = 1, last = kRows;
};

TEST_F(WaterBalanceReportTest, SumsPerSubbasinCloseOnlyWhereTheWaterIsBooked) {
  Scratch scratch("water_balance_report_" + std::to_string(rank));
  test::ScratchDir& dir = scratch.dir;
  std::ostringstream& console = scratch.console;
  DiagnosticsLog& log = scratch.log;

  BandGrid zones(first, last, Zone);
  BandGrid rain(first, last, [](int, int) { return 2.0; });
  BandGrid evaporation(first, last, [](int, int) { return 0.5; });
  BandGrid soil(first, last, [](int, int) { return 100.0; });
  W report(&log, zones.Matrix(), nullptr, nullptr, first, last, kCols, kCellSize, kNodata, MPI_COMM_WORLD);
  ASSERT_EQ(report.ZoneCodes(), (std::vector<int>{1, 7}));
  report.AddCellSource(W::kPrecipitation, rain.Matrix(), 1.0);
  report.AddCellSource(W::kEvapotranspiration, evaporation.Matrix(), 1.0);
  report.AddCellSource(W::kSoil, soil.Matrix(), 1.0);
  // A sum a sub-model keeps (here 0.25 mm per cell at the end): a lateral inflow.
  double kept = 0.0;
  report.AddCellState(W::kInflow, [&kept](int, int) { return kept; });
  report.Start();
  for (int step = 0; step < 4; ++step) report.Step();  // 8 mm rain, 2 mm evaporation
  kept = 0.25;
  // Zone 7 (11 cells, 1100 m2): +4 mm in the soil, the rest (8 + 0.25 - 2 - 4 = 2.25 mm) leaves
  // at its outlet, booked in mm by rank 0 and in m3 by the last process. Zone 1 (7 cells)
  // keeps 6 mm and loses 0.25 mm unbooked.
  for (int r = first; r <= last; ++r) {
    for (int c = 1; c <= kCols; ++c)
      soil.cells[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] += r <= 2 ? 6 : 4;
  }
  if (rank == 0) report.BookZoneFlux(W::kOutletDischarge, 7, 0.0, 2.0);
  if (rank == size - 1) report.BookZoneFlux(W::kOutletDischarge, 7, 0.25 * 1100 / 1000, 0.0);
  const double worst = report.Finish(dir.File("water_balance.txt"));
  if (rank != 0) return;

  const std::vector<W::Row>& rows = report.Rows();
  ASSERT_EQ(rows.size(), 3u);
  struct Expected {
    double area, mmIn, mmOutlet, mmSoil, error;
  };
  const Expected expected[3] = {{700, 0.25, 0.0, 6.0, 0.25},
                                {1100, 0.25, 2.25, 4.0, 0.0},
                                {1800, 0.25, 2.25 * 1100 / 1800, (6 * 700 + 4 * 1100) / 1800.0, 0.25 * 700 / 1800}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const W::Row& row = rows[static_cast<std::size_t>(i)];
    const double m3PerMm = expected[i].area / 1000.0;
    EXPECT_DOUBLE_EQ(row.area, expected[i].area);
    EXPECT_DOUBLE_EQ(row.m3[W::kPrecipitation], 8 * m3PerMm);
    EXPECT_DOUBLE_EQ(row.m3[W::kEvapotranspiration], 2 * m3PerMm);
    EXPECT_DOUBLE_EQ(row.m3[W::kInflow], expected[i].mmIn * m3PerMm);
    EXPECT_NEAR(row.m3[W::kOutletDischarge], expected[i].mmOutlet * m3PerMm, 1e-12);
    EXPECT_NEAR(row.m3[W::kSoil], expected[i].mmSoil * m3PerMm, 1e-12);
    EXPECT_NEAR(row.ClosingError(), expected[i].error * m3PerMm, 1e-12);
    EXPECT_NEAR(row.RelativeError(), expected[i].error / 8, 1e-14);
  }
  EXPECT_NEAR(worst, 0.25 / 8, 1e-14);
  const std::string text = console.str();
  EXPECT_NE(text.find("the water balance of sub-basin 1 does not close: its closing error is 3.125e-02"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("sub-basin 7 does not close"), std::string::npos) << text;
  EXPECT_NE(text.find("the water balance of the basin does not close"), std::string::npos) << text;
  // The table: a header line and one row per sub-basin and the basin.
  const std::string table = test::ReadFile(dir.File("water_balance.txt"));
  EXPECT_NE(table.find("\n1\t700.000000\t8.000000000\t5.600000\t"), std::string::npos) << table;
  EXPECT_NE(table.find("\nbasin\t1800.000000\t"), std::string::npos) << table;
}

// Cells split by a share g (0.5, then 0.25 from the middle of the second step on): the open
// part's snow counts over 1 - g, the glacierized part's over g; the melt of ice and the
// evaporation of a step count at the share of the step's start, and the water the changed
// share moves between the parts' samples is booked against the glacier.
TEST_F(WaterBalanceReportTest, CellPartsFollowTheirShare) {
  Scratch scratch("water_balance_parts_" + std::to_string(rank));
  test::ScratchDir& dir = scratch.dir;
  DiagnosticsLog& log = scratch.log;

  BandGrid zones(first, last, Zone);
  BandGrid share(first, last, [](int, int) { return 0.5; });
  BandGrid openSnow(first, last, [](int, int) { return 40.0; });
  BandGrid glacierSnow(first, last, [](int, int) { return 20.0; });
  BandGrid iceMelt(first, last, [](int, int) { return 1.0; });
  BandGrid evaporation(first, last, [](int, int) { return 0.5; });
  W report(&log, zones.Matrix(), nullptr, nullptr, first, last, kCols, kCellSize, kNodata, MPI_COMM_WORLD);
  report.SetPartShare(share.Matrix());
  report.AddCellSource(W::kSnow, openSnow.Matrix(), 1.0, W::Part::kRest);
  report.AddCellSource(W::kGlacier, glacierSnow.Matrix(), 1.0, W::Part::kShare);
  report.AddStorageFlux(W::kGlacier, iceMelt.Matrix(), -1.0, W::Part::kShareAtStepStart);
  report.AddCellSource(W::kEvapotranspiration, evaporation.Matrix(), 1.0, W::Part::kRestAtStepStart);
  // A storage that no grid holds (the snow layers of the open part) follows the share too.
  report.AddCellState(W::kInterception, [](int, int) { return 8.0; }, "open part's layers", W::Part::kRest);
  report.Start();
  report.Step();
  report.BeginShareChange();
  for (int r = first; r <= last; ++r) {
    for (int c = 1; c <= kCols; ++c) share.cells[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = 0.25;
  }
  report.EndShareChange(W::kGlacier);
  report.Step();
  report.Finish(dir.File("water_balance.txt"));
  if (rank != 0) return;

  // Per cell: open snow 0.5 x 40 -> 0.75 x 40 (+10 mm); the open part's layers 0.5 x 8 -> 0.75 x 8
  // (+2 mm); glacier snow 0.5 x 20 -> 0.25 x 20 (-5 mm), ice melt 2 x 0.5 x 1 (-1 mm) and the
  // share change's +10 + 2 - 5 mm taken back (-7 mm); evaporation 2 x 0.5 x 0.5 mm.
  const std::vector<W::Row>& rows = report.Rows();
  ASSERT_EQ(rows.size(), 3u);
  for (const W::Row& row : rows) {
    const double m3PerMm = row.area / 1000.0;
    EXPECT_NEAR(row.m3[W::kSnow], 10.0 * m3PerMm, 1e-12);
    EXPECT_NEAR(row.m3[W::kGlacier], -13.0 * m3PerMm, 1e-12);
    EXPECT_NEAR(row.m3[W::kEvapotranspiration], 0.5 * m3PerMm, 1e-12);
    EXPECT_NEAR(row.m3[W::kInterception], 2.0 * m3PerMm, 1e-12);
  }
}

TEST_F(WaterBalanceReportTest, TransfersBetweenSubbasinsLeaveTheBasinRow) {
  Scratch scratch("water_balance_transfers_" + std::to_string(rank));
  test::ScratchDir& dir = scratch.dir;
  DiagnosticsLog& log = scratch.log;
  BandGrid zones(first, last, Zone);
  BandGrid rain(first, last, [](int, int) { return 2.0; });
  W report(&log, zones.Matrix(), nullptr, nullptr, first, last, kCols, kCellSize, kNodata, MPI_COMM_WORLD);
  report.AddCellSource(W::kPrecipitation, rain.Matrix(), 1.0);
  report.Start();
  report.Step();  // 2 mm: 1.4 m3 on zone 1, 2.2 m3 on zone 7
  if (rank == 0) {
    // Zone 1's river passes 1.0 m3 to zone 7 and keeps 0.4 m3 in its channel; zone 7 abstracts
    // 0.3 m3 for zone 1 (an internal inflow there) and 0.5 m3 out of the basin, and 2.4 m3 leave
    // at the basin's outlet.
    report.BookZoneFlux(W::kOutletDischarge, 1, 1.0);
    report.BookZoneFlux(W::kInflow, 7, 1.0);
    report.BookBasinTransfer(W::kOutletDischarge, W::kInflow, 1.0);
    report.BookZoneFlux(W::kAbstraction, 7, 0.8);
    report.BookZoneFlux(W::kInflow, 1, 0.3);
    report.BookBasinTransfer(W::kAbstraction, W::kInflow, 0.3);
    report.BookZoneFlux(W::kOutletDischarge, 7, 2.4);
    report.BookZoneStorage(W::kChannel, 1, 0.0, 0.0, false);
    report.BookZoneStorage(W::kChannel, 1, 0.7, 0.0, true);
  }
  report.Finish(dir.File("water_balance.txt"));
  if (rank != 0) return;
  const std::vector<W::Row>& rows = report.Rows();
  ASSERT_EQ(rows.size(), 3u);
  struct Expected {
    double inflow, outlet, abstraction, channel;
  };
  const Expected expected[3] = {{0.3, 1.0, 0.0, 0.7}, {1.0, 2.4, 0.8, 0.0}, {0.0, 2.4, 0.5, 0.7}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const W::Row& row = rows[static_cast<std::size_t>(i)];
    EXPECT_NEAR(row.m3[W::kInflow], expected[i].inflow, 1e-15);
    EXPECT_NEAR(row.m3[W::kOutletDischarge], expected[i].outlet, 1e-15);
    EXPECT_NEAR(row.m3[W::kAbstraction], expected[i].abstraction, 1e-15);
    EXPECT_NEAR(row.m3[W::kChannel], expected[i].channel, 1e-15);
    EXPECT_NEAR(row.ClosingError(), 0.0, 1e-14);
  }
}

// A storage that each process sums over its own cells (mm on each cell, as the flow-time zones
// hold the runoff in transit) becomes the m3 of the whole sum rounded once: the same for every
// split. Rounding each process's part to m3 first gave sums that differed in the last place
// between 1 and 2 or 3 processes.
TEST_F(WaterBalanceReportTest, StorageSummedOverCellsIsTheSameForEverySplit) {
  Scratch scratch("water_balance_cells_" + std::to_string(rank));
  BandGrid zones(first, last, Zone);
  W report(&scratch.log, zones.Matrix(), nullptr, nullptr, first, last, kCols, kCellSize, kNodata, MPI_COMM_WORLD);
  report.Start();
  auto mm = [](int r, int c) { return 1.0 / (7 * r + c) + 0.3; };
  double sum = 0.0, residue = 0.0;
  for (int r = first; r <= last; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (Zone(r, c) == 7) AddCompensated(sum, residue, mm(r, c));
    }
  }
  if (first <= last) report.BookZoneStorageOnCells(W::kSurfaceRouting, 7, sum, residue, true);
  report.Finish(scratch.dir.File("water_balance.txt"));
  if (rank != 0) return;
  double all = 0.0, allResidue = 0.0;
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (Zone(r, c) == 7) AddCompensated(all, allResidue, mm(r, c));
    }
  }
  const double m3 = (all + allResidue) * kCellSize * kCellSize / 1000.0;
  EXPECT_EQ(report.Rows()[1].m3[W::kSurfaceRouting], m3);
  EXPECT_EQ(report.Rows()[2].m3[W::kSurfaceRouting], m3);
}

// A NaN in a booked grid (a storage at the end, a flux in one step) counts as 0 in the sums,
// and rank 0 says which grid and which cell, whichever process holds the cell.
TEST_F(WaterBalanceReportTest, ValuesThatAreNotFiniteAreNamedWithTheirCell) {
  Scratch scratch("water_balance_non_finite_" + std::to_string(rank));
  BandGrid zones(first, last, Zone);
  BandGrid rain(first, last, [](int, int) { return 2.0; });
  BandGrid soil(first, last, [](int, int) { return 100.0; });
  W report(&scratch.log, zones.Matrix(), nullptr, nullptr, first, last, kCols, kCellSize, kNodata, MPI_COMM_WORLD);
  report.AddCellSource(W::kPrecipitation, rain.Matrix(), 1.0);
  report.AddCellSource(W::kSoil, soil.Matrix(), 1.0);
  report.AddCellState(W::kGroundwater, [](int r, int c) { return r == 5 && c == 3 ? INFINITY : 0.0; },
                      "the aquifer's water");
  report.NameGrids([&](GridMatrix g) { return std::string(g == soil.Matrix() ? "soil_water" : "precipitation"); });
  report.Start();
  report.Step();
  auto setCell = [&](BandGrid& grid, int r, int c, double v) {
    if (r >= first && r <= last) grid.cells[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = v;
  };
  setCell(rain, 3, 2, NAN);
  setCell(rain, 4, 4, NAN);
  report.Step();
  setCell(soil, 4, 2, NAN);
  report.Finish(scratch.dir.File("water_balance.txt"));
  if (rank != 0) return;
  const std::string text = scratch.console.str();
  for (const char* expected :
       {"the water balance met a value that is not finite in the grid \"soil_water\" at row 4, column 2 (1 such",
        "the water balance met a value that is not finite in the grid \"precipitation\" at row 3, column 2 (2 such",
        "the water balance met a value that is not finite in the aquifer's water at row 5, column 3 (2 such"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // Zone 7 got 2 + 2 mm of rain on 11 cells less the two NaN cells' second step.
  EXPECT_NEAR(report.Rows()[1].m3[W::kPrecipitation], (4 * 11 - 2 * 2) * 0.1, 1e-12);
}

// The closing error is measured against the row's largest term: a dry sub-basin that lost
// 27 mm to evaporation and got 0.097 mm of rain closes at 7e-10 mm, well within 1e-9.
TEST(WaterBalanceRow, ClosingErrorRelativeToTheLargestTerm) {
  struct Case {
    double precipitation, evaporation, soil, relative;
  } cases[] = {
      {0.097, 27.0, 0.097 - 27.0 - 7e-10, 7e-10 / 27.0},  // dry: evaporation from the soil is largest
      {8.0, 2.0, 5.75, 0.25 / 8.0},                          // wet: the precipitation
      {0.0, 0.0, 0.0, 0.0},                                  // nothing moved
  };
  for (const Case& k : cases) {
    WaterBalanceReport::Row row;
    row.m3[W::kPrecipitation] = k.precipitation;
    row.m3[W::kEvapotranspiration] = k.evaporation;
    row.m3[W::kSoil] = k.soil;
    EXPECT_NEAR(row.RelativeError(), k.relative, 1e-15 + 1e-9 * std::fabs(k.relative)) << k.precipitation;
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

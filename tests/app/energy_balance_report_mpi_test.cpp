// The energy balance report on a small grid dealt out in row bands: each term enters the
// closure on its own side, the table holds the hand-computed values per sub-basin and for the
// basin whatever the process count, and only a row that does not close gets a WARNING.
#include <gtest/gtest.h>
#include <mpi.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/energy_balance_report.h"
#include "framework/diagnostics_log.h"
#include "support/test_files.h"
#include "support/zone_band_grid.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using E = EnergyBalanceReport;
using test::kNodata;
constexpr int kRows = test::kZoneRows, kCols = test::kZoneCols;
constexpr double kCellSize = 10;  // 100 m2 per cell

using test::BandGrid;
using test::Zone;

// Each term alone, balanced by the change of the heat held on the side the term belongs to: an
// input is held, an output is taken from what is held.
TEST(EnergyBalanceRowTest, EveryTermClosesOnItsOwnSide) {
  struct Case {
    E::Term term;
    double held;  // MJ the layers gain when the term is 1 MJ
  };
  const Case cases[] = {{E::kSurface, 1},      {E::kLowerBoundary, 1}, {E::kNewSnow, 1},    {E::kWaterMoved, 1},
                        {E::kStartProfile, 1}, {E::kUnderGlacier, 1},  {E::kFromMaster, 1}, {E::kRefused, -1},
                        {E::kSnowMelt, -1},    {E::kPackOutflow, -1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(E::TermName(k.term));
    E::Row row;
    row.area = 1;
    row.joules[k.term] = 1e6;
    row.joules[E::kHeld] = k.held * 1e6;
    EXPECT_EQ(row.ClosingError(), 0.0);
    EXPECT_EQ(row.RelativeError(), 0.0);
    // The same term left out of the heat held: the whole of it is the closing error.
    row.joules[E::kHeld] = 0;
    EXPECT_EQ(row.ClosingError(), k.held * 1e6);
    EXPECT_EQ(row.RelativeError(), k.held);
  }
}

// Booked values per cell (MJ/m2) at the run's start and end; the report books their change.
// Zone 7 closes; in zone 1 the layers hold the refused heat as well (+1 MJ/m2 unbooked).
TEST(EnergyBalanceReportTest, BookedValuesGiveTheTable) {
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const int first = 1 + rank * kRows / size, last = (rank + 1) * kRows / size;
  test::ScratchDir dir("energy_balance_report_" + std::to_string(rank));
  std::ostringstream console;
  DiagnosticsLog log(dir.File("diag.xml"), 4);
  log.SetConsole(&console);

  BandGrid zones(first, last, Zone);
  E report(&log, zones.Matrix(), nullptr, nullptr, first, last, kCols, kCellSize, kNodata, MPI_COMM_WORLD);
  ASSERT_EQ(report.ZoneCodes(), (std::vector<int>{1, 7}));
  // surface, lower_boundary, new_snow, water_moved, start_profile, under_glacier, from_master,
  // refused, snow_melt, pack_outflow: inputs 5.6875 MJ/m2, outputs 2.25 MJ/m2.
  const double change[E::kHeld] = {3, 0.5, -0.25, 2, 0.125, -0.0625, 0.375, 1, 0.75, 0.5};
  bool atEnd = false;
  for (int t = 0; t < E::kHeld; ++t) {
    // A warm start's sums do not begin at 0: the table takes their change.
    report.AddCellValue(static_cast<E::Term>(t),
                        [&atEnd, &change, t](int, int) { return 1e6 * (t + (atEnd ? change[t] : 0.0)); });
  }
  report.AddCellValue(E::kHeld, [&atEnd](int r, int) { return 1e6 * (40 + (atEnd ? 3.4375 + (r <= 2) : 0.0)); });
  report.Start();
  atEnd = true;
  const double worst = report.Finish(dir.File("energy_balance.txt"));
  if (rank != 0) return;

  const std::vector<E::Row>& rows = report.Rows();
  ASSERT_EQ(rows.size(), 3u);
  const double areas[3] = {700, 1100, 1800}, unbooked[3] = {-1, 0, -700.0 / 1800};
  for (int z = 0; z < 3; ++z) {
    SCOPED_TRACE(z);
    const E::Row& row = rows[static_cast<std::size_t>(z)];
    EXPECT_DOUBLE_EQ(row.area, areas[z]);
    for (int t = 0; t < E::kHeld; ++t) EXPECT_NEAR(row.joules[static_cast<std::size_t>(t)], 1e6 * change[t] * areas[z], 1e-3);
    EXPECT_NEAR(row.ClosingError(), 1e6 * unbooked[z] * areas[z], 1e-3);
    EXPECT_NEAR(row.RelativeError(), unbooked[z] / (3.4375 + (z == 0 ? 1 : z == 1 ? 0 : 700.0 / 1800)), 1e-12);
  }
  EXPECT_NEAR(worst, 1 / 4.4375, 1e-12);
  const std::string text = console.str();
  EXPECT_NE(text.find("the energy balance of sub-basin 1 does not close: its closing error is -2.254e-01"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("sub-basin 7 does not close"), std::string::npos) << text;
  EXPECT_NE(text.find("the energy balance of the basin does not close"), std::string::npos) << text;
  // Read back: the header names the columns in their order, the rows hold MJ/m2.
  const std::string table = test::ReadFile(dir.File("energy_balance.txt"));
  EXPECT_NE(table.find("sub-basin\tarea_m2\tsurface_MJ_m2\tlower_boundary_MJ_m2\tnew_snow_MJ_m2\twater_moved_MJ_m2\t"
                       "start_profile_MJ_m2\tunder_glacier_MJ_m2\tfrom_master_MJ_m2\trefused_MJ_m2\tsnow_melt_MJ_"
                       "m2\tpack_outflow_MJ_m2\t"
                       "d_held_MJ_m2\tclosing_error_MJ_m2\tclosing_error_rel\n"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("\n7\t1100.000000\t3.000000000000\t0.500000000000\t-0.250000000000\t2.000000000000\t"
                       "0.125000000000\t-0.062500000000\t0.375000000000\t1.000000000000\t0.750000000000\t"
                       "0.500000000000\t3.437500000000\t0.000e+00\t0.000e+00\n"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("\n1\t700.000000\t3.000000000000\t"), std::string::npos) << table;
  EXPECT_NE(table.find("\t4.437500000000\t-1.000e+00\t-2.254e-01\n"), std::string::npos) << table;
  EXPECT_NE(table.find("\nbasin\t1800.000000\t"), std::string::npos) << table;
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

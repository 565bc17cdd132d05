// The soil model takes a groundwater table from outside: nodata leaves the cell as it is, an
// unchanged height moves nothing, a table below the column is clamped and written back.

#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <vector>

#include "soil/soil_model_fixture.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

TEST(SoilExternalTable, NodataEqualHeightAndTableBelowTheColumn) {
  SoilModelFixture f("external_table");
  f.AddBasinGrids(1, false);
  f.AddGrid("flow_times", [](int, int) { return 1800.0; });
  f.AddGrid("precipitation", [](int, int) { return 0.0; });
  SoilRun run;
  run.iniGwLevel = 0.6;
  ASSERT_EQ(f.Make(run), 0);
  unsatzonmodellklasse& m = *f.model;
  GridMatrix ext = f.table[m.FindGrid("GWTableExtern")].grid;
  GridMatrix balance = f.table[m.FindGrid("Balance")].grid;
  const int L = m.LayerCount();
  for (int r = f.firstRow; r <= f.lastRow; ++r) {
    for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
      if (!m.IsOwnCell(r, c)) continue;
      const double surface = m.geodeticHeads[r][c][0];
      ext[r][c] = c == 1 ? SoilModelFixture::kNodata : (c == 2 ? surface + m.groundwaterDistance[r][c] : 0.0);
      balance[r][c] = 99;
    }
  }
  m.ApplyExternalGroundwaterTable();
  for (int r = f.firstRow; r <= f.lastRow; ++r) {
    for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
      if (!m.IsOwnCell(r, c)) continue;
      if (c <= 2) {
        EXPECT_EQ(balance[r][c], 0.0) << r << " " << c;
      } else {
        // The cold start left the table at the column's bottom: clamped there, nothing moves.
        EXPECT_NEAR(balance[r][c], 0.0, 1e-9);
        EXPECT_EQ(ext[r][c], m.geodeticHeads[r][c][L]);
        EXPECT_EQ(m.groundwaterLevel[r][c], L);
        EXPECT_EQ(m.baseflow[r][c], 0.0);
      }
    }
  }
}

// With heat transfer, the water the table brings into the column or drains from it enters or
// leaves the layers at their temperature, with its latent heat (333 kJ/m2 a millimetre): the
// heat book of every cell takes it, so that the heat held changes by what the book says. A table
// 0.3 m higher fills the layers it rises through; one 0.2 m lower drains them to field capacity.
TEST(SoilExternalTable, TheWaterTheTableMovesCarriesItsHeatIntoTheBook) {
  SoilModelFixture f("external_table_heat");
  f.AddBasinGrids(1, false);
  f.AddGrid("flow_times", [](int, int) { return 1800.0; });
  f.AddGrid("precipitation", [](int, int) { return 0.0; });
  f.AddGrid("temperature", [](int, int) { return 2.0; });
  SoilRun run;
  run.iniGwLevel = 0.6;
  std::ostringstream heat;
  heat << "[heat_transfer]\n1 switch\n1 method\n0\n0\n";
  for (double v : {10.0, -0.005, 850.0, 1600.0, 0.6, 2e-10, 0.55, 2.3, 4180.0, 1900.0, 2000.0, 333000.0, 1000.0, 1.25,
                   0.5, 60.0, 1800.0, 0.9, 0.8}) {
    heat << v << "\n";
  }
  run.extraSections = heat.str() + "temp_cp.txt\nthaw.stat 0\ntemper.stk\n0\nthawdepth.asc\n0\nse.stk\n0\n";
  ASSERT_EQ(f.Make(run), 0) << f.console.str();
  unsatzonmodellklasse& m = *f.model;
  m.SelectWaterInputGrid(false);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(f.dir.Path());
  int code = 0;
  m.InitTracers(code, 0, nullptr, f.registry.Entries(), f.registry.Capacity());
  ASSERT_EQ(code, 0);
  m.StartHeatBook();
  // One step first: the cold start's profile and the column's own water table.
  m.BeginTimeStep(1, 1, 5, 2000);
  m.RunTimeStep(1, 1, 5, 2000);
  m.EndTimeStep();
  std::filesystem::current_path(previous);
  using U = unsatzonmodellklasse;
  GridMatrix ext = f.table[m.FindGrid("GWTableExtern")].grid;
  std::vector<double> held, booked;
  for (int r = f.firstRow; r <= f.lastRow; ++r) {
    for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
      if (!m.IsOwnCell(r, c)) continue;
      held.push_back(m.HeldHeatJ(r, c));
      booked.push_back(m.HeatBookJ(U::kHeatWaterMoved, r, c));
      ext[r][c] = m.geodeticHeads[r][c][0] + m.groundwaterDistance[r][c] + (c % 2 == 1 ? 0.3 : -0.2);
    }
  }
  m.ApplyExternalGroundwaterTable();
  GridMatrix balance = f.table[m.FindGrid("Balance")].grid;
  std::size_t i = 0;
  for (int r = f.firstRow; r <= f.lastRow; ++r) {
    for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
      if (!m.IsOwnCell(r, c)) continue;
      const double change = m.HeldHeatJ(r, c) - held[i];
      const double water = m.HeatBookJ(U::kHeatWaterMoved, r, c) - booked[i++];
      // The water moved (mm) and its latent heat: the sign and the size of the change.
      EXPECT_GT(std::fabs(balance[r][c]), 5.0) << r << " " << c;
      EXPECT_GT(change * balance[r][c], 0.0) << r << " " << c;
      EXPECT_NEAR(change / balance[r][c], 333000.0, 333000.0 * 0.1) << r << " " << c;
      EXPECT_NEAR(water, change, 1e-12 * std::fabs(change)) << r << " " << c;
    }
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

// The soil model takes a groundwater table from outside: nodata leaves the cell as it is, an
// unchanged height moves nothing, a table below the column is clamped and written back.

#include <gtest/gtest.h>
#include <mpi.h>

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

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

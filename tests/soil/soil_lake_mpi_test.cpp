// Lake cells of the soil model on the small basin at any process count: which lake cells start
// saturated, what the two initialisation methods change, and the refused set-ups.

#include <gtest/gtest.h>
#include <mpi.h>

#include "soil/soil_model_fixture.h"
#include "tables/soil_table_entry.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

// Seven rows of three values each, in place of the two-column table that SoilRun holds by default.
const char* const kTable = "1 2 3\n1 2 3\n2 3 4\n1 1 1\n0.5 0.5 0.5\n0.01 0.01 0.01\n0.1 0.1 0.1\n";

TEST(SoilLake, WhichLakeCellsStartSaturated) {
  struct Case {
    int method, storageMode;
    double pond;
    bool saturated;
  };
  // With storageMode 0 both methods saturate even at a pond of 0. In the other modes the pond
  // decides, and the pairs bracket each method's limit: method 1 gives false at 1.0 and true at
  // 1.5, method 2 false at 0.3 and true at 0.31.
  for (const Case c : {Case{1, 0, 0.0, true}, Case{2, 0, 0.0, true}, Case{1, 1, 0.5, false}, Case{2, 1, 0.5, true},
                       Case{1, 1, 1.0, false}, Case{1, 1, 1.5, true}, Case{2, 1, 0.3, false}, Case{2, 3, 0.31, true}}) {
    EXPECT_EQ(LakeCellStartsSaturated(c.method, c.storageMode, c.pond), c.saturated)
        << c.method << " " << c.storageMode << " " << c.pond;
  }
}

// Lakes (code 0 and 5) in row 3; the others no lake.
double LakeCode(int r, int c) { return r == 3 ? (c == 1 ? 0.0 : 5.0) : SoilModelFixture::kNodata; }

// Registers the grids before Make, because the model looks them up while it is constructed. The
// result stays in code instead of being asserted here, so that tests of refused set-ups can use
// the same basin.
struct LakeBasin {
  LakeBasin(const std::string& name, const std::string& lakeSection, int pond = 1, bool lakeGrid = true) : f(name) {
    f.AddBasinGrids(1, false);
    f.AddGrid("flow_times", [](int, int) { return 1800.0; });
    f.AddGrid("precipitation", [](int, int) { return 0.0; });
    f.AddGrid("max_ponding_storage", [](int, int) { return 0.25; });  // m, held in mm
    if (lakeGrid) f.AddGrid("lake_codes", [](int r, int c) { return LakeCode(r, c); });
    SoilRun run;
    run.subbasinTable = kTable;
    run.pond = pond;
    run.iniGwLevel = 1.5;
    run.extraSections = lakeSection;
    code = f.Make(run);
  }
  SoilModelFixture f;
  int code = 0;
};

// Both methods must saturate the lake cells on this cold start; only method 2 may also change
// elevation and slope.
TEST(SoilLake, MethodTwoSaturatesLakesAndLowersTheirElevation) {
  for (int method : {1, 2}) {
    LakeBasin b("lake_method_" + std::to_string(method),
                "[lake_model]\n1 lakes on\n" + std::to_string(method) + " method\n");
    ASSERT_EQ(b.code, 0);
    unsatzonmodellklasse& m = *b.f.model;
    EXPECT_EQ(m.lakeModelSwitch, 1);
    const SoilTableEntry& soil = b.f.soilTable[1];
    GridMatrix dem = b.f.table[2].grid;
    GridMatrix slope = b.f.table[m.FindGrid("slope_angle")].grid;
    for (int r = b.f.firstRow; r <= b.f.lastRow; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
        if (!m.IsOwnCell(r, c)) continue;
        const bool lake = r == 3;
        // The pond's depth in m (the test basin hands the converted grid to rank 0 only).
        const double depth = m.maxPondingStorage[r][c] / 1000.0;
        if (b.f.rank == 0) {
          EXPECT_DOUBLE_EQ(depth, 0.25);
        }
        // The model edits the registered grid in place, so the expected value comes from the
        // fixture's formula. Cell (3,1) starts at 400 + 30 + 1 = 431 m, and method 2 lowers it by
        // the pond's 0.25 m to 430.75 m.
        EXPECT_DOUBLE_EQ(dem[r][c], SoilModelFixture::Elevation(r, c) - (lake && method == 2 ? depth : 0.0));
        EXPECT_DOUBLE_EQ(slope[r][c], lake && method == 2 ? 0.0 : 9.0 * r);
        if (lake) {
          // A saturated column has its water table at the surface: distance 0, in layer 1.
          EXPECT_EQ(m.groundwaterDistance[r][c], 0.0);
          EXPECT_EQ(m.groundwaterLevel[r][c], 1.0);
          for (int k = 1; k < m.LayerCount(); ++k) EXPECT_DOUBLE_EQ(m.theta[r][c][k], soil.theta_sat[k]) << k;
        } else {
          EXPECT_LT(m.groundwaterDistance[r][c], -0.5);
        }
      }
    }
  }
}

TEST(SoilLake, RefusedSetUps) {
  struct Case {
    const char* name;
    std::string section;
    int pond;
    const char* message;
  };
  // Each case breaks one condition only: the first has ponding on but an unknown method, the
  // second a valid method but ponding off.
  for (const Case& c : {Case{"lake_method_3", "[lake_model]\n1 on\n3 method\n", 1, "Allowed values are 1"},
                        Case{"lake_no_pond", "[lake_model]\n1 on\n1 method\n", 0, "pond_use must be set in"}}) {
    LakeBasin b(c.name, c.section, c.pond);
    EXPECT_EQ(b.code, 215) << c.name;
    if (b.f.rank == 0) {
      EXPECT_TRUE(b.f.Logged(c.message)) << c.name;
    }
  }
}

TEST(SoilLake, OffWithoutTheGridOrTheSwitch) {
  // A missing lake grid is no error: construction succeeds and the switch falls back to 0 although
  // the section asks for 1.
  LakeBasin noGrid("lake_no_grid", "[lake_model]\n1 on\n2 method\n", 1, false);
  ASSERT_EQ(noGrid.code, 0);
  EXPECT_EQ(noGrid.f.model->lakeModelSwitch, 0);
  if (noGrid.f.rank == 0) {
    EXPECT_TRUE(noGrid.f.Logged("Lake modelling is switched off for"));
  }
  LakeBasin off("lake_off", "[lake_model]\n0 off\n2 method\n");
  ASSERT_EQ(off.code, 0);
  EXPECT_EQ(off.f.model->lakeModelSwitch, 0);
  GridMatrix dem = off.f.table[2].grid;
  // Only the process whose band holds row 3 could have changed this lake cell. With lakes on,
  // method 2 would have lowered it.
  if (off.f.firstRow <= 3 && off.f.lastRow >= 3) {
    EXPECT_DOUBLE_EQ(dem[3][1], SoilModelFixture::Elevation(3, 1));
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

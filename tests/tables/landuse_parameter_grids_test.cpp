#include "tables/landuse_parameter_grids.h"

#include <gtest/gtest.h>

#include "tables/landuse_grid_fixture.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::CommonKeys;
using test::KeyList;
using test::StartKeys;

// Fix points 1, 100, 200, 366; leaf area index 0, 0, 4, 4.
KeyList PlainKeys() { return CommonKeys().Set("JulDays", "1 100 200 366").Set("LAI", "0 0 4 4"); }

class LanduseParameterGridsTest : public test::LanduseGridFixture {};

TEST_F(LanduseParameterGridsTest, NewGridsTakeTheFreeEntriesInOrderWithTheStartDateValues) {
  MakeDomain(3, 4, 2);
  UseTable({Entry("VariableDayCount", PlainKeys())});
  Generate();
  // Entries 1 .. 5: zone grid, elevation, albedo, landuse1, landuse2.
  const char* perLayer[] = {"root_depth",
                            "vegetation_coverage_degree",
                            "leaf_area_index",
                            "SurfaceCanopyResistance",
                            "SurfaceIntercepResistance",
                            "RoughnessLength",
                            "VegetationStart",
                            "VegetationStop",
                            "VegetationDuration"};
  EXPECT_EQ(owner().FindGrid("SurfaceEvaporationResistance"), 6);
  int expected = 7;
  for (int j = 1; j <= 2; ++j) {
    for (const char* name : perLayer) {
      const std::string layerName = name + std::to_string(j);
      EXPECT_EQ(owner().FindGrid(layerName), expected) << layerName;
      EXPECT_EQ(gridTable[expected].fileName, layerName);
      EXPECT_EQ(gridTable[expected].outputMode, 0);
      ++expected;
    }
  }
  EXPECT_EQ(gridCount, 19);
  // No dynamic phenology: no phenology or temperature grids, nothing linked.
  for (const char* name : {"TemperatureAVG", "TemperatureMOVAVG7", "StartDayOfLeaveFall", "Pheno_start1"}) {
    EXPECT_EQ(owner().FindGrid(name), 0) << name;
  }
  EXPECT_EQ(table[1].PhenoStartGrids, nullptr);

  // 1 January: fix point 1, reached from day 366 - 366 of the year before.
  const struct {
    const char* name;
    double value;
  } day1[] = {{"root_depth2", 0.2},
              {"vegetation_coverage_degree1", 0.5},
              {"leaf_area_index1", 0.0},
              {"SurfaceCanopyResistance2", 50.0},
              {"SurfaceIntercepResistance1", 20.0},
              {"RoughnessLength1", 0.1},
              {"VegetationStart1", 0.0},  // no start fix point: every day counts
              {"VegetationStop2", -1.0},
              {"VegetationDuration1", 0.0},
              {"SurfaceEvaporationResistance", 200.0},
              {"albedo", 0.2}};
  for (const auto& v : day1) EXPECT_DOUBLE_EQ(Grid(v.name)[2][3], v.value) << v.name;
}

// A run that starts before the end of its first day holds the values of the day before, the
// leaf area index of fix points 1, 100, 200, 366 with 0, 0, 4, 4 worked by hand.
TEST_F(LanduseParameterGridsTest, ValuesOfThePreviousDay) {
  const struct {
    int day, month, year;
    bool previousDay;
    double lai;
  } cases[] = {
      {1, 1, 2001, false, 0.0},   // day 1
      {1, 1, 2001, true, 4.0},    // 31 December 2000, day 366 of a leap year
      {19, 7, 2001, false, 4.0},  // day 200
      {19, 7, 2001, true, 3.96},  // day 199: 4 x 99 / 100
      {1, 3, 2004, true, 0.0},    // 29 February
  };
  MakeDomain(3, 4, 1);
  UseTable({Entry("VariableDayCount", PlainKeys())});
  for (const auto& k : cases) {
    // A second call takes the grids over and fills them anew.
    Generate(k.day, k.month, k.year, k.previousDay);
    EXPECT_DOUBLE_EQ(Grid("leaf_area_index1")[2][3], k.lai) << k.day << "." << k.month << " " << k.previousDay;
  }
}

TEST_F(LanduseParameterGridsTest, AnEntryInUseAfterAFreeOneIsNeverOverwritten) {
  MakeDomain(2, 2);
  GridMatrix spare = AddGrid("spare", 0.0);  // entry 5
  GridMatrix other = AddGrid("other", 7.0);  // entry 6
  owner().ReleaseGrid(5);
  (void)spare;
  UseTable({Entry("VariableDayCount", PlainKeys())});
  Generate();
  EXPECT_EQ(owner().FindGrid("SurfaceEvaporationResistance"), 5);
  EXPECT_EQ(gridTable[6].name, "other");
  EXPECT_EQ(gridTable[6].grid, other);
  EXPECT_EQ(other[1][1], 7.0);
  EXPECT_EQ(gridTable[7].name, "root_depth1");
  EXPECT_EQ(gridTable[15].name, "VegetationDuration1");
}

TEST_F(LanduseParameterGridsTest, AGridReadBeforeIsTakenOverAndLimited) {
  MakeDomain(2, 3);
  GridMatrix lai = AddGrid("leaf_area_index1", -2.0);
  lai[1][2] = 3.5;
  GridMatrix z0 = AddGrid("RoughnessLength1", 0.002);
  // Leaf area index and roughness length come from the grids, not from the table.
  UseTable({Entry("VariableDayCount", PlainKeys().Set("useInternalParameters", "01101111"))});
  EXPECT_EQ(table[1].useInternalParameters, 111);
  const int before = gridCount;
  Generate();
  EXPECT_EQ(gridCount - before, 8);
  EXPECT_EQ(grids.leafAreaIndex[1], lai);
  EXPECT_EQ(lai[1][1], 0.0);
  EXPECT_EQ(lai[1][2], 3.5);
  EXPECT_EQ(z0[2][3], 0.01);
  EXPECT_DOUBLE_EQ(grids.rootDepth[1][2][3], 0.2);
}

TEST_F(LanduseParameterGridsTest, CellsOutsideAndLayersWithoutLandUseGetNodata) {
  MakeDomain(3, 3, 2);
  zone[1][1] = kNodata;
  landuse[2][2][2] = kNodata;
  landuse[1][3][3] = kNodata;
  albedo[1][1] = 0.77;
  UseTable({Entry("VariableDayCount", PlainKeys())});
  Generate();
  for (int j = 1; j <= 2; ++j) {
    for (LayerGridList* list :
         {&grids.rootDepth, &grids.leafAreaIndex, &grids.vegetationStop, &grids.vegetationDuration}) {
      EXPECT_EQ((*list)[j][1][1], kNodata) << j;
    }
  }
  EXPECT_EQ(grids.evaporationResistance[1][1], kNodata);
  EXPECT_EQ(albedo[1][1], 0.77);  // outside the domain the albedo stays as read
  // Layer 2 has no land use in cell (2, 2); layer 1 has one.
  EXPECT_EQ(grids.rootDepth[2][2][2], kNodata);
  EXPECT_EQ(grids.vegetationStart[2][2][2], kNodata);
  EXPECT_DOUBLE_EQ(grids.rootDepth[1][2][2], 0.2);
  EXPECT_DOUBLE_EQ(albedo[2][2], 0.2);
  // Without land use in layer 1 the albedo is nodata too.
  EXPECT_EQ(albedo[3][3], kNodata);
  EXPECT_EQ(grids.evaporationResistance[3][3], kNodata);
  EXPECT_DOUBLE_EQ(grids.rootDepth[2][3][3], 0.2);
}

TEST_F(LanduseParameterGridsTest, SetUpFailures) {
  MakeDomain(2, 2);
  UseTable({Entry("VariableDayCount", PlainKeys())});
  owner().ReleaseGrid(3);  // no "albedo"
  owner().RegisterGrid(3, "x", albedo, nullptr, 1, "not_albedo", 0, 1, 2);
  EXPECT_EQ(test::ThrownCode([&] { Generate(); }), 12);
  EXPECT_TRUE(
      Logged("Albedo Grid not found for use within Landuse-Table.\n This grid must be read in as standard or "
             "variable grid (there, it can be created automatically)\n"))
      << Console();

  owner().RegisterGrid(3, "albedo", albedo, nullptr, 1, "albedo", 0, 1, 2);
  for (int i = 5; i < GridTable::kFullIndex; ++i) owner().RegisterGrid(i, "filler", nullptr, nullptr, 1, "", 0, 1, 2);
  EXPECT_EQ(test::ThrownCode([&] { Generate(); }), 12);
  EXPECT_TRUE(Logged("no free grid found in memory (at position 1000)\n\n")) << Console();
  for (int i = 5; i < GridTable::kFullIndex; ++i) owner().ReleaseGrid(i);

  // A land-use value that is no table index.
  landuse[1][2][1] = 4;
  EXPECT_EQ(test::ThrownCode([&] { Generate(); }), 33);
  EXPECT_TRUE(
      Logged("the land-use grid \"landuse1\" holds 4 at row 2, column 1, which is no index of the land-use "
             "table (1 to 1)"))
      << Console();
  landuse[1][2][1] = 1;
  EXPECT_EQ(test::ThrownCode([&] { Generate(32, 12, 2024); }), 150);
}

// Method 3 starts by forcing (fix point 2 the start, fix point 3 sixty days after it); five
// fix points, so that the per-cell arrays have room for five.
KeyList Method3Keys() {
  return CommonKeys()
      .Add(StartKeys())
      .Set("JulDays", "1 -1 60 200 366")
      .Set("LAI", "1 1 5 5 5")
      .Set("Albedo", "0.2 0.2 0.2 0.2 0.2")
      .Set("rsc", "50 60 70 80 80")
      .Set("Z0", "0.1 0.1 0.1 0.1 0.1")
      .Set("VCF", "0.5 0.6 0.7 0.8 0.8")
      .Set("RootDepth", "0.2 0.3 0.4 0.5 0.5")
      .Set("AltDep", "0 0 0 0 0");
}

KeyList Method4Keys() {
  return CommonKeys()
      .Add(StartKeys())
      .Add({{"DP2_t0_dorm", "280"},
            {"DP2_t1_dorm", "40"},
            {"DP2_T_Bf", "5"},
            {"DP2_T_Bc", "3"},
            {"DP2_Par_a", "200"},
            {"DP2_Par_b", "-0.01"}});
}

KeyList Method5Keys() {
  return PlainKeys().Add({{"ForcingThreshold", "-1 50 100 -1"},
                          {"DP1_t1_dorm", "32"},
                          {"DP1_T_Bf", "5"},
                          {"JDReset_TStart", "300"},
                          {"maxStartJDforDP1", "140"}});
}

TEST_F(LanduseParameterGridsTest, NewPhenologyGridsHoldNoStateYet) {
  MakeDomain(2, 3);
  landuse[1][1][2] = 2;
  landuse[1][1][3] = 3;
  landuse[1][2][1] = kNodata;
  UseTable({Entry("DynamicPhenology_1", Method3Keys(), 31), Entry("DynamicPhenology_2", Method4Keys(), 41),
            Entry("DynamicPhenology_3", Method5Keys(), 51)});
  Generate();
  EXPECT_TRUE(grids.dynamicPhenology);
  EXPECT_TRUE(grids.perCellFixPoints);
  EXPECT_EQ(grids.maxFixPointCount, 5);
  // The start of vegetation is still to come (the run starts before day 140): -1, and the
  // rule of method 3 finds it until the chilling of method 4 begins.
  EXPECT_EQ(table[1].TStart, -1);
  EXPECT_EQ(grids.phenologyStart[1][1][1], -1);
  EXPECT_EQ(grids.forcingSum[1][1][1], 0);
  EXPECT_EQ(grids.phenologyStart[1][1][2], -1);
  EXPECT_EQ(grids.forcingThreshold[1][1][2], 150);  // F*
  EXPECT_EQ(grids.chillingSum[1][1][2], 0);
  EXPECT_TRUE(table[2].UseDP1StartRule);
  EXPECT_EQ(grids.phenologyStart[1][2][1], kNodata);
  // Method 5 cells keep the grids' zeros; their fix points are their own.
  EXPECT_EQ(grids.phenologyStart[1][1][3], 0);
  const double* f = grids.multipleStartTimes[1][1][3];
  const double expectedF[] = {0, 1, -1, -1, 366, kNodata};
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(f[i], expectedF[i]) << i;
  EXPECT_EQ(grids.multipleStartTimes[1][2][1][3], kNodata);
  const int fixIndex = owner().FindGrid("MultipleStartTimes1");
  ASSERT_GT(fixIndex, 0);
  EXPECT_EQ(gridTable[fixIndex].levels, 6);
  EXPECT_EQ(gridTable[fixIndex].outputMode, 3);
  EXPECT_EQ(gridTable[fixIndex].firstRow, 1);
  EXPECT_EQ(gridTable[fixIndex].lastRow, 2);
  // Every entry of methods 3 .. 6 reads the same per-layer lists.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(table[i].PhenoStartGrids, grids.phenologyStart.grids.data());
    EXPECT_EQ(table[i].MultipleStartTimesGrids, grids.multipleStartTimes.data());
    EXPECT_EQ(table[i].MaxFixPointCount, 5);
  }
  const int movingIndex = owner().FindGrid("TemperatureMOVAVG7");
  ASSERT_GT(movingIndex, 0);
  EXPECT_EQ(gridTable[movingIndex].levels, 8);
  EXPECT_EQ(gridTable[movingIndex].stack, grids.temperatureHistory);
  for (int level = 0; level < 8; ++level) EXPECT_EQ(grids.temperatureHistory[2][2][level], 0.0);
}

TEST_F(LanduseParameterGridsTest, ARunStartingAfterTheLatestStartTakesTheVegetationAsStarted) {
  MakeDomain(1, 2);
  landuse[1][1][2] = 2;
  GridMatrix chilling = AddGrid("SumOfChillingUnits1", 0.0);
  chilling[1][1] = -1;  // the method-3 cell: unknown
  UseTable({Entry("DynamicPhenology_1", Method3Keys(), 31), Entry("DynamicPhenology_2", Method4Keys(), 41)});
  Generate(1, 7, 2001);  // day 182, after day 140
  // Started on day 140 - 60, so that the fix point sixty days later is reached on day 140.
  EXPECT_EQ(table[1].TStart, 80);
  EXPECT_EQ(grids.phenologyStart[1][1][1], 80);
  EXPECT_DOUBLE_EQ(grids.leafAreaIndex[1][1][1], 5.0);
  // Method 4: fix points 1, 80, 140, 366 with the leaf area index 1, 2, 3, 4.
  EXPECT_DOUBLE_EQ(grids.leafAreaIndex[1][1][2], 3.0 + 42.0 / 226.0);
  // The chilling sum of the method-4 cell was read: that entry follows its own rule.
  EXPECT_FALSE(table[2].UseDP1StartRule);
  EXPECT_TRUE(table[1].UseDP1StartRule);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

// Precipitation on the glacierized part of a cell: the glacier part has no canopy, so it takes
// the precipitation whether the interception runs before the snow (the cell's own part then
// gets the throughfall, which is 0 on a fully glacierized cell) or after it.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/snow/glacier_section_fixture.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

struct InputCase {
  int method;              // glacier method
  bool interceptionFirst;  // water input "throughfall0" instead of "precipitation"
  double temperature;      // -5: all snow; 10: all rain
};

TEST(GlacierPrecipitation, GlacierPartTakesThePrecipitation) {
  for (const InputCase k : {InputCase{11, true, -5.0}, InputCase{11, false, -5.0}, InputCase{13, true, -5.0},
                            InputCase{13, false, -5.0}, InputCase{11, true, 10.0}, InputCase{13, true, 10.0}}) {
    SCOPED_TRACE(testing::Message() << "method " << k.method << ", interception first " << k.interceptionFirst << ", T "
                                    << k.temperature);
    ScratchDir dir("glacier_precipitation");
    GlacierSectionValues v;
    v.method = k.method;
    SnowBasin basin(dir, SnowSection(SnowSectionValues{}) + GlacierSection(v), false);
    AddGlacier(basin, true);  // column 4 all glacier, rows 1 and 2 of column 3 half
    // What the interception hands on: nothing on the full glacier cells, 1.2 of 2 mm elsewhere.
    GridMatrix throughfall = basin.AddGrid("throughfall0", 1.2);
    for (int r = 1; r <= SnowBasin::kRows; ++r) throughfall[r][4] = 0.0;
    basin.AddGrid("global_radiation", 0.0);  // the radiation methods' grid, bound for method 13
    basin.interceptionFirst = k.interceptionFirst;
    ASSERT_EQ(basin.Make(), 0) << basin.log.Text();
    basin.SetAll(basin.temperature, k.temperature);
    basin.SetAll(basin.precipitation, 2.0);
    basin.model->ComputeTimeStep(12, 1, 7, 2021);
    basin.model->EndTimeStep(12, 1, 7, 2021);
    GridMatrix solid = basin.Grid("snowstorage_solid"), liquid = basin.Grid("snowstorage_liquid");
    GridMatrix outflow = basin.Grid("snowcover_outflow");
    GridMatrix gSolid = basin.Grid("SolidSnowStorage_onGlacier"), gMelt = basin.Grid("SnowMelt_onGlacier");
    GridMatrix mb = basin.Grid("GlacierMassBalance");
    ASSERT_TRUE(solid && liquid && outflow && gSolid && gMelt && mb);
    const double cellInput = k.interceptionFirst ? 1.2 : 2.0;
    for (int r = 1; r <= 2; ++r) {
      for (int c : {3, 4}) {
        SCOPED_TRACE(testing::Message() << "cell " << r << " " << c);
        const double own = c == 4 && k.interceptionFirst ? 0.0 : cellInput;
        if (k.temperature < 0) {
          EXPECT_NEAR(solid[r][c], own, 1e-12);
          EXPECT_NEAR(gSolid[r][c], 2.0, 1e-12);
        } else {
          // Rain runs through a pack without snow: all of it leaves in the step.
          EXPECT_NEAR(liquid[r][c] + outflow[r][c], own, 1e-12);
          EXPECT_NEAR(gMelt[r][c], 2.0, 1e-12);
        }
      }
      // The mass balance books what fell on the glacier part (and no melt in the frost).
      if (k.temperature < 0) {
        EXPECT_NEAR(mb[r][4], 2.0, 1e-12);
      }
    }
  }
}


// Static glaciers keep no snow of their own: the cell's snow lies on both parts, so it takes the
// throughfall of the open part and the precipitation of the glacierized part (all of it on a
// cell of share 1), and what runs out of it over the glacierized part is glacier runoff.
struct StaticCase {
  int method;              // glacier method 1 or 2
  bool interceptionFirst;  // water input "throughfall0" instead of "precipitation"
  double temperature;      // -5: all snow; 10: all rain
};

TEST(GlacierPrecipitation, StaticGlacierCellsTakeThePrecipitationOfTheirGlacierPart) {
  for (const StaticCase k : {StaticCase{1, true, -5.0}, StaticCase{1, false, -5.0}, StaticCase{2, true, -5.0},
                             StaticCase{2, false, -5.0}, StaticCase{1, true, 10.0}, StaticCase{2, true, 10.0},
                             StaticCase{1, false, 10.0}}) {
    SCOPED_TRACE(testing::Message() << "method " << k.method << ", interception first " << k.interceptionFirst << ", T "
                                    << k.temperature);
    ScratchDir dir("glacier_precipitation_static");
    GlacierSectionValues v;
    v.method = k.method;
    SnowBasin basin(dir, SnowSection(SnowSectionValues{}) + GlacierSection(v), false);
    AddGlacier(basin, false);  // column 4 all glacier (ice), rows 1 and 2 of column 3 half
    GridMatrix throughfall = basin.AddGrid("throughfall0", 1.2);
    for (int r = 1; r <= SnowBasin::kRows; ++r) throughfall[r][4] = 0.0;
    basin.AddGrid("global_radiation", 0.0);
    basin.interceptionFirst = k.interceptionFirst;
    ASSERT_EQ(basin.Make(), 0) << basin.log.Text();
    std::vector<std::vector<double>> qg(1, std::vector<double>(3, 0.0));
    basin.model->LinkTotalRunoff(&qg);
    basin.SetAll(basin.temperature, k.temperature);
    basin.SetAll(basin.precipitation, 2.0);
    basin.model->ComputeTimeStep(12, 1, 7, 2021);
    basin.model->EndTimeStep(12, 1, 7, 2021);
    GridMatrix solid = basin.Grid("snowstorage_solid"), liquid = basin.Grid("snowstorage_liquid");
    GridMatrix outflow = basin.Grid("snowcover_outflow"), ice = basin.Grid("melt_from_ice");
    ASSERT_TRUE(solid && liquid && outflow && ice);
    // Glacier runoff of sub-basin 2 (columns 3 and 4) after one step from empty storages: the
    // means over its six cells of the ice melt and of the snow outflow over the glacierized
    // parts, through storages of 2 (ice) and 1 (snow) steps.
    double iceSum = 0.0, snowSum = 0.0;
    for (int r = 1; r <= SnowBasin::kRows; ++r) {
      for (int c : {3, 4}) {
        const double g = c == 4 ? 1.0 : (r <= 2 ? 0.5 : 0.0);
        if (g == 0.0) continue;
        SCOPED_TRACE(testing::Message() << "cell " << r << " " << c);
        const double own = k.interceptionFirst ? (c == 4 ? 0.0 : 1.2) : 2.0;
        const double input = k.interceptionFirst ? (1.0 - g) * own + g * 2.0 : 2.0;
        if (k.temperature < 0) {
          EXPECT_NEAR(solid[r][c], input, 1e-12);
        } else {
          EXPECT_NEAR(liquid[r][c] + outflow[r][c], input, 1e-12);
          EXPECT_NEAR(outflow[r][c], input, 1e-12);  // no snow holds the rain
        }
        iceSum += g * ice[r][c];
        snowSum += g * outflow[r][c];
      }
    }
    if (k.temperature > 0) {
      EXPECT_GT(snowSum, 0.0);
      EXPECT_GT(iceSum, 0.0);
    }
    const double expected = (1.0 - std::exp(-1.0 / 2.0)) * iceSum / 6.0 + (1.0 - std::exp(-1.0)) * snowSum / 6.0;
    EXPECT_NEAR(qg[0][2], expected, 1e-12);
  }
}

// The ice of a static glacier melts only once the snow on it is gone.
TEST(GlacierPrecipitation, StaticGlacierIceMeltsOnlyWithoutSnow) {
  ScratchDir dir("glacier_static_snow_cover");
  GlacierSectionValues v;
  v.method = 1;
  SnowBasin basin(dir, SnowSection(SnowSectionValues{}) + GlacierSection(v), false);
  AddGlacier(basin, false);
  ASSERT_EQ(basin.Make(), 0) << basin.log.Text();
  GridMatrix solid = basin.Grid("snowstorage_solid"), total = basin.Grid("snow_storage_total");
  solid[1][4] = total[1][4] = 50.0;   // deep snow: some left after the step
  solid[2][4] = total[2][4] = 0.05;   // melts away in the step
  basin.SetAll(basin.temperature, 4.8);
  basin.SetAll(basin.precipitation, 0.0);
  basin.model->ComputeTimeStep(12, 1, 7, 2021);
  basin.model->EndTimeStep(12, 1, 7, 2021);
  GridMatrix ice = basin.Grid("melt_from_ice");
  EXPECT_EQ(ice[1][4], 0.0);
  // The snow melt of the step comes off the ice melt: DDFice / n x (T - T0) less 0.05 mm.
  EXPECT_NEAR(ice[2][4], 7.0 / 24 * 4.8 - 0.05, 1e-12);
  EXPECT_DOUBLE_EQ(ice[3][4], 7.0 / 24 * 4.8);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

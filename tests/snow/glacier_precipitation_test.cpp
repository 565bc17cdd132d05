// Precipitation on the glacierized part of a cell: the glacier part has no canopy, so it takes
// the precipitation whether the interception runs before the snow (the cell's own part then
// gets the throughfall, which is 0 on a fully glacierized cell) or after it.

#include <gtest/gtest.h>

#include "tests/snow/glacier_section_fixture.h"

namespace kalmo::test {
namespace {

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

}  // namespace
}  // namespace kalmo::test

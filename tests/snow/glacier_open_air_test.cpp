// The snow canopy of the interception model in front of the glacier part of the snow model:
// the snow model takes its air from the sub-canopy grids, and a cell all glacier has no
// canopy, so those grids must hold the open air there. Warm rain then stays liquid on the
// glacier part, its snow melts by the glacier's snow factor and, once that snow is gone, the
// ice melts, at share 1 as at share 0.5.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evaporation/interception_model.h"
#include "framework/statistics_registry.h"
#include "tables/landuse_table_entry.h"
#include "tests/evaporation/interception_fixture.h"
#include "tests/snow/glacier_section_fixture.h"

namespace kalmo::test {
namespace {

TEST(GlacierOpenAir, FullAndHalfGlacierCellsMeltInTheOpenAir) {
  ScratchDir dir("glacier_open_air");
  GlacierSectionValues v;  // method 11: DDFsnow 4, DDFice 7 mm per degree and day; no firn
  const std::string interception = InterceptionSection(InterceptionSectionValues(21));
  SnowBasin basin(dir, SnowSection(SnowSectionValues{}) + GlacierSection(v) + interception, false);
  AddGlacier(basin, true);  // column 4 all glacier, rows 1 and 2 of column 3 half
  // What the interception reads: a meadow below the snow canopy's thresholds.
  for (const char* name : {"leaf_area_index1", "vegetation_coverage_degree1"}) basin.AddGrid(name, 0.3);
  basin.AddGrid("RoughnessLength1", 0.01);
  basin.AddGrid("SurfaceCanopyResistance1", 100.0);
  basin.AddGrid("SurfaceIntercepResistance1", 50.0);
  for (const char* name : {"pot_transpiration", "potential_InterceptionEvap", "real_transpiration"}) {
    for (int l = 0; l <= 1; ++l) basin.AddGrid(name + std::to_string(l), 0.0);
  }
  basin.AddGrid("AspectCorrectedGlobalRadiation", 300.0);
  basin.AddGrid("wind_speed", 2.0);
  basin.AddGrid("air_humidity", 0.6);
  basin.AddGrid("cloudiness", 0.5);
  std::vector<LanduseTableEntry> landuse(2);
  landuse[1].IntercepCap = -1.0;
  basin.context.landuseTable = &landuse;
  StatisticsRegistry registry;
  int code = -1;
  interzeptionsmodellklasse canopy(code, basin.context, registry.Entries(), registry.Capacity());
  ASSERT_EQ(code, 0) << basin.log.Text();
  canopy.SetRainSnowThreshold(0.0, 1.0);
  basin.context.landuseTable = nullptr;  // the snow model keeps the albedo grid
  basin.interceptionFirst = true;
  ASSERT_EQ(basin.Make(), 0) << basin.log.Text();

  GridMatrix gSolid = basin.Grid("SolidSnowStorage_onGlacier"), gTotal = basin.Grid("TotalSnowStorage_onGlacier");
  GridMatrix gMelt = basin.Grid("SnowMelt_onGlacier"), ice = basin.Grid("melt_from_ice");
  GridMatrix air = basin.Grid("Snow_canopy_temperature");
  ASSERT_TRUE(gSolid && gTotal && gMelt && ice && air);
  // 19 mm of snow on the glacier parts; 12 °C and 2 mm of rain in every hour.
  for (int r = 1; r <= SnowBasin::kRows; ++r) {
    for (int c : {3, 4}) gSolid[r][c] = gTotal[r][c] = 19.0;
  }
  basin.SetAll(basin.temperature, 12.0);
  basin.SetAll(basin.precipitation, 2.0);
  // Melt per hour: DDFsnow / 24 x 12 = 2 mm of snow; the ice's DDFice / 24 x 12 = 3.5 mm less
  // the snow melted on the glacier part in the same hour.
  for (int hour = 1; hour <= 11; ++hour) {
    canopy.RunTimeStep(hour, 1, 7, 2021);
    basin.model->ComputeTimeStep(hour, 1, 7, 2021);
    basin.model->EndTimeStep(hour, 1, 7, 2021);
    for (const auto& [r, c] : {std::pair{1, 4}, std::pair{1, 3}}) {
      SCOPED_TRACE(testing::Message() << "hour " << hour << ", cell " << r << " " << c);
      EXPECT_EQ(air[r][c], 12.0);
      const double snow = hour < 10 ? 19.0 - 2.0 * hour : 0.0;
      EXPECT_NEAR(gSolid[r][c], snow, 1e-12);
      if (hour == 1) {
        // The rain and the melt run through: the liquid left is the holding capacity.
        EXPECT_NEAR(gMelt[r][c], 2.0 + 2.0 - 0.1 * 17.0, 1e-12);
      }
      const double iceMelt = hour < 10 ? 0.0 : (hour == 10 ? 3.5 - 1.0 : 3.5);
      EXPECT_NEAR(ice[r][c], iceMelt, 1e-12);
    }
  }
  canopy.DeleteModule();
}

}  // namespace
}  // namespace kalmo::test

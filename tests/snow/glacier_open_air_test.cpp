// The snow canopy of the interception model in front of the glacier part of the snow model:
// the snow model takes its air from the sub-canopy grids, and a cell all glacier has no
// canopy, so those grids must hold the open air there. Warm rain then stays liquid on the
// glacier part, its snow melts by the glacier's snow factor and, once that snow is gone, the
// ice melts, at share 1 as at share 0.5.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "evaporation/interception_model.h"
#include "framework/statistics_registry.h"
#include "tables/landuse_table_entry.h"
#include "tests/evaporation/interception_fixture.h"
#include "tests/snow/glacier_section_fixture.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

// A glacier basin (column 4 all glacier, rows 1 and 2 of column 3 half) behind the snow canopy
// of the interception model, on one land use of the given leaf area, cover and roughness.
struct CanopyGlacierBasin {
  CanopyGlacierBasin(ScratchDir& dir, const GlacierSectionValues& v, double leafArea, double cover,
                     double roughness)
      : basin(dir,
              SnowSection(SnowSectionValues{}) + GlacierSection(v) +
                  InterceptionSection(InterceptionSectionValues(21)),
              false),
        landuse(2) {
    AddGlacier(basin, true);
    basin.AddGrid("leaf_area_index1", leafArea);
    basin.AddGrid("vegetation_coverage_degree1", cover);
    basin.AddGrid("RoughnessLength1", roughness);
    basin.AddGrid("SurfaceCanopyResistance1", 100.0);
    basin.AddGrid("SurfaceIntercepResistance1", 50.0);
    for (const char* name : {"pot_transpiration", "potential_InterceptionEvap", "real_transpiration"}) {
      for (int l = 0; l <= 1; ++l) basin.AddGrid(name + std::to_string(l), 0.0);
    }
    basin.AddGrid("AspectCorrectedGlobalRadiation", 300.0);
    basin.AddGrid("wind_speed", 2.0);
    basin.AddGrid("air_humidity", 0.6);
    basin.AddGrid("cloudiness", 0.5);
    landuse[1].IntercepCap = -1.0;
    basin.context.landuseTable = &landuse;
    int code = -1;
    canopy = std::make_unique<interzeptionsmodellklasse>(code, basin.context, registry.Entries(), registry.Capacity());
    EXPECT_EQ(code, 0) << basin.log.Text();
    canopy->SetRainSnowThreshold(0.0, 1.0);
    basin.context.landuseTable = nullptr;  // the snow model keeps the albedo grid
    basin.interceptionFirst = true;
    made = code == 0 && basin.Make() == 0;
    EXPECT_TRUE(made) << basin.log.Text();
  }
  ~CanopyGlacierBasin() {
    if (canopy) canopy->DeleteModule();
  }

  SnowBasin basin;
  std::vector<LanduseTableEntry> landuse;
  StatisticsRegistry registry;
  std::unique_ptr<interzeptionsmodellklasse> canopy;
  bool made = false;
};

TEST(GlacierOpenAir, FullAndHalfGlacierCellsMeltInTheOpenAir) {
  ScratchDir dir("glacier_open_air");
  GlacierSectionValues v;  // method 11: DDFsnow 4, DDFice 7 mm per degree and day; no firn
  // What the interception reads: a meadow below the snow canopy's thresholds.
  CanopyGlacierBasin made(dir, v, 0.3, 0.3, 0.01);
  ASSERT_TRUE(made.made);
  SnowBasin& basin = made.basin;
  interzeptionsmodellklasse& canopy = *made.canopy;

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
}

// A half glacier cell under a forest whose canopy holds snow keeps its water through a snowfall,
// the melt of the snow on both parts, of the glacier part's firn and of the ice: the
// precipitation is on the open part's canopy, interception and snow or on the glacier part's
// snow and firn (each part's mm over its own half), or has left them as their outflow,
// evaporation and melt. The snow the canopy unloads falls on the open part's snow.
TEST(GlacierOpenAir, HalfGlacierCellUnderForestKeepsItsWater) {
  ScratchDir dir("glacier_canopy_balance");
  GlacierSectionValues v;  // method 11: DDFsnow 4, DDFfirn 5, DDFice 7 mm per degree and day
  v.firnLine = "2 400 0.1";  // two firn levels of 0.1 mm per metre above 400 m: 10 mm each in row 1
  // A forest, well above the snow canopy's thresholds.
  CanopyGlacierBasin made(dir, v, 5.0, 0.8, 1.0);
  ASSERT_TRUE(made.made);
  SnowBasin& basin = made.basin;
  interzeptionsmodellklasse& canopy = *made.canopy;

  const int r = 1, c = 3;
  const double g = 0.5;
  auto grid = [&](const char* name) {
    GridMatrix m = basin.Grid(name);
    EXPECT_TRUE(m) << name;
    return m;
  };
  GridMatrix load = grid("Snow_canopy_load"), sublimation = grid("Snow_canopy_sublim");
  GridMatrix held = grid("interception_storage0"), evaporated = grid("interception_evaporation0");
  GridMatrix solid = grid("snowstorage_solid"), liquid = grid("snowstorage_liquid");
  GridMatrix outflow = grid("snowcover_outflow"), gTotal = grid("TotalSnowStorage_onGlacier");
  GridMatrix gMelt = grid("SnowMelt_onGlacier"), firn = grid("firn_WE_stack");
  GridMatrix firnMelt = grid("melt_from_firn"), iceMelt = grid("melt_from_ice");
  ASSERT_FALSE(HasFailure());
  EXPECT_NEAR(firn[r][c], 20.0, 1e-9);
  // Water held by each part (mm over the cell) and what has left it.
  auto stored = [&] {
    return (1 - g) * (load[r][c] + held[r][c] + solid[r][c] + liquid[r][c]) + g * (gTotal[r][c] + firn[r][c]);
  };
  const double start = stored();
  double fallen = 0, left = 0, firnMelted = 0, iceMelted = 0, unloaded = 0;
  GridMatrix unload = grid("Snow_canopy_unload_solid");
  // Six hours of snow at -2 °C (the canopy takes most of it), then a dry thaw at 8 °C.
  for (int step = 1; step <= 60; ++step) {
    const int hour = (step - 1) % 24 + 1, day = (step - 1) / 24 + 1;
    const bool snowing = step <= 6;
    basin.SetAll(basin.temperature, snowing ? -2.0 : 8.0);
    basin.SetAll(basin.precipitation, snowing ? 2.0 : 0.0);
    canopy.RunTimeStep(hour, day, 7, 2021);
    basin.model->ComputeTimeStep(hour, day, 7, 2021);
    basin.model->EndTimeStep(hour, day, 7, 2021);
    fallen += basin.precipitation[r][c];
    left += (1 - g) * (sublimation[r][c] + evaporated[r][c] + outflow[r][c]) + g * (gMelt[r][c] + firnMelt[r][c]);
    unloaded += unload[r][c];
    firnMelted += firnMelt[r][c];
    iceMelted += iceMelt[r][c];
    SCOPED_TRACE(testing::Message() << "step " << step);
    ASSERT_NEAR(stored() - start + left, fallen, 1e-12 * fallen);
  }
  // The run went through every stage: the canopy unloaded, the firn and then the ice melted.
  EXPECT_GT(unloaded, 1.0);
  EXPECT_NEAR(firnMelted, 20.0, 1e-9);
  EXPECT_GT(iceMelted, 1.0);
  EXPECT_NEAR(load[r][c] + solid[r][c] + gTotal[r][c] + firn[r][c], 0.0, 1e-12);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

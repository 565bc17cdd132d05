// The yearly firn step of dynamic glaciers on the 3 x 4 snow basin: snow above the largest
// pack of a partly glacierized cell goes to its glacier part, where the same water lies on
// the smaller area g instead of 1 - g, and becomes the youngest firn layer.

#include <gtest/gtest.h>

#include <vector>

#include "tests/snow/glacier_section_fixture.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

TEST(GlacierSnowTransfer, DeepSnowBecomesFirnOnTheGlacierPartsArea) {
  struct Case {
    double share;
    double firn;  // youngest firn layer: (1 - g) / g times the 500 mm above the 1000-mm pack
  } cases[] = {{0.25, 3 * 500.0}, {0.5, 500.0}, {0.8, 0.25 * 500.0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.share);
    ScratchDir dir("glacier_snow_transfer");
    SnowBasin basin(dir, SnowSection(SnowSectionValues{}) + GlacierSection(GlacierSectionValues{}), false);
    basin.owner.cellsize = 200;  // 0.04 km2 cells: the glacier lies above the minimum size
    basin.context.cellsize = 200;
    AddGlacier(basin, true);
    basin.Grid("GlacierizedCells")[1][3] = k.share;
    ASSERT_EQ(basin.Make(), 0) << basin.log.Text();
    schneemodellklasse& m = *basin.model;
    std::vector<std::vector<double>> qg(1, std::vector<double>(3, 0.0));
    m.LinkTotalRunoff(&qg);
    basin.SetAll(basin.temperature, -10.0);
    basin.SetAll(basin.precipitation, 0.0);
    GridMatrix solid = basin.Grid("snowstorage_solid"), liquid = basin.Grid("snowstorage_liquid");
    GridMatrix total = basin.Grid("snow_storage_total");
    solid[1][3] = 1400;
    liquid[1][3] = 100;
    total[1][3] = 1500;
    // A cold dry evaluation day, 1 January: nothing melts or falls.
    for (int h = 1; h <= 24; ++h) {
      m.ComputeTimeStep(h, 1, 1, 2021);
      m.EndTimeStep(h, 1, 1, 2021);
    }
    const int stackIndex = basin.owner.FindGrid("firn_WE_stack");
    ASSERT_GT(stackIndex, 0);
    EXPECT_NEAR(basin.table[stackIndex].stack[1][3][1], k.firn, 1e-9);
    EXPECT_NEAR(basin.Grid("snow_storage_total")[1][3], 1000.0, 1e-9);
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

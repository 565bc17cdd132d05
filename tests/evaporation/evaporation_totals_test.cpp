// Snow evaporation against the potentials of the step and the glacier-weighted total.
#include "evaporation/evaporation_totals.h"

#include <gtest/gtest.h>

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

TEST(EvaporationTotals, SnowEvaporatesAtThePotentials) {
  const struct {
    const char* name;
    double storage, transpiration, soil;
    double evaporated, storageAfter, transpirationAfter, soilAfter;
  } cases[] = {
      {"storage smaller than the demand", 2, 1.5, 1, 2, 0, 0, 0.5},
      {"storage larger than the demand", 5, 1.5, 1, 2.5, 2.5, 0, 0},
      {"no snow", 0, 1.5, 1, 0, 0, 1.5, 1},
      {"no demand", 3, 0, 0, 0, 3, 0, 0},
      {"a negative demand makes no snow", 3, -0.5, -0.2, 0, 3, -0.5, -0.2},
  };
  for (const auto& c : cases) {
    double storage = c.storage, soil = c.soil;
    double transpiration[] = {0, c.transpiration};
    const bool valid[] = {false, true};
    EXPECT_DOUBLE_EQ(EvaporateSnow(storage, 1, valid, transpiration, soil), c.evaporated) << c.name;
    EXPECT_DOUBLE_EQ(storage, c.storageAfter) << c.name;
    EXPECT_DOUBLE_EQ(transpiration[1], c.transpirationAfter) << c.name;
    EXPECT_DOUBLE_EQ(soil, c.soilAfter) << c.name;
    // Water is kept: what evaporates leaves the storage.
    EXPECT_DOUBLE_EQ(c.storage - storage, c.evaporated) << c.name;
  }
}

TEST(EvaporationTotals, LayersTopFirstAndGlacierOnTheRest) {
  // Two layers, the first without land use: it keeps its potential.
  double storage = 1.0, soil = 0.5;
  double transpiration[] = {0, 0.7, 0.6};
  const bool valid[] = {false, false, true};
  EXPECT_DOUBLE_EQ(EvaporateSnow(storage, 2, valid, transpiration, soil), 1.0);
  EXPECT_DOUBLE_EQ(transpiration[1], 0.7);
  EXPECT_DOUBLE_EQ(transpiration[2], 0.0);
  EXPECT_DOUBLE_EQ(soil, 0.1);
  // The glacier's snow takes what is left, from copies.
  double glacier = 4.0;
  EXPECT_DOUBLE_EQ(EvaporateGlacierSnow(glacier, 2, valid, transpiration, soil), 0.1);
  EXPECT_DOUBLE_EQ(glacier, 3.9);
  EXPECT_DOUBLE_EQ(soil, 0.1);

  EXPECT_EQ(GlacierShare(-0.2), 0.0);
  EXPECT_EQ(GlacierShare(1.7), 1.0);
  EXPECT_DOUBLE_EQ(GlacierWeightedTotal(0.4 + 0.1 + 0.3 + 1.0 + 0.5, 0.0, 0.0), 2.3);
  EXPECT_DOUBLE_EQ(GlacierWeightedTotal(2.0, 0.25, 0.4), 1.6);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

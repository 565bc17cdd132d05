#include <gtest/gtest.h>

#include "tables/layer_heat.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// Capacities other than the defaults: the ice capacity's slope the constants carry must follow
// the capacities they were made with (200 J/(kg K) over 20 K: 10 per K, 5 over 2).
const LayerHeatConstants kOwn{4000, 2000, 1800, 300000};

TEST(LayerHeat, IceHeatFollowsTheCapacitiesGiven) {
  struct Case {
    double t, sensible, capacity;
  };
  // By hand: 2000 t + 5 t² down to -20 °C, then 1800 J/(kg K) on from -20 °C's -38000 J/kg.
  const Case cases[] = {{2, 4000, 2000}, {0, 0, 2000}, {-10, -19500, 1900}, {-20, -38000, 1800}, {-30, -56000, 1800}};
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(IceSensibleHeat(kOwn, c.t), c.sensible) << "t = " << c.t;
    EXPECT_DOUBLE_EQ(IceCapacity(kOwn, c.t), c.capacity) << "t = " << c.t;
  }
}

TEST(LayerHeat, TemperatureAtIsTheInverseOfTheHeat) {
  // 1e6 J/K of dry matter, 100 kg of ice, 50 kg of water of which 40 kg freeze, at -5 °C:
  // (1e6 + 4000 * 50) * -5 + 100 * (-10000 + 125) + 300000 * 40 = 5012500 J.
  EXPECT_DOUBLE_EQ(LayerHeat(kOwn, 1e6, 100, 50, 40, -5), 5012500);
  for (double t : {3.0, -0.5, -5.0, -19.0, -25.0}) {
    const double heat = LayerHeat(kOwn, 1e6, 100, 50, 40, t);
    EXPECT_NEAR(LayerTemperatureAt(kOwn, heat, 1e6, 100, 50, 40), t, 1e-9) << "t = " << t;
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

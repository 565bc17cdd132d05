/*
 * Tests how AddToSnowLayers spreads snowfall over a three-layer column and takes losses out of it.
 * The cases build a Column, preset layers with Fill where needed, call Add and read back the
 * arrays it changed in place. Layers count from 1 at the top to 3 at the bottom; index 0 holds the
 * column's ice total and the liquid released by emptied layers. Fill leaves index 0 alone, so the
 * expected totals need the call to sum the layers itself.
 */
#include "snow/snow_layer_stack.h"

#include <gtest/gtest.h>

#include <vector>

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

constexpr double kEmpty = -9999.0;

// Three layers of at most 0.2 m at 300 kg/m³: 60 mm each below the top layer.
struct Column {
  explicit Column(bool heat = true)
      : solid(4, 0.0), liquid(4, 0.0), thickness(4, kEmpty), density(4, kEmpty), temperature(4, kEmpty) {
    type.layers = 3;
    type.maxThickness = maxThickness.data();
    type.density = typeDensity.data();
    double* t = heat ? temperature.data() : nullptr;
    // The stack holds raw pointers into this object's own vectors and upper, so a copied Column
    // would still work on the source's data.
    stack = {3, solid.data(), liquid.data(), thickness.data(), density.data(), t, &upper};
  }
  void Fill(int k, double ice, double water, double t = -3) {
    solid[k] = ice;
    liquid[k] = water;
    // Thickness comes from the ice alone, while the density also counts the water: 20 mm ice with
    // 2 mm water gives 0.0667 m and 0.33.
    thickness[k] = ice / 300;
    density[k] = (ice + water) / (thickness[k] * 1000);
    temperature[k] = t;
    if (k < upper) upper = k;
  }
  void Add(double factor, double amount, double t = -1) { AddToSnowLayers(type, stack, factor, amount, t); }
  std::vector<double> maxThickness{0, 0.2, 0.2, 0.2}, typeDensity{0, 300, 300, 300};
  std::vector<double> solid, liquid, thickness, density, temperature;
  // Index of the highest layer with snow; one past the lowest layer, here 4, means an empty
  // column.
  double upper = 4;
  SnowLayerType type;
  SnowLayers stack;
};

TEST(SnowLayerStack, NewSnowFillsFromTheLowestLayerWithRoom) {
  struct Case {
    const char* name;
    double full3;  // ice already in layer 3
    double amount;
    double expected[4];
    int upper;
  };
  const Case cases[] = {
      {"empty column, 30 mm", 0, 30, {30, 0, 0, 30}, 3},
      {"full layer 3, 10 mm", 60, 10, {70, 0, 10, 60}, 2},
      {"half-full layer 3, 50 mm", 30, 50, {80, 0, 20, 60}, 2},
      {"more than the layers below the top hold", 0, 1000, {1000, 880, 60, 60}, 1},
      // Snow that would open a layer with less than 0.05 mm stays in the one it filled.
      {"a trace over a nearly full layer 3", 59.98, 0.05, {60.03, 0, 0, 60.03}, 3},
      {"more than a trace over it", 59.98, 0.1, {60.08, 0, 0.08, 60}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Column col;
    if (c.full3 > 0) col.Fill(3, c.full3, 0);
    col.Add(1, c.amount);
    for (int k = 0; k <= 3; ++k) EXPECT_NEAR(col.solid[k], c.expected[k], 1e-9) << "level " << k;
    EXPECT_EQ(col.upper, c.upper);
    for (int k = 2; k <= 3; ++k) {
      if (col.solid[k] > 0) {
        EXPECT_NEAR(col.thickness[k], col.solid[k] / 300, 1e-12);
      }
    }
  }
}

TEST(SnowLayerStack, FreshSnowTemperatureMixesByIceMass) {
  struct Case {
    double air, expected;
  };
  // 10 mm at -5 °C receive 10 mm; the offset -1 applies and fresh snow is at most 0 °C.
  const Case cases[] = {{3, -2.5}, {-4, -5}, {0.5, -2.75}};
  for (const Case& c : cases) {
    Column col;
    col.Fill(3, 10, 0, -5);
    col.Add(1, 10, c.air - 1);
    EXPECT_NEAR(col.temperature[3], c.expected, 1e-12) << "air " << c.air;
  }
  Column cold(false);
  cold.Add(0.5, 20, 5);  // without heat transfer no temperature is kept
  EXPECT_NEAR(cold.solid[3], 10, 1e-12);
}

TEST(SnowLayerStack, LossesEmptyTheLayersFromTheTop) {
  struct Case {
    const char* name;
    double amount;
    double expected[4];
    double bottomLiquid;
    int upper;
  };
  // Layer 2: 20 mm ice + 2 mm liquid, layer 3: 60 mm ice + 1 mm liquid.
  const Case cases[] = {
      {"part of layer 2", -5, {75, 0, 15, 60}, 0, 2},
      {"exactly layer 2", -20, {60, 0, 0, 60}, 2, 3},
      {"into layer 3", -50, {30, 0, 0, 30}, 2, 3},
      {"more than the pack", -500, {0, 0, 0, 0}, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Column col;
    col.Fill(3, 60, 1);
    col.Fill(2, 20, 2);
    const double density2 = col.density[2];
    col.Add(1, c.amount);
    for (int k = 0; k <= 3; ++k) EXPECT_NEAR(col.solid[k], c.expected[k], 1e-9) << "level " << k;
    EXPECT_NEAR(col.liquid[0], c.bottomLiquid, 1e-12);
    EXPECT_EQ(col.upper, c.upper);
    for (int k = 1; k <= 3; ++k) {
      if (col.solid[k] == 0) {
        EXPECT_EQ(col.thickness[k], kEmpty);
        EXPECT_EQ(col.density[k], kEmpty);
        EXPECT_EQ(col.temperature[k], kEmpty);
      }
    }
    // A partly drained layer keeps its density of 0.33, so its thickness follows from what is
    // left: 17 mm give about 0.0515 m.
    if (c.upper == 2) {
      EXPECT_NEAR(col.thickness[2], (15 + 2) / density2 / 1000, 1e-12);
    }
  }
}

TEST(SnowLayerStack, FactorScalesAndNothingWithoutAnAmount) {
  Column col;
  col.Add(0.25, 40);
  EXPECT_NEAR(col.solid[3], 10, 1e-12);
  // A zero factor cancels the loss of 40 mm, which would otherwise empty the column.
  col.Add(0, -40);
  col.Add(1, 0);
  EXPECT_NEAR(col.solid[0], 10, 1e-12);
  EXPECT_EQ(col.upper, 3);
  Column empty;
  empty.Add(1, -5);  // nothing to remove from an empty column
  EXPECT_EQ(empty.upper, 4);
  EXPECT_EQ(empty.solid[0], 0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

#include "snow/snow_percolation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "soil/column_fixture.h"
#include "tables/layer_heat.h"
#include "tables/soil_table_entry.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// A pack of S snow layers with a standard thickness and density per layer.
struct Pack {
  explicit Pack(int layers, double standardThickness = 0.1, double standardDensity = 300)
      : s(layers),
        solid(V()),
        liquid(V()),
        theta(V(kSnowLayerEmpty)),
        thetaS(V(0.9)),
        dz(V(kSnowLayerEmpty)),
        share(V()),
        temperature(V(kSnowLayerEmpty)),
        typeThickness(V(standardThickness)),
        typeDensity(V(standardDensity)),
        alpha(V(5)),
        n(V(2)),
        m(V(0.5)) {
    p.typeThickness = typeThickness.data();
    p.typeDensity = typeDensity.data();
    p.alpha = alpha.data();
    p.n = n.data();
    p.m = m.data();
  }
  std::vector<double> V(double v = 0) const { return std::vector<double>(static_cast<std::size_t>(s) + 1, v); }
  // Layer j with `ice` and `water` mm in `thickness` m (the stored split equals the new one).
  void Set(int j, double ice, double water, double thickness, double t = -1) {
    solid[j] = ice;
    liquid[j] = water;
    dz[j] = thickness;
    theta[j] = (ice + water) / (thickness * 1000);
    share[j] = water / (ice + water);
    temperature[j] = t;
  }
  double Water() const {
    double sum = 0;
    for (int j = 1; j <= s; ++j) sum += theta[j] >= 0 ? theta[j] * dz[j] * 1000 : 0;
    return sum;
  }
  double Run() {
    SnowLayers c{s, solid.data(), liquid.data(), dz.data(), theta.data(), temperature.data()};
    SnowPercolationPass pass{thetaS.data(), share.data(), afterWaterStep};
    return PercolateSnowWater(p, c, pass);
  }
  int s;
  // A layer's water content is its density: one vector.
  std::vector<double> solid, liquid, theta, thetaS, dz, share, temperature, typeThickness, typeDensity, alpha, n, m;
  SnowPercolationParameters p;
  bool afterWaterStep = false;
};

TEST(SnowPercolation, HoldingCapacityDrainsTheRest) {
  // WHC 0.1 and 10 mm of ice hold 1 mm; of 2 mm liquid 1 mm leaves. The thickness shrinks by
  // 11/12 and the temperature follows the liquid share 1/11 on the curve
  // SE = (1 + (1.22 * 5 * |T|)^2)^-0.5: |T| = (1 - SE^2)^0.5 / (6.1 SE) = sqrt(120) / 6.1.
  Pack k(1);
  k.Set(1, 10, 2, 0.04);
  const double out = k.Run();
  EXPECT_NEAR(out, 1.0, 1e-12);
  EXPECT_NEAR(k.solid[1], 10.0, 1e-12);
  EXPECT_NEAR(k.liquid[1], 1.0, 1e-12);
  EXPECT_NEAR(k.share[1], 1.0 / 11, 1e-15);
  EXPECT_NEAR(k.dz[1], 0.04 * 11 / 12, 1e-15);
  EXPECT_NEAR(k.temperature[1], -std::sqrt(120.0) / 6.1, 1e-12);
  EXPECT_NEAR(k.theta[1], 11.0 / (0.04 * 11 / 12 * 1000), 1e-12);
}

TEST(SnowPercolation, ShareAtTheEndsLowersTheTemperatureByTwo) {
  Pack k(1);
  k.p.waterHoldingCapacity = 0;  // the ice holds nothing: share 0 after draining
  k.Set(1, 10, 1, 0.05, -0.5);
  EXPECT_NEAR(k.Run(), 1.0, 1e-12);
  EXPECT_DOUBLE_EQ(k.share[1], 0.0);
  EXPECT_DOUBLE_EQ(k.temperature[1], -2.5);
}

TEST(SnowPercolation, VanishingLayersReleaseAllTheirWater) {
  struct Case {
    const char* name;
    double ice, water;
    bool vanishes;
  };
  const Case cases[] = {
      {"0.05 mm ice", 0.05, 0.004, true}, {"0.01 mm ice", 0.01, 0.0, true}, {"0.06 mm ice stays", 0.06, 0.004, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pack k(3);
    k.Set(3, 30, 0, 0.1);
    k.Set(2, c.ice, c.water, 0.001);
    const double before = k.Water();
    const double out = k.Run();
    EXPECT_NEAR(before, k.Water() + out, 1e-12);
    if (c.vanishes) {
      EXPECT_NEAR(out, c.ice + c.water, 1e-12);
      EXPECT_EQ(k.theta[2], kSnowLayerEmpty);
      EXPECT_EQ(k.dz[2], kSnowLayerEmpty);
      EXPECT_EQ(k.temperature[2], kSnowLayerEmpty);
      EXPECT_EQ(k.solid[2], 0.0);
    } else {
      EXPECT_NEAR(k.solid[2], c.ice, 1e-12);
    }
  }
}

TEST(SnowPercolation, EmptyLayersBelowAnActiveOneCreateNoWater) {
  // A gap under the top layer: its -9999 must not be read as a water content.
  Pack k(3);
  k.Set(1, 20, 0, 0.08);
  const double out = k.Run();
  EXPECT_DOUBLE_EQ(out, 0.0);
  EXPECT_EQ(k.theta[2], kSnowLayerEmpty);
  EXPECT_EQ(k.solid[3], 0.0);
  EXPECT_NEAR(k.solid[1], 20.0, 1e-12);
}

TEST(SnowPercolation, ThinLightLayerIsCompactedAndMerged) {
  // Layer 2 of 3 mm in 0.05 m (density 0.06 < 0.8 * 0.3) is compacted to 0.3: 0.01 m, under a
  // quarter of 0.1 m, so it merges with layer 1 (10 mm in 0.04 m at -4 °C).
  Pack k(2);
  k.Set(1, 10, 0, 0.04, -4);
  k.Set(2, 3, 0, 0.05, -1);
  const double out = k.Run();
  EXPECT_DOUBLE_EQ(out, 0.0);
  EXPECT_EQ(k.theta[1], kSnowLayerEmpty);
  EXPECT_NEAR(k.solid[2], 13.0, 1e-12);
  EXPECT_NEAR(k.dz[2], 0.05, 1e-15);
  EXPECT_NEAR(k.theta[2], 13.0 / 50, 1e-15);
  EXPECT_NEAR(k.temperature[2], (3 * -1.0 + 10 * -4.0) / 13, 1e-12);
}

TEST(SnowPercolation, CompactedLayerAboveAQuarterStaysAndKeepsItsWater) {
  // 9 mm in 0.2 m (density 0.045) is compacted to 0.03 m, not under 0.025 m: it stays, and a
  // second call finds the same water in it.
  Pack k(2);
  k.Set(1, 5, 0, 0.05);
  k.Set(2, 9, 0, 0.2);
  const double before = k.Water();
  EXPECT_DOUBLE_EQ(k.Run(), 0.0);
  EXPECT_NEAR(k.dz[2], 0.03, 1e-15);
  EXPECT_NEAR(k.Water(), before, 1e-12);
  EXPECT_DOUBLE_EQ(k.Run(), 0.0);
  EXPECT_NEAR(k.solid[2], 9.0, 1e-12);
}

// A layer lighter than 0.8 of its type's density (300 kg/m³: below 240 kg/m³) is compacted to
// the type's density when a layer with water lies above it; any other layer keeps its
// thickness. 30 mm of ice compacted to 300 kg/m³ fill 0.1 m, a full standard thickness: no merge.
TEST(SnowPercolation, OnlyLayersUnderEightTenthsOfTheirTypeAreCompacted) {
  struct Case {
    const char* name;
    double ratio;  // the layer's density over the type's
    bool above;    // layer 1 holds snow
    bool compacted;
  };
  const Case cases[] = {{"well under", 0.5, true, true},
                        {"just under", 0.79, true, true},
                        {"just over", 0.81, true, false},
                        {"at the type's density", 1.0, true, false},
                        {"denser than the type", 1.19, true, false},
                        {"under, nothing above", 0.5, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pack k(2, 0.1, 300);
    if (c.above) k.Set(1, 10, 0, 0.05);
    const double thickness = 30 / (c.ratio * 300);
    k.Set(2, 30, 0, thickness);
    EXPECT_DOUBLE_EQ(k.Run(), 0.0);
    const double dz = c.compacted ? 0.1 : thickness;
    EXPECT_NEAR(k.dz[2], dz, 1e-12);
    EXPECT_NEAR(k.theta[2], 30 / (dz * 1000), 1e-12);
    EXPECT_NEAR(k.solid[2], 30.0, 1e-12);
    if (c.above) EXPECT_NEAR(k.dz[1], 0.05, 1e-12);
  }
}

// A layer's density stays within what snow can have, 50 .. 550 kg/m³, its water all kept: a
// melting remnant (1 mm in 1.5 mm of depth, as a heat step leaves it) takes the thickness of
// 550 kg/m³, and a top layer the heat step melted from 20 mm to 2 mm in its 0.1 m (no layer
// above to be compacted under) that of 50 kg/m³. A layer within the range keeps its thickness.
TEST(SnowPercolation, LayerDensitiesStayWithinThoseOfSnow) {
  struct Case {
    const char* name;
    double ice, water, thickness, density;
  };
  const Case cases[] = {{"melting remnant", 1.0, 0.08, 0.0015, 0.55},
                        {"melted from the top", 2.0, 0.0, 0.1, 0.05},
                        {"settled snow", 30.0, 1.0, 0.1, 0.31}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pack k(3);
    k.Set(3, 20, 0, 0.1);
    k.Set(2, c.ice, c.water, c.thickness);
    const double before = k.Water();
    EXPECT_NEAR(k.Run(), 0.0, 1e-12);
    EXPECT_NEAR(k.Water(), before, 1e-12);
    EXPECT_NEAR(k.solid[2] + k.liquid[2], c.ice + c.water, 1e-12);
    EXPECT_NEAR(k.theta[2], c.density, 1e-12);
    EXPECT_NEAR(k.dz[2], (c.ice + c.water) / (1000 * c.density), 1e-12);
  }
}

// Splitting the top layer after the lowest one vanished: 8 mm in 0.16 m (50 kg/m³, a type of
// that density) moves down and is shared out over 0.06 + 0.16 m, 36 kg/m³, lighter than snow
// can be; each part takes the thickness of 50 kg/m³. The new top layer is compacted by nothing
// else.
TEST(SnowPercolation, SplitLayersStayWithinTheDensitiesOfSnow) {
  Pack k(3, 0.1, 50);
  k.Set(3, 0.02, 0, 0.0004);  // vanishes
  k.Set(2, 30, 0, 0.1);
  k.Set(1, 8, 0, 0.16);
  const double before = k.Water();
  const double out = k.Run();
  EXPECT_NEAR(out, 0.02, 1e-12);
  EXPECT_NEAR(k.Water() + out, before, 1e-12);
  EXPECT_NEAR(k.solid[3], 30, 1e-12);
  ASSERT_GT(k.theta[1], 0) << "the top layer was split";
  EXPECT_NEAR(k.solid[1] + k.solid[2], 8, 1e-12);
  for (int j = 1; j <= 2; ++j) {
    SCOPED_TRACE(j);
    EXPECT_NEAR(k.theta[j], kLeastSnowDensity, 1e-12);
    EXPECT_NEAR(k.theta[j] * k.dz[j] * 1000, k.solid[j] + k.liquid[j], 1e-12);
  }
}

// A pond of 200 mm that froze on the ground joins the pack's base as ice: the base gains all of
// it and grows by the room of 200 mm of ice, 0.2 / 0.917 m, not by that of snow (0.67 m at the
// type's 300 kg/m³). On bare ground the ice opens the base alone, as dense as ice.
TEST(SnowPercolation, FrozenPondJoinsThePacksBaseAsIce) {
  struct Case {
    const char* name;
    double ice, water, thickness;  // the base before; no ice: an empty layer
  };
  const Case cases[] = {{"under a pack", 30, 2, 0.1}, {"on bare ground", 0, 0, 0}};
  const double pond = 200, iceRoom = 0.2 / 0.917;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pack k(2, 0.1, 300);
    k.Set(1, 10, 0, 0.05);
    if (c.ice > 0) k.Set(2, c.ice, c.water, c.thickness);
    SnowLayers st{2, k.solid.data(), k.liquid.data(), k.dz.data(), k.theta.data(), nullptr};
    AddIceToLowestLayer(k.p, st, pond, 0);
    EXPECT_NEAR(k.solid[2], c.ice + pond, 1e-12);
    EXPECT_NEAR(k.liquid[2], c.water, 1e-12);
    EXPECT_NEAR(k.dz[2], c.thickness + iceRoom, 1e-12);
    const double density = (c.ice + c.water + pond) / (1000 * (c.thickness + iceRoom));
    EXPECT_NEAR(k.theta[2], density, 1e-12);
    EXPECT_NEAR(k.dz[1], 0.05, 1e-15) << "the layer above stays as it was";
  }
}

TEST(SnowPercolation, SeededPacksKeepTheirWater) {
  std::mt19937 rng(25);
  std::uniform_real_distribution<double> u(0, 1);
  for (int trial = 0; trial < 500; ++trial) {
    const int s = 1 + static_cast<int>(u(rng) * 6);
    Pack k(s, 0.05 + 0.1 * u(rng), 200 + 200 * u(rng));
    k.p.waterHoldingCapacity = 0.2 * u(rng);
    const int top = 1 + static_cast<int>(u(rng) * s);
    for (int j = top; j <= s; ++j) {
      const double ice = 0.02 + 40 * u(rng), water = 5 * u(rng);
      const double density = 0.05 + 0.85 * u(rng);  // up to saturation (theta_s 0.9)
      k.Set(j, ice, water, (ice + water) / (1000 * density), -3 * u(rng));
      k.share[j] = u(rng) * 0.5;  // the heat step's liquid share differs from the stored split
    }
    const double before = k.Water();
    const double out = k.Run();
    ASSERT_GE(out, 0.0);
    ASSERT_NEAR(before, k.Water() + out, 1e-9 * (1 + before)) << "trial " << trial;
    for (int j = 1; j <= s; ++j) {
      if (k.theta[j] < 0) continue;
      ASSERT_GT(k.solid[j], 0.05);
      ASSERT_LE(k.theta[j], 1.0);
      ASSERT_NEAR(k.theta[j] * k.dz[j] * 1000, k.solid[j] + k.liquid[j], 1e-9);
    }
  }
}

// With the latent heat on, a layer gains ice only by freezing the liquid water it holds, paid
// by its cold. A snow type whose freezing curve falls from all liquid at 0 °C to none at
// -0.01 °C (alpha 1e4, n 5), saturated so that the curve is not shifted.
class SnowPercolationHeat : public testing::Test {
 protected:
  SnowPercolationHeat()
      : type(soils.Make(test::SoilKind{"snow", 0.3, 0.0, 1e4, 5, 1e-3}, 1, 0.1,
                        " DryDensity = 200;\n DryHeatCapacity = 800;\n")) {
    type.BuildFreezingTables(1, 1.22);
    k.thetaS[1] = 0.3;
    k.p.waterHoldingCapacity = 0.5;
    k.p.heatCapacityIce = 2090;
    k.p.heatCapacityWater = 4187;
    k.p.latentHeat = 334000;
    k.p.type = &type;
  }
  test::SoilFactory soils;
  SoilTableEntry type;
  Pack k{1};
};

TEST_F(SnowPercolationHeat, WaterArrivingInAColdLayerFreezesAsFarAsItsColdAllows) {
  // 20 mm of ice at -4 °C; the water step brought 10 mm: 30 mm in 0.1 m (saturated). The heat
  // step had the share of -4 °C: all ice. Warming the layer by 4 K to the curve at 0 °C takes
  // (10 x 4187 + 200 x 800 x 0.1) x 4 J/m2 for the water and the dry matter, and for the ice
  // 20 x (2090 x 4 - 3.75 x 16) (its capacity falls by 7.5 J/(kg K) per kelvin below 0 °C):
  // 397480 J/m2 freeze 1.1901 mm, and the rest stays liquid (the ice holds up to 0.5 of it).
  k.Set(1, 20, 0, 0.1, -4);
  k.theta[1] = 0.3;
  k.share[1] = 0;
  k.afterWaterStep = true;
  const double out = k.Run();
  const double capacity = 20 * 2090 + 10 * 4187 + 200 * 800 * 0.1;
  const double warming = (10 * 4187 + 200 * 800 * 0.1) * 4 + 20 * (2090 * 4 - 3.75 * 16);
  EXPECT_NEAR(out, 0.0, 1e-12);
  EXPECT_NEAR(k.solid[1], 20 + warming / 334000, 0.01 * capacity / 334000);
  EXPECT_NEAR(k.solid[1] + k.liquid[1], 30, 1e-12);
  EXPECT_LE(k.temperature[1], 0.0);
  EXPECT_GT(k.temperature[1], -0.01);
  // The latent heat of the ice gained is the sensible heat of the warming, exactly: the layer
  // holds the heat it held.
  const LayerHeatConstants heat;
  EXPECT_NEAR(LayerHeat(heat, 200 * 800 * 0.1, k.solid[1], k.liquid[1], k.liquid[1], k.temperature[1]),
              LayerHeat(heat, 200 * 800 * 0.1, 20, 10, 10, -4), 1e-12 * 334000 * 30);
  EXPECT_NEAR(k.share[1], k.liquid[1] / 30, 1e-15);
}

TEST_F(SnowPercolationHeat, DrainingCoolsTheLayerOnlyByMeltingIce) {
  // The heat step left the layer on the type's curve with 60 % liquid: 12 of 20 mm. The ice
  // (8 mm) holds 4 mm; the layer goes to the curve's temperature of the share it keeps, and that
  // cooling is paid by melting ice: capacity x (T before - T after) / 334000 mm.
  const double before = type.TemperatureAtLiquidFraction(1, 0.6, 0.3);
  k.Set(1, 8, 12, 20.0 / 300, before);
  const double out = k.Run();
  double liquid = 0, slope = 0;
  type.LiquidFractionAt(1, k.temperature[1], k.theta[1], liquid, slope);
  EXPECT_NEAR(liquid, k.share[1], 1e-12);  // the heat model finds the share it was given
  EXPECT_NEAR(k.share[1], 1.0 / 3, 1e-12);
  EXPECT_LT(k.temperature[1], before);
  // Sensible heat of the layer as it drained: 8 x 2090 + 12 x 4187 + 200 x 800 x 0.0667 J/(m2 K).
  const double capacity = 8 * 2090 + 12 * 4187 + 200 * 800 * (20.0 / 300);
  const double melted = 8 - k.solid[1];
  EXPECT_GT(melted, 0.0);
  // Within the 1e-4 by which the heat of melting below 0 °C and the ice's capacity there differ
  // from the capacity at the start; exactly, the layer holds its heat less the drained water's.
  EXPECT_NEAR(melted, capacity * (before - k.temperature[1]) / 334000, 1e-4 * melted);
  const LayerHeatConstants heat;
  const double dz = k.dz[1];  // shrunk with the water that left
  EXPECT_NEAR(LayerHeat(heat, 200 * 800 * dz, k.solid[1], k.liquid[1], k.liquid[1], k.temperature[1]) +
                  LayerHeat(heat, 200 * 800 * (20.0 / 300 - dz), 0, out, out, k.temperature[1]),
              LayerHeat(heat, 200 * 800 * 20.0 / 300, 8, 12, 12, before), 1e-12 * 334000 * 20);
  EXPECT_NEAR(k.liquid[1], 0.5 * k.solid[1], 1e-12);
  EXPECT_NEAR(out, 20 - 1.5 * k.solid[1], 1e-12);
}

// Ice that holds no water (a holding capacity of 0): the liquid drains at the layer's
// temperature with its own heat, and the ice that stays neither melts nor cools, so the layer's
// sensible and latent heat less what the water took along is what it held. Without the latent
// heat the old rule stands (2 K colder, see ShareAtTheEndsLowersTheTemperatureByTwo).
TEST_F(SnowPercolationHeat, IceHoldingNoWaterDrainsItAtItsOwnTemperature) {
  k.p.waterHoldingCapacity = 0;
  k.Set(1, 10, 2, 0.04, -0.08);
  const double out = k.Run();
  EXPECT_NEAR(out, 2.0, 1e-12);
  EXPECT_DOUBLE_EQ(k.solid[1], 10.0);
  EXPECT_DOUBLE_EQ(k.liquid[1], 0.0);
  EXPECT_DOUBLE_EQ(k.share[1], 0.0);
  EXPECT_NEAR(k.temperature[1], -0.08, 1e-12);
}

// The temperature a drained layer is given lies on the heat model's own freezing curve, shift
// by the layer's saturation included: the curve gives the share back, for steep and shallow
// curves, wet and dry layers.
TEST(SnowPercolation, DrainedLayersLieOnTheHeatModelsFreezingCurve) {
  test::SoilFactory soils;
  struct Curve {
    double alpha, n;
  };
  for (const Curve c : {Curve{5, 2}, Curve{19, 7}, Curve{1e4, 5}}) {
    SoilTableEntry type = soils.Make(test::SoilKind{"snow", 0.9, 0.0, c.alpha, c.n, 1e-3}, 1, 0.1, " DryDensity = 200;\n");
    type.BuildFreezingTables(1, 1.22);
    for (const double theta : {0.15, 0.45, 0.9}) {
      for (const double se : {0.001, 0.01, 0.074, 1.0 / 3, 0.9}) {
        const double t = type.TemperatureAtLiquidFraction(1, se, theta);
        double liquid = 0, slope = 0;
        type.LiquidFractionAt(1, t, theta, liquid, slope);
        EXPECT_LE(t, 0.0);
        EXPECT_NEAR(liquid, se, 1e-12) << "alpha " << c.alpha << " n " << c.n << " theta " << theta;
      }
    }
  }
}

// A pass over a pack without snow is skipped (PackWithoutSnow): it must not take a pack that holds
// anything a pass would move or keep. Each row is one pack of three layers; where the pack counts
// as without snow, the full pass must leave exactly what marking every layer empty leaves, and
// return no water and no heat.
TEST(SnowPercolation, APackCountsAsWithoutSnowOnlyWhereAPassWouldMoveNothing) {
  struct Row {
    const char* name;
    int layer;  // 0: no layer set
    double ice, water, thickness;
    bool withoutSnow;
  };
  const Row rows[] = {
      {"every layer empty", 0, 0, 0, 0, true},
      {"an empty layer holding -0 ice", 3, -0.0, 0, kSnowLayerEmpty, true},
      {"the lowest layer with ice", 3, 5, 0.5, 0.02, false},
      {"the top layer with ice", 1, 5, 0, 0.02, false},
      {"ice that vanishes in the pass", 2, 0.01, 0, 0.001, false},
      {"liquid water in an empty layer", 2, 0, 0.3, kSnowLayerEmpty, false},
      {"ice in a layer without thickness", 3, 2, 0, kSnowLayerEmpty, false},
      {"a layer whose ice is not a number", 3, std::nan(""), 0, kSnowLayerEmpty, false},
  };
  const auto view = [](Pack& k) {
    return SnowLayers{k.s, k.solid.data(), k.liquid.data(), k.dz.data(), k.theta.data(), k.temperature.data()};
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pack k(3);
    k.temperature = k.V(-3);  // a heat step wrote temperatures into the empty layers too
    k.dz = k.V(0.1);          // and the column gave them the type's thickness
    if (row.layer > 0) {
      k.solid[row.layer] = row.ice;
      k.liquid[row.layer] = row.water;
      k.dz[row.layer] = row.thickness;
      if (row.thickness > 0) k.theta[row.layer] = (row.ice + row.water) / (row.thickness * 1000);
    }
    ASSERT_EQ(PackWithoutSnow(view(k)), row.withoutSnow);
    if (!row.withoutSnow) continue;
    Pack marked = k;
    SnowLayers m = view(marked);
    for (int j = 1; j <= 3; ++j) MarkSnowLayerEmpty(m, j);
    for (const bool afterWaterStep : {false, true}) {
      Pack full = k;
      full.afterWaterStep = afterWaterStep;
      SnowLayers f = view(full);
      SnowPercolationPass pass{full.thetaS.data(), full.share.data(), afterWaterStep};
      const double out = PercolateSnowWater(full.p, f, pass);
      EXPECT_EQ(out, 0.0);
      EXPECT_FALSE(std::signbit(out));
      EXPECT_EQ(pass.heatOut, 0.0);
      for (int j = 1; j <= 3; ++j) {
        // Bit for bit: a -0 of ice becomes +0 in both.
        EXPECT_EQ(std::signbit(full.solid[j]), std::signbit(marked.solid[j]));
        EXPECT_EQ(full.solid[j], marked.solid[j]);
        EXPECT_EQ(full.liquid[j], marked.liquid[j]);
        EXPECT_EQ(full.dz[j], marked.dz[j]);
        EXPECT_EQ(full.theta[j], marked.theta[j]);
        EXPECT_EQ(full.temperature[j], marked.temperature[j]);
        EXPECT_EQ(full.share[j], marked.share[j]);
      }
    }
  }
}

// The settling's final halving of [coldest, 0] skips the steps that only narrow the interval
// around the bracket of the root: halving on from where it skips to must end on the very number
// that halving from the start ends on. Brackets around coarse midpoints of the range (-5, -2.5,
// -7.5, -0.625 of [-10, 0]) must stop the skip before them; a range whose end has all 53 binary
// digits has no exact midpoints to skip; roots a hair below 0 end at the step limit.
TEST(SnowPercolation, SkippedHalvingsEndWhereHalvingFromTheStartEnds) {
  constexpr int kSteps = 60;
  const auto halve = [](double lo, double hi, int from, double root) {
    for (int i = from; i < kSteps; ++i) {
      const double mid = 0.5 * (lo + hi);
      if (mid == lo || mid == hi) break;
      (mid > root ? hi : lo) = mid;
    }
    return 0.5 * (lo + hi);
  };
  const auto below = [](double x, int units) {
    for (int i = 0; i < units; ++i) x = std::nextafter(x, -HUGE_VAL);
    return x;
  };
  const auto above = [](double x, int units) {
    for (int i = 0; i < units; ++i) x = std::nextafter(x, HUGE_VAL);
    return x;
  };
  struct Case {
    double coldest, a, b, root;
  };
  std::vector<Case> cases = {
      {-10, below(-5, 1), above(-5, 1), -5},
      {-10, below(-5, 2), above(-5, 1), below(-5, 1)},
      {-10, below(-2.5, 1), above(-2.5, 2), above(-2.5, 1)},
      {-10, below(-7.5, 3), above(-7.5, 3), -7.5},
      {-10, below(-0.625, 1), -0.625, below(-0.625, 1)},
      {-10, -6, -4, -4.2},  // a wide bracket around -5
      {-10, -10, -9.999, -9.9995},
      {-10, -3e-17, -2e-17, -2.5e-17},
      {-10, -1e-300, 0, -1e-301},
      {-12, below(-3, 1), above(-3, 1), -3},
      {-16, below(-8, 1), above(-8, 2), above(-8, 1)},
      {-13.37, -6.1, above(-6.1, 2), above(-6.1, 1)},
  };
  // Roots near the midpoints of every level, one to three units from them on either side.
  std::mt19937_64 random(7);
  std::uniform_int_distribution<int> level(1, 55), units(1, 3), side(0, 1);
  for (int i = 0; i < 3000; ++i) {
    const double coldest = i % 3 == 0 ? -10.0 : (i % 3 == 1 ? -12.0 : -1.2345678901234567);
    const int l = level(random);
    const double k = std::floor(std::ldexp(static_cast<double>(random() >> 11), -53) * std::ldexp(1.0, l));
    double root = std::min(coldest + k * std::ldexp(-coldest, -l), 0.0);
    root = side(random) ? below(root, units(random) - 1) : above(root, units(random) - 1);
    const double a = std::max(coldest, below(root, units(random)));
    const double b = std::min(0.0, above(root, units(random)));
    if (a < root && root < b) cases.push_back({coldest, a, b, root});
  }
  for (const Case& c : cases) {
    double lo = 0, hi = 0;
    const int from = SkipExactHalvings(c.coldest, c.a, c.b, lo, hi, kSteps);
    ASSERT_LE(lo, c.a);
    ASSERT_GE(hi, c.b);
    EXPECT_EQ(halve(lo, hi, from, c.root), halve(c.coldest, 0, 0, c.root))
        << "coldest " << c.coldest << " bracket " << c.a << " .. " << c.b << " root " << c.root;
  }
  // By hand: -5 (above the bracket), -7.5, -6.25, -5.625 (below), -5.3125 (above), and then
  // -5.46875 would fall inside it.
  double lo = 0, hi = 0;
  EXPECT_EQ(SkipExactHalvings(-13.37, -6.1, -6.0, lo, hi, kSteps), 0);
  EXPECT_EQ(SkipExactHalvings(-10, below(-5, 1), above(-5, 1), lo, hi, kSteps), 0);
  EXPECT_EQ(lo, -10.0);
  EXPECT_EQ(hi, 0.0);
  EXPECT_EQ(SkipExactHalvings(-10, -5.5, -5.4, lo, hi, kSteps), 5);
  EXPECT_EQ(lo, -5.625);
  EXPECT_EQ(hi, -5.3125);
  EXPECT_EQ(SkipExactHalvings(-10, -5.5, -5.4, lo, hi, 2), 2);  // no further than asked
  EXPECT_EQ(lo, -7.5);
  EXPECT_EQ(hi, -5.0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

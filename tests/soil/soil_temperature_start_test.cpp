// The start profile of the soil temperatures after the pre-spin-up: the depth of the reference
// layers, the bulk conductivity, the temperature at the top of the permafrost and both branches
// of the profile.

#include "soil/soil_temperature_start.h"

#include <gtest/gtest.h>

#include <cmath>

#include "soil/column_fixture.h"
#include "soil/unsatzon_model.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

TEST(SoilTemperatureStart, OneMetreLayer) {
  test::SoilFactory factory;
  struct Case {
    int layers;
    double thickness;
    int k;
  };
  // 0.3-m layers reach 1 m in layer 4 (1.2 m), so the conductivity layer k / 3 is 1.
  // Ten 0.1-m layers reach 1 m although their floating-point sum lies just below it.
  const Case cases[] = {{6, 0.3, 4}, {4, 0.25, 4}, {8, 0.5, 2}, {3, 0.2, 3}, {12, 0.1, 10}};
  for (const Case& c : cases) {
    const SoilTableEntry soil = factory.Make(test::kLoam, c.layers, c.thickness);
    EXPECT_EQ(OneMetreLayer(soil, c.layers), c.k) << c.layers << " x " << c.thickness;
  }
  EXPECT_EQ(std::max(1, OneMetreLayer(factory.Make(test::kLoam, 6, 0.3), 6) / 3), 1);
}

TEST(SoilTemperatureStart, ConductivityAndTopOfPermafrost) {
  // Saturated: lambda_s^(1 - phi) * lambda^phi; dry: air share plus the solid share.
  EXPECT_NEAR(BulkConductivity(0.4, 0.4, 2.5, 0.5562), std::pow(2.5, 0.6) * std::pow(0.5562, 0.4), 1e-12);
  EXPECT_NEAR(BulkConductivity(0.4, 0.0, 2.5, 0.5562), 0.4 * 0.0262 + 0.6 * 2.5, 1e-12);
  // Kt nt TDD = Kf nf FDD gives 0; 365 freezing degree days of one year give -1 °C.
  EXPECT_EQ(TemperatureAtTopOfPermafrost(2, 1, 1, 1, 1, 2, 1), 0.0);
  EXPECT_DOUBLE_EQ(TemperatureAtTopOfPermafrost(1, 1, 1, 1, 0, 365, 1), -1.0);
  EXPECT_DOUBLE_EQ(TemperatureAtTopOfPermafrost(1.5, 2, 0.8, 0.5, 730, 365, 2),
                   (1.5 * 0.8 * 730 - 2 * 0.5 * 365) / (2 * 2 * 365.0));
}

TEST(SoilTemperatureStart, FrozenAndThawedBranches) {
  const double z[] = {100, 99.5, 99, 98.5, 98};
  auto thickness = [](int) { return 0.5; };
  auto conductivity = [](int, bool thawed) { return thawed ? 1.5 : 2.0; };
  struct Case {
    const char* name;
    int k;
    double ttop, air, q;
    double expected[5];
  };
  const Case cases[] = {
      // TTOP = 0 takes the thawed branch: the air temperature on top, thawed conductivities below.
      {"TTOP 0", 2, 0.0, 3, 0.06, {7, 3, 3.02, 3.04, 3.06}},
      // Frozen from layer 2: linear to the air above it, the gradient through ice below.
      {"TTOP -2", 2, -2.0, 4, 0.06, {7, 1, -2, -1.985, -1.97}},
      // A strong flux thaws the deeper layers: the conductivity follows the layer above.
      {"thawing below", 2, -0.01, 4, 10, {7, 1.995, -0.01, 2.49, 2.49 + 5 / 1.5}},
  };
  for (const Case& c : cases) {
    double t[5] = {7, 0, 0, 0, 0};
    PermafrostStartProfile(4, c.k, c.ttop, c.air, c.q, z, thickness, conductivity, t);
    for (int m = 0; m <= 4; ++m) EXPECT_NEAR(t[m], c.expected[m], 1e-12) << c.name << " layer " << m;
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

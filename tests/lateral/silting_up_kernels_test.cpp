#include "lateral/silting_up_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kalmo::silting {
namespace {
namespace KALMO_TEST_FILE {

TEST(SiltingUpKernels, DefaultParameters) {
  const Parameters p;
  const std::vector<double> values = {p.A, p.B, p.C, p.D, p.E, p.F, p.G, p.H};
  EXPECT_EQ(values, (std::vector<double>{65, 12.2, 0.52, -0.64, 0.013, -1.03, 0.7, -0.19}));
}

TEST(SiltingUpKernels, RainEnergyPerMm) {
  const struct {
    double intensity, expected;
  } cases[] = {{0.0, 0.0}, {0.05, 0.0}, {10.0, 20.62}, {1.0, 11.89}, {76.2, 28.33}, {200.0, 28.33}};
  for (const auto& c : cases) EXPECT_NEAR(RainEnergyPerMm(c.intensity), c.expected, 1e-12) << c.intensity;
  EXPECT_NEAR(RainEnergyPerMm(76.1), 8.73 * std::log10(76.1) + 11.89, 1e-12);
}

TEST(SiltingUpKernels, GrainSizeIndexOfTheDefaultFractions) {
  // 10^(0.5 (-1.09691 * 0.3334 + 2.10036 * 0.3333 + 5.10039 * 0.3333)), worked by hand.
  EXPECT_NEAR(GrainSizeIndex(0.3333, 0.3333, 0.3334, 0, 0, 0, 0), 10.402785052147419, 1e-12);
  EXPECT_NEAR(GrainSizeIndex(0, 0, 0, 0, 0, 0, 1), std::pow(10.0, 5.0501852725587815), 1e-6);
}

TEST(SiltingUpKernels, TimeSinceTillage) {
  const int twoDays[] = {250 - 366, 120, 250};
  const int none[] = {-9999};
  const struct {
    int day, count;
    const int* days;
    double expected;
  } cases[] = {
      {120, 2, twoDays, 0.3},  // tillage today
      {130, 2, twoDays, 10},  {250, 2, twoDays, 0.3},
      {300, 2, twoDays, 50},  {100, 2, twoDays, 216},  // since the last tillage of the year before
      {1, 2, twoDays, 117},   {100, 0, none, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeSinceTillage(c.day, c.count, c.days), c.expected) << c.day;
}

TEST(SiltingUpKernels, DispositionAndCapacity) {
  const Parameters p;
  const double K = 10.402785052147419;
  EXPECT_EQ(Disposition(p, K, 0.3333, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(Disposition(p, K, 0.3333, 0.3),
                   0.013 * std::pow(33.33, -1.03) * std::pow(K, 0.7) * std::pow(0.3, -0.19));
  // Without accumulated energy the capacity is that of the uncrusted soil: 65 mm/h.
  EXPECT_DOUBLE_EQ(StepCapacity(65, CrustedCapacity(p, K, 0.3333), 0.2, 0.0, 30), 32.5);
  // A very large energy leaves the crusted capacity.
  EXPECT_DOUBLE_EQ(StepCapacity(65, 4.0, 0.2, 1e6, 60), 4.0);
}

// The soil's terms, formed once per soil type, must give the per-cell formulas' numbers bit for
// bit: the model's output files stay the same.
TEST(SiltingUpKernels, SoilTermsGiveTheFormulasNumbersExactly) {
  Parameters other;
  other.B = 7.5;
  other.C = 0.31;
  other.D = -0.2;
  other.E = 0.2;
  other.F = -0.5;
  other.G = 1.3;
  other.H = -0.7;
  const struct {
    double sand, silt, clay, stones[4];
  } soils[] = {
      {0.3333, 0.3333, 0.3334, {0, 0, 0, 0}}, {0.71, 0.19, 0.1, {0.01, 0, 0.02, 0}}, {0.05, 0.6, 0.35, {0, 0, 0, 0}}};
  const double times[] = {0.0, -1.0, 0.3, 17.0, 212.5};
  for (const Parameters& p : {Parameters{}, other}) {
    for (const auto& s : soils) {
      const SoilCrusting soil =
          CrustingOfSoil(p, s.sand, s.silt, s.clay, s.stones[0], s.stones[1], s.stones[2], s.stones[3]);
      const double K = GrainSizeIndex(s.sand, s.silt, s.clay, s.stones[0], s.stones[1], s.stones[2], s.stones[3]);
      EXPECT_EQ(soil.grainSizeIndex, K);
      EXPECT_EQ(soil.crustedCapacity, CrustedCapacity(p, K, s.sand));
      for (const double t : times) {
        EXPECT_EQ(DispositionOfSoil(p, soil, t), Disposition(p, K, s.sand, t)) << s.sand << " " << t;
        // The formula as first written, one product left to right.
        const double direct = t > 0 ? p.E * std::pow(100.0 * s.sand, p.F) * std::pow(K, p.G) * std::pow(t, p.H) : 0.0;
        EXPECT_EQ(DispositionOfSoil(p, soil, t), direct) << s.sand << " " << t;
      }
    }
  }
}

TEST(SiltingUpKernels, AccumulatedEnergy) {
  // 10 mm/h for an hour on half-covered soil: 10 * 20.62 * 0.5 J/m².
  EXPECT_DOUBLE_EQ(AccumulatedEnergy(100, 5, 10, 20.62, 0.5, 60, 2, 0), 100 + 103.1);
  // A dry spell of at least the minimum rain pause starts anew; a minimum of 0 never accumulates.
  EXPECT_DOUBLE_EQ(AccumulatedEnergy(100, 5, 10, 20.62, 0.5, 60, 2, 2), 103.1);
  EXPECT_DOUBLE_EQ(AccumulatedEnergy(100, 5, 10, 20.62, 0.5, 60, 0, 0), 103.1);
  EXPECT_EQ(AccumulatedEnergy(100, 0, 10, 20.62, 0.5, 60, 2, 0), 0.0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::silting

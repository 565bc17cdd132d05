// Formulas of the potential step besides Penman-Monteith: the sunshine threshold, the
// radiation ratios, cloudiness, clear-sky radiation and the daily methods.
#include "evaporation/potential_evaporation_kernels.h"

#include <gtest/gtest.h>

#include <cmath>

#include "evaporation/penman_monteith.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

TEST(PotentialEvaporationKernels, SunshineThresholdFromTheCubic) {
  const struct {
    std::array<double, 4> cs;
    SunshineThresholdResult result;
    double x0;
  } cases[] = {
      // Smaller root of the derivative; the larger (4.636) lies outside [0, 1].
      {{0.072, -0.808, 1.749, -0.239}, SunshineThresholdResult::kFound, 0.2431},
      // x² - x = 0: roots 0 and 1, the larger is taken.
      {{0, -1, 1, 0}, SunshineThresholdResult::kFound, 1.0},
      {{-0.5, 1, 0, 0}, SunshineThresholdResult::kFound, 0.5},
      {{0.5, 1, 0, 0}, SunshineThresholdResult::kNoRootInRange, 0},
      {{0.5, 0, 0, 0}, SunshineThresholdResult::kNotLinear, 0},
      {{1, 0, 1, 0}, SunshineThresholdResult::kNoRootInRange, 0},  // x² + 1: no real root
  };
  for (const auto& c : cases) {
    double x0 = -1;
    EXPECT_EQ(SunshineThreshold(c.cs, x0), c.result) << c.cs[0] << " " << c.cs[1] << " " << c.cs[2] << " " << c.cs[3];
    if (c.result == SunshineThresholdResult::kFound) {
      EXPECT_NEAR(x0, c.x0, 1e-4);
    }
  }
  double x1 = 0, x2 = 0;
  EXPECT_EQ(QuadraticRoots(-1, 0, x1, x2), 2);
  EXPECT_DOUBLE_EQ(x1, 0.0);
  EXPECT_DOUBLE_EQ(x2, 1.0);
  EXPECT_EQ(QuadraticRoots(-2, 1, x1, x2), 1);
  EXPECT_DOUBLE_EQ(x1, 1.0);
  EXPECT_DOUBLE_EQ(x2, 1.0);
  EXPECT_EQ(QuadraticRoots(0, 1, x1, x2), 0);
  EXPECT_DOUBLE_EQ(x1, 0.0);
}

TEST(PotentialEvaporationKernels, SunshineCloudinessAndClearSky) {
  const std::array<double, 4> cs{0.072, -0.808, 1.749, -0.239};
  EXPECT_EQ(SunshineFromRadiationRatio(0.2, cs, 0.2431), 0.0);
  EXPECT_NEAR(SunshineFromRadiationRatio(0.6, cs, 0.2431), 0.072 - 0.808 * 0.6 + 1.749 * 0.36 - 0.239 * 0.216, 1e-12);
  EXPECT_EQ(SunshineFromRadiationRatio(1.0, {0.5, 1, 0, 0}, 0), 1.0);  // limited to 1
  EXPECT_NEAR(RadiationRatioFromSunshine(0.5, {0.2, 0.3, 0.3, 0.2}), 0.2 + 0.15 + 0.075 + 0.025, 1e-12);

  EXPECT_NEAR(CloudinessFromRadiationRatio(0.0), 0.997, 1e-12);
  EXPECT_NEAR(CloudinessFromRadiationRatio(1.0), 0.0384, 1e-12);
  EXPECT_EQ(CloudinessFromRadiationRatio(1.01), 0.0);
  EXPECT_EQ(CloudinessFromRadiationRatio(0.1), std::min(1.0, 0.997 + 0.04473 - 0.014059));

  // Two half-hour sub-intervals with the sun at 60 and 30 degrees.
  const double cosZ[] = {0, 0.5, std::sqrt(3.0) / 2};
  const double expected = 1367 * 0.5 * (std::pow(0.7, 0.9 / 0.5) * 0.5 + std::pow(0.7, 0.9 / cosZ[2]) * cosZ[2]);
  EXPECT_NEAR(ClearSkyRadiation(cosZ, 2, 0.5, 0.7, 911.7), expected, 1e-9);
}

TEST(PotentialEvaporationKernels, DailyMethods) {
  // Hamon: es(20) = 23.38 hPa, PEC 1, whole day.
  const double es = SaturationVapourPressure(20);
  EXPECT_NEAR(HamonEvaporation(es, 20, 1, 1, 1440), es * 2 * 0.1651 * 216.7 / 293.3, 1e-12);
  EXPECT_NEAR(HamonEvaporation(es, 20, 1, 0.5, 720), es * 2 * 0.1651 * 216.7 / 293.3 / 4, 1e-12);
  // Wendling: zero at -22 degrees Celsius and negative below.
  EXPECT_NEAR(WendlingEvaporation(5000, 0.2, 1, -22, 1440), 0.0, 1e-12);
  EXPECT_LT(WendlingEvaporation(5000, 0.2, 1, -30, 1440), 0.0);
  EXPECT_NEAR(WendlingEvaporation(5000, 0.2, 1, 10, 1440), (0.36 * 5000 * 0.9 + 93) * 32 / (133 * 150.0), 1e-12);
  // Haude: Magnus over water and ice, at most 7 mm a day.
  EXPECT_NEAR(HaudeSaturationVapourPressure(0), 6.11, 1e-12);
  EXPECT_NEAR(HaudeSaturationVapourPressure(-10), 6.11 * std::exp(-224.6 / 262.46), 1e-12);
  EXPECT_EQ(HaudeEvaporation(40, 1, 0.5, 1440), 7.0);
  EXPECT_EQ(HaudeEvaporation(40, 1, 0.5, 720), 3.5);
  EXPECT_NEAR(HaudeEvaporation(20, 0.4, 0.3, 1440), 2.4, 1e-12);
  EXPECT_EQ(HaudeDeficitFromVapourPressure(-1, 10), 1.0);
  EXPECT_NEAR(HaudeDeficitFromVapourPressure(4, 10), 0.6, 1e-12);
  EXPECT_EQ(HaudeDeficitFromVapourPressure(12, 10), 0.0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

// The catch-correction factor and its application to station values and to the elevation
// profile of a step, checked against hand-computed values and closed-form least squares.
#include "meteo/precipitation_correction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// Threshold 0 °C, rain 1.05 + 0.02 W, snow 1.2 + 0.1 W.
CatchCorrectionCoefficients Coefficients() { return {0.0, 1.05, 0.02, 1.2, 0.1}; }

TEST(CatchCorrectionFactor, RainOrSnowByTemperatureAndLinearInWind) {
  const CatchCorrectionCoefficients c = Coefficients();
  const struct {
    const char* name;
    double t, w, expected;
  } cases[] = {
      {"rain, calm: the rain constant", 5.0, 0.0, 1.05},
      {"rain, 3 m/s", 5.0, 3.0, 1.05 + 0.02 * 3.0},
      {"threshold itself counts as snow", 0.0, 3.0, 1.2 + 0.1 * 3.0},
      {"just above the threshold is rain", 1e-9, 3.0, 1.05 + 0.02 * 3.0},
      {"snow, calm: the snow constant", -4.0, 0.0, 1.2},
      {"snow, 10 m/s", -4.0, 10.0, 2.2},
  };
  for (const auto& k : cases) EXPECT_DOUBLE_EQ(c.Factor(k.t, k.w), k.expected) << k.name;
}

TEST(CatchCorrectionFactor, MissingTemperatureIsRainAndMissingWindIsCalm) {
  const CatchCorrectionCoefficients c = Coefficients();
  const double tMin = LowestValidValue(999.0), wMin = LowestValidValue(999.0), pMin = LowestValidValue(999.0);
  const struct {
    const char* name;
    double p, t, w, expected;
  } cases[] = {
      {"valid snow with wind", 10.0, -3.0, 2.0, 10.0 * 1.4},
      {"missing wind (-1000): snow constant, never a negative factor", 10.0, -3.0, -1000.0, 12.0},
      {"missing temperature: rain pair", 10.0, -1000.0, 2.0, 10.0 * 1.09},
      {"both missing: rain constant", 10.0, -1000.0, -1000.0, 10.5},
      {"lowest valid wind -999 still counts", 10.0, 5.0, -999.0, 10.0 * (1.05 - 19.98)},
      {"missing precipitation stays as it is", -1000.0, -3.0, 2.0, -1000.0},
      {"zero precipitation stays zero", 0.0, -3.0, 2.0, 0.0},
  };
  for (const auto& k : cases)
    EXPECT_DOUBLE_EQ(CorrectedPrecipitation(c, k.p, pMin, k.t, tMin, k.w, wMin), k.expected) << k.name;
  // No temperature field at all: every value counts as rain; no wind field: calm.
  EXPECT_DOUBLE_EQ(CorrectedPrecipitation(c, 10.0, pMin, -3.0, kNoValidValue, 2.0, kNoValidValue), 10.5);
}

TEST(CatchCorrectionStations, RecordCorrectedWithTheStationsTemperatureAndWind) {
  const CatchCorrectionCoefficients c = Coefficients();
  // Index 0 is never touched; station 3 is missing (below -999).
  std::vector<double> values{77.0, 10.0, 4.0, -1000.0, 0.5};
  const std::vector<double> t{0, 3.0, -2.0, -2.0, 0.0};
  const std::vector<double> w{0, 2.0, 5.0, 5.0, 1.0};
  CorrectStationRecord(c, values.data(), 4, -999.0, t.data(), w.data());
  EXPECT_DOUBLE_EQ(values[0], 77.0);
  EXPECT_DOUBLE_EQ(values[1], 10.0 * 1.09);
  EXPECT_DOUBLE_EQ(values[2], 4.0 * 1.7);
  EXPECT_DOUBLE_EQ(values[3], -1000.0);
  EXPECT_DOUBLE_EQ(values[4], 0.5 * 1.3);

  std::vector<double> noFields{0, 10.0, 4.0};
  CorrectStationRecord(c, noFields.data(), 2, -999.0, nullptr, nullptr);
  EXPECT_DOUBLE_EQ(noFields[1], 10.5);
  EXPECT_DOUBLE_EQ(noFields[2], 4.2);
}

// Least-squares line through y = alpha + beta z + gamma z^2 sampled at n + 1 equidistant
// elevations over start .. start + length (n even). The design is symmetric about its middle
// m, where z^2 = (z - m)^2 + 2 m z - m^2 and (z - m)^2 projects onto the constant
// mean((z - m)^2) = h^2 (n/2)(n/2 + 1)/3: the slope is beta + 2 gamma m and the intercept
// alpha - gamma m^2 + gamma mean((z - m)^2).
void QuadraticFit(double alpha, double beta, double gamma, double start, double length, int n, double& a, double& b) {
  const double m = start + length / 2.0;
  const double h = length / n;
  const double spread = h * h * (n / 2.0) * (n / 2.0 + 1.0) / 3.0;
  b = beta + 2.0 * gamma * m;
  a = alpha - gamma * m * m + gamma * spread;
}

TEST(CatchCorrectionProfile, ConstantFactorScalesEveryLineAndJoinsTheMiddle) {
  // Lower line below 500 m, upper above 1500 m; factor 1.2 at every elevation.
  RegressionParameters p;
  p.a1 = 2.0, p.b1 = 0.004, p.zLow = 500.0;
  p.a2 = 3.0, p.b2 = 0.002, p.zHigh = 1500.0;
  p.a3 = 4.5, p.b3 = 0.001;
  p.e = -1000.0;
  const RegressionParameters q = CorrectRegressionLines(p, -999.0, 3000.0, [](double) { return 1.2; });
  EXPECT_NEAR(q.a1, 2.4, 1e-9);
  EXPECT_NEAR(q.b1, 0.0048, 1e-12);
  EXPECT_NEAR(q.a3, 5.4, 1e-9);
  EXPECT_NEAR(q.b3, 0.0012, 1e-12);
  // The middle line runs from the lower line at 500 m (4.8) to the upper at 1500 m (7.2).
  EXPECT_NEAR(q.b2, (7.2 - 4.8) / 1000.0, 1e-12);
  EXPECT_NEAR(q.a2 + q.b2 * 500.0, 4.8, 1e-9);
  EXPECT_DOUBLE_EQ(q.zLow, 500.0);
  EXPECT_DOUBLE_EQ(q.zHigh, 1500.0);
  EXPECT_DOUBLE_EQ(q.e, -1000.0);
}

TEST(CatchCorrectionProfile, ElevationDependentFactorGivesTheLeastSquaresLines) {
  // f(z) = 1 + 0.0002 z makes each sample a quadratic in z.
  const double c = 0.0002;
  auto factor = [c](double z) { return 1.0 + c * z; };

  // No lower inversion: the middle line is re-fitted over 0..1000 m, the upper line over
  // 1000..3000 m (11 samples), and z_high moves to where the two new lines meet.
  RegressionParameters p;
  p.a1 = 1.0, p.b1 = 0.0, p.zLow = 0.0;
  p.a2 = 1.0, p.b2 = 0.003, p.zHigh = 1000.0;
  p.a3 = 2.5, p.b3 = 0.0015;
  const RegressionParameters q = CorrectRegressionLines(p, -999.0, 3000.0, factor);
  double a2 = 0, b2 = 0, a3 = 0, b3 = 0;
  QuadraticFit(p.a2, p.a2 * c + p.b2, p.b2 * c, 0.0, 1000.0, 10, a2, b2);
  QuadraticFit(p.a3, p.a3 * c + p.b3, p.b3 * c, 1000.0, 2000.0, 10, a3, b3);
  EXPECT_NEAR(q.a2, a2, 1e-9);
  EXPECT_NEAR(q.b2, b2, 1e-12);
  EXPECT_NEAR(q.a3, a3, 1e-9);
  EXPECT_NEAR(q.b3, b3, 1e-12);
  EXPECT_NEAR(q.zHigh, (a2 - a3) / (b3 - b2), 1e-6);
  EXPECT_DOUBLE_EQ(q.a1, 1.0);  // the lower line is not sampled without a lower inversion
  EXPECT_DOUBLE_EQ(q.b1, 0.0);

  // A high inversion near the top: the upper line is sampled on to twice z_high
  // (1000, 1050, ..., 2000: 21 samples), which the symmetric closed form covers as well.
  const RegressionParameters s = CorrectRegressionLines(p, -999.0, 1500.0, factor);
  double a3b = 0, b3b = 0;
  QuadraticFit(p.a3, p.a3 * c + p.b3, p.b3 * c, 1000.0, 1000.0, 20, a3b, b3b);
  EXPECT_NEAR(s.a3, a3b, 1e-9);
  EXPECT_NEAR(s.b3, b3b, 1e-12);
}

TEST(CatchCorrectionProfile, SetsThatCannotBeFittedKeepTheirLines) {
  auto factor = [](double z) { return 1.1 + 0.0001 * z; };
  RegressionParameters p;
  p.a1 = 2.0, p.b1 = 0.0, p.zLow = 0.0;
  p.a2 = 3.0, p.b2 = 0.002, p.zHigh = 800.0;
  p.a3 = 4.0, p.b3 = 0.0;

  // a1 missing: nothing changes.
  RegressionParameters missing = p;
  missing.a1 = -1000.0;
  const RegressionParameters m = CorrectRegressionLines(missing, -999.0, 3000.0, factor);
  EXPECT_EQ(m.a2, missing.a2);
  EXPECT_EQ(m.b2, missing.b2);
  EXPECT_EQ(m.zHigh, missing.zHigh);

  // z_high = 0: one sample at 0 m cannot give a gradient; z_high < 0: no sample at all.
  // Both keep the middle line instead of a gradient that is not a number.
  for (double zHigh : {0.0, -50.0}) {
    RegressionParameters d = p;
    d.zHigh = zHigh;
    const RegressionParameters q = CorrectRegressionLines(d, -999.0, 3000.0, factor);
    EXPECT_EQ(q.a2, d.a2) << zHigh;
    EXPECT_EQ(q.b2, d.b2) << zHigh;
    for (double v : {q.a1, q.b1, q.zLow, q.a2, q.b2, q.zHigh, q.a3, q.b3}) EXPECT_TRUE(std::isfinite(v)) << zHigh;
  }

  // Lower and upper inversion at one elevation: the middle line is kept, never divided by 0.
  RegressionParameters same;
  same.a1 = 1.0, same.b1 = 0.002, same.zLow = 600.0;
  same.a2 = 2.0, same.b2 = 0.001, same.zHigh = 600.0;
  same.a3 = 3.0, same.b3 = 0.0005;
  const RegressionParameters j = CorrectRegressionLines(same, -999.0, 2000.0, factor);
  EXPECT_EQ(j.a2, same.a2);
  EXPECT_EQ(j.b2, same.b2);
  EXPECT_NE(j.b1, same.b1);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

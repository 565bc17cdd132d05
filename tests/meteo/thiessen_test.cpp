#include "meteo/thiessen.h"

#include <gtest/gtest.h>

#include <vector>

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

TEST(Thiessen, NearestValidStationAndTies) {
  // Station 1 missing although nearest; 2 and 3 equally near; 4 far.
  std::vector<double> x{0, 0, -5, 5, 100};
  std::vector<double> y{0, 0, 0, 0, 0};
  std::vector<double> v{0, -10000, 7, 9, 11};
  std::vector<double> alt{0, 0, 0, 0, 0};
  const InterpolationStations s{x.data(), y.data(), alt.data(), v.data(), 4, 9999.0};
  std::vector<double> work(5, -1.0);
  EXPECT_EQ(Thiessen(s, work.data(), 0, 0), 9.0);  // the higher number wins
  EXPECT_EQ(work[1], -1.0);                        // missing station: no distance written
  EXPECT_EQ(work[2], 25.0);
  EXPECT_EQ(work[4], 10000.0);
  EXPECT_EQ(Thiessen(s, nullptr, 90, 0), 11.0);
  // The lapse-rate form takes the lower number at equal distance (no lapse rate: its value).
  EXPECT_EQ(ThiessenWithLapseRate(s, LapseRateSettings{}, 0, 0, 0), 7.0);
  // No valid station at all.
  v = {0, -10000, -10001, -20000, -1e30};
  EXPECT_EQ(Thiessen(s, nullptr, 0, 0), -10000.0);
  EXPECT_EQ(ThiessenWithLapseRate(s, LapseRateSettings{}, 0, 0, 0), -10000.0);
}

TEST(Thiessen, LapseRateWithAndWithoutInversion) {
  const double L = -0.0065, U = 0.002;
  const struct {
    double stationAltitude, cellElevation, inversion, expected;
  } cases[] = {
      {400, 1200, -9999, 10 + 800 * L},                           // no inversion
      {400, 600, 800, 10 + 200 * L},                              // both below
      {400, 1200, 800, 10 + 400 * L + 400 * U},                   // 8.2: station below, cell above
      {1000, 1200, 800, 10 + 200 * U},                            // both above
      {1000, 600, 800, 10 + (800 - 1000) * U + (600 - 800) * L},  // station above, cell below
      // Unequal distances to the inversion on its two sides, so that each rate shows on its
      // own side: 8.6 and 10.05 (6.9 and 11.75 with the two rates swapped).
      {400, 1400, 800, 10 + 400 * L + 600 * U},
      {1100, 700, 800, 10 + (800 - 1100) * U + (700 - 800) * L},
      {300, 500, 800, 10 + 200 * L},   // both below, farther from the inversion
      {900, 1500, 800, 10 + 600 * U},  // both above
  };
  for (const auto& c : cases) {
    std::vector<double> x{0, 0}, y{0, 0}, v{0, 10}, alt{0, c.stationAltitude};
    const InterpolationStations s{x.data(), y.data(), alt.data(), v.data(), 1, 9999.0};
    const auto settings = LapseRateSettings::FromSection(L, c.inversion, c.inversion > 0 ? U : -9999, false);
    EXPECT_NEAR(ThiessenWithLapseRate(s, settings, 3, 4, c.cellElevation), c.expected, 1e-12)
        << c.stationAltitude << " -> " << c.cellElevation;
  }
  EXPECT_NEAR(10 + 400 * L + 400 * U, 8.2, 1e-12);
  // An inversion height without a fixed upper lapse rate is not used.
  const auto noUpper = LapseRateSettings::FromSection(L, 800, -9999, false);
  EXPECT_EQ(noUpper.inversionElevation, -9999);
  EXPECT_EQ(noUpper.upperLapseRate, -9999);
}

TEST(Thiessen, PTypeKeepsZeroAtEveryElevation) {
  std::vector<double> x{0, 0}, y{0, 0}, v{0, 0.0}, alt{0, 400};
  const InterpolationStations s{x.data(), y.data(), alt.data(), v.data(), 1, 9999.0};
  const auto pType = LapseRateSettings::FromSection(-0.0065, -9999, -9999, true);
  for (const double z : {0.0, 400.0, 2500.0}) EXPECT_EQ(ThiessenWithLapseRate(s, pType, 0, 0, z), 0.0) << z;
  v[1] = 0.1;
  EXPECT_NEAR(ThiessenWithLapseRate(s, pType, 0, 0, 1200), 0.1 + 800 * -0.0065, 1e-12);
  // Without P-type a zero is carried like any other value.
  v[1] = 0.0;
  EXPECT_NEAR(ThiessenWithLapseRate(s, LapseRateSettings::FromSection(-0.0065, -9999, -9999, false), 0, 0, 1200),
              800 * -0.0065, 1e-12);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

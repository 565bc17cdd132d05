// Kernels of the radiation correction: sub-step daylight, ray directions, the shadow sweep
// on a hand-traced wall, the per-cell incidence against the textbook formula for a tilted
// plane, and the exposure-corrected temperature.
#include "evaporation/expokorr_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "framework/solar_geometry.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

TEST(SubstepDaylight, SharesOfHandPickedSubsteps) {
  struct Case {
    double mid, dt, sunrise, sunset;
    double before, night, day;
    bool isNight;
  };
  const Case cases[] = {
      {12.0, 1.0, 5.0, 21.0, 0.0, 0.0, 1.0, false},     // midday
      {2.5, 1.0, 5.0, 21.0, 0.0, 1.0, 0.0, true},       // before sunrise: all dark
      {5.0, 1.0, 5.25, 21.0, 0.75, 0.75, 0.25, false},  // sunrise 45 min into the sub-step
      {21.0, 1.0, 5.0, 20.75, 0.0, 0.75, 0.25, false},  // sunset 15 min into the sub-step
      {22.5, 1.0, 5.0, 21.0, 0.0, 1.0, 0.0, true},      // after sunset
      {5.0, 1.0, 5.48, 21.0, 0.98, 1.0, 0.0, true},     // 0.98 dark: counted as night
      {5.0, 1.0, 4.4, 21.0, 0.0, 0.0, 1.0, false},      // sunrise before the sub-step
      {12.0, 1.0, -19.0, 45.0, 0.0, 0.0, 1.0, false},   // local times outside 0..24 wrap
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.mid << " " << k.sunrise << " " << k.sunset);
    const SubstepDaylight d = SubstepDaylightShare(k.mid, k.dt, k.sunrise, k.sunset);
    EXPECT_NEAR(d.darkBeforeSunrise, k.before, 1e-12);
    EXPECT_NEAR(d.nightShare, k.night, 1e-12);
    EXPECT_NEAR(d.dayShare, k.day, 1e-12);
    EXPECT_EQ(d.night, k.isNight);
  }
  // Daylit middle of a sub-step with sunrise at a quarter past: (5.25 + 5.5) / 2.
  const SubstepDaylight d = SubstepDaylightShare(5.0, 1.0, 5.25, 21.0);
  EXPECT_NEAR(DaylitMidHour(5.0, 1.0, d), 5.375, 1e-12);
}

TEST(ShadowRays, QuadrantsAndTheirEdges) {
  struct Case {
    double azimuth;
    int rowStep, columnStep;
  };
  const Case cases[] = {
      {0.3, 1, -1},           {1.570796326795, 1, -1},  // exactly pi/2 still sends rays south and west
      {1.5707963268, -1, -1}, {3.14159265359, -1, -1},
      {3.2, -1, 1},           {4.7123889803850005, -1, 1},
      {4.72, 1, 1},           {6.2, 1, 1},
  };
  for (const Case& k : cases) {
    const RayDirection d = ShadowRayDirection(k.azimuth);
    EXPECT_EQ(d.rowStep, k.rowStep) << k.azimuth;
    EXPECT_EQ(d.columnStep, k.columnStep) << k.azimuth;
  }
  // Sun due south at 45 degrees over 100 m cells: one row per step, no sideways drift,
  // the sun line drops 100 m per row.
  const ShadowRays r = MakeShadowRays(3.14159265359, std::atan(1.0), 10, 8, 100.0);
  EXPECT_TRUE(r.rowMajor);
  EXPECT_EQ(r.major, 10);
  EXPECT_EQ(r.minor, 0);
  EXPECT_NEAR(r.drop, 100.0, 1e-9);
}

// Rows 1..3 x columns 1..10 of flat ground at 0 with a 200 m wall in column 8; the sun
// due east with tan(e) = 0.6 drops the sun line 60 m per 100 m cell: behind the wall
// columns 7 (140 m), 6 (80 m) and 5 (20 m) are in shadow, column 4 (-40 m) is lit again.
TEST(ShadowSweep, WallCastsItsShadowWest) {
  constexpr int kRows = 3, kCols = 10;
  std::vector<std::vector<double>> z(kRows + 1, std::vector<double>(kCols + 1, 0.0));
  std::vector<std::vector<double>> zone(kRows + 1, std::vector<double>(kCols + 1, 1.0));
  std::vector<std::vector<double>> s(kRows + 1, std::vector<double>(kCols + 1, -1.0));
  for (int r = 1; r <= kRows; ++r) z[r][8] = 200.0;
  zone[2][6] = -9999.0;  // outside the domain: left as it is
  std::vector<double*> zp, zonep, sp;
  for (int r = 0; r <= kRows; ++r) {
    zp.push_back(z[r].data());
    zonep.push_back(zone[r].data());
    sp.push_back(s[r].data());
  }
  const ShadowRays rays = MakeShadowRays(1.570796326795, std::atan(0.6), kRows, kCols, 100.0);
  EXPECT_FALSE(rays.rowMajor);
  EXPECT_EQ(rays.minor, 0);
  SweepShadow(rays, zp.data(), zonep.data(), -9999.0, kRows, kCols, sp.data());
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      double expected = (c >= 5 && c <= 7) ? 1.0 : 0.0;
      if (r == 2 && c == 6) expected = -1.0;
      if (c == kCols) expected = -1.0;  // start cells only: no ray reaches them
      EXPECT_EQ(s[r][c], expected) << r << " " << c;
    }
  }
}

// cos of the beam's incidence on a tilted plane from the textbook formula, with the
// surface azimuth g measured from south (west positive) and the hour angle w (afternoon
// positive): sin d sin p cos b - sin d cos p sin b cos g + cos d cos p cos b cos w
// + cos d sin p sin b cos g cos w + cos d sin b sin g sin w.
double TextbookCosIncidence(double decl, double lat, double slope, double surfaceAzimuth, double hourAngle) {
  const double d = decl, p = lat, b = slope, g = surfaceAzimuth, w = hourAngle;
  return std::sin(d) * std::sin(p) * std::cos(b) - std::sin(d) * std::cos(p) * std::sin(b) * std::cos(g) +
         std::cos(d) * std::cos(p) * std::cos(b) * std::cos(w) +
         std::cos(d) * std::sin(p) * std::sin(b) * std::cos(g) * std::cos(w) +
         std::cos(d) * std::sin(b) * std::sin(g) * std::sin(w);
}

TEST(CellIncidence, AgreesWithTheTextbookTiltedPlane) {
  const std::array<int, 14> lengths{0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 0};
  struct Case {
    int day, month;
    double lat, lon, meridian, hour, slope, aspect;
  };
  const Case cases[] = {
      {21, 6, 47.0, 8.5, 15, 12.0, 30, 180},   // Alps, summer noon, south slope
      {21, 6, 47.0, 8.5, 15, 8.0, 40, 90},     // morning, east slope
      {21, 6, 47.0, 8.5, 15, 17.5, 25, 270},   // evening, west slope
      {15, 1, 47.0, 8.5, 15, 11.0, 20, 0},     // winter, north slope
      {15, 1, 47.0, 8.5, 15, 14.0, 35, 225},   // winter afternoon, south-west slope
      {21, 3, 0.0, 36.8, 45, 10.0, 15, 45},    // equator, equinox
      {10, 12, -33.9, 18.4, 30, 13.0, 30, 0},  // Cape Town summer, north slope facing the sun
      {10, 12, -33.9, 18.4, 30, 9.0, 50, 120}, {1, 7, 64.1, -21.9, 0, 22.0, 10, 315},  // Reykjavik, late evening sun
      {1, 8, 35.7, 139.7, 135, 15.0, 60, 250}, {30, 9, 52.5, 13.4, 15, 12.5, 0, 0},    // a flat cell
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.day << "." << k.month << " " << k.lat << " " << k.hour);
    const SunAngles sun =
        SunPosition(k.day, k.month, k.lat, k.lon, k.hour, k.meridian, lengths, kEquationOfTimeMinutes);
    ASSERT_GT(sun.elevation, 0.05);
    const double zenith = 0.5 * kSolarPi - sun.elevation;
    const double deg = M_PI / 180.0;
    const double incidence = CellIncidence(k.aspect * kSolarPi / 180.0, k.slope * kSolarPi / 180.0, sun.azimuth, zenith,
                                           std::cos(zenith), false, 0.0, false, 0.0);

    const double decl = SolarDeclination(k.day, k.month, lengths) * deg;
    const double solarHour =
        k.hour - (k.meridian - k.lon) / 15.0 + EquationOfTime(k.day, k.month, lengths, kEquationOfTimeMinutes);
    const double textbook =
        TextbookCosIncidence(decl, k.lat * deg, k.slope * deg, (k.aspect - 180.0) * deg, (solarHour - 12.0) * 15 * deg);
    EXPECT_NEAR(incidence, std::max(textbook, 0.0), 1e-7);
  }
}

TEST(CellIncidence, ShadowNightAndOvercastCases) {
  const double zenith = 1.0, cz = std::cos(1.0);
  // A slope facing the sun, lit: more than the flat cosine.
  const double facing = CellIncidence(0.0, 0.5, 0.0, zenith, cz, false, 0.0, false, 0.0);
  EXPECT_GT(facing, cz);
  EXPECT_EQ(CellIncidence(0.0, 0.5, 0.0, zenith, cz, false, 0.5, false, 0.0), 0.0);  // in shadow
  EXPECT_EQ(CellIncidence(0.0, 0.5, 0.0, zenith, cz, true, 0.0, false, 0.0), 0.0);   // night
  // Overcast (sunshine below 0.1): like a flat cell; sunshine 0.1 itself keeps the slope.
  EXPECT_EQ(CellIncidence(0.0, 0.5, 0.0, zenith, cz, false, 0.0, true, 0.09), cz);
  EXPECT_EQ(CellIncidence(0.0, 0.5, 0.0, zenith, cz, false, 0.0, true, 0.1), facing);
  // Facing away from the sun gives nothing, whatever the sunshine.
  EXPECT_EQ(CellIncidence(3.14159265359, 1.2, 0.0, zenith, cz, false, 0.0, true, 0.0), 0.0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

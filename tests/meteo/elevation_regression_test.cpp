#include "meteo/elevation_regression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

constexpr double kNodata = 9999.0;
constexpr double kMissing = -10000.0;

// Station arrays 1..n built row by row: x, y, altitude, value.
struct Stations {
  std::vector<double> x{0}, y{0}, h{0}, v{0};
  void Add(double sx, double sy, double sh, double sv) {
    x.push_back(sx);
    y.push_back(sy);
    h.push_back(sh);
    v.push_back(sv);
  }
  InterpolationStations View() const {
    return {x.data(), y.data(), h.data(), v.data(), static_cast<int>(x.size()) - 1, kNodata};
  }
};

RegressionFitSettings Settings(double zL, double zU, double T, int O, double R, double LU = -9999) {
  return {zL, zU, T, O, R, LU};
}

void ExpectAllFinite(const RegressionParameters& p) {
  for (int i = 1; i <= RegressionParameters::kCount; ++i) EXPECT_TRUE(std::isfinite(p.At(i))) << i;
}

TEST(ElevationRegression, ProfileAtCells) {
  RegressionParameters p{10, -0.006, 500, 8, -0.002, 1500, 14, -0.006, -10000, 0, 0};
  const struct { double z, withoutPlane; } cases[] = {{200, 8.8}, {1000, 6}, {2000, 2}, {500, 7}, {1500, 5}};
  for (const auto& c : cases) {
    EXPECT_NEAR(RegressionAtCell(p, kNodata, -9999, 100, 100, c.z), c.withoutPlane, 1e-12) << c.z;
  }
  // The plane e = 12 replaces a1 = 10 as base level: every value 2 higher ...
  p.e = 12;
  for (const auto& c : cases) {
    EXPECT_NEAR(RegressionAtCell(p, kNodata, -9999, 100, 100, c.z), c.withoutPlane + 2, 1e-12) << c.z;
  }
  // ... except at a cell whose coordinates are nodata.
  EXPECT_NEAR(RegressionAtCell(p, kNodata, -9999, -9999, 100, 200), 8.8, 1e-12);
  EXPECT_NEAR(RegressionAtCell(p, kNodata, -9999, 100, -9999, 200), 8.8, 1e-12);
  // A plane with slopes.
  p.fx = 0.001;
  p.gy = -0.002;
  EXPECT_NEAR(RegressionAtCell(p, kNodata, -9999, 1000, 500, 1000), 12 + 1 - 1 - 10 + 8 - 2, 1e-12);
  // Missing a1: the missing marker, whatever else is set.
  p.a1 = -10000;
  EXPECT_EQ(RegressionAtCell(p, kNodata, -9999, 100, 100, 200), kMissing);
}

TEST(ElevationRegression, DeterminantByTheRuleOfSarrus) {
  const double a[3] = {1, 2, 3}, b[3] = {0, 1, 4}, c[3] = {5, 6, 0};
  EXPECT_EQ(Determinant3x3(a, b, c), 1.0);
  const double d[3] = {2, 4, 6};  // twice the first row
  EXPECT_EQ(Determinant3x3(a, d, c), 0.0);
  const double e[3] = {2, 0, 0}, f[3] = {0, 3, 0}, g[3] = {0, 0, 4};
  EXPECT_EQ(Determinant3x3(e, f, g), 24.0);
}

// Solves the normal equations of r = e + fx x + gy y directly (Gaussian elimination on
// the plain sums) as an independent check of the fitted plane.
void PlaneByHand(const Stations& s, const RegressionParameters& p, double& e, double& fx, double& gy) {
  double m[3][4] = {};
  for (std::size_t i = 1; i < s.x.size(); ++i) {
    const double h = s.h[i];
    const double profile = h < p.zLow ? p.a1 + p.b1 * h : h <= p.zHigh ? p.a2 + p.b2 * h : p.a3 + p.b3 * h;
    const double r = s.v[i] - profile + p.a1;
    const double basis[3] = {1, s.x[i], s.y[i]};
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) m[a][b] += basis[a] * basis[b];
      m[a][3] += basis[a] * r;
    }
  }
  for (int k = 0; k < 3; ++k) {
    for (int a = k + 1; a < 3; ++a) {
      const double f = m[a][k] / m[k][k];
      for (int b = k; b < 4; ++b) m[a][b] -= f * m[k][b];
    }
  }
  gy = m[2][3] / m[2][2];
  fx = (m[1][3] - m[1][2] * gy) / m[1][1];
  e = (m[0][3] - m[0][1] * fx - m[0][2] * gy) / m[0][0];
}

TEST(ElevationRegression, FitAgainstHandComputedLeastSquares) {
  Stations s;
  s.Add(1000, 2000, 100, 10.0);
  s.Add(3000, 1000, 200, 9.2);
  s.Add(2000, 5000, 400, 8.1);
  s.Add(6000, 3000, 800, 6.0);
  s.Add(4000, 4000, 1100, 4.4);
  s.Add(5000, 500, 1500, 2.5);
  const RegressionParameters p = RegressionFromStations(s.View(), Settings(500, 1500, 100, 0, 0));
  // Lines by hand: below 500 m a = 211/20, b = -87/14000; above a = 1841/185, b = -369/74000;
  // they meet at 77525/159 = 487.6 m, inside the band 400..1600, so the lines move up one place.
  EXPECT_NEAR(p.zLow, 0, 1e-12);
  EXPECT_NEAR(p.zHigh, 77525.0 / 159, 1e-9);
  EXPECT_NEAR(p.a1, 10.55, 1e-12);
  EXPECT_EQ(p.b1, 0);
  EXPECT_NEAR(p.a2, 10.55, 1e-12);
  EXPECT_NEAR(p.b2, -87.0 / 14000, 1e-15);
  EXPECT_NEAR(p.a3, 1841.0 / 185, 1e-12);
  EXPECT_NEAR(p.b3, -369.0 / 74000, 1e-15);
  // Six stations: a trend plane of the residuals.
  double e, fx, gy;
  PlaneByHand(s, p, e, fx, gy);
  EXPECT_NEAR(p.e, e, 1e-9);
  EXPECT_NEAR(p.fx, fx, 1e-11);
  EXPECT_NEAR(p.gy, gy, 1e-11);
  EXPECT_GT(std::fabs(p.fx) + std::fabs(p.gy), 1e-6);
}

TEST(ElevationRegression, ExactPlaneOnAFlatProfile) {
  // All stations within the cluster range: one point, a constant profile, and residuals that
  // are exactly the plane 5 + 0.01 x - 0.02 y.
  Stations s;
  const double xs[] = {0, 1000, 0, 1000, 400};
  const double ys[] = {0, 0, 1000, 1000, 300};
  const double hs[] = {300, 320, 310, 330, 305};
  for (int i = 0; i < 5; ++i) s.Add(xs[i], ys[i], hs[i], 5 + 0.01 * xs[i] - 0.02 * ys[i]);
  const RegressionParameters p = RegressionFromStations(s.View(), Settings(500, 1500, 100, 0, 1000));
  EXPECT_NEAR(p.e, 5, 1e-9);
  EXPECT_NEAR(p.fx, 0.01, 1e-12);
  EXPECT_NEAR(p.gy, -0.02, 1e-12);
  for (const double z : {-50.0, 400.0, 2500.0}) {
    EXPECT_NEAR(RegressionAtCell(p, kNodata, -9999, 200, 700, z), 5 + 2 - 14, 1e-9) << z;
  }
}

TEST(ElevationRegression, TrendPlaneNeedsFourStationsOffOneLine) {
  Stations s;
  s.Add(0, 0, 300, 5);
  s.Add(1000, 0, 320, 6);
  s.Add(0, 1000, 310, 7);
  RegressionParameters p = RegressionFromStations(s.View(), Settings(500, 1500, 100, 0, 1000));
  EXPECT_EQ(p.e, kMissing);
  EXPECT_EQ(p.fx, kMissing);
  s.Add(1000, 1000, 330, 8);
  p = RegressionFromStations(s.View(), Settings(500, 1500, 100, 0, 1000));
  EXPECT_GT(p.e, -kNodata);

  // Stations on one line in map coordinates: the normal matrix is singular up to rounding,
  // so its determinant comes out as 0 or as a tiny number of either sign. No plane, and
  // nothing that is not a number.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 20; ++trial) {
    Stations line;
    const double x0 = 3512345.1 + 1000 * unit(random), slope = unit(random);
    for (int i = 0; i < 7; ++i) {
      const double x = x0 + 1234.7 * i + 100 * unit(random);
      line.Add(x, 5301234.3 + slope * (x - x0), 300 + 250 * i, 10 - 2 * i + 0.3 * (i % 2));
    }
    p = RegressionFromStations(line.View(), Settings(500, 1500, 100, 0, 0));
    EXPECT_EQ(p.e, kMissing) << trial;
    EXPECT_EQ(p.fx, kMissing) << trial;
    EXPECT_EQ(p.gy, kMissing) << trial;
    ExpectAllFinite(p);
    EXPECT_TRUE(std::isfinite(RegressionAtCell(p, kNodata, -9999, x0, 5301234.3, 900)));
  }
  // Every station at one point: likewise.
  Stations point;
  for (int i = 0; i < 4; ++i) point.Add(10, 20, 100 + 300 * i, 3 - i);
  p = RegressionFromStations(point.View(), Settings(500, 1500, 100, 0, 0));
  EXPECT_EQ(p.e, kMissing);
  ExpectAllFinite(p);
}

TEST(ElevationRegression, OnlyStationsBelowTheLowerInversion) {
  Stations s;
  s.Add(0, 0, 100, 10 - 0.005 * 100);
  s.Add(5000, 0, 250, 10 - 0.005 * 250);
  s.Add(0, 5000, 400, 10 - 0.005 * 400);
  s.Add(4000, 3000, 480, 10 - 0.005 * 480);
  const RegressionParameters p = RegressionFromStations(s.View(), Settings(500, 1500, 100, 0, 50));
  // Group 2 stays empty: the lines coincide, z_high = z_L, constant a1 below elevation 0.
  EXPECT_NEAR(p.zHigh, 500, 1e-12);
  EXPECT_EQ(p.zLow, 0);
  const struct { double z, expected; } cases[] = {{-100, 10}, {300, 10 - 1.5}, {500, 10 - 2.5}, {2000, 10 - 10}};
  for (const auto& c : cases) EXPECT_NEAR(RegressionAtCell(p, kNodata, -9999, 0, 0, c.z), c.expected, 1e-9) << c.z;
  // The residuals are all a1: the plane is flat at a1.
  EXPECT_NEAR(p.e, 10, 1e-9);
  EXPECT_NEAR(p.fx, 0, 1e-12);
}

TEST(ElevationRegression, SingleValidStationGivesAConstantProfile) {
  Stations s;
  s.Add(0, 0, 300, 5);
  s.Add(100, 0, 900, -9999);  // exactly -NODATA: left out of the fit
  s.Add(0, 100, 1200, kMissing);
  const RegressionParameters p = RegressionFromStations(s.View(), Settings(500, 1500, 100, 0, 50));
  EXPECT_EQ(p.b1, 0);
  EXPECT_EQ(p.b2, 0);
  EXPECT_EQ(p.b3, 0);
  for (const double z : {-10.0, 300.0, 900.0, 3000.0}) {
    EXPECT_EQ(RegressionAtCell(p, kNodata, -9999, 0, 0, z), 5.0) << z;
  }
}

TEST(ElevationRegression, NoValidStationLeavesTheProfileMissing) {
  Stations s;
  s.Add(0, 0, 300, kMissing);
  s.Add(0, 1, 800, -9999);
  const RegressionParameters p = RegressionFromStations(s.View(), Settings(500, 1500, 100, 0, 50));
  EXPECT_EQ(p.a1, kMissing);
  EXPECT_EQ(p.zHigh, kMissing);
  EXPECT_EQ(RegressionAtCell(p, kNodata, -9999, 0, 0, 300), kMissing);
}

TEST(ElevationRegression, RejectedIntersectionUsesTheSectionInversions) {
  // Lower line 10 - 0.006 h, upper line 4 - 0.004 h: they meet at 3000 m, beyond z_U + T = 1400.
  Stations s;
  for (double h : {100.0, 300.0, 450.0}) s.Add(h, 2 * h, h, 10 - 0.006 * h);
  for (double h : {700.0, 1000.0, 1300.0}) s.Add(3 * h, h, h, 4 - 0.004 * h);
  const auto lower = [](double z) { return 10 - 0.006 * z; };
  const auto upper = [](double z) { return 4 - 0.004 * z; };
  for (const double lapse : {-9999.0, -0.0065}) {
    const RegressionParameters p = RegressionFromStations(s.View(), Settings(500, 1200, 200, 0, 0, lapse));
    EXPECT_EQ(p.zLow, 500);
    EXPECT_EQ(p.zHigh, 1200);
    EXPECT_NEAR(p.a1, 10, 1e-9);
    EXPECT_NEAR(p.b1, -0.006, 1e-12);
    // The middle line joins the lower line at 500 m to the upper line at 1200 m.
    EXPECT_NEAR(p.b2, (upper(1200) - lower(500)) / 700, 1e-12);
    EXPECT_NEAR(p.a2 + p.b2 * 500, lower(500), 1e-9);
    EXPECT_NEAR(p.a2 + p.b2 * 1200, upper(1200), 1e-9);
    // Above z_high: the fitted upper line, or the fixed lapse rate continuous at z_high.
    EXPECT_NEAR(p.a3 + p.b3 * 1200, upper(1200), 1e-9);
    EXPECT_NEAR(p.b3, lapse > -9998 ? -0.0065 : -0.004, 1e-12);
    const RegressionParameters flat{p.a1, p.b1, p.zLow, p.a2, p.b2, p.zHigh, p.a3, p.b3, kMissing, 0, 0};
    EXPECT_NEAR(RegressionAtCell(flat, kNodata, -9999, 0, 0, 1200), upper(1200), 1e-9);
    EXPECT_NEAR(RegressionAtCell(flat, kNodata, -9999, 0, 0, 1200.001), upper(1200), 1e-5);
  }
}

TEST(ElevationRegression, IntersectionWithinTheToleranceBandIsKept) {
  // z_L = 500, z_U = 1200, T = 200: lines meeting within z_L - T .. z_U + T (300..1400) give
  // the inversion; beyond the band the section's inversions hold.
  const struct {
    double meet;
    bool kept;
  } cases[] = {{1300, true}, {1390, true}, {400, true}, {310, true}, {1450, false}, {250, false}};
  for (const auto& c : cases) {
    // Lower line 10 - 0.006 h, upper line with gradient -0.004 through the lower one at `meet`.
    const double a = 10 - 0.002 * c.meet;
    Stations s;
    for (double h : {100.0, 200.0, 280.0}) s.Add(h, 2 * h, h, 10 - 0.006 * h);
    for (double h : {700.0, 1000.0, 1300.0}) s.Add(3 * h, h, h, a - 0.004 * h);
    const RegressionParameters p = RegressionFromStations(s.View(), Settings(500, 1200, 200, 0, 0));
    if (c.kept) {
      EXPECT_EQ(p.zLow, 0) << c.meet;
      EXPECT_NEAR(p.zHigh, c.meet, 1e-6) << c.meet;
      EXPECT_NEAR(p.b3, -0.004, 1e-12) << c.meet;
    } else {
      EXPECT_EQ(p.zLow, 500) << c.meet;
      EXPECT_EQ(p.zHigh, 1200) << c.meet;
    }
  }
}

TEST(ElevationRegression, OverlapAndBorrowedBoundaryStations) {
  // One station above z_L and three below. Without overlap group 2 (one station) borrows the
  // highest station below z_L; then both groups share it.
  Stations s;
  s.Add(0, 0, 100, 10);
  s.Add(1, 0, 200, 9);
  s.Add(0, 1, 400, 8);
  s.Add(1, 1, 900, 5);
  const RegressionParameters p = RegressionFromStations(s.View(), Settings(500, 1500, 1e6, 0, 0));
  // Group 2 = {(400, 8), (900, 5)}: slope -3/500; group 1 = the three lower stations.
  EXPECT_NEAR(p.b3, -0.006, 1e-12);
  EXPECT_NEAR(p.a3 + p.b3 * 400, 8, 1e-9);
  ExpectAllFinite(p);
}

TEST(ElevationRegression, SingleStationAtTheLowerInversionGivesNoDivisionByZero) {
  Stations s;
  s.Add(0, 0, 500, 7);         // exactly at z_L: group 1 with one station
  s.Add(2, 2, 600, kMissing);  // the lowest station above z_L has no value: nothing to borrow
  s.Add(1, 0, 900, 5);
  s.Add(0, 1, 1300, 3);
  s.Add(1, 1, 1700, 1.4);
  const RegressionParameters p = RegressionFromStations(s.View(), Settings(500, 1500, 100, 0, 0));
  ExpectAllFinite(p);
  EXPECT_GT(p.a1, -kNodata);
  for (const double z : {0.0, 500.0, 1000.0, 2000.0}) {
    EXPECT_TRUE(std::isfinite(RegressionAtCell(p, kNodata, -9999, 0, 0, z))) << z;
  }
}

TEST(ElevationRegression, GroupAtOneAltitudeIsOnePointEvenWithoutClusterRange) {
  // Two stations at 800 m and none elsewhere above z_L: no line can pass through them.
  Stations s;
  s.Add(0, 0, 100, 10);
  s.Add(1, 0, 300, 9);
  s.Add(0, 1, 800, 6);
  s.Add(1, 1, 800, 4);
  const RegressionParameters p = RegressionFromStations(s.View(), Settings(500, 1500, 1e6, 0, 0));
  ExpectAllFinite(p);
  EXPECT_GT(p.a1, -kNodata);
  // The upper line runs through the mean (800, 5) and meets the lower line at z_L.
  EXPECT_NEAR(RegressionAtCell({p.a1, p.b1, p.zLow, p.a2, p.b2, p.zHigh, p.a3, p.b3, kMissing, 0, 0}, kNodata, -9999, 0,
                               0, 800),
              5, 1e-9);
}

TEST(ElevationRegression, RowKernelEqualsTheCellFormBitForBit) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int n = 37;
  std::vector<double> x(n + 1), y(n + 1), z(n + 1), out(n + 1);
  for (int c = 1; c <= n; ++c) {
    x[c] = c % 9 == 0 ? -9999 : 3.4e6 + 1e5 * unit(random);
    y[c] = c % 11 == 0 ? -9999 : 5.2e6 + 1e5 * unit(random);
    z[c] = c == 5 ? 500 : c == 6 ? 1200 : 3000 * unit(random);  // two exactly on the inversions
  }
  const RegressionParameters withPlane{10, -0.006, 500, 7.1, -0.004, 1200, 3.3, -0.0065, 0.7, 1e-5, -2e-5};
  RegressionParameters flat = withPlane;
  flat.e = kMissing;
  RegressionParameters missing = withPlane;
  missing.a1 = kMissing;
  EXPECT_FALSE(RowLocated(-9999, x.data(), y.data(), 2, n));
  EXPECT_TRUE(RowLocated(-9999, x.data(), y.data(), 1, 8));
  for (const RegressionParameters& p : {withPlane, flat, missing}) {
    // The whole row with cells without coordinates, and a stretch without any.
    for (const auto& [first, last, located] : {std::tuple{2, n, false}, std::tuple{1, 8, true}}) {
      RegressionRow(p, kNodata, -9999, x.data(), y.data(), z.data(), first, last, out.data(), located);
      for (int c = first; c <= last; ++c) {
        const double expected = RegressionAtCell(p, kNodata, -9999, x[c], y[c], z[c]);
        EXPECT_EQ(std::memcmp(&out[c], &expected, sizeof(double)), 0) << c << ": " << out[c] << " " << expected;
      }
    }
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

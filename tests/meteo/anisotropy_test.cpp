#include "meteo/anisotropy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

#include "framework/diagnostics_log.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// Stations on a columns x rows mesh with spacings h and v, turned by `degrees` about (x0, y0).
void Mesh(int columns, int rows, double h, double v, double degrees, std::vector<double>& x, std::vector<double>& y) {
  const double a = degrees * kDegreesToRadians;
  const double x0 = 3500000, y0 = 5300000;
  x.assign(1, 0.0);
  y.assign(1, 0.0);
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < columns; ++i) {
      x.push_back(x0 + i * h * std::cos(a) - j * v * std::sin(a));
      y.push_back(y0 + i * h * std::sin(a) + j * v * std::cos(a));
    }
  }
}

TEST(Anisotropy, RotationAboutTheGridOrigin) {
  const struct {
    double x, y, slopeDegrees, xr, yr;
  } cases[] = {
      {110, 200, 90, 100, 190},   // east of the centre turns south
      {100, 205, 90, 105, 200},   // straight above (dx = 0) turns east
      {100, 195, -90, 105, 200},  // straight below, turned the other way
      {103, 204, 0, 103, 204},
  };
  for (const auto& c : cases) {
    double x = c.x, y = c.y;
    RotatePoint(x, y, 100, 200, c.slopeDegrees * kDegreesToRadians);
    EXPECT_NEAR(x, c.xr, 1e-9) << c.x << "," << c.y;
    EXPECT_NEAR(y, c.yr, 1e-9) << c.x << "," << c.y;
  }
}

TEST(Anisotropy, SlopeAndRatioChecks) {
  const struct {
    double slopeDegrees, ratio;
    const char* message;  // null: accepted
  } cases[] = {
      {0, 1, nullptr},
      {90, 0.5, nullptr},
      {-90, 1e-6, nullptr},
      {91, 1, "anisotropy slope has to range from -90 to +90 degree"},
      {-91, 1, "anisotropy slope has to range from -90 to +90 degree"},
      {10, 0, "ratio of anisotropy has to range from +1 to >0 liegen"},
      {10, 1.2, "ratio of anisotropy has to range from +1 to >0 liegen"},
      {10, std::nan(""), "ratio of anisotropy has to range from +1 to >0 liegen"},
  };
  test::ScratchDir dir("anisotropy_checks");
  for (const auto& c : cases) {
    std::ostringstream console;
    DiagnosticsLog log(dir.File("a.xml"), 4);
    log.SetConsole(&console);
    int code = 0;
    try {
      CheckAnisotropy(&log, c.slopeDegrees * kDegreesToRadians, c.ratio);
    } catch (int thrown) {
      code = thrown;
    }
    if (!c.message) {
      EXPECT_EQ(code, 0) << c.slopeDegrees << " " << c.ratio;
    } else {
      EXPECT_EQ(code, 54) << c.slopeDegrees << " " << c.ratio;
      EXPECT_NE(console.str().find(c.message), std::string::npos) << console.str();
    }
  }
}

TEST(Anisotropy, MeshOrientation) {
  const struct {
    int columns, rows;
    double h, v, degrees;
    double slope, ratio;
  } cases[] = {
      {3, 3, 1000, 1500, 0, 0, 1},  // north-south mesh: no rotation
      {3, 3, 1500, 1000, 0, 0, 1},  // nearest neighbours above each other (90 degrees folds to 0)
      {4, 3, 1000, 1500, 20, 20, 0.995},
      {4, 3, 1000, 1500, -30, 60, 0.995},  // rows at 150 degrees: the columns become the axis
      {3, 3, 1000, 1500, 0.0005, 0, 1},    // within 0.001 degrees of the axis
  };
  for (const auto& c : cases) {
    std::vector<double> x, y;
    Mesh(c.columns, c.rows, c.h, c.v, c.degrees, x, y);
    const MeshOrientation o = NearestNeighbourDistances(x.data(), y.data(), c.columns * c.rows);
    EXPECT_NEAR(o.slopeDegrees, c.slope, 1e-6) << c.degrees;
    EXPECT_EQ(o.ratio, c.ratio) << c.degrees;
  }
  // One station or none: no direction.
  std::vector<double> one{0, 5};
  EXPECT_EQ(NearestNeighbourDistances(one.data(), one.data(), 1).ratio, 1.0);
  EXPECT_EQ(NearestNeighbourDistances(nullptr, nullptr, 0).slopeDegrees, 0.0);
}

TEST(Anisotropy, NeighbourWithinOnePercentIsKeptOverACloserOneThatPointsBack) {
  // Station 3 at the origin: station 2 (10 m away at 60 degrees) already has 3 as its
  // neighbour, station 1 lies 10.03 m away along the x axis. 10.03^2 is within 1.01 x 10^2,
  // so 3 keeps station 1 (0 degrees); the 0-degree class then ties the 60-degree class and,
  // being first, wins: no rotation. Taking station 2 instead would give three stations at
  // 60 degrees and a slope of -30 degrees.
  const double c60 = 0.5, s60 = std::sqrt(3.0) / 2;
  const std::vector<double> x{0, 10.03, 10 * c60, 0, 15.03, 25 * c60};
  const std::vector<double> y{0, 0, 10 * s60, 0, 0, 25 * s60};
  const MeshOrientation o = NearestNeighbourDistances(x.data(), y.data(), 5);
  EXPECT_EQ(o.slopeDegrees, 0.0);
  EXPECT_EQ(o.ratio, 1.0);
  // Beyond 1 % the nearer station is taken.
  std::vector<double> far = x;
  far[1] = 10.05;  // 101.0025 > 101
  far[4] = 15.05;
  const MeshOrientation turned = NearestNeighbourDistances(far.data(), y.data(), 5);
  EXPECT_NEAR(turned.slopeDegrees, -30.0, 1e-9);
  EXPECT_EQ(turned.ratio, 0.995);
}

TEST(Anisotropy, AverageStationSpacing) {
  test::ScratchDir dir("anisotropy_spacing");
  std::ostringstream console;
  DiagnosticsLog log(dir.File("s.xml"), 4);
  log.SetConsole(&console);
  std::vector<double> x, y;
  Mesh(3, 4, 1000, 1500, 0, x, y);
  const StationSpacing s = AverageStationDistance(&log, x.data(), y.data(), 12);
  EXPECT_DOUBLE_EQ(s.horizontal, 1000);
  EXPECT_DOUBLE_EQ(s.vertical, 1500);
  EXPECT_EQ(s.tolerance, 0.25);
  EXPECT_NE(console.str().find("avg. horizontal distance: 1000 m"), std::string::npos) << console.str();
  EXPECT_NE(console.str().find("avg. vertical   distance: 1500 m"), std::string::npos);
  // A single row has no vertical neighbours.
  Mesh(3, 1, 1000, 1500, 0, x, y);
  const StationSpacing row = AverageStationDistance(nullptr, x.data(), y.data(), 3);
  EXPECT_DOUBLE_EQ(row.horizontal, 1000);
  EXPECT_EQ(row.vertical, -9999);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

#include "meteo/anisotropy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

#include "framework/diagnostics_log.h"
#include "support/test_files.h"

namespace kalmo {
namespace {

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

}  // namespace
}  // namespace kalmo

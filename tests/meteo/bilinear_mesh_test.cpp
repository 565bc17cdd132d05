#include "meteo/bilinear_mesh.h"

#include <gtest/gtest.h>

#include <vector>

#include "meteo/bilinear_lookup_table.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

double Field(double x, double y) { return 3 + 0.002 * x - 0.001 * y; }

// 3 x 3 stations at 500, 1500, 2500 m, numbered row by row from the top:
//   1 2 3
//   4 5 6
//   7 8 9
struct Mesh3x3 {
  std::vector<double> x{0}, y{0}, v{0};
  StationSpacing spacing;
  Mesh3x3() {
    for (double sy : {2500.0, 1500.0, 500.0}) {
      for (double sx : {500.0, 1500.0, 2500.0}) {
        x.push_back(sx);
        y.push_back(sy);
        v.push_back(Field(sx, sy));
      }
    }
    spacing = AverageStationDistance(nullptr, x.data(), y.data(), 9);
  }
  InterpolationStations View() const { return {x.data(), y.data(), nullptr, v.data(), 9, 9999.0}; }
  LookupStations Choose(double cx, double cy) const {
    return ChooseLookupStations(x.data(), y.data(), 9, spacing, cx, cy);
  }
};

TEST(BilinearMesh, RectangleSearchIsStrictAndTakesTheLowestNumber) {
  const std::vector<double> x{0, 10, 12, 11}, y{0, 0, 0, 0};
  EXPECT_EQ(FindStationInRectangle(x.data(), y.data(), 3, 0, 0, 9, 13, -1, 1), 1);
  EXPECT_EQ(FindStationInRectangle(x.data(), y.data(), 3, 0, 0, 10, 13, -1, 1), 2);  // 10 is on the bound
  EXPECT_EQ(FindStationInRectangle(x.data(), y.data(), 3, 0, 0, 10.5, 11, -1, 1), 0);
  EXPECT_EQ(FindStationInRectangle(x.data(), y.data(), 3, 0, 0, 9, 13, 0, 1), 0);  // y bound strict too
  const std::vector<int> flags{7, 0, 0, 1};
  EXPECT_EQ(AnyFlagSet(flags.data(), 3), 1);
  EXPECT_EQ(AnyFlagSet(flags.data(), 2), 0);  // flags[0] is not a station
  EXPECT_EQ(AnyFlagSet(flags.data(), 0), 0);
}

TEST(BilinearMesh, QuadrantRules) {
  const Mesh3x3 m;
  EXPECT_DOUBLE_EQ(m.spacing.horizontal, 1000);
  EXPECT_DOUBLE_EQ(m.spacing.vertical, 1000);
  const struct {
    double x, y;
    int ne, nw, sw, se;
  } cases[] = {
      {1400, 1400, 5, 4, 7, 8},  // nearest station to the north-east
      {1600, 1400, 6, 5, 8, 9},  // north-west
      {1600, 1600, 3, 2, 5, 6},  // south-west
      {1400, 1600, 2, 1, 4, 5},  // south-east
      {1400, 1500, 2, 1, 4, 5},  // exactly east (dy = 0): south-east
      {1500, 1500, 3, 2, 5, 6},  // on the station: south-west
      {1000, 2500, 0, 0, 1, 2},  // top edge: nothing above
      {2600, 1000, 0, 6, 9, 0},  // beyond the right edge
  };
  for (const auto& c : cases) {
    const LookupStations s = m.Choose(c.x, c.y);
    EXPECT_EQ(s.northEast, c.ne) << c.x << "," << c.y;
    EXPECT_EQ(s.northWest, c.nw) << c.x << "," << c.y;
    EXPECT_EQ(s.southWest, c.sw) << c.x << "," << c.y;
    EXPECT_EQ(s.southEast, c.se) << c.x << "," << c.y;
  }
  const LookupStations none = ChooseLookupStations(nullptr, nullptr, 0, m.spacing, 0, 0);
  EXPECT_EQ(none.northEast + none.northWest + none.southWest + none.southEast, 0);
}

TEST(BilinearMesh, FormulaByHand) {
  Mesh3x3 m;
  m.v[4] = 1;  // NW of the lower-left square
  m.v[5] = 2;  // NE
  m.v[7] = 3;  // SW
  m.v[8] = 5;  // SE
  const auto idw = InverseDistanceSettings::Make(2, 1e6);
  // u = 0.25 east of NW, t = 0.25 south of NW.
  const LookupStations square{5, 4, 7, 8};
  EXPECT_DOUBLE_EQ(BilinearInterpolation(m.View(), square, idw, nullptr, 750, 1250),
                   0.75 * 0.75 * 1 + 0.25 * 0.75 * 2 + 0.75 * 0.25 * 3 + 0.25 * 0.25 * 5);
  // At the NW station exactly its value; outside the square the plane of the corners goes on.
  EXPECT_EQ(BilinearInterpolation(m.View(), square, idw, nullptr, 500, 1500), 1.0);
  EXPECT_DOUBLE_EQ(BilinearInterpolation(m.View(), square, idw, nullptr, 1500, 1500), 2.0);
  EXPECT_DOUBLE_EQ(BilinearInterpolation(m.View(), square, idw, nullptr, 2500, 1500), 3.0);  // u = 2, t = 0
}

TEST(BilinearMesh, LinearFieldIsReproducedInsideTheMesh) {
  const Mesh3x3 m;
  const auto idw = InverseDistanceSettings::Make(2, 1e6);
  // Cells every 100 m; inside the mesh except its top and right edge lines, where a corner
  // search finds nothing and inverse-distance weighting takes over.
  BilinearLookupTable table(1, 31, 31);
  int checked = 0;
  for (int row = 1; row <= 31; ++row) {
    for (int col = 1; col <= 31; ++col) {
      const double cx = (col - 1) * 100.0, cy = (31 - row) * 100.0;
      table.At(row, col) = m.Choose(cx, cy);
      if (cx < 500 || cx >= 2500 || cy < 500 || cy >= 2500) continue;
      EXPECT_NEAR(BilinearInterpolation(m.View(), table.At(row, col), idw, nullptr, cx, cy), Field(cx, cy), 1e-12)
          << cx << "," << cy;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 400);
  // A cell at a station takes exactly its value.
  EXPECT_EQ(BilinearInterpolation(m.View(), table.At(26, 6), idw, nullptr, 500, 500), m.v[7]);
  EXPECT_EQ(BilinearInterpolation(m.View(), table.At(16, 16), idw, nullptr, 1500, 1500), m.v[5]);
}

TEST(BilinearMesh, FallBackToInverseDistance) {
  Mesh3x3 m;
  const auto idw = InverseDistanceSettings::Make(2, 1e6);
  const auto byIdw = [&](double x, double y) { return InverseDistanceWeightingRotated(m.View(), idw, nullptr, x, y); };
  // Edge of the mesh: a corner is missing.
  EXPECT_EQ(BilinearInterpolation(m.View(), m.Choose(1000, 2500), idw, nullptr, 1000, 2500), byIdw(1000, 2500));
  // A corner without a value in this record.
  const LookupStations square = m.Choose(1000, 1000);
  m.v[4] = -10000;
  EXPECT_EQ(BilinearInterpolation(m.View(), square, idw, nullptr, 1000, 1000), byIdw(1000, 1000));
  m.v[4] = Field(500, 1500);
  // Degenerate quadrilaterals: no width (NE and NW above each other), no height.
  const LookupStations noWidth{1, 4, 7, 8};
  EXPECT_EQ(BilinearInterpolation(m.View(), noWidth, idw, nullptr, 700, 1000), byIdw(700, 1000));
  const LookupStations noHeight{2, 1, 3, 2};
  EXPECT_EQ(BilinearInterpolation(m.View(), noHeight, idw, nullptr, 700, 2400), byIdw(700, 2400));
  // Four times the same station: its value.
  const LookupStations single{6, 6, 6, 6};
  EXPECT_EQ(BilinearInterpolation(m.View(), single, idw, nullptr, 0, 0), m.v[6]);
  // No station within the search radius: the missing marker comes through.
  const auto near = InverseDistanceSettings::Make(2, 10);
  EXPECT_EQ(BilinearInterpolation(m.View(), LookupStations{}, near, nullptr, 5000, 5000), -10000.0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

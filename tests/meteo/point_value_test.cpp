#include "meteo/point_value.h"

#include <gtest/gtest.h>

#include <vector>

#include "meteo/uniform_shortcut.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

TEST(PointValue, CellOfAPoint) {
  // 10 rows x 20 columns of 100 m from (1000, 5000).
  const struct {
    double x, y;
    int row, column;
  } cases[] = {
      {1050, 5050, 10, 1},                          // lower-left cell
      {2950, 5950, 1, 20},                          // upper-right cell
      {1550, 5450, 6, 6},      {500, 5450, 6, 1},   // west of the grid: column 1
      {1550, 4000, 10, 6},                          // south of the grid: row nrows
      {1550, 9000, 1, 6},                           // north: row 1
      {9000, 5450, 6, 20},                          // east: column ncols
      {-1e300, -1e300, 10, 1}, {1100, 5100, 9, 2},  // a cell's lower-left corner belongs to it
  };
  for (const auto& c : cases) {
    const GridCell cell = PointCell(c.x, c.y, 1000, 5000, 100, 10, 20);
    EXPECT_EQ(cell.row, c.row) << c.x << "," << c.y;
    EXPECT_EQ(cell.column, c.column) << c.x << "," << c.y;
  }
}

TEST(PointValue, BlendOfInverseDistanceAndRegression) {
  const struct {
    double idw, regression, expected;
  } cases[] = {
      {10, 20, 10 * 0.3 + 20 * 0.7},
      {-10000, 20, 20},                     // no station within reach: the regression alone
      {10, -10000, 10},                     // regression missing: inverse distance alone
      {-10000, -10000, -10000},             // both missing: the marker
      {-9999, 20, -9999 * 0.3 + 20 * 0.7},  // -nodata itself is a value
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(CombineIdwAndRegression(c.idw, c.regression, 0.3, 9999), c.expected)
        << c.idw << " " << c.regression;
  }
}

TEST(PointValue, ScalingAndLimitsTakeTheMissingMarkerAsANumber) {
  const ResultLimits plain{1, 0, 0, 50, 50};
  const ResultLimits tenth{0.1, 0, 0, 50, 50};
  const struct {
    double v;
    const ResultLimits* limits;
    double expected;
  } cases[] = {
      {-0.3, &plain, 0},   {63, &plain, 50},    {63, &tenth, 6.3},
      {12, &plain, 12},    {-10000, &plain, 0},  // the marker becomes the lower replacement
      {-10000, &tenth, 0},                       // also when scaled first
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ScaleAndLimit(c.v, *c.limits), c.expected) << c.v;
}

TEST(PointValue, UniformShortcutIsDecidedOnceBeforeTheLoop) {
  std::vector<double> v{0, -10000, 0.0, 0.0, -10000};
  const InterpolationStations s{nullptr, nullptr, nullptr, v.data(), 4, 9999};
  const UniformShortcut on = UniformShortcut::Prepare(true, s);
  EXPECT_TRUE(on.active);
  EXPECT_TRUE(on.hasValue);
  EXPECT_EQ(on.value, 0.0);
  EXPECT_EQ(on.station, 2);
  EXPECT_FALSE(UniformShortcut::Prepare(false, s).active);
  v = {0, -10000, -10000, -10001, -10000};
  const UniformShortcut none = UniformShortcut::Prepare(true, s);
  EXPECT_TRUE(none.active);
  EXPECT_FALSE(none.hasValue);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

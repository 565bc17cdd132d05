// Snow slides and deposition on small whole grids: release, the elevation order and its ties,
// deposition limits, zone borders and the glacier part.

#include "snow/snow_slides.h"

#include <gtest/gtest.h>

#include "tests/snow/glacier_grid_fixture.h"

namespace kalmo::snow {
namespace {
namespace KALMO_TEST_FILE {

using test::TestGrid;

TEST(SnowSlides, MaxDeposition) {
  struct Case {
    double slope, maxSlope, factor, expected;
  } cases[] = {{0.0, 55.0, 2.0, 2.0},
               {27.5, 55.0, 2.0, 1.0},
               {55.0, 55.0, 2.0, 0.0},
               {60.0, 55.0, 2.0, 0.0},
               {10.0, 0.0, 1.0, 0.0}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(MaxDeposition(c.slope, c.maxSlope, c.factor), c.expected) << c.slope;
}

TEST(SnowSlides, ElevationOrderPutsLaterCellsFirstAmongTies) {
  const double nd = -9999.0;
  TestGrid zone(2, 3, {1, 1, 1, 1, nd, 1});
  TestGrid z(2, 3, {100, 300, 300, 200, 900, 300});
  TestGrid orderRow(2, 3), orderCol(2, 3);
  ElevationOrder(2, 3, nd, zone.get(), z.get(), orderRow.get(), orderCol.get());
  // Highest first: the three 300 m cells from the last in scan order, then 200 m, then 100 m.
  const int expected[5][2] = {{2, 3}, {1, 3}, {1, 2}, {2, 1}, {1, 1}};
  const int slots[5][2] = {{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 3}};
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(orderRow[slots[k][0]][slots[k][1]], expected[k][0]) << k;
    EXPECT_EQ(orderCol[slots[k][0]][slots[k][1]], expected[k][1]) << k;
  }
  EXPECT_EQ(orderRow[2][2], nd);
}

// A grid for the redistribution with its slide grids; every neighbour fraction 1.
struct SlideFixture {
  int n, m;
  TestGrid zone, slope, maxDep, f1, f2, f3, f4, orderRow, orderCol, input, mobile, deposition, total, solid, liquid,
      share, gTotal, gSolid, gLiquid, elevation;
  SlideFixture(int rows, int cols)
      : n(rows),
        m(cols),
        zone(rows, cols, 1.0),
        slope(rows, cols, 40.0),
        maxDep(rows, cols, 100.0),
        f1(rows, cols, 1.0),
        f2(rows, cols, 1.0),
        f3(rows, cols, 1.0),
        f4(rows, cols, 1.0),
        orderRow(rows, cols),
        orderCol(rows, cols),
        input(rows, cols),
        mobile(rows, cols),
        deposition(rows, cols),
        total(rows, cols),
        solid(rows, cols),
        liquid(rows, cols),
        share(rows, cols),
        gTotal(rows, cols),
        gSolid(rows, cols),
        gLiquid(rows, cols),
        elevation(rows, cols) {}
  void Snow(int r, int c, double s, double l) {
    solid[r][c] = s;
    liquid[r][c] = l;
    total[r][c] = s + l;
  }
  SlideGrids View(bool glacier) {
    ElevationOrder(n, m, -9999.0, zone.get(), elevation.get(), orderRow.get(), orderCol.get());
    SlideGrids g;
    g.nrows = n;
    g.ncols = m;
    g.zone = zone.get();
    g.slope = slope.get();
    g.maxDeposition = maxDep.get();
    g.fraction[0] = f1.get();
    g.fraction[1] = f2.get();
    g.fraction[2] = f3.get();
    g.fraction[3] = f4.get();
    g.orderRow = orderRow.get();
    g.orderCol = orderCol.get();
    g.inputMass = input.get();
    g.mobileMass = mobile.get();
    g.deposition = deposition.get();
    g.total = total.get();
    g.solid = solid.get();
    g.liquid = liquid.get();
    if (glacier) {
      g.glacierShare = share.get();
      g.glacierTotal = gTotal.get();
      g.glacierSolid = gSolid.get();
      g.glacierLiquid = gLiquid.get();
    }
    return g;
  }
};

TEST(SnowSlides, GlacierCellReleasesFromBothParts) {
  SlideFixture f(1, 2);
  f.elevation[1][1] = 2000.0;
  f.elevation[1][2] = 1000.0;
  f.slope[1][2] = 0.0;
  f.Snow(1, 1, 80.0, 20.0);
  f.share[1][1] = 0.5;
  f.gTotal[1][1] = f.gSolid[1][1] = 40.0;
  RedistributeSlides(f.View(true), 30.0, 0.01);
  EXPECT_DOUBLE_EQ(f.input[1][1], 0.7);  // 100 x 0.01 x 0.5 + 40 x 0.01 x 0.5
  EXPECT_DOUBLE_EQ(f.total[1][1], 99.0);
  EXPECT_DOUBLE_EQ(f.liquid[1][1], 20.0 * 0.99);
  EXPECT_DOUBLE_EQ(f.gTotal[1][1], 39.6);
  EXPECT_DOUBLE_EQ(f.deposition[1][2], 0.7);
  EXPECT_DOUBLE_EQ(f.total[1][2], 0.7);  // bare cell: all solid
  EXPECT_DOUBLE_EQ(f.solid[1][2], 0.7);
}

TEST(SnowSlides, CellWithoutANeighbourInItsZoneKeepsItsSnow) {
  SlideFixture f(1, 3);
  f.zone[1][2] = 2.0;
  f.Snow(1, 2, 90.0, 10.0);
  f.Snow(1, 1, 50.0, 0.0);
  f.slope[1][1] = 10.0;  // too flat to release
  RedistributeSlides(f.View(false), 30.0, 0.01);
  EXPECT_DOUBLE_EQ(f.input[1][2], 1.0);
  EXPECT_DOUBLE_EQ(f.mobile[1][2], 1.0);
  EXPECT_DOUBLE_EQ(f.total[1][2], 100.0);
  EXPECT_DOUBLE_EQ(f.liquid[1][2], 10.0);
  EXPECT_DOUBLE_EQ(f.input[1][1], 0.0);
  EXPECT_DOUBLE_EQ(f.total[1][1], 50.0);
}

TEST(SnowSlides, SnowIsConservedWithAndWithoutDepositionLimits) {
  for (double limit : {0.0, 0.3, 100.0}) {
    SlideFixture f(3, 3);
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 3; ++c) {
        f.elevation[r][c] = 1000.0 - 100.0 * r - 10.0 * c;
        f.Snow(r, c, 30.0 * r + c, 2.0 * c);
        f.maxDep[r][c] = limit;
      }
    f.slope[2][2] = 29.999;  // just below the threshold: releases nothing, passes on
    const double before = f.total.Sum();
    RedistributeSlides(f.View(false), 30.0, 0.01);
    EXPECT_EQ(f.input[2][2], 0.0) << limit;
    EXPECT_NEAR(f.total.Sum(), before, 1e-12 * before) << limit;
    EXPECT_NEAR(f.solid.Sum() + f.liquid.Sum(), before, 1e-12 * before) << limit;
    if (limit == 0.0) {
      EXPECT_EQ(f.deposition.Sum(), 0.0);
    }
  }
}

// Cells partly under a glacier hold the open part's snow over 1 - g and the glacierized part's
// over g. Whatever the shares, the water a cell gains by the slides (its deposition and mobile
// mass less its release) is the change of its snow, so the slides move water only between
// cells, even across zone borders where a deposit limit sends the rest on.
TEST(SnowSlides, GlacierCellsGainWhatTheyKeepLessWhatTheyRelease) {
  const double shares[3][3] = {{0.0, 0.5, 1.0}, {0.25, 0.0, 0.75}, {1.0, 0.5, 0.0}};
  for (double limit : {0.0, 0.3, 100.0}) {
    SCOPED_TRACE(limit);
    SlideFixture f(3, 3);
    auto water = [&f](int r, int c) {
      const double g = f.share[r][c];
      return (1.0 - g) * f.total[r][c] + g * f.gTotal[r][c];
    };
    double before[4][4] = {};
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 3; ++c) {
        f.elevation[r][c] = 1000.0 - 100.0 * r - 10.0 * c;
        f.Snow(r, c, 30.0 * r + c, 2.0 * c);
        f.share[r][c] = shares[r - 1][c - 1];
        f.gTotal[r][c] = f.gSolid[r][c] = 10.0 * r + 5.0 * c;
        f.maxDep[r][c] = limit;
        before[r][c] = water(r, c);
      }
    f.zone[3][3] = 2.0;  // a cell of its own zone keeps its release
    RedistributeSlides(f.View(true), 30.0, 0.01);
    double sumBefore = 0.0, sumAfter = 0.0;
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 3; ++c) {
        const double gained = f.deposition[r][c] + f.mobile[r][c] - f.input[r][c];
        EXPECT_NEAR(water(r, c) - before[r][c], gained, 1e-12) << r << "," << c;
        sumBefore += before[r][c];
        sumAfter += water(r, c);
      }
    EXPECT_NEAR(sumAfter, sumBefore, 1e-12 * sumBefore);
    EXPECT_GT(f.input[1][3], 0.0);  // the cell under glacier entirely releases from its part
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::snow

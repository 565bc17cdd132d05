// The dynamic glacier list on small whole grids: building and sizing, elevation bands, share
// changes, new glacier cells, growth, the yearly update and its mass bookkeeping.

#include "snow/glacier_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "framework/diagnostics_log.h"
#include "snow/glacier_kernels.h"
#include "tests/snow/glacier_grid_fixture.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::GlacierFixture;

class GlacierListTest : public ::testing::Test {
 protected:
  void SetUp() override { log.SetConsole(&console); }
  DiagnosticsLog log;
  std::ostringstream console;
  GlacierListSettings settings;
};

TEST_F(GlacierListTest, SmallGlacierIsHeldAtTheMinimumSize) {
  GlacierFixture f(1, 2);
  f.code[1][1] = 3;
  f.share[1][1] = 0.5;  // 0.005 km2 at 100 m cells
  GlacierList list;
  list.Build(f.View(), settings, log);
  ASSERT_EQ(list.glaciers.size(), 1u);
  const Glacier& G = list.glaciers[0];
  EXPECT_EQ(G.code, 3);
  EXPECT_EQ(G.cellCount, 1);
  EXPECT_DOUBLE_EQ(G.area, 0.01);
  EXPECT_DOUBLE_EQ(G.volume, 28.5 * std::pow(0.01, 1.36));
  EXPECT_DOUBLE_EQ(G.referenceArea, 0.0543);
  EXPECT_NEAR(G.referenceVolume, 0.54222, 5e-6);
  EXPECT_EQ(G.changeableCellCount, 1);  // partly covered: changeable
}

TEST_F(GlacierListTest, GlacierInTwoSubbasinsIsFatal) {
  GlacierFixture f(2, 2);
  f.code[1][1] = f.code[2][2] = 3;
  f.share[1][1] = f.share[2][2] = 1.0;
  f.subbasin[2][2] = 2.0;
  GlacierList list;
  try {
    list.Build(f.View(), settings, log);
    FAIL() << "no error";
  } catch (int code) {
    EXPECT_EQ(code, 84);
  }
  EXPECT_NE(console.str().find("glacier 3 is located in more than one subbasin"), std::string::npos);
  EXPECT_NE(console.str().find("row 2 and col 2 belongs to subbasin 2"), std::string::npos);
}

TEST_F(GlacierListTest, BandsOfEqualElevationsAndTwoBands) {
  {
    // One elevation: bands of width 0, every cell in band 0.
    GlacierFixture f(2, 2);
    for (int r = 1; r <= 2; ++r)
      for (int c = 1; c <= 2; ++c) {
        f.code[r][c] = 1;
        f.share[r][c] = 0.5;
        f.elevation[r][c] = 2000.0;
      }
    settings.numElevBands = 3;
    GlacierList list;
    list.Build(f.View(), settings, log);
    const Glacier& G = list.glaciers[0];
    ASSERT_EQ(G.bands.size(), 3u);
    EXPECT_EQ(G.bands[0].cellCount, 4);
    EXPECT_EQ(G.bands[1].cellCount + G.bands[2].cellCount, 0);
    EXPECT_EQ(G.bands[0].width, 0.0);
  }
  {
    // Two bands of one changeable cell each, no extra weight: d = n / 3, band 0 gets 2 d.
    GlacierFixture f(1, 2);
    f.code[1][1] = f.code[1][2] = 1;
    f.share[1][1] = f.share[1][2] = 0.5;
    f.elevation[1][1] = 1000.0;
    f.elevation[1][2] = 2000.0;
    settings.numElevBands = 2;
    settings.extraWeightFactorBand0 = 0;
    GlacierList list;
    list.Build(f.View(), settings, log);
    Glacier& G = list.glaciers[0];
    ASSERT_EQ(G.bands.size(), 2u);
    EXPECT_EQ(G.bands[0].cellCount, 1);
    EXPECT_EQ(G.bands[1].cellCount, 1);
    double changeable = 0.0;
    const double d = G.ShareChangePerCell(0.3, changeable);
    EXPECT_DOUBLE_EQ(changeable, 2.0);
    EXPECT_DOUBLE_EQ(d, 0.1);
    EXPECT_NEAR(G.Redistribute(d), 0.0, 1e-15);
    EXPECT_DOUBLE_EQ(f.share[1][1], 0.7);
    EXPECT_DOUBLE_EQ(f.share[1][2], 0.6);
    // An extra weight of 1 doubles band 0's applications: weight 2 + 1 + 2 = 5.
    G.extraWeightFactorBand0 = 1;
    EXPECT_DOUBLE_EQ(G.ShareChangePerCell(0.5, changeable), 0.1);
  }
}

TEST_F(GlacierListTest, BandShareChangesClampAndLock) {
  double s[3] = {0.2, 0.8, 1.0};
  double k[3] = {1, 1, 1};
  GlacierElevationBand band;
  for (int i = 0; i < 3; ++i) band.Add(&s[i], &k[i]);
  band.locked[2] = 1;
  // Shrinking by 0.5 each: the first cell empties and leaves the glacier, the rest of its part
  // goes to the second cell in the next round.
  std::ostringstream err;
  EXPECT_NEAR(band.RedistributeCells(-0.5, err), 0.0, 1e-15);
  EXPECT_DOUBLE_EQ(s[0], 0.0);
  EXPECT_EQ(k[0], -9999.0);
  EXPECT_NEAR(s[1], 0.0, 1e-15);
  EXPECT_EQ(k[1], 1.0);
  EXPECT_EQ(s[2], 1.0);  // locked
  EXPECT_TRUE(err.str().empty());
  // Growing full cells: nothing can be taken, all of it comes back.
  double full[2] = {1.0, 1.0}, codes[2] = {1, 1};
  GlacierElevationBand top;
  top.Add(&full[0], &codes[0]);
  top.Add(&full[1], &codes[1]);
  EXPECT_DOUBLE_EQ(top.RedistributeCells(0.25, err), 0.5);
  // Locking for the direction of the change.
  Glacier G;
  G.bands.resize(1);
  G.bands[0] = top;
  double changeable = 0.0;
  EXPECT_EQ(G.ShareChangePerCell(1.0, changeable), 0.0);
  EXPECT_EQ(changeable, 0.0);
  EXPECT_EQ(G.bands[0].locked[0], 1);
  EXPECT_DOUBLE_EQ(G.ShareChangePerCell(-1.0, changeable), -0.5);
  EXPECT_EQ(G.bands[0].locked[0], 0);
  G.ShareChangePerCell(std::nan(""), changeable);
  EXPECT_EQ(changeable, 0.0);
  EXPECT_EQ(G.bands[0].locked[1], 1);
}

TEST_F(GlacierListTest, UncodedCellsInARowStartOneNewGlacier) {
  GlacierFixture f(1, 5);
  f.code[1][5] = 5;
  f.share[1][5] = 1.0;
  for (int c = 1; c <= 3; ++c) {
    f.code[1][c] = -1;
    f.share[1][c] = 0.25;
  }
  GlacierList list;
  GlacierGrids g = f.View();
  list.Build(g, settings, log);
  list.RecountGlaciers(g, settings, -1, false);
  for (int c = 1; c <= 3; ++c) {
    EXPECT_EQ(f.code[1][c], 6.0) << c;
    EXPECT_EQ(f.codeOld[1][c], 6.0) << c;
    EXPECT_EQ(f.share[1][c], settings.relSizeNewGlacier) << c;
  }
  ASSERT_NE(list.Find(6), nullptr);
  EXPECT_EQ(list.Find(6)->cellCount, 3);
  EXPECT_DOUBLE_EQ(list.Find(6)->area, 3 * 0.25 * 0.01);
  // A code-less cell next to a coded one of the same sub-basin joins it.
  GlacierFixture h(1, 2);
  h.code[1][1] = 5;
  h.share[1][1] = 1.0;
  h.code[1][2] = -1;
  GlacierList second;
  GlacierGrids hg = h.View();
  second.Build(hg, settings, log);
  second.RecountGlaciers(hg, settings, -1, false);
  EXPECT_EQ(h.code[1][2], 5.0);
  EXPECT_EQ(second.glaciers.size(), 1u);
}

TEST_F(GlacierListTest, GrowthTakesOpenCellsNextToFullCells) {
  struct Case {
    double firnOfFullCell;
    double grownFirn, grownLevel;
  } cases[] = {{0.0, 0.0, 0.0}, {300.0, 300.0, 150.0}};  // pass 1; pass 2 shares the neighbour's firn
  for (const Case& k : cases) {
    GlacierFixture f(1, 3, 2);
    f.code[1][1] = 7;
    f.share[1][1] = 1.0;
    f.firnTotal[1][1] = k.firnOfFullCell;
    GlacierList list;
    GlacierGrids g = f.View();
    list.Build(g, settings, log);
    list.GrowGlacier(g, 7);
    EXPECT_EQ(f.code[1][2], 7.0);
    EXPECT_EQ(f.share[1][2], 0.0);
    EXPECT_EQ(f.firnTotal[1][2], k.grownFirn);
    EXPECT_EQ(g.firn[1][2][1], k.grownLevel);
    EXPECT_EQ(f.code[1][3], -9999.0);  // not next to a full cell
    EXPECT_EQ(list.Find(7)->changeableCellCount, 1);
  }
}

// Sum over the grid of share times mass balance (mm x cells).
double ShareWeighted(GlacierFixture& f) {
  double s = 0.0;
  for (int r = 1; r <= f.nrows; ++r)
    for (int c = 1; c <= f.ncols; ++c)
      if (f.code[r][c] >= 0.0 || f.codeOld[r][c] >= 0.0) s += std::max(f.share[r][c], 0.0) * f.massBalance[r][c];
  return s;
}

TEST_F(GlacierListTest, YearlyUpdateBooksTheMassBalanceAsVolume) {
  struct Case {
    double massBalance;  // mm over the year on every glacier cell
  } cases[] = {{-2000.0}, {0.0}, {800.0}};
  for (const Case& k : cases) {
    // A 3 x 3 glacier of full cells beside an open column, 200 m cells (0.04 km2 each).
    GlacierFixture f(3, 4);
    for (int r = 1; r <= 3; ++r) {
      for (int c = 1; c <= 4; ++c) f.elevation[r][c] = 3000.0 - 100.0 * r;
      for (int c = 1; c <= 3; ++c) {
        f.code[r][c] = 1;
        f.share[r][c] = 1.0;
        f.massBalance[r][c] = k.massBalance;
      }
    }
    GlacierGrids g = f.View(200.0);
    settings.numElevBands = 2;
    GlacierList list;
    list.Build(g, settings, log);
    const double v0 = list.glaciers[0].referenceVolume;
    const double a0 = list.glaciers[0].referenceArea;
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) {
        f.shareOld[r][c] = f.share[r][c];
        f.codeOld[r][c] = f.code[r][c];
      }
    const double before = ShareWeighted(f);
    list.UpdateGlaciers(g, settings, log);
    const Glacier& G = list.glaciers[0];
    // 9 cells x 40000 m2 x MB / 0.85 mm of ice, in million m3.
    const double booked = 9 * 40000.0 * k.massBalance / 0.85 / 1000.0 / 1.0e6;
    EXPECT_NEAR(G.referenceVolume - v0, booked, 1e-12) << k.massBalance;
    const double target = glacier::ScaledArea(G.referenceVolume, 28.5, 1.36);
    double covered = 0.0;
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c)
        if (f.code[r][c] >= 0.0) covered += f.share[r][c] * 0.04;
    EXPECT_NEAR(covered, target, 1e-6) << k.massBalance;
    if (k.massBalance == 0.0) {
      EXPECT_NEAR(target, a0, 1e-12);
    }
    list.RedistributeLostMassBalance(g, -1);
    EXPECT_NEAR(ShareWeighted(f), before, 1e-9 * std::max(1.0, std::fabs(before))) << k.massBalance;
  }
  EXPECT_NE(console.str().find("growing the glacier..."), std::string::npos);
}

// A glacier of full cells over half cells, above a row of open cells of no glacier (code 0, as
// basins set them up): whatever the year's balance, the open row gains no share without a
// code, and no glacier of code 0 appears. A growing glacier takes open cells with its code only.
TEST_F(GlacierListTest, CellsOfNoGlacierGainNoShareWithoutACode) {
  struct Case {
    double massBalance;  // mm over the year on every glacier cell
    bool openRowStays;
  } cases[] = {{-20000.0, true}, {0.0, true}, {3000.0, false}};
  for (const Case& k : cases) {
    GlacierFixture f(3, 3);
    for (int c = 1; c <= 3; ++c) {
      for (int r = 1; r <= 3; ++r) f.elevation[r][c] = 3000.0 - 100.0 * r;
      f.code[1][c] = f.code[2][c] = 2;
      f.share[1][c] = 1.0;
      f.share[2][c] = 0.5;
      f.massBalance[1][c] = f.massBalance[2][c] = k.massBalance;
      f.code[3][c] = 0;
    }
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 3; ++c) {
        f.shareOld[r][c] = f.share[r][c];
        f.codeOld[r][c] = f.code[r][c];
      }
    GlacierGrids g = f.View(200.0);
    GlacierList list;
    list.Build(g, settings, log);
    list.UpdateGlaciers(g, settings, log);
    list.RedistributeLostMassBalance(g, -1);
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 3; ++c)
        if (f.share[r][c] > 0.0) EXPECT_GT(f.code[r][c], 0.0) << k.massBalance << " row " << r << " col " << c;
    for (const Glacier& G : list.glaciers) EXPECT_GT(G.code, 0) << k.massBalance;
    for (int c = 1; c <= 3 && k.openRowStays; ++c) {
      EXPECT_EQ(f.share[3][c], 0.0) << k.massBalance << " col " << c;
      EXPECT_EQ(f.code[3][c], 0.0) << k.massBalance << " col " << c;
    }
    for (int c = 1; c <= 3 && !k.openRowStays; ++c)
      if (f.share[3][c] > 0.0) EXPECT_EQ(f.code[3][c], 2.0) << k.massBalance << " col " << c;
  }
}

TEST_F(GlacierListTest, GlacierThatCannotGrowStopsAfterTheIterationLimit) {
  GlacierFixture f(2, 2);
  for (int r = 1; r <= 2; ++r)
    for (int c = 1; c <= 2; ++c) {
      f.code[r][c] = 1;
      f.share[r][c] = 1.0;
      f.massBalance[r][c] = 5000.0;
    }
  GlacierGrids g = f.View(200.0);
  GlacierList list;
  list.Build(g, settings, log);
  list.UpdateGlaciers(g, settings, log);
  EXPECT_NE(
      console.str().find("There were too many iterations when trying to remove or add glacier areas for glacier0"),
      std::string::npos);
  EXPECT_EQ(f.share[2][2], 1.0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

// Worked numbers of the glacier arithmetic: names, shares, melt, firn layers, runoff storages,
// volume-area scaling and the yearly move of deep snow into the glacier part.

#include "snow/glacier_kernels.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kalmo::glacier {
namespace {
namespace KALMO_TEST_FILE {

TEST(GlacierKernels, SnowOnGlacierStatisticName) {
  struct Case {
    const char* qglac;
    const char* expected;
  } cases[] = {
      {"qglac.txt", "qglac_qsgl_.txt"},
      {"out/q.glac.txt", "out/q.glac_qsgl_.txt"},  // split at the last "."
      {"qglac", "qglac_qsgl_"},                    // no "." at all: appended to the whole name
  };
  for (const Case& c : cases) EXPECT_EQ(SnowOnGlacierStatisticName(c.qglac), c.expected) << c.qglac;
}

TEST(GlacierKernels, SubbasinSharesClampAndMark) {
  struct Case {
    double s, glacierCells, openCells;
    bool glacierised;
  } cases[] = {{1.4, 1.0, 0.0, true}, {-0.2, 0.0, 1.0, false}, {0.3, 0.3, 0.7, true}, {0.0, 0.0, 1.0, false}};
  for (const Case& c : cases) {
    SubbasinGlacierShare r;
    AddCellShare(r, c.s);
    EXPECT_DOUBLE_EQ(r.glacierCells, c.glacierCells) << c.s;
    EXPECT_DOUBLE_EQ(r.openCells, c.openCells) << c.s;
    EXPECT_EQ(r.glacierised, c.glacierised) << c.s;
  }
}

TEST(GlacierKernels, MeltFormulas) {
  GlacierMeltSettings s;
  s.T0 = 0.0;
  s.DDFsnow = 4.8;
  s.DDFice = 9.6;
  s.DDFfirn = 7.2;
  s.MF = 2.4;
  s.As = 0.01;
  s.Ai = 0.02;
  s.stepsPerDay = 24.0;
  s.method = 1;
  EXPECT_DOUBLE_EQ(GlacierSnowMelt(s, 5.0, 0.0, 10.0), 1.0);   // 4.8 / 24 * 5
  EXPECT_DOUBLE_EQ(GlacierSnowMelt(s, 5.0, 0.0, 0.0), 0.0);    // fresh snow: none lay there before
  EXPECT_DOUBLE_EQ(GlacierSnowMelt(s, -1.0, 0.0, 10.0), 0.0);  // too cold
  EXPECT_DOUBLE_EQ(IceMeltExcess(s, 5.0, 0.0, 1.0, 0.5), 2.0 - 0.5);
  EXPECT_DOUBLE_EQ(IceMeltExcess(s, 5.0, 0.0, 0.0, 0.0), 0.0);    // debris 0 stops ice melt
  EXPECT_DOUBLE_EQ(FirnMeltExcess(s, 5.0, 0.0, 2.0), 1.5 - 2.0);  // snow melt larger: no firn melt
  s.method = 12;
  s.debrisScaling = 0.5;
  const double R = 100.0;
  EXPECT_DOUBLE_EQ(GlacierSnowMelt(s, 4.0, R, 1.0), (0.1 + 1.0) * 4.0);
  EXPECT_DOUBLE_EQ(IceMeltExcess(s, 4.0, R, 2.0, 1.0), 2.0 * 0.5 * (0.1 + 2.0) * 4.0 - 1.0);
  EXPECT_DOUBLE_EQ(FirnMeltExcess(s, 4.0, R, 1.0), (0.1 + 1.0) * 4.0 - 1.0);
  const double nodata = -9999.0, zero = 0.0, holds = 0.7, missing = nodata;
  EXPECT_EQ(DebrisFactor(nullptr, nodata), 1.0);
  EXPECT_EQ(DebrisFactor(&zero, nodata), 0.0);
  EXPECT_EQ(DebrisFactor(&holds, nodata), 0.7);
  EXPECT_EQ(DebrisFactor(&missing, nodata), 1.0);
}

TEST(GlacierKernels, FirnWalk) {
  const double nd = -9999.0;
  struct Case {
    double layers[4];  // index 0 unused
    int L;
    double o;
    double after[4], total, toIce;
  } cases[] = {
      {{0, 10, 50, 40}, 3, 30, {0, 0, 30, 40}, 70, 0},  // the youngest layer goes first
      {{0, 10, 50, 40}, 3, 120, {0, 0, 0, 0}, 0, 20},   // all firn gone, the rest melts ice
      {{0, nd, 50, 40}, 3, 30, {0, 0, 20, 40}, 60, 0},  // a nodata layer counts as empty
      {{0, 0, 0, 0}, 0, 5, {0, 0, 0, 0}, 0, 5},         // no firn levels at all
  };
  for (Case& c : cases) {
    double total = -1.0;
    const double rest = WalkFirnLayers(c.layers, c.L, c.o, nd, total);
    EXPECT_DOUBLE_EQ(rest, c.toIce);
    EXPECT_DOUBLE_EQ(total, c.total);
    for (int k = 1; k <= c.L; ++k) EXPECT_DOUBLE_EQ(c.layers[k], c.after[k]) << k;
  }
}

TEST(GlacierKernels, LinearStorage) {
  const double e1 = std::exp(-1.0);
  EXPECT_NEAR(LinearStorageStep(1.0, 0.0, 1.0, 1.0), 0.367879, 1e-6);  // k = 1 keeps e^-1
  EXPECT_NEAR(LinearStorageStep(0.0, 1.0, 1.0, 1.0), 0.632121, 1e-6);  // and adds 1 - e^-1
  EXPECT_DOUBLE_EQ(LinearStorageStep(0.0, 0.5, 1.0, 0.5), 1.0 - e1);   // input over the glacier fraction
  EXPECT_DOUBLE_EQ(LinearStorageStep(3.0, 1.0, 5.0, 0.0), 0.0);        // no glacier left: emptied
}

TEST(GlacierKernels, VolumeAreaScaling) {
  const double c = 28.5, gamma = 1.36;
  EXPECT_NEAR(MinimumVolume(c, gamma), 0.54222, 5e-6);
  // 0.005 km2 counts as 0.01 for its volume and is held at the minimum size.
  const InitialGlacierSize small = InitialSize(0.005, c, gamma);
  EXPECT_DOUBLE_EQ(small.volume, c * std::pow(0.01, gamma));
  EXPECT_DOUBLE_EQ(small.referenceArea, 0.0543);
  EXPECT_DOUBLE_EQ(small.referenceVolume, MinimumVolume(c, gamma));
  const InitialGlacierSize big = InitialSize(2.0, c, gamma);
  EXPECT_DOUBLE_EQ(big.volume, c * std::pow(2.0, gamma));
  EXPECT_NEAR(big.referenceArea, 2.0, 1e-12);
  EXPECT_DOUBLE_EQ(ScaledArea(-1.0, c, gamma), 0.0);
}

TEST(GlacierKernels, DeepSnowMovesIntoTheGlacierPart) {
  // g = 0.5: factor (1 - g) / g = 1; 1500 mm with M = 1000 moves 500 mm.
  SnowPair cell{1500.0, 1200.0, 300.0}, part{0.0, 0.0, 0.0};
  EXPECT_DOUBLE_EQ(MoveSnowToGlacierPart(cell, part, 1000.0, 1.0), 500.0);
  EXPECT_DOUBLE_EQ(cell.total, 1000.0);
  EXPECT_DOUBLE_EQ(cell.solid, 800.0);
  EXPECT_DOUBLE_EQ(cell.liquid, 200.0);
  EXPECT_DOUBLE_EQ(part.total, 500.0);
  EXPECT_DOUBLE_EQ(part.solid, 400.0);
  EXPECT_DOUBLE_EQ(part.liquid, 100.0);
  // A new glacier cell (r = 0.25) with 1200 mm: its glacier part starts from the cell's snow
  // and gains 3 x 200 mm.
  SnowPair fresh{1200.0, 1200.0, 0.0}, freshPart = fresh;
  EXPECT_DOUBLE_EQ(MoveSnowToGlacierPart(fresh, freshPart, 1000.0, (1.0 - 0.25) / 0.25), 200.0);
  EXPECT_DOUBLE_EQ(fresh.total, 1000.0);
  EXPECT_DOUBLE_EQ(freshPart.total, 1800.0);
  SnowPair shallow{900.0, 900.0, 0.0}, none{};
  EXPECT_DOUBLE_EQ(MoveSnowToGlacierPart(shallow, none, 1000.0, 1.0), 0.0);
  EXPECT_DOUBLE_EQ(shallow.total, 900.0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::glacier

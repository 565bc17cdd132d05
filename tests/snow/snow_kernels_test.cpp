// Worked numbers of the snow cell step.

#include "snow/snow_kernels.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kalmo::snow {
namespace {
namespace KALMO_TEST_FILE {

const std::array<int, 14> kMonths{0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 0};

TEST(SnowKernels, SeasonalFactor) {
  struct Case {
    int day, month;
    double expected;
  } cases[] = {
      {18, 3, 2.0},                                             // d = 18 + 2*31 = 80: the mean
      {10, 1, 2.0 + std::sin((10 - 80) * 0.017214206)},         // January: d = day
      {1, 5, 2.0 + std::sin((1 + 4 * 31 - 80) * 0.017214206)},  // month length times preceding months
  };
  for (const Case& c : cases) EXPECT_NEAR(SeasonalFactor(1, 3, c.day, c.month, kMonths), c.expected, 1e-12);
  EXPECT_EQ(SeasonalDayIndex(18, 3, kMonths), 80);
  EXPECT_EQ(SeasonalDayIndex(5, 4, kMonths), 5 + 3 * 30);
}

TEST(SnowKernels, SaturationVapourPressureOverIce) {
  EXPECT_NEAR(SaturationVapourPressureIce(0.0), 6.1078, 1e-12);
  EXPECT_NEAR(SaturationVapourPressureIce(-10.0), 2.5946, 5e-5);
}

TEST(SnowKernels, SnowShareEdges) {
  struct Case {
    double t, t0r, tz;
    bool lake;
    double expected;
  } cases[] = {
      {0.0, 0.0, 0.0, false, 1.0},   // transzone 0: at T0R all snow
      {1e-9, 0.0, 0.0, false, 0.0},  // above: all rain
      {2.0, 1.0, 1.0, false, 0.0},   // upper edge via the formula
      {0.0, 1.0, 1.0, false, 1.0},   // lower edge
      {1.5, 1.0, 1.0, false, 0.25},  // between
      {-20.0, 0.0, 1.0, true, 0.0},  // lake cell with a pond: all rain
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(SnowShare(c.t, c.t0r, c.tz, c.lake), c.expected) << c.t;
}

SnowSettings Method(int m) {
  SnowSettings s;
  s.method = m;
  s.T0R = 0;
  s.T0 = 0;
  s.transzone = 1;
  s.C0 = 3;
  s.C1 = 2;
  s.C2 = 0.5;
  s.CRFR = 1;
  s.dtMinutes = 60;
  s.stepsPerDay = 24;
  s.rmf = 2;
  return s;
}

TEST(SnowKernels, DepositionIndexScalesSnowfallAndReportsTheRaise) {
  for (double d : {-1.0, 0.5}) {
    SnowCellInput in;
    in.P = 4;
    in.T = -5;
    in.depositionIndex = d;
    SnowCellState st;
    ComputeSnowCell(Method(10), in, st);
    EXPECT_DOUBLE_EQ(st.snow, 4 * (1 + d));
    EXPECT_DOUBLE_EQ(st.solid, 4 * (1 + d));
    EXPECT_DOUBLE_EQ(st.depositionRaise, d * 4);
  }
  // A method without the deposition index ignores it.
  SnowCellInput in;
  in.P = 4;
  in.T = -5;
  in.depositionIndex = 0.5;
  SnowCellState st;
  ComputeSnowCell(Method(1), in, st);
  EXPECT_DOUBLE_EQ(st.snow, 4);
  EXPECT_DOUBLE_EQ(st.depositionRaise, 0);
}

TEST(SnowKernels, MeltFormulas) {
  const double n = 24;
  const double p24 = 2.4 / n;
  struct Case {
    int method;
    double t, p, wind, w;
    bool linked;
    double r;
    double expected;
  } cases[] = {
      {1, 5, 0, 0, 1, false, 0, 5 * 3 / n},
      {1, 5, 0, 0, 0.25, false, 0, 0.25 * 5 * 3 / n},
      {2, 2, 0, 4, 1, false, 0, 2 * (2 + 0.5 * 4) / n},
      // rain on snow above 2.4/n
      {3, 2, 1, 2, 1, false, 0,
       0.6 * 2 / n + 3 * 2 / n + 3 * (6.1078 * std::exp(21.874 * 2 / 267.5) - 6.11) / (0.662 * n) + 0.006 * 1 * 2},
      // exactly 2.4/n: the radiation index, with and without the correction grid
      {3, 2, p24, 2, 1, false, 0, 2 * 2 * 1.0 / n},
      {3, 2, p24, 2, 1, true, 0.6, 2 * 2 * 0.8 / n},
  };
  for (const Case& c : cases) {
    SnowCellInput in;
    in.T = c.t;
    in.P = c.p;
    in.wind = c.wind;
    in.weight = c.w;
    in.radiationLinked = c.linked;
    in.radiationCorrection = c.r;
    SnowCellState st;
    st.solid = 50;
    EXPECT_NEAR(ComputeSnowCell(Method(c.method), in, st), c.expected, 1e-12) << c.method << " " << c.p;
  }
  // Method 4 takes the vapour pressure grid instead.
  SnowCellInput in;
  in.T = 2;
  in.P = 1;
  in.wind = 2;
  in.vapourPressure = 8;
  SnowCellState st;
  st.solid = 50;
  EXPECT_NEAR(ComputeSnowCell(Method(4), in, st), 0.6 * 2 / n + 3 * 2 / n + 3 * (8 - 6.11) / (0.662 * n) + 0.012,
              1e-12);
}

TEST(SnowKernels, NoSnowNoMeltAndRefreezingOnlyForRainOnSnow) {
  SnowCellInput warm;
  warm.T = 5;
  SnowCellState empty;
  EXPECT_EQ(ComputeSnowCell(Method(1), warm, empty), 0.0);

  SnowCellInput cold;
  cold.T = -3;
  SnowCellState st1;
  st1.solid = 10;
  st1.liquid = 2;
  EXPECT_EQ(ComputeSnowCell(Method(1), cold, st1), 0.0);
  EXPECT_DOUBLE_EQ(st1.liquid, 2);  // no refreezing

  SnowCellState st3 = SnowCellState{};
  st3.solid = 10;
  st3.liquid = 2;
  ComputeSnowCell(Method(3), cold, st3);
  const double x = 1 * 2 * 3 / 24.0;  // |CRFR RMF (T - T0) / n|
  EXPECT_DOUBLE_EQ(st3.liquid, 2 - x);
  EXPECT_DOUBLE_EQ(st3.solid, 10 + x);
}

// The index methods melt from the excess over the melt threshold T0 (here 1 °C, not 0), and
// the refreezing of a split step counts only its share w of the step.
TEST(SnowKernels, MeltThresholdAndRefreezingShare) {
  const double n = 24;
  struct Case {
    int method;
    double t, w;
    double melt;         // returned
    double refrozenMm;   // moved from the 2 mm of liquid to the solid
  } cases[] = {
      {1, 5, 1, (5 - 1) * 3 / n, 0},
      {1, 5, 0.4, 0.4 * (5 - 1) * 3 / n, 0},
      {1, 0.8, 1, 0, 0},                          // above 0 °C but below T0: no melt
      {2, 5, 1, (5 - 1) * (2 + 0.5 * 4) / n, 0},  // wind 4 m/s
      {3, 5, 1, (5 - 1) * 2 * 1.0 / n, 0},        // radiation index without a correction grid
      {3, -3, 1, 0, 1 * 2 * (-3 - 1) / -n},       // |CRFR RMF (T - T0) / n|
      {3, -3, 0.25, 0, 0.25 * 1 * 2 * 4 / n},     // night share of a split step
      {4, -3, 0.6, 0, 0.6 * 1 * 2 * 4 / n},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.method) + " " + std::to_string(c.t) + " " + std::to_string(c.w));
    SnowSettings s = Method(c.method);
    s.T0 = 1;
    s.T0R = -2;  // all rain above -1 °C; the cold cases snow nothing (P = 0)
    SnowCellInput in;
    in.T = c.t;
    in.P = 0;
    in.wind = 4;
    in.weight = c.w;
    SnowCellState st;
    st.solid = 50;
    st.liquid = 2;
    EXPECT_NEAR(ComputeSnowCell(s, in, st), c.melt, 1e-12);
    EXPECT_NEAR(st.liquid, 2 - c.refrozenMm, 1e-12);
    EXPECT_NEAR(st.solid, 50 + c.refrozenMm, 1e-12);
  }
}

TEST(SnowKernels, EnergyBalancePieces) {
  EXPECT_EQ(CloudFactorK(0, 0.2), 0.08);
  EXPECT_EQ(CloudFactorK(0, 0.6), 0.2);
  EXPECT_EQ(CloudFactorK(0, 0.4), 0.17);
  EXPECT_EQ(CloudFactorK(0.1, 0.0), 0.24);
  EXPECT_NEAR(AirPressure(1000), 898.76, 0.01);
  EXPECT_NEAR(AirPressure(0), 1013.25, 1e-12);
  // Over water above 0 °C, over ice below.
  EXPECT_NEAR(AirSaturationVapourPressure(10), 6.1078 * std::exp(17.08085 * 10 / 244.175), 1e-12);
  EXPECT_NEAR(AirSaturationVapourPressure(-10), 6.1071 * std::exp(22.4429 * -10 / 162.44), 1e-12);
  // The wet bulb lies between the dew point and the air temperature, within 15 steps.
  for (double rh : {0.3, 0.7, 0.99}) {
    const double t = 5;
    const double e = AirSaturationVapourPressure(t) * rh;
    int it = 0;
    const double tw = WetBulbTemperature(t, e, AirPressure(500), &it);
    EXPECT_LE(it, 15);
    EXPECT_LE(tw, t + 0.05);
    EXPECT_GT(tw, -10);
  }
}

SnowCellInput EnergyInput(double t) {
  SnowCellInput in;
  in.T = t;
  in.rh = 0.8;
  in.G = 300 * 3600;  // J/m² per 60-minute step
  in.cloud = 0.5;
  in.albedo = 0.6;
  in.wind = 2;
  in.elevation = 500;
  return in;
}

TEST(SnowKernels, WarmEnergyBalanceMeltsAndSetsThePackToZero) {
  SnowSettings s = Method(5);
  SnowCellState st;
  st.solid = 100;
  const double melt = ComputeSnowCell(s, EnergyInput(5), st);
  EXPECT_GT(melt, 0);
  EXPECT_DOUBLE_EQ(st.packTemperature, kKelvinAtZero);
  EXPECT_GT(st.energyBalance, 0);
  // A scaled balance melts proportionally more.
  s.EnBalScaling = 2;
  SnowCellState st2;
  st2.solid = 100;
  EXPECT_NEAR(ComputeSnowCell(s, EnergyInput(5), st2), 2 * melt, 1e-9 * melt);
}

TEST(SnowKernels, ColdEnergyBalance) {
  SnowSettings s = Method(5);
  // With liquid water the balance is evaluated once at 273.16 K.
  SnowCellState wet;
  wet.solid = 50;
  wet.liquid = 1;
  EXPECT_EQ(ComputeSnowCell(s, EnergyInput(-5), wet), 0.0);
  EXPECT_DOUBLE_EQ(wet.surfaceTemperature, kKelvinAtZero);
  EXPECT_EQ(wet.energyBalance, 0.0);
  // Dry snow at night: the surface settles below the air, the pack stays at or below 0 °C.
  SnowCellInput night = EnergyInput(-5);
  night.G = 0;
  SnowCellState dry;
  dry.solid = 50;
  ComputeSnowCell(s, night, dry);
  EXPECT_LT(dry.surfaceTemperature, -5 + kKelvinAtZero);
  EXPECT_GE(dry.surfaceTemperature, -5 + kKelvinAtZero - 13 - 1e-9);
  EXPECT_LE(dry.packTemperature, kKelvinAtZero);
  // No snow: both temperatures nodata.
  SnowCellState none;
  ComputeSnowCell(s, night, none);
  EXPECT_EQ(none.surfaceTemperature, s.nodata);
  EXPECT_EQ(none.packTemperature, s.nodata);
}

// A clear, still and dry night under a weak sky radiation would cool the surface far below
// the air: the surface stops 13 K below it, and the sublimation follows that surface.
TEST(SnowKernels, ColdSurfaceStopsThirteenKelvinBelowTheAir) {
  SnowSettings s = Method(5);
  s.LWINcorr = 0.05;
  SnowCellInput in = EnergyInput(-5);
  in.G = 0;
  in.wind = 0;
  in.rh = 0.3;
  in.cloud = 0;
  SnowCellState st;
  st.solid = 50;
  EXPECT_EQ(ComputeSnowCell(s, in, st), 0.0);
  const double tk = -5 + kKelvinAtZero;
  EXPECT_DOUBLE_EQ(st.surfaceTemperature, tk - 13);
  const double e = 6.1071 * std::exp(22.4429 * -5 / (-5 + 172.44)) * 0.3;
  const double esSurface = 6.1071 * std::exp(22.4429 * -18 / (-18 + 172.44));
  const double le = 32.82 * 0.18 * (e - esSurface);
  EXPECT_NEAR(st.sublimation, -60 * 60 * le / kLatentHeatSublimation, 1e-12);
  EXPECT_NEAR(st.solid, 50 + 60 * 60 * le / kLatentHeatSublimation, 1e-12);
}

TEST(SnowKernels, AlbedoAgeing) {
  EXPECT_DOUBLE_EQ(SnowAlbedo(0.4, 0.9, 0, -5), 0.9);
  EXPECT_NEAR(SnowAlbedo(0.4, 0.9, 10, 2), 0.4 + 0.5 * std::exp(-0.5), 1e-15);
  EXPECT_NEAR(SnowAlbedo(0.4, 0.9, 10, 0), 0.4 + 0.5 * std::exp(-1.2), 1e-15);
}

TEST(SnowKernels, MeltAndHoldingCapacity) {
  struct Case {
    double melt, cwh, solid, liquid;
    double m, solidAfter, liquidAfter, outflow;
  } cases[] = {
      {0.5, 0.0, 10, 0.2, 0.5, 9.5, 0.0, 0.7},      // CWH 0: all liquid leaves
      {20, 0.1, 10, 0, 10, 0, 0, 10},               // melt above the storage melts it all
      {0.625, 0.1, 10, 0, 0.625, 9.375, 0.625, 0},  // held
      {0.625, 0.1, 2, 0, 0.625, 1.375, 0.1375, 0.4875},
  };
  for (const Case& c : cases) {
    double solid = c.solid, liquid = c.liquid, outflow = -1;
    EXPECT_DOUBLE_EQ(ApplyMeltAndHolding(c.melt, c.cwh, solid, liquid, outflow), c.m);
    EXPECT_NEAR(solid, c.solidAfter, 1e-12);
    EXPECT_NEAR(liquid, c.liquidAfter, 1e-12);
    EXPECT_NEAR(outflow, c.outflow, 1e-12);
  }
}

TEST(SnowKernels, SplitStepAddsTheSnowfallOnce) {
  SnowSettings s = Method(1);
  SnowCellInput in;
  in.P = 6;
  in.T = -5;
  SnowCellState st;
  in.weight = 0.4;
  ComputeSnowCell(s, in, st);
  in.weight = 0.6;
  ComputeSnowCell(s, in, st);
  EXPECT_NEAR(st.solid, 6, 1e-12);
}

TEST(SnowKernels, MethodClasses) {
  for (int m = 1; m <= 14; ++m) {
    EXPECT_EQ(IsEnergyBalanceMethod(m), FormulaOf(m) == MeltFormula::EnergyBalance) << m;
  }
  EXPECT_TRUE(IsSlideMethod(12));
  EXPECT_FALSE(IsSlideMethod(5));
  EXPECT_TRUE(IsDepositionIndexMethod(11));
  EXPECT_FALSE(UsesWind(9));
  EXPECT_FALSE(IsValidMethod(0));
  EXPECT_FALSE(IsValidMethod(15));
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::snow

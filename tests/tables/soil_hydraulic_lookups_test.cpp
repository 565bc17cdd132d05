#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "framework/diagnostics_log.h"
#include "support/test_files.h"
#include "tables/soil_table_entry.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

struct VanGenuchten {
  const char* name;
  double thetaSat, thetaRes, alpha, n;
};

// Standard soils (Carsel and Parrish 1988).
constexpr VanGenuchten kSand{"sand", 0.43, 0.045, 14.5, 2.68};
constexpr VanGenuchten kLoam{"loam", 0.43, 0.078, 3.6, 1.56};
constexpr VanGenuchten kSiltLoam{"silt_loam", 0.45, 0.067, 2.0, 1.41};
constexpr VanGenuchten kClay{"clay", 0.38, 0.068, 0.8, 1.09};
constexpr VanGenuchten kSoils[] = {kSand, kLoam, kSiltLoam, kClay};

// Van Genuchten water content and Mualem relative conductivity (tortuosity 0.5), written out
// from the formulas with m = 1 - 1/n.
double FormulaWaterContent(const VanGenuchten& s, double h) {
  const double m = 1 - 1 / s.n;
  return s.thetaRes + (s.thetaSat - s.thetaRes) / std::pow(1 + std::pow(s.alpha * h, s.n), m);
}
double FormulaRelativeConductivity(const VanGenuchten& s, double h) {
  const double m = 1 - 1 / s.n;
  const double se = std::pow(1 + std::pow(s.alpha * h, s.n), -m);
  const double bracket = 1 - std::pow(1 - std::pow(se, s.n / (s.n - 1)), m);
  return std::sqrt(se) * bracket * bracket;
}

class SoilLookupTest : public testing::Test {
 protected:
  void SetUp() override {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
  }
  // A soil of two horizons of two 0.1 m layers each; the second horizon is `lower`.
  SoilTableEntry Make(const VanGenuchten& upper, const VanGenuchten& lower, const std::string& extra = "") {
    std::ostringstream b;
    b.precision(17);
    b << "1 " << upper.name << " {\n method = MultipleHorizons;\n layers = 2 2;\n ksat = 1e-5;\n"
      << " theta_sat = " << upper.thetaSat << " " << lower.thetaSat << ";\n"
      << " theta_res = " << upper.thetaRes << " " << lower.thetaRes << ";\n"
      << " alpha = " << upper.alpha << " " << lower.alpha << ";\n"
      << " Par_n = " << upper.n << " " << lower.n << ";\n thickness = 0.1;\n"
      << extra << "}\n";
    SoilTableEntry e;
    try {
      e.ParseBlock(*log, b.str(), "MultipleHorizons");
    } catch (int code) {
      ADD_FAILURE() << "code " << code << "\n" << console.str();
    }
    return e;
  }

  test::ScratchDir dir{"soil_lookups"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
};

TEST_F(SoilLookupTest, TablesFollowVanGenuchtenAndMualem) {
  // Values worked out independently of this code for four heads of each soil.
  const struct {
    VanGenuchten soil;
    double head, theta, relative;
  } worked[] = {
      {kSand, 0.1, 0.2143441034421385, 0.021221173989610296},
      {kSand, 1.2, 0.04817109397762214, 7.989962080868833e-09},
      {kSand, 3.45, 0.045538045248490956, 1.1464772229798303e-11},
      {kSand, 20.0, 0.04502809519330427, 2.1255982138605125e-16},
      {kLoam, 0.1, 0.4073889379118229, 0.2154412354335121},
      {kLoam, 1.2, 0.22780563611541121, 0.000766096489988456},
      {kLoam, 3.45, 0.1632711583823836, 2.382898112844387e-05},
      {kLoam, 20.0, 0.11008035475761556, 6.228030541908382e-08},
      {kSiltLoam, 0.1, 0.43919859686672974, 0.2441475951232182},
      {kSiltLoam, 1.2, 0.3153455691836754, 0.00412589659248446},
      {kSiltLoam, 3.45, 0.23731036771073288, 0.00022377875670452535},
      {kSiltLoam, 20.0, 0.1512675468241047, 1.1952814739945866e-06},
      {kClay, 0.1, 0.378412382488788, 0.04289878129395833},
      {kClay, 1.2, 0.36318061067585894, 0.0032022486804560634},
      {kClay, 3.45, 0.3461173873720956, 0.000513140967245596},
      {kClay, 20.0, 0.3101467924967772, 1.3526200846037725e-05},
  };
  for (const auto& w : worked) {
    const SoilTableEntry e = Make(w.soil, w.soil);
    const double theta = e.WaterContentFromSuction(1, w.head);
    EXPECT_NEAR(theta, w.theta, 1e-13) << w.soil.name << " " << w.head;
    EXPECT_NEAR(e.RelativeConductivityFromWaterContent(1, theta, theta), w.relative, 1e-6 * w.relative)
        << w.soil.name << " " << w.head;
  }

  for (const auto& soil : kSoils) {
    // The lower horizon carries the soil; the upper one is another soil, so layers stay apart.
    const SoilTableEntry e = Make(kSiltLoam, soil);
    for (int k = 4; k < 30; ++k) {
      const double h = SoilTableEntry::kSuctionHeads[k];
      const double theta = FormulaWaterContent(soil, h);
      EXPECT_NEAR(e.WaterContentFromSuction(3, h), theta, 1e-14) << soil.name << " " << h;
      EXPECT_NEAR(e.RetentionTheta[4][k], theta, 1e-14) << soil.name << " " << h;
      const double relative = FormulaRelativeConductivity(soil, h);
      EXPECT_NEAR(e.RelativeConductivityFromWaterContent(4, theta, theta), relative, 1e-6 * relative)
          << soil.name << " " << h;
    }
    // The ends of the tables: saturation, and the residual content at the last head.
    EXPECT_EQ(e.RetentionTheta[3][0], soil.thetaSat);
    EXPECT_DOUBLE_EQ(e.RetentionTheta[3][1], soil.thetaSat);
    EXPECT_EQ(e.RetentionTheta[3][30], soil.thetaRes);
    EXPECT_EQ(e.RelativeConductivity[3][1], 1);
    EXPECT_EQ(e.RelativeConductivity[3][30], 0);
  }
}

TEST_F(SoilLookupTest, SuctionAndWaterContentAreInverseAtTheTabulatedHeads) {
  for (const auto& soil : kSoils) {
    const SoilTableEntry e = Make(soil, soil);
    for (int layer : {0, 1, 4}) {
      const auto& theta = e.RetentionTheta[layer];
      const auto& heads = e.SuctionHeads[layer];
      for (int k = 1; k <= 30; ++k) {
        EXPECT_EQ(heads[k], SoilTableEntry::kSuctionHeads[k]);
        EXPECT_EQ(e.SuctionFromWaterContent(layer, theta[k]), heads[k]) << soil.name << " k " << k;
        // From 2 mm on the heads lie far enough apart to be interpolated.
        if (k == 1 || k >= 4) {
          EXPECT_EQ(e.WaterContentFromSuction(layer, heads[k]), theta[k]) << soil.name << k;
        }
      }
      // Heads up to 0.5 mm give saturation, heads up to 1 mm the content at 0.5 mm.
      EXPECT_EQ(e.WaterContentFromSuction(layer, 0.0003), theta[1]);
      EXPECT_EQ(e.WaterContentFromSuction(layer, 0.0005), theta[1]);
      EXPECT_EQ(e.WaterContentFromSuction(layer, 0.001), theta[2]);
      EXPECT_EQ(e.WaterContentFromSuction(layer, -1), theta[1]);
      EXPECT_EQ(e.WaterContentFromSuction(layer, 3.45), theta[22]);
      EXPECT_EQ(e.WaterContentFromSuction(layer, 150), soil.thetaRes);
      EXPECT_EQ(e.WaterContentFromSuction(layer, 200), soil.thetaRes);
      EXPECT_EQ(e.SuctionFromWaterContent(layer, soil.thetaSat + 0.01), 0);
      EXPECT_EQ(e.SuctionFromWaterContent(layer, soil.thetaRes), 150);
      EXPECT_EQ(e.SuctionFromWaterContent(layer, soil.thetaRes - 0.01), 150);
    }
  }
}

TEST_F(SoilLookupTest, LookUpsInterpolateLinearlyBetweenTableEntries) {
  const SoilTableEntry e = Make(kLoam, kLoam);
  const auto& theta = e.RetentionTheta[1];
  const auto& relative = e.RelativeConductivity[1];
  const auto& heads = e.SuctionHeads[1];
  for (int k : {2, 10, 21, 29}) {
    const double quarter = theta[k] - 0.25 * (theta[k] - theta[k + 1]);
    EXPECT_NEAR(e.SuctionFromWaterContent(1, quarter), 0.75 * heads[k] + 0.25 * heads[k + 1], 1e-12) << k;
    EXPECT_NEAR(e.RelativeConductivityFromWaterContent(1, quarter, 1.0), 0.75 * relative[k] + 0.25 * relative[k + 1],
                1e-10)
        << k;
  }
  const double h = 0.5 * (heads[19] + heads[20]);
  EXPECT_NEAR(e.WaterContentFromSuction(1, h), 0.5 * (theta[19] + theta[20]), 1e-15);
}

TEST_F(SoilLookupTest, RelativeConductivityTakesTheDrierSideAndIsBounded) {
  const SoilTableEntry e = Make(kLoam, kClay);
  const double wet = 0.35, dry = 0.2;
  EXPECT_EQ(e.RelativeConductivityFromWaterContent(1, wet, dry), e.RelativeConductivityFromWaterContent(1, dry, dry));
  EXPECT_EQ(e.RelativeConductivityFromWaterContent(1, dry, wet), e.RelativeConductivityFromWaterContent(1, dry, dry));
  EXPECT_LT(e.RelativeConductivityFromWaterContent(1, dry, dry), e.RelativeConductivityFromWaterContent(1, wet, wet));
  EXPECT_EQ(e.RelativeConductivityFromWaterContent(1, 0.5, 0.5), 1);
  EXPECT_EQ(e.RelativeConductivityFromWaterContent(1, 0.05, 0.3), 0);
  EXPECT_EQ(e.RelativeConductivityFromWaterContent(1, kLoam.thetaRes, kLoam.thetaRes), 0);
  EXPECT_EQ(e.RelativeConductivityFromWaterContent(3, kClay.thetaRes, 0.3), 0);
}

TEST_F(SoilLookupTest, FreezingTables) {
  const VanGenuchten simple{"simple", 0.4, 0.1, 1.0, 2.0};
  SoilTableEntry e = Make(simple, simple);
  for (int layer = 0; layer <= e.LayerCount; ++layer) e.BuildFreezingTables(layer, 1.22);
  const auto& fraction = e.LiquidFractionTable[1];
  const auto& slope = e.LiquidFractionSlopeTable[1];
  const auto& shift = e.FreezingShiftTable[1];
  ASSERT_EQ(fraction.size(), 1001u);
  EXPECT_EQ(fraction[0], 1);
  EXPECT_EQ(slope[0], 0);
  EXPECT_NEAR(fraction[50], 0.853704, 5e-7);
  EXPECT_DOUBLE_EQ(fraction[50], std::pow(1 / (1 + 0.61 * 0.61), 0.5));
  // The slope table is the temperature derivative of the fraction table.
  for (int k : {10, 50, 58, 200, 900}) {
    EXPECT_NEAR(slope[k], (fraction[k - 1] - fraction[k + 1]) / 0.02, 1e-3 * slope[k]) << k;
  }
  // The steepest slope lies at u = 1/sqrt(2), that is at -0.58 °C for alpha 1 and factor 1.22;
  // the coldest target (slope 0) is reached at -10 °C: shift = -10 - 1.15 x (-0.58).
  EXPECT_NEAR(shift[0], -9.333, 1e-9);
  EXPECT_EQ(shift[1000], 0);
  for (int k = 0; k < 1000; ++k) {
    EXPECT_LE(shift[k], 0);
    EXPECT_LE(shift[k], shift[k + 1]) << k;
  }

  // Saturated layers: no shift. Layer 1 at -0.5 °C hits table entry 50 exactly.
  std::vector<double> t(8, 0), theta(8, 0), liquid(8, -7), d(8, -7);
  const int offset = 3;  // the caller's arrays start elsewhere (layered snow)
  theta[offset + 1] = theta[offset + 2] = theta[offset + 3] = theta[offset + 4] = 0.4;
  t[offset + 1] = -0.5;
  t[offset + 2] = 2.0;
  t[offset + 3] = -10.0;
  t[offset + 4] = -3.0;
  theta[offset + 4] = 0.25;  // half saturated: more liquid water at the same temperature
  e.LiquidFractions(offset, liquid.data(), d.data(), t.data(), theta.data());
  EXPECT_EQ(liquid[offset + 1], fraction[50]);
  EXPECT_EQ(d[offset + 1], slope[50]);
  EXPECT_EQ(liquid[offset + 2], 1);
  EXPECT_EQ(d[offset + 2], 0);
  // Saturated at -10 °C: the end of the tables.
  EXPECT_NEAR(liquid[offset + 3], fraction[1000], 1e-12);
  EXPECT_NEAR(d[offset + 3], slope[1000], 1e-12);
  EXPECT_GT(liquid[offset + 4], fraction[300]);
  EXPECT_LT(liquid[offset + 4], 1);
  EXPECT_EQ(liquid[offset - 1], -7);  // nothing written outside the layers
  EXPECT_EQ(liquid[offset], -7);

  // The half-saturated layer: shift interpolated at S = 0.5, then the fraction table.
  const double s = std::fabs(e.FreezingShiftTable[4][500]);
  const double y = (-3.0 + s) * 1000 / -10;
  const int k = static_cast<int>(y);
  ASSERT_GT(k, 0);
  ASSERT_LT(k, 300);
  EXPECT_NEAR(liquid[offset + 4], (y - k) * fraction[k + 1] + (1 - (y - k)) * fraction[k], 1e-12);

  // Without temperatures nothing is touched.
  std::vector<double> untouched(8, -7);
  e.LiquidFractions(offset, untouched.data(), untouched.data(), nullptr, theta.data());
  EXPECT_EQ(untouched, std::vector<double>(8, -7));
}

TEST_F(SoilLookupTest, SingleLayerFreezingLookUps) {
  const VanGenuchten simple{"simple", 0.4, 0.1, 1.0, 2.0};
  SoilTableEntry e = Make(simple, simple);
  for (int layer = 0; layer <= e.LayerCount; ++layer) e.BuildFreezingTables(layer, 1.22);
  // Saturated: no shift; at -0.5 °C the fraction (1 / (1 + 0.61^2))^0.5 of table entry 50.
  EXPECT_EQ(e.FreezingShiftAt(1, 1.0), 0);
  EXPECT_NEAR(e.FreezingShiftAt(1, 0.0), 9.333, 1e-9);  // |-10 - 1.15 x (-0.58)|
  EXPECT_NEAR(e.FreezingShiftAt(1, 0.5), std::fabs(e.FreezingShiftTable[1][500]), 1e-15);
  EXPECT_GT(e.FreezingShiftAt(1, 0.5), e.FreezingShiftAt(1, 0.9));  // drier: larger shift

  // Arrays indexed by the layer: the saturated layer 1 at -0.5 °C, layer 2 unfrozen, layer 3
  // saturated at -10 °C, layer 4 half saturated at -3 °C. Both parts agree with LiquidFractions.
  const std::vector<double> t{0, -0.5, 2.0, -10.0, -3.0}, theta{0, 0.4, 0.4, 0.4, 0.25};
  std::vector<double> liquid(5, -7), slope(5, -7), bothLiquid(5, -7), bothSlope(5, -7);
  e.LiquidFractionsOnly(liquid.data(), t.data(), theta.data());
  e.LiquidFractionSlopes(slope.data(), t.data(), theta.data());
  e.LiquidFractions(0, bothLiquid.data(), bothSlope.data(), t.data(), theta.data());
  EXPECT_DOUBLE_EQ(liquid[1], 1 / std::sqrt(1 + 0.61 * 0.61));
  EXPECT_EQ(slope[1], e.LiquidFractionSlopeTable[1][50]);
  EXPECT_EQ(liquid, bothLiquid);
  EXPECT_EQ(slope, bothSlope);
  EXPECT_EQ(slope[2], 0);
  EXPECT_NEAR(slope[3], e.LiquidFractionSlopeTable[3][1000], 1e-12);
  EXPECT_EQ(liquid[0], -7);  // element 0 is not a layer
  // The half-saturated layer: its shift moves -3 °C up the fraction table.
  const double y = (-3.0 + e.FreezingShiftAt(4, 0.5)) * 100 / -1;
  const int k = static_cast<int>(y);
  EXPECT_NEAR(liquid[4], (y - k) * e.LiquidFractionTable[4][k + 1] + (1 - (y - k)) * e.LiquidFractionTable[4][k],
              1e-12);
  std::vector<double> untouched(5, -7);
  e.LiquidFractionsOnly(untouched.data(), nullptr, theta.data());
  EXPECT_EQ(untouched, std::vector<double>(5, -7));
}

// The freezing curve goes on below -10 °C, where its tables end, as the retention curve it
// samples: a fraction that dropped to 0 there would be a step of 1.7 % of a snow layer's water
// (melted or frozen without latent heat), and a layer warming through it stays at -10 °C.
TEST_F(SoilLookupTest, FreezingCurveHasNoStepWhereItsTablesEnd) {
  const VanGenuchten snow{"snow", 0.9, 0.0, 5.0, 2.0};  // the example basin's snow type
  SoilTableEntry e = Make(snow, kLoam);
  for (int layer = 0; layer <= e.LayerCount; ++layer) e.BuildFreezingTables(layer, 1.22);
  const auto at = [&](int layer, double t, double theta) {
    double liquid = -7, slope = -7;
    e.LiquidFractionAt(layer, t, theta, liquid, slope);
    return std::pair{liquid, slope};
  };
  struct Case {
    int layer;
    double theta;
  };
  // Snow saturated (no shift) and at a fifth of its pores (shifted); the loam below it, wet.
  for (const Case& k : {Case{1, 0.9}, Case{1, 0.2}, Case{3, 0.4}}) {
    const double shift =
        e.FreezingShiftAt(k.layer, (k.theta - e.theta_res[k.layer]) / (e.theta_sat[k.layer] - e.theta_res[k.layer]));
    // Both places a step could hide: -10 °C itself and where the shifted temperature reaches it.
    for (const double edge : {-10.0, -10.0 - shift}) {
      const auto warm = at(k.layer, edge + 1e-9, k.theta), cold = at(k.layer, edge - 1e-9, k.theta);
      EXPECT_GT(cold.first, 0) << k.layer << " " << k.theta << " " << edge;
      EXPECT_NEAR(cold.first, warm.first, 1e-6) << k.layer << " " << k.theta << " " << edge;
      EXPECT_NEAR(cold.second, warm.second, 1e-4 * warm.second) << k.layer << " " << k.theta << " " << edge;
    }
    // Colder the curve itself: (1 + (alpha f |T'|)^n)^-m and its derivative.
    const double a = e.alpha[k.layer], n = e.Par_n[k.layer], m = 1 - 1 / n;
    for (const double below : {2.5, 20.0, 160.0}) {
      const double t = -10.0 - shift - below;
      const double u = a * 1.22 * std::fabs(t + shift);
      const auto [liquid, slope] = at(k.layer, t, k.theta);
      EXPECT_NEAR(liquid, std::pow(1 + std::pow(u, n), -m), 1e-12 * liquid) << t;
      EXPECT_NEAR(slope, m * n * a * 1.22 * std::pow(u, n - 1) * std::pow(1 + std::pow(u, n), -m - 1), 1e-9 * slope)
          << t;
      EXPECT_LT(liquid, at(k.layer, t + 0.5, k.theta).first) << t;  // still falling
    }
  }
  // A saturated snow layer at -10 °C holds the fraction of the end of the table, 1.64 % liquid.
  EXPECT_NEAR(at(1, -10.0, 0.9).first, 1 / std::sqrt(1 + 61.0 * 61.0), 1e-12);
}

// A layer taking up or giving off heat ends on its freezing curve with the heat shared exactly
// between warming and the latent heat of the ice melted: thawing out, within the tables, across
// many of their pieces, and colder than they reach, from a guess near or far; and the straight
// piece of the curve it reports holds the root.
TEST_F(SoilLookupTest, HeatTakenUpEndsOnTheFreezingCurve) {
  const VanGenuchten snow{"snow", 0.9, 0.0, 19.0, 7.0};  // the example basin's snow type
  SoilTableEntry e = Make(snow, kLoam);
  for (int layer = 0; layer <= e.LayerCount; ++layer) e.BuildFreezingTables(layer, 1.22);
  struct Case {
    int layer;
    double theta, t0, heat;  // heat in J/m³
  };
  const double sensible = 2.0e6;
  for (const Case& k : {Case{3, 0.4, -0.5, 4e6}, Case{3, 0.4, -0.3, -2e5}, Case{3, 0.4, -2.0, 1e5},
                        Case{3, 0.25, -6.0, -3e7}, Case{1, 0.9, -4.0, 8e6}, Case{1, 0.2, -9.9, -1e6},
                        Case{1, 0.9, -14.0, 3e5}, Case{3, 0.4, -25.0, -5e6}, Case{1, 0.5, -40.0, 2e7}}) {
    double liquid0 = 0, slope = 0;
    e.LiquidFractionAt(k.layer, k.t0, k.theta, liquid0, slope);
    const double latent = (k.theta - e.theta_res[k.layer]) * 334000.0 * 1000.0;
    for (const double guess : {k.t0, k.t0 + k.heat / sensible, k.t0 + 0.01}) {
      double liquid = -1;
      SoilTableEntry::CurvePiece piece;
      const double t =
          e.TemperatureTakingUpHeat(k.layer, k.theta, k.t0, liquid0, sensible, latent, k.heat, guess, liquid, &piece);
      double onCurve = -1;
      e.LiquidFractionAt(k.layer, t, k.theta, onCurve, slope);
      EXPECT_NEAR(liquid, onCurve, 1e-12) << k.layer << " " << k.t0 << " " << k.heat << " " << guess;
      EXPECT_NEAR(sensible * (t - k.t0) + latent * (onCurve - liquid0), k.heat, 1e-9 * std::fabs(k.heat) + 1e-6)
          << k.layer << " " << k.t0 << " " << k.heat << " " << guess;
      // The piece it reports holds the root, and the curve is that straight line all along it.
      if (!piece.straight) {  // only colder than the tables reach
        EXPECT_LE(t + e.FreezingShiftOf(k.layer, k.theta), e.FreezingTmin + 1e-12) << k.layer << " " << k.t0;
        continue;
      }
      EXPECT_LE(piece.colder, t) << k.layer << " " << k.t0 << " " << k.heat;
      EXPECT_GE(piece.warmer, t) << k.layer << " " << k.t0 << " " << k.heat;
      const double span = std::min(piece.warmer, piece.colder + 1.0) - piece.colder;
      for (const double x : {0.0, 0.3, 1.0}) {
        const double at = piece.colder + x * span;
        e.LiquidFractionAt(k.layer, at, k.theta, onCurve, slope);
        EXPECT_NEAR(piece.liquid + piece.slope * (at - piece.at), onCurve, 1e-12)
            << k.layer << " " << k.t0 << " " << k.heat << " at " << at;
      }
    }
  }
}

// A layer whose split of ice and water lies off its curve (it holds more or less water than
// the curve gives at its temperature) shares the heat from the split it holds: it ends on the
// curve with the heat booked exactly, whichever side of the tables' end the root lies on.
TEST_F(SoilLookupTest, HeatTakenUpFromASplitOffTheCurve) {
  const VanGenuchten snow{"snow", 0.9, 0.0, 5.0, 2.0};  // a shallow curve: 1.6 % liquid at -10 degC
  SoilTableEntry e = Make(snow, kLoam);
  for (int layer = 0; layer <= e.LayerCount; ++layer) e.BuildFreezingTables(layer, 1.22);
  struct Case {
    double t0, liquid0, sensible, heat;
  };
  const double latent = 0.9 * 334000.0 * 1000.0;
  for (const Case& k : {Case{-2, 0, 5e5, 1000}, Case{-2, 0.005, 5e5, -1e5}, Case{-0.5, 1, 2e6, 1000},
                        Case{-5, 1, 2e6, -3e6}, Case{-14, 0.5, 2e6, 1e5}, Case{-14, 0, 2e6, 1000},
                        Case{-0.05, 0, 1e6, 4e6}, Case{-3, 0.9, 1e6, 0}}) {
    for (const double guess : {k.t0, k.t0 + k.heat / k.sensible}) {
      double liquid = -1, onCurve = -1, slope = 0;
      const double t = e.TemperatureTakingUpHeat(1, 0.9, k.t0, k.liquid0, k.sensible, latent, k.heat, guess, liquid);
      e.LiquidFractionAt(1, t, 0.9, onCurve, slope);
      EXPECT_NEAR(liquid, onCurve, 1e-12) << k.t0 << " " << k.liquid0 << " " << k.heat;
      EXPECT_NEAR(k.sensible * (t - k.t0) + latent * (onCurve - k.liquid0), k.heat, 1e-8 * latent)
          << k.t0 << " " << k.liquid0 << " " << k.heat << " " << guess << ": ends at " << t;
    }
  }
}

TEST_F(SoilLookupTest, FrozenConductivitiesBlendTowardsTheFrozenSoil) {
  SoilTableEntry e = Make(kLoam, kLoam, " KMinFrozenSoil = 1e-12;\n");
  ASSERT_NEAR(e.LogKMinFrozenSoil, std::log(1e-12), 1e-12);
  const double ksat = e.ksat[1];
  const double lnK = std::log(ksat);
  const double lnMin = e.LogKMinFrozenSoil;
  // Per layer: liquid fraction, water content, numerator, denominator, expected conductivity.
  const struct {
    double f, theta, num, den, expected;
  } cases[] = {
      {1.0, 0.43, 1, 1, std::exp(0.999 * lnK + 0.001 * lnMin)},  // w = 0 counts as 0.001
      {0.0, 0.43, 1, 1, std::exp(lnMin)},                        // all ice: the frozen soil's
      {0.5, 0.43, 1, 2, std::exp(0.75 * lnK + 0.25 * lnMin)},    // w = 0.5 x 0.5
      {0.5, 0.43, 3, 1, std::exp(lnMin)},                        // w = 1.5 counts as 1
      {0.5, 0.43, 0, 0, std::exp(0.999 * lnK + 0.001 * lnMin)},  // 0/0: not above 0
      // residual water content: relative conductivity 0, K at its floor 1e-23
      {0.5, 0.078, 1, 2, std::exp(0.75 * std::log(1e-23) + 0.25 * lnMin)},
  };
  for (const auto& c : cases) {
    std::vector<double> out(5, -7), f(5, c.f), theta(5, c.theta), num(5, c.num), den(5, c.den);
    e.FrozenConductivities(out.data(), f.data(), theta.data(), num.data(), den.data());
    for (int i = 1; i <= 4; ++i) EXPECT_NEAR(out[i] / c.expected, 1.0, 1e-12) << c.f << " " << c.num << "/" << c.den;
    EXPECT_EQ(out[0], -7);
  }
  // Without liquid fractions the layers' ksat.
  std::vector<double> out(5, -7), theta(5, 0.2);
  e.FrozenConductivities(out.data(), nullptr, theta.data(), nullptr, nullptr);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(out[i], e.ksat[i]);
}

TEST_F(SoilLookupTest, HeatCapacities) {
  EXPECT_EQ(SoilTableEntry::IceHeatCapacity(-10, 2090, 1940), 2015);
  EXPECT_EQ(SoilTableEntry::IceHeatCapacity(-25, 2090, 1940), 1940);
  EXPECT_EQ(SoilTableEntry::IceHeatCapacity(-20, 2090, 1940), 1940);
  EXPECT_EQ(SoilTableEntry::IceHeatCapacity(0, 2090, 1940), 2090);
  EXPECT_EQ(SoilTableEntry::IceHeatCapacity(4, 2090, 1940), 2090);

  const SoilTableEntry e = Make(kLoam, kLoam, " DryDensity = 1500 1600;\n DryHeatCapacity = 800;\n");
  const int offset = 2;
  std::vector<double> t{0, 0, 0, -10, 5, -30, -10}, f{0, 0, 0, 0.4, 1, 0, 0.4};
  std::vector<double> theta{0, 0, 0, 0.3, 0.3, 0.2, 0.3}, extra{0, 0, 0, 7, 0, 0, 0}, out(7, -1);
  e.HeatCapacities(offset, t.data(), out.data(), f.data(), extra.data(), 1000, 4187, 2090, 1940, theta.data());
  EXPECT_DOUBLE_EQ(out[3], 1000 * 0.3 * (0.4 * 4187 + 0.6 * 2015) + 1500 * 800 + 7);  // 2 065 147
  EXPECT_DOUBLE_EQ(out[3], 2065147);
  EXPECT_DOUBLE_EQ(out[4], 1000 * 0.3 * 4187 + 1500 * 800);
  EXPECT_DOUBLE_EQ(out[5], 1000 * 0.2 * 1940 + 1600 * 800);
  EXPECT_DOUBLE_EQ(out[6], 1000 * 0.3 * (0.4 * 4187 + 0.6 * 2015) + 1600 * 800);
  EXPECT_EQ(out[2], -1);
  // One layer as the heat model asks for it: the same value, and no dry part for a layer beyond
  // the type's thermal values (a column deeper than its type's layers takes the last one).
  EXPECT_EQ(e.HeatCapacityAt(1, -10, 0.4, 0.3, 7, 1000, 4187, 2090, 1940), out[3]);
  EXPECT_DOUBLE_EQ(e.HeatCapacityAt(99, 5, 1, 0.3, 0, 1000, 4187, 2090, 1940), 1000 * 0.3 * 4187);
}

TEST_F(SoilLookupTest, ThreadsGetTheSameAnswersAsOneThread) {
  SoilTableEntry e = Make(kLoam, kClay);
  for (int layer = 0; layer <= e.LayerCount; ++layer) e.BuildFreezingTables(layer, 1.22);
  const int cells = 4000;
  std::vector<double> serial(4 * cells), parallel(4 * cells);
  const auto work = [&](int c, double* out) {
    const int layer = 1 + c % 4;
    const double theta = 0.06 + 0.37 * c / cells;
    out[0] = e.SuctionFromWaterContent(layer, theta);
    out[1] = e.RelativeConductivityFromWaterContent(layer, theta, 0.4);
    out[2] = e.WaterContentFromSuction(layer, 0.01 * c);
    double temperature[5] = {0, -0.01 * (c % 900), -0.3, 0.5, -2}, water[5] = {0, theta, theta, theta, theta};
    double liquid[5], slope[5];
    e.LiquidFractions(0, liquid, slope, temperature, water);
    out[3] = liquid[1];
  };
  for (int c = 0; c < cells; ++c) work(c, &serial[4 * c]);
#pragma omp parallel for schedule(runtime) num_threads(4)
  for (int c = 0; c < cells; ++c) work(c, &parallel[4 * c]);
  EXPECT_EQ(serial, parallel);
}

// The look-ups' bisections written out plainly, to hold the fast ones against: the same
// bracket for every value, whatever the table holds.
int PlainBracket(const SoilTableEntry::HeadTable& table, double value, bool rising) {
  int low = 1, high = SoilTableEntry::kTableSize;
  while (high - low > 1) {
    const int middle = (low + high) / 2;
    if (rising ? value <= table[middle] : value >= table[middle]) {
      high = middle;
    } else {
      low = middle;
    }
  }
  return low;
}

double PlainSuction(const SoilTableEntry& e, int layer, double theta) {
  const auto& retention = e.RetentionTheta[layer];
  const auto& heads = e.SuctionHeads[layer];
  if (theta <= retention[30]) return heads[30];
  if (theta >= retention[1]) return 0;
  const int k = PlainBracket(retention, theta, false);
  const double w = (theta - retention[k + 1]) / (retention[k] - retention[k + 1]);
  return w * heads[k] + (1 - w) * heads[k + 1];
}

double PlainRelative(const SoilTableEntry& e, int layer, double theta) {
  const auto& abscissa = e.ConductivityTheta[layer];
  const auto& relative = e.RelativeConductivity[layer];
  if (theta < abscissa[30]) return relative[30];
  if (theta >= abscissa[1]) return 1;
  const int k = PlainBracket(abscissa, theta, false);
  const double w = (theta - abscissa[k + 1]) / (abscissa[k] - abscissa[k + 1]);
  return w * relative[k] + (1 - w) * relative[k + 1];
}

double PlainWaterContent(const SoilTableEntry& e, int layer, double head) {
  const auto& retention = e.RetentionTheta[layer];
  const auto& heads = e.SuctionHeads[layer];
  if (head >= heads[30]) return retention[30];
  if (head <= 0) return retention[1];
  const int k = PlainBracket(heads, head, true);
  if (heads[k + 1] - heads[k] < 0.001) return retention[k];
  const double w = (head - heads[k]) / (heads[k + 1] - heads[k]);
  return w * retention[k + 1] + (1 - w) * retention[k];
}

// Bit for bit, NaN for NaN.
bool Same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }

TEST_F(SoilLookupTest, LookUpsGiveThePlainBisectionsResultsBitForBit) {
  SoilTableEntry e = Make(kSand, kClay);
  // Layer 2: a plateau of equal water contents and equal heads inside the tables, which the
  // bisections must step over as the plain ones do; layer 4 a table out of order.
  for (int k : {12, 13, 14}) {
    e.RetentionTheta[2][k] = e.RetentionTheta[2][11];
    e.ConductivityTheta[2][k] = e.ConductivityTheta[2][11];
  }
  e.SuctionHeads[2][20] = e.SuctionHeads[2][19];
  std::swap(e.RetentionTheta[4][7], e.RetentionTheta[4][8]);
  std::swap(e.ConductivityTheta[4][20], e.ConductivityTheta[4][21]);
  for (int layer : {2, 4}) e.UpdateTableShapes(layer);
  for (int layer = 0; layer <= 4; ++layer) {
    std::vector<double> contents = {std::nan(""), -1, 0, 1, 2}, heads = {std::nan(""), -1, 0, 1e-4, 300};
    for (int k = 1; k <= 30; ++k) {
      for (const double v : {e.RetentionTheta[layer][k], e.ConductivityTheta[layer][k]}) {
        contents.insert(contents.end(), {v, std::nextafter(v, 0.0), std::nextafter(v, 1.0)});
      }
      const double h = e.SuctionHeads[layer][k];
      heads.insert(heads.end(), {h, std::nextafter(h, 0.0), std::nextafter(h, 1e3)});
      if (k < 30) {
        for (double f = 0.05; f < 1; f += 0.1) {
          contents.push_back(e.RetentionTheta[layer][k] +
                             f * (e.RetentionTheta[layer][k + 1] - e.RetentionTheta[layer][k]));
          heads.push_back(h + f * (e.SuctionHeads[layer][k + 1] - h));
        }
      }
    }
    for (const double theta : contents) {
      EXPECT_TRUE(Same(e.SuctionFromWaterContent(layer, theta), PlainSuction(e, layer, theta)))
          << layer << " " << theta;
      EXPECT_TRUE(Same(e.RelativeConductivityFromWaterContent(layer, theta, theta), PlainRelative(e, layer, theta)))
          << layer << " " << theta;
    }
    for (const double head : heads) {
      EXPECT_TRUE(Same(e.WaterContentFromSuction(layer, head), PlainWaterContent(e, layer, head)))
          << layer << " " << head;
    }
    // Only the table out of order does not fall; the plateaus do not count against falling.
    EXPECT_EQ(e.RetentionFalls(layer), layer != 4) << layer;
    EXPECT_EQ(e.ConductivityFalls(layer), layer != 4) << layer;
    EXPECT_EQ(e.ShapesOf(layer).retentionFalls, layer != 4) << layer;
    EXPECT_EQ(e.ShapesOf(layer).conductivityFalls, layer != 4) << layer;
    EXPECT_TRUE(Same(e.FieldCapacityOf(layer), PlainWaterContent(e, layer, 3.45))) << layer;
    if (layer == 4) continue;
    // The searches from an earlier bracket, whichever it was: still the plain results, and the
    // bracket left behind is the plain bisection's.
    for (const double theta : contents) {
      for (int start = 1; start < SoilTableEntry::kTableSize; ++start) {
        int bracket = start;
        EXPECT_TRUE(Same(e.SuctionFromWaterContentNear(layer, theta, bracket), PlainSuction(e, layer, theta)))
            << layer << " " << theta << " from " << start;
        const bool inside = !(theta <= e.RetentionTheta[layer][30]) && !(theta >= e.RetentionTheta[layer][1]);
        EXPECT_EQ(bracket, inside ? PlainBracket(e.RetentionTheta[layer], theta, false) : start)
            << layer << " " << theta;
        bracket = start;
        EXPECT_TRUE(Same(e.RelativeConductivityNear(layer, theta, bracket), PlainRelative(e, layer, theta)))
            << layer << " " << theta << " from " << start;
      }
    }
  }
}

TEST_F(SoilLookupTest, SuctionFallsWithWaterOnlyForOrderedTablesOfHeadsFromZeroUp) {
  SoilTableEntry e = Make(kSand, kClay);
  EXPECT_TRUE(e.SuctionFallsWithWater(1));
  e.SuctionHeads[1][20] = e.SuctionHeads[1][19];  // a plateau of heads still falls
  EXPECT_TRUE(e.SuctionFallsWithWater(1));
  e.SuctionHeads[1][21] = e.SuctionHeads[1][18];  // heads out of order
  EXPECT_FALSE(e.SuctionFallsWithWater(1));
  std::swap(e.RetentionTheta[2][7], e.RetentionTheta[2][8]);  // water contents out of order
  EXPECT_FALSE(e.SuctionFallsWithWater(2));
  e.SuctionHeads[3][1] = -1e-9;  // a negative suction
  EXPECT_FALSE(e.SuctionFallsWithWater(3));
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

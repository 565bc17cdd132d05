#include "soil/column_kernels.h"

#include <gtest/gtest.h>

#include <cmath>

#include "soil/column_fixture.h"
#include "soil/column_work.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::kClay;
using test::kLoam;
using test::kSand;
using test::kSiltLoam;

class ColumnKernelTest : public testing::Test {
 protected:
  // A work column loaded from the soil, with the test column's heights and water contents.
  ColumnWork Work(const SoilTableEntry& soil, test::TestColumn& c) {
    ColumnWork w(c.Layers());
    w.LoadSoil(soil);
    for (int l = 0; l <= c.Layers(); ++l) {
      w.theta[l] = w.theta0[l] = w.thetaBar[l] = c.theta[l];
      w.geodetic[l] = c.geodetic[l];
      w.heads[l] = c.heads[l];
    }
    return w;
  }
  test::SoilFactory soils;
};

TEST_F(ColumnKernelTest, RootWeightsFollowDepthAndCoverTheRootedPartOnly) {
  // Three 0.1 m layers, roots to 0.25 m, RootDist 0: raw weights (p/R)(1 - d/R) are
  // 0.32, 0.16 and 0.02 (the last layer rooted over 0.05 m), so 0.64, 0.32, 0.04.
  const SoilTableEntry soil = soils.Make(kLoam, 3, 0.1);
  test::TestColumn c(soil, 3, 0.3);
  ColumnWork w = Work(soil, c);
  VegetationParameters stress;
  VegetationInput veg;
  veg.landuse = &stress;
  veg.rootDepth = 0.25;
  veg.cover = 1;
  veg.potTranspiration = 1e-7;
  stress.hReduDry = 3.45;
  stress.tReduWet = 1;
  double E = 0;
  const int n = DistributeRootUptake(soil, veg, E, 3600, 3, w);
  EXPECT_EQ(n, 3);
  const double weights[] = {0, 0.64, 0.32, 0.04};
  const double shares[] = {0, 0.4, 0.4, 0.2};
  for (int l = 1; l <= 3; ++l) {
    EXPECT_NEAR(w.rootWeights[l], weights[l], 1e-6) << l;
    EXPECT_NEAR(w.rootShares[l], shares[l], 1e-4) << l;
    EXPECT_NEAR(w.uptake[l], 1e-7 * weights[l], 1e-13) << l;
  }
  EXPECT_NEAR(w.withdrawal[1] + w.withdrawal[2] + w.withdrawal[3], 1e-7, 1e-15);
  EXPECT_DOUBLE_EQ(E, 0);
}

TEST_F(ColumnKernelTest, WaterStressWithholdsUptakeAndShiftsItDownward) {
  // Loam, theta_res 0.078 above the driest table value: theta_c = (2 theta_r + theta_s) / 3 =
  // 0.195333. Halfway between theta_r and theta_c, half the share is withheld.
  const SoilTableEntry soil = soils.Make(kLoam, 3, 0.1);
  const double thetaC = (2 * 0.078 + 0.43) / 3;
  struct Case {
    const char* what;
    double theta1, tReduWet, limitReduWet;
    int groundwaterLayer;
    double uptake1, uptake2, unmet;
  } cases[] = {
      // One rooted layer: the withheld half is unmet and joins the evaporation demand.
      {"dry, half withheld", 0.078 + 0.5 * (thetaC - 0.078), 1, 0, 3, 0.5, 0, 0.5},
      {"below theta_r: all withheld", 0.05, 1, 0, 3, 0, 0, 1},
      {"wet with LimitReduWet 0 at saturation", 0.43, 0.8, 0, 3, 0, 0, 1},
      {"wet halfway: r = 0.5", 0.43 * 0.9, 0.8, 0, 3, 0.5, 0, 0.5},
  };
  for (const Case& k : cases) {
    test::TestColumn c(soil, 3, 0.3);
    c.theta[1] = k.theta1;
    ColumnWork w = Work(soil, c);
    VegetationParameters stress;
  VegetationInput veg;
  veg.landuse = &stress;
    veg.rootDepth = 0.1;  // one rooted layer
    veg.cover = 1;
    veg.potTranspiration = 1e-7;
    stress.hReduDry = 150;
    stress.tReduWet = k.tReduWet;
    stress.limitReduWet = k.limitReduWet;
    double E = 0;
    DistributeRootUptake(soil, veg, E, 3600, k.groundwaterLayer, w);
    EXPECT_NEAR(w.uptake[1], k.uptake1 * 1e-7, 1e-12) << k.what;
    // Unmet uptake becomes evaporation demand, taken (in part) from layer 1 again.
    EXPECT_NEAR(E + w.evaporation[1], k.unmet * 1e-7, 1e-12) << k.what;
  }

  // Two rooted layers above the groundwater layer: the dry first layer's share moves to the
  // second (at most tripling it); what exceeds twice the second's weight is unmet.
  test::TestColumn c(soil, 3, 0.3);
  c.theta[1] = 0.05;
  ColumnWork w = Work(soil, c);
  VegetationParameters stress;
  VegetationInput veg;
  veg.landuse = &stress;
  veg.rootDepth = 0.2;
  veg.cover = 1;
  veg.potTranspiration = 1e-7;
  stress.hReduDry = 150;
  stress.tReduWet = 1;
  double E = 0;
  DistributeRootUptake(soil, veg, E, 3600, 3, w);
  // Raw weights 0.375 and 0.125 (normalised 0.75, 0.25): 0.75 > 2 x 0.25, so layer 2 takes
  // 3 x 0.25 and 0.25 is unmet.
  EXPECT_NEAR(w.uptake[1], 0, 1e-15);
  EXPECT_NEAR(w.uptake[2], 0.75e-7, 1e-12);
  EXPECT_NEAR(E + w.evaporation[1], 0.25e-7, 1e-12);
}

TEST_F(ColumnKernelTest, SoilEvaporationFollowsRelativeSaturation) {
  // e = E (1 - ((theta_s - theta) / theta_s)^2), from layer 1 only (EvapMaxDepth = 0.1 m).
  const SoilTableEntry soil = soils.Make(kLoam, 3, 0.1);
  test::TestColumn c(soil, 3, 0.3);
  ColumnWork w = Work(soil, c);
  VegetationParameters stress;
  VegetationInput veg;
  veg.landuse = &stress;
  veg.rootDepth = 0.1;
  stress.hReduDry = 3.45;
  stress.tReduWet = 1;
  double E = 1e-7;
  DistributeRootUptake(soil, veg, E, 3600, 3, w);
  const double rel = (0.43 - 0.3) / 0.43;
  EXPECT_NEAR(w.evaporation[1], 1e-7 * (1 - rel * rel), 1e-15);
  EXPECT_EQ(w.evaporation[2], 0);
  EXPECT_NEAR(E, 1e-7 * rel * rel, 1e-15);
  EXPECT_NEAR(w.withdrawal[0], w.evaporation[1], 1e-20);
}

TEST_F(ColumnKernelTest, MacroporesTakeOnlyTheInputAboveTheThreshold) {
  // Threshold 1 mm/h, capacity 5 mm/h, macropores to 0.25 m: layers 1 and 2 (middles at
  // 0.05 and 0.15 m); the flow fills the deepest first.
  const SoilTableEntry soil =
      soils.Make(kLoam, 4, 0.1, " PMacroThresh = 1;\n MacroCapacity = 5;\n MacroDepth = 0.25;\n CapacityRedu = 1;\n");
  const double mmPerHour = 1.0 / 3600000;
  for (const double input : {0.5, 1.0}) {  // at or below the threshold: nothing
    test::TestColumn c(soil, 4, 0.2);
    ColumnWork w = Work(soil, c);
    double rate = input * mmPerHour;
    EXPECT_EQ(ComputeMacroporeInfiltration(rate, soil, 3600, w), 0);
    EXPECT_EQ(rate, input * mmPerHour);
    EXPECT_EQ(w.theta[2], 0.2);
  }
  test::TestColumn c(soil, 4, 0.2);
  ColumnWork w = Work(soil, c);
  double rate = 10 * mmPerHour;
  const double mm = ComputeMacroporeInfiltration(rate, soil, 3600, w);
  EXPECT_NEAR(mm, 5, 1e-9);                           // min(capacity, 10 - 1) for one hour
  EXPECT_NEAR(rate, 5 * mmPerHour, 1e-15);            // the input loses what the macropores took
  EXPECT_NEAR(w.theta[2], 0.2 + 0.005 / 0.1, 1e-12);  // 5 mm into 0.1 m
  EXPECT_EQ(w.theta[1], 0.2);
  EXPECT_EQ(w.theta[3], 0.2);
}

TEST_F(ColumnKernelTest, MacroporeCapacityShrinksWithTheDepthOfTheLayerMiddle) {
  // CapacityRedu 0.5 per metre: the capacity of a layer is 5 mm/h x 0.5^(depth of its middle).
  // Macropores to 0.35 m: layers 1-3 (middles 0.05, 0.15, 0.25 m). The 5 mm/h fill the deepest
  // first, up to its capacity; the rest goes one layer up.
  const SoilTableEntry soil =
      soils.Make(kLoam, 4, 0.1, " PMacroThresh = 1;\n MacroCapacity = 5;\n MacroDepth = 0.35;\n CapacityRedu = 0.5;\n");
  const double mmPerHour = 1.0 / 3600000;
  test::TestColumn c(soil, 4, 0.2);
  ColumnWork w = Work(soil, c);
  double rate = 10 * mmPerHour;
  EXPECT_NEAR(ComputeMacroporeInfiltration(rate, soil, 3600, w), 5, 1e-9);
  const double cap3 = 5 * std::pow(0.5, 0.25);
  EXPECT_NEAR(w.macroCapacity[1], 5 * std::pow(0.5, 0.05) * mmPerHour, 1e-18);
  EXPECT_NEAR(w.macroCapacity[2], 5 * std::pow(0.5, 0.15) * mmPerHour, 1e-18);
  EXPECT_NEAR(w.macroCapacity[3], cap3 * mmPerHour, 1e-18);
  EXPECT_NEAR(w.macroInflow[3], cap3 * mmPerHour, 1e-18);
  EXPECT_NEAR(w.macroInflow[2], (5 - cap3) * mmPerHour, 1e-18);
  EXPECT_EQ(w.macroInflow[1], 0);
  EXPECT_NEAR(w.theta[3], 0.2 + cap3 / 1000 / 0.1, 1e-12);
  EXPECT_NEAR(w.theta[2], 0.2 + (5 - cap3) / 1000 / 0.1, 1e-12);
  EXPECT_EQ(w.theta[4], 0.2);
}

TEST_F(ColumnKernelTest, RiverInfiltrationIsLimitedByTheDischargeOfTheSubstep) {
  const SoilTableEntry soil = soils.Make(kLoam, 5, 0.2);
  double discharge = 1, level = 2;  // A = discharge / level = 0.5
  int zoneIndexOfCode[3] = {0, 2, 1};
  struct Case {
    const char* what;
    int interaction;
    double link, taken, expected;
  } cases[] = {
      // Q = W Kc ((z_b + A/W) - H[k]) cellsize = 2 x 1e-5 x 0.65 x 100 = 1.3e-3 m3/s.
      {"free intake", 2, 1, 0, 1.3e-3 / 1e4}, {"limited by discharge minus what was taken", 2, 1, 1 - 5e-4, 5e-4 / 1e4},
      {"interaction 1: none", 1, 1, 0, 0},    {"no link: none", 2, 0, 0, 0},
      {"unknown link: none", 2, 3, 0, 0},
  };
  for (const Case& k : cases) {
    double taken = k.taken;
    // The routed flow: water, then the concentration of tracers 1 and 2.
    const double flow[3] = {7.0, 0.25, 3.5};
    RiverRecordView records[3];
    records[1] = {&discharge, &level, &taken, flow, 3};
    records[2] = records[1];
    ColumnSettings s = test::MakeSettings(5);
    s.groundwaterFlowModel = true;
    s.surfaceWaterInteraction = k.interaction;
    s.riverRecords = records;
    s.zoneIndexOfCode = zoneIndexOfCode;
    s.maxSubbasinCode = 2;
    test::TestColumn c(soil, 5, 0.3);
    c.cell.riverDepth = 0.5;  // bed in layer 3
    c.cell.riverWidth = 2;
    c.cell.kolmation = 1e-5;
    c.cell.riverLink = k.link;
    c.cell.groundwaterDistance = -0.9;  // below the bed at 99.5 m
    ColumnWork w = Work(soil, c);
    w.heads[3] = 99.1;
    double inf = -1, exf = -1;
    RiverExchange(s, c.cell, 3600, 5, w, inf, exf);
    EXPECT_NEAR(inf, k.expected, 1e-15) << k.what;
    EXPECT_EQ(exf, 0) << k.what;
    EXPECT_NEAR(w.inf[3], k.expected, 1e-15) << k.what;  // the bed layer has room for all
    EXPECT_EQ(taken, k.taken) << k.what;                 // booking is the solver's
    // The water taken in carries the river's tracer concentrations; no intake, none.
    EXPECT_EQ(RiverTracerConcentration(s, c.cell, w, 1), k.expected > 0 ? 0.25 : 0.0) << k.what;
    EXPECT_EQ(RiverTracerConcentration(s, c.cell, w, 2), k.expected > 0 ? 3.5 : 0.0) << k.what;
    EXPECT_EQ(RiverTracerConcentration(s, c.cell, w, 3), 0.0) << k.what;  // beyond the components
  }
}

TEST_F(ColumnKernelTest, MeanThetaBetweenDepths) {
  const double dz[] = {0, 0.1, 0.1, 0.1};
  const double theta[] = {0, 0.2, 0.3, 0.4};
  const double thetaS[] = {0, 0.43, 0.43, 0.43};
  struct Case {
    int mode;
    double z1, z2, expected;
  } cases[] = {
      {1, 0, 9999, 0.09},                        // whole profile, m of water
      {0, 0, 9999, 0.9 / 0.43 / 3},              // mean relative saturation
      {1, 0.05, 0.15, 0.05 * 0.2 + 0.05 * 0.3},  // across a boundary
      {1, 0, 5, 0.09},                           // capped at the profile depth
      {0, 0.11, 0.19, 0.3 / 0.43},               // inside one layer
      {1, 0.11, 0.19, 0.3 * 0.08},
      {0, 0, 0, kColumnNodata},
      {0, -0.001, 0.1, kColumnNodata},
      {0, 0.1, 0.1 + 1e-9, 1.0},
  };
  for (const Case& k : cases) {
    EXPECT_NEAR(MeanThetaBetweenDepths(3, dz, theta, thetaS, k.mode, k.z1, k.z2), k.expected, 1e-7)
        << k.mode << " " << k.z1 << " " << k.z2;
  }
}

TEST_F(ColumnKernelTest, MaxPumpingCountsTheLayersAboveTheDeepest) {
  const SoilTableEntry soil = soils.Make(kLoam, 3, 0.1);
  const double fc = soil.WaterContentFromSuction(1, 3.45);
  const double theta[] = {0, 0.3, 0.3, 0.3};
  EXPECT_NEAR(ComputeMaxPumping(soil, theta, 1), 2 * 100 * (0.43 - fc), 1e-9);
  EXPECT_NEAR(ComputeMaxPumping(soil, theta, 2), 100 * (0.43 - fc), 1e-9);
  EXPECT_EQ(ComputeMaxPumping(soil, theta, 3), 0);
}

TEST(GreenAmpt, ChowMaidmentMaysExample441) {
  // Silt loam, ponded: K 0.65 cm/h, psi 16.7 cm, delta theta = (1 - 0.30) x 0.486 = 0.3402;
  // after 1 h F = 3.17 cm and f = 1.81 cm/h (3.1672 and 1.8160 from the closed form).
  double rate = 0;
  const double F = GreenAmptInfiltration(0.65 / 100 / 3600, 0.167, (1 - 0.30) * 0.486, 3600, rate);
  EXPECT_NEAR(F * 100, 3.17, 0.01);
  EXPECT_NEAR(rate * 100 * 3600, 1.81, 0.01);
  EXPECT_NEAR(F * 100, 3.1672, 1e-4);
  EXPECT_NEAR(rate * 100 * 3600, 1.8160, 1e-4);
  // No suction: F = K t.
  EXPECT_NEAR(GreenAmptInfiltration(1e-6, 0, 0.3, 100, rate), 1e-4, 1e-18);
}

TEST(CarselParrish, LayerLookupsReproduceVanGenuchtenMualemWithinTableError) {
  // theta(h) and K(h) rows of loam, sand, silt loam and clay; K in cm/d. The tables hold 30
  // heads, with linear interpolation in theta and in k_r between them: the largest errors are
  // 0.0022 in theta and 0.104 decades (a factor 1.27) in K.
  test::SoilFactory soils;
  const struct Row {
    test::SoilKind soil;
    double headCm, theta, k;
  } rows[] = {
      {kLoam, 10, 0.407389, 5.377413},    {kLoam, 100, 0.242132, 3.392252e-2},     {kLoam, 330, 0.165377, 6.903388e-4},
      {kSand, 10, 0.214344, 1.512645e+1}, {kSiltLoam, 100, 0.329688, 7.036223e-2}, {kClay, 100, 0.365437, 2.018681e-2},
  };
  double worstTheta = 0, worstK = 0;
  for (const Row& r : rows) {
    const SoilTableEntry soil = soils.Make(r.soil, 1, 0.1);
    const double theta = soil.WaterContentFromSuction(1, r.headCm / 100);
    const double k = soil.ksat[1] * soil.RelativeConductivityFromWaterContent(1, theta, theta) * 100 * 86400;
    const double thetaError = std::fabs(theta - r.theta);
    const double kError = std::fabs(std::log10(k / r.k));
    worstTheta = std::max(worstTheta, thetaError);
    worstK = std::max(worstK, kError);
    EXPECT_LT(thetaError, 0.005) << r.soil.name << " " << r.headCm;
    EXPECT_LT(kError, 0.15) << r.soil.name << " " << r.headCm << ": " << k << " vs " << r.k;
  }
  std::printf("largest error: theta %.4f, K %.3f decades\n", worstTheta, worstK);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

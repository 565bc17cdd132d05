// The Penman-Monteith layer kernel: its worked values, the radiation passed down the
// layers, and the reference evapotranspiration of FAO Irrigation and Drainage Paper 56.
#include "evaporation/penman_monteith.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

TEST(PenmanMonteith, SaturationVapourPressureAndResistances) {
  EXPECT_NEAR(SaturationVapourPressure(0.0), 6.1078, 1e-4);
  EXPECT_NEAR(SaturationVapourPressure(20.0), 23.380, 1e-3);

  const struct {
    double lai, cover, rsc;
    bool daylight, water;
    double rc;
  } canopy[] = {
      {3, 1, 50, true, false, 63.78},    // 50 / (1 - 0.6³)
      {3, 1, 50, false, false, 833.33},  // 1 / (0.0004 · 3): stomata closed at night
      {3, 1, 50, false, true, 63.78},    // water keeps the daylight form
      {0, 1, 100, true, false, 2500.0},  // no leaves
      {3, 0, 100, true, false, 2500.0},  // no cover
      {3, 1, 0, true, false, 0.0},       // no canopy limit
      {0, 1, 0, false, false, 0.0},
  };
  for (const auto& c : canopy) {
    EXPECT_NEAR(CanopyResistance(c.lai, c.cover, c.rsc, c.daylight, c.water), c.rc, 0.01)
        << c.lai << " " << c.cover << " " << c.rsc << " " << c.daylight;
  }
  EXPECT_NEAR(AerodynamicResistance(0.1, 2.0), 4.72 * std::pow(std::log(200.0), 2) / 2.08, 1e-9);
  EXPECT_NEAR(AerodynamicResistance(0.1, 2.0), 63.70, 0.01);
  EXPECT_NEAR(AerodynamicResistance(2.5, 2.0), 12.02, 0.01);
}

PenmanMonteithAir DayAir() {
  PenmanMonteithAir air;
  air.temperature = 20;
  air.share = 0.6;
  air.stepMinutes = 1440;
  air.pressure = 1000;
  air.vapourPressure = 12;
  air.wind = 2;
  air.sunshine = 0.5;
  air.netShortwave = 4000;
  air.diffuseFraction = 0.2;
  return air;
}

TEST(PenmanMonteith, RadiationPassesDownTheLayers) {
  PenmanMonteithLayer top;
  top.layer = 1;
  top.leafAreaIndex = 4;
  top.cover = 0.8;
  top.canopyResistance = 60;
  top.interceptionResistance = 0;
  top.roughnessLength = 1.0;
  top.soilResistance = 200;
  top.lowest = false;
  PenmanMonteithLayer lower = top;
  lower.layer = 2;
  lower.leafAreaIndex = 2;
  lower.roughnessLength = 0.1;
  lower.lowest = true;

  // Night, top layer, global radiation: only the longwave loss, nothing handed down.
  PenmanMonteithColumn column;
  PenmanMonteithAir night = DayAir();
  night.share = 0.4;
  const PenmanMonteithRates n1 = PenmanMonteithLayerRates(top, night, StepPart::kNight, 0, column);
  EXPECT_EQ(column.nightBudget, 0.0);
  EXPECT_EQ(n1.soilEvaporation, 0.0);
  const double ra = column.topResistance;
  EXPECT_NEAR(ra, AerodynamicResistance(1.0, 2.0), 1e-12);
  // The lower layer adds the leaf area above to the resistance and absorbs nothing at night.
  const PenmanMonteithRates n2 = PenmanMonteithLayerRates(lower, night, StepPart::kNight, 4, column);
  const double es = SaturationVapourPressure(20);
  const double P = 25029 * std::exp(17.26 * 20 / 257.3) / (257.3 * 257.3) / (1.6158 * 1000 / (2500.8 - 2.372 * 20));
  const double ra2 = 10 * 4 + ra;
  const double A = 0.4 * 1440 * 60 * 0.216876 * (es - 12) / 293.15 / ra2;
  EXPECT_NEAR(n2.soilEvaporation, A / (P + 1 + 200 / ra2), 1e-12);
  EXPECT_NEAR(n2.transpiration, A / (P + 1 + CanopyResistance(2, 0.8, 60, false, false) / ra2), 1e-12);

  // Daylight: the top layer takes G (1 - e^(-kx LAI)) of the net radiation, the rest goes down.
  PenmanMonteithColumn day;
  PenmanMonteithAir air = DayAir();
  PenmanMonteithLayerRates(top, air, StepPart::kDaylight, 0, day);
  const double Lv = 694.67 - 0.6589 * 20;
  const double Rl = 0.6 * 5.67e-8 * 24 * std::pow(293.15, 4) * (0.48 - 0.065 * std::sqrt(12.0)) * (0.2 + 0.8 * 0.5);
  const double Rn = (4000 - Rl) * 0.9 / Lv;
  const double absorbed = 0.8 * (1 - std::exp(-0.3 * 4));
  EXPECT_NEAR(day.dayBudget, Rn * (1 - absorbed), 1e-12);
  const double Q = day.dayBudget;
  const PenmanMonteithRates d2 = PenmanMonteithLayerRates(lower, air, StepPart::kDaylight, 4, day);
  const double absorbed2 = 0.8 * (1 - std::exp(-0.3 * 2));
  EXPECT_NEAR(day.dayBudget, Q * (1 - absorbed2), 1e-12);
  const double A2 = 0.6 * 1440 * 60 * 0.216876 * (es - 12) / 293.15 / ra2;
  EXPECT_NEAR(d2.soilEvaporation, (A2 + P * day.dayBudget) / (P + 1 + 200 / ra2), 1e-12);
  EXPECT_NEAR(d2.interception, (A2 + P * Q * absorbed2) / (P + 1), 1e-12);
}

TEST(PenmanMonteith, NetRadiationAndOpenWater) {
  PenmanMonteithLayer layer;
  layer.leafAreaIndex = 3;
  layer.cover = 1;
  layer.canopyResistance = 50;
  layer.soilResistance = 100;
  layer.roughnessLength = 0.05;
  PenmanMonteithAir air = DayAir();
  air.netRadiationInput = true;
  air.netRadiation = 3000;
  // Each part starts from the whole net radiation, without the 0.9 factor or a longwave term.
  PenmanMonteithColumn a, b;
  PenmanMonteithLayerRates(layer, air, StepPart::kDaylight, 0, a);
  PenmanMonteithLayerRates(layer, air, StepPart::kNight, 0, b);
  const double Rn = 3000 / (694.67 - 0.6589 * 20);
  EXPECT_NEAR(a.dayBudget, Rn * std::exp(-0.3 * 3), 1e-12);
  EXPECT_NEAR(b.nightBudget, a.dayBudget, 1e-12);

  // Open water: no leaves, the whole radiation evaporates, rse and rsi play no part.
  layer.water = true;
  PenmanMonteithColumn w;
  const PenmanMonteithRates water = PenmanMonteithLayerRates(layer, air, StepPart::kDaylight, 0, w);
  EXPECT_EQ(water.interception, 0.0);
  EXPECT_EQ(water.soilEvaporation, 0.0);
  const double es = SaturationVapourPressure(20);
  const double P = 25029 * std::exp(17.26 * 20 / 257.3) / (257.3 * 257.3) / (1.6158 * 1000 / (2500.8 - 2.372 * 20));
  const double ra = AerodynamicResistance(0.05, 2);
  const double A = 0.6 * 1440 * 60 * 0.216876 * (es - 12) / 293.15 / ra;
  EXPECT_NEAR(water.transpiration, (A + P * Rn) / (P + 1), 1e-12);
}

// FAO-56 reference crop as one big leaf: all net radiation is taken up by the canopy (a
// large kx · LAI), the canopy resistance is 70 s/m (rsc chosen so that the model's daylight
// form rsc / (1 - 0.6^LAI) gives 70) and ra = 208 / u2 (z0 chosen so that the model's
// resistance formula gives it). Net radiation and soil heat flux are the published ones,
// handed in as net radiation: the model's own radiation formulas are not part of FAO-56.
struct ReferenceCase {
  const char* name;
  double temperature, humidityOrVapour, wind, elevation, netRadiationMJ, stepMinutes, share;
  StepPart part;
  bool vapourGiven;
  double published, tolerance;
};

double ReferenceEvapotranspiration(const ReferenceCase& c) {
  const double lai = 2.88;  // 24 · 0.12 m
  PenmanMonteithLayer layer;
  layer.leafAreaIndex = lai;
  layer.cover = 1;
  layer.extinction = 100;
  layer.canopyResistance = 70 * (1 - std::pow(0.6, lai));
  layer.interceptionResistance = 0;
  layer.soilResistance = 1e9;
  const double ra = 208 / c.wind;
  layer.roughnessLength = 20 / std::exp(std::sqrt(ra * (0.54 * c.wind + 1) / 4.72));
  EXPECT_NEAR(AerodynamicResistance(layer.roughnessLength, c.wind), ra, 1e-9);
  PenmanMonteithAir air;
  air.temperature = c.temperature;
  air.share = c.share;
  air.stepMinutes = c.stepMinutes;
  air.pressure = StandardAirPressure(c.elevation, c.temperature);
  air.vapourPressure =
      c.vapourGiven ? c.humidityOrVapour : c.humidityOrVapour * SaturationVapourPressure(c.temperature);
  air.wind = c.wind;
  air.netRadiationInput = true;
  air.netRadiation = c.netRadiationMJ / 0.0036;  // MJ/m² in Wh/m²
  PenmanMonteithColumn column;
  return PenmanMonteithLayerRates(layer, air, c.part, 0, column).transpiration;
}

TEST(PenmanMonteith, Fao56ReferenceEvapotranspiration) {
  // Example 18 (Brussels, 6 July, daily): the model takes the saturation vapour pressure at the
  // mean temperature (19.25 hPa) where FAO-56 averages those of Tmax and Tmin (19.97 hPa); the
  // smaller deficit gives 3.76 instead of 3.88 mm (-3 %).
  // Example 19 (N'Diaye, 1 October, hourly), 14-15 h: 0.646 against 0.63 (recomputed 0.6346),
  // soil heat flux 0.1 Rn taken off the net radiation. At night (2-3 h) the model closes the
  // stomata (rc = 1 / (0.0004 LAI) = 868 s/m instead of 70): 0.002 against 0.004 mm, within
  // a hundredth of a millimetre of the published 0.0.
  const ReferenceCase cases[] = {
      {"Example 18", 16.9, 14.08624, 2.078, 100, 13.28266, 1440, 1, StepPart::kDaylight, true, 3.9, 0.05},
      {"Example 19 day", 38, 0.52, 3.3, 8, 1.779 - 0.178, 60, 1, StepPart::kDaylight, false, 0.63, 0.05},
  };
  for (const ReferenceCase& c : cases) {
    const double et0 = ReferenceEvapotranspiration(c);
    EXPECT_NEAR(et0, c.published, c.tolerance * c.published) << c.name;
  }
  EXPECT_NEAR(ReferenceEvapotranspiration(cases[0]), 3.756, 0.001);
  EXPECT_NEAR(ReferenceEvapotranspiration(cases[0]), 3.880142, 0.05 * 3.880142);
  EXPECT_NEAR(ReferenceEvapotranspiration(cases[1]), 0.6346, 0.05 * 0.6346);
  const ReferenceCase night{"Example 19 night", 28,    0.90, 1.9, 8, -0.100 + 0.050, 60, 1,
                            StepPart::kNight,   false, 0.0,  0};
  const double et0 = ReferenceEvapotranspiration(night);
  EXPECT_GE(et0, 0.0);
  EXPECT_NEAR(et0, 0.0, 0.01);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

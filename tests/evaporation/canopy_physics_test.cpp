// The snow canopy and the canopy energy balance: worked values, the mass closure of the
// canopy over random cells, and the canopy-temperature solve over a sweep of weather.
#include "evaporation/canopy_physics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "evaporation/canopy_cell_state.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// Checks the canopy formulas against worked values and then the whole cell: random cells for the
// water balance, a sweep of weather for the temperature solve. CanopyCellState carries the data
// through both steps. UpdateCanopyState takes the weather above the canopy and overwrites
// snowfall, rainfall, wind, shortwave, humidity and air temperature with their values below it, so
// a test has to save what it compares with beforehand. SolveCanopyTemperature runs on the updated
// state and reports its outcome in both its result and the cell.
TEST(CanopyPhysics, PrecipitationPhase) {
  struct Case {
    double t, t0r, transzone, snow;
  };
  // The snow share falls linearly from 1 at t0r - transzone to 0 at t0r + transzone. For t = 1.5,
  // t0r = 2 and transzone = 1 it is (3 - 1.5) / 2 = 0.75, so 4 mm split into 3 mm of snow and 1 mm
  // of rain.
  const Case cases[] = {
      {-1.0, 0.0, 1.0, 1.0}, {0.0, 0.0, 1.0, 0.5},  {1.0, 0.0, 1.0, 0.0},
      {3.0, 0.0, 1.0, 0.0},  {0.0, 0.0, 0.0, 1.0},  // at the threshold without a transition: snow
      {0.1, 0.0, 0.0, 0.0},  {1.5, 2.0, 1.0, 0.75},
  };
  for (const Case& k : cases) {
    // Both outputs start at an impossible -1, so one that is left unwritten fails the test.
    double snow = -1, rain = -1;
    PartitionPrecipitation(snow, rain, k.t, k.t0r, k.transzone, 4.0);
    EXPECT_DOUBLE_EQ(snow, 4.0 * k.snow) << k.t << " " << k.transzone;
    EXPECT_DOUBLE_EQ(rain, 4.0 * (1.0 - k.snow)) << k.t << " " << k.transzone;
  }  // Irrigation water in the precipitation stays liquid: 1 of the 4 mm, and all of 0.5 mm.
  for (const Case& k : cases) {
    double snow = -1, rain = -1;
    // Only the 3 mm that are not irrigation are split by temperature. With a snow share of 0.75
    // they give 2.25 mm of snow and 0.75 mm of rain, and the irrigation raises the rain to 1.75
    // mm.
    PartitionPrecipitation(snow, rain, k.t, k.t0r, k.transzone, 4.0, 1.0);
    EXPECT_DOUBLE_EQ(snow, 3.0 * k.snow) << k.t << " " << k.transzone;
    EXPECT_DOUBLE_EQ(rain, 3.0 * (1.0 - k.snow) + 1.0) << k.t << " " << k.transzone;
    PartitionPrecipitation(snow, rain, k.t, k.t0r, k.transzone, 0.5, 0.5);
    EXPECT_EQ(snow, 0.0);
    EXPECT_EQ(rain, 0.5);
  }
}

TEST(CanopyPhysics, AlbedoAgeing) {
  struct Case {
    double snowfall, t, albedo, age;
    double albedoAfter, ageAfter;
  };
  // Snow age is counted in days, so a step of 3600 s adds 1/24.
  const double hour = 1.0 / 24.0;
  // Without fresh snow, the part of the albedo above 0.1 shrinks by one step's decay, whatever the
  // age. In the second case 0.3 becomes 0.1 + 0.2 exp(-0.1 / 24), about 0.2992. Fresh snow sets
  // the albedo to 0.1 + 0.7 and restarts the age, which then already counts the current step.
  const Case cases[] = {
      {1.0, 263.16, 0.3, 2.0, 0.1 + 0.7, hour},  // fresh snow: 1 mm in an hour is above 1.389e-4 mm/s
      {0.5, 263.16, 0.3, 2.0, 0.1 + 0.2 * std::exp(-0.1 * hour), 2.0 + hour},  // just below it
      {0.0, 275.16, 0.5, 1.0, 0.1 + 0.4 * std::exp(-0.3 * hour), 1.0 + hour},  // warm decay
      {0.0, 263.16, 0.5, 0.0, 0.5, hour},                                      // no decay at age 0
  };
  for (const Case& k : cases) {
    // The routine changes both values in place, so it works on copies of the case.
    double albedo = k.albedo, age = k.age;
    AgeSnowAlbedo(albedo, age, 0.1, 0.7, 0.3, 0.1, k.snowfall, k.t, 3600.0);
    EXPECT_DOUBLE_EQ(albedo, k.albedoAfter) << k.snowfall << " " << k.t;
    EXPECT_DOUBLE_EQ(age, k.ageAfter) << k.snowfall << " " << k.t;
  }
}

// A cold, saturated and dark cell: no sublimation, no melt.
CanopyCellState ColdCell(double lai, double snowfall, double load) {
  CanopyCellState s;
  // Equal air and daily mean temperatures remove the term 0.2 (T - T_d) from the cooling below the
  // canopy.
  s.airTemperature = s.dailyMeanTemperature = 263.16;
  s.relativeHumidity = 100.0;
  s.canopyLai = lai;
  s.snowfall = snowfall;
  s.precipitation = snowfall;
  // The load on the canopy before the step goes in as previousSnowLoad; snowLoad is a result.
  s.previousSnowLoad = load;
  return s;
}

TEST(CanopyPhysics, SnowCaughtByTheCanopy) {
  CanopyCellState s = ColdCell(5.0, 10.0, 0.0);
  s.UpdateCanopyState();
  // The catch levels off with the snowfall: 0.7 * 22 = 15.4 mm is the most an empty canopy takes
  // here. For 10 mm the bracket is 1 - exp(-0.4545) = 0.3653, which gives 5.625 mm.
  const double load = 0.7 * 22.0 * (1.0 - std::exp(-10.0 / 22.0));
  EXPECT_NEAR(s.snowLoad, 5.625, 5e-4);
  EXPECT_DOUBLE_EQ(s.snowLoad, load);
  EXPECT_EQ(s.sublimation, 0.0);
  EXPECT_DOUBLE_EQ(s.snowfall, 10.0 - load);  // about 4.4 mm reach the ground
  EXPECT_NEAR(s.snowfall, 4.375, 5e-4);
  EXPECT_DOUBLE_EQ(s.canopyAlbedo, 0.8);  // 10 mm in an hour is fresh snow
}

// The climate below a canopy without snow: shortwave exp(-0.41 LAI) R, wind
// u exp(-0.9 LAI (1 - 0.6)), closure c = 0.29 ln LAI + 0.55 in 0 .. 1, humidity
// min(100, RH (1 + 0.1 c)) and temperature T - c (0.2 (T - T_d) + offset).
TEST(CanopyPhysics, SubCanopyClimate) {
  struct Case {
    double lai, wind, shortwave, t, dailyMean, offset, rh;
  } cases[] = {
      {4.0, 3.0, 500.0, 283.16, 279.16, 2.0, 60.0},
      {1.0, 5.0, 200.0, 268.16, 270.16, -1.0, 95.0},  // c = 0.55
      {0.1, 2.0, 800.0, 290.16, 285.16, 0.5, 50.0},   // c = 0: nothing closes
      {6.0, 1.0, 100.0, 275.16, 275.16, 0.0, 99.0},   // c = 1: humidity capped at 100
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.lai);
    CanopyCellState s;
    s.canopyLai = k.lai;
    s.windSpeed = k.wind;
    s.shortwave = k.shortwave;
    s.airTemperature = k.t;
    s.dailyMeanTemperature = k.dailyMean;
    s.temperatureOffset = k.offset;
    s.relativeHumidity = k.rh;
    s.UpdateCanopyState();
    // For LAI 4, c = 0.29 * 1.3863 + 0.55 = 0.952. The humidity rises from 60 to 65.7, and the air
    // cools by 0.952 * (0.2 * 4 + 2) = 2.67 K to 280.49 K. The clamp matters at LAI 0.1, where c
    // would be -0.12, and at LAI 6, where it would be 1.07.
    const double c = std::clamp(0.29 * std::log(k.lai) + 0.55, 0.0, 1.0);
    // The factor 0.36 is 0.9 * (1 - 0.6), the wind exponent with its constants multiplied out.
    EXPECT_NEAR(s.windSpeed, k.wind * std::exp(-0.36 * k.lai), 1e-12);
    EXPECT_NEAR(s.shortwave, k.shortwave * std::exp(-0.41 * k.lai), 1e-12);
    EXPECT_NEAR(s.relativeHumidity, std::min(100.0, k.rh * (1 + 0.1 * c)), 1e-12);
    EXPECT_NEAR(s.airTemperature, k.t - c * (0.2 * (k.t - k.dailyMean) + k.offset), 1e-12);
    EXPECT_EQ(s.windAbove, k.wind);
  }
}

TEST(CanopyPhysics, MeltDripsAThirdAndUnloadsTheRest) {
  CanopyCellState s = ColdCell(5.0, 0.0, 20.0);
  s.airTemperature = s.dailyMeanTemperature = 278.16;  // 5 K above melt, no offset
  s.relativeHumidity = 80.0;
  s.windSpeed = 0.0;
  s.UpdateCanopyState();
  // The hourly melt index is 0.025 * 5 K = 0.125 mm. The drip equals the index and the unloading
  // is 2.3 times as much, 0.2875 mm, so melt takes 0.4125 mm off the load.
  const double index = 0.025 / 3600.0 * 5.0 * 3600.0;
  EXPECT_DOUBLE_EQ(CanopyMeltRate(3600.0, 278.16, 0.5, 0.0, 0.0, 0.025, 0.005), index);
  EXPECT_NEAR(s.meltDrip, index, 1e-12);
  EXPECT_NEAR(s.meltUnloading, 2.3 * index, 1e-12);
  // Without melt the closure term alone would raise 80 to 88, as c is 1 at LAI 5.
  EXPECT_EQ(s.relativeHumidity, 100.0);  // melt saturates the air below
  // At 80 percent humidity some snow may sublimate, so that loss is taken out before the rest is
  // compared with the melt.
  EXPECT_NEAR(s.previousSnowLoad - s.snowLoad - s.sublimation, 3.3 * index, 1e-12);
  // No precipitation was given, so all the water below the canopy comes from the melt: the drip
  // arrives as rain and the unloaded part as snow.
  EXPECT_DOUBLE_EQ(s.rainfall, s.meltDrip);
  EXPECT_DOUBLE_EQ(s.snowfall, s.meltUnloading);
}

TEST(CanopyPhysics, BareCanopyResetsAlbedoAndAge) {
  CanopyCellState s = ColdCell(5.0, 0.0, 0.0);
  s.canopyAlbedo = 0.6;
  s.snowAge = 3.0;
  s.UpdateCanopyState();
  EXPECT_EQ(s.snowLoad, 0.0);
  // With no load left, the albedo returns to the snow-free 0.1 at once instead of decaying towards
  // it.
  EXPECT_EQ(s.canopyAlbedo, 0.1);
  EXPECT_EQ(s.snowAge, 0.0);
}

// A random cell of the canopy: weather and state anywhere in their ranges.
CanopyCellState RandomCell(std::mt19937_64& random) {
  // The order of the draws is part of the test: adding, removing or moving one changes the cells
  // that follow for the same seed.
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  CanopyCellState s;
  s.airTemperature = 243.16 + 60.0 * unit(random);
  s.dailyMeanTemperature = s.airTemperature + 10.0 * (unit(random) - 0.5);
  s.temperatureOffset = std::clamp((s.dailyMeanTemperature - 273.16) / 3.0, -2.0, 2.0);
  s.relativeHumidity = 20.0 + 80.0 * unit(random);
  // Zero gets its own probability here, and likewise for shortwave, wind and old snow, because a
  // continuous draw would almost never hit these edge cases.
  s.precipitation = unit(random) < 0.3 ? 0.0 : 30.0 * unit(random);
  // Needs the temperature and precipitation drawn above. The threshold is in degrees Celsius,
  // hence the subtraction of 273.16.
  PartitionPrecipitation(s.snowfall, s.rainfall, s.airTemperature - 273.16, 0.5, 1.0, s.precipitation);
  s.shortwave = unit(random) < 0.4 ? 0.0 : 1000.0 * unit(random);
  s.windSpeed = unit(random) < 0.2 ? 0.0 : 25.0 * unit(random);
  s.cloudiness = unit(random);
  s.stepSeconds = unit(random) < 0.5 ? 3600.0 : 86400.0;
  s.canopyLai = 0.5 + 8.0 * unit(random);
  s.canopyAlbedo = 0.1 + 0.7 * unit(random);
  s.previousSnowLoad = unit(random) < 0.3 ? 0.0 : 40.0 * unit(random);
  s.snowAge = 5.0 * unit(random);
  return s;
}

TEST(CanopyPhysics, CanopyMassCloses) {
  std::mt19937_64 random(19);
  for (int trial = 0; trial < 20000; ++trial) {
    CanopyCellState s = RandomCell(random);
    // Saved before the update, which replaces the snowfall and rainfall with what reaches the
    // ground.
    const double p = s.snowfall + s.rainfall, load0 = s.previousSnowLoad;
    s.UpdateCanopyState();
    // Water reaching the ground, the change of the load and sublimation must add up to the
    // precipitation. The cell of SnowCaughtByTheCanopy gives 0 + 4.375 + 5.625 + 0 = 10 mm.
    const double out = s.rainfall + s.snowfall + (s.snowLoad - load0) + s.sublimation;
    // The tolerance grows with the largest amount involved, since rounding errors do: with an old
    // load of 40 mm it is 4e-11.
    EXPECT_NEAR(out, p, 1e-12 * std::max({1.0, p, load0})) << "trial " << trial;
    EXPECT_GE(s.snowLoad, 0.0);
    EXPECT_GE(s.sublimation, 0.0);
    EXPECT_TRUE(std::isfinite(s.longwave) && std::isfinite(s.airTemperature) && std::isfinite(s.windSpeed));
  }
}

TEST(CanopyPhysics, NoSignChangeKeepsTheAirTemperature) {
  CanopyCellState s = ColdCell(5.0, 0.0, 0.0);
  s.UpdateCanopyState();
  // Set after the update, so the cell's own state is still that of a dark cell and the solve alone
  // meets this radiation.
  s.shortwaveAbove = 1e6;  // more than any temperature in the bracket can give off
  const CanopySolveResult r = SolveCanopyTemperature(s);
  EXPECT_FALSE(r.signChange);
  // 666 marks a balance without a sign change in the bracket; it is no energy residual. The canopy
  // then takes the temperature of the air below it, and the solver gives up after three
  // evaluations.
  EXPECT_EQ(r.residual, 666.0);
  EXPECT_EQ(s.residual, 666.0);
  EXPECT_EQ(s.canopyTemperature, s.airTemperature);
  EXPECT_EQ(r.evaluations, 3);
}

TEST(CanopyPhysics, SolverOverASweepOfWeather) {
  int solved = 0;
  // The loops give 13 * 5 * 3 * 2 * 2 = 780 cells, with calm air, darkness and a missing snow
  // surface temperature (-9999) among them.
  for (double tC = -30.0; tC <= 30.0; tC += 5.0) {
    for (double wind : {0.0, 0.5, 3.0, 12.0, 35.0}) {
      for (double radiation : {0.0, 450.0, 1000.0}) {
        for (double rh : {30.0, 95.0}) {
          for (double surface : {-9999.0, 268.0}) {
            CanopyCellState s;
            s.airTemperature = s.dailyMeanTemperature = 273.16 + tC;
            s.relativeHumidity = rh;
            s.windSpeed = wind;
            s.shortwave = radiation;
            s.cloudiness = 0.5;
            s.canopyLai = 5.0;
            s.UpdateCanopyState();
            s.shortwaveAbove = radiation;
            s.snowSurfaceTemperature = surface;
            // The starting temperatures differ from the air's, so the fallback has to write the
            // air temperature to pass the check below.
            s.canopyTemperature = s.airTemperature + 0.5;
            s.previousCanopyTemperature = s.airTemperature + 3.0;
            const CanopySolveResult r = SolveCanopyTemperature(s);
            EXPECT_LE(r.evaluations, 302);
            EXPECT_TRUE(std::isfinite(r.residual) && std::isfinite(s.canopyTemperature) && std::isfinite(s.longwave));
            if (r.signChange) {
              ++solved;
              // A solve may end in two ways: the residual falls below 1, or the bracket has shrunk
              // to 1e-8 and cannot usefully be narrowed further.
              EXPECT_TRUE(std::fabs(r.residual) < 1.0 || r.bracket <= 1e-8) << tC << " " << wind;
              EXPECT_GE(s.canopyTemperature, 240.0);
              EXPECT_LE(s.canopyTemperature, 350.0);
            } else {
              EXPECT_EQ(r.residual, 666.0);
              EXPECT_EQ(s.canopyTemperature, s.airTemperature);
            }
            // Holds with and without a solution. The difference is against the air above the
            // canopy, while the fallback copies the air below it, so it need not be 0 there.
            EXPECT_DOUBLE_EQ(s.canopyMinusAir, s.canopyTemperature - s.airTemperatureAbove);
          }
        }
      }
    }
  }
  // Without this the test would also pass if each cell took the fallback and no solution were ever
  // checked.
  EXPECT_GT(solved, 0);
}

TEST(CanopyPhysics, FormulaRoutines) {
  EXPECT_DOUBLE_EQ(CanopySaturationVapourPressure(273.15), 6.112);
  EXPECT_DOUBLE_EQ(ActualVapourPressure(273.15, 50.0), 3.056);
  // The larger resistance is the result here, neither the sum 47 nor the parallel value of about
  // 5.96.
  EXPECT_DOUBLE_EQ(CombineResistances(7.0, 40.0), 40.0);
  EXPECT_DOUBLE_EQ(DisplacementHeight(10.0), 6.7);
  EXPECT_DOUBLE_EQ(RoughnessLengthCanopy(10.0), 1.23);
  // Calm air counts as a wind of 0.01, which keeps a zero wind out of the formula.
  EXPECT_DOUBLE_EQ(CanopyAerodynamicResistance(10.0, 0.0), CanopyAerodynamicResistance(10.0, 0.01));
  // A surface temperature of -9999 means there is none, and 273.16 K takes its place in this call.
  EXPECT_DOUBLE_EQ(CanopyNetLongwave(5.0, -9999.0, 300.0, 273.16), CanopyNetLongwave(5.0, 273.16, 300.0, 273.16));
  EXPECT_EQ(PhaseChangeLatentHeat(270.0), 3.335e5);
  EXPECT_EQ(PhaseChangeLatentHeat(280.0), 2.257e6);
  // A difference of 0.05 K is treated as neutral, so no stability correction is applied.
  EXPECT_DOUBLE_EQ(BulkTransferCoefficient(273.0, 273.05, 3.0, 10.0), NeutralTransferCoefficient(10.0));
  // The wet bulb lies below the air temperature in dry air and equals it when saturated.
  EXPECT_LT(WetBulbTemperature(283.15, 40.0, 500.0), 283.15);
  // The search for the wet bulb is accurate to 0.1 K, hence the wide tolerance even in saturated
  // air.
  EXPECT_NEAR(WetBulbTemperature(283.15, 100.0, 0.0), 283.15, 0.1 + 1e-9);
  double snow = 0, rain = 0;
  PartitionPrecipitationByWetBulb(snow, rain, 272.0, 80.0, 3.0, 0.0);
  EXPECT_EQ(snow, 3.0);
  PartitionPrecipitationByWetBulb(snow, rain, 280.0, 80.0, 3.0, 0.0);
  EXPECT_EQ(rain, 3.0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

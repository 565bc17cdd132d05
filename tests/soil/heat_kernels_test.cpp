/*
 * Checks the soil heat kernels first against values worked out by hand, then through whole time
 * steps whose outcome is known from physics. A column is held in vectors whose index 0 is the last
 * snow layer or, without snow, the slot above the first soil layer; the `top` argument is the
 * index just above the uppermost layer. An explicit step runs fluxes, then temperature changes,
 * then their application, each taking the result of the one before. The implicit step gets its new
 * temperatures from one call that fills and solves a tridiagonal system. The later tests drive
 * both ways through a small column that carries its temperatures from step to step.
 */
#include "soil/heat_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// Column vectors addressed from the snow index -snow, as the solver holds them.
struct Column {
  Column(int snowLayers, int soilLayers) : snow(snowLayers), layers(soilLayers) {}
  // Holds indices -snow to layers, so Column(2, 3) gives six values for -2 to 3. The first slot
  // belongs to no layer when the snow is complete: it is the place above the uppermost one.
  std::vector<double> Make(double value = 0) const { return std::vector<double>(snow + layers + 1, value); }
  // Shifts the start so that negative snow indices reach into the vector: with two snow layers,
  // At0(v)[-2] is v[0]. The pointer lasts only as long as the vector's storage, so v must not be
  // resized while it is in use.
  double* At0(std::vector<double>& v) const { return v.data() + snow; }
  int snow, layers;
};

// The expected values are geometric means of the conductivities, weighted by volume share. For
// unsaturated layers the mean is taken over solid and water only, and the air's part is added to
// it.
TEST(ThermalConductivity, WorkedCases) {
  const double lw = 0.57, li = 2.2;
  struct Case {
    const char* name;
    double phi, solid, theta, f, expected;
  };
  // Equals the water content of the saturated cases. At f = 0.5 half of it, 0.2, is the exponent
  // of ice and the other 0.2 that of liquid water, which gives about 1.81.
  const double saturatedFrozenShare = 0.4;
  const Case cases[] = {
      {"dry with no solid", 1.0, 2.5, 0.0, 1.0, 2.5},
      {"saturated unfrozen", 0.4, 2.5, 0.4, 1.0, std::pow(2.5, 0.6) * std::pow(lw, 0.4)},
      {"saturated half frozen", 0.4, 2.5, 0.4, 0.5,
       std::pow(2.5, 0.6) * std::pow(lw, 0.4 * 0.5) * std::pow(li, 0.5 * saturatedFrozenShare)},
      // p = 0.8, air = 0.2: 0.0262*0.2 + 0.8 * 2.5^(0.6/0.8) * 0.57^(0.2/0.8)
      {"moist unfrozen", 0.4, 2.5, 0.2, 1.0, 0.0262 * 0.2 + 0.8 * std::pow(2.5, 0.75) * std::pow(lw, 0.25)},
      {"moist frozen", 0.4, 2.5, 0.2, 0.0, 0.0262 * 0.2 + 0.8 * std::pow(2.5, 0.75) * std::pow(li, 0.25)},
  };
  for (const Case& c : cases) {
    // Without snow layers the vector's start is already index 0, so data() can be passed directly;
    // layer 1 is the only one computed.
    Column col(0, 1);
    auto lambda = col.Make(), phi = col.Make(c.phi), solid = col.Make(c.solid), theta = col.Make(c.theta),
         f = col.Make(c.f);
    ComputeThermalConductivities(0, 0, 1, lambda.data(), phi.data(), solid.data(), f.data(), theta.data(), lw, li);
    EXPECT_NEAR(lambda[1], c.expected, 1e-12) << c.name;
  }
}

// Conductivities start at 1, a plausible value, so the slots above the top pass only if the kernel
// writes the missing mark there instead of leaving them alone.
TEST(ThermalConductivity, SnowLayersAboveTheTopHaveNoValue) {
  Column col(3, 2);
  auto lambda = col.Make(1), phi = col.Make(0.5), solid = col.Make(1), theta = col.Make(0.2), f = col.Make(1);
  ComputeThermalConductivities(-1, -3, 2, col.At0(lambda), col.At0(phi), col.At0(solid), col.At0(f), col.At0(theta),
                               0.57, 2.2);
  for (int i = -3; i <= -1; ++i) EXPECT_EQ(col.At0(lambda)[i], kNoHeatValue) << i;
  for (int i = 0; i <= 2; ++i) EXPECT_GT(col.At0(lambda)[i], 0) << i;
}

TEST(ThermalConductivity, RememberedValuesFollowTheirInputs) {
  // The heat steps of a column keep each layer's value with its inputs: a layer whose water
  // content, liquid share, porosity or dry conductivity changed gets the kernel's new value,
  // the others theirs, as without memory; snow layers above the top have none.
  Column col(2, 3);
  auto lambda = col.Make(), plain = col.Make(), phi = col.Make(0.45), solid = col.Make(2), theta = col.Make(0.3),
       f = col.Make(1);
  std::vector<ThermalConductivityMemo> memo(static_cast<std::size_t>(col.snow + col.layers + 1));
  // Runs the kernel on the same inputs with and without the memo. The comparison is exact: a
  // remembered value must be the very number a fresh computation gives, not one close to it.
  const auto both = [&](int top) {
    ComputeThermalConductivities(top, -1, 3, col.At0(lambda), col.At0(phi), col.At0(solid), col.At0(f), col.At0(theta),
                                 0.57, 2.2, memo.data() + col.snow);
    ComputeThermalConductivities(top, -1, 3, col.At0(plain), col.At0(phi), col.At0(solid), col.At0(f), col.At0(theta),
                                 0.57, 2.2);
    EXPECT_EQ(lambda, plain);
  };
  both(0);
  // Layer 3 keeps its inputs through the second call while layer 1 gets less water and layer 2
  // less liquid, so its value must come back unchanged.
  const double kept = col.At0(lambda)[3];
  col.At0(theta)[1] = 0.2;
  col.At0(f)[2] = 0.4;
  both(0);
  EXPECT_NE(col.At0(lambda)[1], col.At0(lambda)[3]);
  EXPECT_EQ(col.At0(lambda)[3], kept);
  col.At0(solid)[3] = 3;
  col.At0(phi)[0] = 0.9;
  both(-1);  // a snow layer joins the column
  EXPECT_NE(col.At0(lambda)[3], kept);
  EXPECT_EQ(col.At0(lambda)[-1], kNoHeatValue);
  // Layer 0 lies above the top again, so its slot must lose its value although the memo was filled
  // for it one call earlier.
  both(0);
  EXPECT_EQ(col.At0(lambda)[0], kNoHeatValue);
}

// The term array holds the slope on entry and the latent heat on return, so a second call on the
// same array would take the result for a slope. Layer 1 has 0.30 - 0.05 = 0.25 of mobile water,
// giving 1.67e7. Layer 2 sits at the residual content and layer 3 below it; both give zero, never
// a negative heat.
TEST(LatentHeat, MobileWaterTimesSlope) {
  double theta[] = {0, 0.30, 0.05, 0.04};
  double thetaR[] = {0, 0.05, 0.05, 0.05};
  double term[] = {7, 0.2, 0.2, 0.2};
  ComputeLatentHeat(0, 3, theta, thetaR, term, 334000, 1000);
  EXPECT_DOUBLE_EQ(term[0], 7);  // above the top: untouched
  EXPECT_NEAR(term[1], 0.25 * 334000 * 1000 * 0.2, 1e-6);
  EXPECT_EQ(term[2], 0);
  EXPECT_EQ(term[3], 0);
}

TEST(ExplicitHeatStep, FluxesAndWholeSecondSteps) {
  // Two layers of 0.1 and 0.3 m, λ 1 and 2, surface -9999: Ts = n-factor x air = 0.5 x 4 = 2.
  double lambda[] = {0, 1, 2}, dz[] = {0, 0.1, 0.3}, t[] = {0, 1, 3}, flux[3], change[3];
  double cv[] = {0, 1e6, 2e6};
  // Negative fluxes run downward: the surface at 2 above a layer at 1 gives -20. The outer fluxes
  // span half a layer, 0.05 m at the top and 0.15 m at the bottom, while flux[1] spans the 0.2 m
  // between the centres with the conductivity 1 of the upper layer, giving 10.
  ComputeHeatFluxes(0, 2, flux, lambda, dz, t, 5, 4, 0.5, kNoHeatValue);
  EXPECT_NEAR(flux[0], -20 * (2 - 1), 1e-12);
  EXPECT_NEAR(flux[1], (1 / -0.2) * (1 - 3), 1e-12);
  EXPECT_NEAR(flux[2], (-4 / 0.3) * (3 - 5), 1e-12);
  ComputeHeatFluxes(0, 2, flux, lambda, dz, t, 5, 4, 0.5, -1.0);  // a given surface temperature wins
  EXPECT_NEAR(flux[0], -20 * (-1 - 1), 1e-12);
  // Uses the fluxes of the second call, where the surface is at -1 and flux[0] is 40. The length
  // of 90.7 s counts as 90, so layer 1 changes by 90 / 1e5 * (10 - 40) = -0.027.
  ComputeTemperatureChange(0, 2, change, flux, dz, cv, 90.7);
  EXPECT_NEAR(change[1], 90.0 / (1e6 * 0.1) * (flux[1] - flux[0]), 1e-15);
  EXPECT_NEAR(change[2], 90.0 / (2e6 * 0.3) * (flux[2] - flux[1]), 1e-15);
}

// The signs of the two fluxes around a layer choose the bound, not its temperature. With heat
// arriving from both sides the limit is the warmer neighbour, 5; with heat leaving both ways it is
// the colder one, 3, even though layer 2 started at 0.
TEST(ExplicitHeatStep, BoundingKeepsLayersBetweenTheirNeighbours) {
  // Heat arrives from both sides of layer 2; a far too long step would overshoot both.
  double oldT[] = {0, 5, 0, 3}, newT[] = {0, 5, 0, 3};
  double flux[] = {-1, -1, 1, 1}, change[] = {0, 0, 50, 0};
  ApplyTemperatureChange(0, 3, newT, oldT, change, flux, 3, 5, kNoHeatValue, true);
  EXPECT_EQ(newT[2], 5);
  double free[] = {0, 5, 0, 3};
  ApplyTemperatureChange(0, 3, free, oldT, change, flux, 3, 5, kNoHeatValue, false);
  EXPECT_EQ(free[2], 50);
  // Heat leaving both ways: not below the colder neighbour.
  double cold[] = {0, 5, 0, 3}, flux2[] = {1, 1, -1, -1}, change2[] = {0, 0, -50, 0};
  ApplyTemperatureChange(0, 3, cold, oldT, change2, flux2, 3, 5, kNoHeatValue, true);
  EXPECT_EQ(cold[2], 3);
}

// A column of layers with the given thicknesses and uniform properties.
struct HeatColumn {
  // The vectors are sized from `layers`, which therefore has to stay declared ahead of them.
  // Layers count from 1, and slot 0 keeps a thickness of 0.
  explicit HeatColumn(const std::vector<double>& thickness, double conductivity = 1.0, double capacity = 2e6)
      : layers(static_cast<int>(thickness.size())),
        dz(layers + 1, 0),
        lambda(layers + 1, conductivity),
        cv(layers + 1, capacity),
        t(layers + 1, 0),
        scratch(layers + 1, 0),
        flux(layers + 1, 0),
        change(layers + 1, 0),
        lower(layers + 1),
        main(layers + 1),
        upper(layers + 1),
        rhs(layers + 1),
        source(layers + 1, 0),
        q(layers + 1, 0) {
    for (int i = 1; i <= layers; ++i) dz[i] = thickness[i - 1];
  }
  double Mid(int i) const {  // depth of the layer's centre
    double z = 0;
    for (int l = 1; l < i; ++l) z += dz[l];
    return z + dz[i] / 2;
  }
  double Bottom() const { return Mid(layers) + dz[layers] / 2; }
  // The surface temperature is given, so the air temperature 0 and the factor 1 have no effect.
  // New values go to a copy, because the bounding needs the neighbours' old temperatures while it
  // writes.
  void Explicit(double dt, double surface, double lowerT, bool bound) {
    ComputeHeatFluxes(0, layers, flux.data(), lambda.data(), dz.data(), t.data(), lowerT, 0, 1, surface);
    ComputeTemperatureChange(0, layers, change.data(), flux.data(), dz.data(), cv.data(), dt);
    scratch = t;
    ApplyTemperatureChange(0, layers, scratch.data(), t.data(), change.data(), flux.data(), lowerT, 0, surface, bound);
    t = scratch;
  }
  // The call also solves the system and leaves the new temperatures in scratch. The lower boundary
  // is passed as a temperature; a heat flux there needs lowerIsFlux, which this helper does not
  // set.
  void Implicit(int method, double dt, double surface, double lowerT, double waterT = 0) {
    HeatStepBoundary b;
    b.method = method;
    b.stepSeconds = dt;
    b.surfaceTemperature = surface;
    b.lower = lowerT;
    b.waterTemperature = waterT;
    BuildHeatConductionMatrix(0, layers, lambda.data(), cv.data(), dz.data(), t.data(),
                              {lower.data(), main.data(), upper.data(), rhs.data()}, scratch.data(), source.data(),
                              q.data(), b);
    t = scratch;
  }
  int layers;
  std::vector<double> dz, lambda, cv, t, scratch, flux, change, lower, main, upper, rhs, source, q;
};

// With uniform conductivity a straight profile has the same flux through each boundary, so no
// layer may change, whatever the step length. Surface 4 and bottom 4 - 3 * 2.1 = -2.3 lie on the
// same line. The variants cover bounded and unbounded explicit steps, both implicit methods and
// implicit steps of 30 days.
TEST(HeatStep, SteadyLinearProfileStaysUnchanged) {
  // Uneven layers: the centre-to-centre and surface half-layer gradients are exact for a line.
  const std::vector<double> dz = {0.05, 0.1, 0.15, 0.3, 0.5, 1.0};
  auto profile = [](double z) { return 4.0 - 3.0 * z; };
  for (int variant = 0; variant < 5; ++variant) {
    HeatColumn c(dz);
    for (int i = 1; i <= c.layers; ++i) c.t[i] = profile(c.Mid(i));
    const double lowerT = profile(c.Bottom());
    for (int step = 0; step < 48; ++step) {
      if (variant == 0) c.Explicit(1800, profile(0), lowerT, true);
      if (variant == 1) c.Explicit(90.7, profile(0), lowerT, false);
      if (variant == 2) c.Implicit(11, 3600, profile(0), lowerT);
      if (variant == 3) c.Implicit(12, 3600, profile(0), lowerT);
      if (variant == 4) c.Implicit(11, 86400 * 30, profile(0), lowerT);
    }
    for (int i = 1; i <= c.layers; ++i) EXPECT_NEAR(c.t[i], profile(c.Mid(i)), 1e-9) << variant << " layer " << i;
  }
}

// Method 12 adds the heat carried by water. Fluxes and sources are zero here, so the water
// temperature of 12 handed to both columns must leave no trace.
TEST(HeatStep, Method12EqualsMethod11WithoutWaterMovement) {
  HeatColumn a({0.1, 0.2, 0.3, 0.4}), b({0.1, 0.2, 0.3, 0.4});
  const double start[] = {0, -3, 1, 6, 2};
  for (int i = 1; i <= 4; ++i) {
    a.t[i] = b.t[i] = start[i];
    a.lambda[i] = b.lambda[i] = 0.5 * i;
  }
  for (int step = 0; step < 10; ++step) {
    a.Implicit(11, 3600, -5, 4, 12);
    b.Implicit(12, 3600, -5, 4, 12);
  }
  for (int i = 1; i <= 4; ++i) EXPECT_DOUBLE_EQ(a.t[i], b.t[i]) << i;
}

// Sets up the boundary by hand to get a flux at the bottom. The 0.6 m column approaches the
// surface temperature with a time constant of about 3.4 days, so 400 daily steps leave no
// measurable difference.
TEST(HeatStep, HeatFluxLowerBoundary) {
  // No heat through the bottom: an insulated column under a 2 °C surface warms towards 2 °C.
  HeatColumn c({0.2, 0.2, 0.2});
  HeatStepBoundary b;
  b.stepSeconds = 86400;
  b.surfaceTemperature = 2;
  b.lowerIsFlux = true;
  b.lower = 0;
  for (int step = 0; step < 400; ++step) {
    BuildHeatConductionMatrix(0, 3, c.lambda.data(), c.cv.data(), c.dz.data(), c.t.data(),
                              {c.lower.data(), c.main.data(), c.upper.data(), c.rhs.data()}, c.scratch.data(),
                              c.source.data(), c.q.data(), b);
    c.t = c.scratch;
  }
  for (int i = 1; i <= 3; ++i) EXPECT_NEAR(c.t[i], 2, 1e-6) << i;
}

TEST(HeatStep, WaterEnteringALayerPullsItTowardsTheWaterTemperature) {
  // Nearly no conduction: only the water moves heat. 10 °C water infiltrates a 0 °C column,
  // and 4 °C water rises into the bottom layer; macropores bring 10 °C water to layer 2.
  HeatColumn c({0.1, 0.1, 0.1}, 1e-9);
  // Entry i is the flow through the bottom of layer i, negative downward, and entry 0 the flow
  // through the surface. The zero at entry 2 keeps the two waters apart: layer 3 receives only the
  // 4 °C water from below and has to stay under 4.
  c.q = {-1e-6, -1e-6, 0, 1e-6};
  c.source[2] = 1e-6;
  for (int step = 0; step < 24; ++step) c.Implicit(12, 3600, 10, 4, 10);
  EXPECT_GT(c.t[1], 0.5);
  EXPECT_LT(c.t[1], 10);
  EXPECT_GT(c.t[2], 0.5);
  EXPECT_LT(c.t[2], 10);
  EXPECT_GT(c.t[3], 0.5);
  EXPECT_LT(c.t[3], 4);
}

TEST(HeatStep, SnowLayersOnTopAreLayersLikeAnyOther) {
  // Two snow layers (indices -1, 0) over three soil layers behave as a five-layer soil column.
  const double dz[] = {0.05, 0.1, 0.1, 0.2, 0.3}, t0[] = {-6, -3, 1, 4, 5}, lam[] = {0.2, 0.3, 1.0, 1.2, 1.5};
  for (int variant = 0; variant < 3; ++variant) {
    // Both vectors have six slots, so the same layer lies at the same raw position k + 1 in each;
    // only the index 0 handed to the kernels differs. That is why the results can be compared slot
    // by slot at the end.
    Column snow(2, 3), soil(0, 5);
    auto dzS = snow.Make(1), tS = snow.Make(), lS = snow.Make(1), cS = snow.Make(2e6), fS = snow.Make();
    auto dzP = soil.Make(1), tP = soil.Make(), lP = soil.Make(1), cP = soil.Make(2e6), fP = soil.Make();
    for (int k = 0; k < 5; ++k) {
      dzS[k + 1] = dzP[k + 1] = dz[k];
      tS[k + 1] = tP[k + 1] = t0[k];
      lS[k + 1] = lP[k + 1] = lam[k];
    }
    auto run = [&](const Column& col, std::vector<double>& d, std::vector<double>& t, std::vector<double>& l,
                   std::vector<double>& cv, std::vector<double>& f) {
      const int top = -col.snow, last = col.layers;
      auto out = col.Make(), chg = col.Make(), a = col.Make(), b = col.Make(), c = col.Make(), r = col.Make();
      auto zero = col.Make();
      if (variant == 2) {
        HeatStepBoundary bd;
        bd.method = 12;
        bd.stepSeconds = 3600;
        bd.surfaceTemperature = -10;
        bd.lower = 6;
        BuildHeatConductionMatrix(top, last, col.At0(l), col.At0(cv), col.At0(d), col.At0(t),
                                  {col.At0(a), col.At0(b), col.At0(c), col.At0(r)}, col.At0(out), col.At0(zero),
                                  col.At0(zero), bd);
      } else {
        // No surface temperature is given, so the air at -10 with factor 1 sets it, the same
        // surface the implicit variant is given directly.
        ComputeHeatFluxes(top, last, col.At0(f), col.At0(l), col.At0(d), col.At0(t), 6, -10, 1, kNoHeatValue);
        ComputeTemperatureChange(top, last, col.At0(chg), col.At0(f), col.At0(d), col.At0(cv), 600);
        out = t;
        ApplyTemperatureChange(top, last, col.At0(out), col.At0(t), col.At0(chg), col.At0(f), 6, -10, kNoHeatValue,
                               variant == 1);
      }
      return out;
    };
    const auto withSnow = run(snow, dzS, tS, lS, cS, fS);
    const auto plain = run(soil, dzP, tP, lP, cP, fP);
    for (int k = 1; k <= 5; ++k) EXPECT_DOUBLE_EQ(withSnow[k], plain[k]) << variant << " layer " << k;
  }
}

// Surface stepped from 0 to 1 °C on a column at 0 °C: T = erfc(z / (2 sqrt(κ t))), κ = λ / Cv.
double ErfcError(int layers, bool implicit) {
  const double depth = 1.0, kappa = 5e-7, capacity = 2e6, day = 86400;
  HeatColumn c(std::vector<double>(layers, depth / layers), kappa * capacity, capacity);
  const double dt = implicit ? 300.0 : 60.0;
  for (double time = 0; time < day - 1; time += dt) {
    if (implicit)
      c.Implicit(11, dt, 1, 0);
    else
      c.Explicit(dt, 1, 0, true);
  }
  double worst = 0;
  for (int i = 1; i <= layers; ++i)
    worst = std::max(worst, std::fabs(c.t[i] - std::erfc(c.Mid(i) / (2 * std::sqrt(kappa * day)))));
  return worst;
}

TEST(HeatStep, SurfaceStepFollowsTheHalfSpaceSolution) {
  EXPECT_NEAR(std::erfc(0.1 / (2 * std::sqrt(5e-7 * 86400))), 0.733701, 1e-6);  // the published value
  // One metre is deep for a day: erfc(1 / 0.416) is below 0.001.
  for (bool implicit : {false, true}) {
    const double coarse = ErfcError(10, implicit), fine = ErfcError(40, implicit);
    EXPECT_LT(coarse, 0.02) << implicit;
    std::printf("erfc: %s worst %.5f at 10 layers, %.5f at 40\n", implicit ? "implicit" : "explicit", coarse, fine);
    // The time step is the same for both grids, so the smaller error comes from thinning the
    // layers from 0.1 m to 0.025 m.
    EXPECT_LT(fine, coarse) << implicit;
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

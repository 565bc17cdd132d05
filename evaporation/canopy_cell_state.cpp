/*
 * Carries one cell's weather from above the canopy to below it, updates the snow the canopy holds,
 * and finds the canopy temperature that closes the energy balance. UpdateCanopyState overwrites
 * the weather fields with the values below the canopy and first saves the temperature, humidity
 * and wind above it. The energy balance reads those saved values, so the update has to come before
 * the solve. The solver tries temperatures through the same state object and leaves its result
 * there.
 */
#include "evaporation/canopy_cell_state.h"

#include <algorithm>
#include <cmath>

#include "evaporation/canopy_physics.h"

namespace kalmo {

namespace {

// The negated test also sends a NaN to 0 and keeps zero out of the logarithm. With offset 0.55, an
// LAI of 1 gives 0.55 and an LAI of 5 gives 1.017, cut to 1.
double CanopyClosure(double lai, double offset) {
  if (!(lai > 0.0)) return 0.0;
  return std::clamp(0.29 * std::log(lai) + offset, 0.0, 1.0);
}

}  // namespace

void CanopyCellState::UpdateCanopyState() {
  const double dt = stepSeconds;
  const double lai = canopyLai;

  // 1. Albedo of the snow on the canopy.
  AgeSnowAlbedo(canopyAlbedo, snowAge, minimumAlbedo, albedoRange, albedoDecayWarm, albedoDecayCold, snowfall,
                airTemperature, dt);
  const double albedo = canopyAlbedo;

  // 2.-4. Radiation below the canopy.
  const double t = airTemperature;
  const double rh = relativeHumidity;
  const double u = windSpeed;
  const double radiation = shortwave;
  const double tau = std::exp(-0.41 * lai);
  const double radiationBelow = tau * radiation;
  const double closure = CanopyClosure(lai, 0.55);
  const double sky = IncomingLongwave(t, rh, precipitation, cloudiness);
  // The canopy radiates at air temperature here, as its own is not solved yet;
  // SolveCanopyTemperature replaces this value.
  const double longwaveBelow = (1.0 - closure) * sky + closure * kStefanBoltzmann * std::pow(t, 4);

  // 5. The values above the canopy, for the energy balance.
  airTemperatureAbove = t;
  relativeHumidityAbove = rh;
  windAbove = u;

  // 6.-8. Wind, humidity and temperature below the canopy.
  const double h = canopyHeight;
  const double windBelow = u * std::exp(-0.9 * lai * (1.0 - 0.6 * h / h));
  // The upper limit is reached at a wind of 0.13 below the canopy, so stronger winds no longer
  // change the sublimation.
  const double reynolds = std::clamp(windBelow * 0.001 / 1.3e-5, 0.7, 10.0);
  double rhBelow = std::min(100.0, rh * (1.0 + 0.1 * closure));
  // Damps the departure from the daily mean: at 283 K with a mean of 278 K, closure 0.5 and no
  // offset, the result is 282.5 K.
  const double tBelow = t - closure * (0.2 * (t - dailyMeanTemperature) + temperatureOffset);

  // 9. Snow caught by the canopy.
  const double capacity = 4.4 * lai;
  const double load0 = previousSnowLoad;
  double load = load0;
  // With LAI 2 the capacity is 8.8; a load of 2 and a snowfall of 4 then catch about 1.74. A load
  // above the capacity makes the catch negative, and step 12 returns that snow to the snowfall.
  if (capacity > 0.0) load = load0 + 0.7 * (capacity - load0) * (1.0 - std::exp(-snowfall / capacity));
  const double caught = load - load0;

  // 10. Sublimation of the load.
  sublimation = 0.0;
  if (load > 0.0 && capacity > 0.0) {
    const double nusselt = 1.79 + 0.606 * std::sqrt(reynolds);
    const double omega = (51067.355 / (8.313 * tBelow) - 1.0) / (0.024 * tBelow * nusselt);
    const double vapourDensity =
        0.622 * 611.15 * std::exp(22.452 * (tBelow - 273.16) / (tBelow - 0.61)) / (287.0 * tBelow);
    const double diffusivity = 2.06e-5 * std::pow(tBelow / 273.0, 1.75);
    const double massRate = (0.00314159 * (rhBelow / 100.0 - 1.0) - 7.853975e-7 * (1.0 - albedo) * radiation * omega) /
                            (2835500.0 * omega + 1.0 / (diffusivity * vapourDensity * nusselt));
    const double particleRate = massRate / 4.801396716666667e-7;
    // The exposed share falls as the canopy fills: about 0.013 at half capacity, 0.01 at full. The
    // load must be above 0, or the negative power would be infinite.
    const double exposure = 0.01 * std::pow(load / capacity, -0.4);
    double s = std::min(load, -exposure * load * particleRate * dt);
    if (!std::isfinite(s)) s = 0.0;
    const double before = load;
    load -= s;
    if (load < 0.0) {
      s = before;
      load = 0.0;
    }
    sublimation = s;
  }

  // 11. Melt of the load: a third drips, the rest falls as snow.
  meltDrip = meltUnloading = 0.0;
  if (tBelow > kMeltPoint) {
    const double index =
        CanopyMeltRate(dt, tBelow, albedo, radiationBelow, 0.0, temperatureMeltFactor, radiationMeltFactor);
    // The total is 3.3 times the index, limited by the load. The shares below are 1/3.3 and
    // 2.3/3.3, so an index of 1 gives 1 of drip and 2.3 of unloaded snow.
    const double melt = std::min(load, index + 2.3 * index);
    if (melt > 0.0) {
      rhBelow = 100.0;
      load -= melt;
      meltDrip = melt * 0.30303030303030304;
      meltUnloading = melt * 0.6969696969696969;
    }
  }

  // 12. Water leaving the canopy.
  rainfall += meltDrip;
  // Changed only now, since the albedo and the catch need the snowfall above the canopy. Rain and
  // snow coming in equal those going out plus sublimation and the change in load.
  snowfall = snowfall - caught + meltUnloading;

  // 13. A bare canopy starts its snow afresh.
  if (load <= 0.0) {
    load = 0.0;
    canopyAlbedo = minimumAlbedo;
    snowAge = 0.0;
  }
  snowLoad = load;

  // Written back last, because the steps above read these fields as values above the canopy. A
  // second call in the same step would take the lower values for the upper ones.
  airTemperature = tBelow;
  relativeHumidity = rhBelow;
  shortwave = radiationBelow;
  windSpeed = windBelow;
  longwave = longwaveBelow;
}

// Returns the energy gained less the energy lost at the current canopyTemperature, so 0 means
// balance. It also resets longwave to the sky's value, which the end of SolveCanopyTemperature
// relies on.
double CanopyCellState::EnergyBalanceResidual() {
  const double sky = IncomingLongwave(airTemperatureAbove, relativeHumidityAbove, precipitation, cloudiness);
  longwave = sky;
  const double sw = CanopyAbsorbedShortwave(canopyLai, shortwaveAbove, previousCanopyAlbedo, snowSurfaceAlbedo);
  const double ts = snowSurfaceTemperature > -9999.0 ? snowSurfaceTemperature : airTemperature - 0.5;
  const double lw = CanopyNetLongwave(canopyLai, ts, sky, canopyTemperature);
  const double sensible =
      SensibleHeatFlux(canopyHeight, airDensity, specificHeat, canopyTemperature, airTemperatureAbove, windAbove);
  const double storage =
      CanopyHeatStorageFlux(canopyTemperature, previousCanopyTemperature, canopyLai, canopyHeight, stepSeconds);
  return sw + lw - sensible - storage;
}

CanopySolveResult SolveCanopyTemperature(CanopyCellState& s) {
  CanopySolveResult result;
  auto residualAt = [&](double t) {
    s.canopyTemperature = t;
    ++result.evaluations;
    return s.EnergyBalanceResidual();
  };
  // An end that is exactly 0 counts as no sign change too, and the air temperature is taken
  // instead.
  const double r1 = residualAt(240.0);
  const double r2 = residualAt(350.0);
  double temperature = 0.0, residual = 0.0;
  // A bracket with a NaN end has no usable sign change either.
  if (!(r1 * r2 < 0.0)) {
    temperature = s.airTemperature;
    residualAt(temperature);
    residual = kNoSignChangeResidual;
  } else {
    result.signChange = true;
    double lo = 240.0, hi = 350.0;
    // The first midpoint is 295. The bracket of 110 K shrinks below 1e-8 after 34 halvings, so the
    // loop ends long before 300 rounds.
    for (int k = 0; k < 300; ++k) {
      const double mid = (lo + hi) / 2.0;
      temperature = mid;
      residual = residualAt(mid);
      if (std::fabs(residual) < 1.0) break;
      // r1 can stand for the lower end throughout, as lo only moves to points whose residual does
      // not have the opposite sign.
      if (residual * r1 < 0.0) {
        hi = mid;
      } else {
        lo = mid;
      }
      if (hi - lo <= 1e-8) break;
    }
    // The midpoint that met the tolerance does not narrow the bracket: a hit at the first one
    // reports 110.
    result.bracket = hi - lo;
    if (!std::isfinite(residual)) {
      temperature = s.airTemperature;
      residualAt(temperature);
      residual = kNoSignChangeResidual;
      result.signChange = false;
      result.bracket = 0.0;
    }
  }
  s.canopyTemperature = temperature;
  s.residual = residual;
  result.residual = residual;
  s.canopyMinusAir = temperature - s.airTemperatureAbove;
  const double closure = CanopyClosure(s.canopyLai, 0.35);
  // Must follow the last residual evaluation, which left the sky's longwave in this field and
  // would overwrite the mix.
  s.longwave = (1.0 - closure) * s.longwave + closure * 5.5566e-8 * std::pow(temperature, 4);
  return result;
}

}  // namespace kalmo

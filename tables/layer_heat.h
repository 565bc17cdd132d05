#pragma once
// The heat a layer of soil or snow holds: its sensible heat plus the latent heat of its liquid
// water, relative to all its water frozen at 0 °C. Everything that changes a layer (the heat
// steps, the percolation through the snow, the snow model's new snow) books its change as the
// difference of this one function, so that the heat of a column adds up across all of them.
//
// The sensible heat is the integral of the heat capacity the heat model uses from 0 °C: the dry
// matter's, the liquid water's and the ice's, whose capacity runs from ci0 at 0 °C to ci20 at
// -20 °C. At a fixed split of ice and water its derivative in the temperature is therefore that
// capacity exactly. Amounts are per m² (masses in kg/m², dry capacity in J/(m² K)) or, with
// masses per m³, per m³.

#include <cmath>

namespace kalmo {

struct LayerHeatConstants {
  double cWater = 4187, cIce0 = 2090, cIce20 = 1940;  // J/(kg K)
  double latentHeat = 334000;                         // J/kg
  // Made from the ice capacities when the constants are (give the four above only): their
  // difference and the capacity's slope per K and over 2. A freezing layer's heat is asked for
  // at every temperature its solve tries, and each asked for them anew with a division.
  double iceSpread = cIce0 - cIce20;
  double iceSlope = iceSpread / 20;
  double iceSlopeHalf = iceSpread / 40;
};

// Sensible heat of 1 kg of ice at `t` °C relative to 0 °C (J/kg).
inline double IceSensibleHeat(const LayerHeatConstants& c, double t) {
  if (t >= 0) return c.cIce0 * t;
  const double k = c.iceSlopeHalf;  // the capacity's slope over 2
  if (t >= -20) return c.cIce0 * t + k * t * t;
  return c.cIce0 * -20 + k * 400 + c.cIce20 * (t + 20);
}

// Heat (J) of a layer with dry heat capacity `dry` (J/K), `ice` and `liquid` water (kg) at `t`,
// of whose liquid water `freezable` (kg) carries latent heat (the heat model's θ - θr share).
inline double LayerHeat(const LayerHeatConstants& c, double dry, double ice, double liquid, double freezable,
                        double t) {
  return (dry + c.cWater * liquid) * t + ice * IceSensibleHeat(c, t) + c.latentHeat * freezable;
}

// The water content of a layer that carries latent heat: its water content `theta` above its
// residual water content `residual` (θr), 0 at or below it. The residual water stays liquid
// however cold the layer gets, so it never gives or takes latent heat. The one rule for every
// owner of a layer's heat (the heat step and its materials, the heat book, the percolation, new
// snow, the frozen share that keeps water from moving); FreezableShare is its share of the water.
inline double FreezableTheta(double theta, double residual) { return theta > residual ? theta - residual : 0.0; }

// The share of a layer's liquid water that carries latent heat (FreezableTheta over the water
// content), of its `water` (mm, ice and liquid) in `thickness` m.
inline double FreezableShare(double water, double thickness, double residual) {
  if (!(residual > 0) || !(thickness > 0)) return 1;
  const double theta = water / (1000 * thickness);
  return theta > residual ? FreezableTheta(theta, residual) / theta : 0.0;
}

// The heat capacity of 1 kg of ice at `t` °C (J/(kg K)): the derivative of IceSensibleHeat.
inline double IceCapacity(const LayerHeatConstants& c, double t) {
  if (t >= 0) return c.cIce0;
  if (t >= -20) return c.cIce0 + c.iceSlope * t;
  return c.cIce20;
}

// The derivative in `t` of LayerHeat of a layer with `water` (kg), of which `freezable` (kg)
// carries latent heat, whose liquid share `f` moves with the temperature at `slope` (1/K): the
// layer's capacity at its split plus what the share moving with it brings (its latent heat, and
// the difference of the sensible heats of water and ice).
inline double LayerHeatSlope(const LayerHeatConstants& c, double dry, double water, double freezable, double f,
                             double t, double slope) {
  const double capacity = dry + c.cWater * water * f + water * (1 - f) * IceCapacity(c, t);
  return capacity + slope * (water * (c.cWater * t - IceSensibleHeat(c, t)) + c.latentHeat * freezable);
}

// The temperature at which the layer holds `heat` at this split (the inverse of LayerHeat).
inline double LayerTemperatureAt(const LayerHeatConstants& c, double heat, double dry, double ice, double liquid,
                                 double freezable) {
  const double sensible = heat - c.latentHeat * freezable;
  const double a = dry + c.cWater * liquid;
  if (!(sensible < 0)) {
    const double capacity = a + ice * c.cIce0;
    return capacity > 0 ? sensible / capacity : 0.0;
  }
  const double k = ice * c.iceSpread / 40;
  const double b = a + ice * c.cIce0;
  const double at20 = -20 * b + 400 * k;  // the heat at -20 °C
  if (sensible >= at20) {
    // k t² + b t - sensible = 0 on the root towards 0 °C, in the form that keeps its digits.
    // The comparison rather than std::fmax, which is a call into libm that spills every register
    // of the heat step's loops around it; a negative or NaN discriminant gives 0 either way.
    const double discriminant = b * b + 4 * k * sensible;
    const double root = discriminant > 0 ? std::sqrt(discriminant) : 0.0;
    return b + root > 0 ? 2 * sensible / (b + root) : 0.0;
  }
  const double colder = a + ice * c.cIce20;
  return colder > 0 ? -20 + (sensible - at20) / colder : -20.0;
}

}  // namespace kalmo

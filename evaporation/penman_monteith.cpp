/*
 * Computes potential transpiration, interception evaporation and soil evaporation by adding a
 * radiation term and an aerodynamic term and dividing by the resistances. The layers of a cell
 * must be passed from top to bottom with the same column record: layer 1 writes the radiation left
 * over and its aerodynamic resistance there, and deeper layers draw on both. Day and night have
 * separate radiation budgets, so one part does not use up the other's. Nothing else is kept
 * between calls.
 */
#include "evaporation/penman_monteith.h"

#include <algorithm>
#include <cmath>

namespace kalmo {

namespace {

constexpr double kStefanBoltzmann = 5.67e-8;  // W/(m² K⁴)
constexpr double kKelvin = 273.15;
// Leaves without leaf area close the layer to transpiration almost entirely.
constexpr double kLeaflessResistance = 2500.0;

}  // namespace

double SaturationVapourPressure(double temperature) {
  return 6.1078 * std::exp(17.269 * temperature / (temperature + 237.3));
}

double StandardAirPressure(double z, double temperature) {
  return 1013.0 * std::exp(-z / (29.33 * temperature + 7991.0));
}

double AerodynamicResistance(double z0, double u) {
  const double wind = 0.54 * u + 1.0;
  // The two branches nearly meet: at z0 = 2 the logarithmic form gives 25.02 / wind. The roughness
  // must be positive for the logarithm.
  if (z0 > 2.0) return 25.0 / wind;
  const double l = std::log(20.0 / z0);
  return 4.72 * l * l / wind;
}

double CanopyResistance(double lai, double cover, double rsc, bool daylight, bool water) {
  if (lai > 0 && cover > 0) {
    if (rsc <= 0) return 0.0;
    // With rsc 80, leaf area 3 and full cover the day gives 80 / (1 - 0.216) = 102 s/m. At night
    // rsc no longer matters and the same leaves give 833 s/m.
    if (daylight || water) return rsc / (1.0 - std::pow(0.6, lai * cover));
    return 1.0 / (0.0004 * lai * cover);
  }
  return rsc > 0 ? kLeaflessResistance : 0.0;
}

PenmanMonteithRates PenmanMonteithLayerRates(const PenmanMonteithLayer& layerIn, const PenmanMonteithAir& air,
                                             StepPart part, double laiAbove, PenmanMonteithColumn& column) {
  PenmanMonteithLayer layer = layerIn;
  if (layer.water) {
    layer.leafAreaIndex = 0;
    layer.cover = 0;
    layer.canopyResistance = 0;
  }
  const bool daylight = part == StepPart::kDaylight;
  const double T = air.temperature;
  const double b = air.share;
  const double es = SaturationVapourPressure(T);
  const double latentHeat = 694.67 - 0.6589 * T;  // Wh/m² per mm
  // Fraction of the radiation this layer keeps: cover 0.8, extinction 0.3 and leaf area 4 give 0.8
  // * (1 - exp(-1.2)) = 0.56. Water keeps nothing here, so everything goes to the budget.
  const double absorbed = layer.cover * (1.0 - std::exp(-layer.extinction * layer.leafAreaIndex));

  double& budget = daylight ? column.dayBudget : column.nightBudget;
  double Ra = 0;
  if (layer.layer <= 1) {
    double Rn = 0;
    if (air.netRadiationInput) {
      Rn = air.netRadiation / latentHeat;
    } else {
      const double tk = T + kKelvin;
      const double longwave = b * kStefanBoltzmann * (air.stepMinutes / 60.0) * tk * tk * tk * tk *
                              (0.48 - 0.065 * std::sqrt(std::max(0.0, air.vapourPressure))) *
                              (air.diffuseFraction + (1.0 - air.diffuseFraction) * air.sunshine);
      // At night Rn is normally negative; the layer keeps its negative share, while the budget
      // handed down is cut at 0.
      Rn = daylight ? (air.netShortwave - longwave) * 0.9 / latentHeat : -longwave / latentHeat;
    }
    Ra = Rn * absorbed;
    budget = std::max(0.0, Rn - Ra);
  } else {
    const double Q = budget;
    Ra = Q * absorbed;
    budget = std::max(0.0, Q - Ra);
  }

  const double tp = T + 237.3;
  const double slope = 25029.0 * std::exp(17.26 * T / tp) / (tp * tp);
  const double gamma = 1.6158 * air.pressure / (2500.8 - 2.372 * T);
  const double P = slope / gamma;
  const double deficit = std::max(0.0, es - air.vapourPressure);

  double ra = 0;
  if (layer.layer <= 1) {
    ra = AerodynamicResistance(layer.roughnessLength, air.wind);
    column.topResistance = ra;
  } else {
    ra = layer.laiScale * laiAbove + column.topResistance;
  }
  const double rc = CanopyResistance(layer.leafAreaIndex, layer.cover, layer.canopyResistance, daylight, layer.water);
  const double A = b * air.stepMinutes * 60.0 * 0.216876 * deficit / (T + kKelvin) / ra;

  PenmanMonteithRates out;
  // Open water evaporates with all the radiation and without canopy resistance; its rate is
  // returned as transpiration and the other two stay 0.
  if (layer.lowest && layer.water) {
    out.transpiration = (A + P * (Ra + budget)) / (P + 1.0 + rc / ra);
    return out;
  }
  // The soil uses what is left after this layer's own absorption, so the budget must already be
  // updated.
  if (layer.lowest) out.soilEvaporation = (A + P * budget) / (P + 1.0 + layer.soilResistance / ra);
  out.interception = (A + P * Ra) / (P + 1.0 + layer.interceptionResistance / ra);
  out.transpiration = (A + P * Ra) / (P + 1.0 + rc / ra);
  return out;
}

}  // namespace kalmo

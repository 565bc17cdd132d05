/*
 * Computes the separate terms from which the water and energy balance of a snow canopy can be put
 * together. Results come back as return values, except that the two phase splits and AgeSnowAlbedo
 * write through references. Wet bulb and sky radiation rest on CanopySaturationVapourPressure,
 * sensible heat on CanopyAerodynamicResistance, and LatentHeatFlux on a Magnus exponent of its
 * own. No state is kept between calls, but AgeSnowAlbedo advances the age it is given and so
 * belongs once in each step.
 */
#include "evaporation/canopy_physics.h"

#include <algorithm>
#include <cmath>

namespace kalmo {

void PartitionPrecipitation(double& snow, double& rain, double tC, double t0r, double transzone, double p,
                            double liquid) {
  double share = 0.0;
  if (tC <= t0r - transzone) {
    share = 1.0;
  } else if (tC > t0r + transzone) {
    share = 0.0;
  } else {
    // With t0r 0, transzone 1 and tC 0.5 the share is 0.25, so p = 10 with liquid = 2 gives 2 snow
    // and 8 rain. A transzone of 0 makes a sharp threshold: one of the two tests above then
    // catches every temperature, and this division is not reached.
    share = (t0r + transzone - tC) / (2.0 * transzone);
  }
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp
  // requires.
  const double water = std::clamp(liquid, 0.0, std::max(p, 0.0));
  snow = share * (p - water);
  rain = (1.0 - share) * (p - water) + water;
}

double CanopySaturationVapourPressure(double t) {
  const double c = t - 273.15;
  if (t >= 273.15) return 6.112 * std::exp(17.62 * c / (243.12 + c));
  return 6.112 * std::exp(22.46 * c / (272.62 + c));
}

double ActualVapourPressure(double t, double relativeHumidity) {
  return CanopySaturationVapourPressure(t) * relativeHumidity / 100.0;
}

void AgeSnowAlbedo(double& albedo, double& age, double minimum, double range, double warmRate, double coldRate,
                   double snowfall, double t, double stepSeconds) {
  // In an hourly step the threshold is about 0.5 mm of snowfall.
  if (snowfall / stepSeconds > 1.389e-4) {
    albedo = minimum + range;
    age = 0.0;
  } else if (albedo > minimum && age > 0.0) {
    const double k = t >= kMeltPoint ? warmRate : coldRate;
    // Only the part above the minimum decays: 0.8 with minimum 0.1 and rate 0.1 becomes about
    // 0.733 after one day. An age of 0 skips the decay, so it starts in the step after a fresh
    // fall.
    albedo = minimum + (albedo - minimum) * std::exp(-k * stepSeconds / 86400.0);
  }
  age += stepSeconds / 86400.0;
}

double CanopyMeltRate(double stepSeconds, double t, double albedo, double r1, double r2, double temperatureFactor,
                      double radiationFactor) {
  // The factors are per hour, hence the 3600. Below kMeltPoint the temperature term is negative
  // and the sum can be too; neither zero nor the stored snow limits it here.
  return (temperatureFactor / 3600.0 * (t - kMeltPoint) + radiationFactor / 3600.0 * (1.0 - albedo) * (r1 + r2)) *
         std::trunc(stepSeconds);
}

double WetBulbTemperature(double t, double relativeHumidity, double elevation) {
  const double p = 1013.25 * std::exp(-1.184e-4 * elevation);
  const double gamma = 0.67 * p / 1007.0;
  const double ea = CanopySaturationVapourPressure(t) * relativeHumidity / 100.0;
  // Searches downward in 0.1 K steps and takes the first tw that meets the psychrometric balance.
  // The result is therefore at least 0.1 K below t, even in saturated air. If nothing down to t -
  // 14.9 K fits, t itself is returned.
  for (int k = 1; k <= 149; ++k) {
    const double tw = t - 0.1 * k;
    if (CanopySaturationVapourPressure(tw) - gamma * (t - tw) <= ea) return tw;
  }
  return t;
}

void PartitionPrecipitationByWetBulb(double& snow, double& rain, double t, double relativeHumidity, double p,
                                     double elevation) {
  // All or nothing: both temperature limits must hold for snow. Testing p first spares dry steps
  // the wet-bulb search.
  if (p > 0.0 && WetBulbTemperature(t, relativeHumidity, elevation) < 275.16 && t < 276.16) {
    snow = p;
    rain = 0.0;
  } else {
    snow = 0.0;
    rain = p;
  }
}

double IncomingLongwave(double t, double relativeHumidity, double precipitation, double cloudiness) {
  const double ea = ActualVapourPressure(t, relativeHumidity);
  // Any precipitation overrides the cloudiness classes; 0.17 remains for cloudiness between 0.2
  // and 0.6. A dry step at 0.5 gives the factor 1 + 0.17 * 0.25 = 1.0425.
  double k = 0.17;
  if (precipitation != 0.0) {
    k = 0.24;
  } else if (cloudiness <= 0.2) {
    k = 0.08;
  } else if (cloudiness >= 0.6) {
    k = 0.2;
  }
  return kStefanBoltzmann * std::pow(t, 4) * (0.61 + 0.05 * std::sqrt(std::max(ea, 0.0))) *
         (1.0 + k * cloudiness * cloudiness);
}

double CanopyAbsorbedShortwave(double lai, double radiation, double canopyAlbedo, double surfaceAlbedo) {
  const double tau = std::exp(-0.41 * lai);
  // The last factor adds the light thrown back and forth between surface and canopy; it is 1 for a
  // black surface. A lai of 0 absorbs nothing.
  return (1.0 - tau) * (1.0 - canopyAlbedo) * radiation *
         (1.0 + surfaceAlbedo * tau / (1.0 - surfaceAlbedo * canopyAlbedo * (1.0 - tau)));
}

double CanopyNetLongwave(double lai, double surfaceTemperature, double skyLongwave, double canopyTemperature) {
  const double tau = std::exp(-0.41 * lai);
  const double ts = surfaceTemperature == -9999.0 ? kMeltPoint : surfaceTemperature;
  // 1.134e-7 is twice kStefanBoltzmann, one share for each emitting face, so the two constants
  // must change together.
  return (1.0 - tau) * (kStefanBoltzmann * std::pow(ts, 4) + skyLongwave - 1.134e-7 * std::pow(canopyTemperature, 4));
}

double FrictionVelocity(double u) { return 0.4 * u / std::log(500.0); }
double DisplacementHeight(double h) { return 0.67 * h; }
double RoughnessLengthMomentum(double h) { return 0.136 * h; }
double RoughnessLengthCanopy(double h) { return 0.123 * h; }
double RoughnessLengthScalar(double h) { return h * 0.136 * 0.1; }
double WindAtCanopyTop(double u, double h) { return u / std::log(500.0) * std::log((h - 0.67 * h) / 0.005); }

double CanopyAerodynamicResistance(double h, double u) {
  const double wind = u == 0.0 ? 0.01 : u;
  // Needs h above 0 and below about 22.4 m, where 0.67 h reaches the 15 m reference height. For h
  // = 10 and u = 1 the resistance is about 22.8 s/m.
  const double l = std::log((15.0 - 0.67 * h) / (0.123 * h));
  return l * l / (0.16 * wind);
}

// r1 carries zero weight, so the result is r2 for any finite nonzero r1.
double CombineResistances(double r1, double r2) { return 1.0 / (1.0 / r2 + 0.0 / r1); }

double BulkRichardsonNumber(double canopyTemperature, double airTemperature, double u, double h) {
  // Positive when the air is warmer than the canopy, which is the stable case. The wind must not
  // be 0.
  return 19.62 * h * (airTemperature - canopyTemperature) / ((canopyTemperature + airTemperature) * u * u);
}

double NeutralTransferCoefficient(double h) {
  const double l = std::log(15.0 / (0.123 * h));
  return 0.16 / (l * l);
}

double BulkTransferCoefficient(double canopyTemperature, double airTemperature, double u, double h) {
  const double cn = NeutralTransferCoefficient(h);
  // Nearly equal temperatures count as neutral, and the Richardson number with its division by u²
  // is not needed.
  if (std::fabs(airTemperature - canopyTemperature) < 0.1) return cn;
  const double ri = BulkRichardsonNumber(canopyTemperature, airTemperature, u, h);
  // A canopy warmer than the air makes ri negative, which raises the exchange: ri = -0.05
  // multiplies cn by about 1.55.
  if (airTemperature < canopyTemperature) return std::pow(1.0 - 16.0 * ri, 0.75) * cn;
  return (1.0 - 5.0 * ri) * (1.0 - 5.0 * ri) * cn;
}

double SensibleHeatFlux(double h, double density, double heatCapacity, double canopyTemperature, double airTemperature,
                        double u) {
  return density * heatCapacity * (canopyTemperature - airTemperature) / CanopyAerodynamicResistance(h, u);
}

double AirPressureFromElevation(double elevation, double t) {
  return 90500.0 * std::pow(1.0 - 0.0065 * elevation / t, 5.255);
}

double PhaseChangeLatentHeat(double t) { return t < 273.15 ? 3.335e5 : 2.257e6; }

namespace {

// Magnus exponent of the phase of t (K).
double MagnusExponent(double t) {
  const double c = t - 273.15;
  return t >= 273.15 ? 17.62 * c / (243.12 + c) : 22.46 * c / (272.62 + c);
}

}  // namespace

double LatentHeatFlux(double airTemperature, double gasConstant, double canopyTemperature, double relativeHumidity,
                      double /*canopyResistance*/, double interceptResistance, double /*u*/, double /*h*/,
                      double /*elevation*/) {
  // The factor 611.2 gives Pa, not the hPa of CanopySaturationVapourPressure. Canopy and air each
  // take the ice or water curve by their own temperature. The flux is positive when the canopy
  // loses vapour.
  const double ec = 611.2 * std::exp(MagnusExponent(canopyTemperature));
  const double ea = 611.2 * std::exp(MagnusExponent(airTemperature)) * relativeHumidity / 100.0;
  return PhaseChangeLatentHeat(canopyTemperature) * 0.622 * (ec - ea) /
         (gasConstant * airTemperature * interceptResistance);
}

double PrecipitationHeatFlux(double airTemperature, double canopyTemperature, double rain, double snow,
                             double stepSeconds, double r1, double r2) {
  // Positive when the air is warmer, the opposite sign to SensibleHeatFlux.
  return (4180.0 * rain + 2100.0 * snow) / stepSeconds * (airTemperature - canopyTemperature) /
         CombineResistances(r1, r2);
}

double CanopyHeatStorageFlux(double canopyTemperature, double previousCanopyTemperature, double lai, double h,
                             double stepSeconds) {
  // With lai 4 and h 10 the canopy stores 0.019 * 900 * 2800 = 47880 J/m² per K, so warming by 1 K
  // in an hour takes about 13.3 W/m².
  return (0.001 * lai + 0.0015 * h) * 900.0 * 2800.0 * (canopyTemperature - previousCanopyTemperature) / stepSeconds;
}

}  // namespace kalmo

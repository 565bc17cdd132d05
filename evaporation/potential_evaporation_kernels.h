#pragma once
// Per-cell formulas of the potential evapotranspiration step apart from Penman-Monteith:
// the sunshine and radiation ratios, clear-sky radiation, cloudiness, the daily methods of
// Hamon, Wendling and Haude, and the threshold of the sunshine cubic found at set-up.
// Plain functions of their inputs.

#include <array>

namespace kalmo {

// Roots of x² + a x + b = 0: 2 (smaller in `x1`), 1 (both set to it) or 0 (both 0).
int QuadraticRoots(double a, double b, double& x1, double& x2);

enum class SunshineThresholdResult { kFound, kNotLinear, kNoRootInRange };

// The radiation ratio x0 below which the sunshine cubic CS0 + CS1 x + CS2 x² + CS3 x³ gives
// no sunshine: a root in [0, 1] of its derivative (cubic) or of the polynomial itself
// (quadratic, linear).
SunshineThresholdResult SunshineThreshold(const std::array<double, 4>& cs, double& x0);

// Relative sunshine duration from the ratio L of global to clear-sky radiation.
double SunshineFromRadiationRatio(double L, const std::array<double, 4>& cs, double x0);

// Ratio of global to clear-sky radiation for relative sunshine s: c0 + c1 s + c2 s² + c3 s³.
double RadiationRatioFromSunshine(double s, const std::array<double, 4>& c);

// Cloudiness from the radiation ratio L.
double CloudinessFromRadiationRatio(double L);

// Clear-sky global radiation (Wh/m²) over `count` daylight sub-intervals of `hours` each, with
// the cosines of the sun's zenith angle `cosZenith[1..count]`, transmissivity `tau` and air
// pressure `pressure` (hPa).
double ClearSkyRadiation(const double* cosZenith, int count, double hours, double tau, double pressure);

// Hamon: potential evapotranspiration (mm per step) from the saturation vapour pressure `es`
// (hPa) at `temperature`, the monthly factor `pec`, the day share and the step length.
double HamonEvaporation(double es, double temperature, double pec, double dayShare, double stepMinutes);

// Wendling: from the corrected global radiation (Wh/m²), albedo, coast factor fk and temperature.
double WendlingEvaporation(double globalRadiation, double albedo, double fk, double temperature, double stepMinutes);

// Saturation vapour pressure at 14 h (hPa), Magnus over water or ice.
double HaudeSaturationVapourPressure(double temperature);

// Haude: from the 14-h temperature, the saturation deficit factor (0..1) and the monthly fh;
// at most 7 mm a day.
double HaudeEvaporation(double es14, double deficitFactor, double fh, double stepMinutes);

// The saturation deficit factor of Haude from a vapour pressure (hPa) at 14 h.
double HaudeDeficitFromVapourPressure(double vapourPressure, double es14);

}  // namespace kalmo

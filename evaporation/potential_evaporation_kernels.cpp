/*
 * Provides independent formulas without shared state; callers link them by passing results on. The
 * threshold from SunshineThreshold is the x0 of SunshineFromRadiationRatio, and the saturation
 * pressure of Haude feeds both its deficit factor and its evaporation. The daily evaporation
 * methods scale their result to the step by stepMinutes / 1440.
 */
#include "evaporation/potential_evaporation_kernels.h"

#include <algorithm>
#include <cmath>

namespace kalmo {

namespace {

bool InUnitRange(double x) { return x >= 0.0 && x <= 1.0; }

}  // namespace

// For a = -3 and b = 2 the discriminant is 0.25 and the roots are 1 and 2.
int QuadraticRoots(double a, double b, double& x1, double& x2) {
  const double d = a * a / 4.0 - b;
  if (d > 0) {
    const double root = std::sqrt(d);
    x1 = -a / 2.0 - root;
    x2 = -a / 2.0 + root;
    return 2;
  }
  if (d == 0) {
    x1 = x2 = -a / 2.0;
    return 1;
  }
  x1 = x2 = 0.0;
  return 0;
}

// The highest non-zero coefficient chooses the case, and where two roots lie in [0, 1] the larger
// wins. x0 is written only when the result is kFound.
SunshineThresholdResult SunshineThreshold(const std::array<double, 4>& cs, double& x0) {
  bool found = false;
  if (cs[3] != 0.0) {
    // Extremes of the cubic: roots of 3 CS3 x² + 2 CS2 x + CS1.
    const double p = 2.0 * cs[2] / (3.0 * cs[3]);
    const double q = cs[1] / (3.0 * cs[3]);
    const double d = p * p / 4.0 - q;
    if (d > 0) {
      const double larger = -p / 2.0 + std::sqrt(d);
      const double smaller = -p / 2.0 - std::sqrt(d);
      if (InUnitRange(larger)) {
        x0 = larger;
        found = true;
      } else if (InUnitRange(smaller)) {
        x0 = smaller;
        found = true;
      }
    } else if (d == 0 && InUnitRange(-p / 2.0)) {
      x0 = -p / 2.0;
      found = true;
    }
  } else if (cs[2] != 0.0) {
    double x1 = 0, x2 = 0;
    const int n = QuadraticRoots(cs[1] / cs[2], cs[0] / cs[2], x1, x2);
    if (n == 2) {
      if (InUnitRange(x2)) {
        x0 = x2;
        found = true;
      } else if (InUnitRange(x1)) {
        x0 = x1;
        found = true;
      }
    } else if (n == 1 && InUnitRange(x1)) {
      x0 = x1;
      found = true;
    }
  } else if (cs[1] != 0.0) {
    // With CS0 = -0.25 and CS1 = 1.25 the threshold is 0.2; a ratio of 0.6 then gives a sunshine
    // duration of 0.5.
    const double x = -cs[0] / cs[1];
    if (InUnitRange(x)) {
      x0 = x;
      found = true;
    }
  } else {
    return SunshineThresholdResult::kNotLinear;
  }
  return found ? SunshineThresholdResult::kFound : SunshineThresholdResult::kNoRootInRange;
}

double SunshineFromRadiationRatio(double L, const std::array<double, 4>& cs, double x0) {
  if (L <= x0) return 0.0;
  const double s = cs[0] + L * (cs[1] + L * (cs[2] + L * cs[3]));
  return std::clamp(s, 0.0, 1.0);
}

double RadiationRatioFromSunshine(double s, const std::array<double, 4>& c) {
  return c[0] + s * (c[1] + s * (c[2] + s * c[3]));
}

double CloudinessFromRadiationRatio(double L) {
  if (L > 1.0) return 0.0;
  // The parabola peaks slightly above 1 near L = 0.16, hence the upper limit. At L = 1 it still
  // gives 0.04, then drops to 0 beyond.
  return std::min(1.0, 0.997 + 0.4473 * L - 1.4059 * L * L);
}

double ClearSkyRadiation(const double* cosZenith, int count, double hours, double tau, double pressure) {
  const double relativePressure = pressure / 1013.0;
  double sum = 0;
  for (int i = 1; i <= count; ++i) {
    const double cz = cosZenith[i];
    // The cosines start at index 1 and must be positive, since a low sun lengthens the path by 1 /
    // cz. For cz 0.5, tau 0.7, one hour and 1013 hPa the term is 1367 * 0.49 * 0.5 = 335 Wh/m².
    sum += 1367.0 * hours * std::pow(tau, relativePressure / cz) * cz;
  }
  return sum;
}

double HamonEvaporation(double es, double temperature, double pec, double dayShare, double stepMinutes) {
  return es * 2.0 * 0.1651 * pec * dayShare * 216.7 / (temperature + 273.3) * stepMinutes / 1440.0;
}

double WendlingEvaporation(double globalRadiation, double albedo, double fk, double temperature, double stepMinutes) {
  // Wh/m² times 0.36 is J/cm².
  return (0.36 * globalRadiation * (1.1 - albedo) + 93.0 * fk) * (temperature + 22.0) /
         ((temperature + 123.0) * 150.0) * stepMinutes / 1440.0;
}

double HaudeSaturationVapourPressure(double temperature) {
  // Both branches give 6.11 at 0 degrees, so the change from water to ice makes no jump.
  if (temperature >= 0) return 6.11 * std::exp(17.62 * temperature / (temperature + 243.12));
  return 6.11 * std::exp(22.46 * temperature / (temperature + 272.46));
}

double HaudeEvaporation(double es14, double deficitFactor, double fh, double stepMinutes) {
  // The limit applies to the daily value before scaling, so an hourly step yields at most 0.29 mm.
  return std::min(7.0, es14 * fh * deficitFactor) * stepMinutes / 1440.0;
}

double HaudeDeficitFromVapourPressure(double vapourPressure, double es14) {
  // es14 must be positive. A pressure of 10 against 25 hPa gives 0.6, and supersaturated air gives
  // 0.
  const double x = vapourPressure / es14;
  if (x < 0) return 1.0;
  if (x > 1) return 0.0;
  return 1.0 - x;
}

}  // namespace kalmo

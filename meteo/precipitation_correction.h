#pragma once
// Catch correction of measured precipitation: the gauge loses more of the catch the stronger
// the wind, and snow more than rain. The factor grows linearly with wind speed, with one pair
// of coefficients for rain and one for snow, picked by the air temperature. Pure kernels: no
// I/O, no MPI, no allocation; the per-value functions are safe in any thread.

#include <functional>
#include <limits>

#include "meteo/regression_parameters.h"

namespace kalmo {

struct CatchCorrectionCoefficients {
  double threshold = 0.0;     // above: rain; at or below: snow
  double rainConstant = 1.0;  // cR
  double rainSlope = 0.0;     // sR, per unit of wind speed
  double snowConstant = 1.0;  // cS
  double snowSlope = 0.0;     // sS, per unit of wind speed

  // f = sR W + cR when T exceeds the threshold, sS W + cS otherwise.
  double Factor(double temperature, double wind) const {
    return temperature > threshold ? rainSlope * wind + rainConstant : snowSlope * wind + snowConstant;
  }
};

// Lowest valid value of a field: an input's values count when not below -v (v its "nodata
// value in"); a field that does not exist at all never has a valid value.
inline double LowestValidValue(double inputNodata) { return -inputNodata; }
inline constexpr double kNoValidValue = std::numeric_limits<double>::infinity();

inline bool IsValidValue(double value, double lowestValid) { return value >= lowestValid; }

// Factor for one place whose temperature or wind may be missing: a missing temperature counts
// as rain and a missing wind as calm, so the factor never leaves the range the coefficients
// give for real winds (a nodata wind would otherwise turn it negative).
inline double CheckedFactor(const CatchCorrectionCoefficients& c, double temperature, double lowestValidTemperature,
                            double wind, double lowestValidWind) {
  const bool rain = !IsValidValue(temperature, lowestValidTemperature) || temperature > c.threshold;
  const double w = IsValidValue(wind, lowestValidWind) ? wind : 0.0;
  return rain ? c.rainSlope * w + c.rainConstant : c.snowSlope * w + c.snowConstant;
}

// One precipitation value corrected; invalid precipitation stays as it is.
inline double CorrectedPrecipitation(const CatchCorrectionCoefficients& c, double precipitation,
                                     double lowestValidPrecipitation, double temperature, double lowestValidTemperature,
                                     double wind, double lowestValidWind) {
  if (!IsValidValue(precipitation, lowestValidPrecipitation)) return precipitation;
  return precipitation * CheckedFactor(c, temperature, lowestValidTemperature, wind, lowestValidWind);
}

// Corrects values[1..count] of a station record in place with the temperatures and winds at
// the stations (temperature[i], wind[i]; already replaced where they could not be evaluated).
// Null `temperature` means no temperature at all (rain everywhere); null `wind`, calm.
void CorrectStationRecord(const CatchCorrectionCoefficients& c, double* values, int count,
                          double lowestValidPrecipitation, const double* temperature, const double* wind);

// Least-squares line y = a + b z through samples; `Fit` reports false (and leaves the line
// alone) when the samples do not span two distinct elevations.
class LineFit {
 public:
  void Add(double z, double y) {
    ++k;
    sz += z;
    sy += y;
    szy += z * y;
    szz += z * z;
  }
  int Count() const { return k; }
  bool Fit(double& a, double& b) const;

 private:
  int k = 0;
  double sz = 0, sy = 0, szy = 0, szz = 0;
};

// Correction factor at an elevation, from the temperature and wind evaluated there.
using FactorAtElevation = std::function<double(double z)>;

// Upper bound of the samples of one re-fit: a degenerate elevation range must not turn the
// sampling into an endless loop.
inline constexpr int kMaxLineSamples = 100000;

// The elevation profile of one step re-fitted to the corrected precipitation: each line is
// sampled at eleven or more elevations, each sample multiplied by the factor there, and a new
// line fitted through them; the middle line is then joined to the new lower and upper lines.
// `lowestValid` is the lowest valid precipitation (a1 below it: nothing is changed), `zMax`
// the highest cell of the model grid. zLow is never changed. A line whose samples cannot
// be fitted keeps its old intercept and gradient.
RegressionParameters CorrectRegressionLines(const RegressionParameters& p, double lowestValid, double zMax,
                                            const FactorAtElevation& factorAt);

}  // namespace kalmo

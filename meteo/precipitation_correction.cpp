#include "meteo/precipitation_correction.h"

#include <cmath>

namespace kalmo {

void CorrectStationRecord(const CatchCorrectionCoefficients& c, double* values, int count,
                          double lowestValidPrecipitation, const double* temperature, const double* wind) {
  for (int i = 1; i <= count; ++i) {
    if (!IsValidValue(values[i], lowestValidPrecipitation)) continue;
    const double w = wind ? wind[i] : 0.0;
    const double f = temperature ? c.Factor(temperature[i], w) : c.rainSlope * w + c.rainConstant;
    values[i] *= f;
  }
}

bool LineFit::Fit(double& a, double& b) const {
  if (k < 2) return false;
  const double kd = static_cast<double>(k);
  const double denominator = kd * szz - sz * sz;
  if (!(denominator != 0.0) || !std::isfinite(denominator)) return false;
  const double gradient = (kd * szy - sz * sy) / denominator;
  const double intercept = (sy - gradient * sz) / kd;
  if (!std::isfinite(gradient) || !std::isfinite(intercept)) return false;
  a = intercept;
  b = gradient;
  return true;
}

namespace {

// Samples the line (a, b) from `start` in steps of `step` while `more(z)` holds, each value
// multiplied by the factor at its elevation, and re-fits it. The elevations are reached by
// adding the step again and again, as the profile's users expect the last sample to fall.
template <typename More>
void RefitLine(double& a, double& b, double start, double step, More more, const FactorAtElevation& factorAt) {
  LineFit fit;
  double z = start;
  while (more(z) && fit.Count() < kMaxLineSamples) {
    fit.Add(z, (a + b * z) * factorAt(z));
    const double next = z + step;
    if (!(next > z)) break;  // no progress: a zero or negative step
    z = next;
  }
  double na = a, nb = b;
  if (fit.Fit(na, nb)) {
    a = na;
    b = nb;
  }
}

}  // namespace

RegressionParameters CorrectRegressionLines(const RegressionParameters& p, double lowestValid, double zMax,
                                            const FactorAtElevation& factorAt) {
  if (!IsValidValue(p.a1, lowestValid)) return p;
  RegressionParameters q = p;
  const double zLow = p.zLow;
  const double zHigh = p.zHigh;

  if (zLow > 0.0 && p.b1 != 0.0) {
    RefitLine(
        q.a1, q.b1, 0.0, zLow / 10.0, [zLow](double z) { return z <= zLow; }, factorAt);
  } else if (zHigh >= 0.0) {
    RefitLine(
        q.a2, q.b2, 0.0, zHigh / 10.0, [zHigh](double z) { return z <= zHigh; }, factorAt);
  }

  if (p.b3 != 0.0 && zHigh < zMax) {
    RefitLine(
        q.a3, q.b3, zHigh, (zMax - zHigh) / 10.0, [zHigh, zMax](double z) { return z <= 2.0 * zHigh || z <= zMax; },
        factorAt);
  }

  if (zLow > 0.0) {
    // Two inversions at one elevation leave no middle line to join.
    if (zHigh != zLow) {
      q.b2 = ((zHigh * q.b3 + q.a3) - (zLow * q.b1 + q.a1)) / (zHigh - zLow);
      q.a2 = (q.b1 - q.b2) * zLow + q.a1;
    }
  } else if (std::fabs(q.b3 - q.b2) > 0.0001) {
    q.zHigh = (q.a2 - q.a3) / (q.b3 - q.b2);
  }
  q.zLow = p.zLow;
  return q;
}

}  // namespace kalmo

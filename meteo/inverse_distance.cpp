/*
 * Averages the valid station values within a radius of a point, with weights that fall with
 * distance. Both public functions call Dispatch, which selects one instantiation of Weighted by
 * weightCode; they differ only in the factor on the x offsets. Nothing is shared except `work`, so
 * concurrent calls need separate arrays or null.
 */
#include "meteo/inverse_distance.h"

#include <climits>
#include <cmath>

namespace kalmo {

namespace {

enum class WeightForm { kSquared, kPlain, kPower };

// One pass: weights into `work`, weighted sum and weight total accumulated in station order.
template <WeightForm form>
double Weighted(const InterpolationStations& s, const InverseDistanceSettings& p, double* work, double x, double y,
                double alongAxis) {
  const double radius = p.maxDistance;
  const double radiusSquared = radius * radius;
  double weightSum = 0.0;
  double valueSum = 0.0;
  for (int i = 1; i <= s.count; ++i) {
    double weight = 0.0;
    const double v = s.value[i];
    if (s.IsValid(v)) {
      // With a ratio of 0.5, a station 8 away along x counts the same as one 4 away along y.
      const double dx = (s.x[i] - x) * alongAxis;
      const double dy = s.y[i] - y;
      double d2 = dx * dx + dy * dy;
      if constexpr (form == WeightForm::kSquared) {
        // A station at the point itself counts as 1 away, which avoids a division by zero; it must
        // still pass the radius test.
        if (d2 == 0.0) d2 = 1.0;
        if (d2 <= radiusSquared) weight = 1.0 / d2;
      } else if constexpr (form == WeightForm::kPlain) {
        if (d2 == 0.0) d2 = 1.0;
        const double d = std::sqrt(d2);
        if (d <= radius) weight = 1.0 / d;
      } else {
        if (d2 <= 0.0) d2 = 1.0;
        const double d = std::sqrt(d2);
        if (d <= radius) weight = std::pow(d, -p.weight);
      }
      if (weight > 0.0) valueSum += weight * v;
    }
    // Unused stations get 0, so `work` needs count + 1 elements and holds no weights of an earlier
    // call in 1..count.
    if (work) work[i] = weight;
    weightSum += weight;
  }
  // No valid station in range. Otherwise, with the squared form, values 10 at distance 2 and 20 at
  // distance 4 give (2.5 + 1.25) / 0.3125 = 12.
  if (weightSum == 0.0) return s.MissingMarker();
  return valueSum / weightSum;
}

double Dispatch(const InterpolationStations& s, const InverseDistanceSettings& p, double* work, double x, double y,
                double alongAxis) {
  switch (p.weightCode) {
    case 2000:
      return Weighted<WeightForm::kSquared>(s, p, work, x, y, alongAxis);
    case 1000:
      return Weighted<WeightForm::kPlain>(s, p, work, x, y, alongAxis);
    default:
      return Weighted<WeightForm::kPower>(s, p, work, x, y, alongAxis);
  }
}

}  // namespace

int IdwWeightCode(double weight) {
  const double code = std::floor(1000.0 * weight);
  // Converting NaN or a value outside int is undefined; code 0 leads Dispatch to the power form,
  // which uses the weight itself.
  if (!(code >= INT_MIN && code <= INT_MAX)) return 0;
  return static_cast<int>(code);
}

double InverseDistanceWeighting(const InterpolationStations& stations, const InverseDistanceSettings& settings,
                                double* work, double x, double y) {
  return Dispatch(stations, settings, work, x, y, 1.0);
}

double InverseDistanceWeightingRotated(const InterpolationStations& rotatedStations,
                                       const InverseDistanceSettings& settings, double* work, double xRot,
                                       double yRot) {
  return Dispatch(rotatedStations, settings, work, xRot, yRot, settings.ratio);
}

}  // namespace kalmo

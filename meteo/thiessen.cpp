/*
 * Finds the valid station with the smallest squared distance by a linear search. Thiessen returns
 * its value unchanged; ThiessenWithLapseRate passes value and altitude to CarryToElevation, which
 * splits the height difference at the inversion when the two elevations lie on different sides.
 * Nothing is kept between calls.
 */
#include "meteo/thiessen.h"

namespace kalmo {

namespace {
// Compared with squared distances, so a station more than 1e10 length units away is not chosen.
constexpr double kFarAway = 1e20;
}

double Thiessen(const InterpolationStations& stations, double* work, double x, double y) {
  double best = kFarAway;
  double result = stations.MissingMarker();
  for (int i = 1; i <= stations.count; ++i) {
    const double v = stations.value[i];
    if (!stations.IsValid(v)) continue;
    const double dx = stations.x[i] - x;
    const double dy = stations.y[i] - y;
    const double d2 = dx * dx + dy * dy;
    if (work) work[i] = d2;
    if (d2 <= best) {
      best = d2;
      result = v;
    }
  }
  return result;
}

double CarryToElevation(const LapseRateSettings& s, double v, double h, double z) {
  const double e = s.inversionElevation;
  if (!(e > -9998.0)) return v + (z - h) * s.lapseRate;
  if (h <= e) {
    if (z <= e) return v + (z - h) * s.lapseRate;
    // With v = 10, h = 500, e = 1000, z = 1200 and rates -0.006 and -0.004: 10 - 3 - 0.8 = 6.2.
    return v + (e - h) * s.lapseRate + (z - e) * s.upperLapseRate;
  }
  if (z > e) return v + (z - h) * s.upperLapseRate;
  return v + (e - h) * s.upperLapseRate + (z - e) * s.lapseRate;
}

double ThiessenWithLapseRate(const InterpolationStations& stations, const LapseRateSettings& settings, double x,
                             double y, double z) {
  double best = kFarAway;
  int nearest = 0;
  for (int i = 1; i <= stations.count; ++i) {
    if (!stations.IsValid(stations.value[i])) continue;
    const double dx = stations.x[i] - x;
    const double dy = stations.y[i] - y;
    const double d2 = dx * dx + dy * dy;
    if (d2 < best) {
      best = d2;
      nearest = i;
    }
  }
  if (nearest == 0) return stations.MissingMarker();
  const double v = stations.value[nearest];
  if (settings.pType && v == 0.0) return 0.0;
  return CarryToElevation(settings, v, stations.altitude[nearest], z);
}

}  // namespace kalmo

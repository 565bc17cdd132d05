#pragma once
// Nearest-station (Thiessen) value at a point, plain or carried to the cell's elevation
// with a lapse rate and an optional inversion. Pure per-cell kernels.

#include "meteo/interpolation_stations.h"

namespace kalmo {

// Value of the nearest valid station; at equal distance the station with the higher
// number wins. `work` (1..count, may be null) receives the squared distance of each valid
// station. Returns stations.MissingMarker() when no station is valid.
double Thiessen(const InterpolationStations& stations, double* work, double x, double y);

struct LapseRateSettings {
  double lapseRate = 0.0;             // per unit of elevation
  double inversionElevation = -9999;  // not above -9998: no inversion
  double upperLapseRate = -9999;      // above the inversion
  bool pType = false;                 // a station value of exactly 0 stays 0 ("P-type")

  // The section's values: the inversion is used only when the fixed upper lapse rate is
  // above -9998; otherwise both inversion values are -9999.
  static LapseRateSettings FromSection(double lapseRate, double inversionElevation, double upperLapseRate, bool pType) {
    if (upperLapseRate > -9998.0) return {lapseRate, inversionElevation, upperLapseRate, pType};
    return {lapseRate, -9999.0, -9999.0, pType};
  }
};

// The nearest valid station's value (lower number wins at equal distance), carried from its
// altitude to elevation z. Uses stations.altitude.
double ThiessenWithLapseRate(const InterpolationStations& stations, const LapseRateSettings& settings, double x,
                             double y, double z);

// The lapse-rate form alone: value v of a station at altitude h carried to elevation z.
double CarryToElevation(const LapseRateSettings& settings, double v, double h, double z);

}  // namespace kalmo

#pragma once
// Inverse-distance weighting of station values at one point, in plain coordinates or in
// the rotated frame of the anisotropy ellipse. Pure per-cell kernels: one pass over the
// stations, no allocation; safe to call from any number of threads with own work arrays.

#include "meteo/interpolation_stations.h"

namespace kalmo {

// floor(1000 x w): 2000 selects squared distances, 1000 plain distances, anything else
// the power w. Weights whose code does not fit an int use the general power.
int IdwWeightCode(double weight);

struct InverseDistanceSettings {
  double weight = 2.0;       // "idw-weight in"
  int weightCode = 2000;     // IdwWeightCode(weight)
  double maxDistance = 0.0;  // search radius, in coordinate units
  double ratio = 1.0;        // anisotropy b/a; shrinks differences along the rotated x axis

  static InverseDistanceSettings Make(double weight, double maxDistance, double ratio = 1.0) {
    return {weight, IdwWeightCode(weight), maxDistance, ratio};
  }
};

// Weighted mean of the valid stations within the search radius at (x, y); a station at the
// point counts as one coordinate unit away. `work` (indices 1..count, may be null) receives
// each station's weight. Returns stations.MissingMarker() when no station has weight.
double InverseDistanceWeighting(const InterpolationStations& stations, const InverseDistanceSettings& settings,
                                double* work, double x, double y);

// The same with rotated station and point coordinates; differences along the rotated x
// axis are multiplied by settings.ratio. With ratio 1 it equals the plain kernel.
double InverseDistanceWeightingRotated(const InterpolationStations& rotatedStations,
                                       const InverseDistanceSettings& settings, double* work, double xRot, double yRot);

}  // namespace kalmo

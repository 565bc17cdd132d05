#pragma once
// Set-up geometry of the station-based methods: the rotation into the frame of the
// anisotropy ellipse, the checks of slope and ratio, the orientation of a station mesh
// and the average spacing of neighbouring stations. Run once per input object.
// Station arrays are indexed 1..n.

#include <vector>

namespace kalmo {

class DiagnosticsLog;

inline constexpr double kDegreesToRadians = 0.017453292519944444;
inline constexpr double kHalfPi = 1.570796326795;
inline constexpr double kPi = 3.14159265359;

// Rotates (x, y) in place by minus `slope` (radians) about (xCentre, yCentre).
void RotatePoint(double& x, double& y, double xCentre, double yCentre, double slope);

// Code 54 with the fixed messages when the slope (radians) lies outside +-90 degrees or
// the ratio outside (0, 1].
void CheckAnisotropy(DiagnosticsLog* log, double slopeRadians, double ratio);

// Rotated station coordinates (indices 1..n of the outputs, which must hold n + 1 values).
void RotateStations(const double* x, const double* y, int n, double xCentre, double yCentre, double slope, double* xRot,
                    double* yRot);

struct MeshOrientation {
  double slopeDegrees = 0.0;
  double ratio = 1.0;  // 0.995 for a tilted mesh, so that the rotation is applied
};

// Direction of the station mesh from each station's nearest neighbour (plain coordinates);
// replaces the section's slope and ratio for the bilinear and spline methods.
MeshOrientation NearestNeighbourDistances(const double* x, const double* y, int n);

struct StationSpacing {
  double horizontal = -9999;  // H: mean distance to the nearest station to the right
  double vertical = -9999;    // V: mean distance to the nearest station above
  double tolerance = 0.25;    // q of the rectangle searches
};

// H and V in the rotated frame; logs the two means when `log` is given.
StationSpacing AverageStationDistance(DiagnosticsLog* log, const double* xRot, const double* yRot, int n);

}  // namespace kalmo

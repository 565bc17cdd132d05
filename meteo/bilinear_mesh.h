#pragma once
// Bilinear interpolation between the four stations of a station mesh that surround a
// cell, in the rotated frame whose axes run along the mesh rows and columns. The four
// look-up stations of each cell are chosen once at set-up; each step then costs four
// table reads and one formula per cell. Station arrays are indexed 1..n.

#include "meteo/anisotropy.h"
#include "meteo/interpolation_stations.h"
#include "meteo/inverse_distance.h"

namespace kalmo {

// Station numbers around a cell (north = larger rotated y, east = larger rotated x); 0: none.
struct LookupStations {
  int northEast = 0;
  int northWest = 0;
  int southWest = 0;
  int southEast = 0;
};

// First station (lowest number) with x + dxMin < x_i < x + dxMax and y + dyMin < y_i < y + dyMax.
// 0 when there is none.
int FindStationInRectangle(const double* xRot, const double* yRot, int n, double x, double y, double dxMin,
                           double dxMax, double dyMin, double dyMax);

// 1 when any of flags[1..n] is non-zero, else 0 (0 for n <= 0).
int AnyFlagSet(const int* flags, int n);

// Nearest station to the cell, by its quadrant, and the rectangle searches for the other
// three corners (spacings H and V with tolerance q). All 0 without stations.
LookupStations ChooseLookupStations(const double* xRot, const double* yRot, int n, const StationSpacing& spacing,
                                    double xCell, double yCell);

// Bilinear value at the rotated point (xRot, yRot) from the cell's look-up stations. Falls back
// to rotated inverse-distance weighting (with `work`) when a corner is missing or invalid, or
// the quadrilateral has no width or height; a cell outside its quadrilateral is extrapolated.
double BilinearInterpolation(const InterpolationStations& rotatedStations, const LookupStations& corners,
                             const InverseDistanceSettings& idw, double* work, double xRot, double yRot);

}  // namespace kalmo

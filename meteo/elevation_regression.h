#pragma once
// Elevation-dependent regression: the profile of up to three lines over elevation with an
// optional trend plane, evaluated per cell, and its fit from the station values of a step.
// The fit runs once per step on one thread; the evaluation only reads the parameters.

#include "meteo/interpolation_stations.h"
#include "meteo/regression_parameters.h"

namespace kalmo {

// Section values of the fit from station data.
struct RegressionFitSettings {
  double lowerInversion = 0.0;    // z_L
  double upperInversion = 0.0;    // z_U
  double tolerance = 0.0;         // T
  int overlap = 0;                // O: > 0 lets the two groups share their boundary stations
  double clusterRange = 0.0;      // R: a group spanning less becomes one point
  double upperLapseRate = -9999;  // above -9998: fixed gradient above the upper inversion
};

// Value of the profile at a cell with plain coordinates (x, y) and elevation z. Returns
// -nodata - 1 when a1 is missing; the plane is used when e is valid and neither coordinate
// equals gridNodata.
double RegressionAtCell(const RegressionParameters& p, double nodata, double gridNodata, double x, double y, double z);

// RegressionAtCell at the cells first..last of a row (x[c], y[c], z[c] into out[c]), equal
// to it bit for bit: what is the same for every cell is decided once. `located` says that
// no x or y of the range equals gridNodata (the coordinate grids do not change during a
// run, so the caller can find it out once); the cells then skip that test.
void RegressionRow(const RegressionParameters& p, double nodata, double gridNodata, const double* x, const double* y,
                   const double* z, int first, int last, double* out, bool located = false);

// Whether no x[c] or y[c] of first..last equals gridNodata.
bool RowLocated(double gridNodata, const double* x, const double* y, int first, int last);

// Fits the profile to the current values of `stations` (plain x, y and altitudes). A profile
// that cannot be fitted has every parameter set to the missing marker; a trend plane that
// cannot be fitted (3 stations or fewer, or stations on one line) has e, fx, gy missing.
RegressionParameters RegressionFromStations(const InterpolationStations& stations,
                                            const RegressionFitSettings& settings);

// Determinant of the 3 x 3 matrix given by its rows (rule of Sarrus).
double Determinant3x3(const double* row1, const double* row2, const double* row3);

}  // namespace kalmo

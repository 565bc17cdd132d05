#pragma once
// Kernels of the radiation correction: the daylight share and beam radiation of a sub-step,
// the terrain shadow sweep and the per-cell direct radiation on the inclined surface, and
// the exposure-corrected temperature. Plain functions of their inputs: no I/O, no MPI and no
// allocation.

#include "framework/memory_handling.h"

namespace kalmo {

// Solar constant (W m-2), clear-sky transmissivity and the lowest sun elevation (radians)
// for which a beam is counted.
inline constexpr double kSolarConstant = 1367.0;
inline constexpr double kClearSkyTransmissivity = 0.86;
inline constexpr double kLowestBeamElevation = 0.017;
// Cap of a cell's incidence cosine in multiples of the flat-surface cosine.
inline constexpr double kIncidenceCap = 5.0;
// Factor at and below which the temperature correction takes its constant branch (-ln 5).
inline constexpr double kLowFactorLimit = 0.2;
inline constexpr double kLowFactorLogarithm = 1.6094;

struct SubstepDaylight {
  double darkBeforeSunrise = 0;  // hours of the sub-step before sunrise
  double nightShare = 0;         // O
  double dayShare = 0;           // D
  bool night = false;
};

// Light and dark shares of the sub-step [mid - dt/2, mid + dt/2] for the day's sunrise and
// sunset hours (brought into 0..24 here).
SubstepDaylight SubstepDaylightShare(double mid, double dt, double sunrise, double sunset);

// Hour of the middle of the daylit part of the sub-step.
inline double DaylitMidHour(double mid, double dt, const SubstepDaylight& d) {
  return mid + d.darkBeforeSunrise - d.nightShare * dt / 2.0;
}

// Direct beam radiation of a sub-step on a surface normal to the beam times its length in
// hours and its daylight share (W m-2 h); 0 for a sun lower than kLowestBeamElevation.
double BeamRadiation(double elevation, double zenith, double dt, double dayShare);

// Directions in which the shadow rays run for a sun azimuth (radians clockwise from north):
// rowStep +1 south, -1 north; columnStep +1 east, -1 west.
struct RayDirection {
  int rowStep;
  int columnStep;
};
RayDirection ShadowRayDirection(double azimuth);

// The ray geometry of one sun position: the dominant direction, the integer error terms of
// the line stepping and the drop of the sun line per step (in elevation units).
struct ShadowRays {
  RayDirection direction{1, -1};
  bool rowMajor = true;  // one row per step
  int major = 1;         // M
  int minor = 0;         // m
  double drop = 0;       // d
};
ShadowRays MakeShadowRays(double azimuth, double elevation, int nrows, int ncols, double cellsize);

// The terrain shadow of the whole grid (rows 1..nrows, columns 1..ncols) for one sun
// position: `shadow` gets 1 where the sun line from the sun-facing edges passes above the
// terrain, 0 where the cell is lit. Cells whose zone value is nodata are neither changed nor
// do they raise the sun line. Reads `elevation` and `zone`, writes only `shadow`.
void SweepShadow(const ShadowRays& rays, GridMatrix elevation, GridMatrix zone, double nodata, int nrows, int ncols,
                 GridMatrix shadow);

// Incidence cosine a cell contributes in a sub-step, before the cap: 0 at night, in shadow
// or facing away from the sun; the flat-surface cosine for a lit cell with little sunshine
// (below 0.1, when `hasSunshine`); otherwise the cosine of the beam on the cell's plane.
double CellIncidence(double aspectRadians, double slopeRadians, double azimuth, double zenith, double cosZenith,
                     bool night, double shadow, bool hasSunshine, double sunshine);

// What a cell adds to its radiation sum in a sub-step: min(c, 5 cos Z) * I.
inline double CappedContribution(double incidence, double cosZenith, double beam) {
  const double cap = kIncidenceCap * cosZenith;
  return (incidence < cap ? incidence : cap) * beam;
}

// Air temperature corrected for the exposure of the slope: f > 0.2 gives T + k A ln f;
// otherwise T - 1.6094 k A when the flat surface received radiation, T when it did not.
double ExposureCorrectedTemperature(double temperature, double factor, double flatSum, double scale, double sunshine);

}  // namespace kalmo

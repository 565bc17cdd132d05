/*
 * Works out how much direct sun reaches each cell of a sloping, self-shading terrain in a
 * sub-step, and what that does to its air temperature. The day share of SubstepDaylightShare is
 * meant to scale BeamRadiation, and its night flag silences CellIncidence. MakeShadowRays turns a
 * sun position into integer line stepping, which SweepShadow follows across the grid; the shadow
 * it writes is the value CellIncidence tests per cell.
 */
#include "evaporation/expokorr_kernels.h"

#include <cmath>
#include <cstdlib>

#include "framework/solar_geometry.h"

namespace kalmo {

SubstepDaylight SubstepDaylightShare(double mid, double dt, double sunrise, double sunset) {
  // Adding 24 first brings slightly negative hours into range: -0.5 becomes 23.5, and a sunset at
  // 24.5 becomes 0.5.
  const double r = std::fmod(sunrise + 24.0, 24.0);
  const double s = std::fmod(sunset + 24.0, 24.0);
  const double lo = mid - dt / 2.0;
  const double hi = mid + dt / 2.0;

  SubstepDaylight d;
  d.darkBeforeSunrise = (lo <= r && r < hi) ? r - lo : 0.0;
  double after = 0.0;
  // In the usual order the dark lies outside r..s. In the other branch sunset has wrapped past
  // midnight, and the dark lies between s and r.
  if (r < s) {
    if (s > hi && r < hi) {
      after = 0.0;
    } else if (lo < s && s < hi) {
      after = hi - s;
    } else {
      after = dt;
    }
  } else {
    if (s > hi) {
      after = 0.0;
    } else if (s > lo) {
      after = hi - s;
    } else if (r > hi) {
      after = dt;
    } else {
      after = 0.0;
    }
  }
  double o = (d.darkBeforeSunrise + after) / dt;
  // Both dark parts can overlap when sunset precedes sunrise inside one sub-step. For 0..3 h with
  // sunset 0.5 and sunrise 1.5 they are 2.5 and 1.5 h, so o is 1.333, and taking off 1 leaves the
  // true third.
  if (o > 1.0) o -= 1.0;
  if (o > 0.95) {
    d.nightShare = 1.0;
    d.dayShare = 0.0;
    d.night = true;
  } else {
    d.nightShare = o;
    d.dayShare = 1.0 - o;
    d.night = d.dayShare < 0.05;
  }
  return d;
}

double BeamRadiation(double elevation, double zenith, double dt, double dayShare) {
  if (!(elevation > kLowestBeamElevation)) return 0.0;
  // The exponent grows as the sun sinks: at a zenith of 60° it is 1.8, which leaves about 1042 of
  // the 1367 W m-2.
  return kSolarConstant * std::pow(kClearSkyTransmissivity, 0.9 / std::cos(zenith)) * dt * dayShare;
}

RayDirection ShadowRayDirection(double azimuth) {
  // Rays run away from the sun: a sun in the north-east casts them south and west.
  if (azimuth <= 1.570796326795) return {1, -1};
  if (azimuth <= 3.14159265359) return {-1, -1};
  if (azimuth <= 4.7123889803850005) return {-1, 1};
  return {1, 1};
}

ShadowRays MakeShadowRays(double azimuth, double elevation, int nrows, int ncols, double cellsize) {
  ShadowRays rays;
  rays.direction = ShadowRayDirection(azimuth);
  const double ca = std::cos(azimuth);
  const double sa = std::sin(azimuth);
  const double rise = std::tan(elevation);
  // Splitting at 45° keeps the divisor at about 0.707 or more and minor no larger than major, so a
  // ray shifts sideways at most once per step. At azimuth 30° on 100 rows, minor is 57.
  rays.rowMajor = std::fabs(ca) > 0.707106781;
  if (rays.rowMajor) {
    rays.major = nrows;
    rays.minor = static_cast<int>(std::fabs(nrows * sa / ca));
    rays.drop = std::fabs(cellsize / ca) * rise;
  } else {
    rays.major = ncols;
    rays.minor = static_cast<int>(std::fabs(ncols * ca / sa));
    rays.drop = std::fabs(cellsize / sa) * rise;
  }
  return rays;
}

namespace {

// One ray from (row, col), which itself is not evaluated, to the edge of the grid.
inline void CastRay(const ShadowRays& rays, GridMatrix elevation, GridMatrix zone, double nodata, int nrows, int ncols,
                    GridMatrix shadow, int row, int col) {
  const int rowStep = rays.direction.rowStep;
  const int colStep = rays.direction.columnStep;
  double height = elevation[row][col];
  // Starting half a major step below zero centres the sideways shifts on the true line.
  int error = -(rays.major / 2);
  for (;;) {
    if (rays.rowMajor) {
      row += rowStep;
    } else {
      col += colStep;
    }
    error += rays.minor;
    height -= rays.drop;
    if (error >= 0) {
      error -= rays.major;
      if (rays.rowMajor) {
        col += colStep;
      } else {
        row += rowStep;
      }
    }
    if (row < 1 || row > nrows || col < 1 || col > ncols) return;
    // The sun line has already dropped for this cell, so it passes over gaps at the right height.
    if (zone[row][col] == nodata) continue;
    const double z = elevation[row][col];
    // From height 100 with drop 5, a cell at 90 lies below 95 and is shaded; the next at 92 tops
    // 90, is lit and restarts the line at 92.
    if (height > z) {
      shadow[row][col] = 1.0;
    } else {
      shadow[row][col] = 0.0;
      height = z;
    }
  }
}

}  // namespace

void SweepShadow(const ShadowRays& rays, GridMatrix elevation, GridMatrix zone, double nodata, int nrows, int ncols,
                 GridMatrix shadow) {
  if (nrows < 1 || ncols < 1) return;
  const int rowStep = rays.direction.rowStep;
  const int colStep = rays.direction.columnStep;
  const int edgeRow = rowStep > 0 ? 1 : nrows;
  const int edgeColumn = colStep < 0 ? ncols : 1;
  // The other rows from the one farthest from the sun-facing edge row towards it; a later ray
  // overwrites what an earlier one found.
  if (rowStep > 0) {
    // The edge row is left to the column loop below, so the corner casts one ray. No ray evaluates
    // that corner, and its shadow keeps the value passed in.
    for (int r = nrows; r >= 2; --r) CastRay(rays, elevation, zone, nodata, nrows, ncols, shadow, r, edgeColumn);
  } else {
    for (int r = 1; r <= nrows - 1; ++r) CastRay(rays, elevation, zone, nodata, nrows, ncols, shadow, r, edgeColumn);
  }
  if (colStep < 0) {
    for (int c = 1; c <= ncols; ++c) CastRay(rays, elevation, zone, nodata, nrows, ncols, shadow, edgeRow, c);
  } else {
    for (int c = ncols; c >= 1; --c) CastRay(rays, elevation, zone, nodata, nrows, ncols, shadow, edgeRow, c);
  }
}

double CellIncidence(double aspectRadians, double slopeRadians, double azimuth, double zenith, double cosZenith,
                     bool night, double shadow, bool hasSunshine, double sunshine) {
  if (night || shadow >= 0.5) return 0.0;
  const double c = CosIncidenceAngle(aspectRadians, slopeRadians, azimuth, zenith);
  // Tested before the overcast case, so a slope facing away gets 0 under any sky.
  if (c <= 0.0) return 0.0;
  // Under an overcast sky the slope sees about what a flat surface sees.
  if (hasSunshine && sunshine < 0.1) return cosZenith;
  return c;
}

double ExposureCorrectedTemperature(double temperature, double factor, double flatSum, double scale, double sunshine) {
  // A factor of 1 changes nothing, and 0.5 cools by 0.69 * scale * sunshine. The lower limit keeps
  // the logarithm from running off towards minus infinity.
  if (factor > kLowFactorLimit) return temperature + scale * sunshine * std::log(factor);
  if (flatSum > 0.0) return temperature - kLowFactorLogarithm * scale * sunshine;
  return temperature;
}

}  // namespace kalmo

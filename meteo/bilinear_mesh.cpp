/*
 * Picks the corner stations of a cell and later blends their current values. ChooseLookupStations
 * finds the nearest station, tells from its quadrant which corner it is, and steps from there by
 * rectangle searches to the others. BilinearInterpolation turns the four numbers into a value, or
 * hands over to inverse-distance weighting. A failed search yields 0, which passes through later
 * searches and ends in that fallback.
 */
#include "meteo/bilinear_mesh.h"

namespace kalmo {

namespace {

// Rectangle searches around station `s`; a search around no station finds none.
struct Neighbours {
  const double* x;
  const double* y;
  int n;
  double h, v, q;

  int Find(int s, double dxMin, double dxMax, double dyMin, double dyMax) const {
    if (s <= 0) return 0;
    return FindStationInRectangle(x, y, n, x[s], y[s], dxMin, dxMax, dyMin, dyMax);
  }
  // With h = v = 10 and q = 0.25, a right neighbour has dx between 7.5 and 12.5 and dy between
  // -2.5 and 2.5. A spacing left at -9999 swaps the bounds, so nothing is found.
  int Right(int s) const { return Find(s, h * (1 - q), h * (1 + q), -v * q, v * q); }
  int Left(int s) const { return Find(s, -h * (1 + q), -h * (1 - q), -v * q, v * q); }
  int Above(int s) const { return Find(s, -h * q, h * q, v * (1 - q), v * (1 + q)); }
  int Below(int s) const { return Find(s, -h * q, h * q, -v * (1 + q), -v * (1 - q)); }
};

}  // namespace

int FindStationInRectangle(const double* xRot, const double* yRot, int n, double x, double y, double dxMin,
                           double dxMax, double dyMin, double dyMax) {
  for (int i = 1; i <= n; ++i) {
    if (x + dxMin < xRot[i] && xRot[i] < x + dxMax && y + dyMin < yRot[i] && yRot[i] < y + dyMax) return i;
  }
  return 0;
}

int AnyFlagSet(const int* flags, int n) {
  for (int i = 1; i <= n; ++i) {
    if (flags[i] != 0) return 1;
  }
  return 0;
}

LookupStations ChooseLookupStations(const double* xRot, const double* yRot, int n, const StationSpacing& spacing,
                                    double xCell, double yCell) {
  LookupStations c;
  int nearest = 0;
  double best = 1e30;
  for (int i = 1; i <= n; ++i) {
    const double dx = xRot[i] - xCell, dy = yRot[i] - yCell;
    const double d2 = dx * dx + dy * dy;
    // The strict test keeps the lowest station number among equally distant ones.
    if (d2 < best) {
      best = d2;
      nearest = i;
    }
  }
  if (nearest == 0) return c;
  const Neighbours m{xRot, yRot, n, spacing.horizontal, spacing.vertical, spacing.tolerance};
  const double dx = xRot[nearest] - xCell, dy = yRot[nearest] - yCell;
  if (dx > 0 && dy > 0) {
    c.northEast = nearest;
    c.northWest = m.Left(nearest);
    // The diagonal corner is reached through its neighbour, so it is 0 whenever that neighbour is.
    c.southWest = m.Below(c.northWest);
    c.southEast = m.Below(nearest);
  } else if (dx > 0) {
    c.southEast = nearest;
    c.southWest = m.Left(nearest);
    c.northWest = m.Above(c.southWest);
    // A zero offset falls to the west or south side: a cell exactly on a station takes it as
    // southWest.
    c.northEast = m.Above(nearest);
  } else if (dy <= 0) {
    c.southWest = nearest;
    c.northWest = m.Above(nearest);
    c.northEast = m.Right(c.northWest);
    c.southEast = m.Right(nearest);
  } else {
    c.northWest = nearest;
    c.southWest = m.Below(nearest);
    c.southEast = m.Right(c.southWest);
    c.northEast = m.Right(nearest);
  }
  return c;
}

double BilinearInterpolation(const InterpolationStations& s, const LookupStations& corners,
                             const InverseDistanceSettings& idw, double* work, double xRot, double yRot) {
  // Values change from step to step, so validity is tested here and not when the corners are
  // chosen.
  const auto usable = [&](int i) { return i > 0 && i <= s.count && s.IsValid(s.value[i]) ? i : 0; };
  const int ne = usable(corners.northEast), nw = usable(corners.northWest);
  const int sw = usable(corners.southWest), se = usable(corners.southEast);
  if (ne == nw && nw == sw && sw == se && ne != 0) return s.value[ne];
  if (ne == 0 || nw == 0 || sw == 0 || se == 0) {
    return InverseDistanceWeightingRotated(s, idw, work, xRot, yRot);
  }
  const double width = s.x[ne] - s.x[nw];
  // Negative when southWest lies below northWest, so t runs from 0 in the north to 1 in the south.
  // With corners 10 apart, a point 2.5 east and 2.5 south of northWest has u = t = 0.25 and
  // weights 0.5625, 0.1875, 0.1875 and 0.0625.
  const double height = s.y[sw] - s.y[nw];
  if (width == 0.0 || height == 0.0) return InverseDistanceWeightingRotated(s, idw, work, xRot, yRot);
  const double u = (xRot - s.x[nw]) / width;
  const double t = (yRot - s.y[nw]) / height;
  return (1 - u) * (1 - t) * s.value[nw] + u * (1 - t) * s.value[ne] + (1 - u) * t * s.value[sw] + u * t * s.value[se];
}

}  // namespace kalmo

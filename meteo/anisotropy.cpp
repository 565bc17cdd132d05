/*
 * Estimates the main direction of a station mesh from the directions between neighbours, rotates
 * stations so that a given direction lies along the x axis, and averages the station spacing along
 * both axes. NearestNeighbourDistances reports its slope in degrees, while CheckAnisotropy and the
 * rotation take radians, so a caller has to convert in between. Station arrays are indexed from 1
 * to n. No state is kept between calls.
 */
#include "meteo/anisotropy.h"

#include <cmath>

#include "framework/diagnostics_log.h"

namespace kalmo {

namespace {

// Without a log the bare code is thrown, so callers never continue after a failed check.
[[noreturn]] void Fail(DiagnosticsLog* log, int code, const char* text) {
  if (log) Fatal(*log, code, text);
  throw code;
}

double SquaredDistance(const double* x, const double* y, int i, int j) {
  const double dx = x[j] - x[i];
  const double dy = y[j] - y[i];
  return dx * dx + dy * dy;
}

// Nearest neighbour of station i: a station that already has i as its own neighbour is
// only a candidate, so pairs do not just point at each other; a candidate clearly nearer
// than the accepted one is taken instead. Without any accepted station the nearest one is
// used (0 when n < 2).
int NearestNeighbour(const double* x, const double* y, int n, int i, const std::vector<int>& neighbour) {
  int accepted = 0, candidate = 0, nearest = 0;
  double acceptedD2 = 0, candidateD2 = 0, nearestD2 = 0;
  for (int j = 1; j <= n; ++j) {
    if (j == i) continue;
    const double s = SquaredDistance(x, y, i, j);
    if (nearest == 0 || s < nearestD2) {
      nearest = j;
      nearestD2 = s;
    }
    if (accepted == 0 || s < acceptedD2) {
      candidate = j;
      candidateD2 = s;
      // Stations not yet handled still have neighbour 0 and pass this test, so the result depends
      // on the station order.
      if (neighbour[j] != i) {
        accepted = j;
        acceptedD2 = s;
      }
    }
  }
  if (accepted == 0) return nearest;
  // These are squared distances, so the factor 1.01 means about 0.5 percent in length.
  if (acceptedD2 > 1.01 * candidateD2) return candidate;
  return accepted;
}

}  // namespace

void RotatePoint(double& x, double& y, double xCentre, double yCentre, double slope) {
  const double dx = x - xCentre;
  const double dy = y - yCentre;
  const double r = std::sqrt(dx * dx + dy * dy);
  double angle;
  if (dx == 0.0) {
    // A point on the centre also gets -kHalfPi, which does no harm because r is 0.
    angle = dy > 0.0 ? kHalfPi : -kHalfPi;
  } else {
    angle = std::atan2(dy, dx);
  }
  // Subtracting turns the point clockwise for a positive slope: offset (1, 1) with a slope of 45
  // degrees ends at about (1.414, 0).
  angle -= slope;
  x = xCentre + r * std::cos(angle);
  y = yCentre + r * std::sin(angle);
}

void CheckAnisotropy(DiagnosticsLog* log, double slopeRadians, double ratio) {
  // Written as a negated range test so that NaN is refused too.
  if (!(slopeRadians >= -kHalfPi && slopeRadians <= kHalfPi)) {
    Fail(log, 54, "anisotropy slope has to range from -90 to +90 degree \n");
  }
  if (!(ratio > 0.0 && ratio <= 1.0)) Fail(log, 54, "ratio of anisotropy has to range from +1 to >0 liegen");
}

void RotateStations(const double* x, const double* y, int n, double xCentre, double yCentre, double slope, double* xRot,
                    double* yRot) {
  for (int i = 1; i <= n; ++i) {
    xRot[i] = x[i];
    yRot[i] = y[i];
    RotatePoint(xRot[i], yRot[i], xCentre, yCentre, slope);
  }
}

MeshOrientation NearestNeighbourDistances(const double* x, const double* y, int n) {
  MeshOrientation result;
  // With fewer than two stations there is no neighbour, and index 0 would be used as a station
  // below.
  if (n < 2) return result;
  std::vector<int> neighbour(static_cast<std::size_t>(n) + 1, 0);
  std::vector<double> degrees(static_cast<std::size_t>(n) + 1, 0.0);
  std::vector<int> directionClass(static_cast<std::size_t>(n) + 1, -1);
  int counts[18] = {};
  for (int i = 1; i <= n; ++i) {
    const int j = NearestNeighbour(x, y, n, i, neighbour);
    neighbour[i] = j;
    double angle = std::atan2(y[j] - y[i], x[j] - x[i]);
    // A line has no sense of direction, so 120 degrees is folded to -60.
    if (angle > kHalfPi) angle -= kPi;
    if (angle < -kHalfPi) angle += kPi;
    degrees[i] = angle * 180.0 / kPi;
    // Classes are 10 degrees wide and centred on multiples of 10: -3 gives 362, then 2 and class
    // 0, while -60 gives 305, then 30 and class 12, the class around 120.
    const int k = static_cast<int>(std::fmod(static_cast<int>(std::fmod(degrees[i] + 365.0, 360.0) / 10.0), 18));
    directionClass[i] = k;
    ++counts[k];
  }
  int dominant = 0;
  for (int k = 1; k < 18; ++k) {
    // On a tie the lower class stays.
    if (counts[k] > counts[dominant]) dominant = k;
  }
  double sum = 0.0;
  int counted = 0;
  for (int i = 1; i <= n; ++i) {
    if (directionClass[i] != dominant) continue;
    double e = std::fmod(degrees[i] + 360.0, 180.0);
    // Class 0 straddles the wrap at 180: -3 became 177 and must return to -3, or it would miss the
    // window below.
    if (dominant == 0 && e > 5.0) e -= 180.0;
    if (e >= 10.0 * dominant - 5.0 && e <= 10.0 * dominant + 5.0) {
      sum += e;
      ++counted;
    }
  }
  if (counted == 0) return result;
  double mean = sum / counted;
  // A direction above 45 degrees is replaced by the one perpendicular to it, so 120 becomes 30.
  if (mean > 45.0) mean -= 90.0;
  if (std::fabs(mean) > 0.001) {
    result.slopeDegrees = mean;
    result.ratio = 0.995;
  }
  return result;
}

StationSpacing AverageStationDistance(DiagnosticsLog* log, const double* xRot, const double* yRot, int n) {
  if (log)
    *log << "calculating average horizontal and vertical distance to the next station..."
         << "[end-entry]";
  StationSpacing spacing;
  double sumH = 0, sumV = 0;
  int countH = 0, countV = 0;
  for (int i = 1; i <= n; ++i) {
    double bestH = -9999, bestV = -9999;
    for (int j = 1; j <= n; ++j) {
      if (j == i) continue;
      const double dx = xRot[j] - xRot[i];
      const double dy = yRot[j] - yRot[i];
      const double d = std::sqrt(dx * dx + dy * dy);
      // Only stations to the right, or above for the vertical, are considered, so a pair is not
      // measured from both ends. Stations at the same place match neither branch.
      if (std::fabs(dy) <= std::fabs(dx) && dx > 0.0) {
        if (bestH < 0 || d < bestH) bestH = d;
      } else if (std::fabs(dy) > std::fabs(dx) && dy > 0.0) {
        if (bestV < 0 || d < bestV) bestV = d;
      }
    }
    // A station with no partner on this side keeps -9999 and is left out of the mean.
    if (bestH > -1000) {
      sumH += bestH;
      ++countH;
    }
    if (bestV > -1000) {
      sumV += bestV;
      ++countV;
    }
  }
  if (countH > 0) spacing.horizontal = sumH / countH;
  if (countV > 0) spacing.vertical = sumV / countV;
  if (log) {
    *log << "avg. horizontal distance: " << spacing.horizontal << " m"
         << "[end-entry]";
    *log << "avg. vertical   distance: " << spacing.vertical << " m"
         << "[end-entry]";
  }
  return spacing;
}

}  // namespace kalmo

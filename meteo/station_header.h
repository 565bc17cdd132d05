#pragma once
// Header of a station file (and of a grid-list file, which has the same layout with one
// value column): line 1 free text; lines 2, 3 and 4 hold the four date-column headings,
// the headings of the additional columns and then the altitude, x and y of each station.

#include <string>
#include <vector>

namespace kalmo {

class DiagnosticsLog;

class StationHeader {
 public:
  // Reads and checks the header of `fileName`; every header line must hold 4 + k words
  // and then one number per station, the same count on all three lines. Logs the
  // station count. Failures: FATAL entry and code 49.
  static StationHeader Read(DiagnosticsLog& log, const std::string& fileName, int additionalColumns,
                            const std::string& variable);

  int stationCount = 0;
  std::vector<double> altitude;  // [1..stationCount]
  std::vector<double> x;         // [1..stationCount]
  std::vector<double> y;         // [1..stationCount]
};

// Distance of the point (x, y) from the rectangle [xmin, xmax] x [ymin, ymax]; 0 inside it or
// on its edge.
double DistanceOutsideRectangle(double x, double y, double xmin, double ymin, double xmax, double ymax);

}  // namespace kalmo

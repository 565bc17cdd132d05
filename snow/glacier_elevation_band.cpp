// Share changes of one elevation band of a dynamic glacier.

#include "snow/glacier_elevation_band.h"

#include <cmath>
#include <iostream>

namespace kalmo {

// Keeps the cells of one band as parallel lists of pointers and locks, and moves their shares by a
// common step. RedistributeCells writes through the pointers straight into the grids, and what
// clamped cells could not take is divided among the others in further rounds. The pointers must
// therefore stay valid until Clear.
void GlacierElevationBand::Clear() {
  cellCount = 0;
  shareCells.clear();
  codeCells.clear();
  locked.clear();
}

void GlacierElevationBand::Add(double* share, double* code) {
  ++cellCount;
  shareCells.push_back(share);
  codeCells.push_back(code);
  locked.push_back(0);
}

double GlacierElevationBand::RedistributeCells(double d) { return RedistributeCells(d, std::cerr); }

double GlacierElevationBand::RedistributeCells(double d, std::ostream& err) {
  constexpr double kTolerance = 0.00001;
  constexpr int kRounds = 5;
  double free = 0.0;
  for (int l : locked) free += l == 0 ? 1.0 : 0.0;
  double X = d * free;
  double k = free;
  double a = X;
  for (int round = 1;; ++round) {
    const double b = k >= 1.0 ? X / k : 0.0;
    a = X;
    k = 0.0;
    for (std::size_t i = 0; i < shareCells.size(); ++i) {
      if (locked[i] != 0) continue;
      double& s = *shareCells[i];
      double& code = *codeCells[i];
      const double c = s + b;
      if (c < 0.0) {
        if (code >= 0.0) {
          s = 0.0;
          code = -9999.0;
          // Only the part taken counts: a lone share of 0.1 with b = -0.3 gives c = -0.2, so -0.2
          // stays in a.
          a -= b - c;
        }
      } else if (c > 1.0 && code >= 0.0) {
        s = 1.0;
        a -= b - (c - 1.0);
      } else if (code >= 0.0) {
        s = c;
        k += 1.0;
        a -= b;
      }
    }
    // Ends when the rest is negligible or the round moved next to nothing, as when no cell can
    // take more.
    const bool more = std::fabs(a) > kTolerance && std::fabs(X - a) > kTolerance;
    if (!more) return a;
    if (round == kRounds) {
      err << "error: could not remove or add the required number of cells for the glacier" << std::endl;
      return a;
    }
    X = a;
  }
}

}  // namespace kalmo

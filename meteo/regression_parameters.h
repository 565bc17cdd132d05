#pragma once
// The profile of a variable over elevation for one time step: three straight lines split
// by a lower and an upper inversion, and an optional horizontal trend plane e + fx x + gy y.

#include <array>

namespace kalmo {

struct RegressionParameters {
  double a1 = 0, b1 = 0;  // intercept and gradient below the lower inversion
  double zLow = 0;        // lower inversion elevation
  double a2 = 0, b2 = 0;  // between the inversions
  double zHigh = 0;       // upper inversion elevation
  double a3 = 0, b3 = 0;  // above the upper inversion
  double e = 0;           // constant of the trend plane; missing when below -nodata
  double fx = 0, gy = 0;  // trend per unit of x and of y

  static constexpr int kCount = 11;

  // The parameter at `position` 1..11 in the order of the regression files.
  double& At(int position) { return this->*kFileOrder[static_cast<std::size_t>(position - 1)]; }
  double At(int position) const { return this->*kFileOrder[static_cast<std::size_t>(position - 1)]; }

  // Every parameter set to the missing marker.
  static RegressionParameters AllMissing(double marker) {
    RegressionParameters p;
    for (int i = 1; i <= kCount; ++i) p.At(i) = marker;
    return p;
  }

 private:
  static constexpr std::array<double RegressionParameters::*, kCount> kFileOrder{
      &RegressionParameters::a1, &RegressionParameters::b1,    &RegressionParameters::zLow, &RegressionParameters::a2,
      &RegressionParameters::b2, &RegressionParameters::zHigh, &RegressionParameters::a3,   &RegressionParameters::b3,
      &RegressionParameters::e,  &RegressionParameters::fx,    &RegressionParameters::gy};
};

}  // namespace kalmo

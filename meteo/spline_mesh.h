#pragma once
// The station mesh of the spline methods: stations ordered into columns of about equal x
// (in the rotated frame), each column from the top down with the same number of stations.
// Built once at set-up; its values are refilled from the station record every step.

#include <cstddef>
#include <vector>

#include "meteo/anisotropy.h"

namespace kalmo {

class DiagnosticsLog;

class SplineMesh {
 public:
  // A mesh-shaped matrix of doubles, (row, column) from (1, 1).
  class Matrix {
   public:
    Matrix() = default;
    Matrix(int rows, int columns, double fill = 0.0)
        : rows(rows), columns(columns), data(static_cast<std::size_t>(rows) * columns, fill) {}
    double& operator()(int r, int c) { return data[Index(r, c)]; }
    double operator()(int r, int c) const { return data[Index(r, c)]; }
    int Rows() const { return rows; }
    int Columns() const { return columns; }

   private:
    std::size_t Index(int r, int c) const {
      return static_cast<std::size_t>(r - 1) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(c - 1);
    }
    int rows = 0, columns = 0;
    std::vector<double> data;
  };

  // The spline's marker for a missing mesh value (a value below it + 0.01 is missing).
  static constexpr double kMissing = -9999.0;

  // Walks the stations (rotated coordinates, 1..n) into columns, starting each column at
  // the leftmost station not yet used, with spacings H, V and tolerance q. Columns of
  // different lengths end the run with code 70.
  static SplineMesh Build(DiagnosticsLog* log, const double* xRot, const double* yRot, int n,
                          const StationSpacing& spacing);

  int Rows() const { return rows; }
  int Columns() const { return columns; }
  int StationIndex(int r, int c) const { return station[static_cast<std::size_t>(r - 1) * columns + (c - 1)]; }
  const Matrix& X() const { return x; }
  const Matrix& Y() const { return y; }

  // Mesh values of the step from the station values (1..n); a value below -nodata becomes kMissing.
  void FillValues(const double* stationValues, double nodata);

  Matrix values;             // of the step
  Matrix secondDerivatives;  // along the columns, from TSplines::PrepareSplines

 private:
  int rows = 0, columns = 0;
  std::vector<int> station;
  Matrix x, y;
};

}  // namespace kalmo

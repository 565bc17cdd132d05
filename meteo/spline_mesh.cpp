/*
 * Sorts scattered stations into a rectangular mesh by walking from neighbour to neighbour, and
 * later copies station values into the same cells. Each column grows from its starting station,
 * first downward and then upward, until no free neighbour is found; flags record which stations
 * are left. Only when the columns agree in length are the matrices laid out, with the station
 * index kept per cell for FillValues.
 */
#include "meteo/spline_mesh.h"

#include <deque>

#include "framework/diagnostics_log.h"
#include "meteo/bilinear_mesh.h"

namespace kalmo {

namespace {

[[noreturn]] void UnequalColumns(DiagnosticsLog* log) {
  if (log) {
    Fatal(*log, 70,
          "Error converting the station coordinates into a grid:\nThe actual version of Kalmo-ZUX accepts only "
          "station meshs\nwith an equal number of more or less equally spaced stations\nin each column, whereas the "
          "total number of both, rows \nand columns, are each virtually unlimited\n");
  }
  throw 70;
}

}  // namespace

SplineMesh SplineMesh::Build(DiagnosticsLog* log, const double* xRot, const double* yRot, int n,
                             const StationSpacing& spacing) {
  if (n <= 0) UnequalColumns(log);
  const double h = spacing.horizontal, v = spacing.vertical, q = spacing.tolerance;
  std::vector<int> flags(static_cast<std::size_t>(n) + 1, 1);
  flags[0] = 0;
  std::vector<std::deque<int>> built;
  while (AnyFlagSet(flags.data(), n)) {
    int start = 0;
    double smallest = 1e40;
    for (int i = 1; i <= n; ++i) {
      if (flags[i] && xRot[i] < smallest) {
        smallest = xRot[i];
        start = i;
      }
    }
    if (start == 0) {  // coordinates beyond any sensible range: take the next station as it comes
      for (int i = 1; i <= n && start == 0; ++i) {
        if (flags[i]) start = i;
      }
    }
    flags[start] = 0;
    std::deque<int> column{start};
    for (int current = start;;) {
      // The search window is relative to the current station. With a vertical spacing of 100 and a
      // tolerance of 0.2 it accepts stations 80 to 120 below, and sideways up to 0.2 of the
      // horizontal spacing.
      const int next = FindStationInRectangle(xRot, yRot, n, xRot[current], yRot[current], -h * q, h * q, -v * (1 + q),
                                              -v * (1 - q));
      // Reaching a used station ends the walk as a gap does, so a station belongs to one column
      // only.
      if (next == 0 || !flags[next]) break;
      flags[next] = 0;
      column.push_back(next);
      current = next;
    }
    for (int current = start;;) {
      const int next =
          FindStationInRectangle(xRot, yRot, n, xRot[current], yRot[current], -h * q, h * q, v * (1 - q), v * (1 + q));
      if (next == 0 || !flags[next]) break;
      flags[next] = 0;
      // Inserted at the front because this walk climbs, which keeps the column ordered from the
      // top down.
      column.push_front(next);
      current = next;
    }
    built.push_back(std::move(column));
  }
  for (const auto& column : built) {
    if (column.size() != built.front().size()) UnequalColumns(log);
  }

  SplineMesh mesh;
  mesh.rows = static_cast<int>(built.front().size());
  mesh.columns = static_cast<int>(built.size());
  mesh.station.assign(static_cast<std::size_t>(mesh.rows) * mesh.columns, 0);
  mesh.x = Matrix(mesh.rows, mesh.columns);
  mesh.y = Matrix(mesh.rows, mesh.columns);
  mesh.values = Matrix(mesh.rows, mesh.columns, kMissing);
  mesh.secondDerivatives = Matrix(mesh.rows, mesh.columns);
  for (int c = 1; c <= mesh.columns; ++c) {
    for (int r = 1; r <= mesh.rows; ++r) {
      const int s = built[c - 1][r - 1];
      mesh.station[static_cast<std::size_t>(r - 1) * mesh.columns + (c - 1)] = s;
      mesh.x(r, c) = xRot[s];
      mesh.y(r, c) = yRot[s];
    }
  }
  return mesh;
}

void SplineMesh::FillValues(const double* stationValues, double nodata) {
  for (int r = 1; r <= rows; ++r) {
    for (int c = 1; c <= columns; ++c) {
      const double v = stationValues[StationIndex(r, c)];
      // The spline knows only its own marker; a station's missing marker may lie above it.
      values(r, c) = v >= -nodata ? v : kMissing;
    }
  }
}

}  // namespace kalmo

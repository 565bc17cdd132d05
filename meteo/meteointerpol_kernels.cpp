// Set-up of the station-based methods of a meteorological input (anisotropy, station
// spacing, look-up stations, spline mesh) and the kernels on its station tables.

#include <cmath>

#include "framework/diagnostics_log.h"
#include "meteo/bilinear_mesh.h"
#include "meteo/elevation_regression.h"
#include "meteo/meteointerpol.h"

namespace kalmo {

// --- station views -------------------------------------------------------------------------------

InterpolationStations meteointerpol::PlainStations(int file) const {
  // The view holds raw pointers into the table's vectors, so it must not outlive a resize or
  // reassignment of them. Stations are numbered from 1, which leaves slot 0 of each array unused.
  const StationTable& s = stations[static_cast<std::size_t>(file)];
  return {s.x.data(), s.y.data(), s.altitude.data(), s.values.data(), s.stationCount, nodataValue};
}

// Only the coordinates differ from the plain view; altitudes and values are shared.
// SetUpAnisotropy must have filled rotatedX and rotatedY first.
InterpolationStations meteointerpol::RotatedStations(int file) const {
  const StationTable& s = stations[static_cast<std::size_t>(file)];
  return {s.rotatedX.data(), s.rotatedY.data(), s.altitude.data(), s.values.data(), s.stationCount, nodataValue};
}

// --- set-up -----------------------------------------------------------------------------------------

void meteointerpol::FindRegionGrids() {
  // An index of 0 or less counts as absent and leaves a null pointer, which for mpiRegions
  // switches off the region test in OwnsCell.
  const int regions = FindGrid("MPIRegions");
  mpiRegions = regions > 0 ? (*gridTable)[regions].grid : nullptr;
  const int helper = FindGrid("MPIHelper");
  mpiHelper = helper > 0 ? (*gridTable)[helper].grid : nullptr;
}

// The range test comes first because the grids are then indexed directly. With a region grid, rank
// 2 owns just the cells holding 2.0; without one, every cell in range that has a zone is owned.
bool meteointerpol::OwnsCell(int row, int column) const {
  if (row < firstRow || row > lastRow || column < 1 || column > ncols) return false;
  if (zoneGrid[row][column] == nodata) return false;
  return !mpiRegions || mpiRegions[row][column] == static_cast<double>(mpiRank);
}

// For methods 5 to 8 this overwrites the slope and ratio with values derived from the first table,
// so it has to run before SetUpAnisotropy for them to take effect. Other methods keep the values
// already set.
void meteointerpol::NearestNeighbourDistances() {
  if (method < 5 || method > 8) return;
  const StationTable& s = stations[0];
  const MeshOrientation o = kalmo::NearestNeighbourDistances(s.x.data(), s.y.data(), s.stationCount);
  anisotropySlope = o.slopeDegrees;
  anisotropyRatio = o.ratio;
}

void meteointerpol::SetUpAnisotropy() {
  idwWeightCode = IdwWeightCode(idwWeight);
  for (StationTable& s : stations) {
    CheckAnisotropy(log, anisotropySlope, anisotropyRatio);
    const auto n = static_cast<std::size_t>(s.stationCount) + 1;
    // A ratio of 1 or more means no rotation: the plain coordinates are copied, so code reading
    // the rotated arrays works in both cases. polarRadius is filled in the rotated case only.
    if (anisotropyRatio < 1.0) {
      s.rotatedX.assign(n, 0.0);
      s.rotatedY.assign(n, 0.0);
      s.polarRadius.assign(n, 0.0);
      RotateStations(s.x.data(), s.y.data(), s.stationCount, xllcorner, yllcorner, anisotropySlope, s.rotatedX.data(),
                     s.rotatedY.data());
      // Distance from the grid corner: a station 3 east and 4 north of it gets 5.
      for (int i = 1; i <= s.stationCount; ++i) s.polarRadius[i] = std::hypot(s.x[i] - xllcorner, s.y[i] - yllcorner);
    } else {
      s.rotatedX = s.x;
      s.rotatedY = s.y;
    }
  }
}

// Measured between rotated coordinates, so it depends on SetUpAnisotropy. The look-up stations and
// the spline mesh both use the resulting spacing.
void meteointerpol::AverageStationDistance() {
  const StationTable& s = stations[0];
  spacing = kalmo::AverageStationDistance(log, s.rotatedX.data(), s.rotatedY.data(), s.stationCount);
}

void meteointerpol::ChooseLookupStations(int fileCount) {
  if (method != 5 && method != 6) return;
  lookupStations = BilinearLookupTable(firstRow, lastRow, ncols);
  *log << "choosing look-up-stations...";
  // The second file has the same stations, so its tables are those of the first.
  (void)fileCount;
  const StationTable& s = stations[0];
  for (int r = firstRow; r <= lastRow; ++r) {
    // A row without a stored extent is searched over its full width.
    const RowExtent e =
        static_cast<std::size_t>(r) < rowExtents.size() ? rowExtents[static_cast<std::size_t>(r)] : RowExtent{1, ncols};
    // Clamping keeps the column inside the grid: an extent of 0 to 12 with ncols 10 runs from 1 to
    // 10.
    for (int c = std::max(e.first, 1); c <= std::min(e.last, ncols); ++c) {
      if (!OwnsCell(r, c)) continue;
      lookupStations.At(r, c) = kalmo::ChooseLookupStations(s.rotatedX.data(), s.rotatedY.data(), s.stationCount,
                                                            spacing, distanceX[r][c], distanceY[r][c]);
    }
    *log << ".";
  }
  *log << "[end-entry]";
}

// Needs the rotated coordinates and the spacing, so it follows SetUpAnisotropy and
// AverageStationDistance.
void meteointerpol::StationMeshToSpline(int file) {
  if (method != 7 && method != 8) return;
  const StationTable& s = stations[static_cast<std::size_t>(file)];
  splineMesh = std::make_unique<SplineMesh>(
      SplineMesh::Build(log, s.rotatedX.data(), s.rotatedY.data(), s.stationCount, spacing));
  if (method == 8) {
    // Method 8 has a second result grid, preset to nodata so that a cell that is never calculated
    // reads as missing.
    secondResultGrid = matrix(firstRow, lastRow, 1, ncols, nrows);
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 1; c <= ncols; ++c) secondResultGrid[r][c] = nodata;
    }
  }
  SplineGridSettings grid;
  grid.cellX = distanceX;
  grid.cellY = distanceY;
  grid.zone = zoneGrid;
  grid.firstRow = firstRow;
  grid.lastRow = lastRow;
  grid.nrows = nrows;
  grid.ncols = ncols;
  grid.xllcorner = xllcorner;
  grid.yllcorner = yllcorner;
  grid.cellsize = cellsize;
  grid.gridNodata = nodata;
  grid.angle = anisotropySlope;
  grid.refinement = 1.0;
  splines = std::make_unique<TSplines>(log, *splineMesh, spacing, grid);
}

// Fits on unrotated coordinates and stores the result in regression, replacing any earlier fit.
// RegressionAtCell therefore evaluates the file fitted last.
void meteointerpol::RegressionFromStations(int file) {
  if (method != 10 && method != 11) return;
  RegressionFitSettings fit;
  fit.lowerInversion = lowerInversion;
  fit.upperInversion = upperInversion;
  fit.tolerance = tolerance;
  fit.overlap = overlap;
  fit.clusterRange = clusterRange;
  fit.upperLapseRate = lapseRate;
  regression = kalmo::RegressionFromStations(PlainStations(file), fit);
}

// --- kernels ------------------------------------------------------------------------------------------

double meteointerpol::InverseDistanceWeighting(int file, double* work, double x, double y) const {
  // The ratio is fixed at 1.0 here because the plain coordinates are used, whatever
  // anisotropyRatio holds. idwWeightCode comes from SetUpAnisotropy, which must run first.
  return kalmo::InverseDistanceWeighting(
      PlainStations(file), InverseDistanceSettings{idwWeight, idwWeightCode, maximumDistance, 1.0}, work, x, y);
}

// The target point must be given in the same rotated frame as the stations, or the distances
// between them are meaningless.
double meteointerpol::InverseDistanceWeightingRotated(int file, double* work, double xRot, double yRot) const {
  return kalmo::InverseDistanceWeightingRotated(
      RotatedStations(file), InverseDistanceSettings{idwWeight, idwWeightCode, maximumDistance, anisotropyRatio}, work,
      xRot, yRot);
}

double meteointerpol::Thiessen(int file, double* work, double x, double y) const {
  return kalmo::Thiessen(PlainStations(file), work, x, y);
}

// Reads the first station table in every case, and any non-zero pTypeSwitch turns the last setting
// on.
double meteointerpol::ThiessenWithLapseRate(double x, double y, double z, double lapse, double inversion,
                                            double upperLapse) const {
  const LapseRateSettings settings{lapse, inversion, upperLapse, pTypeSwitch != 0};
  return kalmo::ThiessenWithLapseRate(PlainStations(0), settings, x, y, z);
}

// Row and column are ignored; the result follows from the stored fit and the point's x, y and z.
double meteointerpol::RegressionAtCell(int /*row*/, int /*column*/, double x, double y, double z) const {
  return kalmo::RegressionAtCell(regression, nodataValue, nodata, x, y, z);
}

double meteointerpol::BilinearInterpolation(int file, int row, int column, double* work, double xRot,
                                            double yRot) const {
  // With no table, or a row outside this process's range, a default LookupStations is passed on
  // instead of indexing the table. The column is not tested here, so callers must keep it within 1
  // to ncols.
  const LookupStations corners =
      lookupStations.Empty() || row < firstRow || row > lastRow ? LookupStations{} : lookupStations.At(row, column);
  return kalmo::BilinearInterpolation(
      RotatedStations(file), corners,
      InverseDistanceSettings{idwWeight, idwWeightCode, maximumDistance, anisotropyRatio}, work, xRot, yRot);
}

}  // namespace kalmo

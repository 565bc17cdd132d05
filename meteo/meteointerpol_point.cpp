// The value of a meteorological input at an arbitrary point, as its method gives it (used
// by the precipitation correction for temperature and wind at the stations).

#include <mpi.h>

#include "framework/patient_wait.h"
#include "meteo/bilinear_mesh.h"
#include "meteo/elevation_regression.h"
#include "meteo/meteointerpol.h"

namespace kalmo {

double meteointerpol::PointValue(double* work, const GridCell& cell, double x, double y, double xRot, double yRot,
                                 double z, bool cellHeld) const {
  const double n = nodataValue;
  const double missing = MissingMarker();
  const bool rotated = anisotropyRatio < 1.0;
  const auto idw = [&](int file) {
    return rotated ? InverseDistanceWeightingRotated(file, work, xRot, yRot)
                   : InverseDistanceWeighting(file, work, x, y);
  };
  double v = missing;
  switch (method) {
    case 1:
      v = idw(0);
      break;
    case 2:
    case 10:
      v = RegressionAtCell(cell.row, cell.column, x, y, z);
      break;
    case 3:
    case 11:
      v = CombineIdwAndRegression(idw(0), RegressionAtCell(cell.row, cell.column, x, y, z), idwFraction, n);
      break;
    case 4:
      v = Thiessen(0, work, x, y);
      break;
    case 5:
      // A point no process holds has no look-up stations: the fall-back of missing ones.
      v = cellHeld ? BilinearInterpolation(0, cell.row, cell.column, work, xRot, yRot)
                   : InverseDistanceWeightingRotated(0, work, xRot, yRot);
      break;
    case 6: {
      const double residual = cellHeld ? BilinearInterpolation(0, cell.row, cell.column, work, xRot, yRot)
                                       : InverseDistanceWeightingRotated(0, work, xRot, yRot);
      const double gradient = cellHeld ? BilinearInterpolation(1, cell.row, cell.column, work, xRot, yRot)
                                       : InverseDistanceWeightingRotated(1, work, xRot, yRot);
      const double elevation = cellHeld ? elevationGrid[cell.row][cell.column] : z;
      if (residual >= -n && gradient >= -n) v = residual + elevation * gradient;
      break;
    }
    case 7:
    case 8:
      // The nearest station to the cell's centre, both in the plain frame of the stations.
      v = cellHeld ? Thiessen(0, work, coordX[cell.row][cell.column], coordY[cell.row][cell.column])
                   : Thiessen(0, work, x, y);
      break;
    case 9: {
      // The grid of the step is scaled, limited and corrected already.
      if (!cellHeld) return missing;
      const double value = resultGrid[cell.row][cell.column];
      return value == nodata ? missing : value;
    }
    default:
      v = kalmo::ThiessenWithLapseRate(
          PlainStations(0),
          LapseRateSettings::FromSection(lapseRate, upperInversion, fixedUpperLapseRate, pTypeSwitch != 0), x, y, z);
      break;
  }
  if (!(v >= -n)) return v;
  v = ScaleAndLimit(v, ResultLimits{scalingFactor, lowerLimit, lowerReplacement, upperLimit, upperReplacement});
  if (szenUse == 1) {
    const bool grid = szenMeth == 5 || szenMeth == 6;
    if (grid && !cellHeld) return missing;
    const double s = ScenarioCorrection(cell.row, cell.column, xRot, yRot);
    v = szenMeth == 1 || szenMeth == 6 ? v + s : v * s;
  }
  return v;
}

double meteointerpol::ValueAtPoint(double* work, double x, double y, double z) {
  if (szenUse == 1 && szenMeth != 5 && szenMeth != 6) UpdateScenarioDayValues(currentDay, currentMonth);
  double xRot = x, yRot = y;
  if (anisotropyRatio < 1.0 && x != nodata && y != nodata) {
    RotatePoint(x, y, xllcorner, yllcorner, anisotropySlope, xRot, yRot);
  }
  const GridCell cell = PointCell(x, y, xllcorner, yllcorner, cellsize, nrows, ncols);
  const bool readsGrids = (method >= 5 && method <= 9) || (szenUse == 1 && (szenMeth == 5 || szenMeth == 6));
  if (!readsGrids) return PointValue(work, cell, x, y, xRot, yRot, z, false);

  // The grids hold only the band's rows: the process that holds the cell answers for all.
  if (!regionGridsLooked) FindRegionGrids();
  int mine = OwnsCell(cell.row, cell.column) ? mpiRank : -1;
  int holder = -1;
  MPI_Allreduce(&mine, &holder, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if (holder < 0) return PointValue(work, cell, x, y, xRot, yRot, z, false);
  double value = holder == mpiRank ? PointValue(work, cell, x, y, xRot, yRot, z, true) : 0.0;
  patient::Bcast(&value, 1, MPI_DOUBLE, holder, MPI_COMM_WORLD);
  return value;
}

}  // namespace kalmo

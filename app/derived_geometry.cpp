/*
 * Completes the geometry grids of a run and finds the largest value of a grid over the processes.
 * Cell sizes and relative areas are worked out by each process for its own rows, from whichever of
 * the three were supplied. Coordinates, slope and aspect are computed by rank 0 on the whole
 * domain and then handed out by rows. The coordinate step sums the cell sizes when it finds them,
 * so it belongs after the cell size step. The members keep the table index and matrix of each grid
 * between these calls.
 */
#include "app/derived_geometry.h"

#include <mpi.h>

#include <cmath>
#include <string>

#include "framework/diagnostics_log.h"
#include "framework/patient_wait.h"

namespace kalmo {

namespace {

// The conversion factor the stored slope and aspect grids were made with (180/pi to 12 digits).
constexpr double kDegreesPerRadian = 57.29577951307855;
// Largest amount by which a supplied relative cell area may exceed the product of the
// supplied cell sizes divided by the mean cell area.
constexpr double kRelativeAreaTolerance = 1e-5;

const char* const kNoFreeGrid = "no free grid found in memory (at position ";

// A matrix can be null, and so can the pointer of a row this process does not hold; both have to
// be tested before an element is read.
bool RowHeld(GridMatrix grid, int r) { return grid && grid[r]; }

// The grid-table entry of `name` with its matrix, or none.
SetupGrid Lookup(modelobject& setup, const std::string& name) {
  const int index = setup.FindGrid(name);
  if (index <= 0) return {};
  return {index, (*setup.gridTable)[index].grid};
}

// A cell size as the coordinates take it: an unset one counts as the uniform cell size.
double CellSizeOrUniform(double value, double nodata, double cellsize) { return value > nodata ? value : cellsize; }

}  // namespace

// Completes the three grids in one pass over the cells. They are tied by area = x * y / cellsize²,
// so two known values give the third; with only one known, a missing size is taken as the uniform
// one, or both sizes as equal.
void DerivedGeometry::MakeCellSizeGrids(modelobject& s, int& ownGridCount) {
  GridTable& table = *s.gridTable;
  const RowRange rows = SetupRows(s);
  const std::string zoneFile = table[1].fileName;
  GridMatrix zone = table[1].grid;
  const double nd = s.nodata;
  const double cs = s.cellsize;

  // `supplied` has to be set before a new grid is registered: afterwards both cases have a valid
  // index, yet the branches below and the final writes depend on the difference.
  auto findOrMake = [&](const char* name, const char* suffix, SetupGrid& grid, bool& supplied) {
    grid = Lookup(s, name);
    supplied = grid.index > 0;
    if (!supplied)
      grid = RegisterSetupGrid(s, name, InternalFileName(zoneFile, suffix), rows, ownGridCount, kNoFreeGrid, ")");
  };
  findOrMake("CellSizeX", ".intern.csx", cellSizeX, cellSizeXSupplied);
  findOrMake("CellSizeY", ".intern.csy", cellSizeY, cellSizeYSupplied);
  findOrMake("RelCellArea", ".intern.rca", relCellArea, relCellAreaSupplied);
  if (relCellAreaSupplied) relCellArea.index = s.RequireGrid("RelCellArea");

  GridMatrix X = cellSizeX.grid, Y = cellSizeY.grid, R = relCellArea.grid;
  const bool xs = cellSizeXSupplied, ys = cellSizeYSupplied, rs = relCellAreaSupplied;
  // With nothing supplied, an area of 1.0 in each domain cell leads the last branch of the main
  // loop to x = y = sqrt(cs * cs), the uniform cell size.
  if (!rs && !xs && !ys) {
    for (int r = rows.first; r <= rows.last; ++r) {
      for (int c = 1; c <= s.ncols; ++c) R[r][c] = RowHeld(zone, r) && zone[r][c] != nd ? 1.0 : nd;
    }
  }

  *s.log << "Checking cell sizes for variable Cells..."
         << "[end-entry]";
  const std::string& fileX = table[cellSizeX.index].fileName;
  const std::string& fileY = table[cellSizeY.index].fileName;
  const std::string& fileR = table[relCellArea.index].fileName;
  auto requirePositive = [&](double v, int r, int c, const char* direction, const std::string& file) {
    if (v == 0) {
      Fatal(*s.log, 66, "cell size in ", direction, " direction is zero at row ", r, ", column ", c,
            ",\nread from file ", file, direction[0] == 'x' ? "\n" : "");
    }
    // A negative or unset cell size would pass its sign on to every area and flux.
    if (!(v > 0)) {
      Fatal(*s.log, 66, "cell size in ", direction, " direction is not positive (", v, ") at row ", r, ", column ", c,
            ",\nread from file ", file, "\n");
    }
  };
  // The test is written as !(v > 0) so that NaN, for which the comparison is false, is refused
  // together with zero and negative areas.
  auto requirePositiveArea = [&](double v, int r, int c) {
    if (!(v > 0)) {
      Fatal(*s.log, 66, "relative cell area is not positive (", v, ") at row ", r, ", column ", c, ",\nread from file ",
            fileR, "\n");
    }
  };

  for (int r = rows.first; r <= rows.last; ++r) {
    if (!RowHeld(X, r) || !RowHeld(Y, r) || !RowHeld(R, r)) continue;
    for (int c = 1; c <= s.ncols; ++c) {
      // Outside the domain all three grids become nodata, supplied ones included, so they agree on
      // which cells count. This comes before the checks, which would otherwise refuse unset cells
      // there.
      if (!RowHeld(zone, r) || zone[r][c] == nd) {
        R[r][c] = X[r][c] = Y[r][c] = nd;
        continue;
      }
      if (xs) {
        requirePositive(X[r][c], r, c, "x", fileX);
        if (ys) {
          requirePositive(Y[r][c], r, c, "y", fileY);
          // Area relative to the uniform cell: with cs = 100, a cell of 50 by 200 gives 10000 /
          // 10000 = 1.
          const double product = X[r][c] * Y[r][c] / (cs * cs);
          if (!rs) {
            R[r][c] = product;
            continue;
          }
          requirePositiveArea(R[r][c], r, c);
          if (R[r][c] - product > kRelativeAreaTolerance) {
            Fatal(*s.log, 66, "Cell size Y (", Y[r][c], ", from ", fileY, ") times\ncell size X (", X[r][c], ", from ",
                  fileX, ") \ndivided by the mean cell area is ", product,
                  " and differs from \nthe relative grid cell size ", R[r][c], " (from ", fileR,
                  ") by more than 0.001%%\n");
          }
        } else if (rs) {
          requirePositiveArea(R[r][c], r, c);
          // The relation solved for y: with cs = 100, area 0.5 and x = 50 it gives 100 * (100 *
          // 0.5) / 50 = 100. The x size is the divisor, hence its check beforehand.
          Y[r][c] = cs * (cs * R[r][c]) / X[r][c];
        } else {
          // Only the x size is known: the y size is taken as the grid's cell size.
          Y[r][c] = cs;
          // For x = 50 and cs = 100 the area becomes 50 * 100 / 10000 = 0.5.
          R[r][c] = X[r][c] * Y[r][c] / (cs * cs);
        }
      } else if (ys) {
        requirePositive(Y[r][c], r, c, "y", fileY);
        if (rs) {
          requirePositiveArea(R[r][c], r, c);
          X[r][c] = cs * (cs * R[r][c]) / Y[r][c];
        } else {
          X[r][c] = cs;
          R[r][c] = X[r][c] * Y[r][c] / (cs * cs);
        }
      } else {
        requirePositiveArea(R[r][c], r, c);
        // Only the area is known, so the cell is taken as a square of that area: cs = 100 and area
        // 0.25 give sqrt(2500) = 50 for both sizes.
        X[r][c] = std::sqrt(cs * cs * R[r][c]);
        Y[r][c] = X[r][c];
      }
    }
  }

  // Only grids made here are written. Supplied ones may have been set to nodata outside the
  // domain, but that change stays in memory.
  if (!rs) WriteGridOnce(s, relCellArea.index);
  if (!xs) WriteGridOnce(s, cellSizeX.index);
  if (!ys) WriteGridOnce(s, cellSizeY.index);
}

void DerivedGeometry::MakeCoordinateGrids(modelobject& s, int& ownGridCount) {
  GridTable& table = *s.gridTable;
  const RowRange band = BandRows(s);
  const std::string zoneFile = table[1].fileName;
  coordX =
      RegisterSetupGrid(s, "CoordX", InternalFileName(zoneFile, ".intern.cx"), band, ownGridCount, kNoFreeGrid, ")");
  coordY =
      RegisterSetupGrid(s, "CoordY", InternalFileName(zoneFile, ".intern.cy"), band, ownGridCount, kNoFreeGrid, ")");

  // Rank 0 holds every row of the zone grid and the cell sizes: it accumulates the
  // coordinates from the southern row of the whole domain, so that every process gets the
  // same values whatever the bands are.
  GridMatrix wholeX = nullptr, wholeY = nullptr;
  if (s.mpiRank == 0) {
    const int nrows = s.nrows, ncols = s.ncols;
    const double nd = s.nodata, cs = s.cellsize;
    GridMatrix zone = table[1].grid;
    wholeX = s.matrix(1, nrows, 1, ncols, nrows);
    wholeY = s.matrix(1, nrows, 1, ncols, nrows);
    // Northernmost and southernmost rows with a domain cell; both stay 0 when the domain is empty,
    // which skips the accumulation below.
    int top = 0, bottom = 0;
    for (int r = 1; r <= nrows; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        // Uniform lower-left corners first, which stand unless the accumulation replaces them.
        // Rows count from north to south, so y falls with r: with 3 rows, cs = 100 and yllcorner =
        // 0, row 1 gets 200 and row 3 gets 0.
        wholeX[r][c] = s.xllcorner + (c - 1) * cs;
        wholeY[r][c] = s.yllcorner + (nrows - r) * cs;
        if (RowHeld(zone, r) && zone[r][c] != nd) {
          if (top == 0) top = r;
          bottom = r;
        }
      }
    }
    // The members are set once MakeCellSizeGrids has run; otherwise grids of these names already
    // in the table are used.
    SetupGrid sx = cellSizeX.grid ? cellSizeX : Lookup(s, "CellSizeX");
    SetupGrid sy = cellSizeY.grid ? cellSizeY : Lookup(s, "CellSizeY");
    const bool haveArea = relCellArea.grid || Lookup(s, "RelCellArea").grid;
    if (haveArea && sx.grid && sy.grid && bottom > 0) {
      GridMatrix X = sx.grid, Y = sy.grid;
      const int L = bottom;
      // First domain column of the southern row. Its uniform x is the starting value of the sum
      // along that row.
      int f = 1;
      while (f < ncols && zone[L][f] == nd) ++f;
      for (int c = f + 1; c <= ncols; ++c) wholeX[L][c] = wholeX[L][c - 1] + CellSizeOrUniform(X[L][c - 1], nd, cs);
      // Runs northwards because each y is built on the row below it: a corner at y = 0 in a cell
      // 50 high puts the next corner at 50. Cells without a size count with the uniform one, so
      // gaps in the domain do not break the sums.
      for (int r = L - 1; r >= top; --r) {
        wholeX[r][1] = s.xllcorner;
        for (int c = 2; c <= ncols; ++c) {
          wholeX[r][c] = wholeX[r][c - 1] + CellSizeOrUniform(X[r][c - 1], nd, cs);
          wholeY[r][c] = wholeY[r + 1][c] + CellSizeOrUniform(Y[r + 1][c], nd, cs);
        }
      }
    }
    // Masking has to wait until here, since the sums run through cells outside the domain and need
    // their coordinates.
    for (int r = 1; r <= nrows; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (!RowHeld(zone, r) || zone[r][c] == nd) wholeX[r][c] = wholeY[r][c] = nd;
      }
    }
  }
  // Called by every process; on ranks other than 0 the source matrix is still null.
  ShareRowsFromRankZero(s, wholeX, coordX.grid, band);
  ShareRowsFromRankZero(s, wholeY, coordY.grid, band);
  if (wholeX) s.FreeMatrix(wholeX, 1, s.nrows, 1, s.ncols, s.nrows);
  if (wholeY) s.FreeMatrix(wholeY, 1, s.nrows, 1, s.ncols, s.nrows);

  WriteGridOnce(s, coordX.index);
  WriteGridOnce(s, coordY.index);
}

double DerivedGeometry::ComputeGridMaximum(modelobject& s, int index) {
  // Starting from nodata makes it the answer when no cell counts, and means that only values above
  // it can replace it.
  double maximum = s.nodata;
  // An index out of range or an entry without a matrix skips the loop only; the process still
  // takes part in the reduction below, as the others would wait for it.
  GridMatrix grid = index >= 1 && index < GridTable::kFullIndex ? (*s.gridTable)[index].grid : nullptr;
  GridMatrix zone = (*s.gridTable)[1].grid;
  const RowRange band = BandRows(s);
  // Only domain cells count: outside the domain the other processes hold no values, so
  // the answer would depend on how the rows are dealt out.
  for (int r = band.first; r <= band.last && grid; ++r) {
    if (!RowHeld(grid, r) || !RowHeld(zone, r)) continue;
    // An empty column range, so that the loop below does nothing unless ActiveColumns sets
    // another.
    int first = 0, last = -1;
    ActiveColumns(s, r, first, last);
    for (int c = first; c <= last; ++c) {
      if (zone[r][c] != s.nodata && grid[r][c] > maximum) maximum = grid[r][c];
    }
  }
  double result = maximum;
  MPI_Reduce(&maximum, &result, 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
  patient::Bcast(&result, 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  return result;
}

void DerivedGeometry::FillNodataCellFromNeighbours(const modelobject& s, int r, int c, GridMatrix grid) {
  static constexpr int kOffsets[8][2] = {{-1, 1}, {0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}, {-1, -1}, {-1, 0}};
  double sum = 0;
  int count = 0;
  for (const auto& o : kOffsets) {
    const int rr = r + o[0], cc = c + o[1];
    // The position is tested before the matrix is read, so cells at the edge of the grid average
    // over fewer neighbours.
    if (rr < 1 || rr > s.nrows || cc < 1 || cc > s.ncols) continue;
    const double v = grid[rr][cc];
    if (v != s.nodata) {
      sum += v;
      ++count;
    }
  }
  if (count > 0) grid[r][c] = sum / count;
}

void DerivedGeometry::MakeSlopeAndAspect(modelobject& s, int& ownGridCount) {
  GridTable& table = *s.gridTable;
  const int elevationIndex = s.FindGrid("[elevation_model]");
  if (elevationIndex <= 0) return;
  slopeAspect = Lookup(s, "slope_aspect");
  slopeAngle = Lookup(s, "slope_angle");
  if (slopeAspect.index > 0 && slopeAngle.index > 0) return;

  const RowRange rows = SetupRows(s);
  const std::string elevationFile = table[elevationIndex].fileName;
  // Each grid is made only if it is missing; an existing one is neither recomputed nor written
  // again.
  const bool makeSlope = slopeAngle.index == 0;
  const bool makeAspect = slopeAspect.index == 0;
  if (makeSlope) {
    slopeAngle = RegisterSetupGrid(s, "slope_angle", InternalFileName(elevationFile, ".intern.sl"), rows, ownGridCount,
                                   "no free grid found in memeory (at position ", ")");
  }
  if (makeAspect) {
    slopeAspect = RegisterSetupGrid(s, "slope_aspect", InternalFileName(elevationFile, ".intern.ex"), rows,
                                    ownGridCount, "no free grid left (at position ", ")\n");
  }
  *s.log << "calculating the lokal topography (aspect, slope ...).. "
         << "[end-entry]";

  // Rank 0 holds the whole elevation model and computes every row; the others take their
  // rows from it, so that no cell depends on where the bands end.
  if (s.mpiRank == 0) {
    const int nrows = s.nrows, ncols = s.ncols;
    const double nd = s.nodata, cs = s.cellsize;
    GridMatrix z = table[elevationIndex].grid;
    GridMatrix S = makeSlope ? slopeAngle.grid : nullptr;
    GridMatrix A = makeAspect ? slopeAspect.grid : nullptr;
    // The edge of the grid lacks a neighbour on one side, so no central difference exists there.
    // It is marked nodata for the sweeps at the end to fill.
    for (int c = 1; c <= ncols; ++c) {
      for (int r : {1, nrows}) {
        if (S) S[r][c] = nd;
        if (A) A[r][c] = nd;
      }
    }
#pragma omp parallel for schedule(runtime)
    // Rows can be computed in parallel: each pass writes row r of S and A only, and the elevations
    // are just read.
    for (int r = 2; r <= nrows - 1; ++r) {
      for (int c : {1, ncols}) {
        if (S) S[r][c] = nd;
        if (A) A[r][c] = nd;
      }
      for (int c = 2; c <= ncols - 1; ++c) {
        double slope = nd, aspect = nd;
        if (z[r - 1][c] != nd && z[r][c - 1] != nd && z[r][c + 1] != nd && z[r + 1][c] != nd) {
          const double gx = (z[r][c + 1] - z[r][c - 1]) / (2 * cs);
          const double gy = (z[r - 1][c] - z[r + 1][c]) / (2 * cs);
          // Gradient to degrees: a rise of 1 m per metre in one direction gives atan(1) = 45.
          slope = (gx == 0 && gy == 0) ? 0.0 : std::atan(std::sqrt(gx * gx + gy * gy)) * kDegreesPerRadian;
          if (gx != 0) {
            // Direction the slope faces, clockwise from north. gx = 1, gy = 0 rises to the east
            // and gives 180 - 0 + 90 = 270, west; gx = 1, gy = 1 gives 180 - 45 + 90 = 225,
            // south-west.
            aspect = 180 - std::atan(gy / gx) * kDegreesPerRadian + 90 * gx / std::fabs(gx);
          } else {
            // gy / gx has no value here. Ground rising to the north faces south, 180; ground
            // rising to the south, and flat ground, get 0.
            aspect = gy > 0 ? 180.0 : 0.0;
          }
        }
        if (S) S[r][c] = slope;
        if (A) A[r][c] = aspect;
      }
    }
    // Two sweeps: the second reaches cells whose neighbours were filled only after them.
    for (int sweep = 0; sweep < 2; ++sweep) {
      // Runs serially and in place: a cell filled here serves as a neighbour for those after it,
      // so the order of the cells affects the result.
      for (int r = 1; r <= nrows; ++r) {
        for (int c = 1; c <= ncols; ++c) {
          if (z[r][c] == nd) continue;
          if (A && A[r][c] == nd) FillNodataCellFromNeighbours(s, r, c, A);
          if (S && S[r][c] == nd) FillNodataCellFromNeighbours(s, r, c, S);
        }
      }
    }
  }
  if (makeAspect) {
    // Rank 0 computed straight into its own grid, so the same matrix is source and target.
    ShareRowsFromRankZero(s, slopeAspect.grid, slopeAspect.grid, rows);
    WriteGridOnce(s, slopeAspect.index);
  }
  if (makeSlope) {
    ShareRowsFromRankZero(s, slopeAngle.grid, slopeAngle.grid, rows);
    WriteGridOnce(s, slopeAngle.index);
  }
}

}  // namespace kalmo

// Flow-path method 6: the surface water levels solved implicitly over the four faces of
// every cell, the face coefficients from the water depths, and the face fluxes and
// velocities; river cells drain the surface to their terrain. The sweep is red-black: the
// cells of one colour read only cells of the other, so the result is the same for any
// number of threads and processes.

#include <mpi.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>

#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
#include "lateral/surface_head_solver.h"
#include "lateral/surfaceroutingclass.h"

namespace kalmo {

namespace {

// Supplies the numerical steps that RunRoutingStepsMethod6 calls in a fixed order.
// ComputeFaceRoughness fixes the face coefficients for a routing step, IterateHeads is repeated
// until the levels settle, and ComputeFluxesAndVelocities turns the final levels into flows.
// Between them the caller exchanges halos, since faces and levels across a band's edge are read
// from halo rows. All steps share the member grids; GatherHeadCell copies one cell's surroundings
// out of them for the solver functions. When dump mode is on, a level that is not finite is
// written to a file and can stop all processes together.
constexpr int kRowOffset[4] = {-1, 0, 1, 0};
// Index order is north, east, south, west: entry 1 is (0, +1), the east neighbour. The face slots
// filled in GatherHeadCell and kFacing below rely on this order.
constexpr int kColumnOffset[4] = {0, 1, 0, -1};

}  // namespace

bool surfaceroutingclass::IsRiverCell(int r, int c) const {
  return riverWidthGrid[r][c] > 0.0 && riverDepthGrid[r][c] > 0.0;
}

// Differs from IsRiverCell for a width or depth of zero: such a cell holds data but is no river.
// IsHeadCell leaves it out of the solve, and IterateHeads does not pin it to its terrain either.
bool surfaceroutingclass::RiverGridsHoldData(int r, int c) const {
  return riverWidthGrid[r][c] != nodata && riverDepthGrid[r][c] != nodata;
}

bool surfaceroutingclass::IsHeadCell(int r, int c) const {
  return IsOwnCell(r, c) && zoneGrid[r][c] > nodata && !RiverGridsHoldData(r, c);
}

bool surfaceroutingclass::IsValidFaceNeighbour(int r, int c, int rr, int cc) const {
  if (rr < 1 || rr > nrows || cc < 1 || cc > ncols) return false;
  if (zoneGrid[rr][cc] == nodata) return false;
  // Under moduleFlag 3 a face between two different zones counts as closed; otherwise any
  // neighbour with a zone will do.
  return moduleFlag != 3 || zoneGrid[rr][cc] == zoneGrid[r][c];
}

double surfaceroutingclass::CellSizeX(int r, int c) const { return cellSizeXGrid ? cellSizeXGrid[r][c] : cellsize; }
double surfaceroutingclass::CellSizeY(int r, int c) const { return cellSizeYGrid ? cellSizeYGrid[r][c] : cellsize; }

// Returns a copy, so cell.head still holds the level before the update after the sweep has
// overwritten headGrid; the change and the dump both need it.
HeadCell surfaceroutingclass::GatherHeadCell(int r, int c, double dt) const {
  HeadCell cell;
  cell.head = headGrid[r][c];
  cell.elevation = elevationGrid[r][c];
  cell.headOld = headOldGrid[r][c];
  cell.dx = CellSizeX(r, c);
  cell.dy = CellSizeY(r, c);
  cell.dt = dt;
  // Each cell stores only its east (X) and south (Y) face. The north face of row 5 is therefore
  // the Y value of row 4, which may be a halo row, so the coefficients must be exchanged before
  // the sweep.
  cell.faces[kHeadNorth] = r > 1 ? roughnessYGrid[r - 1][c] : roughnessYGrid[r][c];
  cell.faces[kHeadEast] = roughnessXGrid[r][c];
  cell.faces[kHeadSouth] = roughnessYGrid[r][c];
  cell.faces[kHeadWest] = c > 1 ? roughnessXGrid[r][c - 1] : roughnessXGrid[r][c];
  for (int k = 0; k < 4; ++k) {
    const int rr = r + kRowOffset[k], cc = c + kColumnOffset[k];
    HeadNeighbour& n = cell.neighbours[k];
    // Tests the grid bounds only; zones enter through the face coefficients.
    n.present = rr >= 1 && rr <= nrows && cc >= 1 && cc <= ncols;
    if (!n.present) continue;
    n.river = IsRiverCell(rr, cc);
    n.head = headGrid[rr][cc];
    n.elevation = elevationGrid[rr][cc];
  }
  return cell;
}

// Runs once per routing step, before the iterations, so the coefficients stay constant while the
// levels change. The south neighbour may lie in a halo row, whose levels must be current.
void surfaceroutingclass::ComputeFaceRoughness() {
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!IsOwnCell(r, c)) {
        // A cell outside the domain thus gives zero to the own cell east or south of it, which
        // reads that face from here.
        roughnessXGrid[r][c] = roughnessYGrid[r][c] = 0.0;
        continue;
      }
      auto coefficient = [&](int rr, int cc) {
        return CellFaceCoefficient(IsRiverCell(rr, cc), headGrid[rr][cc], elevationGrid[rr][cc],
                                   manningCoeffGrid[rr][cc]);
      };
      FaceCoefficientInput in;
      in.own = coefficient(r, c);
      in.head = headGrid[r][c];
      in.kSt = manningCoeffGrid[r][c];
      in.eastValid = IsValidFaceNeighbour(r, c, r, c + 1);
      if (in.eastValid) {
        in.east = coefficient(r, c + 1);
        in.eastHead = headGrid[r][c + 1];
        in.eastKSt = manningCoeffGrid[r][c + 1];
      }
      in.southValid = IsValidFaceNeighbour(r, c, r + 1, c);
      if (in.southValid) {
        in.south = coefficient(r + 1, c);
        in.southHead = headGrid[r + 1][c];
        in.southKSt = manningCoeffGrid[r + 1][c];
      }
      const FaceCoefficients f = ComputeFaceCoefficients(in);
      roughnessXGrid[r][c] = f.x;
      roughnessYGrid[r][c] = f.y;
    }
  }
}

// Collective: every process must call it equally often. The result is the largest change of this
// process alone; the caller takes the maximum over all.
double surfaceroutingclass::IterateHeads(int iteration, double dt) {
  // River cells drain the surface: their level is their terrain.
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r)
    for (int c = 1; c <= ncols; ++c)
      if (IsOwnCell(r, c) && zoneGrid[r][c] > nodata && RiverGridsHoldData(r, c) && IsRiverCell(r, c))
        headGrid[r][c] = headOldGrid[r][c] = elevationGrid[r][c];

  double largest = 0.0;
  bool stopAfterDump = false;
  for (int colour = 0; colour <= 1; ++colour) {
    // The second colour reads levels the first has just changed, also across the band's edge.
    if (colour == 1) MPIExchangeGridHalo(gridIndices[kHead]);
#pragma omp parallel for schedule(runtime) reduction(max : largest) reduction(|| : stopAfterDump)
    for (int r = firstRow; r <= lastRow; ++r) {
      // Colour 0 takes the cells with r + c even: row 1 starts at column 1, row 2 at column 2. As
      // r is the grid row and not a row within the band, all processes agree on the colours.
      for (int c = 1 + (r + 1 + colour) % 2; c <= ncols; c += 2) {
        if (!IsHeadCell(r, c)) continue;
        const HeadCell cell = GatherHeadCell(r, c, dt);
        if (!HasFlowingFace(cell)) continue;
        const HeadSolution s = SolveCellHead(cell);
        headGrid[r][c] = s.head;
        // std::max keeps its first argument when the second is NaN, so a NaN level does not raise
        // the change.
        largest = std::max(largest, std::fabs(s.head - cell.head));
        if (dumpMode && !std::isfinite(s.head) && ReportNonFiniteHead(r, c, iteration, cell, s)) stopAfterDump = true;
      }
    }
  }
  int stop = stopAfterDump ? 1 : 0, anyStop = 0;
  // An exception may not leave a parallel region, and a process stopping alone would leave the
  // others waiting in their next collective call. The flag is therefore agreed here and all throw
  // together.
  MPI_Allreduce(&stop, &anyStop, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if (anyStop) {
    if (stop) {
      *log << "FATAL: \n\n -------- command line option -closeAfterDump active! "
              "---------------------------------------------\n\n"
           << " a dumpfile has been written and Kalmo aborts now.\n"
           << "-------------------------------------------------------------\n\n"
           << "[end-entry]";
    }
    throw 199;
  }
  return largest;
}

// Called by the thread that found the value; true when the run is to stop.
bool surfaceroutingclass::ReportNonFiniteHead(int r, int c, int iteration, const HeadCell& cell,
                                              const HeadSolution& s) {
  const long long ticket = dumpCount.fetch_add(1);
  // A run that stops after its dump writes one file, whatever the other threads find.
  if (closeAfterDump && stopAfterDumpTaken.exchange(true)) return true;
  // Tickets start at the counter's old value: with a limit of 2, tickets 0 and 1 write and later
  // ones do not. A limit of 0 means no limit.
  if (maxDumpFiles == 0 || ticket < maxDumpFiles) {
#pragma omp critical(surface_routing_dump_message)
    {
      std::cout << "NaN or Inf found for HEAD[" << r << "][" << c << "] (value: " << s.head << ") in rank " << mpiRank
                << std::endl;
      std::cout << "writing dump file..." << std::endl;
    }
    WriteHeadDump(r, c, iteration, cell, s);
  }
  return closeAfterDump;
}

void surfaceroutingclass::WriteHeadDump(int r, int c, int iteration, const HeadCell& cell,
                                        const HeadSolution& s) const {
  char name[160];
  // Year, month, day and hour run together: 2001, 3, 7, 5 gives 2001030705.
  std::snprintf(name, sizeof name, "surfrout_dump_row_%d_col_%d_iteration_%d_%lld%02lld%02lld%02lld.dmp", r, c,
                iteration, static_cast<long long>(currentYear), static_cast<long long>(currentMonth),
                static_cast<long long>(currentDay), static_cast<long long>(currentHour));
  constexpr double kAbsent = -9999.0;
  // The code below stores 1 + 6 * 5 + 1 + 3 * 5 + 8 = 55 values, so kHeadDumpValues must cover
  // them. Readers depend on the order; a new value changes both.
  double values[kHeadDumpValues] = {};
  int k = 0;
  values[k++] = cell.dt;
  // Five values per grid: the own cell, then north, east, south, west, with kAbsent beyond the
  // grid's edge.
  auto around = [&](auto value) {
    values[k++] = value(r, c);
    for (int j = 0; j < 4; ++j) {
      const int rr = r + kRowOffset[j], cc = c + kColumnOffset[j];
      values[k++] = rr >= 1 && rr <= nrows && cc >= 1 && cc <= ncols ? value(rr, cc) : kAbsent;
    }
  };
  around([&](int i, int j) { return elevationGrid[i][j]; });
  around([&](int i, int j) { return roughnessXGrid[i][j]; });
  around([&](int i, int j) { return roughnessYGrid[i][j]; });
  around([&](int i, int j) { return riverDepthGrid[i][j]; });
  around([&](int i, int j) { return riverWidthGrid[i][j]; });
  // Levels before the update: the own one as the sweep found it.
  around([&](int i, int j) { return i == r && j == c ? cell.head : headGrid[i][j]; });
  values[k++] = s.head;
  auto block = [&](auto value) {
    // The solver has no own-cell entry here; the zero keeps the five-value layout of the blocks
    // above.
    values[k++] = 0.0;
    for (int j = 0; j < 4; ++j) values[k++] = value(j);
  };
  block([&](int j) { return s.effective[j]; });
  block([&](int j) { return s.a[j]; });
  block([&](int j) { return s.a[j] * s.effective[j]; });
  for (double v : {cell.dx, cell.dy, cell.head, s.aSum, s.weighted, s.D, 0.0, 0.0}) values[k++] = v;
  AtomicOutputFile file;
  const bool written = file.Open(name, true) &&
                       std::fwrite(values, sizeof(double), kHeadDumpValues, file.Stream()) == kHeadDumpValues &&
                       file.Commit();
  // A failed dump is only reported; whether the run stops is decided by closeAfterDump.
  if (!written) {
#pragma omp critical(surface_routing_dump_message)
    std::cout << "could not write dump file " << name << std::endl;
  }
}

// Expects settled levels with current halos. Solved cells get their flows first, and only then can
// river cells copy them.
void surfaceroutingclass::ComputeFluxesAndVelocities() {
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!IsHeadCell(r, c)) continue;
      double* q = fluxesStack[r][c];
      double* v = velocityStack[r][c];
      ComputeCellFaceFlows(GatherHeadCell(r, c, subTimeStep), q, v);
      fluxesGrid[r][c] = q[0];
      velocityGrid[r][c] = v[0];
    }
  }
  // A river cell at the band's edge takes values from a cell of the next process.
  MPIExchangeStackHalo(gridIndices[kFluxes]);
  MPIExchangeStackHalo(gridIndices[kVelocity]);
  // River cells (and cells with river data) take the facing values of their neighbours. The
  // values are gathered first and written after, so a cell never reads one already taken over.
  constexpr int kFacing[4] = {5, 7, 1, 3};  // what the north, east, south, west neighbour shows
  const std::size_t width = static_cast<std::size_t>(ncols) + 1;
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!IsOwnCell(r, c) || !(zoneGrid[r][c] > nodata) || !RiverGridsHoldData(r, c)) continue;
      // Eight numbers per cell, a flux and velocity pair for each side. Columns count from 1,
      // hence the row width of ncols + 1.
      double* taken = &facingValues[8 * (static_cast<std::size_t>(r - firstRow) * width + static_cast<std::size_t>(c))];
      for (int j = 0; j < 4; ++j) {
        const int rr = r + kRowOffset[j], cc = c + kColumnOffset[j];
        double q = 0.0, v = 0.0;
        if (IsValidFaceNeighbour(r, c, rr, cc)) {
          // Example: the east neighbour (j = 1) shows its west face, slot 7, which lands in this
          // cell's east slot 3 below. The sign stays as the neighbour has it.
          q = fluxesStack[rr][cc][kFacing[j]];
          v = velocityStack[rr][cc][kFacing[j]];
          if (q == nodata) q = 0.0;
        }
        taken[2 * j] = q;
        taken[2 * j + 1] = v;
      }
    }
  }
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      // Must be the same test as in the gathering pass, or a cell would read slots that were not
      // filled for it.
      if (!IsOwnCell(r, c) || !(zoneGrid[r][c] > nodata) || !RiverGridsHoldData(r, c)) continue;
      const double* taken =
          &facingValues[8 * (static_cast<std::size_t>(r - firstRow) * width + static_cast<std::size_t>(c))];
      double* q = fluxesStack[r][c];
      double* v = velocityStack[r][c];
      // Clears the diagonal slots 2, 4, 6 and 8 as well, which the four faces never fill.
      for (int l = 0; l <= 8; ++l) q[l] = v[l] = 0.0;
      for (int j = 0; j < 4; ++j) {
        q[2 * j + 1] = taken[2 * j];
        v[2 * j + 1] = taken[2 * j + 1];
      }
      auto total = [](const double* x) {
        // Opposite sides add up by size, so inflows from north and south do not cancel. Sides of 1
        // and 2 north and south, 4 and 0 east and west give sqrt(9 + 16) = 5.
        const double y = std::fabs(x[1]) + std::fabs(x[5]), w = std::fabs(x[3]) + std::fabs(x[7]);
        return std::sqrt(y * y + w * w);
      };
      // SumRiverInflow and PostUpdateMethod6 read this total as the river cell's inflow when they
      // share out the sub-basin's storage loss.
      q[0] = fluxesGrid[r][c] = total(q);
      v[0] = velocityGrid[r][c] = total(v);
    }
  }
}

}  // namespace kalmo

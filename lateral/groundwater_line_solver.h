#pragma once
// Line solver of the groundwater heads: per row, implicit along x in tridiagonal systems over
// runs of connected cells, with the exchange to the rows above and below taken explicitly from
// the heads at the start of the sub-step. Rows are independent, so the result does not depend on
// the thread count. No I/O, no MPI, no allocation.

#include "lateral/groundwater_kernels.h"

namespace kalmo {

// Doubles of work space one thread needs for a row of `ncols` cells.
inline int LineSolverWorkSize(int ncols) { return 5 * ncols; }

// One sweep over the band rows of the layer; returns the largest |change| of a solved cell
// (-infinity when none). `work` holds LineSolverWorkSize(ncols) doubles for each of `workThreads`
// threads (at least omp_get_max_threads()). Cells whose system would divide by zero keep their
// head and are counted in `guardedCells`. With `inflow` (a value per grid cell), adds to it the
// water (m over the cell's area) that the sweep's equations moved into each cell of a system from
// its neighbours: along the row at the new heads (at the known head of a fixed neighbour or one
// of another process), across the rows at the start heads. A cell's storage change is then
// that inflow and its fixed flux; where a process border cuts a row, the two sides' inflows
// need not cancel.
double LineSolverSweep(const GroundwaterBand& band, const GroundwaterLayer& layer, double dt, double* work,
                       int workThreads, long& guardedCells, double* inflow = nullptr);

// The explicit exchange across rows keeps every head between its own and its neighbours'
// start values while dt x rate <= 1, rate being the largest (a_N + a_S) / S over the cells
// that a sweep solves in a system (a_N, a_S: the north and south couplings per unit area).
// Returns that rate (1/s) of the band's cells; 0 when no cell exchanges across rows.
double LineSolverRowExchangeRate(const GroundwaterBand& band, const GroundwaterLayer& layer);

// Most pieces a sub-step is cut into: beyond this the storage is too small for the step to
// matter and a diverging head is caught as a non-finite one.
constexpr int kMaxLineSolverPieces = 1000;

// Pieces of equal length that keep each within the stable limit of the row exchange: at
// least 1, at most kMaxLineSolverPieces.
int LineSolverPieces(double rate, double dt);

// Thomas algorithm without pivoting on m equations; the arrays are overwritten and x receives the
// solution. Returns false (x untouched) when a pivot is zero.
bool SolveTridiagonal(int m, double* sub, double* diag, double* sup, double* rhs, double* x);

}  // namespace kalmo

// Writing a balance table (water or energy) at the end of a run, shared by both reports.
#pragma once

#include <mpi.h>

#include <string>
#include <vector>

#include "framework/memory_handling.h"

namespace kalmo {

class DiagnosticsLog;

// A sum with its rounding residue (compensated), so that the balances add up the same in any order
// of the processes' bands.
struct ExactSum {
  double sum = 0.0, residue = 0.0;
  void Add(double x) {
    const double s = sum + x;
    const double xPart = s - sum;
    residue += (sum - (s - xPart)) + (x - xPart);
    sum = s;
  }
  double Value() const { return sum + residue; }
};

// The zone codes of the run, sorted and each once, on every process (collective): each process
// names the codes of the cells of its band it owns (by `regions`; without it every cell of the
// band), so that every zone has a row even where one process holds none of its cells.
std::vector<int> ZoneCodesOfRun(GridMatrix zones, GridMatrix regions, int firstRow, int lastRow, int ncols,
                                double nodata, MPI_Comm comm);

// Gathers every process's sums on rank 0 and adds them there in rank order (collective); the
// other ranks keep theirs.
void ReduceExactSumsToRoot(std::vector<ExactSum>& values, MPI_Comm comm, int rank);

// Writes `text` to `fileName` whole or not at all, logs a WARNING if it cannot, and one for every
// row whose relative closing error is not within `tolerance` (rows in `zoneCodes` order, the
// basin last). `what` names the balance in the messages ("water balance"). Returns the largest
// relative closing error of the rows.
double PublishBalanceTable(const std::string& fileName, const std::string& text,
                           const std::vector<double>& relativeErrors, const std::vector<int>& zoneCodes,
                           double tolerance, const char* what, DiagnosticsLog& log);

}  // namespace kalmo

/*
 * Settles which zone rows a balance report has, brings the processes' partial sums together on
 * rank 0 and writes the finished table. ZoneCodesOfRun and ReduceExactSumsToRoot are collective,
 * so the processes of the communicator must call them in the same order. PublishBalanceTable makes
 * no MPI call itself: it takes text and closing errors already worked out by the caller.
 */
#include "app/balance_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
#include "framework/gather_from_all.h"

namespace kalmo {

std::vector<int> ZoneCodesOfRun(GridMatrix zones, GridMatrix regions, int firstRow, int lastRow, int ncols,
                                double nodata, MPI_Comm comm) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  std::set<int> own;
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      // A region value is the rank that owns the cell, so a cell lying in two bands is named by
      // its owner alone. Null rows are skipped.
      if (zones && zones[r] && zones[r][c] != nodata &&
          (!regions || !regions[r] || static_cast<int>(regions[r][c]) == rank)) {
        own.insert(static_cast<int>(zones[r][c]));
      }
    }
  }
  std::vector<int> all = GatherFromAll(std::vector<int>(own.begin(), own.end()), comm);
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

void ReduceExactSumsToRoot(std::vector<ExactSum>& values, MPI_Comm comm, int rank) {
  int size = 0;
  MPI_Comm_size(comm, &size);
  std::vector<double> packed(2 * values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    packed[2 * i] = values[i].sum;
    packed[2 * i + 1] = values[i].residue;
  }
  // The receive buffer counts on rank 0 only. With 2 processes and 3 sums it holds 12 doubles, and
  // sum 1 of process 1 lies at 6 + 2 = 8, its residue at 9.
  std::vector<double> all(rank == 0 ? packed.size() * static_cast<std::size_t>(size) : 1);
  MPI_Gather(packed.data(), static_cast<int>(packed.size()), MPI_DOUBLE, all.data(), static_cast<int>(packed.size()),
             MPI_DOUBLE, 0, comm);
  if (rank != 0) return;
  for (std::size_t i = 0; i < values.size(); ++i) {
    ExactSum e;
    for (int p = 0; p < size; ++p) {
      // Sum and residue go in as separate terms; adding them first would round away what the
      // residue kept.
      e.Add(all[static_cast<std::size_t>(p) * packed.size() + 2 * i]);
      e.Add(all[static_cast<std::size_t>(p) * packed.size() + 2 * i + 1]);
    }
    values[i] = e;
  }
}

double PublishBalanceTable(const std::string& fileName, const std::string& text,
                           const std::vector<double>& relativeErrors, const std::vector<int>& zoneCodes,
                           double tolerance, const char* what, DiagnosticsLog& log) {
  AtomicOutputFile out;
  bool written = out.Open(fileName, false);
  if (written) {
    written = std::fputs(text.c_str(), out.Stream()) >= 0;
    written = out.Commit() && written;
  }
  if (!written)
    log << "WARNING: the " << what << " could not be written to \"" << fileName << "\""
        << "[end-entry]";
  double worst = 0.0;
  for (std::size_t z = 0; z < relativeErrors.size(); ++z) {
    const double e = std::fabs(relativeErrors[z]);
    worst = std::max(worst, e);
    // Negated so that a NaN error, which fails every comparison, is reported too.
    if (!(e <= tolerance)) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%.3e", relativeErrors[z]);
      log << "WARNING: the " << what << " of "
          << (z < zoneCodes.size() ? "sub-basin " + std::to_string(zoneCodes[z]) : std::string("the basin"))
          << " does not close: its closing error is " << buf << " of its largest term (see \"" << fileName << "\")"
          << "[end-entry]";
    }
  }
  return worst;
}

}  // namespace kalmo

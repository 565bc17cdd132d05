/*
 * Row and column numbers count from 1 and ranges include both ends. A set-up step can register a
 * grid for the rows that SetupRows gives, let rank 0 fill it, and hand the finished rows to the
 * other processes with ShareRowsFromRankZero. Sharing and writing involve every process, so all
 * must reach those calls in the same order.
 */
#include "app/setup_grid_helpers.h"

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "framework/diagnostics_log.h"
#include "framework/patient_wait.h"

namespace kalmo {

RowRange BandRows(const modelobject& setup) {
  RowRange rows{setup.firstRow, setup.lastRow};
  // An unusable band falls back to the whole grid: with 50 rows, 0..0 and 40..60 both become
  // 1..50.
  if (rows.first < 1 || rows.last < rows.first || rows.last > setup.nrows) rows = {1, setup.nrows};
  return rows;
}

RowRange SetupRows(const modelobject& setup) {
  if (setup.mpiRank == 0) return {1, setup.nrows};
  RowRange rows = BandRows(setup);
  // Of 50 rows, the band 11..20 becomes 10..21, and 1..10 becomes 1..11.
  return {std::max(1, rows.first - 1), std::min(setup.nrows, rows.last + 1)};
}

void ActiveColumns(const modelobject& setup, int r, int& first, int& last) {
  if (setup.rowExtents.empty()) {
    first = 1;
    last = setup.ncols;
    return;
  }
  if (r < 0 || static_cast<std::size_t>(r) >= setup.rowExtents.size()) {
    // The range 0..-1 is empty, so a loop from first to last does nothing.
    first = 0;
    last = -1;
    return;
  }
  first = std::max(1, setup.rowExtents[static_cast<std::size_t>(r)].first);
  last = std::min(setup.ncols, setup.rowExtents[static_cast<std::size_t>(r)].last);
}

std::string InternalFileName(const std::string& baseName, const std::string& suffix,
                             const std::string& suffixWithoutDot) {
  const std::size_t slash = baseName.find_last_of('/');
  const std::size_t dot = baseName.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return baseName + suffixWithoutDot;
  // The cut removes the dot too, so `suffix` must bring its own: "in/dem.asc" with ".slp" gives
  // "in/dem.slp".
  return baseName.substr(0, dot) + suffix;
}

SetupGrid RegisterSetupGrid(modelobject& setup, const std::string& name, const std::string& fileName, RowRange rows,
                            int& ownGridCount, const char* fullHead, const char* fullTail) {
  if (setup.gridTable->FirstFreeIndex() >= GridTable::kFullIndex) {
    Fatal(*setup.log, 12, fullHead, GridTable::kFullIndex, fullTail);
  }
  SetupGrid made;
  made.grid = setup.matrix(rows.first, rows.last, 1, setup.ncols, setup.nrows);
  made.index = setup.RegisterGridAtFreeIndex(fileName, made.grid, nullptr, 1, name, 0, rows.first, rows.last);
  ++ownGridCount;
  return made;
}

void WriteGridOnce(modelobject& setup, int index) {
  if (index < 1 || index >= GridTable::kFullIndex) return;
  GridTableEntry& entry = (*setup.gridTable)[index];
  entry.outputMode = 1;
  // The entry's write code is 0 afterwards, whatever it was before.
  setup.WritePeriodicGrid(index, 1, false);
  entry.outputMode = 0;
}

void ShareRowsFromRankZero(modelobject& setup, GridMatrix whole, GridMatrix target, RowRange rows) {
  const int ncols = setup.ncols;
  if (setup.mpiSize < 2) {
    if (whole != target) {
      for (int r = rows.first; r <= rows.last; ++r) std::copy(whole[r] + 1, whole[r] + 1 + ncols, target[r] + 1);
    }
    return;
  }
  int mine[2] = {rows.first, rows.last};
  std::vector<int> all(2 * static_cast<std::size_t>(setup.mpiSize));
  // Ranges may overlap or differ in length, so rank 0 needs each process's own bounds.
  patient::Gather(mine, 2, MPI_INT, all.data(), 2, MPI_INT, 0, MPI_COMM_WORLD);
  if (setup.mpiRank == 0) {
    if (whole != target) {
      for (int r = rows.first; r <= rows.last; ++r) std::copy(whole[r] + 1, whole[r] + 1 + ncols, target[r] + 1);
    }
    for (int p = 1; p < setup.mpiSize; ++p) {
      // The row number is the message tag, and the receiver loops over the same rows in the same
      // order. An empty range exchanges nothing.
      for (int r = all[2 * p]; r <= all[2 * p + 1]; ++r) {
        patient::Send(whole[r] + 1, ncols, MPI_DOUBLE, p, r, MPI_COMM_WORLD);
      }
    }
  } else {
    for (int r = rows.first; r <= rows.last; ++r) {
      patient::Recv(target[r] + 1, ncols, MPI_DOUBLE, 0, r, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }
  }
}

void RefuseFractionalCode(DiagnosticsLog& log, int code, const std::string& what, const std::string& fileName, int row,
                          int column, double value) {
  // NaN equals nothing, itself included, so it is refused as well.
  if (value == std::trunc(value)) return;
  Fatal(log, code, "the ", what, " ", value, " in grid ", fileName, ", row ", row, ", column ", column,
        ", is not a whole number; codes are whole numbers (resample such a grid with the nearest neighbour, not "
        "bilinearly)");
}

}  // namespace kalmo

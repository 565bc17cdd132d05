// Temperature profiles of the cells wholly under glacier: each takes the profile of the nearest
// cell the column pass computes, moved by the lapse for the difference in height.
//
// The nearest cell is searched over the whole grid, not over the process's band or region: a
// glacier cell at a band border would otherwise take another cell's profile with another
// process count. The owners publish which of their cells count for the search, and the
// profiles of found cells that another process computes come from that process.

#include <mpi.h>

#include <algorithm>

#include "framework/patient_wait.h"
#include "soil/column_heat.h"
#include "soil/unsatzon_model.h"

namespace kalmo {

namespace {

// What a cell is to the search, as published by the process that computes it.
enum GlacierSearchMark : unsigned char { kOutsideSearch = 0, kGlacierCell = 1, kComputedCell = 2 };

}  // namespace

void unsatzonmodellklasse::SetGlacierCellTemperatures() {
  if (!HeatStepsOn() || !glacierFraction) return;
  const int L = layerCount;
  const auto cols = static_cast<std::size_t>(ncols);
  auto index = [cols](int r, int c) {
    return static_cast<std::size_t>(r - 1) * cols + static_cast<std::size_t>(c - 1);
  };
  auto searched = [&](int r, int c) {
    return IsOwnCell(r, c) && (hruMode == 0 || (sg.masterGrid && sg.masterGrid[r] && sg.masterGrid[r][c] != nodata));
  };

  glacierSearchMarks.assign(static_cast<std::size_t>(nrows) * cols, kOutsideSearch);
  int glacierCells = 0;
#pragma omp parallel for schedule(runtime) reduction(+ : glacierCells)
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!searched(r, c)) continue;
      const bool glacier = glacierFraction[r] && glacierFraction[r][c] >= 1;
      glacierSearchMarks[index(r, c)] = glacier ? kGlacierCell : kComputedCell;
      if (glacier && SoilOf(r, c)) ++glacierCells;
    }
  }
  int anyGlacierCell = 0;
  patient::Allreduce(&glacierCells, &anyGlacierCell, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if (anyGlacierCell == 0) return;
  patient::Allreduce(MPI_IN_PLACE, glacierSearchMarks.data(), static_cast<int>(glacierSearchMarks.size()),
                     MPI_UNSIGNED_CHAR, MPI_MAX, MPI_COMM_WORLD);

  // The glacier cells of this process in row order and the cell each takes its profile from.
  glacierTargets.clear();
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (glacierSearchMarks[index(r, c)] == kGlacierCell && IsOwnCell(r, c) && SoilOf(r, c)) {
        glacierTargets.push_back({r, c, 0, 0, -1});
      }
    }
  }
  auto candidate = [&](int r, int c) { return glacierSearchMarks[index(r, c)] == kComputedCell; };
  auto region = [&](int r, int c) { return glacierSearchMarks[index(r, c)] != kOutsideSearch; };
  const int targets = static_cast<int>(glacierTargets.size());
#pragma omp parallel for schedule(runtime)
  for (int i = 0; i < targets; ++i) {
    GlacierProfileSource& t = glacierTargets[static_cast<std::size_t>(i)];
    if (!FindNearestComputedCell(t.row, t.column, 1, nrows, ncols, candidate, region, t.sourceRow, t.sourceColumn)) {
      t.sourceRow = 0;
    }
  }

  // Found cells of other processes: every process learns all requests and answers its own; one
  // process contributes each value, the others 0, so the sum is exact.
  std::vector<int>& requests = glacierRequests;
  requests.clear();
  for (GlacierProfileSource& t : glacierTargets) {
    if (t.sourceRow == 0 || IsOwnCell(t.sourceRow, t.sourceColumn)) continue;
    t.remoteSlot = static_cast<int>(requests.size() / 2);
    requests.push_back(t.sourceRow);
    requests.push_back(t.sourceColumn);
  }
  std::vector<int> counts(static_cast<std::size_t>(mpiSize), 0), offsets(static_cast<std::size_t>(mpiSize), 0);
  const int ownCount = static_cast<int>(requests.size());
  patient::Allgather(&ownCount, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
  int total = 0;
  for (int p = 0; p < mpiSize; ++p) {
    offsets[static_cast<std::size_t>(p)] = total;
    total += counts[static_cast<std::size_t>(p)];
  }
  const std::size_t stride = static_cast<std::size_t>(L) + 2;  // levels 0..L, then the height
  std::vector<double>& profiles = glacierProfiles;
  if (total > 0) {
    std::vector<int> all(static_cast<std::size_t>(total), 0);
    MPI_Allgatherv(requests.data(), ownCount, MPI_INT, all.data(), counts.data(), offsets.data(), MPI_INT,
                   MPI_COMM_WORLD);
    const std::size_t n = static_cast<std::size_t>(total) / 2;
    profiles.assign(n * stride, 0.0);
    for (std::size_t q = 0; q < n; ++q) {
      const int r = all[2 * q], c = all[2 * q + 1];
      if (!IsOwnCell(r, c)) continue;
      double* v = &profiles[q * stride];
      for (int k = 0; k <= L; ++k) v[k] = soilTemperature[r][c][k];
      v[L + 1] = geodeticHeads[r][c][1];
    }
    patient::Allreduce(MPI_IN_PLACE, profiles.data(), static_cast<int>(profiles.size()), MPI_DOUBLE, MPI_SUM,
                       MPI_COMM_WORLD);
  }
  const std::size_t firstSlot = static_cast<std::size_t>(offsets[static_cast<std::size_t>(mpiRank)]) / 2;

  // Glacier cells read only cells below full cover or the exchanged copies, never written here.
  // The heat the new profile brings the soil, which no column step let in, goes into the book.
  const bool book = KeepsHeatBook();
#pragma omp parallel for schedule(runtime)
  for (int i = 0; i < targets; ++i) {
    const GlacierProfileSource& t = glacierTargets[static_cast<std::size_t>(i)];
    if (t.sourceRow == 0) continue;
    const double heldBefore = book ? SoilLayersHeatJ(t.row, t.column) : 0.0;
    const double* source = nullptr;
    double height = 0;
    if (t.remoteSlot >= 0) {
      source = &profiles[(firstSlot + static_cast<std::size_t>(t.remoteSlot)) * stride];
      height = source[L + 1];
    } else {
      source = soilTemperature[t.sourceRow][t.sourceColumn];
      height = geodeticHeads[t.sourceRow][t.sourceColumn][1];
    }
    const double shift = (height - geodeticHeads[t.row][t.column][1]) * kGlacierProfileLapse;
    // "+ 0.0": an exchanged -0 arrives as 0, so a local one does too.
    double* target = soilTemperature[t.row][t.column];
    for (int k = 0; k <= L; ++k) target[k] = (source[k] + 0.0) + shift;
    if (book) {
      HeatBookOf(t.row, t.column)[kHeatUnderGlacier] += SoilLayersHeatJ(t.row, t.column) - heldBefore;
    }
  }
}

}  // namespace kalmo

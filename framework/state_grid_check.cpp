// The check of a stored state's values where a warm start reads them, agreed by all processes.

#include <mpi.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "framework/modelobject.h"
#include "framework/parameter_grid_check.h"
#include "framework/parameter_ranges.h"
#include "framework/patient_wait.h"

namespace kalmo {

// Finds the first impossible value in a stored state and ends in Fatal with a message naming its
// place. The stack and grid checks wrap their data in accessors for one scan of the process's own
// cells; a reduction then settles which process's fault counts, and every process words the same
// message from it. Both checks are collective: each process must call them in the same order, even
// when it holds no rows, or the others wait in the reduction. Parameter grids with known bounds
// take the same path.
std::string StateFaultMessage(const std::string& fileName, const std::string& grid, const StateCellFault& fault,
                              const std::string& kind) {
  std::ostringstream text;
  text << kind << " " << fileName << " (" << grid << "), row " << fault.row << ", column " << fault.column;
  if (fault.level >= 0) text << ", level " << fault.level;
  text << ": ";
  switch (fault.kind) {
    case StateFault::kHole:
      text << "the nodata value inside the zone grid's domain";
      break;
    case StateFault::kNotFinite:
      // NaN is tested first: it compares false with everything and would otherwise be printed as
      // "-inf".
      text << (std::isnan(fault.value) ? "nan" : fault.value > 0 ? "inf" : "-inf") << " is not a finite number";
      break;
    default:
      text << fault.value;
      // A bound that only keeps out sizes no state reaches is not worth naming beside a real one.
      const bool lowOpen = fault.lowest <= -kLargestStateValue;
      const bool highOpen = fault.highest >= kLargestStateValue;
      // With bounds 0 and an open top, -5 gives "-5 lies below 0"; with bounds 0 and 1, 1.5 gives
      // "1.5 lies outside 0 .. 1".
      if (highOpen && fault.value < fault.lowest) {
        text << " lies below " << fault.lowest;
      } else if (lowOpen && fault.value > fault.highest) {
        text << " lies above " << fault.highest;
      } else {
        text << " lies outside " << fault.lowest << " .. " << fault.highest;
      }
  }
  return text.str();
}

namespace {

// The process whose fault comes first in the file's order (row, column, level) tells every
// process, so that the message is the same for any number of processes.
StateCellFault AgreeOnFirstFault(const StateCellFault& own, double ownKey) {
  // The double must come before the int, since MPI_DOUBLE_INT describes exactly this pair.
  struct {
    double key;
    int rank;
  } mine{ownKey, 0}, first{};
  MPI_Comm_rank(MPI_COMM_WORLD, &mine.rank);
  MPI_Allreduce(&mine, &first, 1, MPI_DOUBLE_INT, MPI_MINLOC, MPI_COMM_WORLD);
  StateCellFault fault;
  // An infinite minimum means that no process found a fault. All hold the same reduced key, so all
  // skip the broadcast together.
  if (std::isinf(first.key)) return fault;
  // Row, column and level are ints, which a double holds exactly, so one broadcast carries the
  // whole fault. Receivers' own entries are overwritten.
  double packed[7] = {static_cast<double>(own.kind),
                      static_cast<double>(own.row),
                      static_cast<double>(own.column),
                      static_cast<double>(own.level),
                      own.value,
                      own.lowest,
                      own.highest};
  patient::Bcast(packed, 7, MPI_DOUBLE, first.rank, MPI_COMM_WORLD);
  fault.kind = static_cast<StateFault>(static_cast<int>(packed[0]));
  fault.row = static_cast<int>(packed[1]);
  fault.column = static_cast<int>(packed[2]);
  fault.level = static_cast<int>(packed[3]);
  fault.value = packed[4];
  fault.lowest = packed[5];
  fault.highest = packed[6];
  return fault;
}

// The first impossible cell of the process's own part of the domain, with its place in the
// file's order; `valueAt` gives the value of a cell and level, `present` whether a row is held.
StateCellFault FirstOwnFault(const modelobject& m, int firstLevel, int lastLevel, const StateRange& range,
                             const std::function<StateRange(int, int, int)>& rangeAt,
                             const std::function<bool(int)>& present,
                             const std::function<double(int, int, int)>& valueAt, double& key) {
  const GridMatrix zone = m.gridTable ? (*m.gridTable)[1].grid : nullptr;
  const bool dealtOut = m.mpiSize > 1 && m.mpiRegions && m.mpiHelper;
  int first = m.firstRow, last = m.lastRow;
  // Band rows that are unset or out of range fall back to the whole grid.
  if (first < 1 || last < first || last > m.nrows) {
    first = 1;
    last = m.nrows;
  }
  // Stays infinite when nothing is found, so this process cannot win the reduction.
  key = std::numeric_limits<double>::infinity();
  const int levels = lastLevel + 1;
  for (int r = first; r <= last; ++r) {
    if (!present(r)) continue;
    const bool zoneRow = zone && zone[r];
    for (int c = 1; c <= m.ncols; ++c) {
      if (zone && (!zoneRow || zone[r][c] == m.nodata)) continue;
      // Cells of other processes may hold nodata above level 0 after a stack read and would be
      // reported as holes here.
      if (dealtOut && (!m.mpiRegions[r] || static_cast<int>(m.mpiRegions[r][c]) != m.mpiRank)) continue;
      for (int k = firstLevel; k <= lastLevel; ++k) {
        const StateRange cellRange = rangeAt ? rangeAt(r, c, k) : range;
        const double v = valueAt(r, c, k);
        const StateFault kind = ClassifyStateValue(v, m.nodata, cellRange);
        if (kind == StateFault::kNone) continue;
        // With 10 columns and lastLevel 3, row 2, column 3, level 1 gives (10 + 2) * 4 + 1 = 49;
        // the next cell starts at 52, so keys follow file order. Computing in double avoids int
        // overflow.
        key = (static_cast<double>(r - 1) * m.ncols + (c - 1)) * levels + k;
        return {kind, r, c, k, v, cellRange.lowest, cellRange.highest};
      }
    }
  }
  return {};
}

}  // namespace

void modelobject::CheckStateStack(StackMatrix stack, int firstLevel, int lastLevel, const std::string& fileName,
                                  const StateRange& range, const std::function<StateRange(int, int, int)>& rangeAt) {
  double key = 0;
  const StateCellFault own = FirstOwnFault(
      *this, firstLevel, lastLevel, range, rangeAt, [&](int r) { return stack && stack[r]; },
      [&](int r, int c, int k) { return stack[r][c][k]; }, key);
  // Must run before any return, also without an own fault, because the other processes wait for
  // it.
  const StateCellFault fault = AgreeOnFirstFault(own, key);
  if (fault.kind == StateFault::kNone) return;
  std::string path = fileName;
  AddDefaultDirectory(inputDirectory, path);
  Fatal(*log, 22, StateFaultMessage(path, range.grid, fault));
}

void modelobject::CheckStateGrid(GridMatrix grid, const std::string& fileName, const StateRange& range,
                                 const std::string& kind) {
  double key = 0;
  StateCellFault own = FirstOwnFault(
      *this, 0, 0, range, nullptr, [&](int r) { return grid && grid[r]; },
      [&](int r, int c, int) { return grid[r][c]; }, key);
  // A grid has no levels: -1 keeps the level out of the message. The key was already formed with
  // level 0, so the order is unaffected.
  own.level = -1;
  StateCellFault fault = AgreeOnFirstFault(own, key);
  if (fault.kind == StateFault::kNone) return;
  std::string path = fileName;
  AddDefaultDirectory(inputDirectory, path);
  Fatal(*log, 22, StateFaultMessage(path, range.grid, fault, kind));
}

void CheckParameterGrid(modelobject& m, const std::string& gridName) {
  const int index = m.FindGrid(gridName);
  const ParameterRange* bounds = GridRange(gridName);
  // A grid that is not found or has no bounds is skipped without any exchange, so this outcome has
  // to be the same on every process.
  if (index <= 0 || bounds == nullptr) return;
  StateRange range{gridName, bounds->lowest, bounds->highest};
  range.holesAllowed = true;
  m.CheckStateGrid((*m.gridTable)[index].grid, (*m.gridTable)[index].fileName, range, "parameter grid");
}

}  // namespace kalmo

// Scatter, gather and halo exchange of grids and stacks along the domain decomposition.
#include <mpi.h>

#include <algorithm>

#include "framework/halo_exchange.h"
#include "framework/modelobject.h"
#include "framework/patient_wait.h"

namespace kalmo {

namespace {

// Visits the strips of the process's rows in the fixed order both sides agree on: rank 0 all
// rows with every other process's strips (peer > 0), the others their own rows (peer 0).
template <typename Visit>
void WalkStrips(const modelobject& m, Visit visit) {
  // Both sides of a pair meet their strips in the same row and column order, so the blocking calls
  // match up. The row tables differ: rank 0 keeps owner and length, the others first column and
  // length.
  const int ncols = m.ncols;
  if (m.mpiRank == 0) {
    for (int r = 1; r <= m.nrows; ++r) {
      // helper[0] is the number of columns before the first strip; the strips then follow without
      // gaps. With helper = {2, 0, 3, 1, 4, 0, 0} the walk starts at column 3, passes over three
      // cells of rank 0 and visits columns 6 to 9 for rank 1.
      const double* helper = m.mpiHelper[r];
      int column = static_cast<int>(helper[0]) + 1;
      if (column > ncols) continue;
      // The end of the row is the end of the list: a row of few columns holds few strips.
      for (int k = 0; 2 * k + 2 <= ncols; ++k) {
        const int length = static_cast<int>(helper[2 * k + 2]);
        if (length < 1) break;
        const int owner = static_cast<int>(helper[2 * k + 1]);
        if (owner > 0) visit(r, column, length, owner);
        // Rank 0's own strips are not visited but must still move the column on.
        column += length;
      }
    }
  } else {
    for (int r = m.firstRow; r <= m.lastRow; ++r) {
      // Slot 0 is not read here. The strip of the example above stands on rank 1 as 6 and 4 in
      // slots 1 and 2.
      const double* helper = m.mpiHelper[r];
      for (int k = 1; 2 * k <= ncols; ++k) {
        const int first = static_cast<int>(helper[2 * k - 1]);
        if (first < 1) break;
        visit(r, first, static_cast<int>(helper[2 * k]), 0);
      }
    }
  }
}

// False for a single process or without the region and strip tables. All processes must get the
// same answer, or one side would block waiting for the other.
bool StripExchangeActive(const modelobject& m) { return m.mpiSize > 1 && m.mpiRegions && m.mpiHelper; }

}  // namespace

// Rank 0 sends each strip straight from its grid and the owner stores it at the same place; cells
// outside the strips keep their values. Several strips of one owner in a row share the row tag and
// are matched by order.
void modelobject::MPIScatterGrid(int index, GridMatrix grid) {
  if (!StripExchangeActive(*this)) return;
  if (!grid) grid = (*gridTable)[index].grid;
  WalkStrips(*this, [&](int r, int c, int length, int peer) {
    if (mpiRank == 0) {
      patient::Send(grid[r] + c, length, MPI_DOUBLE, peer, r, MPI_COMM_WORLD);
    } else {
      patient::Recv(grid[r] + c, length, MPI_DOUBLE, 0, r, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }
  });
}

void modelobject::MPIGatherGrid(int index, GridMatrix grid) {
  if (!StripExchangeActive(*this)) return;
  if (!grid) grid = (*gridTable)[index].grid;
  WalkStrips(*this, [&](int r, int c, int length, int peer) {
    if (mpiRank == 0) {
      patient::Recv(grid[r] + c, length, MPI_DOUBLE, peer, r, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    } else {
      patient::Send(grid[r] + c, length, MPI_DOUBLE, 0, r, MPI_COMM_WORLD);
    }
  });
}

// Collects into a new matrix and leaves grid unchanged. The result is null on every rank but 0,
// and on rank 0 too when strip exchange is inactive.
GridMatrix modelobject::MPIGatherGridCopy(int index, GridMatrix grid) {
  if (!StripExchangeActive(*this)) return nullptr;
  if (!grid) grid = (*gridTable)[index].grid;
  GridMatrix copy = nullptr;
  if (mpiRank == 0) {
    copy = matrix(1, nrows, 1, ncols, nrows);
    for (int r = 1; r <= nrows; ++r) {
      // Presetting the cells of other processes means that any cell no strip covers comes out as
      // nodata.
      for (int c = 1; c <= ncols; ++c) copy[r][c] = mpiRegions[r][c] == 0 ? grid[r][c] : nodata;
    }
  }
  WalkStrips(*this, [&](int r, int c, int length, int peer) {
    if (mpiRank == 0) {
      patient::Recv(copy[r] + c, length, MPI_DOUBLE, peer, r, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    } else {
      patient::Send(grid[r] + c, length, MPI_DOUBLE, 0, r, MPI_COMM_WORLD);
    }
  });
  return copy;
}

void modelobject::MPIScatterStack(int index, StackMatrix stack, int levels) {
  if (!StripExchangeActive(*this)) return;
  // For an index above 0 the table's level count replaces the argument. Otherwise nothing is
  // looked up, so the caller must pass both the stack and a level count other than 0.
  if (index > 0) {
    levels = (*gridTable)[index].levels;
    if (!stack) stack = (*gridTable)[index].stack;
    *log << "re-distributing stack " << (*gridTable)[index].name << " for mpi-rank " << mpiRank << "[end-entry]";
  } else if (levels == 0) {
    Fatal(*log, 1010, "no level-count given as (optional) parameter to MPIScatterStack. Please report to the author.");
  }
  // Layers run from 0 to levels. A strip travels as one block from its first cell, so the cells of
  // a row must be contiguous in memory: 3 levels and 5 cells make 20 doubles.
  const int depth = levels + 1;
  WalkStrips(*this, [&](int r, int c, int length, int peer) {
    if (mpiRank == 0) {
      patient::Send(stack[r][c], depth * length, MPI_DOUBLE, peer, r, MPI_COMM_WORLD);
    } else {
      patient::Recv(stack[r][c], depth * length, MPI_DOUBLE, 0, r, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }
  });
}

// The level count is taken from the table here, so index must name a valid entry even when a stack
// is passed.
void modelobject::MPIGatherStack(int index, StackMatrix stack) {
  if (!StripExchangeActive(*this)) return;
  const GridTableEntry& e = (*gridTable)[index];
  if (!stack) stack = e.stack;
  *log << "synchronising stack " << e.name << " for mpi-rank " << mpiRank << "[end-entry]";
  const int depth = e.levels + 1;
  WalkStrips(*this, [&](int r, int c, int length, int peer) {
    if (mpiRank == 0) {
      patient::Recv(stack[r][c], depth * length, MPI_DOUBLE, peer, r, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    } else {
      patient::Send(stack[r][c], depth * length, MPI_DOUBLE, 0, r, MPI_COMM_WORLD);
    }
  });
}

StackMatrix modelobject::MPIGatherStackCopy(int index, StackMatrix stack) {
  if (!StripExchangeActive(*this)) return nullptr;
  const GridTableEntry& e = (*gridTable)[index];
  if (!stack) stack = e.stack;
  *log << "synchronising stack " << e.name << " for mpi-rank " << mpiRank << "[end-entry]";
  const int depth = e.levels + 1;
  StackMatrix copy = nullptr;
  if (mpiRank == 0) {
    copy = Matrix3D(1, nrows, 1, ncols, e.levels, nrows);
    for (int r = 1; r <= nrows; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        for (int l = 0; l < depth; ++l) copy[r][c][l] = mpiRegions[r][c] == 0 ? stack[r][c][l] : nodata;
      }
    }
  }
  WalkStrips(*this, [&](int r, int c, int length, int peer) {
    if (mpiRank == 0) {
      patient::Recv(copy[r][c], depth * length, MPI_DOUBLE, peer, r, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    } else {
      patient::Send(stack[r][c], depth * length, MPI_DOUBLE, 0, r, MPI_COMM_WORLD);
    }
  });
  return copy;
}

namespace {

// The receives and sends of a grid's halo strips, tagged with their rows.
void PostGridHaloStrips(std::vector<MPI_Request>& requests, GridMatrix grid, const HaloStripList& send,
                        const HaloStripList& receive) {
  // Receives are posted first, so a buffer can be ready when a neighbour's data arrives. Until the
  // caller has waited on all requests, received cells must not be read and sent cells must not be
  // changed.
  for (const HaloStrip& s : receive) {
    requests.emplace_back();
    MPI_Irecv(grid[s.row] + s.firstColumn, s.count, MPI_DOUBLE, s.peerRank, s.row, MPI_COMM_WORLD, &requests.back());
  }
  for (const HaloStrip& s : send) {
    requests.emplace_back();
    MPI_Isend(grid[s.row] + s.firstColumn, s.count, MPI_DOUBLE, s.peerRank, s.row, MPI_COMM_WORLD, &requests.back());
  }
}

}  // namespace

// A negative index makes this do nothing even when a grid is passed; with a grid given, index
// serves only as that switch.
void modelobject::MPIExchangeGridHalo(int index, GridMatrix grid) {
  if (index < 0 || !haloSendList || !haloReceiveList) return;
  if (!grid) grid = (*gridTable)[index].grid;
  std::vector<MPI_Request> requests;
  requests.reserve(haloReceiveList->size() + haloSendList->size());
  PostGridHaloStrips(requests, grid, *haloSendList, *haloReceiveList);
  patient::Waitall(static_cast<int>(requests.size()), requests.data(), MPI_STATUSES_IGNORE);
}

namespace {

// The sends and receives of a stack's halo strips, `depth` values a cell (tag 0).
void PostStackHaloStrips(std::vector<MPI_Request>& requests, StackMatrix stack, int depth, const HaloStripList& send,
                         const HaloStripList& receive) {
  // All strips to one neighbour share tag 0 and are matched purely by order, so one side's send
  // list must follow the order of the other side's receive list.
  for (const HaloStrip& s : send) {
    requests.emplace_back();
    MPI_Isend(stack[s.row][s.firstColumn], depth * s.count, MPI_DOUBLE, s.peerRank, 0, MPI_COMM_WORLD,
              &requests.back());
  }
  for (const HaloStrip& s : receive) {
    requests.emplace_back();
    MPI_Irecv(stack[s.row][s.firstColumn], depth * s.count, MPI_DOUBLE, s.peerRank, 0, MPI_COMM_WORLD,
              &requests.back());
  }
}

}  // namespace

void modelobject::MPIExchangeStackHalo(int index, StackMatrix stack) {
  if (index < 0 || !haloSendList || !haloReceiveList) return;
  const GridTableEntry& e = (*gridTable)[index];
  if (!stack) stack = e.stack;
  std::vector<MPI_Request> requests;
  requests.reserve(haloReceiveList->size() + haloSendList->size());
  PostStackHaloStrips(requests, stack, e.levels + 1, *haloSendList, *haloReceiveList);
  patient::Waitall(static_cast<int>(requests.size()), requests.data(), MPI_STATUSES_IGNORE);
}

void ExchangeGridHalos(modelobject& model, std::initializer_list<GridMatrix> grids, StackMatrix stack,
                       int stackLevels) {
  const HaloStripList* haloSendList = model.haloSendList;
  const HaloStripList* haloReceiveList = model.haloReceiveList;
  if (!haloSendList || !haloReceiveList) return;
  std::vector<MPI_Request> requests;
  requests.reserve((grids.size() + 1) * (haloReceiveList->size() + haloSendList->size()));
  // Messages between two processes with the same tag arrive in the order they were sent, so the
  // grids may share the row tags as long as both sides post them in the same order.
  for (GridMatrix grid : grids) PostGridHaloStrips(requests, grid, *haloSendList, *haloReceiveList);
  // Tag 0 keeps the stack apart from the grids, whose row tags count from 1. Neighbours must agree
  // on whether a stack is passed.
  if (stack) PostStackHaloStrips(requests, stack, stackLevels + 1, *haloSendList, *haloReceiveList);
  patient::Waitall(static_cast<int>(requests.size()), requests.data(), MPI_STATUSES_IGNORE);
}

namespace {

// Visits the selected cells of the rows this process holds, in row and column order.
template <typename Visit>
void ForSelectedCells(const modelobject& m, GridMatrix selection, Visit visit) {
  // The cell transfers send bare values without coordinates, so sender and receiver must meet an
  // owner's cells in the same order. Selection, regions and row extents therefore have to agree on
  // both sides.
  const int first = m.mpiRank == 0 ? 1 : m.firstRow;
  const int last = m.mpiRank == 0 ? m.nrows : m.lastRow;
  for (int r = first; r <= last; ++r) {
    int c0 = 1, c1 = m.ncols;
    if (!m.rowExtents.empty()) {
      c0 = m.rowExtents[r].first;
      c1 = m.rowExtents[r].last;
      if (c0 <= 0) continue;
    }
    for (int c = c0; c <= c1; ++c) {
      if (selection[r][c] > m.nodata) visit(r, c, static_cast<int>(m.mpiRegions[r][c]));
    }
  }
}

}  // namespace

// counts[p] is the number of selected cells rank p owns, and must be the same on rank 0 and on p.
// Without target, rank 0's values grid is filled in place; with it, values stays unchanged and
// target gets the selected cells.
void modelobject::MPIGatherCellValues(int valueIndex, int selectionIndex, const std::vector<std::int64_t>& counts,
                                      GridMatrix target) {
  if (mpiSize == 1 || !mpiRegions) return;
  GridMatrix values = (*gridTable)[valueIndex].grid;
  GridMatrix selection = (*gridTable)[selectionIndex].grid;
  if (mpiRank != 0) {
    std::vector<double> buffer;
    buffer.reserve(static_cast<std::size_t>(counts[mpiRank]));
    ForSelectedCells(*this, selection, [&](int r, int c, int owner) {
      if (owner == mpiRank) buffer.push_back(values[r][c]);
    });
    // Forces the message to the length rank 0 expects: surplus values are cut off, missing ones
    // become nodata.
    buffer.resize(static_cast<std::size_t>(counts[mpiRank]), nodata);
    patient::Send(buffer.data(), static_cast<int>(buffer.size()), MPI_DOUBLE, 0, mpiRank, MPI_COMM_WORLD);
    return;
  }
  std::vector<std::vector<double>> received(static_cast<std::size_t>(mpiSize));
  std::vector<std::size_t> taken(static_cast<std::size_t>(mpiSize), 0);
  for (int p = 1; p < mpiSize; ++p) {
    received[p].resize(static_cast<std::size_t>(counts[p]));
    patient::Recv(received[p].data(), static_cast<int>(counts[p]), MPI_DOUBLE, p, p, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  }
  GridMatrix out = target ? target : values;
  ForSelectedCells(*this, selection, [&](int r, int c, int owner) {
    if (owner > 0 && owner < mpiSize) {
      // Each owner has its own cursor because the walk mixes owners. Cells owned by 1, 2, 1 take
      // received[1][0], received[2][0] and received[1][1]. Once an owner's values run out, its
      // further cells are left alone.
      if (taken[owner] < received[owner].size()) out[r][c] = received[owner][taken[owner]++];
    } else if (owner == 0 && target) {
      target[r][c] = values[r][c];
    }
  });
}

// Mirror of MPIGatherCellValues: rank 0 sorts the selected values by owner in one walk, and each
// process puts its batch back by walking its own cells in that order.
void modelobject::MPIScatterCellValues(int valueIndex, int selectionIndex, const std::vector<std::int64_t>& counts) {
  if (mpiSize == 1 || !mpiRegions) return;
  GridMatrix values = (*gridTable)[valueIndex].grid;
  GridMatrix selection = (*gridTable)[selectionIndex].grid;
  if (mpiRank == 0) {
    std::vector<std::vector<double>> buffers(static_cast<std::size_t>(mpiSize));
    ForSelectedCells(*this, selection, [&](int r, int c, int owner) {
      if (owner > 0 && owner < mpiSize) buffers[owner].push_back(values[r][c]);
    });
    for (int p = 1; p < mpiSize; ++p) {
      buffers[p].resize(static_cast<std::size_t>(counts[p]), nodata);
      patient::Send(buffers[p].data(), static_cast<int>(counts[p]), MPI_DOUBLE, p, p, MPI_COMM_WORLD);
    }
    return;
  }
  std::vector<double> buffer(static_cast<std::size_t>(counts[mpiRank]));
  patient::Recv(buffer.data(), static_cast<int>(buffer.size()), MPI_DOUBLE, 0, mpiRank, MPI_COMM_WORLD,
                MPI_STATUS_IGNORE);
  std::size_t next = 0;
  ForSelectedCells(*this, selection, [&](int r, int c, int owner) {
    if (owner == mpiRank && next < buffer.size()) values[r][c] = buffer[next++];
  });
}

// last is the highest index, so last + 1 records take part. With sumWeights false, rank 0's
// RelCellSum values are set aside before the reduction and put back after it.
void modelobject::MPIReduceZoneRecords(ZoneRecord* records, int last, bool sumWeights) {
  const int count = last + 1;
  std::vector<double> ownWeights;
  if (!sumWeights && mpiRank == 0) {
    for (int i = 0; i < count; ++i) ownWeights.push_back(records[i].RelCellSum);
  }
  // Summed in rank order on rank 0, so the totals do not depend on the process count.
  ReduceZoneRecordsToRoot(records, count, nullptr, MPI_COMM_WORLD);
  if (!sumWeights && mpiRank == 0) {
    for (int i = 0; i < count; ++i) records[i].RelCellSum = ownWeights[i];
  }
}

// Every process must call this. All pack their records, but the broadcast replaces the array with
// rank 0's, which is then unpacked. Record i starts at 3 * i: last = 4 gives 5 records and 15
// doubles.
void modelobject::MPIBroadcastZoneRecords(ZoneRecord* records, int last) {
  const int count = last + 1;
  std::vector<double> fields(static_cast<std::size_t>(count) * 3);
  for (int i = 0; i < count; ++i) {
    fields[3 * i] = records[i].n;
    fields[3 * i + 1] = records[i].sx;
    fields[3 * i + 2] = records[i].RelCellSum;
  }
  patient::Bcast(fields.data(), 3 * count, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  for (int i = 0; i < count; ++i) {
    records[i].n = fields[3 * i];
    records[i].sx = fields[3 * i + 1];
    records[i].RelCellSum = fields[3 * i + 2];
  }
}

}  // namespace kalmo

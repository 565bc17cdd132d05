/*
 * Builds and runs one grid of region-weighted sums. The constructor parses the block, registers
 * the output matrix in the owner's grid table, opens the statistics and binds the input and region
 * grids to the kernel. In each step Compute has to fill the output before WriteOutput writes it
 * and feeds the same cells to the statistics; both work on the cells that IsOwnCell accepts.
 * Release clears each handle it has dealt with, so a second call does nothing.
 */
#include "meteo/superposition_entity.h"

#include <mpi.h>

#include "framework/diagnostics_log.h"
#include "meteo/regional_superposition_model.h"

namespace kalmo {

cSuperposition::cSuperposition(RegionalSuperposition& ownerIn, const std::string& blockText) : owner(ownerIn) {
  ncols = owner.ncols;
  nrows = owner.nrows;
  firstRow = owner.firstRow;
  lastRow = owner.lastRow;
  nodata = owner.nodata;
  extents = &owner.rowExtents;
  zoneGrid = owner.zoneGrid;
  rank = owner.mpiRank;
  // Without this grid the pointer stays null, and IsOwnCell then takes each domain cell as the
  // process's own.
  if (const int i = owner.FindGrid("MPIRegions", true); i > 0) mpiRegions = (*owner.gridTable)[i].grid;
  if (const int i = owner.FindGrid("MPIHelper", true); i > 0) mpiHelper = (*owner.gridTable)[i].grid;

  block = ParseSuperpositionBlock(blockText, owner.regions, *owner.log, owner.moduleName,
                                  [this](const std::string& name) { return owner.RequireGrid(name); });
  // A constructor that throws does not get its destructor run, so a grid already registered has to
  // be released here before the error goes on.
  try {
    RegisterOutputGrid();
    CreateStatistics();
    BindTransitionGrids();
  } catch (...) {
    Release();
    throw;
  }
}

cSuperposition::~cSuperposition() {
  // Without Release the memory still goes; the grid table may be gone by now.
  if (output) owner.FreeMatrix(output, firstRow, lastRow, 1, ncols, nrows);
}

void cSuperposition::RegisterOutputGrid() {
  const int index = owner.gridTable->FirstFreeIndex();
  if (index >= GridTable::kFullIndex) {
    Fatal(*owner.log, 12, "no free grid anymore, allowed number of grids is ", GridTable::kFullIndex, "!");
  }
  output = owner.matrix(firstRow, lastRow, 1, ncols, nrows);
  // Cells outside the domain get nodata here once. Compute skips them, so they keep it for all
  // steps.
  for (int r = firstRow; r <= lastRow; ++r)
    for (int c = 1; c <= ncols; ++c) output[r][c] = zoneGrid[r][c] == nodata ? nodata : 0.0;
  owner.RegisterGrid(index, block.outputGrid, output, nullptr, 1, block.name, block.writeCode, firstRow, lastRow);
  // Set after the registration has succeeded: if RegisterGrid throws, Release frees the matrix but
  // does not release a table entry that was not made.
  outputIndex = index;
}

void cSuperposition::CreateStatistics() {
  // The entity's own copy, with index 0 included. The statistics object receives a pointer into
  // this vector, so it must not be resized while that object exists.
  zoneRecords.assign(static_cast<std::size_t>(owner.zoneCount) + 1, ZoneRecord{});
  if (owner.ZoneTable) {
    const std::vector<ZoneRecord>& zones = *owner.ZoneTable;
    for (std::size_t i = 0; i < zoneRecords.size() && i < zones.size(); ++i) {
      zoneRecords[i].zonenwert = zones[i].zonenwert;
      zoneRecords[i].rel = zones[i].rel;
    }
  }
  int failed = 0;
  std::string fileName = block.outputTable;
  statistics = std::make_unique<zonalstatistic>(
      failed, owner.log, owner.relCellArea, nrows, ncols, zoneRecords.data(), owner.zoneCount, block.statCode, 4,
      fileName, owner.outputDirectory, owner.outputListCount,
      owner.outputListCodes && !owner.outputListCodes->empty() ? owner.outputListCodes->data() : nullptr);
  // The constructor of the statistics reports through this number; throwing it leads to Release in
  // the constructor above.
  if (failed) throw failed;
  statistics->WriteHeader(block.name, "RegionalSuperposition", owner.registry, owner.registrySize);
}

void cSuperposition::BindTransitionGrids() {
  const int R = owner.regions.count;
  auto grid = [this](const char* name) { return (*owner.gridTable)[owner.RequireGrid(name)].grid; };
  transition.regions1 = grid("regression_regions");
  transition.weights1 = grid("regression_weights1");
  // The second and third pair of grids are required only when there are enough regions: with two
  // regions the third pair stays unbound.
  if (R > 1) {
    transition.regions2 = grid("regression_regions2");
    transition.weights2 = grid("regression_weights2");
  }
  if (R > 2) {
    transition.regions3 = grid("regression_regions3");
    transition.weights3 = grid("regression_weights3");
  }
  std::vector<GridMatrix> inputs;
  std::vector<std::vector<double>> weights;
  for (const SuperpositionInputSpec& input : block.inputs) {
    inputs.push_back((*owner.gridTable)[input.gridIndex].grid);
    weights.push_back(input.weights);
  }
  kernel = SuperpositionKernel(std::move(inputs), weights, owner.regions, transition);

  // A region code that the ranking does not know would add nothing to its cells: say so once.
  long unknown = 0;
  // Evaluates each own cell once just to count unknown codes; the sums are discarded.
  for (int r = firstRow; r <= lastRow; ++r) {
    const RowExtent x = Columns(r);
    for (int c = x.first; c <= x.last; ++c) {
      if (!IsOwnCell(r, c)) continue;
      int u = 0;
      kernel.Value(r, c, u);
      unknown += u;
    }
  }
  long total = 0;
  // A collective call: every process must reach it, including those that counted nothing, or the
  // others would wait. That is why it stands outside any condition.
  MPI_Allreduce(&unknown, &total, 1, MPI_LONG, MPI_SUM, MPI_COMM_WORLD);
  if (total > 0) {
    LogEntry(*owner.log, "WARNING: ", owner.moduleName, " entity ", block.name, ": ", total,
             " region references of domain cells name a code that is not in the region grid's ranking;",
             " they add nothing to the sum");
  }
}

int cSuperposition::ZoneIndex(double zoneValue) const {
  // The negated test also turns away NaN. Range checks come before the cast, because converting a
  // negative or too large number to an unsigned integer is undefined.
  if (!(zoneValue >= 0.0) || zoneValue > static_cast<double>(owner.maxZoneCode)) return -1;
  // The fraction is cut off, so 4.7 looks up code 4. The result is -1 where the table has no entry
  // for the code.
  const auto code = static_cast<std::size_t>(zoneValue);
  if (!owner.ZoneRankTable) return -1;
  const std::vector<int>& table = *owner.ZoneRankTable;
  return code < table.size() ? table[code] : -1;
}

void cSuperposition::Compute(std::int64_t h, std::int64_t d, std::int64_t m, std::int64_t y) {
  // Kept for WriteOutput, which dates the statistics row with them.
  hour = h;
  day = d;
  month = m;
  year = y;
  statistics->ResetStep();
  const int first = firstRow, last = lastRow;
#pragma omp parallel for schedule(runtime)
  for (int r = first; r <= last; ++r) {
    const RowExtent x = Columns(r);
    // Local to the row, so threads do not share a counter. The count is dropped here, as the
    // set-up has already reported it.
    int unknown = 0;
    for (int c = x.first; c <= x.last; ++c) {
      if (IsOwnCell(r, c)) output[r][c] = kernel.Value(r, c, unknown);
    }
  }
}

void cSuperposition::WriteOutput() {
  owner.WritePeriodicGrid(outputIndex, 1, false);
  for (int r = firstRow; r <= lastRow; ++r) {
    const RowExtent x = Columns(r);
    for (int c = x.first; c <= x.last; ++c) {
      if (IsOwnCell(r, c)) statistics->AddValue(r, c, ZoneIndex(zoneGrid[r][c]), output[r][c], 1.0);
    }
  }
  statistics->CompleteStep(year, month, day, hour, 1);
}

void cSuperposition::FlushBuffers() {
  if (statistics) statistics->Flush();
}

void cSuperposition::Release() {
  if (output) {
    owner.FreeMatrix(output, firstRow, lastRow, 1, ncols, nrows);
    output = nullptr;
  }
  if (outputIndex > 0) {
    owner.ReleaseGrid(outputIndex);
    outputIndex = 0;
  }
  // Must go before zoneRecords is cleared, since the statistics were given a pointer into it.
  if (statistics) {
    statistics->Free();
    statistics.reset();
  }
  zoneRecords.clear();
}

}  // namespace kalmo

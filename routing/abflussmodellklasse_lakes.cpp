// Lakes of the discharge routing: the [lake_model] settings, the lake-cell bookkeeping across
// processes, the gather before and the scatter after the routing step, and the set-up of the
// reservoir elements once every description is built.

#include <mpi.h>

#include "framework/diagnostics_log.h"
#include "framework/patient_wait.h"
#include "framework/text_helpers.h"
#include "routing/abflussmodellklasse.h"

namespace kalmo {

// Takes lakeSwitch and readGrids from the given section. Without a "lake_codes" grid it returns
// before the control file is touched, and both fields keep their values.
void abflussmodellklasse::ReadLakeSettings(const std::string& section) {
  if (FindGrid("lake_codes") == 0) {
    LogEntry(*log, "INFO: ", "no LAKE-grid was found in ", moduleName, "\n", "Lake modelling is switched off for ",
             moduleName, ".\n");
    return;
  }
  // The file is closed at the end only if it was opened here, so a caller that already has it open
  // keeps it open.
  const bool opened = !controlFile.is_open();
  if (opened) OpenControlFile();
  FindSection(section, true);
  ReadValue(lakeSwitch, "flow control parameter for " + section);
  // A nonzero hruMode overrides the switch just read: lakes and readGrids both go to 0 whatever
  // the section says.
  if (hruMode != 0) {
    lakeSwitch = 0;
    readGrids = 0;
  } else if (lakeSwitch != 0) {
    // The three values in front of readgrids are read only to get past them; dropping one of these
    // reads would put the wrong entry into readGrids.
    int skipped = 0;
    double ignored = 0;
    ReadValue(skipped, "initialization method for " + section);
    ReadValue(ignored, "Albedo_OpenWater for " + section);
    ReadValue(ignored, "z0_OpenWater for " + section);
    ReadValue(readGrids, "readgrids for " + section);
  } else {
    readGrids = 0;
  }
  if (opened) CloseControlFile();
}

// Looks up the grids, counts the lake cells of each process and hands out the first ponding
// values. The reduce and the broadcast are collective, so all processes must pass the early
// returns alike or the others wait for the missing one.
void abflussmodellklasse::SetupLakes(bool interceptionFirstIn) {
  if (routingActive <= 0) return;
  interceptionFirst = interceptionFirstIn;
  if (mpiRank != 0) ReadLakeSettings("[lake_model]");
  if (lakeSwitch == 0) return;
  lakeCellsPerMPIRank.assign(static_cast<std::size_t>(mpiSize) + 1, 0);
  if (FindGrid("lake_codes") == 0) return;

  lakeCodesIndex = RequireGrid("lake_codes");
  pondingIndex = RequireGrid("ponding_storage");
  evaporationIndex = RequireGrid("real_transpiration0");
  // These two grids are optional: an index of 0 means absent, and GatherLakeCells passes over it.
  exchangeIndex = FindGrid("q_downext");
  baseflowIndex = FindGrid("baseflow");
  // The flag only swaps the first two names; precipitation stands last in both orders.
  waterInputIndex = interceptionFirst ? RequireOneOfThreeGrids("snowcover_outflow", "throughfall0", "precipitation")
                                      : RequireOneOfThreeGrids("throughfall0", "snowcover_outflow", "precipitation");
  tracerStorageIndexes.assign(static_cast<std::size_t>(tracers) + 1, 0);
  for (int t = 1; t <= tracers; ++t)
    tracerStorageIndexes[static_cast<std::size_t>(t)] =
        RequireGrid(FormatText("concstor_tracer_%d_%s", t, "unsatzon_model"));
  if (!mpiRegions)
    if (const int i = FindGrid("MPIRegions", true); i > 0) mpiRegions = (*gridTable)[i].grid;
  if (!mpiHelper)
    if (const int i = FindGrid("MPIHelper", true); i > 0) mpiHelper = (*gridTable)[i].grid;

  GridMatrix lakes = (*gridTable)[lakeCodesIndex].grid;
  const int zoneIndex = FindGrid("zonegrid_soilmodel");
  GridMatrix zones = zoneIndex > 0 ? (*gridTable)[zoneIndex].grid : nullptr;
  std::int64_t own = 0;
  // A first or last row of 0 or less means no limit on that side, so the scan then runs from row 1
  // or up to nrows.
  const int first = firstRow > 0 ? firstRow : 1, last = lastRow > 0 ? lastRow : nrows;
  for (int r = first; r <= last; ++r) {
    int c0 = 1, c1 = ncols;
    // Row extents narrow the columns and are clamped to 1..ncols; a row beyond the end of the
    // table is scanned over its full width.
    if (static_cast<std::size_t>(r) < rowExtents.size()) {
      c0 = std::max(rowExtents[static_cast<std::size_t>(r)].first, 1);
      c1 = std::min(rowExtents[static_cast<std::size_t>(r)].last, ncols);
    }
    for (int c = c0; c <= c1; ++c) {
      // A cell counts when it lies in a zone, belongs to this rank and has a lake code above
      // nodata. The zone and rank tests drop out when their grid is absent.
      if (zones && !(zones[r][c] > nodata)) continue;
      if (mpiRegions && static_cast<int>(mpiRegions[r][c]) != mpiRank) continue;
      if (lakes[r][c] > nodata) ++own;
    }
  }
  // Each process fills only its own slot, so the sum is the whole table: with 4, 0 and 7 lake
  // cells on three processes, {4,0,0,0}, {0,0,0,0} and {0,0,7,0} add up to {4,0,7,0}.
  lakeCellsPerMPIRank[static_cast<std::size_t>(mpiRank)] = own;
  std::vector<std::int64_t> summed(lakeCellsPerMPIRank.size(), 0);
  MPI_Reduce(lakeCellsPerMPIRank.data(), summed.data(), static_cast<int>(summed.size()), MPI_INT64_T, MPI_SUM, 0,
             MPI_COMM_WORLD);
  // The reduce leaves its result on rank 0 only; elsewhere summed is still all zeros until this
  // broadcast.
  patient::Bcast(summed.data(), static_cast<int>(summed.size()), MPI_INT64_T, 0, MPI_COMM_WORLD);
  lakeCellsPerMPIRank = summed;
  for (int r = 0; r < mpiSize; ++r)
    LogEntry(*log, "DEBUG: ", "lakeCellsPerMPIRank[", r, "] ", lakeCellsPerMPIRank[static_cast<std::size_t>(r)]);
  MPIScatterCellValues(pondingIndex, lakeCodesIndex, lakeCellsPerMPIRank);
  if (tracers > 0 && mpiSize > 1 && mpiRank == 0)
    LogEntry(*log, "WARNING: ", "the tracer concentrations of lake cells are not exchanged between processes: ",
             "the lake balances of ", moduleName, " read rank 0's copies of the tracer storage of cells that other ",
             "processes hold; run lakes with tracers on one process for exact concentrations.");
  // The tracer stacks exist by now.
  if (mpiRank == 0)
    for (int r = 1; r <= routingCount; ++r) routings[static_cast<std::size_t>(r)]->BindLakeGrids();
}

// Must run before the routing step, with the same early return as ScatterLakeCells, so that both
// take part or neither does.
void abflussmodellklasse::GatherLakeCells() {
  if (lakeSwitch == 0 || routingActive <= 0 || lakeCodesIndex == 0) return;
  for (int index : {pondingIndex, evaporationIndex, exchangeIndex, baseflowIndex})
    if (index > 0) MPIGatherCellValues(index, lakeCodesIndex, lakeCellsPerMPIRank);
  // The water input of the lake cells goes into rank 0's "PrecOnLakes".
  if (mpiRank == 0 && precOnLakes) {
    // Rank 0 starts from its own input grid, with 0 outside the lakes; the gather below is then
    // given precOnLakes as its extra argument, while other ranks pass a null pointer.
    GridMatrix input = (*gridTable)[waterInputIndex].grid;
    GridMatrix lakes = (*gridTable)[lakeCodesIndex].grid;
    for (int r = 1; r <= nrows; ++r)
      for (int c = 1; c <= ncols; ++c) precOnLakes[r][c] = lakes[r][c] > nodata ? input[r][c] : 0.0;
  }
  MPIGatherCellValues(waterInputIndex, lakeCodesIndex, lakeCellsPerMPIRank, mpiRank == 0 ? precOnLakes : nullptr);
}

// Of the gathered grids only the ponding storage goes back to the processes.
void abflussmodellklasse::ScatterLakeCells() {
  if (lakeSwitch == 0 || routingActive <= 0 || lakeCodesIndex == 0) return;
  MPIScatterCellValues(pondingIndex, lakeCodesIndex, lakeCellsPerMPIRank);
}

// Runs as separate loops because a reservoir may name a target in a later description: all must be
// registered in reservoirMap before the first target is checked.
void abflussmodellklasse::SetUpReservoirs() {
  for (int r = 1; r <= routingCount; ++r) {
    routingclass& routing = *routings[static_cast<std::size_t>(r)];
    routing.ReadReservoirRules(controlFile);
    routing.RegisterReservoirs(reservoirMap);
    routing.SetBypassMap(bypassMap);
  }
  for (int r = 1; r <= routingCount; ++r) routings[static_cast<std::size_t>(r)]->CheckReservoirTargets(reservoirMap);
  for (int r = 1; r <= routingCount; ++r) routings[static_cast<std::size_t>(r)]->InitReservoirOutflow(startDate);
  bypassed.assign(static_cast<std::size_t>(zoneCount) + 1, 0);
  for (const auto& [code, flag] : bypassMap) {
    const int index = CheckedIndex(code);
    // Entries whose code has no sub-basin (index 0) or whose flag is unset are passed over, so
    // those sub-basins stay at 0.
    if (index > 0 && flag) bypassed[static_cast<std::size_t>(index)] = static_cast<char>(*flag != 0);
  }
  // All routings share this one vector by pointer, so a later change to it is seen by each of
  // them.
  for (int r = 1; r <= routingCount; ++r) routings[static_cast<std::size_t>(r)]->bypassed = &bypassed;
}

void abflussmodellklasse::CollectReservoirs(std::vector<SP_class*>& list) {
  if (moduleFlag == 0) return;
  for (int r = 1; r <= routingCount; ++r) routings[static_cast<std::size_t>(r)]->CollectReservoirs(list);
}

}  // namespace kalmo

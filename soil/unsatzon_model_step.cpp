// The soil model's sub-step: the column pass over the cells of the band, the copy to the
// member cells of response units, and the serial booking of every own cell into the
// flow-travel-time zones of its sub-basin, the zonal statistics and the control-point tables.

#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "framework/diagnostics_log.h"
#include "framework/hydrologic_response_unit.h"
#include "framework/patient_wait.h"
#include "soil/column_solver.h"
#include "soil/column_work.h"
#include "soil/open_part_exchange.h"
#include "soil/unsatzon_model.h"
#include "tables/irrigation_table.h"
#include "tables/landuse_table_entry.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

namespace {

// A missing grid and a missing row both give the fallback, so optional grids can be read without a
// check at the call. A nodata value stored in the grid comes back unchanged, and neither index is
// checked against the grid's size.
double At(GridMatrix g, int r, int c, double fallback) { return g && g[r] ? g[r][c] : fallback; }

}  // namespace

// Pointers are handed out purely by position, so the conditions here must match those under which
// the statistics were constructed. One entry too many or too few would shift every later pointer
// onto the wrong statistic without any message.
void unsatzonmodellklasse::FindStatistics() {
  // The statistics in the order the construction made them (titles are known on rank 0 only).
  std::size_t next = 0;
  // The vector keeps ownership; only raw pointers are given out. Past its end the result is null,
  // which the add helper in BookCells skips.
  auto take = [&]() { return next < statistics.size() ? statistics[next++].get() : nullptr; };
  stat.gwstand = take();
  stat.gwn = take();
  stat.sb1 = take();
  stat.sb2 = take();
  stat.root = take();
  stat.infex = take();
  stat.qd = take();
  stat.qi = take();
  stat.qb = take();
  stat.qg = take();
  stat.macro = take();
  stat.infilt = take();
  // Twelve entries are taken unconditionally before this point. An optional one uses up a place
  // only when its switch is on: with method 3 the substeps take index 12 and the thaw depth 13,
  // with another method the thaw depth takes 12.
  if (method == 3) stat.substeps = take();
  if (heatSwitch > 0) stat.thaw = take();
  if (drainageSwitch == 1) stat.qdrain = take();
  if (pondSwitch == 1) stat.pond = take();
  if (FindGrid("GlacierizedCells") > 0 && FindGrid("GlacierMassBalance") > 0) stat.immo = take();
  stat.gwStorage = take();
}

// Resolves everything that stays fixed over the run into pointers, settings and one slot per
// computed cell, so that a sub-step needs no search by grid name. The grids, the river records and
// the ranked codes must stay where they are in memory afterwards, because their addresses are
// kept.
void unsatzonmodellklasse::PrepareColumnPass() {
  // Index 0 counts as not found. The null pointer then makes At return its fallback, and the put
  // helper of WriteBackColumnCell drop the value.
  auto grid = [&](const char* name) {
    const int i = FindGrid(name);
    return i > 0 ? (*gridTable)[i].grid : nullptr;
  };
  sg.directflow = grid("directflow");
  sg.interflow = grid("interflow");
  sg.macro = grid("macropore_infiltration");
  sg.recharge = grid("groundwater_recharge");
  sg.percolation = grid("Percolation");
  sg.uprise = grid("Capillar_Uprise");
  sg.infex = grid("infiltration_excess");
  sg.infilt = grid("total_infiltration");
  sg.sb2 = grid("SB_2_grid");
  sg.root = grid("ROOTgrid");
  sg.substeps = grid("number_of_substeps");
  sg.drainage = grid("drainage_flow");
  sg.riverIn = grid("river_infiltration");
  sg.riverEx = grid("river_exfiltration");
  sg.irrigation = grid("irrigation_amounts");
  sg.saturation = grid("infiltration_saturation");
  sg.qDownExt = grid("q_downext");
  const int q = FindGrid("q_down");
  sg.qDownGrid = q > 0 ? (*gridTable)[q].grid : nullptr;
  sg.thawDepth = grid("ThawDepthTMod");
  if (hruMode != 0) {
    sg.hruGrid = grid("HydrologicResponseUnits");
    sg.masterGrid = grid("MasterHydrologicResponseUnits");
  }
  GridMatrix tangent = grid("tangens_beta");

  ColumnSettings& s = columnSettings;
  s.method = method;
  s.maxError = maxError;
  s.maxIterations = maxIterations;
  s.minStep = dParameterMinStep;
  s.stepMinutes = timeStepMinutes;
  // A count of zero or less becomes one sub-step. BookCells and BookRoutedDirectRunoff apply the
  // same lower limit, so the solver and the booking agree on the number.
  s.substeps = std::max(1, substepCount);
  s.layerCount = layerCount;
  s.vegetationLayers = landuseLayers;
  s.surfaceWaterInteraction = surfaceWaterInteraction;
  s.lakeFlowControl = lakeModelSwitch;
  s.groundwaterFlowModel = groundwaterActive;
  s.cellsize = cellsize;
  s.reducedKsat = reducedKsat;
  s.clayKsat = kSatClay;
  s.layeredSnow = IsLayeredSnowActive();
  s.irrigationTable = irrigationTable && !irrigationTable->empty();
  s.siltingUp = !siltingUp ? SiltingUpKind::kNone
                           : (siltingUpDirectRunoff ? SiltingUpKind::kDirectRunoff : SiltingUpKind::kSurfaceStorage);
  // The views hold addresses inside riverRecords, and the settings hold the address of the views.
  // Neither vector may grow or be reassigned later without setting both up again.
  riverViews.assign(riverRecords.size(), RiverRecordView{});
  for (std::size_t i = 0; i < riverRecords.size(); ++i) {
    riverViews[i] = {&riverRecords[i].discharge, &riverRecords[i].wqValue, &riverRecords[i].reinfiltrationSubstep,
                     riverRecords[i].flow, SubbasinRiverRecord::kFlowComponents};
  }
  s.riverRecords = riverViews.empty() ? nullptr : riverViews.data();
  s.zoneIndexOfCode = rankedCodes.data();
  s.maxSubbasinCode = maxZoneCode;
  s.rank = mpiRank;
  AttachColumnProcesses();

  if (s.layeredSnow) PrepareSnowColumns();

  // Cells outside the domain hold nodata on every level, as the gathered copies of other
  // processes' rows do: the written stacks must not depend on the process count.
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (IsOwnCell(r, c)) continue;
      for (StackMatrix st : {theta, hydraulicHeads, geodeticHeads, qDown}) {
        for (int k = 0; k <= layerCount; ++k) st[r][c][k] = nodata;
      }
    }
  }

  // The cells of the band the pass computes, row by row in column order.
  columnSlots.clear();
  // Entry i is the first slot of pass row i and entry i + 1 is one past its last. Rows with 3, 0
  // and 2 cells give 0, 3, 3, 5; an empty row simply repeats the number. The leading 0 is what
  // lets the row count be the size minus one.
  cellRowBegin.assign(1, 0);
  const int V = std::min(landuseLayers, kMaxVegetationLayers);
  controlEtr.assign(static_cast<std::size_t>(layerCount) + 1, 0.0);
  controlInterflow.assign(static_cast<std::size_t>(layerCount) + 1, 0.0);
  // The land uses' stress parameters, once per table entry; the cells refer to them.
  vegetationParameters.assign(landuseTable ? landuseTable->size() : 0, VegetationParameters{});
  // Entry 0 keeps its default parameters and is never referred to: a land use index of 0 in a slot
  // means none, and FillColumnCell turns it into a null pointer.
  for (std::size_t i = 1; i < vegetationParameters.size(); ++i) {
    const LanduseTableEntry& lu = (*landuseTable)[i];
    vegetationParameters[i] = {lu.GetRootDist(), lu.GetHReduDry(), lu.GetTReduWet(), lu.GetLimitReduWet()};
  }
  // With the border exchange the link cells are computed once, first, by one thread in link
  // order (the halo columns); the ordinary rows skip them. A link cell of the own band is
  // computed where it lies, another process's in its slot of the halo row (row 0). Without the
  // exchange they are ordinary cells.
  const bool halo = HaloExchangeActive() && haloWidth > 0;
  // Row 0 holds the halo columns when the exchange is on. The rows between 0 and the band's first
  // row are skipped inside the loop.
  const int firstPassRow = halo ? 0 : firstRow;
  // The own band's link cells the halo columns compute: their rows skip them, with or without
  // a river-link grid that marks them.
  std::vector<std::pair<int, int>> linkCellsInPlace;
  // A negative halo slot means that the link cell lies in the own band and is computed in place.
  // Without this list such a cell would get two slots, one as a halo column and one in its
  // ordinary row.
  for (std::size_t k = 0; halo && k < haloCells.size(); ++k) {
    if (haloSlots[k] < 0) linkCellsInPlace.emplace_back(haloCells[k].row, haloCells[k].column);
  }
  // The binary search in the row loop needs this order: by row, then by column.
  std::sort(linkCellsInPlace.begin(), linkCellsInPlace.end());
  // Calls visit(r, c, soil, haloColumn) for every cell the pass computes, in pass order (halo
  // column -1 for an ordinary cell), and rowDone() after each row.
  auto forEachColumn = [&](auto&& visit, auto&& rowDone) {
    for (int r = firstPassRow; r <= lastRow; ++r) {
      if (r > 0 && r < firstRow) continue;
      const RowExtent e = static_cast<std::size_t>(r) < rowExtents.size() ? rowExtents[static_cast<std::size_t>(r)]
                                                                          : RowExtent{1, ncols};
      // Halo columns count from 0 to haloWidth - 1, grid columns from 1 to ncols. In row 0, k is
      // therefore a halo index, and HaloCellPlace turns it into the place where the cell's data
      // lie.
      const int lastColumn = r == 0 ? haloWidth - 1 : std::min(ncols, e.last);
      for (int k = r == 0 ? 0 : std::max(1, e.first); k <= lastColumn; ++k) {
        const auto [pr, pc] = r == 0 ? HaloCellPlace(k) : std::pair<int, int>{r, k};
        if (r > 0 && std::binary_search(linkCellsInPlace.begin(), linkCellsInPlace.end(), std::pair<int, int>{r, k})) {
          continue;
        }
        ColumnCellFlags flags;
        flags.zoneNodata = !zoneGrid[pr] || zoneGrid[pr][pc] == nodata;
        flags.ownRegion = !mpiRegions || (mpiRegions[pr] && static_cast<int>(mpiRegions[pr][pc]) == mpiRank);
        flags.haloRow = r == 0;
        flags.riverLinksGrid = HaloExchangeActive() && riverLinks != nullptr;
        // Written as a negated comparison so that NaN counts as no link too, along with zero and
        // negative codes.
        flags.riverLinkNodata = !(At(riverLinks, pr, pc, nodata) > 0);
        flags.responseUnits = hruMode != 0;
        flags.masterNodata = hruMode != 0 && At(sg.masterGrid, pr, pc, nodata) == nodata;
        flags.glacierFraction = At(glacierFraction, pr, pc, 0.0);
        if (SelectColumn(flags) == ColumnKind::kUntouched) continue;
        const SoilTableEntry* soil = SoilOf(pr, pc);
        // A cell without a soil entry gets no slot, so the column pass neither solves it nor
        // writes to its grids.
        if (!soil) continue;
        visit(pr, pc, soil, r == 0 ? k : -1);
      }
      rowDone();
    }
  };
  // Counted first, the vector holds exactly the pass's cells instead of growing by doubling.
  std::size_t columnCount = 0;
  // The second callback stays empty here, since cellRowBegin must receive its row ends only once,
  // in the filling pass.
  forEachColumn([&](int, int, const SoilTableEntry*, int) { ++columnCount; }, [] {});
  // Swapping with an empty vector frees the old storage. After clear() alone the capacity would
  // remain, and reserve never makes it smaller.
  std::vector<ColumnSlot>().swap(columnSlots);
  columnSlots.reserve(columnCount);
  forEachColumn(
      [&](int r, int c, const SoilTableEntry* soil, int haloColumn) {
        ColumnSlot slot;
        slot.row = r;
        slot.column = c;
        slot.haloColumn = haloColumn;
        slot.soil = soil;
        const int code = static_cast<int>(zoneGrid[r][c]);
        // A code outside 0 to maxZoneCode falls back to index 0, whose sub-basin values are then
        // read below, so those arrays need an entry 0. With maxZoneCode 12, code 15 gives 0.
        // BookCells leaves out cells with index 0.
        const int z = code >= 0 && code <= maxZoneCode ? rankedCodes[static_cast<std::size_t>(code)] : 0;
        slot.zoneIndex = z;
        slot.snowRunoffFraction = subbasins.snowRunoffFraction[static_cast<std::size_t>(z)];
        slot.kelsqlatInverse = subbasins.kelsqlatReciprocal[static_cast<std::size_t>(z)];
        slot.qbReduction = subbasins.baseflowReduction[static_cast<std::size_t>(z)];
        slot.drainageDensity = subbasins.channelDensity[static_cast<std::size_t>(z)];
        slot.tanBeta = At(tangent, r, c, 1.0);
        slot.drainageDistance = drainageSwitch == 1 ? At(drainageDistance, r, c, 0.0) : 0.0;
        slot.permafrostThawDepth = At(permafrostThawDepth, r, c, kColumnNodata);
        for (int v = 1; v <= V; ++v) {
          const double code = At(layerGrids[0][static_cast<std::size_t>(v)], r, c, nodata);
          // The range is tested on the floating-point value before the conversion, because
          // converting a negative or too large number to an unsigned integer is undefined. With a
          // table of 5 entries the codes 1 to 4 are valid; 0, 5 and NaN become 0.
          const bool valid =
              code != nodata && landuseTable && code >= 1 && code < static_cast<double>(vegetationParameters.size());
          slot.landuse[static_cast<std::size_t>(v)] = valid ? static_cast<std::uint32_t>(code) : 0;
        }
        // The position in this vector is the cell's number in the pass. RunColumnPass uses it to
        // choose which failure to report and to order the notes.
        columnSlots.push_back(slot);
      },
      [&] { cellRowBegin.push_back(static_cast<int>(columnSlots.size())); });
}

// RunTimeStep calls this each time, and the flag makes all calls after the first return at once.
// The flag is set last, so a preparation that throws does not count as done.
void unsatzonmodellklasse::PrepareFirstStep() {
  if (moduleFlag == 0 || firstStepDone) return;
  PrepareColumnPass();
  PrepareHeatContext();
  firstStepDone = true;
}

// Gathers a column's input from its slot and from the grids. The four soil stacks are passed as
// pointers to the cell's own levels, so the solver works directly on the model's state there;
// scalars are copied and reach the grids again only through WriteBackColumnCell.
void unsatzonmodellklasse::FillColumnCell(ColumnCell& cell, const ColumnSlot& slot) {
  const int V = std::min(landuseLayers, kMaxVegetationLayers);
  const int r = slot.row, c = slot.column;
  cell.row = r;
  cell.column = c;
  cell.haloColumn = slot.haloColumn;
  // Row and column say where the data are stored, which for another process's link cell is a place
  // in halo row 0. The real row and column give the cell's position in the whole model grid,
  // needed for the groundwater sums.
  if (slot.haloColumn >= 0) {
    cell.realRow = haloCells[static_cast<std::size_t>(slot.haloColumn)].row;
    cell.realColumn = haloCells[static_cast<std::size_t>(slot.haloColumn)].column;
  } else {
    cell.realRow = r;
    cell.realColumn = c;
  }
  cell.soil = slot.soil;
  cell.zoneIndex = slot.zoneIndex;
  cell.snowRunoffFraction = slot.snowRunoffFraction;
  cell.kelsqlatInverse = slot.kelsqlatInverse;
  cell.qbReduction = slot.qbReduction;
  cell.drainageDensity = slot.drainageDensity;
  cell.tanBeta = slot.tanBeta;
  cell.drainageOn = drainageSwitch == 1;
  cell.drainageDistance = slot.drainageDistance;
  cell.permafrostThawDepth = slot.permafrostThawDepth;
  cell.theta = theta[r][c];
  cell.hydraulicHeads = hydraulicHeads[r][c];
  cell.geodeticHeads = geodeticHeads[r][c];
  cell.qDown = qDown[r][c];
  // At most the one ordinary cell at the control point receives these pointers. That keeps the two
  // shared vectors free of writes from several threads. With response units they stay unused, and
  // AppendControlRows leaves out the tables built from them.
  if (slot.haloColumn < 0 && r == controlRow && c == controlColumn && hruMode == 0) {
    cell.etrDetail = controlEtr.data();
    cell.interflowDetail = controlInterflow.data();
  }
  for (int v = 1; v <= V; ++v) {
    const std::uint32_t entry = slot.landuse[static_cast<std::size_t>(v)];
    cell.vegetation[static_cast<std::size_t>(v)].landuse = entry > 0 ? &vegetationParameters[entry] : nullptr;
  }
  ColumnOutputs& o = cell.out;
  // The cell object is new in every sub-step, so results the next sub-step starts from travel in
  // the slot: RunColumnPass stores them there after the solution and they are put back here.
  o.sb1 = slot.sb1;
  o.meanThetaInRootZone = slot.meanThetaInRootZone;
  o.sb2 = slot.sb2;
  o.rootDepthMm = slot.rootDepthMm;
  o.gwStorageCoefficient = slot.gwStorageCoefficient;
  o.etr2etp = slot.etr2etp;
  cell.surfaceInfiltration = slot.surfaceInfiltration;
  cell.snowStepInput = slot.snowStepInput;
  cell.snowStepStanding = slot.snowStepStanding;
  cell.snowSurfaceInput = slot.snowSurfaceInput;

  cell.glacierFraction = At(glacierFraction, r, c, 0.0);
  cell.waterInput = At(waterInput, r, c, 0.0);
  cell.potentialEvaporation = At(potentialEvaporation, r, c, 0.0);
  cell.siltingUp = At(siltingUp, r, c, 0.0);
  cell.snowSolid = snowStorageSolid ? At(snowStorageSolid, r, c, -1.0) : -1.0;
  cell.maxPonding = At(maxPondingStorage, r, c, 0.0);
  cell.riverDepth = At(riverDepth, r, c, 0.0);
  cell.riverWidth = At(riverWidth, r, c, 0.0);
  cell.kolmation = At(riverColmation, r, c, 0.0);
  cell.riverLink = At(riverLinks, r, c, kColumnNodata);
  cell.lakeCode = lakeCodes ? At(lakeCodes, r, c, nodata) : kColumnNodata;
  // The lake grid marks missing values with the model's nodata, while the solver is given its own
  // marker, so the value is translated.
  if (cell.lakeCode == nodata) cell.lakeCode = kColumnNodata;
  cell.clayDepth = At(clayDepth, r, c, 0.0);
  cell.drainageLevel = drainageLevel ? static_cast<int>(At(drainageLevel, r, c, -1.0)) : -1;
  cell.sbHigh = At(sbHigh, r, c, kColumnNodata);
  cell.vegetation[0].potTranspiration = At(layerGrids[7][0], r, c, 0.0);
  for (int v = 1; v <= V; ++v) {
    VegetationInput& in = cell.vegetation[static_cast<std::size_t>(v)];
    in.cover = At(layerGrids[2][static_cast<std::size_t>(v)], r, c, 0.0);
    in.rootDepth = At(layerGrids[1][static_cast<std::size_t>(v)], r, c, 0.0);
    in.potTranspiration = At(layerGrids[7][static_cast<std::size_t>(v)], r, c, 0.0);
  }
  cell.pondingStorage = At(pondingStorage, r, c, 0.0);
  // These grids, like the baseflow below, are read without a fallback and must exist for every
  // computed cell.
  cell.groundwaterLevel = groundwaterLevel[r][c];
  cell.thetaInGwLevel = thetaInGwLevel[r][c];
  cell.groundwaterDistance = groundwaterDistance[r][c];
  // Groundwater flow gives or takes the whole cell's water; the column is the open part.
  cell.baseflow = groundwaterActive ? OpenPartRate(baseflow[r][c], cell.glacierFraction) : baseflow[r][c];
  if (columnSettings.layeredSnow) LoadSnowColumn(cell);
  // The tracer amounts of direct runoff are summed over the inner steps of the sub-step.
  for (int t = 1; t <= tracerCount; ++t) {
    SoilTracer& tracer = soilTracers[static_cast<std::size_t>(t)];
    if (!tracer.evaporating && tracer.directRunoff) tracer.directRunoff[r][c] = 0;
  }
}

// Runs only for a column that was solved. Most results replace the value of the previous sub-step,
// but real evaporation and transpiration are added to what the grids already hold.
void unsatzonmodellklasse::WriteBackColumnCell(ColumnCell& cell) {
  const int V = std::min(landuseLayers, kMaxVegetationLayers);
  const ColumnOutputs& o = cell.out;
  const int r = cell.row, c = cell.column;
  auto put = [&](GridMatrix g, double v) {
    if (g && g[r]) g[r][c] = v;
  };
  put(sg.drainage, o.drainageFlow);
  put(sg.riverIn, o.riverInfiltration);
  put(sg.riverEx, o.riverExfiltration);
  // Snow water that the soil could not take runs off directly.
  put(sg.directflow, o.directflow + cell.snowPercolationExcess);
  put(sg.interflow, o.interflow);
  put(sg.macro, o.macroporeInfiltration);
  // The snow water the soil refused counts in the excess as well as in the direct runoff. With an
  // excess of 0.1, a direct flow of 0.2 is stored as 0.3 and an infiltration excess of 0.2 as 0.3
  // too.
  put(sg.infex, o.infiltrationExcess + cell.snowPercolationExcess);
  if (columnSettings.layeredSnow) StoreSnowColumn(cell);
  if (KeepsHeatBook()) BookColumnHeat(cell);
  put(sg.infilt, o.totalInfiltration);
  put(sg.recharge, o.groundwaterRecharge);
  put(sg.percolation, o.percolation);
  put(sg.uprise, o.capillarRise);
  put(sg.irrigation, 0.0);
  put(sg.substeps, o.numberOfSubsteps);
  put(sb1, o.sb1);
  put(meanThetaRootZone, o.meanThetaInRootZone);
  put(sg.sb2, o.sb2);
  put(sg.root, o.rootDepthMm);
  if (realEvaporation && realEvaporation[r]) realEvaporation[r][c] += o.realEvaporation;
  // Index 0 is included here, although the vegetation layers proper start at 1; FillColumnCell
  // likewise supplies a potential transpiration for index 0.
  for (int v = 0; v <= V; ++v) {
    GridMatrix g = layerGrids[8][static_cast<std::size_t>(v)];
    if (g && g[r]) g[r][c] += o.realTranspiration[static_cast<std::size_t>(v)];
  }
  // When the solver returns no coefficient, the cell keeps the earlier one instead of receiving
  // the marker.
  if (gwStorageCoeff && gwStorageCoeff[r] && o.gwStorageCoefficient != kColumnNodata) {
    gwStorageCoeff[r][c] = o.gwStorageCoefficient;
  }
  if (columnSettings.irrigationTable) put(etr2etp, o.etr2etp);
  if (pondingStorage) pondingStorage[r][c] = cell.pondingStorage;
  groundwaterLevel[r][c] = cell.groundwaterLevel;
  thetaInGwLevel[r][c] = cell.thetaInGwLevel;
  groundwaterDistance[r][c] = cell.groundwaterDistance;
  // The inverse of the conversion in FillColumnCell: the column worked with the rate of the open
  // part, while the grid holds the rate of the whole cell if the groundwater model is active.
  baseflow[r][c] = groundwaterActive ? WholeCellRate(cell.baseflow, cell.glacierFraction) : cell.baseflow;
  // The sums lie row by row from index 0, while rows and columns count from 1. With 10 columns,
  // row 3 and column 4 give 2 * 10 + 4 - 1 = 23. The real position is used because a halo cell's
  // storage row may be 0.
  if (groundwaterActive && !groundwaterTakenMm.empty() && cell.realRow >= 1 && cell.realRow <= nrows) {
    // mm of the sub-step, on the process that computed the cell (a river-link cell of the
    // halo row may belong to another); summed over the processes when asked for.
    groundwaterTakenMm[static_cast<std::size_t>(cell.realRow - 1) * static_cast<std::size_t>(ncols) +
                       static_cast<std::size_t>(cell.realColumn) - 1] += baseflow[r][c];
  }
  put(sg.qDownGrid, cell.qDown[0]);
  put(sg.qDownExt, cell.qDown[0]);
}

// Solves all slots in parallel, one pass row per loop turn, then merges failures and notes so that
// neither depends on how the rows were shared out. A failure does not stop the loop; the remaining
// cells are still attempted before the error is raised.
void unsatzonmodellklasse::RunColumnPass(const ColumnPassDate& date) {
  const int rows = static_cast<int>(cellRowBegin.size()) - 1;
  const int count = cellRowBegin.back();
  const ColumnSettings& settings = columnSettings;
  const bool notesKept = settings.rank == 0;
  // One list for each possible thread, sized before the parallel region, so that threads append
  // without locking. Clearing the lists keeps their memory for the next sub-step.
  threadNotes.resize(static_cast<std::size_t>(omp_get_max_threads()));
  for (std::vector<ColumnPassNote>& notes : threadNotes) notes.clear();
  // Codes per cell, so that the failure reported does not depend on the thread count.
  int failedCell = count;
  int failedCode = 0;
#pragma omp parallel
  {
    // One work area per thread for all its cells; each cell clears what it needs (StartCell).
    ColumnWork work(settings.layerCount, settings.layeredSnow ? settings.snowLayerCount : 0);
    std::vector<ColumnPassNote>& notes = threadNotes[static_cast<std::size_t>(omp_get_thread_num())];
    int myCell = count, myCode = 0;
#pragma omp for schedule(runtime)
    for (int row = 0; row < rows; ++row) {
      // A row is one thread's, in column order: the river intake of a cell sees what the cells
      // before it on its link took. Each cell reads and writes only its own place in the grids,
      // so that filling, solving and writing back one cell after another gives what three passes
      // over all cells give.
      for (int i = cellRowBegin[static_cast<std::size_t>(row)]; i < cellRowBegin[static_cast<std::size_t>(row) + 1];
           ++i) {
        ColumnSlot& slot = columnSlots[static_cast<std::size_t>(i)];
        ColumnCell cell;
        FillColumnCell(cell, slot);
        const int code = SolveColumn(settings, cell, work);
        if (code != 0) {
          // The schedule is chosen at run time, so a thread need not meet its rows in ascending
          // order. The comparison keeps the lowest cell number whatever the order.
          if (i < myCell) {
            myCell = i;
            myCode = code;
          }
          // The failed cell is not written back and its slot keeps the previous values. Only the
          // code is remembered, as an exception may not leave an OpenMP parallel region.
          continue;
        }
        WriteBackColumnCell(cell);
        const ColumnOutputs& o = cell.out;
        // A slot belongs to one row and thus to one thread, so these writes need no protection.
        slot.sb1 = o.sb1;
        slot.meanThetaInRootZone = o.meanThetaInRootZone;
        slot.sb2 = o.sb2;
        slot.rootDepthMm = o.rootDepthMm;
        slot.gwStorageCoefficient = o.gwStorageCoefficient;
        slot.etr2etp = o.etr2etp;
        slot.surfaceInfiltration = cell.surfaceInfiltration;
        slot.snowStepInput = cell.snowStepInput;
        slot.snowStepStanding = cell.snowStepStanding;
        slot.snowSurfaceInput = cell.snowSurfaceInput;
        if (notesKept) AddIterationNotes(cell, i, notes);
      }
    }
#pragma omp critical(kalmo_column_failure)
    // The starting value is the cell count, one more than the highest cell number, and means no
    // failure. If cell 17 fails on one thread and cell 9 on another, 9 is reported whichever
    // thread comes here first.
    if (myCell < failedCell) {
      failedCell = myCell;
      failedCode = myCode;
    }
  }
  snowInputPending = false;
  if (failedCell < count) {
    const ColumnSlot& slot = columnSlots[static_cast<std::size_t>(failedCell)];
    ThrowColumnFailure(*log, failedCode, At(riverLinks, slot.row, slot.column, kColumnNodata));
  }
  if (!notesKept) return;
  std::vector<ColumnPassNote> notes;
  // Joined in order of thread number, with the notes of one cell next to each other. The stable
  // sort below keeps the order of several notes on the same cell.
  for (const std::vector<ColumnPassNote>& mine : threadNotes) notes.insert(notes.end(), mine.begin(), mine.end());
  if (notes.empty()) return;
  // Each thread met its cells in pass order: sorted by cell, the notes are those of one pass
  // over all cells.
  std::stable_sort(notes.begin(), notes.end(),
                   [](const ColumnPassNote& a, const ColumnPassNote& b) { return a.cell < b.cell; });
  LogIterationNotes(notes, *log, date, ModuleLogName(0));
}

// Runs one sub-step. The order matters: halo data must be in place before the columns are solved,
// and response unit members must have received their master's results before BookCells reads their
// grids. The return value is always 0; a column failure leaves through ThrowColumnFailure.
int unsatzonmodellklasse::RunTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) {
  if (moduleFlag == 0) return 0;
  PrepareFirstStep();
  UpdateHeatContext(day, month, year);
  // The barrier is collective over all processes, so the exchange must be active on all of them or
  // on none; otherwise those inside would wait without end.
  if (HaloExchangeActive()) {
    ExchangeHaloBeforeStep();
    patient::Barrier(MPI_COMM_WORLD);
  }
  const ColumnPassDate date{static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                            static_cast<int>(hour)};
  // The pending mark reaches the solver for a single pass and both flags are cleared right after
  // it. If the pass throws, the mark stays set.
  columnSettings.tableFromColumn = coldStartTablePending;
  RunColumnPass(date);
  coldStartTablePending = columnSettings.tableFromColumn = false;
  if (HaloExchangeActive()) ExchangeHaloAfterStep();
  // Glacier cells take profiles computed in this step, river-link cells of the halo included.
  SetGlacierCellTemperatures();
  if (hruMode != 0) ExchangeMasterResults();
  BookCells();
  AppendControlRows();
  AppendTracerPointRows();
  return 0;
}

// Books each own cell in two parts: the open part w with its values and the glacier part f with
// zeros, so that their weights add up to 1. With a glacier fraction of 0.25, an infiltration
// enters with weight 0.75 and a zero with weight 0.25. It runs serially because many cells add to
// the same zone.
void unsatzonmodellklasse::BookCells() {
  const double nsub = std::max(1, substepCount);
  const bool zonesByTime = flowTimes && !surfaceRoutingActive;
  const int maxTime = static_cast<int>(zoneFZT_QD.empty() ? 0 : 1);
  (void)maxTime;
  for (int r = firstRow; r <= lastRow; ++r) {
    const RowExtent e =
        static_cast<std::size_t>(r) < rowExtents.size() ? rowExtents[static_cast<std::size_t>(r)] : RowExtent{1, ncols};
    for (int c = std::max(1, e.first); c <= std::min(ncols, e.last); ++c) {
      if (!zoneGrid[r] || zoneGrid[r][c] == nodata) continue;
      // Cells of other processes are passed over, so that each cell is booked by its owner alone.
      // Without a region grid all cells of the band count as own.
      if (mpiRegions && (!mpiRegions[r] || static_cast<int>(mpiRegions[r][c]) != mpiRank)) continue;
      // A negative fraction becomes 0, which treats the cell as fully open, and one above 1
      // becomes 1.
      const double f = std::clamp(At(glacierFraction, r, c, 0.0), 0.0, 1.0);
      const double w = 1.0 - f;
      const int code = static_cast<int>(zoneGrid[r][c]);
      const int z = code >= 0 && code <= maxZoneCode ? rankedCodes[static_cast<std::size_t>(code)] : 0;
      if (z < 1 || z > zoneCount) continue;
      const double A = relCellArea && relCellArea[r] ? relCellArea[r][c] : 1.0;
      const int zones = static_cast<int>(maxzeit[static_cast<std::size_t>(z)]);
      // Flow times are cut to whole zones from 1 to the sub-basin's longest: with 24 zones, 0.4
      // goes to zone 1 and 30 to zone 24. The longest time must be at least 1, since clamp
      // requires its lower limit not to exceed the upper one.
      const int tFlow = flowTimes ? std::clamp(static_cast<int>(flowTimes[r][c]), 1, zones) : 1;
      auto book = [&](FlowZoneArray& a, FlowZoneResidues& res, int t, double value, double weight, double area) {
        ZoneRecord& rec = a[0][static_cast<std::size_t>(z)][static_cast<std::size_t>(t)];
        // Each time zone has three residues in a row, for weight, value and area. Those of zone 2
        // start at index 6. BookRoutedDirectRunoff relies on the same layout.
        double* rr = &res[0][static_cast<std::size_t>(z)][3 * static_cast<std::size_t>(t)];
        AddCompensated(rec.sx, rr[1], value);
        AddCompensated(rec.n, rr[0], weight);
        AddCompensated(rec.RelCellSum, rr[2], area);
      };
      // A statistic that is switched off is a null pointer and is passed over, so the calls below
      // need no test of their own.
      auto add = [&](zonalstatistic* s, double value, double weight) {
        if (s) s->AddValue(r, c, z, value, weight);
      };
      if (f < 1) {
        // Without flow times, or with surface routing, the open part is booked in zone 1.
        const int t = zonesByTime ? tFlow : 1;
        // The flow is scaled by relative cell area, open part and number of sub-steps: 0.5 with
        // area 1, w = 0.8 and 4 sub-steps gives 1.6. With surface routing a zero is booked, but
        // with the full weights, because BookRoutedDirectRunoff later adds only the amount.
        const double routed = surfaceRoutingActive ? 0.0 : A * At(sg.directflow, r, c, 0.0) * w * nsub;
        book(zoneFZT_QD, residueQD, t, routed, w, A * w);
        book(zoneFZT_QI, residueQI, t, A * At(sg.interflow, r, c, 0.0) * w * nsub, w, A * w);
        if (tracerCount > 0) BookTracerCell(r, c, z, t, A, w);
        add(stat.sb1, At(sb1, r, c, 0.0), w);
        add(stat.sb2, At(sg.sb2, r, c, 0.0), w);
        // Storage gained or lost by a change of the glacier area. If the fraction falls from 0.30
        // to 0.25 and SB2 is 200, then 0.05 * 200 = 10 is booked; a growing glacier gives a
        // negative value. A negative fraction on either side books 0.
        if (stat.immo && glacierFractionOld) {
          const double g0 = glacierFractionOld[r][c], g1 = At(glacierFraction, r, c, 0.0);
          add(stat.immo, g0 == g1 || g0 < 0 || g1 < 0 ? 0.0 : (g0 - g1) * At(sg.sb2, r, c, 0.0), w);
        }
        add(stat.root, At(sg.root, r, c, 0.0), w);
        // Flows of a sub-step are multiplied by the number of sub-steps. States such as the
        // storages, the root depth or the groundwater distance are booked as they stand.
        add(stat.infex, nsub * At(sg.infex, r, c, 0.0), w);
        add(stat.gwn, nsub * At(sg.recharge, r, c, 0.0), w);
        add(stat.gwStorage, GroundwaterStorageMm(r, c), w);
        add(stat.macro, nsub * At(sg.macro, r, c, 0.0), w);
        if (method == 3) add(stat.substeps, At(sg.substeps, r, c, 0.0), w);
        add(stat.infilt, nsub * At(sg.infilt, r, c, 0.0), w);
        add(stat.gwstand, groundwaterDistance[r][c], w);
        double qb = nsub * baseflow[r][c];
        // With the groundwater model the baseflow grid holds the column's exchange with the
        // groundwater, so the river exfiltration is booked as baseflow instead.
        if (groundwaterActive) {
          qb = nsub * At(sg.riverEx, r, c, 0.0);
        } else if (irrigationCodes && sg.irrigation && irrigationCodes[r][c] != nodata && irrigationTable) {
          const auto i = static_cast<std::size_t>(irrigationCodes[r][c]);
          if (i < irrigationTable->size() && (*irrigationTable)[i].origin == 1) {
            qb = (baseflow[r][c] - sg.irrigation[r][c] / (timeStepMinutes * 60000.0 / nsub)) * nsub;
          }
        }
        add(stat.qb, qb, w);
        {
          // These sums are kept per sub-basin, without time zones, and hold the amount already
          // multiplied by area and open part, unlike the statistic, which receives the plain value
          // and its weight.
          ZoneRecord& b = baseflowSums[static_cast<std::size_t>(z)];
          double* res = &baseflowResidues[3 * static_cast<std::size_t>(z)];
          AddCompensated(b.n, res[0], w);
          AddCompensated(b.sx, res[1], A * qb * w);
          AddCompensated(b.RelCellSum, res[2], A * w);
        }
        if (groundwaterActive) {
          add(stat.gwin, nsub * At(sg.riverIn, r, c, 0.0), w);
          add(stat.gwex, nsub * At(sg.riverEx, r, c, 0.0), w);
        }
        if (maxPondingStorage) add(stat.pond, At(pondingStorage, r, c, 0.0), w);
        if (drainageDepth) add(stat.qdrain, nsub * At(sg.drainage, r, c, 0.0), w);
        // The weight is that of the whole cell, because the glacier branch below books no thaw
        // depth. A cell fully under ice therefore adds nothing to this statistic.
        if (heatSwitch > 0) add(stat.thaw, At(sg.thawDepth, r, c, 0.0), 1.0);
      }
      if (f > 0) {
        book(zoneFZT_QD, residueQD, tFlow, 0.0, f, A * f);
        book(zoneFZT_QI, residueQI, tFlow, 0.0, f, A * f);
        // The zeros give the glacier part its share of the weight. Leaving them out would let the
        // open part stand for the whole cell.
        for (zonalstatistic* s : {stat.sb1, stat.sb2, stat.root, stat.infex, stat.gwn, stat.gwStorage, stat.macro,
                                  stat.infilt, stat.gwstand, stat.qb}) {
          add(s, 0.0, f);
        }
        {
          ZoneRecord& b = baseflowSums[static_cast<std::size_t>(z)];
          double* res = &baseflowResidues[3 * static_cast<std::size_t>(z)];
          // Only weight and area grow; the value sum needs no call, as the glacier part
          // contributes nothing to it.
          AddCompensated(b.n, res[0], f);
          AddCompensated(b.RelCellSum, res[2], A * f);
        }
        if (method == 3) add(stat.substeps, 0.0, f);
        // Unlike the other statistics, this one takes the same value for the glacier part as for
        // the open part, so that the two weights together book the full change of the cell.
        if (stat.immo && glacierFractionOld) {
          const double g0 = glacierFractionOld[r][c], g1 = At(glacierFraction, r, c, 0.0);
          add(stat.immo, g0 == g1 || g0 < 0 || g1 < 0 ? 0.0 : (g0 - g1) * At(sg.sb2, r, c, 0.0), f);
        }
        if (groundwaterActive) {
          add(stat.gwin, 0.0, f);
          add(stat.gwex, 0.0, f);
        }
        if (maxPondingStorage) add(stat.pond, 0.0, f);
        if (drainageDepth) add(stat.qdrain, 0.0, f);
      }
    }
  }
}

// Must run after BookCells has booked the weights of the sub-step and after the direct flow grid
// holds the routed water. The cells are selected by the same tests as there, so that water is
// added only where an open part was booked.
void unsatzonmodellklasse::BookRoutedDirectRunoff() {
  if (moduleFlag == 0 || !surfaceRoutingActive || !sg.directflow) return;
  const double nsub = std::max(1, substepCount);
  for (int r = firstRow; r <= lastRow; ++r) {
    const RowExtent e =
        static_cast<std::size_t>(r) < rowExtents.size() ? rowExtents[static_cast<std::size_t>(r)] : RowExtent{1, ncols};
    for (int c = std::max(1, e.first); c <= std::min(ncols, e.last); ++c) {
      if (!zoneGrid[r] || zoneGrid[r][c] == nodata) continue;
      if (mpiRegions && (!mpiRegions[r] || static_cast<int>(mpiRegions[r][c]) != mpiRank)) continue;
      const double f = std::clamp(At(glacierFraction, r, c, 0.0), 0.0, 1.0);
      if (f >= 1) continue;
      const int code = static_cast<int>(zoneGrid[r][c]);
      const int z = code >= 0 && code <= maxZoneCode ? rankedCodes[static_cast<std::size_t>(code)] : 0;
      if (z < 1 || z > zoneCount) continue;
      const double A = relCellArea && relCellArea[r] ? relCellArea[r][c] : 1.0;
      // The weights of the cell were booked with the sub-step; the routed water joins zone 1.
      ZoneRecord& rec = zoneFZT_QD[0][static_cast<std::size_t>(z)][1];
      // Index 3 is the start of the three residues of zone 1, and the value's residue is the
      // second of them.
      double* rr = &residueQD[0][static_cast<std::size_t>(z)][3];
      AddCompensated(rec.sx, rr[1], A * At(sg.directflow, r, c, 0.0) * (1.0 - f) * nsub);
    }
  }
}

// Adds one row per sub-step to each buffered table, on the process that owns the control cell
// only.
void unsatzonmodellklasse::AppendControlRows() {
  if (controlRow < 1 || controlRow < firstRow || controlRow > lastRow || controlBuffers.empty()) return;
  const int r = controlRow, c = controlColumn;
  if (mpiRegions && (!mpiRegions[r] || static_cast<int>(mpiRegions[r][c]) != mpiRank)) return;
  const int L = layerCount;
  auto row = [&](ControlTable which, auto value) {
    ControlPointBuffer& b = controlBuffers[which];
    // A buffer with capacity 0 belongs to a table that is not kept. A full one is handed to
    // AppendBufferedTable before the new row is stored, which relies on that call making room by
    // lowering the row count.
    if (b.capacity == 0) return;
    if (b.rowCount >= b.capacity) AppendBufferedTable(nullptr, b.fileName, b, 0, 0);
    b.dates[b.rowCount] = {static_cast<int>(stepYear), static_cast<int>(stepMonth), static_cast<int>(stepDay),
                           static_cast<int>(stepHour)};
    double* v = b.Row(b.rowCount);
    for (std::size_t k = 0; k < b.valueCount; ++k) v[k] = value(static_cast<int>(k));
    ++b.rowCount;
  };
  const bool own = hruMode == 0;
  // Column 0 has no layer and is written as 0. There is no upper check on k, so the number of
  // values in this table and the next ones must not exceed layerCount + 1.
  row(kQbottomTable, [&](int k) { return k >= 1 ? qDown[r][c][k] : 0.0; });
  row(kThetaTable, [&](int k) { return k >= 1 ? theta[r][c][k] : 0.0; });
  row(kHhydTable, [&](int k) { return k >= 1 ? hydraulicHeads[r][c][k] : 0.0; });
  if (heatSwitch > 0 && heatMethod > 0 && soilTemperature) {
    row(kTemperatureTable, [&](int k) { return k >= 1 ? soilTemperature[r][c][k] : 0.0; });
  }
  // With response units, FillColumnCell does not collect the control details, so these three
  // tables receive no row.
  if (own) {
    const ColumnSlot* cell = nullptr;
    // The surface infiltration has no grid and is found only in the slot. If the control cell was
    // not computed, no slot matches and nodata is written for it.
    for (const ColumnSlot& x : columnSlots) {
      if (x.row == r && x.column == c) cell = &x;
    }
    row(kEtrTable, [&](int k) { return k <= L ? controlEtr[static_cast<std::size_t>(k)] : 0.0; });
    row(kInterflowTable, [&](int k) { return k >= 1 && k <= L ? controlInterflow[static_cast<std::size_t>(k)] : 0.0; });
    // The order of this list is the order of the table's columns 1 to 18. A new entry also needs
    // the limit of 18 and the offset of 19 below to be changed.
    const double values[18] = {At(sg.directflow, r, c, nodata),    At(sg.interflow, r, c, nodata),
                               At(baseflow, r, c, nodata),         cell ? cell->surfaceInfiltration : nodata,
                               At(sg.riverIn, r, c, nodata),       At(sg.riverEx, r, c, nodata),
                               At(sg.recharge, r, c, nodata),      At(sg.uprise, r, c, nodata),
                               At(sg.percolation, r, c, nodata),   At(sg.macro, r, c, nodata),
                               At(sg.drainage, r, c, nodata),      At(pondingStorage, r, c, nodata),
                               At(sg.infex, r, c, nodata),         At(groundwaterDistance, r, c, nodata),
                               At(groundwaterLevel, r, c, nodata), At(sg.root, r, c, nodata),
                               At(albedo, r, c, nodata),           At(evaporationResistance, r, c, nodata)};
    row(kOtherTable, [&](int k) {
      if (k == 0) return 0.0;
      if (k <= 18) return values[k - 1];
      // From column 19 on, each land use layer takes six columns. Column 26 gives (26 - 19) / 6 +
      // 1 = 2 and remainder 1, so layer 2 and the second family, grid 2. Layers beyond the model's
      // count are filled with nodata.
      const int v = (k - 19) / 6 + 1, which = (k - 19) % 6;
      static const int family[6] = {3, 2, 4, 5, 1, 6};
      if (v > landuseLayers) return nodata;
      return At(layerGrids[static_cast<std::size_t>(family[which])][static_cast<std::size_t>(v)], r, c, nodata);
    });
  }
}

// The results a response unit's members take from its master cell, in the order of the
// exchange buffer.
std::vector<GridMatrix> unsatzonmodellklasse::MasterResultGrids() const {
  // ExchangeMasterResults packs by this list and CopyMasterCellResults unpacks by it, so both must
  // see the same order. A missing grid stays in the list as a null entry, which keeps the number
  // of places at 24 whatever is switched on.
  return {groundwaterDistance,
          groundwaterLevel,
          baseflow,
          sg.directflow,
          sg.interflow,
          sg.macro,
          sg.recharge,
          sg.percolation,
          sg.uprise,
          sg.infex,
          sg.infilt,
          thetaInGwLevel,
          sb1,
          sg.sb2,
          sg.root,
          sg.substeps,
          pondingStorage,
          sg.drainage,
          sg.irrigation,
          realEvaporation,
          sg.thawDepth,
          heatContext.frozenSoilInGroundwater,
          upperIndexSnow,
          IsLayeredSnowActive() ? waterInput : nullptr};
}

// Each stack comes with its number of levels, one more than its layers because level 0 is
// included. Optional stacks that do not exist are left out altogether, so the list must come out
// the same on every process and in both packing and unpacking.
std::vector<std::pair<StackMatrix, int>> unsatzonmodellklasse::MasterResultStacks() const {
  const int soil = layerCount + 1;
  std::vector<std::pair<StackMatrix, int>> stacks = {
      {theta, soil}, {geodeticHeads, soil}, {hydraulicHeads, soil}, {qDown, soil}};
  if (HeatStepsOn()) {
    stacks.emplace_back(soilTemperature, soil);
    if (soilSE) stacks.emplace_back(soilSE, soil);
  }
  if (IsLayeredSnowActive()) {
    const int snow = snowLayerCount + 1;
    for (StackMatrix st :
         {snowSolid, snowLiquid, geodeticSnow, hydraulicSnow, qDownSnow, snowThickness, snowDensity, snowTemperature}) {
      if (st) stacks.emplace_back(st, snow);
    }
  }
  return stacks;
}

// Packs the results of each master cell into the unit's own stretch of one buffer and sums it over
// the processes. With 24 grids and four soil stacks of 31 levels a stretch has 24 + 124 = 148
// values, and unit 2 starts at 296.
void unsatzonmodellklasse::ExchangeMasterResults() {
  // Every master cell's results go to all processes in one exchange: a unit's members may lie
  // on another process than its master.
  if (!hruList || !sg.hruGrid) return;
  const std::size_t units = hruList->size();
  const std::vector<GridMatrix> gridsToCopy = MasterResultGrids();
  const std::vector<std::pair<StackMatrix, int>> stacksToCopy = MasterResultStacks();
  std::size_t per = gridsToCopy.size();
  for (const auto& st : stacksToCopy) per += static_cast<std::size_t>(st.second);
  // All processes need the same number of units and the same stretch length, as the reduction is
  // done element by element. The total length is passed to MPI as an int and must fit into one.
  std::vector<double> local(units * per, 0.0), global(units * per, 0.0);
  for (std::size_t u = 0; u < units; ++u) {
    const HydrologicResponseUnit& unit = (*hruList)[u];
    const int r = unit.masterRow, c = unit.masterColumn;
    // Only the process that owns the master cell fills its stretch. On the others it stays 0 and
    // leaves the sum unchanged.
    if (r < firstRow || r > lastRow || unit.masterRank != mpiRank) continue;
    double* v = &local[u * per];
    for (GridMatrix g : gridsToCopy) *v++ = At(g, r, c, 0.0);
    for (const auto& [s, levels] : stacksToCopy) {
      for (int k = 0; k < levels; ++k) *v++ = s[r][c][k];
    }
  }
  // One process contributes each unit, the others 0: the sum is exact.
  patient::Allreduce(local.data(), global.data(), static_cast<int>(local.size()), MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  // The gathered values are kept in the model, together with the length of a stretch, so that
  // copying them to the members needs no further communication.
  masterValues = std::move(global);
  masterStride = per;
  CopyMasterCellResults();
}

// Spreads the gathered values over the own cells of the band, without any MPI call. A filled
// buffer implies that the exchange found a unit list, which is why the list is not tested again
// here.
void unsatzonmodellklasse::CopyMasterCellResults() {
  if (masterValues.empty() || !sg.hruGrid) return;
  const std::size_t units = hruList->size();
  const std::vector<GridMatrix> gridsToCopy = MasterResultGrids();
  const std::vector<std::pair<StackMatrix, int>> stacksToCopy = MasterResultStacks();
  int bad = 0;
  // A member cell's layers take its master's state, heat and all, with no column step of their
  // own: the heat that brings goes into the member's book as it comes.
  const bool book = KeepsHeatBook();
#pragma omp parallel for schedule(runtime) reduction(max : bad)
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!zoneGrid[r] || zoneGrid[r][c] == nodata) continue;
      if (mpiRegions && static_cast<int>(mpiRegions[r][c]) != mpiRank) continue;
      // A cell with a value in the master grid is itself a master. It already holds its own
      // results and is left alone.
      if (At(sg.masterGrid, r, c, nodata) != nodata) continue;
      const double u = sg.hruGrid[r][c];
      // Valid numbers run from 0 to units - 1: with 3 units, 2 is accepted and 3 is not. The
      // negated comparison also catches NaN. The error is only marked here and raised after the
      // loop, since it may not leave the parallel region as an exception.
      if (!(u >= 0) || u >= static_cast<double>(units)) {
        bad = 1;
        continue;
      }
      // Must be read before the copy overwrites the cell's state. The difference to the content
      // afterwards is what gets booked: 5.0e6 J before and 5.2e6 J after add 2.0e5 J.
      const double heldBefore = book ? HeldHeatJ(r, c) : 0.0;
      const double* v = &masterValues[static_cast<std::size_t>(u) * masterStride];
      // "+ 0.0": the exchange's sum turns -0 into 0 with several processes; so does a single one.
      for (GridMatrix g : gridsToCopy) {
        // The read position moves on even when this cell has no such grid; otherwise all values
        // after it would land in the wrong grid.
        const double x = *v++ + 0.0;
        if (g && g[r]) g[r][c] = x;
      }
      for (const auto& [s, levels] : stacksToCopy) {
        for (int k = 0; k < levels; ++k) s[r][c][k] = *v++ + 0.0;
      }
      if (book) HeatBookOf(r, c)[kHeatFromMaster] += HeldHeatJ(r, c) - heldBefore;
    }
  }
  // By now every member with a valid unit number has been filled; only those with a wrong number
  // were passed over.
  if (bad) Fatal(*log, 103, "response unit number outside the list of hydrologic response units");
}

}  // namespace kalmo

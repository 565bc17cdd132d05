// Re-infiltration along river links across process borders. The river water a link gives back
// to the soil is used up along the link from its upper to its lower end, so every cell of a
// link must be computed by one process in link order. Before each sub-step the owners send the
// whole state of their link cells to the link's process, which keeps them in row 0 (a row that
// holds no cell of the domain) of every grid and stack of the cell state; the column pass
// computes that row by one thread in column order; afterwards the results go back to the
// owners. One packed cell is the same run of doubles on every process.

#include <mpi.h>

#include <algorithm>
#include <map>
#include <new>
#include <set>
#include <string>

#include "framework/diagnostics_log.h"
#include "framework/patient_wait.h"
#include "framework/river_link.h"
#include "soil/unsatzon_model.h"

namespace kalmo {

namespace {

constexpr int kHaloTag = 0;
constexpr int kTracerExchangeCode = 1150;
constexpr int kExchangeFailureCode = 1;
constexpr double kSendFill = -987654321.0;
constexpr double kReceiveFill = 123456789.0;

const char* const kLanduseFamilies[] = {
    "landuse",        "pot_transpiration", "real_transpiration",      "vegetation_coverage_degree",
    "root_depth",     "leaf_area_index",   "SurfaceCanopyResistance", "SurfaceIntercepResistance",
    "RoughnessLength"};

}  // namespace

std::vector<unsatzonmodellklasse::HaloItem> unsatzonmodellklasse::CollectHaloItems() const {
  std::vector<HaloItem> items;
  auto byName = [&](const std::string& name) -> GridMatrix {
    const int i = const_cast<unsatzonmodellklasse*>(this)->FindGrid(name);
    return i > 0 ? (*gridTable)[i].grid : nullptr;
  };
  auto grid = [&](GridMatrix g) {
    if (g) items.push_back({g, nullptr, 1});
  };
  auto named = [&](const char* name) { grid(byName(name)); };
  auto stack = [&](StackMatrix s, int levels) {
    if (s) items.push_back({nullptr, s, levels + 1});
  };
  const bool snow = IsLayeredSnowActive();
  for (const char* name : {"albedo", "clay_depth", "baseflow", "drainage_distance", "drainage_level"}) named(name);
  if (snow) named("EnergyBalance");
  for (const char* name :
       {"ETR2ETP", "potential_evaporation", "real_evaporation", "FreezingDegreeDays", "frozenSoilInGroundwater",
        "flow_times", "gw_kolmation_1", "gw_1_colmation_frozen", "gw_1_colmation_unfrozen", "river_exfiltration",
        "river_infiltration", "groundwater_level", "groundwater_recharge", "groundwater_distance", "Theta_in_GWLEVEL",
        "HydrologicResponseUnits", "MasterHydrologicResponseUnits"}) {
    named(name);
  }
  grid(glacierFraction);
  grid(glacierFractionOld);
  for (const char* name :
       {"infiltration_excess", "total_infiltration", "irrigation_amounts", "irrigation_codes", "kolmation",
        "lake_codes", "macropore_infiltration", "max_ponding_storage", "Max_Pumping", "MPIRegions"}) {
    named(name);
  }
  grid(waterInput);
  named("Percolation");
  named("ponding_storage");
  if (snow) named("rain_fraction");
  named("drainage_flow");
  grid(siltingUp);
  for (const char* name : {"directflow", "interflow", "HeatFlux_Lower_Boundary_Condition"}) named(name);
  if (snow) named("melt_from_snowcover");
  for (const char* name :
       {"river_depth", "river_links", "river_width", "ROOTgrid", "SurfaceEvaporationResistance", "RelCellArea",
        "gw_storage_coeff_1", "infiltration_saturation", "SBHIGH_grid", "SB_1_grid", "SB_2_grid"}) {
    named(name);
  }
  if (snow) named("snowstorage_liquid");
  named("slope_angle");
  grid(snowStorageSolid);
  named("soil_types");
  if (snow) {
    named("snowstorage_solid");
    named("snow_storage_total");
  }
  named("number_of_substeps");
  if (snow) named("surftemp");
  for (const char* name :
       {"temperature", "tangens_beta", "DailyTemperature", "thawingDegreeDays", "ThawDepthTMod", "MeanThetaInRootZone",
        "T_Lower_Boundary_Condition", "AnnualTemperature", "Capillar_Uprise"}) {
    named(name);
  }
  grid((*gridTable)[2].grid);
  named("aquifer_thickness_1");
  named("q_down");  // the grid registered with the stack
  named("q_downext");
  if (snow) named("upperIndexSnow");
  grid((*gridTable)[1].grid);
  named("pot_transpiration0");
  named("real_transpiration0");
  for (int layer = 1; layer <= landuseLayers; ++layer) {
    for (const char* family : kLanduseFamilies) grid(byName(family + std::to_string(layer)));
  }
  // The grids the column pass reads through the model's own handles, where a handle is not one
  // of the grids above (the model's zone grid, for one, need not be entry 1).
  auto present = [&](GridMatrix g) {
    return std::any_of(items.begin(), items.end(), [&](const HaloItem& item) { return item.grid == g; });
  };
  std::vector<GridMatrix> handles = {zoneGrid,
                                     mpiRegions,
                                     relCellArea,
                                     elevation,
                                     soilTypes,
                                     slopeAngle,
                                     groundwaterDistance,
                                     groundwaterLevel,
                                     thetaInGwLevel,
                                     baseflow,
                                     pondingStorage,
                                     sb1,
                                     meanThetaRootZone,
                                     sbLow,
                                     sbHigh,
                                     etr2etp,
                                     lowerTemperature,
                                     temperature,
                                     heatFluxLowerBoundary,
                                     permafrostThawDepth,
                                     drainageLevel,
                                     maxPondingStorage,
                                     clayDepth,
                                     drainageDistance,
                                     flowTimes,
                                     potentialEvaporation,
                                     realEvaporation,
                                     evaporationResistance,
                                     albedo,
                                     gwStorageCoeff,
                                     colmation,
                                     colmationFrozen,
                                     colmationUnfrozen,
                                     riverDepth,
                                     riverWidth,
                                     riverLinks,
                                     riverColmation,
                                     lakeCodes,
                                     irrigationCodes,
                                     upperIndexSnow};
  for (const auto& family : layerGrids) handles.insert(handles.end(), family.begin(), family.end());
  for (GridMatrix g : handles) {
    if (g && !present(g)) items.push_back({g, nullptr, 1});
  }
  const int L = layerCount;
  for (StackMatrix s : {theta, hydraulicHeads, geodeticHeads, qDown, soilTemperature, soilSE}) stack(s, L);
  if (snow) {
    const int S = snowLayerCount;
    for (StackMatrix s :
         {hydraulicSnow, geodeticSnow, qDownSnow, snowTemperature, snowSolid, snowDensity, snowThickness, snowLiquid}) {
      stack(s, S);
    }
  }
  return items;
}

int unsatzonmodellklasse::allocateGridElementsInRow0(GridMatrix grid, int n) {
  if (!grid) return 0;
  ++haloGridCount;
  // A grid bound under two names keeps the one halo row it already has.
  for (const auto& row : haloRowData) {
    if (grid[0] == row.get()) return 1;
  }
  try {
    haloRowData.emplace_back(new double[static_cast<std::size_t>(n)]());
  } catch (const std::bad_alloc&) {
    Fatal(*log, kExchangeFailureCode, "memory allocation error (1) in allocateGridElementsInRow0()");
  }
  grid[0] = haloRowData.back().get();
  return 1;
}

int unsatzonmodellklasse::allocateStackElementsInRow0(StackMatrix stack, int n, int m) {
  if (!stack) return 0;
  ++haloStackCount;
  for (const auto& row : haloRowPointers) {
    if (stack[0] == row.get()) return m;
  }
  try {
    haloRowPointers.emplace_back(new double*[static_cast<std::size_t>(n)]());
  } catch (const std::bad_alloc&) {
    Fatal(*log, kExchangeFailureCode, "memory allocation error (2) in allocateStackElementsInRow0()");
  }
  try {
    haloRowData.emplace_back(new double[static_cast<std::size_t>(n) * static_cast<std::size_t>(m + 1)]());
  } catch (const std::bad_alloc&) {
    Fatal(*log, kExchangeFailureCode, "memory allocation error (3) in allocateStackElementsInRow0()");
  }
  double** levels = haloRowPointers.back().get();
  for (int k = 0; k < n; ++k) levels[k] = haloRowData.back().get() + static_cast<std::size_t>(k) * (m + 1);
  stack[0] = levels;
  return m;
}

std::int64_t unsatzonmodellklasse::PackCellState(int row, int column, double* buffer, std::int64_t position) const {
  for (const HaloItem& item : haloItems) {
    if (item.grid) {
      buffer[position] = item.grid[row] ? item.grid[row][column] : nodata;
    } else if (item.stack[row]) {
      std::copy_n(item.stack[row][column], item.doubles, buffer + position);
    } else {
      std::fill_n(buffer + position, item.doubles, nodata);
    }
    position += item.doubles;
  }
  return position;
}

std::int64_t unsatzonmodellklasse::UnpackCellState(int row, int column, const double* buffer, std::int64_t position) {
  for (const HaloItem& item : haloItems) {
    if (item.grid) {
      if (item.grid[row]) item.grid[row][column] = buffer[position];
    } else if (item.stack[row]) {
      std::copy_n(buffer + position, item.doubles, item.stack[row][column]);
    }
    position += item.doubles;
  }
  return position;
}

std::int64_t unsatzonmodellklasse::PackCellList(const std::vector<RiverLinkCell>& list, double* buffer,
                                                std::int64_t position) const {
  for (const RiverLinkCell& cell : list) position = PackCellState(cell.row, cell.column, buffer, position);
  return position;
}

void unsatzonmodellklasse::CheckedExchange(std::vector<std::vector<double>>& sendTo,
                                           std::vector<std::vector<double>>& receiveFrom, const char* stage) {
  std::vector<MPI_Request> requests;
  for (std::size_t p = 0; p < sendTo.size(); ++p) {
    if (sendTo[p].empty()) continue;
    requests.emplace_back();
    MPI_Isend(sendTo[p].data(), static_cast<int>(sendTo[p].size()), MPI_DOUBLE, static_cast<int>(p), kHaloTag,
              MPI_COMM_WORLD, &requests.back());
  }
  // Every send is under way: look at each expected message before taking it, so that a message
  // of the wrong length is reported instead of overrunning or half-filling the buffer.
  int mismatchRank = -1, mismatchCount = 0;
  std::size_t mismatchExpected = 0;
  for (std::size_t p = 0; p < receiveFrom.size(); ++p) {
    if (receiveFrom[p].empty()) continue;
    MPI_Status status;
    patient::Probe(static_cast<int>(p), kHaloTag, MPI_COMM_WORLD, &status);
    int count = 0;
    MPI_Get_count(&status, MPI_DOUBLE, &count);
    if ((count < 0 || static_cast<std::size_t>(count) != receiveFrom[p].size() ||
         status.MPI_SOURCE != static_cast<int>(p)) &&
        mismatchRank < 0) {
      mismatchRank = static_cast<int>(p);
      mismatchCount = count;
      mismatchExpected = receiveFrom[p].size();
    }
  }
  std::vector<std::vector<double>> drained;
  drained.reserve(receiveFrom.size());  // the receives write into these: they must not move
  for (std::size_t p = 0; p < receiveFrom.size(); ++p) {
    if (receiveFrom[p].empty()) continue;
    requests.emplace_back();
    if (mismatchRank < 0) {
      MPI_Irecv(receiveFrom[p].data(), static_cast<int>(receiveFrom[p].size()), MPI_DOUBLE, static_cast<int>(p),
                kHaloTag, MPI_COMM_WORLD, &requests.back());
    } else {
      // Take every message as it came, so that none is left for a later receive to find.
      MPI_Status status;
      patient::Probe(static_cast<int>(p), kHaloTag, MPI_COMM_WORLD, &status);
      int count = 0;
      MPI_Get_count(&status, MPI_DOUBLE, &count);
      drained.emplace_back(static_cast<std::size_t>(std::max(count, 0)));
      MPI_Irecv(drained.back().data(), count, MPI_DOUBLE, static_cast<int>(p), kHaloTag, MPI_COMM_WORLD,
                &requests.back());
    }
  }
  if (!requests.empty()) {
    patient::Waitall(static_cast<int>(requests.size()), requests.data(), MPI_STATUSES_IGNORE);
  }
  if (mismatchRank >= 0) {
    Fatal(*log, kExchangeFailureCode, "re-infiltration exchange ", stage, ": process ", mpiRank, " received ",
          mismatchCount, " values from process ", mismatchRank, ", expected ", static_cast<long long>(mismatchExpected),
          " (the processes disagree on the river-link cells or grids)");
  }
}

void unsatzonmodellklasse::CheckOwnLinkCells(const char* stage) const {
  const auto self = static_cast<std::size_t>(mpiRank);
  const auto& sendLists = *riverLinkLists.sendLists;
  const auto& receiveLists = *riverLinkLists.receiveLists;
  const std::size_t sent = self < sendLists.size() ? sendLists[self].size() : 0;
  const std::size_t expected = self < receiveLists.size() ? receiveLists[self].size() : 0;
  if (sent != expected) {
    Fatal(*log, kExchangeFailureCode, "re-infiltration exchange ", stage, ": process ", mpiRank, " received ",
          static_cast<long long>(sent) * cellStateSize, " values from process ", mpiRank, ", expected ",
          static_cast<long long>(expected) * cellStateSize,
          " (the processes disagree on the river-link cells or grids)");
  }
}

// The link cells of the own band stay where they lie: the pass computes them there, in their
// place of the link order. Only other processes' cells travel, into their slots of the halo row.
void unsatzonmodellklasse::ExchangeHaloBeforeStep() {
  const auto self = static_cast<std::size_t>(mpiRank);
  const auto& sendLists = *riverLinkLists.sendLists;
  for (std::size_t j = 0; j < sendLists.size() && j < haloSendBuffers.size(); ++j) {
    if (j != self && !haloSendBuffers[j].empty()) PackCellList(sendLists[j], haloSendBuffers[j].data(), 0);
  }
  CheckedExchange(haloSendBuffers, haloReceiveBuffers, "before the sub-step");
  CheckOwnLinkCells("before the sub-step");
  std::vector<std::int64_t> position(haloReceiveBuffers.size(), 0);
  for (std::size_t k = 0; k < haloCells.size(); ++k) {
    const auto owner = static_cast<std::size_t>(haloCells[k].bandOwner);
    if (owner == self) continue;
    position[owner] = UnpackCellState(0, haloSlots[k], haloReceiveBuffers[owner].data(), position[owner]);
  }
}

void unsatzonmodellklasse::ExchangeHaloAfterStep() {
  const auto self = static_cast<std::size_t>(mpiRank);
  const auto& sendLists = *riverLinkLists.sendLists;
  std::vector<std::int64_t> position(haloReceiveBuffers.size(), 0);
  for (std::size_t k = 0; k < haloCells.size(); ++k) {
    const auto owner = static_cast<std::size_t>(haloCells[k].bandOwner);
    if (owner == self) continue;
    position[owner] = PackCellState(0, haloSlots[k], haloReceiveBuffers[owner].data(), position[owner]);
  }
  CheckedExchange(haloReceiveBuffers, haloSendBuffers, "after the sub-step");
  CheckOwnLinkCells("after the sub-step");
  for (std::size_t j = 0; j < sendLists.size() && j < haloSendBuffers.size(); ++j) {
    if (j == self || haloSendBuffers[j].empty()) continue;
    std::int64_t p = 0;
    for (const RiverLinkCell& cell : sendLists[j]) {
      p = UnpackCellState(cell.row, cell.column, haloSendBuffers[j].data(), p);
    }
  }
  AccumulateRiverRecordSubstep();
}

std::int64_t unsatzonmodellklasse::prepareMPIReinfiltration() {
  if (moduleFlag == 0 || surfaceWaterInteraction < 2) return 0;
  if (!riverLinkLists.links || !riverLinkLists.sendLists || !riverLinkLists.receiveLists) return 0;
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  // Every process has the same tracers: all of them stop here together.
  if (tracerCount > 0) {
    Fatal(*log, kTracerExchangeCode, "prepareMPIReinfiltration() doesn't allow tracers yet");
  }

  // The halo columns: the cells of this process's links in list order, upper to lower end.
  haloCells.clear();
  std::map<int, int> ownerOfLink;
  for (const auto& link : *riverLinkLists.links) {
    for (const RiverLinkCell& cell : link->cells) {
      // The river water of a sub-basin may only be shared out by one process.
      const auto [it, fresh] = ownerOfLink.emplace(cell.linkNumber, cell.linkOwner);
      if (!fresh && it->second != cell.linkOwner) {
        Fatal(*log, kExchangeFailureCode, "the cells of river link ", cell.linkNumber,
              " are computed by two processes (", it->second, " and ", cell.linkOwner,
              "); the river water of one sub-basin must be shared out by one process");
      }
      if (cell.linkOwner == mpiRank) haloCells.push_back(cell);
    }
  }
  std::size_t n = 0;
  const auto& receiveLists = *riverLinkLists.receiveLists;
  for (const auto& list : receiveLists) n += list.size();
  if (n != haloCells.size()) {
    Fatal(*log, kExchangeFailureCode, "process ", mpiRank, " receives ", static_cast<long long>(n),
          " river-link cells but computes ", static_cast<long long>(haloCells.size()));
  }
  haloWidth = static_cast<int>(n);
  haloSlots.assign(haloCells.size(), -1);
  haloRowWidth = 0;
  for (std::size_t k = 0; k < haloCells.size(); ++k) {
    if (haloCells[k].bandOwner != mpiRank) haloSlots[k] = haloRowWidth++;
  }
  patient::Barrier(MPI_COMM_WORLD);

  haloItems = CollectHaloItems();
  std::int64_t stateSize = 0;
  for (const HaloItem& item : haloItems) stateSize += item.doubles;
  if (haloRowWidth > 0) {
    haloGridCount = haloStackCount = 0;
    for (const HaloItem& item : haloItems) {
      if (item.grid) {
        allocateGridElementsInRow0(item.grid, haloRowWidth);
      } else {
        allocateStackElementsInRow0(item.stack, haloRowWidth, item.doubles);
      }
    }
  }
  // The layout is the message format: every process must build the same one.
  long long local[2] = {stateSize, -stateSize}, extreme[2] = {0, 0};
  patient::Allreduce(local, extreme, 2, MPI_LONG_LONG, MPI_MAX, MPI_COMM_WORLD);
  if (extreme[0] != -extreme[1]) {
    Fatal(*log, kExchangeFailureCode, "the processes pack a river-link cell into different numbers of values (",
          -extreme[1], " to ", extreme[0], "): they do not hold the same grids");
  }
  long long broadcast = stateSize;
  patient::Bcast(&broadcast, 1, MPI_LONG_LONG, 0, MPI_COMM_WORLD);
  cellStateSize = broadcast;

  // No buffers for the process itself: its own link cells are computed where they lie.
  const auto self = static_cast<std::size_t>(mpiRank);
  haloReceiveBuffers.assign(static_cast<std::size_t>(size), {});
  for (std::size_t i = 0; i < receiveLists.size() && i < haloReceiveBuffers.size(); ++i) {
    if (i != self) haloReceiveBuffers[i].assign(receiveLists[i].size() * static_cast<std::size_t>(cellStateSize), 0.0);
  }
  const auto& sendLists = *riverLinkLists.sendLists;
  haloSendBuffers.assign(static_cast<std::size_t>(size), {});
  for (std::size_t j = 0; j < sendLists.size() && j < haloSendBuffers.size(); ++j) {
    if (j != self) haloSendBuffers[j].assign(sendLists[j].size() * static_cast<std::size_t>(cellStateSize), 0.0);
  }

  // One round trip without a column pass: every link cell must come back as it left. The fill
  // values stand wherever the pair failed to write.
  patient::Barrier(MPI_COMM_WORLD);
  ExchangeHaloBeforeStep();
  for (auto& b : haloSendBuffers) std::fill(b.begin(), b.end(), kSendFill);
  for (auto& b : haloReceiveBuffers) std::fill(b.begin(), b.end(), kReceiveFill);
  ExchangeHaloAfterStep();
  return cellStateSize;
}

}  // namespace kalmo

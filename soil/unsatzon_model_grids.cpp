// The soil model's grids: the inputs it binds, the grids and stacks it registers, its zonal
// statistics and the control-point tables of the control cell.

#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
#include "framework/text_helpers.h"
#include "soil/unsatzon_model.h"

namespace kalmo {

namespace {

// Gives the soil model its grids, from the bound inputs to the output tables. BindInputGrids
// borrows handles from the grid table, and the later steps branch on which of them are null, so it
// has to run first. RegisterStateGrids then creates or reads the state, and RegisterOtherGrids
// follows because it reads the slope, the geodetic heads and the irrigation handles set before.
// New grids and stacks pass through Register, which notes in ownGrids what the module has to
// release. Statistics and control-point tables rest on zone records and buffers of their own.
const char* const kLayerFamilies[9] = {"landuse",
                                       "root_depth",
                                       "vegetation_coverage_degree",
                                       "leaf_area_index",
                                       "SurfaceCanopyResistance",
                                       "SurfaceIntercepResistance",
                                       "RoughnessLength",
                                       "pot_transpiration",
                                       "real_transpiration"};

std::string Numbered(const std::string& name, int k) { return name + std::to_string(k); }

}  // namespace

// With zeroOrNodata set, cells of this process start at 0 and all others at nodata, so foreign
// cells drop out of later work. With false the cells stay as matrix() delivers them, and a caller
// that needs nodata outside its own cells has to write it, as the tangens_beta loop does.
GridMatrix unsatzonmodellklasse::NewGrid(int first, int last, bool zeroOrNodata) {
  GridMatrix g = matrix(first, last, 1, ncols, nrows);
  if (!zeroOrNodata) return g;
  for (int r = first; r <= last; ++r) {
    for (int c = 1; c <= ncols; ++c) g[r][c] = IsOwnCell(r, c) ? 0.0 : nodata;
  }
  return g;
}

StackMatrix unsatzonmodellklasse::NewStack(int first, int last) {
  return Matrix3D(first, last, 1, ncols, layerCount, nrows);
}

// The record goes into ownGrids before the table is asked for an index, so the grid is already on
// the list if the registration throws; the real index replaces the 0 afterwards. ownsStack is
// false for stacks that are views of layerState, whose memory belongs there.
int unsatzonmodellklasse::Register(const std::string& fileName, GridMatrix grid, StackMatrix stack, int levels,
                                   const std::string& name, int code, int first, int last, bool ownsStack,
                                   bool ownsGrid) {
  // An entry without a file name counts as free: a nameless grid is filed under its own name.
  const std::string file = fileName.empty() ? name : fileName;
  ownGrids.push_back(OwnGrid{0, grid, stack, first, last, ownsStack, ownsGrid});
  const int index = RegisterGridAtFreeIndex(file, grid, stack, levels, name, code, first, last);
  ownGrids.back().index = index;
  return index;
}

// The whole grid is kept just on rank 0, and there just when the requested rows are 1 to nrows. A
// given range selects kStateGrid for reading and has the values checked before anyone uses them; a
// null range skips that check. The caller receives the grid and has to register it.
GridMatrix unsatzonmodellklasse::ReadStateGrid(const std::string& fileName, int first, int last, bool withHalo,
                                               const StateRange* range) {
  GridMatrix g = nullptr;
  const bool keepWhole = first == 1 && last == nrows && mpiRank == 0;
  ReadGrid(fileName, g, 0, true, false, nodata, false, keepWhole, false, withHalo, range ? kStateGrid : kStateSameSize);
  if (range) CheckStateGrid(g, fileName, *range);
  return g;
}

// Layers are addressed by number everywhere, so a stack with another level count than layerCount
// cannot be used: it is freed and the run stops. rangeAt narrows the check cell by cell and layer
// by layer, but is looked at just when range is given too. The caller owns the returned stack.
StackMatrix unsatzonmodellklasse::ReadStateStack(const std::string& fileName, const StateRange* range,
                                                 const std::function<StateRange(int, int, int)>& rangeAt) {
  StackMatrix s = nullptr;
  const int levels = ReadStack(fileName, s, false);
  if (levels != layerCount) {
    if (s) FreeMatrix3D(s, firstRow, lastRow);
    Fatal(*log, 13, "wrong number of levels in stack ", fileName, " (there are ", levels, " level, it must be ",
          layerCount);
  }
  if (range) CheckStateStack(s, 1, layerCount, fileName, *range, rangeAt);
  return s;
}

StateRange unsatzonmodellklasse::WaterContentRange(int r, int c, int k) const {
  // Every content the column can write: soil evaporation dries any layer it reaches down to 0
  // (below theta_res), and the Richards update keeps a layer within 0 .. 1, where a layer
  // over saturation is left to the next sub-step when the corrections run out of passes.
  const SoilTableEntry* soil = SoilOf(r, c);
  // Without a soil entry there is no theta_sat to bound the value, so it merely has to be finite.
  if (!soil) return FiniteRange("theta");
  const auto layer = static_cast<std::size_t>(k);
  // A theta_sat of 0.45 gives the range 0 to 1; the upper end rises above 1 just where the soil
  // table itself holds a larger theta_sat.
  return StateRange{"theta", 0.0, std::max(1.0, soil->theta_sat[layer])};
}

// The handles point into the grid table and are not owned here. An optional grid that is not found
// leaves a null handle, and later code tests for null to switch a feature off or to create a
// default.
void unsatzonmodellklasse::BindInputGrids() {
  auto grid = [&](int index) { return index > 0 ? (*gridTable)[index].grid : nullptr; };
  auto optional = [&](const std::string& name) { return grid(FindGrid(name)); };
  auto required = [&](const std::string& name) { return grid(RequireGrid(name)); };

  for (int f = 0; f < 9; ++f) {
    std::vector<GridMatrix>& handles = layerGrids[static_cast<std::size_t>(f)];
    handles.assign(static_cast<std::size_t>(landuseLayers) + 1, nullptr);
    // The first seven families start at layer 1, the two transpiration families at 0. With two
    // land use layers this binds root_depth1 and root_depth2, but pot_transpiration0 to
    // pot_transpiration2. Slot 0 of the first seven stays null and must not be read.
    for (int k = f < 7 ? 1 : 0; k <= landuseLayers; ++k) {
      handles[static_cast<std::size_t>(k)] = required(Numbered(kLayerFamilies[f], k));
    }
  }
  evaporationResistance = required("SurfaceEvaporationResistance");
  albedo = required("albedo");
  potentialEvaporation = required("potential_evaporation");
  realEvaporation = required("real_evaporation");
  slopeAngle = required("slope_angle");
  soilTypes = required("soil_types");
  gwStorageCoeff = optional(Numbered("gw_storage_coeff_", 1));
  gwKx = optional(Numbered("gw_k_x_", 1));
  gwKy = optional(Numbered("gw_k_y_", 1));

  if (pondSwitch == 1) {
    const int index = RequireGrid("max_ponding_storage");
    maxPondingStorage = grid(index);
    // Rank 0 scales the grid in place before MPIScatterGrid hands it on, so the other ranks must
    // not scale again. Cells outside the zones are left alone, which keeps their nodata intact. A
    // second call on the same grid would multiply by 1000 once more.
    if (mpiRank == 0) {
      for (int r = 1; r <= nrows; ++r) {
        if (!maxPondingStorage[r] || !zoneGrid || !zoneGrid[r]) continue;
        const RowExtent& e = rowExtents[static_cast<std::size_t>(r)];
        // The test c >= 1 ends the loop at once for a row whose extent starts below 1, so column 0
        // is never touched.
        for (int c = e.first; c <= e.last && c >= 1; ++c) {
          if (zoneGrid[r][c] != nodata) maxPondingStorage[r][c] *= 1000.0;
        }
      }
    }
    MPI_Barrier(MPI_COMM_WORLD);
    MPIScatterGrid(index);
    MPI_Barrier(MPI_COMM_WORLD);
  }
  if (drainageSwitch == 1) {
    drainageDepth = required("drainage_depth");
    drainageDistance = required("drainage_distance");
  }
  if (claySwitch == 1) clayDepth = required("clay_depth");
  snowStorageSolid = optional("snowstorage_solid");
  flowTimes = optional("flow_times");
  // A missing flow time grid is no error: the handle stays null and the run goes on after the
  // warning.
  if (!flowTimes) {
    const std::string rule(72, '-');
    *log << "INFO: \n"
         << rule
         << "\n\nWarning! There was no flow travel time grid for surface runoff read in\nAll surface runoof will be "
            "routed immediately to the outlet of the sub-basin\n(except the effects of a linear reservoir).\n"
            "Such a grid holds, for every cell, the flow travel time to the outlet of its sub-basin in seconds,\n"
            "which Kalmo reclassifies into model time steps.\n\n"
         << rule << "\n"
         << "[end-entry]";
  }
  if (heatSwitch > 0) {
    temperature = required("temperature");
    // Neither boundary grid has to exist. A missing temperature boundary is made up for in
    // RegisterStateGrids, while a flux grid, when present, sets heatFluxBoundary.
    lowerTemperature = optional("T_Lower_Boundary_Condition");
    heatFluxLowerBoundary = optional("HeatFlux_Lower_Boundary_Condition");
    heatFluxBoundary = heatFluxLowerBoundary != nullptr;
  }
  // The elevation is taken from the fixed table index 2 and not by name, so whatever fills the
  // table has to keep it in that place.
  elevation = (*gridTable)[2].grid;
  if (irrigationTable && !irrigationTable->empty()) {
    irrigationCodes = required("irrigation_codes");
    const int index = FindGrid("ETR2ETP");
    // Stays null when no ETR2ETP grid was read; RegisterOtherGrids then creates one filled with 1.
    etr2etp = grid(index);
  }
  siltingUp = optional("DirectRunoffSiltingUp");
  // The flag must be set before the fallback below. DirectRunoffSiltingUp wins when both grids
  // exist, and afterwards siltingUp alone no longer tells which of the two was bound.
  siltingUpDirectRunoff = siltingUp != nullptr;
  if (!siltingUp) siltingUp = optional("SurfStorSiltingUp");
  // The three colmation handles are bound as a group, and just when the heat model runs, both
  // conductivity grids were bound above and the frozen and unfrozen grids both exist. If one
  // condition fails, none of them is set here.
  if (heatSwitch > 0 && gwKx && gwKy && FindGrid("gw_1_colmation_frozen") > 0 &&
      FindGrid("gw_1_colmation_unfrozen") > 0) {
    colmationFrozen = optional("gw_1_colmation_frozen");
    colmationUnfrozen = optional("gw_1_colmation_unfrozen");
    colmation = optional(Numbered("gw_kolmation_", 1));
  }
  if (FindGrid("ice_firn") > 0 || FindGrid("GlacierMassBalance") > 0) {
    // GlacierizedCells counts just together with GlacierMassBalance; in every other case ice_firn
    // is used. With a mass balance grid but neither of the other two, glacierFraction ends up
    // null, so readers have to test it.
    if (FindGrid("GlacierizedCells") > 0 && FindGrid("GlacierMassBalance") > 0) {
      glacierFraction = optional("GlacierizedCells");
      glacierFractionOld = optional("GlacierizedCellsOld");
    } else {
      glacierFraction = optional("ice_firn");
    }
  }
}

// Each statistic gets a record array of its own, filled with the value and share of every ranked
// zone from index 0 to zoneCount. rankedZones therefore has to be complete before the first call.
// The array stays in zoneRecords because the statistic keeps working on it through the pointer
// handed over.
void unsatzonmodellklasse::AddStatistic(const FileAndCode& file, int precision, const std::string& title,
                                        StatisticsRegistryEntry* registry, int registrySize) {
  zoneRecords.emplace_back(static_cast<std::size_t>(zoneCount) + 1);
  std::vector<ZoneRecord>& records = zoneRecords.back();
  for (int i = 0; i <= zoneCount; ++i) {
    records[static_cast<std::size_t>(i)].zonenwert = rankedZones[static_cast<std::size_t>(i)].zonenwert;
    records[static_cast<std::size_t>(i)].rel = rankedZones[static_cast<std::size_t>(i)].rel;
  }
  int failed = 0;
  std::string name = file.name;
  statistics.push_back(std::make_unique<zonalstatistic>(failed, log, relCellArea, nrows, ncols, records.data(),
                                                        zoneCount, file.code, precision, name, outputDirectory, 0,
                                                        nullptr));
  // The failure leaves as a thrown int, so a handler has to catch int and not std::exception.
  if (failed != 0) throw 1;
  statistics.back()->WriteHeader(title, moduleName, registry, registrySize);
}

void unsatzonmodellklasse::CreateStatistics(StatisticsRegistryEntry* registry, int registrySize) {
  // The record arrays must not move once a statistic points at them.
  zoneRecords.reserve(20);
  AddStatistic(statFiles[kGwstandStat], 5, "groundwater level [m below surface] (GWSTAND)", registry, registrySize);
  AddStatistic(statFiles[kGwnStat], 5, "groundwater recharge per zone [mm] (GWN)", registry, registrySize);
  AddStatistic(statFiles[kSb1Stat], 5, "rel. soil moisture 0..root depth per zone ", registry, registrySize);
  AddStatistic(statFiles[kSb2Stat], 5, "abs. soil moisture 0..profile depth per zone ", registry, registrySize);
  AddStatistic(statFiles[kRootStat], 5, "root depth [mm per zone] ", registry, registrySize);
  AddStatistic(statFiles[kInfexStat], 5, "Infiltration excess [mm per zone]  ", registry, registrySize);
  AddStatistic(statFiles[kQdStat], 6, "direct discharge [mm per Zone] (QD)", registry, registrySize);
  AddStatistic(statFiles[kQiStat], 6, "Interflow [mm per zone]", registry, registrySize);
  AddStatistic(statFiles[kQbStat], 6, "base flow [mm per Zone]", registry, registrySize);
  AddStatistic(statFiles[kQgStat], 6, "total runoff [mm per zone] (sum of QB, QI und QD)", registry, registrySize);
  AddStatistic(statFiles[kMacroStat], 6, "macropore_infiltration_per_zone_[mm] ", registry, registrySize);
  AddStatistic(statFiles[kInfiltStat], 6, "total_infiltration_per_zone_[mm] ", registry, registrySize);
  if (method == 3) {
    AddStatistic(substepStatFile, 6, "Number_of_Substeps_per_Time_Step[-] ", registry, registrySize);
  }
  if (heatSwitch > 0) AddStatistic(thawStatFile, 5, "soil thaw depth [m] ", registry, registrySize);
  if (drainageSwitch == 1) {
    AddStatistic(statFiles[kQdrainStat], 5, "drainage discharge [mm per zone] (QDRAIN)", registry, registrySize);
  }
  if (pondSwitch == 1) {
    AddStatistic(statFiles[kPondStat], 5, "ponding water storage content [mm per zone]  ", registry, registrySize);
  }
  if (FindGrid("GlacierizedCells") > 0 && FindGrid("GlacierMassBalance") > 0) {
    // The file name is derived from that of the profile moisture statistic and the code is shared
    // with it, so this output needs no entry of its own in statFiles. The groundwater storage
    // statistic below borrows from the recharge statistic in the same way.
    const FileAndCode immo{ImmobilisedWaterStatisticsName(statFiles[kSb2Stat].name), statFiles[kSb2Stat].code};
    AddStatistic(immo, 5, "immobilised or mobilised soil water by glacier resizing 0..profile depth per zone ",
                 registry, registrySize);
  }
  const FileAndCode storage{GroundwaterStorageStatisticsName(statFiles[kGwnStat].name), statFiles[kGwnStat].code};
  AddStatistic(storage, 5, "groundwater storage per zone [mm] (GWS)", registry, registrySize);
}

void unsatzonmodellklasse::RegisterStateGrids() {
  if (gridTable->FirstFreeIndex() >= GridTable::kFullIndex) {
    Fatal(*log, 12, "no more free grids in memeory, (max. ", GridTable::kFullIndex, ")!");
  }
  const int L = layerCount;
  // Modes 1 and 3 read the whole state. Mode 2 reads the groundwater distance and, with ponding
  // on, the ponding storage; any other value starts from fresh grids.
  const bool readAll = storageMode == 1 || storageMode == 3;
  const bool heatOn = heatSwitch > 0;
  // Gives each stack a companion grid of 0 and nodata, since a table entry carries both. Callers
  // pass owns = false for theta and the soil temperature, whose memory layerState keeps.
  auto stackWithGrid = [&](StackMatrix stack, const FileAndCode& file, const std::string& name, bool owns = true) {
    Register(file.name, NewGrid(firstRow, lastRow, true), stack, L, name, file.code, firstRow, lastRow, owns);
  };
  // The water contents and temperatures of the soil layers live in the columns' layer state; the
  // registered stacks are views of it. A stack read from the state file is copied in and let go.
  if (!layerState.Shaped()) layerState.ShapeBand(firstRow, lastRow, ncols, (nrows > 0 ? nrows : lastRow) + 1);
  // Has to come before ThetaStack and SoilTemperatureStack are asked for, as their depth and the
  // presence of temperatures are settled here.
  layerState.ShapeSoil(L, heatOn);
  // Copies levels 0 to L of each column, column 0 included, then frees the stack that was read.
  // The caller must go on with the returned view, because the pointer it passed in is dead
  // afterwards.
  auto adopt = [&](StackMatrix read, StackMatrix into) {
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 0; c <= ncols; ++c) std::copy_n(read[r][c], L + 1, into[r][c]);
    }
    FreeMatrix3D(read, firstRow, lastRow);
    return into;
  };
  // Does nothing when BindInputGrids already found the boundary grid. lowerTemperatureCreated
  // records that the grid holds zeros made here and not input values.
  auto lowerBoundary = [&] {
    if (!heatOn || lowerTemperature) return;
    lowerTemperature = NewGrid(firstRow, lastRow, true);
    Register("T_Lower_Boundary_Condition", lowerTemperature, nullptr, 1, "T_Lower_Boundary_Condition", 0, firstRow,
             lastRow);
    lowerTemperatureCreated = true;
  };
  auto gwDistance = [&](bool read) {
    const FileAndCode& f = gridFiles[kGwstandGrid];
    const StateRange range = FiniteRange("groundwater_distance");
    groundwaterDistance = read ? ReadStateGrid(f.name, allHaloFirst, allHaloLast, true, &range)
                               : NewGrid(allHaloFirst, allHaloLast, true);
    Register(f.name, groundwaterDistance, nullptr, 1, "groundwater_distance", f.code, allHaloFirst, allHaloLast);
  };
  auto ponding = [&](bool read) {
    if (pondSwitch != 1) return;
    const FileAndCode& f = gridFiles[kPondGrid];
    const StateRange range = StorageRange("ponding_storage");
    pondingStorage = read ? ReadStateGrid(f.name, allHaloFirst, allHaloLast, true, &range)
                          : NewGrid(allHaloFirst, allHaloLast, true);
    Register(f.name, pondingStorage, nullptr, 1, "ponding_storage", f.code, allHaloFirst, allHaloLast);
  };
  // The value range comes from the caller when the grid has tighter limits; otherwise any finite
  // value passes. The range matters just when the grid is read.
  auto bandGrid = [&](GridMatrix& target, bool read, const FileAndCode& f, const std::string& name,
                      const std::optional<StateRange>& given = std::nullopt) {
    // The layer of the water table is counted from 1 (0: none found).
    const StateRange range = given ? *given : FiniteRange(name);
    target = read ? ReadStateGrid(f.name, firstRow, lastRow, false, &range) : NewGrid(firstRow, lastRow, true);
    Register(f.name, target, nullptr, 1, name, f.code, firstRow, lastRow);
  };
  auto baseflowGrid = [&](bool read) {
    const FileAndCode& f = gridFiles[kDeltaGwGrid];
    const StateRange range = FiniteRange("baseflow");
    baseflow = read ? ReadStateGrid(f.name, allFirst, allLast, false, &range) : NewGrid(allFirst, allLast, true);
    Register(f.name, baseflow, nullptr, 1, "baseflow", f.code, allFirst, allLast);
  };
  auto temperatureStack = [&](bool read) {
    if (!heatOn) return;
    const StateRange range = TemperatureRange("Soil_Temperature_Stack");
    soilTemperature = layerState.SoilTemperatureStack();
    if (read) adopt(ReadStateStack(temperatureStackFile.name, &range), soilTemperature);
    // Tells later code that the stack holds no temperatures from a state file and still needs its
    // starting profile.
    temperatureProfilePending = !read;
    stackWithGrid(soilTemperature, temperatureStackFile, "Soil_Temperature_Stack", false);
  };

  // The two branches register their grids in different orders, so no code should count on a fixed
  // table index for them. The geodetic heads are created anew in both, even when everything else
  // is read.
  if (readAll) {
    const StateRange contents{"theta"};
    theta = adopt(ReadStateStack(gridFiles[kThetaStack].name, &contents,
                                 [this](int r, int c, int k) { return WaterContentRange(r, c, k); }),
                  layerState.ThetaStack());
    stackWithGrid(theta, gridFiles[kThetaStack], "theta", false);
    geodeticHeads = NewStack(firstRow, lastRow);
    stackWithGrid(geodeticHeads, gridFiles[kHgeoStack], "geodetic_heads");
    const StateRange heads = FiniteRange("hydraulic_heads");
    hydraulicHeads = ReadStateStack(gridFiles[kHhStack].name, &heads);
    stackWithGrid(hydraulicHeads, gridFiles[kHhStack], "hydraulic_heads");
    lowerBoundary();
    temperatureStack(true);
    gwDistance(true);
    bandGrid(groundwaterLevel, true, gridFiles[kGwlevelGrid], "groundwater_level",
             StateRange{"groundwater_level", 0.0, static_cast<double>(layerCount)});
    bandGrid(thetaInGwLevel, true, gridFiles[kGwthetaGrid], "Theta_in_GWLEVEL");
    baseflowGrid(true);
    ponding(true);
  } else {
    gwDistance(storageMode == 2);
    ponding(storageMode == 2);
    geodeticHeads = NewStack(firstRow, lastRow);
    stackWithGrid(geodeticHeads, gridFiles[kHgeoStack], "geodetic_heads");
    theta = layerState.ThetaStack();
    stackWithGrid(theta, gridFiles[kThetaStack], "theta", false);
    hydraulicHeads = NewStack(firstRow, lastRow);
    stackWithGrid(hydraulicHeads, gridFiles[kHhStack], "hydraulic_heads");
    lowerBoundary();
    temperatureStack(false);
    baseflowGrid(false);
    bandGrid(groundwaterLevel, false, gridFiles[kGwlevelGrid], "groundwater_level");
    bandGrid(thetaInGwLevel, false, gridFiles[kGwthetaGrid], "Theta_in_GWLEVEL");
  }
}

void unsatzonmodellklasse::RegisterOtherGrids() {
  const int L = layerCount;
  const bool heatOn = heatSwitch > 0;
  const bool irrigationOn = irrigationTable && !irrigationTable->empty();
  auto band = [&](const FileAndCode& f, const std::string& name) {
    GridMatrix g = NewGrid(firstRow, lastRow, true);
    Register(f.name, g, nullptr, 1, name, f.code, firstRow, lastRow);
    return g;
  };
  auto internal = [&](const std::string& name) { return band(FileAndCode{name, 0}, name); };
  // Copies the 0 or nodata of the companion grid into levels 1 to L, so that foreign cells are
  // nodata in each layer as well. Level 0 is not written here.
  auto stack = [&](const FileAndCode& f, const std::string& name) {
    StackMatrix s = NewStack(firstRow, lastRow);
    GridMatrix g = NewGrid(firstRow, lastRow, true);
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        for (int k = 1; k <= L; ++k) s[r][c][k] = g[r][c];
      }
    }
    Register(f.name, g, s, L, name, f.code, firstRow, lastRow);
    return s;
  };

  qDown = stack(gridFiles[kQdownStack], "q_down");
  if (heatOn) {
    StackMatrix s = NewStack(firstRow, lastRow);
    Register(seStackFile.name, NewGrid(firstRow, lastRow, true), s, L, "Soil_SE_Stack", seStackFile.code, firstRow,
             lastRow);
    soilSE = s;
  }
  Register("q_downext", NewGrid(allFirst, allLast, true), nullptr, L, "q_downext", 0, allFirst, allLast);
  sb1 = band(gridFiles[kSb1Grid], "SB_1_grid");
  meanThetaRootZone = internal("MeanThetaInRootZone");
  if (irrigationOn) {
    band(gridFiles[kIrrigGrid], "irrigation_amounts");
    maxPumping = internal("Max_Pumping");
    sbLow = internal("SBLOW_grid");
    sbHigh = internal("SBHIGH_grid");
    // A ratio of 1 stands in where no grid was supplied. The fill is done by hand because NewGrid
    // would start own cells at 0. The empty file name makes Register file the grid under ETR2ETP,
    // and etr2etpOwned marks it as created here.
    if (!etr2etp) {
      etr2etp = NewGrid(firstRow, lastRow, false);
      for (int r = firstRow; r <= lastRow; ++r) {
        for (int c = 1; c <= ncols; ++c) etr2etp[r][c] = IsOwnCell(r, c) ? 1.0 : nodata;
      }
      Register("", etr2etp, nullptr, 1, "ETR2ETP", 0, firstRow, lastRow);
      etr2etpOwned = true;
    }
  }
  auto allZero = [&](const std::string& name) {
    GridMatrix g = NewGrid(firstRow, lastRow, false);
    Register(name, g, nullptr, 1, name, 0, firstRow, lastRow);
  };
  // ApplyExternalGroundwaterTable looks these two grids up by exactly these names and returns
  // without effect if either is missing, so a rename has to be made in both places.
  allZero("GWTableExtern");
  allZero("Balance");
  GridMatrix tangent = NewGrid(firstRow, lastRow, false);
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      // Stores the slope angle converted to radians; no tangent is taken, whatever the grid is
      // called. An angle of 45 becomes about 0.785.
      tangent[r][c] = IsOwnCell(r, c) ? slopeAngle[r][c] * 3.141592653 / 180.0 : nodata;
    }
  }
  Register("tangens_beta", tangent, nullptr, 1, "tangens_beta", 0, firstRow, lastRow);
  band(gridFiles[kSb2Grid], "SB_2_grid");
  band(gridFiles[kMacroGrid], "macropore_infiltration");
  if (method == 3) band(substepGridFile, "number_of_substeps");
  band(gridFiles[kRootGrid], "ROOTgrid");
  band(gridFiles[kGwnGrid], "groundwater_recharge");
  band(gridFiles[kUpriseGrid], "Capillar_Uprise");
  band(gridFiles[kPercolGrid], "Percolation");
  band(gridFiles[kQdGrid], "directflow");
  band(gridFiles[kQiGrid], "interflow");
  band(gridFiles[kInfexGrid], "infiltration_excess");
  internal("total_infiltration");
  band(gridFiles[kSatGrid], "infiltration_saturation");
  if (heatOn && gwKx && gwKy) {
    GridMatrix frozen = NewGrid(haloFirstRow, haloLastRow, false);
    for (int r = haloFirstRow; r <= haloLastRow; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        // The starting value is the height between head levels 0 and L. The own-cell test has to
        // come first: this grid spans the halo rows, while geodeticHeads was allocated just for
        // firstRow to lastRow.
        frozen[r][c] = IsOwnCell(r, c) ? geodeticHeads[r][c][0] - geodeticHeads[r][c][L] : nodata;
      }
    }
    Register("frozenSoilInGroundwater", frozen, nullptr, 1, "frozenSoilInGroundwater", 0, haloFirstRow, haloLastRow);
  }
  if (heatOn) {
    GridMatrix g = NewGrid(haloFirstRow, haloLastRow, true);
    Register(thawDepthGridFile.name, g, nullptr, 1, "ThawDepthTMod", thawDepthGridFile.code, haloFirstRow, haloLastRow);
  }
  if (drainageSwitch == 1) {
    band(gridFiles[kQdrainGrid], "drainage_flow");
    drainageLevel = NewGrid(firstRow, lastRow, false);
    Register("drainage_level", drainageLevel, nullptr, 1, "drainage_level", 0, firstRow, lastRow);
  }
}

// Returns early on every process that does not compute the control cell, so one process alone
// creates and later appends to these files.
void unsatzonmodellklasse::CreateControlPointTables() {
  if (controlRow < 1 || controlColumn < 1) return;
  if (controlRow < firstRow || controlRow > lastRow) return;
  if (mpiRegions && (!mpiRegions[controlRow] || static_cast<int>(mpiRegions[controlRow][controlColumn]) != mpiRank)) {
    return;
  }
  const int L = layerCount;
  // Appended piece by piece: "literal" + std::string draws a false -Wrestrict from GCC 12 at -O3.
  std::string cell = "[";
  cell.append(std::to_string(controlRow)).append("][").append(std::to_string(controlColumn)).append("]");
  // Builds one bracketed column title per layer and closes the header line: from 1 with three
  // layers it gives [1], [2] and [3], each followed by a tab.
  auto layerColumns = [&](int from) {
    std::string s;
    for (int k = from; k <= L; ++k) s.append("[").append(std::to_string(k)).append("]\t");
    return s + "\n";
  };
  // The label with the cell runs straight into QD without a tab, so that QD stays the fifth
  // column, under the first value after the four date fields.
  std::string other = "YY\tMM\tDD\tHH\totherdata" + cell +
                      "QD\tQI\tDELTAGW/QB\tQINF\tGWIN\tGWEX\tGWN\tUPRISE\tPERCOL\tMACR\tQDRAIN\tACT_POND\tINFEX\tGWST\t"
                      "GWLEVEL\tROOT\tAlbedo\tRSE";
  for (int k = 1; k <= landuseLayers; ++k) {
    const std::string n = std::to_string(k);
    other += "\tLAI_" + n + "\tVCF_" + n + "\tRSC_" + n + "\tRSI_" + n + "\tROOT_" + n + "\tZ0_" + n;
  }
  other += "\n";
  struct Table {
    ControlTable which;
    std::string header;
    std::size_t values;
    const char* failure;
  };
  const std::string detail = " \n-> check disk space or user rights";
  // The value counts include a slot 0, which is skipped in writing for all tables but etr. The
  // other table has 18 fixed columns and six per land use layer: with two layers that makes 31
  // values, of which 1 to 30 are written. A new column needs both its title and a larger count
  // here.
  std::vector<Table> tables = {
      {kHhydTable, "YY\tMM\tDD\tHH\thhyd" + cell + layerColumns(1), static_cast<std::size_t>(L) + 1,
       "error opening file for hydraulic head (single point)"},
      {kOtherTable, other, static_cast<std::size_t>(6 * landuseLayers + 19),
       "error opening file for other detail data (single point)"},
      {kThetaTable, "YY\tMM\tDD\tHH\ttheta" + cell + layerColumns(1), static_cast<std::size_t>(L) + 1,
       "error opening file for soil theta (single point)"},
      {kQbottomTable, "YY\tMM\tDD\tHH\tq_bottom" + cell + layerColumns(1), static_cast<std::size_t>(L) + 1,
       "error opening file for bottom flux (single point)"},
      {kEtrTable, "YY\tMM\tDD\tHH\tetr" + cell + "(etr[0] is evaporation from first layer)" + layerColumns(0),
       static_cast<std::size_t>(L) + 1, "error opening file for transpiration/evaporation per layer (single point)"},
      {kInterflowTable, "YY\tMM\tDD\tHH\tinterflow_per_layer" + cell + layerColumns(1), static_cast<std::size_t>(L) + 1,
       "error opening file for interflow (single point)"}};
  if (heatSwitch > 0) {
    tables.push_back({kTemperatureTable, "YY\tMM\tDD\tHH\ttemper" + cell + layerColumns(1),
                      static_cast<std::size_t>(L) + 1,
                      "error opening file for soil temperatures (single point details)"});
  }
  // Slots are addressed by the ControlTable value, so all of them must exist, even that of the
  // temperature table when the heat model is off.
  controlBuffers.assign(kControlTableCount, ControlPointBuffer{});
  for (const Table& t : tables) {
    const std::string& name = controlFileNames[t.which];
    AtomicOutputFile file;
    // The chain stops at the first step that fails, and a file that could not be opened, written
    // or committed ends the run before any row is buffered for it. AppendBufferedTable later adds
    // its rows below this header.
    const bool written = file.Open(name, false) && std::fputs(t.header.c_str(), file.Stream()) >= 0 && file.Commit();
    if (!written) Fatal(*log, 62, t.failure, detail, " (", name, ")");
    controlBuffers[t.which] = ControlPointBuffer(name, t.values);
  }
}

}  // namespace kalmo

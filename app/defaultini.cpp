/*
 * Builds the model domain in numbered steps, one per call of RunInitStep, with stepCounter
 * choosing the work. Step 0 compiles the control file, step 1 opens the compiled copy and step 5
 * closes it, so the tables and model time are read in between. Steps 6 to 8 bring in the grids;
 * later steps turn codes into table indices and derive further grids. Results stay in the object's
 * members and in the shared grid table. ExportSettings then passes on the shared settings, and
 * DeleteModule takes the object apart in an order set by what refers to what.
 */
#include "app/defaultini.h"

#include <mpi.h>

#include <exception>

#include "app/control_file_compiler.h"
#include "framework/diagnostics_log.h"
#include "framework/zonalstatistic.h"
#include "tables/landuse_table_reader.h"
#include "tables/multilayer_landuse_table_reader.h"
#include "tables/soil_table_reader.h"

namespace kalmo {

// errorCode is written only when the body fails; on success the caller's value stays, so it must
// be set beforehand.
defaultini::defaultini(int& errorCode, DiagnosticsLog* logIn, const std::string& controlFileNameIn,
                       StatisticsRegistryEntry* registryIn, int registrySizeIn, int variantIn, GridTable* table)
    : modelobject(logIn, controlFileNameIn, 0, false, false, false, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                  nullptr),
      registry(registryIn),
      registrySize(registrySizeIn) {
  try {
    *log << "file defltuzr, compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    moduleName = "defaults";
    variant = variantIn;
    gridTable = table;
    stepCounter = 0;
    landuseLayers.assign(1, nullptr);
  } catch (int code) {
    errorCode = code;
  } catch (...) {
    errorCode = kUnexpectedErrorCode;
  }
}

namespace {

// A labelled step: its label as an entry of its own before the work, "...ok" after it.
template <typename Work>
void Labelled(DiagnosticsLog& log, const char* label, Work work) {
  // If the work throws, "...ok" is not written, so the last label in the log names the step that
  // failed.
  log << label << "[end-entry]";
  work();
  log << "...ok"
      << "[end-entry]";
}

}  // namespace

// The counter advances only after a step has returned, so an exception leaves it on the failed
// step. Starting from 0, it takes 24 calls to finish: the last one finds 23 (kFinalStep) and sets
// `done`.
void defaultini::RunInitStep(bool& done) {
  done = false;
  // One case per set-up step, in the order every process runs them.
  switch (stepCounter) {
    case 0:
      CompileAndReadGeneralSections();
      break;
    case 1:
      // The stream stays open across calls until step 5, and the readers of steps 1 to 5 rely on
      // that.
      OpenControlFile();
      ReadGridSections();
      break;
    case 2:
      ReadModelTime();
      SetEndDate(endYear, endMonth, endDay, endHour);
      break;
    case 3:
      ReadMultilayerLanduseTable(variant);
      ReadLanduseTable(variant);
      break;
    case 4:
      ReadSoilTable(variant);
      break;
    case 5:
      // Zeroed first because the sections are skipped for a variant below 2; step 15 then takes
      // irrigation as off.
      irrigationSwitch = 0;
      ReadIrrigationSections(variant);
      ReadRadiationCorrectionSwitch();
      CloseControlFileChecked(controlFileName);
      break;
    case 6:
      ReadGeometryAndWholeGrids();
      break;
    case 7:
      DistributeWholeGrids();
      break;
    case 8:
      // No process goes on to the standard grids before all have finished distributing the whole
      // grids; the second barrier does the same ahead of the variable grids.
      MPI_Barrier(MPI_COMM_WORLD);
      ReadStandardGrids();
      *log << "before reading variable grids" << mpiRank << "[end-entry]";
      MPI_Barrier(MPI_COMM_WORLD);
      ReadVariableGrids();
      break;
    case 9: {
      const int index = FindGrid("RelCellArea");
      relCellArea = index > 0 ? (*gridTable)[index].grid : nullptr;
      break;
    }
    case 10:
      geometry.MakeCellSizeGrids(*this, ownGridCount);
      break;
    case 11:
      geometry.MakeCoordinateGrids(*this, ownGridCount);
      break;
    case 12:
      // Entry 1 of the table is the zone grid and entry 2 the elevation model, so no search by
      // name is needed.
      elevationGrid = (*gridTable)[2].grid;
      maxElevation = DerivedGeometry::ComputeGridMaximum(*this, 2);
      break;
    case 13:
      landuseGridIndex = FindGrid("landuse");
      // The order matters: the check replaces codes by table indices, the refresh then keeps a
      // set-up copy that holds indices too, and the layers are built from the converted grid.
      CheckLanduseCodes(landuseGridIndex);
      RefreshBaseGrid(landuseGridIndex);
      SetUpLanduseLayers();
      break;
    case 14:
      if (landuseLayerCount > 0) {
        Labelled(*log, "generateMultiLayerParameterGrids...",
                 [&] { generateMultiLayerParameterGrids(landuseLayerCount); });
      }
      break;
    case 15:
      if (irrigationSwitch != 0) {
        Labelled(*log, "check_irrig_Codes", [&] {
          irrigationGridIndex = FindGrid("irrigation_codes");
          check_irrig_Codes(irrigationGridIndex);
          RefreshBaseGrid(irrigationGridIndex);
        });
      } else {
        // Index 0 stands for "no grid", which the code checks pass over.
        irrigationTable.clear();
        irrigationGridIndex = 0;
      }
      break;
    case 16:
      Labelled(*log, "check_SOIL_Codes...", [&] {
        soilGridIndex = FindGrid("soil_types");
        check_SOIL_Codes(soilGridIndex);
        RefreshBaseGrid(soilGridIndex);
      });
      break;
    case 17:
      if (variant == 1) Labelled(*log, "make_nFK_kWert_and_Na...", [&] { make_nFK_kWert_and_Na(); });
      break;
    case 18:
      Labelled(*log, "make_Slope_and_Aspect...", [&] {
        geometry.MakeSlopeAndAspect(*this, ownGridCount);
        slopeGrid = geometry.slopeAngle.grid;
        aspectGrid = geometry.slopeAspect.grid;
      });
      break;
    case 19:
      Labelled(*log, "check_ice_firn_grid...", [&] { check_ice_firn_grid(); });
      break;
    case 20:
      Labelled(*log, "MakeRegionWeightGrids...", [&] {
        // The callback runs once the region grid is at hand: RankRegions works on the member
        // regionGrid, so that is set first, and the count it finds goes back to the weight maker.
        regionWeights.MakeRegionWeightGrids(*this, ownGridCount, [this](int i, GridMatrix g) {
          regionGrid = g;
          RankRegions(i);
          return regionCount;
        });
      });
      break;
    case 21:
      // Does no work but still uses up a call, which keeps the coupling at step 22.
      break;
    case 22:
      Labelled(*log, "GetCouplingParameters...", [&] { coupling.GetCouplingParameters(*this); });
      break;
    default:
      if (stepCounter >= kFinalStep) {
        CloseControlFileChecked(controlFileName);
        logInterval = 1;
        done = true;
      }
      break;
  }
  ++stepCounter;
}

void defaultini::CompileAndReadGeneralSections() {
  // Rank 0 compiles; every process waits for the complete copy and reads only that.
  compiledControlFileName = CompileControlFile(*log, controlFileName);
  // From here on the object's file name is the compiled copy, so step 1 opens that and not the
  // file the user named.
  controlFileName = compiledControlFileName;
  ReadGeneralSections(controlFileName, general);
  stepEndShiftMinutes = general.stepEndShiftMinutes;
  // Minutes to hours, with a floating divisor to keep fractions: 90 minutes give 1.5.
  stepEndShift = stepEndShiftMinutes / 60.0;
}

void defaultini::CloseControlFileChecked(const std::string& fileName) {
  if (!controlFile.is_open()) return;
  // Clears what reading left behind, so that fail() below speaks only of the close.
  controlFile.clear();
  controlFile.close();
  if (controlFile.fail()) Fatal(*log, 11, "error closing ", fileName);
}

void defaultini::ReadMultilayerLanduseTable(int variantSwitch) {
  // The namespace is needed: the member of the same name would otherwise hide the free function.
  multilayerLanduseTable = kalmo::ReadMultilayerLanduseTable(*this, variantSwitch);
}

void defaultini::ReadLanduseTable(int variantSwitch) { landuseTable = kalmo::ReadLanduseTable(*this, variantSwitch); }

void defaultini::ReadSoilTable(int variantSwitch) { soilTable = kalmo::ReadSoilTable(*this, variantSwitch); }

void defaultini::SetUpLanduseLayers() {
  const int index = FindGrid("landuse");
  if (index == 0) {
    landuseLayers.clear();
    landuseLayerCount = 0;
    return;
  }
  GridMatrix landuse = (*gridTable)[index].grid;
  // Element 0 only carries the number of entries, so a size above 1 means at least one real entry.
  // The layer count is taken from entry 1.
  if (multilayerLanduseTable.size() > 1) {
    MakeMultilayerLanduseGrids();
    landuseLayerCount = multilayerLanduseTable[1].layerCount;
  } else {
    // Without multilayer land use, elements 0 and 1 both refer to the land-use grid itself, so a
    // change to it shows in layer 1 at once.
    landuseLayers.assign(2, landuse);
    (*gridTable)[index].name = "landuse1";
    landuseLayerCount = 1;
  }
}

void defaultini::ExportSettings(RunSettings& settings) {
  // The name is moved, so a second call would hand over an empty one; the other settings are
  // copied and stay here.
  settings.compiledControlFileName = std::move(compiledControlFileName);
  compiledControlFileName.clear();
  settings.general = general;
  settings.ownGridCount = ownGridCount;
  settings.startHour = startHour;
  settings.startDay = startDay;
  settings.startMonth = startMonth;
  settings.startYear = startYear;
  settings.endHour = endHour;
  settings.endDay = endDay;
  settings.endMonth = endMonth;
  settings.endYear = endYear;
  settings.ncols = ncols;
  settings.nrows = nrows;
  settings.firstRow = firstRow;
  settings.lastRow = lastRow;
  settings.xllcorner = xllcorner;
  settings.yllcorner = yllcorner;
  settings.cellsize = cellsize;
  settings.nodata = nodata;
  settings.asciiOutput = asciiOutput;
  settings.doubleOutput = doubleOutput;
  settings.netcdfOutput = netcdfOutput;
  settings.inputDirectory = inputDirectoryText;
  settings.outputDirectory = outputDirectoryText;
  settings.stateEveryDays = stateEveryDays;
  settings.stateAtMonthEnd = stateAtMonthEnd;
  settings.stateAtYearEnd = stateAtYearEnd;
}

void defaultini::ReleaseOwnGrids() {
  GridTable& table = *gridTable;
  // Own grids start at entry 3 and entries 1 and 2 belong to the set-up as well: with ownGridCount
  // 5 this covers entries 1 to 7. The cap keeps the loop inside the table.
  const int lastOwn = std::min(ownGridCount + 2, GridTable::kFullIndex - 1);
  std::vector<int> entries;
  for (int e = 1; e <= lastOwn; ++e) entries.push_back(e);
  entries.insert(entries.end(), laterOwnEntries.begin(), laterOwnEntries.end());

  // The zonal statistics of the standard grids first: they refer to the zone grid.
  FreeStandardGridStatistics();
  // The decomposition grids are among them; they go with the decomposition.
  decomposition.Release(*this);
  mpiRegions = mpiHelper = nullptr;
  for (const int e : entries) {
    GridTableEntry& entry = table[e];
    // The row bounds are read before the entry is reset below, since the matrices are freed with
    // them.
    const int first = static_cast<int>(entry.firstRow);
    const int last = static_cast<int>(entry.lastRow);
    if (entry.grid) FreeMatrix(entry.grid, first, last, 1, ncols, nrows);
    if (entry.stack) FreeMatrix3D(entry.stack, first, last);
    if (entry.baseGrid) FreeMatrix(entry.baseGrid, first, last, 1, ncols, nrows);
    ReleaseGrid(e);
    // A blank entry has null matrices, so a second release finds nothing to free.
    entry = GridTableEntry{};
  }
  laterOwnEntries.clear();
  ownGridCount = 0;
}

void defaultini::DeleteModule() {
  // 1. The external-coupling texts, items and accumulation grids.
  if (coupling.couplingMode != 0) coupling.Release(*this);
  // 2. River links and the per-partner lists of link cells.
  decomposition.riverLinks.clear();
  decomposition.linkCellsByLinkOwner.clear();
  decomposition.linkCellsByBandOwner.clear();
  // 5. (before the tables, whose entries link to the phenology grids) The end state of the
  // dynamic phenology; then the per-layer parameter grids.
  int endStateFailure = 0;
  // The end state is written while the grids and the land-use table still exist. An int code is
  // kept, not passed on, so that a failed write does not stop the release.
  if (gridTable) {
    try {
      WritePhenologyEndState();
    } catch (int code) {
      // The release goes on; the failure is reported once everything is freed.
      endStateFailure = code;
    }
    // Needs the table entries that link to the phenology grids, hence before landuseTable is
    // cleared.
    landuseParameters.Release(*this, landuseTable);
  }
  landuseUpdate = LanduseParameterUpdate{};
  // 3. Parameter tables.
  multilayerLanduseTable.clear();
  landuseTable.clear();
  soilTable.clear();
  irrigationTable.clear();
  // 4. Land-use layers.
  landuseLayers.clear();
  landuseLayerGrids.clear();
  landuseLayerCount = 0;
  landuseGridIndex = soilGridIndex = irrigationGridIndex = 0;
  // 6. The variable-grid buffer.
  variableGridReadCodes.clear();
  variableGridCount = firstVariableGridIndex = 0;
  // 7. Own grids with their statistics and table entries.
  if (gridTable) ReleaseOwnGrids();
  statisticRecords.clear();
  geometry = DerivedGeometry{};
  regionWeights = RegionWeights{};
  availableSoilMoisture = hydraulicConductivity = fillablePorosity = SetupGrid{};
  // These refer to grids of the table that have just been released, so they must not outlive them.
  zoneGrid = elevationGrid = soilTypeGrid = irrigationCodeGrid = nullptr;
  slopeGrid = aspectGrid = iceFirnGrid = regionGrid = nullptr;
  relCellArea = nullptr;
  haloSendList = haloReceiveList = nullptr;
  cellCountsPerProcess = nullptr;
  decomposition.cellCountsPerProcess.clear();
  decomposition.haloSendList.clear();
  decomposition.haloReceiveList.clear();
  // 8. Rankings and the default directories.
  ZoneTable.clear();
  ZoneRankTable.clear();
  zoneCount = maxZoneCode = 0;
  RegionRankTable.clear();
  RegionRecords.clear();
  regionCount = maxRegionCode = 0;
  rowExtents.clear();
  general = GeneralSettings{};
  compiledControlFileName.clear();
  inputDirectory = nullptr;
  outputDirectory = nullptr;
  inputDirectoryText.reset();
  outputDirectoryText.reset();
  // 9.
  modelobject::DeleteModule();
  // Thrown last, after the base class has released its part, so the caller learns of the failure
  // with the object already emptied.
  if (endStateFailure != 0) throw endStateFailure;
}

}  // namespace kalmo

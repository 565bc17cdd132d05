// Construction of the soil model in its fixed order, its teardown, and the accessors through
// which the application wires it to the other sub-models.

#include "soil/unsatzon_model.h"

#include <algorithm>
#include <exception>

#include "framework/diagnostics_log.h"
#include "tables/multilayer_landuse_entry.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

// Builds the soil model in one fixed sequence, takes it down again and gives the application
// guarded access to its results. Construct does the set-up; whatever it throws ends in the
// constructor and becomes the value of errorCode, while a failure of the base class still
// propagates. With moduleFlag 0 nothing is built, and the pointer accessors answer null. The
// runoff arrays and river records are made only after construction, so their accessors test for
// emptiness before handing out a pointer.
unsatzonmodellklasse::unsatzonmodellklasse(int& errorCodeOut, const SubmodelContext& context, int substepCountIn,
                                           StatisticsRegistryEntry* registry, int registrySize,
                                           const std::vector<IrrigationTableEntry>* irrigationTableIn,
                                           SoilRiverLinkLists riverLinks)
    : teilmodellklasse(errorCodeOut, "unsatzon_model", context, substepCountIn, true),
      irrigationTable(irrigationTableIn),
      riverLinkLists(riverLinks) {
  *errorCode = 0;
  if (moduleFlag == 0) return;
  try {
    // Exceptions stop at the handlers below, so even after a failed set-up the object counts as
    // constructed and its destructor runs, freeing the grids registered so far.
    Construct(registry, registrySize);
  } catch (int code) {
    *errorCode = code;
  } catch (const std::exception&) {
    *errorCode = kUnexpectedErrorCode;
  }
}

void unsatzonmodellklasse::Construct(StatisticsRegistryEntry* registry, int registrySize) {
  *log << "file unsatzon, compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
  // An index of 0 or less means the grid does not exist. The pointer then stays null, and
  // IsOwnCell decides by row band, extents and zone grid alone.
  if (!mpiRegions) {
    const int regions = FindGrid("MPIRegions", true);
    const int helper = FindGrid("MPIHelper", true);
    mpiRegions = regions > 0 ? (*gridTable)[regions].grid : nullptr;
    mpiHelper = helper > 0 ? (*gridTable)[helper].grid : nullptr;
  }
  // The halo adds one row on each side, except at the edge of the domain: with 100 rows, the band
  // 26..50 becomes 25..51 and the band 1..25 becomes 1..26.
  haloFirstRow = firstRow > 1 ? firstRow - 1 : firstRow;
  haloLastRow = lastRow < nrows ? lastRow + 1 : lastRow;
  allFirst = mpiRank == 0 ? 1 : firstRow;
  allLast = mpiRank == 0 ? nrows : lastRow;
  allHaloFirst = mpiRank == 0 ? 1 : haloFirstRow;
  allHaloLast = mpiRank == 0 ? nrows : haloLastRow;
  // Entry 1 alone sets the number of land-use layers; without a table or a positive count it is 1.
  landuseLayers = multilayerLanduseTable && multilayerLanduseTable->size() > 1
                      ? std::max(1, (*multilayerLanduseTable)[1].GetLayerCount())
                      : 1;

  RankZones(zoneGrid, rankedZones, rankedCodes, zoneCount, maxZoneCode);

  ReadModelSection();
  CheckControlPointAndMethod();
  ReadSubbasinSection();
  ReopenControlFile();
  ReadHeatTransferSection();
  ReopenControlFile();
  ReadTuningSection();
  // Reading the tuning lines may run to the end of the file and leave the stream in a failed
  // state, which is reset before the close.
  controlFile.clear();
  CloseControlFile();
  ReadPermafrostSection();

  BindInputGrids();
  if (drainageSwitch != 1) RefuseUnmadeGrid(kQdrainGrid, "with tile drains (drainage parameter 1)");
  if (pondSwitch != 1) RefuseUnmadeGrid(kPondGrid, "with ponding (pond parameter 1)");
  if (!irrigationTable || irrigationTable->empty()) RefuseUnmadeGrid(kIrrigGrid, "with irrigation");
  CreateStatistics(registry, registrySize);

  // The deepest soil type sets L for all columns. With types of 20 and 33 layers L is 33, and
  // SoilOf then returns null for cells of the 20-layer type.
  layerCount = 0;
  if (soilTable) {
    for (std::size_t s = 1; s < soilTable->size(); ++s) layerCount = std::max(layerCount, (*soilTable)[s].LayerCount);
  }
  // The stacks have levels 0..L, so this must be settled before any of them is registered.
  if (layerCount < 1) Fatal(*log, 29, "in modul ", moduleName, ":\nthe soil table holds no soil type with layers");

  RegisterStateGrids();
  InitialiseColumns();
  RegisterOtherGrids();
  InitialiseIrrigationGrids();
  InitialiseDrainageLevel();
  ReadLakeModel("[lake_model]");
  CreateControlPointTables();
  ComposeOptionsText();
  // The rivers' exchange grids are registered with groundwater flow, after the construction.
  for (std::size_t i = 0; i < gridFiles.size(); ++i)
    if (i != kGwinGrid && i != kGwexGrid) gridFiles[i].name.clear();
  if (heatSwitch > 0 && soilTable) CompleteThermalSoilParameters(*soilTable, heat);
  BuildGlacierRecords();
  LogStartSoilWater();
  if (hruMode != 0) {
    RequireGrid("HydrologicResponseUnits");
    RequireGrid("MasterHydrologicResponseUnits");
  }
  if (ReadLayeredSnowModel() > 0) {
    ReadLayeredSnowProperties();
    SetupLayeredSnow();
  }
}

unsatzonmodellklasse::~unsatzonmodellklasse() {
  for (auto& s : statistics) {
    if (s) s->Free();
  }
  // Last registered goes first. An entry is detached from the table before its memory is freed, so
  // the table keeps no dangling pointer.
  for (auto it = ownGrids.rbegin(); it != ownGrids.rend(); ++it) {
    if (gridTable && it->index > 0 && it->index < GridTable::kFullIndex) {
      GridTableEntry& e = (*gridTable)[it->index];
      // The slot is cleared only while it still holds exactly these pointers; one that has since
      // been given another grid is left alone.
      if (e.grid == it->grid && e.stack == it->stack) {
        ReleaseGrid(it->index);
        e.grid = nullptr;
        e.stack = nullptr;
      }
    }
    // A stack registered under a second name has ownsStack false, so it is freed once, through its
    // owning entry.
    if (it->stack && it->ownsStack) FreeMatrix3D(it->stack, it->first, it->last);
    if (it->ownsGrid) FreeMatrix(it->grid, it->first, it->last, 1, ncols, nrows);
  }
}

bool unsatzonmodellklasse::IsOwnCell(int r, int c) const {
  if (r < firstRow || r > lastRow || c < 1 || c > ncols) return false;
  // Rows beyond rowExtents have no column limits of their own and are held only to 1..ncols.
  if (static_cast<std::size_t>(r) < rowExtents.size()) {
    const RowExtent& e = rowExtents[static_cast<std::size_t>(r)];
    if (c < e.first || c > e.last) return false;
  }
  if (!zoneGrid || !zoneGrid[r] || zoneGrid[r][c] == nodata) return false;
  if (mpiRegions) return mpiRegions[r] && static_cast<int>(mpiRegions[r][c]) == mpiRank;
  return true;
}

const SoilTableEntry* unsatzonmodellklasse::SoilOf(int r, int c) const {
  if (!soilTable || !soilTypes || !soilTypes[r]) return nullptr;
  const double v = soilTypes[r][c];
  // Written as a negated comparison so that NaN is rejected too. The upper bound is tested before
  // the cast: with a table of size 5, 4.9 is accepted and truncated to entry 4, while 5.0 gives
  // null.
  if (!(v >= 1.0) || v >= static_cast<double>(soilTable->size())) return nullptr;
  const SoilTableEntry& e = (*soilTable)[static_cast<std::size_t>(v)];
  return e.LayerCount >= layerCount ? &e : nullptr;
}

// Matches the end of the stored name, so "gwn.dat" finds "out/gwn.dat" but also "xgwn.dat". The
// first match in creation order wins, and an empty name matches the first statistic.
const zonalstatistic* unsatzonmodellklasse::Statistic(const std::string& fileName) const {
  for (const auto& s : statistics) {
    const std::string& name = s->FileName();
    if (name.size() >= fileName.size() && name.compare(name.size() - fileName.size(), fileName.size(), fileName) == 0)
      return s.get();
  }
  return nullptr;
}

// --- accessors ------------------------------------------------------------------------------------

const std::string* unsatzonmodellklasse::GetStorageFileName() const {
  return moduleFlag != 0 ? &storageFileName : nullptr;
}

const std::vector<double>* unsatzonmodellklasse::GetInterflowStorageCoefficients() const {
  return moduleFlag != 0 ? &subbasins.kelsqi : nullptr;
}

const std::vector<double>* unsatzonmodellklasse::GetDirectRunoffStorageCoefficients() const {
  return moduleFlag != 0 ? &subbasins.kelsqd : nullptr;
}

RunoffArray* unsatzonmodellklasse::CheckedRunoff(RunoffArray& array, const char* name) {
  if (moduleFlag == 0) return nullptr;
  // The outer vector is tested first because array[0], the water component, may only be touched
  // when it exists.
  if (array.empty()) {
    Fatal(*log, 57, name, " not initialized (may be, tracer module not linked? -> programmers error!)");
  }
  if (array[0].empty()) {
    Fatal(*log, 57, name, "[0] not initialized (may be, tracer module not linked? -> programmers error!)");
  }
  return &array;
}

RunoffArray* unsatzonmodellklasse::GetTotalRunoff() { return CheckedRunoff(Qg, "Qg"); }
RunoffArray* unsatzonmodellklasse::GetDirectRunoff() { return CheckedRunoff(QD, "QD"); }
RunoffArray* unsatzonmodellklasse::GetInterflow() { return CheckedRunoff(QI, "QI"); }
RunoffArray* unsatzonmodellklasse::GetBaseflow() { return CheckedRunoff(QBb, "QBb"); }

// The pointer leads into riverRecords, so it must be fetched again after CreateRiverRecords, whose
// assign may move the storage.
SubbasinRiverRecord* unsatzonmodellklasse::GetRiverRecords() {
  return moduleFlag != 0 && !riverRecords.empty() ? riverRecords.data() : nullptr;
}

void unsatzonmodellklasse::SelectWaterInputGrid(bool interceptionFirstIn) {
  if (moduleFlag == 0) return;
  interceptionFirst = interceptionFirstIn;
  if (waterInput) return;
  waterInput = WaterInputGrid(interceptionFirst);
}

void unsatzonmodellklasse::SetDumpOptions(bool dump, bool closeAfter, bool repairAfter, long maxFiles) {
  dumpMode = dump;
  closeAfterDump = closeAfter;
  repairAfterDump = repairAfter;
  maxDumpFiles = maxFiles;
}

// --- river records --------------------------------------------------------------------------------

void unsatzonmodellklasse::CreateRiverRecords() {
  if (moduleFlag == 0 || !groundwaterActive) return;
  riverRecords.assign(static_cast<std::size_t>(zoneCount) + 1, SubbasinRiverRecord{});
}

void unsatzonmodellklasse::BroadcastRiverRecords() {
  // The member of the same name hides the free function, so the kalmo:: qualifier is needed to
  // reach it. The count is zoneCount + 1 because the records run from 0 to n, and the pointer is
  // null while there are no records.
  kalmo::BroadcastRiverRecords(GetRiverRecords(), zoneCount + 1, MPI_COMM_WORLD);
}

void unsatzonmodellklasse::AccumulateRiverRecordSubstep() {
  kalmo::AccumulateRiverRecordSubstep(GetRiverRecords(), zoneCount + 1, substepCount);
}

void unsatzonmodellklasse::ReduceRiverRecords() {
  kalmo::ReduceRiverRecords(GetRiverRecords(), zoneCount + 1, MPI_COMM_WORLD);
}

}  // namespace kalmo

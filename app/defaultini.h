#pragma once
// The set-up object of one model run. It compiles the control file, reads the settings the
// whole run shares and builds the model domain one step per call of RunInitStep; the
// application then copies the shared settings (ExportSettings) and hands them to every
// sub-model it constructs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/derived_geometry.h"
#include "app/external_coupling.h"
#include "app/general_settings.h"
#include "tables/irrigation_table.h"
#include "app/region_record.h"
#include "app/region_weights.h"
#include "app/run_settings.h"
#include "framework/domain_decomposition.h"
#include "framework/hydrologic_response_unit.h"
#include "framework/modelobject.h"
#include "framework/zone_record.h"
#include "tables/landuse_parameter_grids.h"
#include "tables/landuse_parameter_update.h"
#include "tables/landuse_table_entry.h"
#include "tables/multilayer_landuse_entry.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

struct StatisticsRegistryEntry;

class defaultini : public modelobject {
 public:
  // The call of RunInitStep with this step number (or a later one) completes the set-up.
  static constexpr int kFinalStep = 23;
  // Any exception other than an int code is reported as this code.
  static constexpr int kUnexpectedErrorCode = 103;

  // Never throws: an int code goes to `errorCode`, any other exception gives 103.
  defaultini(int& errorCode, DiagnosticsLog* log, const std::string& controlFileName, StatisticsRegistryEntry* registry,
             int registrySize, int variant, GridTable* gridTable);

  // Performs the step named by the step counter and advances it; `done` is set once the last
  // step has run. Every process must make the same calls: the steps hold collective operations.
  void RunInitStep(bool& done);
  void DeleteModule() override;

  // --- general sections and model time --------------------------------------------------------
  // Reads [output_interval], [output_list], [coordinates], [meteo_data_count] and [meteo_names]
  // from `fileName`, which it opens and closes itself. The grid format flags and default
  // directories of [output_interval] become this object's own.
  void ReadGeneralSections(const std::string& fileName, GeneralSettings& settings);
  // [model_time] from the open control file, with the calendar rules applied.
  void ReadModelTime();
  // The first integer of [radiation_correction]; kept, not used by the set-up.
  void ReadRadiationCorrectionSwitch();
  // [soil_surface_groundwater_substeps] (1 when absent); opens and closes the control file.
  int ReadSubstepCount();
  // Copies the shared settings into the application's record; the compiled control-file name
  // moves over and is cleared here.
  void ExportSettings(RunSettings& settings);

  // --- grid sections (entries 1, 2 and 3 .. ownGridCount + 2 of the GridTable) -----------------
  // Reads [zone_grid], [elevation_model] and [standard_grids] from the open control file into
  // the grid table; reads no grid data.
  void ReadGridSections();
  // Warns when the line after the counted standard grids is a grid line itself.
  void WarnOfUncountedStandardGrid(int count);
  // Step 8: reads or makes every own standard grid that is not there yet.
  void ReadStandardGrids();

  // --- zone and region ranking ------------------------------------------------------------------
  // Header of the zone grid's file (ASCII, binary doubles or binary floats); rank 0 only.
  void ReadZoneGridHeader(int& ncolsOut, int& nrowsOut, double& xll, double& yll, double& cellsizeOut,
                          double& nodataOut);
  // Collective: numbers the zone codes in ascending order, counts the zones' cells and
  // records the row extents of the domain (rowExtents).
  void RankZonesAndRowExtents();
  // Collective: the same for the region grid `regionGrid` (whole on rank 0), with each
  // region's centre; `index` is its grid-table entry.
  void RankRegions(int index);

  // --- parameter tables -----------------------------------------------------------------------
  void ReadMultilayerLanduseTable(int variantSwitch);
  void ReadLanduseTable(int variantSwitch);
  void ReadSoilTable(int variantSwitch);

  // --- irrigation -----------------------------------------------------------------------------
  // Reads [irrigation] and [irrigation_table] when the variant switch is 2 or more.
  void ReadIrrigationSections(int variantSwitch);
  void ReadIrrigationTable();
  [[noreturn]] void IrrigationRuleError(int entryNumber);
  // Collective; nothing for index 0.
  void check_irrig_Codes(int index);
  void CheckAndReplaceIrrigationCodes(int index);

  // --- code checks of land use and soil (collective; nothing for index 0) -----------------------
  void CheckLanduseCodes(int index);
  void CheckAndReplaceLanduseCodes(int index);
  void check_SOIL_Codes(int index);

  // --- spin-up and hydrologic response units ----------------------------------------------------
  // Reads [SpinUp] and, with class definitions (or the standard grid
  // "HydrologicResponseUnits"), classifies this process's cells into response units.
  // Collective.
  void CreateHRUs(int& spinUpSwitch, int& doTemperaturePreSpinUp, int& repeatCnt, HydrologicResponseUnitList& list);

  int StepCounter() const { return stepCounter; }
  const GeneralSettings& General() const { return general; }
  int RadiationCorrectionSwitch() const { return radiationCorrectionSwitch; }
  int SubstepCount() const { return substepCount; }

  // --- grid references into the GridTable --------------------------------------------------------
  GridMatrix zoneGrid = nullptr;
  GridMatrix elevationGrid = nullptr;
  GridMatrix soilTypeGrid = nullptr;
  GridMatrix irrigationCodeGrid = nullptr;
  GridMatrix slopeGrid = nullptr;
  GridMatrix aspectGrid = nullptr;
  GridMatrix iceFirnGrid = nullptr;
  // Element 0 the land-use grid itself, elements 1..landuseLayerCount its layers.
  std::vector<GridMatrix> landuseLayers;
  int landuseLayerCount = 0;
  double maxElevation = 0.0;

  // --- shared with the application ---------------------------------------------------------------
  StatisticsRegistryEntry* registry = nullptr;
  int registrySize = 0;
  // Entries 3 .. ownGridCount + 2 of the GridTable belong to the set-up object.
  int ownGridCount = 0;
  int variableGridCount = 0;
  int irrigationSwitch = 0;

  // Write codes of the own standard grids, by grid-table entry.
  std::vector<int> standardGridWriteCodes;

  // --- decomposition --------------------------------------------------------------------------------
  DomainDecomposition decomposition;
  DecompositionOptions decompositionOptions;

  // --- zone and region ranking ----------------------------------------------------------------------
  int zoneCount = 0;
  int maxZoneCode = 0;
  std::vector<int> ZoneRankTable;     // code 0 .. maxZoneCode -> rank (0: code absent)
  std::vector<ZoneRecord> ZoneTable;  // rank 0 .. zoneCount; record 0 the whole domain
  GridMatrix regionGrid = nullptr;
  int regionCount = 0;
  int maxRegionCode = 0;
  std::vector<int> RegionRankTable;
  std::vector<RegionRecord> RegionRecords;  // rank 0 .. regionCount; record 0 stays zero

  // --- parameter tables (element 0 carries the number of entries) ---------------------------------
  std::vector<MultilayerLanduseEntry> multilayerLanduseTable;  // empty without [multilayer_landuse]
  std::vector<LanduseTableEntry> landuseTable;
  std::vector<SoilTableEntry> soilTable;
  std::vector<IrrigationTableEntry> irrigationTable;  // empty while irrigation is off

  // --- derived geometry, region weights and external coupling -----------------------------------------
  DerivedGeometry geometry;
  RegionWeights regionWeights;
  ExternalCoupling coupling;

  // The coupling settings and exchange, as the time loop uses them.
  void LinkExchangeData(StatisticsRegistryEntry* reg, int n) { coupling.LinkExchangeData(*this, reg, n); }
  void ReadExternalGrids(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour) {
    coupling.ReadExternalGrids(*this, year, month, day, hour);
  }
  void AccumulateExchangeData() { coupling.AccumulateExchangeData(*this); }
  void WriteExchangeData(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year, bool dayEnds,
                         bool monthEnds, bool yearEnds) {
    coupling.WriteExchangeData(*this, hour, day, month, year, dayEnds, monthEnds, yearEnds, zoneCount);
  }
  bool IsCouplingOn() const { return coupling.IsCouplingOn(); }
  const std::string& GetSyncFileName() const { return coupling.GetSyncFileName(); }
  const std::string& GetInformFileName() const { return coupling.GetInformFileName(); }
  const std::string& GetInformFileContent() const { return coupling.GetInformFileContent(); }
  std::int64_t GetWaitInterval() const { return coupling.GetWaitInterval(); }
  char GetCouplingModeLetter() const { return coupling.GetCouplingModeLetter(); }
  int GetExternalTimeStep() const { return coupling.GetExternalTimeStep(); }
  bool HasExternalGroundwaterTable() const { return coupling.HasExternalGroundwaterTable(); }

  // Sets grid[row][column] to the mean of its valid neighbours; unchanged when none is valid.
  void FillNodataCellFromNeighbours(int row, int column, GridMatrix grid) const {
    DerivedGeometry::FillNodataCellFromNeighbours(*this, row, column, grid);
  }
  // The largest elevation of the domain over all processes (set-up step 12).
  double GetMaxElevation() const { return maxElevation; }

  // --- standard-grid upkeep during the run (collective: every process, same point of the step) -----
  // Re-reads the standard grids with "periodicity" that are due at this step, and brings back
  // the set-up grid once a non-persistent re-read has been in force for its steps. Code grids
  // are turned into table indices again and the land-use layers follow the land-use grid.
  void UpdatePeriodicGrids(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year,
                           std::int64_t stepMinutes = 0);
  // Periodic output of the set-up's grids (write codes); the date becomes the current date.
  void WriteStandardGrids(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year);
  void WriteVariableGrids(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year);
  // The zonal statistic of every standard grid with a "statfile": made after the set-up,
  // reset, filled and completed every step, written on the flush paths, freed at the end.
  void CreateStandardGridStatistics();
  void ResetStandardGridStatistics();
  void AddStandardGridStatistics();
  void CompleteStandardGridStatistics(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year);
  void WriteStandardGridStatistics();
  void FreeStandardGridStatistics();

  // --- variable grids, land-use layers and soil-derived grids ----------------------------------------
  // Step 8: [variable_grids], read from their files or made in memory. Collective.
  void ReadVariableGrids();
  // Step 13: one land-use grid per layer of the multilayer land use ("landuse1", ...). Collective.
  void MakeMultilayerLanduseGrids();
  // Step 17 (variant 1 only): "available_soil_moisture", "hydraulic_conductivity", "fillable_porosity".
  void make_nFK_kWert_and_Na();
  // Step 19: reports when no glacier grid "ice_firn" exists.
  void check_ice_firn_grid();
  // Step 14: the per-layer land-use parameter grids for `layers` layers. Collective.
  void generateMultiLayerParameterGrids(int layers);
  // Every step, after UpdatePeriodicGrids: the land-use parameters of the step. `minutes` is
  // the step of the evapotranspiration model (1440 when it is off).
  void UpdateLanduseParameters(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year,
                               std::int64_t minutes);
  // The same update into the caller's per-layer grids of root depth, leaf area index,
  // vegetation coverage and roughness length (every other grid is the set-up's own).
  void UpdateLanduseParametersForGrids(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year,
                                       std::int64_t minutes, LayerGridList& rootDepth, LayerGridList& leafAreaIndex,
                                       LayerGridList& vegetationCoverage, LayerGridList& roughnessLength);

  // The variable grids occupy entries firstVariableGridIndex .. + variableGridCount - 1 (0: none).
  int firstVariableGridIndex = 0;
  std::vector<int> variableGridReadCodes;  // 1 .. variableGridCount
  // Land-use layer grids made by MakeMultilayerLanduseGrids (element j: layer j; 0 unused).
  std::vector<SetupGrid> landuseLayerGrids;
  // Grid-table entries of the code grids, whose values are table indices after the checks.
  int landuseGridIndex = 0, soilGridIndex = 0, irrigationGridIndex = 0;
  // Soil-derived grids (step 17).
  SetupGrid availableSoilMoisture, hydraulicConductivity, fillablePorosity;
  // Per-layer land-use parameters and their update.
  LanduseParameterGrids landuseParameters;
  LanduseParameterUpdate landuseUpdate;

 private:
  void CompileAndReadGeneralSections();
  void ReadOutputInterval(GeneralSettings& settings);
  void ReadPeriodicState(const std::string& value, const std::string& place);
  void ReadOptionalOutputSettings();
  void ReadOutputList(GeneralSettings& settings);
  void ReadMeteoNames(GeneralSettings& settings);
  void CloseControlFileChecked(const std::string& fileName);
  // Steps 6 and 7 of the set-up.
  void ReadGeometryAndWholeGrids();
  // Rank 0, whole grids: every cell of the zone grid's domain must have an elevation between
  // kLowestElevation and kHighestElevation (m); a hole, NaN or a value beyond is fatal (22).
  void CheckElevations();
  // Standard grids whose cells are checked after reading (NaN kept for the check), by name.
  static std::optional<StateRange> StandardGridRange(const std::string& name);
  static constexpr double kLowestElevation = -500.0;
  static constexpr double kHighestElevation = 9000.0;
  void DistributeWholeGrids();
  // Step 13 after the code check.
  void SetUpLanduseLayers();
  // Rows a grid of the set-up holds on this process: all on rank 0, else the band widened
  // by one row at each end.
  void OwnGridRows(int& first, int& last) const;
  // Registers a new grid at the first free entry (12 when the table is full) as one of the
  // set-up's own grids; returns the entry.
  int RegisterOwnGrid(const std::string& fileName, GridMatrix grid, const std::string& name, int first, int last,
                      const std::string& fullTableMessage);
  // Rank 0 checks every domain cell's code against `codes` (index k: the code of entry k) and
  // replaces codes by entry indices; then every process receives the grid.
  struct CodeCheckTexts {
    const char* firstMessage;
    const char* itemWord;
    const char* notFoundText;
    const char* secondMessage;
    int code;
    bool onlyPositiveValues;
  };
  void CheckAndReplaceGridCodes(int index, const std::vector<int>& codes, const CodeCheckTexts& texts,
                                const std::function<void()>& afterReplacement);
  static const CodeCheckTexts kLanduseTexts, kMultilayerLanduseTexts;
  // The land-use grid re-read with codes: the codes become table indices again. Collective.
  void ReplaceLanduseCodesAgain(int index);
  void CheckMultilayerLayerCodes();
  void ReleaseOwnGrids();
  // Entries of the set-up's own grids in ascending order (2 .. ownGridCount + 2 and the later ones).
  std::vector<int> OwnEntries() const;
  // After entry e changed during the run (re-read: `rawCodes`, or set-up copy restored): a
  // code grid gets table indices again and the land-use layer grids follow. Collective.
  void AfterPeriodicChange(int e, bool rawCodes);
  // Keeps the set-up copy of a non-persistent code grid in table indices.
  void RefreshBaseGrid(int e);
  // Fills the land-use layer grids from the land-use grid on the process's own cells. Collective.
  void FillLanduseLayerGrids();
  // Writes the phenology end state (the per-cell fix points of layer 1) under "<file>_End".
  void WritePhenologyEndState();
  // Zone records of the standard-grid statistics, by grid-table entry.
  std::vector<std::pair<int, std::vector<ZoneRecord>>> statisticRecords;
  // Own grids registered after grids of other components (outside 3 .. ownGridCount + 2).
  std::vector<int> laterOwnEntries;
  // The next number on the control file, as fscanf would read it: white space is skipped;
  // on success the rest of its line is skipped, otherwise the file stays at the word.
  template <typename T>
  bool TryReadNumber(T& target);

  // Selects behaviour of the table readers, the irrigation sections and step 17; the
  // application passes 2.
  int variant = 0;
  int stepCounter = 0;
  int substepCount = 1;
  int radiationCorrectionSwitch = 0;
  GeneralSettings general;
  std::string compiledControlFileName;
  std::optional<std::string> inputDirectoryText, outputDirectoryText;
  int stateEveryDays = 0;
  bool stateAtMonthEnd = false, stateAtYearEnd = false;
};

}  // namespace kalmo

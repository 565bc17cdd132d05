#pragma once
// Snow model ("[snow_model]"): splits the water input into snowfall and rain, keeps the solid
// and liquid snow storages, melts them by one of fourteen methods and hands the outflow of the
// snow cover to the soil. Set-up in schneemodellklasse.cpp, the step in
// schneemodellklasse_step.cpp, the end of the step in schneemodellklasse_end.cpp, the storage
// file section in schneemodellklasse_storage.cpp, the coupling to the soil model's snow layers
// in schneemodellklasse_layers.cpp. Slides and glaciers have their hooks here and are built
// elsewhere.

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "framework/statistics_registry.h"
#include "framework/submodel_context.h"
#include "framework/teilmodellklasse.h"
#include "framework/zonalstatistic.h"
#include "snow/column_layer_state.h"
#include "snow/glacier_kernels.h"
#include "snow/glacier_list.h"
#include "snow/snow_dump_file.h"
#include "snow/snow_kernels.h"
#include "snow/snow_layer_stack.h"

namespace kalmo {

class SoilTableEntry;

class schneemodellklasse : public teilmodellklasse {
 public:
  static constexpr double kHalfDayMinutes = 720.0;

  // Reads "[snow_model]" and registers the snow grids and statistics. A failure leaves its
  // code in `errorCode` (103 for anything but an int code); failures of the section header
  // itself are thrown.
  schneemodellklasse(int& errorCode, const SubmodelContext& context, StatisticsRegistryEntry* registry,
                     int registrySize);
  ~schneemodellklasse() override;
  schneemodellklasse(const schneemodellklasse&) = delete;
  schneemodellklasse& operator=(const schneemodellklasse&) = delete;

  // --- the step -----------------------------------------------------------------------------
  virtual double ComputeCell(int row, int col, double& snowShare, double& solid, double& liquid, double airTemperature,
                             double weight, double extraSnow, double& total, double& packTemperature,
                             double& surfaceTemperature, double& sublimation, double& energyBalance, bool glacierPart);
  virtual int ComputeTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year);
  virtual int EndTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year);
  void ComputeRows();
  void CopyFromMasterCells();
  virtual void LinkInputGrids(bool interceptionFirst);

  // --- wiring -------------------------------------------------------------------------------
  virtual void FlushBuffers();
  virtual void SetRadiationCorrectionGrid(GridMatrix grid);
  virtual GridMatrix GetSolidSnowStorageGrid() const;
  // The soil model's total runoff per flow component and sub-basin (glacier runoff goes into
  // component 0 of the glacierised sub-basins at the end of each step); also marks the section
  // of the storage file to be written at the end of the run.
  virtual void LinkTotalRunoff(std::vector<std::vector<double>>* qg);
  virtual int GetMethod() const { return moduleFlag > 0 ? method : 0; }
  virtual void SetHeatTransferFlag(bool on) { heatTransfer = on; }
  virtual bool GetHeatTransferFlag() const { return heatTransfer; }
  virtual bool IsLayeredSnowActive() const { return layeredSnow; }
  // Couples the snow layers the soil model carries on its columns (`layers`, the soil model's
  // layer state, whose snow type 1 of `types` they are);
  // with `active` false nothing is coupled. Call after SetHeatTransferFlag. `heat` holds the heat
  // model's constants, with which new snow brings its heat to the layers.
  virtual void LinkLayeredSnow(bool active, ColumnLayerState* layers, const std::vector<SoilTableEntry>* types,
                               double freshSnowOffset, const LayerHeatConstants& heat = LayerHeatConstants{});
  // Adds weight x amount mm of solid snow to the cell's layers (removes weight x |amount| when
  // amount is negative); nothing with `skip` or without coupled layers. Touches only the cell.
  virtual void AddToSnowLayers(int row, int col, bool skip, double weight, double amount, double temperature);
  // Melts `mm` of the cell's layered snow into the water that leaves the pack (MeltSnow).
  void MeltSnowLayers(int row, int col, double mm, double temperature) {
    layerState->MeltSnow(layerType, layerState->Column(row, col), mm, temperature + freshSnowOffset);
  }
  // Heat (J/m², LayerHeat) this model brought to the soil model's snow layers of cell (r, c) of
  // the band since the start of the run with new snow (snowfall, refrozen water, snow slid in),
  // and the heat of what it took from them (melt, sublimation, snow slid away). 0 without
  // layered snow and heat transfer.
  double LayerHeatAddedJ(int r, int c) const {
    return layerState && layerState->InBand(r, c) ? layerState->SnowHeatAdded(layerState->Column(r, c)) : 0.0;
  }
  double LayerHeatRemovedJ(int r, int c) const {
    return layerState && layerState->InBand(r, c) ? layerState->SnowHeatRemoved(layerState->Column(r, c)) : 0.0;
  }
  virtual void SetDumpOptions(bool dumpMode, bool closeAfterDump, bool repairAfterDump, std::int64_t maxDumpFiles);
  virtual void ReadLakeSection(const std::string& section);
  void InitTracers(int& errorCode, int count, TracerTable* table, StatisticsRegistryEntry* registry,
                   int registrySize) override;
  int FreeTracers() override;
  void DeleteModule() override;

  // --- seasonal factors ---------------------------------------------------------------------
  virtual double SeasonalMeltFactor(int day, int month) const;
  virtual double SeasonalSnowFactor(int day, int month) const;
  virtual double SeasonalIceFactor(int day, int month) const;
  virtual double SaturationVapourPressureIce(double t) const { return snow::SaturationVapourPressureIce(t); }

  // --- storage file section -----------------------------------------------------------------
  // Remembers the storage file (not with mode 2 or 4) and, with glacier storages, reads them.
  virtual void ReadStorageSection(const std::string* name, int mode);
  virtual void WriteStorageSection(bool append);
  // The section (and the albedo) as the release writes them, with the model kept.
  void WriteStateSection() {
    if (moduleFlag != 0 && stateFlag) WriteStorageSection(true);
  }
  // The section on a stream: written by WriteStorageSection, read back by ReadStorageSection.
  void WriteStorageSection(std::ostream& out) const;
  void ReadStorageSection(std::istream& in, const std::string& path);
  // The "albedo" grid of a run's end, "albedo_state" beside the storage file: written with the
  // section, read back with storage mode 1.
  void ReadAlbedoState();
  const std::string& StorageFileName() const { return storageFileName; }
  bool IsLinkedToTotalRunoff() const { return stateFlag; }
  // Per sub-basin linear storages of the glacier part (1..subbasinCount); empty without it.
  std::vector<double> Qice_slr, Qfirn_slr, Qsnow_slr;
  int SubbasinCount() const { return subbasinCount; }
  // Pack and surface temperatures read from the state grids keep nodata, the mark of a cell
  // without snow pack; the first step gives 273.16 K to the cells that hold snow without a
  // temperature (the pack temperature only while the snow model itself keeps it).
  void FillTemperatureHoles();

  // --- glacier part ("[ice_firn]", schneemodellklasse_glacier*.cpp) -------------------------
  bool GlacierPartOn() const { return glacier != nullptr; }
  int GlacierMethod() const;
  void BuildGlacierList();
  void AssignChangeableCells(int code);
  void UpdateGlaciers();
  void RecountGlaciers(int code, bool withRange);
  void GrowGlacier(int code);
  void RedistributeLostMassBalance(int code);
  // Rank 0, dynamic methods: the glacier list (null elsewhere).
  const GlacierList* Glaciers() const;
  // Per sub-basin glacier and open cells (0..subbasinCount).
  const std::vector<glacier::SubbasinGlacierShare>* GlacierShares() const;

  // --- the water balance of the run (schneemodellklasse_balance.cpp) -------------------------
  // Rank 0, glacier part: per glacierised sub-basin (its code) the water its three glacier
  // runoff storages hold, in mm over the sub-basin, less what the recounts of its glacier share
  // added to them (a storage's outflow scales with the share). Empty elsewhere.
  std::vector<std::pair<int, double>> GlacierRunoffStorageMm() const;
  // Every process calls `before` when the yearly glacier step begins and `after` once the
  // changed glacier shares are in place and recounted.
  void SetGlacierShareChangeHooks(std::function<void()> before, std::function<void()> after);

  // --- for the application and tests --------------------------------------------------------
  const snow::SnowSettings& Settings() const { return settings; }
  double T0R() const { return settings.T0R; }
  double Transzone() const { return settings.transzone; }
  int LakeSwitch() const { return lakeSwitch; }
  int StorageIndex(const std::string& name) const { return FindGrid(name); }
  zonalstatistic* TotalStorageStatistic() const { return sTotal.statistic.get(); }
  zonalstatistic* OutflowStatistic() const { return sOutflow.statistic.get(); }
  std::int64_t DumpFilesWritten() const { return dumpCount.load(); }
  // Dump mode: writes the dump file of cell (r, c) whose snow layers `flags` found out of order,
  // `layerValues` (the cell's layer stacks and top index) first; true when a file was written.
  // A file that cannot be written is a WARNING. With close-after-dump the step ends after its
  // row loop with code 199. Safe to call from the threads of the row loop.
  bool DumpCell(int r, int c, snow::SnowLayerFlags flags, const std::vector<double>& layerValues);
  // The cell's values of the dump file after its layer stacks (absent grids as nodata).
  std::vector<double> DumpValues(int r, int c) const;
  // Dump mode with coupled snow layers: the layer test of cell (r, c) and its dump file.
  void CheckSnowLayers(int r, int c);
  static constexpr int kCloseAfterDumpCode = 199;

 private:
  struct Stat {
    std::unique_ptr<zonalstatistic> statistic;
    std::vector<ZoneRecord> zones;
    std::string fileName;
  };
  struct GridSlot {
    int index = 0;
    GridMatrix grid = nullptr;
    bool owned = false;  // created here (else bound from another model)
  };

  void Construct(StatisticsRegistryEntry* registry, int registrySize);
  void ReadSettings();
  void ReadExtraBlock();
  void CreateStatistics(StatisticsRegistryEntry* registry, int registrySize);
  void MakeStatistic(Stat& s, const std::string& fileName, int code, int decimals, const std::string& title,
                     StatisticsRegistryEntry* registry, int registrySize);
  void BindRequiredGrids();
  void RegisterSnowGrids();
  // A grid of `rows` bound when registered already (reuse), else made, read or zero-started.
  // With `range`, a grid read from its file is taken as it is (no hole filling) and every own
  // cell of the domain must hold a value in the range (CheckStateGrid).
  void MakeGrid(GridSlot& slot, const std::string& name, const std::string& fileName, int writeCode, int first,
                int last, bool reuse, int start, bool readFile, bool whole, const StateRange* range = nullptr);
  void FreeSlot(GridSlot& slot);
  void ActiveColumns(int r, int& first, int& last) const;
  GridMatrix Bound(const std::string& name) const;
  bool CellSkipped(int r, int c) const;
  // After the slides: the solid snow each own cell gained or lost goes to its snow layers.
  void HandSlidesToSnowLayers();
  static constexpr double kSlideLayerTolerance = 0.0005;
  std::vector<Stat*> StatisticsInFlushOrder();
  void ReportFatalAfterLoop();
  void SetUpPermafrost(StatisticsRegistryEntry* registry, int registrySize);

  // Glacier part and slides (own files).
  struct GlacierPart;
  void ReadGlacierSection();
  void CreateGlacierStatistics(StatisticsRegistryEntry* registry, int registrySize);
  void MakeSubbasinStatistic(Stat& s, const std::string& fileName, int code, int decimals, const std::string& title,
                             StatisticsRegistryEntry* registry, int registrySize);
  void RegisterGlacierGrids();
  void ComputeSubbasinGlacierShares(bool recount);
  GlacierGrids WholeGlacierGrids() const;
  // p0: the cell's water input, which a static glacier cell raises by what falls on its
  // glacierized part when the interception runs first.
  bool GlacierCellStep(int r, int c, double t, double& p0, double& solid, double& liquid, double& total);
  std::size_t StaticCellIndex(int r, int c) const {
    return static_cast<std::size_t>(r - firstRow) * static_cast<std::size_t>(ncols + 1) + static_cast<std::size_t>(c);
  }
  // Snowfall and rainfall on the glacierized part of a cell at air temperature t.
  void GlacierPartInput(int r, int c, double t, double& snow, double& rain) const;
  void PrepareGlacierStep(int day, int month);
  void AddGlacierStatistics(int r, int c, int zone);
  void CompleteGlacierStep(long year, long month, long day, long hour);
  // The glacier grids and the firn stack, after the snow model's own grids.
  void WriteGlacierGrids();
  void YearlyGlacierStep();
  void FreeGlacierPart();
  // Water of the runoff storages of sub-basin i (1..subbasinCount), mm over the sub-basin.
  double GlacierRunoffStorageContentMm(std::size_t i) const;
  std::function<void()> shareChangeBefore, shareChangeAfter;
  std::vector<double> runoffStorageRecountMm;  // 0..subbasinCount, rank 0
  void SetUpSlides();
  void RedistributeSlides();
  std::unique_ptr<GlacierPart> glacier;
  GridSlot gMaxDeposition, gOrderRow, gOrderCol;

  // Settings of [snow_model].
  snow::SnowSettings settings;
  double z0 = 0, rmfMin = 0, rmfMax = 0, albMin = 0, albMax = 0;
  double maxDepositionSlope = 55, maxDepositionFactor = 1, minSlideSlope = 30, slideMassFrac = 0.01;
  double asnowMin = 0, asnowMax = 0, aiceMin = 0, aiceMax = 0;  // [ice_firn], glacier part
  struct GridName {
    std::string file;
    int code = 0;
  };
  GridName rainGrid, snowGrid, daysGrid, ageGrid, outflowGrid, meltGrid, solidGrid, liquidGrid, totalGrid;
  GridName packGrid, surfGrid, inputMassGrid, mobileMassGrid, depositionGrid;
  GridName rainStat, snowStat, daysStat, ageStat, albedoStat, outflowStat, meltStat, totalStat, packStat, surfStat,
      inputMassStat, mobileMassStat, depositionStat;
  int readSwitch = 0;
  int landuseLayers = 1;
  // Reads the usual three lines of an output: the grid's name, its write code and the
  // statistics' name with its code, described as "the <what> grid" and "the <what> statistics".
  void ReadGridAndStatistic(GridName& grid, GridName& stat, const std::string& what);
  int stateFirst = 0, stateLast = -1;
  bool wholeGrid = false;

  // Statistics.
  Stat sOutflow, sMelt, sTotal, sDays, sAge, sSnow, sRain, sAlbedo, sPack, sSurf, sInputMass, sMobileMass, sDeposition;

  // Grids made here.
  GridSlot gSolid, gLiquid, gTotal, gDays, gAge, gPack, gSurf, gEnergy, gInputMass, gMobileMass, gDeposition, gSnow,
      gRain, gOutflow, gMelt;
  // Grids bound.
  GridMatrix elevation = nullptr, albedo = nullptr, snowEvaporation = nullptr, nightTemperature = nullptr;
  GridMatrix vapourPressure = nullptr, depositionIndex = nullptr, cloudiness = nullptr, givenSurface = nullptr;
  GridMatrix hruGrid = nullptr, masterHruGrid = nullptr, lakeCodes = nullptr, pond = nullptr;
  GridMatrix waterInput = nullptr, airTemperature = nullptr, wind = nullptr, humidity = nullptr, radiation = nullptr;
  GridMatrix canopyUnload = nullptr, canopyIR = nullptr, radiationCorrection = nullptr;
  GridMatrix irrigationAmounts = nullptr;
  bool irrigationLooked = false;
  // With the interception first: the precipitation, which falls on the glacierized part of a
  // cell past the canopy (the interception books that part with no storage and no throughfall).
  GridMatrix glacierPrecipitation = nullptr;
  std::vector<GridMatrix> landuseGrids;  // 1..landuseLayers
  bool inputsLinked = false;
  bool interceptionFirst = false;

  // Sub-basins (storage section, glacier part).
  GridMatrix subbasinGrid = nullptr;
  std::vector<ZoneRecord> subbasins;
  std::vector<int> subbasinRank;
  int subbasinCount = 0, maxSubbasinCode = 0;

  // Wiring and state.
  std::string storageFileName;
  bool stateFlag = false;
  std::vector<std::vector<double>>* totalRunoff = nullptr;
  bool heatTransfer = false, layeredSnow = false;
  bool temperatureHolesPending = false;  // read pack and surface temperatures not yet completed
  // Layered snow of the soil model (set by LinkLayeredSnow).
  const std::vector<SoilTableEntry>* snowTypes = nullptr;
  double freshSnowOffset = 0;
  // The soil model's layer state of the band's columns; this model changes it through
  // AddSnow, MeltSnow and StartOutflow only.
  ColumnLayerState* layerState = nullptr;
  int LayerColumn(int r, int c) const { return layerState->Column(r, c); }
  // The soil model's water standing on the ground that froze into the pack in the step (mm).
  GridMatrix standingFrozen = nullptr;
  SnowLayerType layerType;
  std::vector<double> layerDryHeatCapacity;  // of snow type 1, J/(m³ K) per layer
  // With layered snow the soil model moves the pack's water after this model's step: per cell
  // of the band, the pack and outflow this model left (NaN where it computed nothing) and
  // whether the step melted, from which the end of the step books the water that left the pack.
  std::vector<double> layeredPackAndOutflow;
  std::vector<unsigned char> layeredMelted;
  std::size_t LayeredIndex(int r, int c) const {
    return static_cast<std::size_t>(r - firstRow) * static_cast<std::size_t>(ncols + 1) + static_cast<std::size_t>(c);
  }
  void BookLayeredSnowOutflow();
  int lakeSwitch = 0;
  bool dumpMode = false, closeAfterDump = false, repairAfterDump = false;
  std::int64_t maxDumpFiles = 0;
  std::atomic<std::int64_t> dumpCount{0};
  std::atomic<int> loopFatal{0};

  // Permafrost part ("ThawCoeffPermaFrost" and "PermafrostThawDepth" present).
  bool permafrost = false;
  GridSlot gSnowFreeDays, gSnowCoverDays;
  GridMatrix thawCoefficient = nullptr, thawDepth = nullptr, rootDepth1 = nullptr;
  double minSnowAgeRefreeze = 0, maxSweSnowFree = 0, reducedKsat = 0;
  Stat sThaw;
  GridName thawStat;

 public:
  bool PermafrostOn() const { return permafrost; }
};

}  // namespace kalmo

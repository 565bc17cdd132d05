#pragma once
// The soil model: the unsaturated zone of every cell as a layered soil column, with its
// control-file sections, state grids and stacks, zonal statistics, control-point tables, the
// initial state and the accessors through which the application wires it to the other
// sub-models. The per-sub-step column pass and the runoff concentration build on this.
//
// Layout of the column state (for the column solver). L = LayerCount(). All stacks are
// registered in the GridTable as [row][column][level] with levels 0..L; level k (1..L) is
// soil layer k counted from the surface, level 0 the surface:
//   "theta"            volumetric water content; level 0 holds theta_sat of layer 1
//   "hydraulic_heads"  hydraulic head (m); level 0 the surface elevation
//   "geodetic_heads"   elevation of the bottom of layer k; level 0 the surface elevation
//   "q_down"           flux through the bottom of layer k (m/s, negative downward)
//   "Soil_Temperature_Stack", "Soil_SE_Stack" (heat on) temperature per layer
// The stacks hold the rows of the process's band (FirstRow()..LastRow()); a cell's column
// is the contiguous array stack[r][c][0..L]. "groundwater_distance" (negative below the
// surface) and "ponding_storage" are held over the halo band on processes other than rank 0
// and over all rows on rank 0, "groundwater_level" and "Theta_in_GWLEVEL" over the band.
// Layer parameters come from the cell's SoilTableEntry ("soil_types" value): thickness,
// theta_sat and the retention look-ups per layer 1..L.

#include <mpi.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/river_link.h"
#include "framework/statistics_registry.h"
#include "framework/submodel_context.h"
#include "framework/teilmodellklasse.h"
#include "framework/zonalstatistic.h"
#include "snow/column_layer_state.h"
#include "snow/snow_percolation.h"
#include "soil/column_heat.h"
#include "soil/column_solver.h"
#include "tables/layer_heat.h"
#include "soil/control_point_buffer.h"
#include "soil/soil_column.h"
#include "soil/soil_tracer.h"
#include "soil/subbasin_parameters.h"
#include "soil/subbasin_river_record.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

class RiverLink;
struct RiverLinkCell;
struct IrrigationTableEntry;
class SoilTableEntry;
class ColumnWork;
class StorageSectionReader;

// The border-exchange lists of the domain decomposition, kept for the re-infiltration.
struct SoilRiverLinkLists {
  const std::vector<std::unique_ptr<RiverLink>>* links = nullptr;
  const std::vector<std::vector<RiverLinkCell>>* sendLists = nullptr;
  const std::vector<std::vector<RiverLinkCell>>* receiveLists = nullptr;
};

// Runoff per flow component (0 water, 1.. tracers) and sub-basin (1..n).
using RunoffArray = std::vector<std::vector<double>>;
// Flow-travel-time zones per flow component, sub-basin (1..n) and zone (0..maxzeit).
using FlowZoneArray = std::vector<std::vector<std::vector<ZoneRecord>>>;
// Rounding residues of n, sx and RelCellSum per zone record (three per zone).
using FlowZoneResidues = std::vector<std::vector<std::vector<double>>>;

// Appends, per flow component and sub-basin 1..n, the zone records with the rounding residues of
// their compensated sums after the label (other readers skip it) and the two storage outflows,
// with 17 significant digits: a warm start continues with exactly the sums of the run that goes on.
void AppendFlowTimeZoneState(std::string& text, const FlowZoneArray& directRunoff, const FlowZoneArray& interflow,
                             const FlowZoneResidues& residueQD, const FlowZoneResidues& residueQI,
                             const std::vector<double>& maxzeit, const RunoffArray& QDd, const RunoffArray& QIi, int n);

// Reads back what AppendFlowTimeZoneState wrote, from the component line of flow component 0 on:
// the component, sub-basin and zone counts must be the current run's, the zone records and
// storage outflows finite and, where they count water, cells or area, not negative (FATAL 71
// naming the storage file, section and line).
void ReadFlowTimeZoneState(StorageSectionReader& in, int tracerCount, FlowZoneArray& directRunoff,
                           FlowZoneArray& interflow, FlowZoneResidues& residueQD, FlowZoneResidues& residueQI,
                           const std::vector<double>& maxzeit, RunoffArray& QDd, RunoffArray& QIi, int n);

// The flow-travel-time zone of a cell whose water needs `seconds` to the outlet with steps of
// `stepMinutes`: ceil(seconds / 60 / stepMinutes); 0 for a time that is not positive.
int FlowTimeZone(double seconds, double stepMinutes);
// Weight of the old outflow of a linear storage with coefficient `k` (min) over `dt` min.
double StorageRecession(double dt, double k);
// Fraction of a radioactive tracer left after one sub-step.
double DecayFactor(double stepMinutes, int substeps, double halfLifeDays);

// Pre-spin-up of the soil temperatures: the bulk conductivity of a layer of porosity
// `thetaSat`, water content `theta` and dry conductivity with the pore water's conductivity
// `lambda`; the temperature at the top of the permafrost; and the first layer whose lower
// boundary lies 1 m or more below the surface (the last one when the layers end above).
double BulkConductivity(double thetaSat, double theta, double dryConductivity, double lambda);
double TemperatureAtTopOfPermafrost(double kThawed, double kFrozen, double nThawing, double nFreezing,
                                    double thawingDegreeDays, double freezingDegreeDays, double years);
int OneMetreLayer(const SoilTableEntry& soil, int layerCount);
// Start value of a tracer in a layer: the soil value above the groundwater layer, the
// groundwater value from it down; an amount per area (times 1000·θ·thickness) unless the
// tracer is held as a concentration.
double TracerStartValue(bool evaporating, bool belowTable, double soilini, double gwini, double theta,
                        double thickness);
// Concentration of a layer's tracer value (the value itself for a concentration), capped at
// maxConc when that is positive.
double TracerTableConcentration(bool evaporating, double maxConc, double storage, double theta, double thickness);

// Whether a lake cell starts saturated with its groundwater at the surface: always on a cold
// start; on a warm start only when its pond holds more than 1 mm (method 1) or 0.3 mm (method 2).
bool LakeCellStartsSaturated(int method, int storageMode, double ponding);

// MPI user operation over zone records: sums n and RelCellSum, zeroes sx, keeps the rest.
extern "C" void FlowTimeZoneSumOp(void* in, void* inout, int* count, MPI_Datatype* type);

// Collective. Sums the cell weights (n, RelCellSum) of the direct-runoff zones 1..n of every
// process into every process's zones and copies them to the interflow zones.
void AllreduceFlowTimeZoneWeights(std::vector<std::vector<ZoneRecord>>& directRunoff,
                                  std::vector<std::vector<ZoneRecord>>& interflow, int n);

// The [heat_transfer] parameters with their values in force when the section does not give them.
struct SoilHeatParameters {
  double dTModLowBoundBase = 12, dTModLapseRate = -0.007, dTModCDrySoil = 800, dTModRhoDrySoil = 1500,
         dTModLamDrySoil = 0.58, dTModKmin = 1e-10, dTModLamWat = 0.5562, dTModLamIce = 2.33, dTModCWater = 4187,
         dTModCIce20 = 1940, dTModCIce0 = 2090, dTModLatHeat = 334000, dTModRhoWater = 1000, dTModFactor = 1.22,
         dTModSEForStat = 0.5, dTModShortestStep = 60, dTModLongestStep = 1800, dTModNFactorFreezing = 1,
         dTModNFactorThawing = 1;
};

// Glacier share of one sub-basin, in cells.
struct SubbasinGlacierRecord {
  bool glacierised = false;
  double glacierArea = 0;
  double nonGlacierArea = 0;
};

// Fills soil-table entries 1..count with the [heat_transfer] values where a layer or the
// type gives none, and builds every layer's freezing tables with dTModFactor.
void CompleteThermalSoilParameters(std::vector<SoilTableEntry>& soilTable, const SoilHeatParameters& heat);

// The statistics file of soil water moved by glacier resizing: "_immo" inserted before the
// last "." of the file name (not of a directory), or appended when the name has none.
std::string ImmobilisedWaterStatisticsName(const std::string& sb2Name);
// The statistics file of the groundwater storage: "_storage" inserted into the recharge (GWN)
// file's name in the same way.
std::string GroundwaterStorageStatisticsName(const std::string& gwnName);

// A computed cell of the soil model's column pass between sub-steps: where it lies, what the
// pass's set-up found for it (kept as the first step found them), and what its column carries
// from one sub-step to the next: the results a cell wholly under glacier keeps from the last
// step it was computed, and the pack's water that the sub-steps of a time step share.
struct ColumnSlot {
  int row = 0, column = 0;
  int haloColumn = -1;  // ColumnCell::haloColumn
  int zoneIndex = 1;
  const SoilTableEntry* soil = nullptr;
  double snowRunoffFraction = 0, kelsqlatInverse = 0, qbReduction = 0, drainageDensity = 0;
  double tanBeta = 1, drainageDistance = 0, permafrostThawDepth = kColumnNodata;
  // Per land-use layer 1 .. V, the entry of the cell's land use in the stress parameters; 0 none.
  std::array<std::uint32_t, kMaxVegetationLayers + 1> landuse{};
  double sb1 = 0, meanThetaInRootZone = 0, sb2 = 0, rootDepthMm = 0;
  double gwStorageCoefficient = kColumnNodata, etr2etp = 1, surfaceInfiltration = 0;
  double snowStepInput = 0, snowStepStanding = 0, snowSurfaceInput = 0;
};

class unsatzonmodellklasse : public teilmodellklasse {
 public:
  // Statistics lines of "[unsatzon_model]" in file order.
  enum StatLine {
    kQdrainStat,
    kGwstandStat,
    kGwnStat,
    kSb1Stat,
    kSb2Stat,
    kRootStat,
    kInfexStat,
    kPondStat,
    kQdStat,
    kQiStat,
    kQbStat,
    kQgStat,
    kGwinStat,
    kGwexStat,
    kMacroStat,
    kInfiltStat,
    kStatLineCount
  };
  // Grid and stack file lines in file order.
  enum GridLine {
    kSb1Grid,
    kSb2Grid,
    kRootGrid,
    kThetaStack,
    kHhStack,
    kHgeoStack,
    kQdownStack,
    kGwstandGrid,
    kGwthetaGrid,
    kGwnGrid,
    kGwlevelGrid,
    kQdrainGrid,
    kSatGrid,
    kInfexGrid,
    kQdGrid,
    kQiGrid,
    kDeltaGwGrid,
    kGwinGrid,
    kGwexGrid,
    kPondGrid,
    kUpriseGrid,
    kPercolGrid,
    kMacroGrid,
    kIrrigGrid,
    kGridLineCount
  };
  // Control-point tables in the order of their file-name lines.
  enum ControlTable {
    kQbottomTable,
    kThetaTable,
    kHhydTable,
    kOtherTable,
    kEtrTable,
    kInterflowTable,
    kTemperatureTable,
    kControlTableCount
  };

  struct FileAndCode {
    std::string name;
    int code = 0;
  };

  // Builds the model from "[unsatzon_model]" and its companion sections. Failures after the
  // base part are logged and their code left in `errorCode` (103 for anything but an int
  // code); failures of the base part are thrown.
  unsatzonmodellklasse(int& errorCode, const SubmodelContext& context, int substepCount,
                       StatisticsRegistryEntry* registry, int registrySize,
                       const std::vector<IrrigationTableEntry>* irrigationTable, SoilRiverLinkLists riverLinks);
  ~unsatzonmodellklasse() override;

  // --- set-up after all sub-models exist, the step and the end of the run ---------------------
  void InitTracers(int& errorCode, int count, TracerTable* table, StatisticsRegistryEntry* registry,
                   int registrySize) override;
  int FreeTracers() override;
  int RunTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) override;
  void CopyMasterCellResults();
  // Puts the table of "GWTableExtern" into every column of the band; the water moved goes to
  // "Balance" (mm).
  void ApplyExternalGroundwaterTable();
  void BuildFlowTimeZones();
  void BeginTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year);
  void EndTimeStep();
  void WriteStorageSection(bool append);
  // True once this run has written its section (the storage file is this run's).
  bool StorageSectionWritten() const { return storageSectionWritten; }
  void ReadStorageSection();
  // `where` names the storage file, the section and the line of the stored value.
  void CheckStorageValue(double stored, double value, const std::string& label, const std::string& where);
  [[noreturn]] void ReportStorageMismatch(const std::string& label, double current, double stored,
                                          const std::string& where);
  // Appends the buffered rows (value columns first..last) to `path` and empties the buffer.
  void AppendBufferedTable(std::FILE* unused, const std::string& path, ControlPointBuffer& buffer, int first, int last);
  void FlushBuffers();
  void FinishRun(bool append);
  // The section as FinishRun writes it, with the model kept: a state written during the run.
  void WriteStateSection(bool append);
  // The storage file of this process: the configured name with "_<rank>".
  std::string StorageFilePath(bool writing) const;
  bool storageSectionWritten = false;

  // --- heat transfer (unsatzon_model_heat.cpp) and its pre-spin-up (unsatzon_model_prespinup.cpp)
  // The temperature-only step of the pre-spin-up: degree days and the mean air temperature.
  void PreSpinUpStep(std::int64_t hour);
  // The start profile from the degree days (TTOP), written as grids and a stack file.
  void FinishPreSpinUp();
  std::int64_t preSpinUpStepsOfDay = 0, preSpinUpSteps = 0;

  // Runoff concentration state (filled by BuildFlowTimeZones and the step).
  std::vector<double> maxzeit;
  FlowZoneArray zoneFZT_QD, zoneFZT_QI;
  FlowZoneResidues residueQD, residueQI;
  RunoffArray QDd, QIi;
  // Base flow of the step per sub-basin (also when its statistic is off), with residues.
  std::vector<ZoneRecord> baseflowSums;
  std::vector<double> baseflowResidues;
  std::int64_t stepHour = 0, stepDay = 0, stepMonth = 0, stepYear = 0;

  // --- accessors and wiring ---------------------------------------------------------------------
  void SetSubstepCount(int count) override { substepCount = count; }
  const std::string* GetStorageFileName() const;
  int GetStorageMode() const { return moduleFlag ? storageMode : 0; }
  const std::vector<double>* GetInterflowStorageCoefficients() const;
  const std::vector<double>* GetDirectRunoffStorageCoefficients() const;
  // The runoff arrays; fatal (57) on a switched-on model before the tracer set-up made them.
  RunoffArray* GetTotalRunoff();
  RunoffArray* GetDirectRunoff();
  RunoffArray* GetInterflow();
  RunoffArray* GetBaseflow();
  SubbasinRiverRecord* GetRiverRecords();
  // Own cells whose river takes up groundwater: surface water interaction 1 or more, and
  // "river_depth", "river_width" and "kolmation" above 0 (0 before the river part is set up).
  long CountGroundwaterOutletCells() const;
  // Tracers 1..count of the set-up (entry 0 stays empty).
  const std::vector<SoilTracer>& Tracers() const { return soilTracers; }
  void SetSurfaceRoutingActive(bool active) { surfaceRoutingActive = active; }
  // With surface routing the direct runoff of a sub-step is booked after the routing: only the
  // water that reached the river leaves, the rest stays on the surface for the next sub-step.
  void BookRoutedDirectRunoff();
  void SetGroundwaterActive(bool active) { groundwaterActive = active; }
  // A grid whose write code asks for output while the model does not make it (`why` says what
  // it needs) is refused naming the control file's line: it would otherwise never be written.
  void RefuseUnmadeGrid(GridLine line, const char* why) const;
  // Binds the water input: the first existing of "snowcover_outflow", "throughfall0",
  // "precipitation" when the interception runs first, else of "throughfall0",
  // "snowcover_outflow", "precipitation"; none: code 33. Later calls only store the flag.
  void SelectWaterInputGrid(bool interceptionFirst);
  void SetDumpOptions(bool dumpMode, bool closeAfterDump, bool repairAfterDump, long maxDumpFiles);
  // "Max_Pumping": the water (mm) that irrigation may pump from each own cell, the drainable
  // water from the water-table layer down to the second-deepest layer. Called after the set-up
  // and after every step's sub-steps; nothing without irrigation.
  void ComputeMaxPumping();
  bool IsHeatTransferActive() const { return moduleFlag != 0 && heatSwitch > 0; }
  bool IsLayeredSnowActive() const { return moduleFlag != 0 && layeredSnowSwitch > 0; }
  // With layered snow the water reaching the soil surface (what left the pack and the rain) is
  // put into the water input grid before silting-up splits it, and the column pass then takes
  // the grid as silting-up left it. Called between the snow step and the silting-up step.
  void HandLayeredSnowInputToSiltingUp();
  std::vector<SoilTableEntry>* GetSnowTypes() { return moduleFlag != 0 ? snowTypes : nullptr; }
  // The layer state of the band's columns, which the snow model changes through AddSnow.
  ColumnLayerState* GetLayerState() { return moduleFlag != 0 ? &layerState : nullptr; }
  double GetFreshSnowTemperatureOffset() const { return moduleFlag != 0 ? dTOffsetFreshSnow : 0.0; }
  // The heat constants of [heat_transfer] with which a layer's heat is counted (LayerHeat).
  LayerHeatConstants GetLayerHeatConstants() const {
    return {heat.dTModCWater, heat.dTModCIce0, heat.dTModCIce20, heat.dTModLatHeat};
  }

  // --- heat book of the run (unsatzon_model_heat_book.cpp) -------------------------------------
  // The terms the columns book per cell (J/m², summed from StartHeatBook on): heat let in at the
  // surface and at the lower boundary by the heat steps, the heat they refused to let into soil
  // under a snow pack, the heat of the water that left the snow pack, and the heat of the water
  // the water steps moved, booked where it moved; on a cold start the heat the first step's starting
  // temperature profiles of the soil and the snow gave the layers; and the heat the soil of a
  // cell wholly under glacier, which no column step computes, gained by taking the profile of
  // its nearest computed cell; and the heat the layers of a response unit's member cell, which no
  // column step computes either, gained by taking its master cell's state.
  enum HeatTerm {
    // The terms a column's time step books, added by the layer state (CloseStep).
    kHeatSurface = ColumnLayerState::kStepSurface,
    kHeatLower = ColumnLayerState::kStepLower,
    kHeatRefused = ColumnLayerState::kStepRefused,
    kHeatPackOutflow = ColumnLayerState::kStepPackOutflow,
    kHeatWaterMoved = ColumnLayerState::kStepWaterMoved,
    kHeatStartProfile = ColumnLayerState::kStepTerms,
    kHeatUnderGlacier,
    kHeatFromMaster,
    kHeatTerms
  };
  // From this call on (heat transfer on) the columns keep their heat book.
  void StartHeatBook();
  // Hands the sums of the river-link cells that a process computed for another to the process
  // whose band holds them. Collective; before HeatBookJ is read at the end of the run.
  void GatherLinkCellHeatBook();
  double HeatBookJ(HeatTerm term, int r, int c) const;
  // The heat (J/m², LayerHeat) the snow and soil layers of cell (r, c) hold as the stacks hold
  // them; 0 for a cell the model does not compute or without heat transfer.
  double HeldHeatJ(int r, int c) const;
  // Tests only: the stand-ins of the column step's processes (empty in a run) and the heat
  // context the column pass hands the heat functions, so that a test can wrap a process.
  ColumnStandIns& ColumnStandInsForTests() { return columnSettings.processes.standIns; }
  const ColumnHeatContext& HeatContextForTests() const { return heatContext; }

  // --- water balance of the run (unsatzon_model_balance.cpp) ------------------------------------
  // Water in the profile of cell (r, c), mm over the cell's soil part (as the "SB_2_grid" value);
  // 0 for a cell the model does not compute.
  double ProfileWaterMm(int r, int c) const;
  // Water of the groundwater (the groundwater layer and the layers below it) of cell (r, c), mm
  // over the cell's soil part; 0 for a cell the model does not compute.
  double GroundwaterStorageMm(int r, int c) const;
  // With layered snow the pack is the layers: `mm` becomes their water (solid and liquid) as the
  // end of a step sums it into the snow model's grids. False where the cell keeps no layers.
  bool SnowLayerWaterMm(int r, int c, double& mm) const;
  // Runoff on its way to a sub-basin's outlet: `cellMm` + `cellMmResidue` what this process
  // holds in the flow-time zones beyond the first, in mm over one cell (not yet m3, so that the
  // processes' parts add up to the same whatever the split); `mm` (rank 0) what the two linear
  // storages hold, over the sub-basin.
  struct RunoffInTransit {
    int code = 0;
    double cellMm = 0.0, cellMmResidue = 0.0, mm = 0.0;
  };
  std::vector<RunoffInTransit> RunoffInTransitOfProcess() const;
  // Rank 0: the total runoff of the step that ended per sub-basin, mm over the sub-basin.
  std::vector<std::pair<int, double>> StepRunoffMm() const;
  // From this call on, the columns sum the water they give to groundwater flow (mm, negative
  // what they take from it); after ReduceGroundwaterExchange (collective: every cell is summed
  // by the one process that computed it) GroundwaterTakenMm(r, c) is that sum of a cell.
  void SumGroundwaterExchange();
  void ReduceGroundwaterExchange();
  double GroundwaterTakenMm(int r, int c) const;
  std::vector<double> groundwaterTakenMm, groundwaterTakenTotal;  // full grid, row-major

  // --- river records --------------------------------------------------------------------------
  // Makes the zero-filled records 0..n when the groundwater flow model is on.
  void CreateRiverRecords();
  void BroadcastRiverRecords();
  void AccumulateRiverRecordSubstep();
  void ReduceRiverRecords();

  // Reads the soil model's part of the lake section and prepares the lake cells.
  void ReadLakeModel(const std::string& section);
  int lakeModelSwitch = 0, lakeInitMethod = 0;

  // --- river part of the set-up and re-infiltration across processes (unsatzon_model_river.cpp,
  // unsatzon_model_reinfiltration.cpp) ----------------------------------------------------------
  // Binds the river grids, registers "river_infiltration" and "river_exfiltration" and creates
  // their statistics; nothing without groundwater flow.
  void SetUpRiverPart(StatisticsRegistryEntry* registry, int registrySize);
  // The set-up of the ordered re-infiltration along river links (interaction value 2): the
  // halo row of every grid and stack of the cell state for the other processes' link cells (none
  // without such cells), the buffers, and one exchange pair.
  // Collective. Returns the doubles of one packed cell (0 below interaction value 2).
  std::int64_t prepareMPIReinfiltration();
  // The column pass's cells and the heat context, built once every sub-model and the river-link
  // halo exist: the application calls it at the end of its set-up, so that the first step costs
  // what any later one does; the first step calls it itself where nobody did.
  void PrepareFirstStep();
  int allocateGridElementsInRow0(GridMatrix grid, int n);
  int allocateStackElementsInRow0(StackMatrix stack, int n, int m);
  std::int64_t PackCellState(int row, int column, double* buffer, std::int64_t position) const;
  std::int64_t UnpackCellState(int row, int column, const double* buffer, std::int64_t position);
  std::int64_t PackCellList(const std::vector<RiverLinkCell>& list, double* buffer, std::int64_t position) const;
  // Fatal when the own band's link cells and the own links' cells in it differ in number.
  void CheckOwnLinkCells(const char* stage) const;
  void ExchangeHaloBeforeStep();
  void ExchangeHaloAfterStep();
  // True once the exchange runs every sub-step.
  bool HaloExchangeActive() const { return cellStateSize > 0; }
  int HaloWidth() const { return haloWidth; }
  std::int64_t CellStateSize() const { return cellStateSize; }
  // The link cells this process computes, in pass order (halo column k the k-th of them).
  const std::vector<RiverLinkCell>& HaloCells() const { return haloCells; }
  // Where the pass reads and writes halo column k: a cell of the own band in its own row,
  // another process's cell in the halo row (row 0) at its slot there.
  std::pair<int, int> HaloCellPlace(int k) const {
    const RiverLinkCell& cell = haloCells[static_cast<std::size_t>(k)];
    const int slot = haloSlots[static_cast<std::size_t>(k)];
    return slot < 0 ? std::pair<int, int>{cell.row, cell.column} : std::pair<int, int>{0, slot};
  }

  // --- set-up results read by the step and the tests --------------------------------------------
  int LayerCount() const { return layerCount; }
  int LanduseLayerCount() const { return landuseLayers; }
  int SubbasinCount() const { return zoneCount; }
  const SubbasinParameters& Subbasins() const { return subbasins; }
  const SoilHeatParameters& HeatParameters() const { return heat; }
  double MaxError() const { return maxError; }
  double MaxIterations() const { return maxIterations; }
  double ReducedKsat() const { return reducedKsat; }
  const std::string& OptionsText() const { return optionsText; }
  int GroundwaterLayerOfColdStart() const;
  const std::vector<SubbasinGlacierRecord>& GlacierRecords() const { return glacierRecords; }
  const std::vector<ControlPointBuffer>& ControlBuffers() const { return controlBuffers; }
  const zonalstatistic* Statistic(const std::string& fileName) const;
  int StatisticCount() const { return static_cast<int>(statistics.size()); }
  // True for a cell of a held row within its active columns, inside the zone grid and owned
  // by this process ("MPIRegions", when it exists, holds this process's rank).
  bool IsOwnCell(int r, int c) const;

  // Settings of the sections (public like the other sub-models' settings).
  int surfaceWaterInteraction = 0;
  int pondSwitch = 0, drainageSwitch = 0, claySwitch = 0;
  double kSatClay = 0, iniGwLevel = 0;
  std::array<FileAndCode, kStatLineCount> statFiles;
  std::array<FileAndCode, kGridLineCount> gridFiles;
  std::array<std::string, kGridLineCount> gridWritePlaces;  // file and line of each write code
  int controlRow = 0, controlColumn = 0;
  std::array<std::string, kControlTableCount> controlFileNames;
  int storageMode = 0;
  std::string storageFileName;
  double dParameterMinStep = 0;
  FileAndCode substepStatFile, substepGridFile;
  int heatSwitch = 0, heatMethod = 0;
  SoilHeatParameters heat;
  FileAndCode thawStatFile, temperatureStackFile, thawDepthGridFile, seStackFile;
  double maxError = 1e-5, maxIterations = 100;
  double reducedKsat = 1e-9;
  std::string optionsText;
  bool interceptionFirst = false;
  bool surfaceRoutingActive = false, groundwaterActive = false;
  bool dumpMode = false, closeAfterDump = false, repairAfterDump = false;
  long maxDumpFiles = 0;
  // Implausible events of this process so far (shared by the threads of the column pass).
  std::atomic<std::int64_t> dumpCounter{0};
  // Set by the first event that stops the run: later events of the pass write no file and no entry.
  std::atomic<bool> closeRaised{false};
  int layeredSnowSwitch = 0;
  std::vector<SoilTableEntry>* snowTypes = nullptr;
  double dTOffsetFreshSnow = 0;
  // [LayeredSnowModel]: the method and the two density values are kept without further use.
  int layeredSnowMethod = 0;
  double dLayeredSnowMaxDensity[2] = {0, 0};
  double dDrainageDensitiySnow = 0, dWaterHoldingCapacity = 0.1, dSEeffectiveness = 0, dSEeffectivenessSoil = 1.0;
  // Snow-layer stacks and grid in the order of their lines in [LayeredSnowModel].
  enum SnowGridLine {
    kSwesStack,
    kSwelStack,
    kTemperSnowStack,
    kThetaSnowStack,
    kHhydSnowStack,
    kHgeoSnowStack,
    kQuSnowStack,
    kThickSnowStack,
    kDensSnowStack,
    kUpperIndexSnowGrid,
    kSnowGridLineCount
  };
  std::array<FileAndCode, kSnowGridLineCount> snowGridFiles;
  // The optional last entry of [LayeredSnowModel]; no name: the grid is written nowhere.
  FileAndCode standingFrozenFile;
  int snowLayerCount = 0;  // S, the layer count of the snow types
  int nextFreeGridIndex = 0;
  bool snowTemperaturePending = false;  // the first step sets the snow temperatures
  // The layer state of the band's columns: the snow layers' ice, water, thickness, density,
  // temperature and uppermost index, and the columns' heat book. The snow model is handed it.
  ColumnLayerState layerState;
  // The registered views of layerState's snow storage (null without layered snow). A snow
  // layer's density is its water content: "SnowDensity" is the one store of both, and
  // "theta_Snow" names the same stack for output and state files.
  StackMatrix snowSolid = nullptr, snowLiquid = nullptr, snowThickness = nullptr, snowDensity = nullptr,
              snowTemperature = nullptr;
  GridMatrix upperIndexSnow = nullptr;
  // The column's own stacks of its snow layers: heads, heights and fluxes.
  StackMatrix geodeticSnow = nullptr, hydraulicSnow = nullptr, qDownSnow = nullptr;
  GridMatrix standingFrozen = nullptr;  // "standing_water_frozen", mm of the time step
  // The snow model's grids the snow column reads and writes (null when absent).
  GridMatrix surfaceTemperatureSnow = nullptr, surfaceTemperatureGlacier = nullptr, energyBalanceSnow = nullptr,
             energyBalanceGlacier = nullptr, rainFraction = nullptr, snowStorageLiquid = nullptr,
             snowStorageTotal = nullptr, meltFromSnowcover = nullptr;
  bool temperatureProfilePending = false;  // the first step computes the start temperatures
  bool etr2etpOwned = false;
  bool siltingUpDirectRunoff = false;
  bool heatFluxBoundary = false;
  bool lowerTemperatureCreated = false;

  // Bound input grids (null when absent).
  GridMatrix waterInput = nullptr;
  std::array<std::vector<GridMatrix>, 9> layerGrids;  // the per-layer families, see .cpp
  GridMatrix elevation = nullptr, soilTypes = nullptr, slopeAngle = nullptr;
  GridMatrix evaporationResistance = nullptr, albedo = nullptr, potentialEvaporation = nullptr,
             realEvaporation = nullptr;
  GridMatrix gwStorageCoeff = nullptr, gwKx = nullptr, gwKy = nullptr;
  GridMatrix maxPondingStorage = nullptr, drainageDepth = nullptr, drainageDistance = nullptr, clayDepth = nullptr;
  GridMatrix snowStorageSolid = nullptr, flowTimes = nullptr, temperature = nullptr, heatFluxLowerBoundary = nullptr;
  GridMatrix irrigationCodes = nullptr, siltingUp = nullptr, colmationFrozen = nullptr, colmationUnfrozen = nullptr,
             colmation = nullptr, glacierFraction = nullptr, glacierFractionOld = nullptr,
             permafrostThawDepth = nullptr;

  // Own state grids and stacks (also in the GridTable under their names).
  StackMatrix theta = nullptr, geodeticHeads = nullptr, hydraulicHeads = nullptr, qDown = nullptr,
              soilTemperature = nullptr, soilSE = nullptr;
  GridMatrix lowerTemperature = nullptr, groundwaterDistance = nullptr, groundwaterLevel = nullptr,
             thetaInGwLevel = nullptr, baseflow = nullptr, pondingStorage = nullptr, drainageLevel = nullptr,
             sb1 = nullptr, meanThetaRootZone = nullptr, sbLow = nullptr, sbHigh = nullptr, etr2etp = nullptr,
             maxPumping = nullptr;

 private:
  struct OwnGrid {
    int index = 0;
    GridMatrix grid = nullptr;
    StackMatrix stack = nullptr;
    int first = 0, last = 0;
    bool ownsStack = true;  // false: the stack is another entry's, seen under a second name
    bool ownsGrid = true;   // false: the grid is a view of storage held elsewhere
  };

  void Construct(StatisticsRegistryEntry* registry, int registrySize);
  // --- sections (unsatzon_model_sections.cpp) ---
  void ReadModelSection();
  void CheckControlPointAndMethod();
  std::string controlPointPlace;  // the control file's line of the control point
  void ReadSubbasinSection();
  void ReopenControlFile();
  void ReadHeatTransferSection();
  void ReadTuningSection();
  void ReadPermafrostSection();
  void ComposeOptionsText();
  // --- layered snow (unsatzon_model_layered_snow.cpp) ---
 public:
  int ReadLayeredSnowModel();
  void ReadLayeredSnowProperties();
  int SetupLayeredSnow();

 private:
  void CloseControlFileChecked();
  // Every own cell of the domain must hold values in `range` or nodata, on every level.
  StackMatrix ReadSnowStack(const std::string& fileName, bool thetaWording, StateRange range);
  // --- layered snow in the column pass (unsatzon_model_snow_column.cpp) ---
  void PrepareSnowColumns();
  void LoadSnowColumn(ColumnCell& cell);
  void StoreSnowColumn(ColumnCell& cell);

 public:
  // --- inside the parallel column pass, called by the column solver (column_processes.cpp) ---
  // The percolation through the cell's snow layers before (pass 1) and after (pass 2) the
  // iteration of an inner step.
  void PercolateSnow(ColumnCell& cell, ColumnWork& work, int pass);
  // The tracer rules at the surface and below the groundwater layer, and the tracer transport
  // of the column (unsatzon_model_column_processes.cpp).
  void ApplyTracerRule(ColumnCell& cell, ColumnWork& work, TracerRule rule);
  void TransportColumnTracers(ColumnCell& cell, ColumnWork& work);
  // Dump mode: the snapshot at the start of every inner step, and the plausibility checks with
  // the dump files, close and repair at its end; a fatal code or 0.
  void TakeColumnSnapshot(const ColumnCell& cell, const ColumnWork& work);
  int CheckColumnPlausibility(ColumnCell& cell, ColumnWork& work, int step);

 private:
  // --- grids and statistics (unsatzon_model_grids.cpp) ---
  void BindInputGrids();
  void CreateStatistics(StatisticsRegistryEntry* registry, int registrySize);
  void AddStatistic(const FileAndCode& file, int precision, const std::string& title, StatisticsRegistryEntry* registry,
                    int registrySize);
  void RegisterStateGrids();
  void RegisterOtherGrids();
  void CreateControlPointTables();
  GridMatrix NewGrid(int first, int last, bool zeroOrNodata);
  StackMatrix NewStack(int first, int last);
  // `ownsStack` false: `stack` is already registered under another name and freed with it.
  int Register(const std::string& fileName, GridMatrix grid, StackMatrix stack, int levels, const std::string& name,
               int code, int first, int last, bool ownsStack = true, bool ownsGrid = true);
  // With `range`, every own cell of the domain must hold a value in it (CheckStateGrid).
  GridMatrix ReadStateGrid(const std::string& fileName, int first, int last, bool withHalo,
                           const StateRange* range = nullptr);
  // With `range`, levels 1..layerCount of every own cell must hold a value in it, or in
  // the range `rangeAt` gives the cell's layer.
  StackMatrix ReadStateStack(const std::string& fileName, const StateRange* range = nullptr,
                             const std::function<StateRange(int, int, int)>& rangeAt = nullptr);
  // theta_res .. theta_sat of the cell's soil in layer k (any finite value without a soil).
  StateRange WaterContentRange(int r, int c, int k) const;
  // --- initial state (unsatzon_model_initial_state.cpp) ---
  void InitialiseColumns();
  void InitialiseLowerTemperature();
  void InitialiseIrrigationGrids();
  void InitialiseDrainageLevel();
  void BuildGlacierRecords();
  void LogStartSoilWater();
  const SoilTableEntry* SoilOf(int r, int c) const;

  RunoffArray* CheckedRunoff(RunoffArray& array, const char* name);
  // --- heat transfer (unsatzon_model_heat.cpp) ---
  bool HeatStepsOn() const { return heatSwitch > 0 && heatMethod > 0 && soilTemperature; }
  void PrepareHeatContext();
  void UpdateHeatContext(std::int64_t day, std::int64_t month, std::int64_t year);
  void InitialiseTemperatureProfile();
  // First step of a run whose snow layers were not read: the upper snow index from the layers'
  // ice and the layers' temperatures between the air and the top of the soil.
  void InitialiseSnowTemperatures();
  // After the column pass and the border exchange, before the master cells' results go out
  // (unsatzon_model_glacier_heat.cpp).
  void SetGlacierCellTemperatures();
  // --- the step (unsatzon_model_step.cpp) ---
  void PrepareColumnPass();
  // The column pass of a sub-step: each computed cell's record filled, solved and written back
  // in one go by the thread of its row.
  void RunColumnPass(const ColumnPassDate& date);
  void FillColumnCell(ColumnCell& cell, const ColumnSlot& slot);
  void WriteBackColumnCell(ColumnCell& cell);
  // Adds the heat book of a computed cell to its sums.
  void BookColumnHeat(const ColumnCell& cell);
  // The cold start's temperature profiles (the soil's from the air and the lower boundary, the
  // pack's from the air and the top soil), set in the first step, booked as the heat they gave.
  void InitialiseTemperaturesBooked();
  // The heat (J/m², LayerHeat) the soil layers of own cell (r, c) hold; 0 without a soil.
  double SoilLayersHeatJ(int r, int c) const;
  // The snow type's heat as HeldHeatJ counts it, set up by StartHeatBook: the percolation's
  // parameters are first set by the column pass, after the heat held at the start is taken.
  SnowPercolationParameters snowHeatParameters;
  // The kHeatTerms sums of cell (r, c) of the band in layerState's book.
  double* HeatBookOf(int r, int c) { return layerState.HeatTerms(layerState.Column(r, c)); }
  bool KeepsHeatBook() const { return layerState.KeepsHeatBook(); }
  void BookCells();
  void AppendControlRows();
  void ExchangeMasterResults();
  std::vector<GridMatrix> MasterResultGrids() const;
  // Stacks with their level count (soil stacks L + 1, snow stacks S + 1).
  std::vector<std::pair<StackMatrix, int>> MasterResultStacks() const;
  void FindStatistics();
  void AllocateRunoffArrays();
  void ComputeStartRunoff();
  // --- tracers (unsatzon_model_tracers.cpp) ---
  void SetUpSoilTracer(int t, StatisticsRegistryEntry* registry, int registrySize);
  void ComputeTableConcentrations();
  // The concentration of the top layer, which the stack's companion grid holds after a step.
  static double TopLayerConcentration(bool evaporating, double amount, double theta, double thickness) {
    return evaporating ? amount : (theta > 0.0001 ? amount / (1000 * theta * thickness) : 99999.0);
  }
  void AppendTracerPointRows();
  // Tracer runoff (unsatzon_model_tracer_runoff.cpp): the cell's tracer share of the direct
  // runoff, interflow and base flow of the step, the sums of the step, the tracer storages
  // of sub-basin i (rank 0) and the tracer rows and grids at the end of the step.
  void BookTracerCell(int r, int c, int z, int t, double A, double w);
  void ResetTracerSums();
  void ReduceTracerSums();
  void RouteTracerRunoff(std::size_t i, double oldQDd, double oldQIi, double wD, double wI);
  void EndTracerStep();
  void FreeSoilTracers();
  void ReleaseOwnGrid(int index);
  // The soil model's own processes of the column pass (unsatzon_model_column_processes.cpp).
  void AttachColumnProcesses();
  bool ControlPointIsOwn() const;
  void WriteModuleLogLine(int rank, const std::string& text);
  std::string ModuleLogName(int rank) const;

  struct StepStatistics {
    zonalstatistic *sb1 = nullptr, *sb2 = nullptr, *immo = nullptr, *root = nullptr, *infex = nullptr, *gwn = nullptr,
                   *macro = nullptr, *substeps = nullptr, *infilt = nullptr, *gwstand = nullptr, *qb = nullptr,
                   *gwin = nullptr, *gwex = nullptr, *pond = nullptr, *qdrain = nullptr, *thaw = nullptr, *qd = nullptr,
                   *qi = nullptr, *qg = nullptr, *gwStorage = nullptr;
  } stat;
  // Column pass storage, sized at the first step: a slot per computed cell, in pass order, row
  // by row. The column record itself (over a kilobyte) lives only while its cell is computed.
  std::vector<ColumnSlot> columnSlots;
  std::vector<int> cellRowBegin;
  // Iteration notes of the pass per thread, in the order each thread met them.
  std::vector<std::vector<ColumnPassNote>> threadNotes;
  std::vector<double> controlEtr, controlInterflow;
  // The stress parameters of each land-use table entry, which the column records point to.
  std::vector<VegetationParameters> vegetationParameters;
  ColumnSettings columnSettings;
  ColumnHeatContext heatContext;
  // The pre-spin-up's grids: freezing and thawing degree days, daily and annual temperature sums.
  std::array<GridMatrix, 4> preSpinUpGrids{};
  std::array<int, 4> preSpinUpIndex{};
  std::array<bool, 4> preSpinUpOwned{};
  std::vector<double> masterValues;  // per response unit, the master cell's results
  std::size_t masterStride = 0;
  // A cell wholly under glacier and the cell whose profile it takes (row 0: none found);
  // `remoteSlot` >= 0 when another process computes that cell.
  struct GlacierProfileSource {
    int row, column, sourceRow, sourceColumn, remoteSlot;
  };
  std::vector<GlacierProfileSource> glacierTargets;
  std::vector<unsigned char> glacierSearchMarks;  // per cell of the grid, row-major
  std::vector<int> glacierRequests;
  std::vector<double> glacierProfiles;
  bool tracersReady = false;
  bool firstStepDone = false;
  // A cold start's groundwater grids follow the start's own rule: its first step measures the
  // groundwater move from the table the column's water shows (see ColumnSettings).
  bool coldStartTablePending = false;
  std::vector<SoilTableEntry> snowTypeTable;
  bool snowInputPending = false;
  bool snowInputInGrid = false;  // the step's snow and rain input is in the water input grid  // the next column pass
                                 // takes the water leaving the snow pack
  // Named grids the step reads and writes (null when absent).
  struct StepGrids {
    GridMatrix directflow = nullptr, interflow = nullptr, macro = nullptr, recharge = nullptr, percolation = nullptr,
               uprise = nullptr, infex = nullptr, infilt = nullptr, sb2 = nullptr, root = nullptr, substeps = nullptr,
               drainage = nullptr, riverIn = nullptr, riverEx = nullptr, irrigation = nullptr, saturation = nullptr,
               qDownGrid = nullptr, qDownExt = nullptr, relCellArea = nullptr, thawDepth = nullptr, hruGrid = nullptr,
               masterGrid = nullptr;
  } sg;

  const std::vector<IrrigationTableEntry>* irrigationTable = nullptr;
  SoilRiverLinkLists riverLinkLists;
  int layerCount = 0;
  int landuseLayers = 1;
  int haloFirstRow = 0, haloLastRow = 0;
  int allFirst = 0, allLast = 0;          // rows 1..nrows on rank 0, else the band
  int allHaloFirst = 0, allHaloLast = 0;  // rows 1..nrows on rank 0, else the halo band
  SubbasinParameters subbasins;
  std::vector<std::vector<ZoneRecord>> zoneRecords;
  std::vector<std::unique_ptr<zonalstatistic>> statistics;
  std::vector<ControlPointBuffer> controlBuffers;
  std::vector<SubbasinGlacierRecord> glacierRecords;
  std::vector<OwnGrid> ownGrids;
  RunoffArray QD, QI, QBb, Qg;
  std::vector<SubbasinRiverRecord> riverRecords;
  std::vector<SoilTracer> soilTracers;
  std::vector<ZoneRecord> rankedZones;
  std::vector<int> rankedCodes;

  // River grids of the column (null when absent) and the views of the river records.
  GridMatrix riverDepth = nullptr, riverWidth = nullptr, riverLinks = nullptr, riverColmation = nullptr,
             lakeCodes = nullptr, aquiferThickness = nullptr;
  std::vector<RiverRecordView> riverViews;

  // Re-infiltration across processes: one entry per grid or stack of a packed cell, in message
  // order (a grid bound twice appears twice).
  struct HaloItem {
    GridMatrix grid = nullptr;
    StackMatrix stack = nullptr;
    int doubles = 1;
  };
  std::vector<HaloItem> CollectHaloItems() const;
  // Sends every non-empty buffer of `sendTo` to the process of its index and fills every
  // non-empty buffer of `receiveFrom` from the process of its index; a message of another
  // length is fatal.
  void CheckedExchange(std::vector<std::vector<double>>& sendTo, std::vector<std::vector<double>>& receiveFrom,
                       const char* stage);
  std::vector<HaloItem> haloItems;
  std::vector<std::unique_ptr<double[]>> haloRowData;
  std::vector<std::unique_ptr<double*[]>> haloRowPointers;
  std::vector<RiverLinkCell> haloCells;  // the link cells computed here, halo column k the k-th
  // Per halo column, its column in the halo row, or -1 for a cell of the own band: that one is
  // computed where it lies, so the halo row holds only other processes' cells (none at one
  // process, where no halo row is allocated).
  std::vector<int> haloSlots;
  int haloWidth = 0, haloRowWidth = 0, haloGridCount = 0, haloStackCount = 0;
  std::int64_t cellStateSize = 0;
  std::vector<std::vector<double>> haloSendBuffers, haloReceiveBuffers;
};

}  // namespace kalmo

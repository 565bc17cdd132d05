#pragma once
// The surface-routing sub-model "[SurfaceRoutingModel]": moves the ponded surface water
// (the soil model's direct runoff) from cell to cell during the sub-steps of a model step;
// water reaching a river cell leaves the surface and is collected in "directflow" there, the
// rest stays on the surface ("SurfStorSiltingUp") for the next step. The cell kernels are in
// surface_flow_paths.h and surface_velocity.h; this class owns the grids, reads its section
// and runs the routing steps over the process's band.

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "framework/statistics_registry.h"
#include "framework/submodel_context.h"
#include "framework/teilmodellklasse.h"
#include "framework/zonalstatistic.h"
#include "lateral/surface_head_solver.h"
#include "lateral/surface_velocity.h"

namespace kalmo {

class StorageSectionReader;

using SurfaceRunoffArray = std::vector<std::vector<double>>;  // [component][subbasin]
// Flow-travel-time zones per runoff component, sub-basin (1..n) and zone (0..maxzeit).
using SurfaceFlowZones = std::vector<std::vector<std::vector<ZoneRecord>>>;

class surfaceroutingclass : public teilmodellklasse {
 public:
  // A surface water level or depth that is no longer a finite number ends the run.
  static constexpr int kNonFiniteDepthCode = 230;
  static constexpr int kStackLevels = 10;  // levels 0..10

  // Positions in `gridIndices`.
  enum OwnGrid {
    kVelocity = 0,
    kFluxes,
    kWeights,
    kHead,
    kHeadOld,
    kRoughnessX,
    kRoughnessY,
    kManning,
    kPlanCurvature,
    kQIn,
    kQOut,
    kCriticalShearStress,
    kOwnGridCount
  };

  // Reads the section and registers the grids. Failures of the section body are a FATAL
  // entry and its code in `errorCode` (103 for anything but a code); failures of the common
  // section header are thrown as int codes by the base.
  surfaceroutingclass(int& errorCode, const SubmodelContext& context, int substepCount,
                      StatisticsRegistryEntry* registry = nullptr, int registrySize = 0);
  ~surfaceroutingclass() override;

  void SetSubstepCount(int count) override;
  void InitTracers(int& errorCode, int count, TracerTable* table, StatisticsRegistryEntry* registry,
                   int registrySize) override;
  int FreeTracers() override;
  // One sub-step: the soil model's surface runoff of the sub-step ("directflow", mm) is
  // moved over the surface; what reaches a river cell is left in "directflow" there.
  int RunTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) override;
  // --- flow-travel-time zones, linear storages, total runoff (surfaceroutingclass_zones.cpp) --
  // Collective. The zones of every sub-basin from the grid "flow_times" (zone numbers), or
  // one zone without it; called by InitTracers.
  virtual void BuildFlowTimeZones();
  // Collective. Step entry: statistics reset, zones one step towards the outlet.
  virtual void BeginTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year);
  // Collective. The outlet zones drain into the linear storages on rank 0, which give the
  // total runoff; statistics rows and periodic output.
  virtual void EndTimeStep();
  // Collective. Storage section (when initialised), tracers, statistics and grids.
  virtual void FinishRun(bool fileAlreadyBegun);
  virtual void FlushBuffers();
  // The total runoff [component][subbasin] (mm per step, current on rank 0); null when off.
  virtual SurfaceRunoffArray* GetTotalRunoff();
  void DeleteModule() override;

  // --- method 6 (surfaceroutingclass_head.cpp) ------------------------------------------------
  virtual void ComputeFaceRoughness();
  // Collective (halo exchange between the two colours, agreement on a stop after a dump).
  // Returns the largest head change of the process's cells in metres.
  virtual double IterateHeads(int iteration, double dt);
  // Collective (stack halos).
  virtual void ComputeFluxesAndVelocities();

  // --- water balance of the run (surfaceroutingclass_balance.cpp) ------------------------------
  // Water on the surface of cell (r, c) in mm (0 for a cell of another process).
  double SurfaceWaterMm(int r, int c) const;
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
  // From now on every step adds, per cell, the water that flowed in from the neighbours less
  // what flowed out (mm): across a sub-basin border this is water one sub-basin hands another.
  void SumLateralFlows();
  double LateralInflowMm(int r, int c) const;

  // --- storage section (surfaceroutingclass_storage.cpp) --------------------------------------
  // Keeps the name for the end of the run; reads the section for the storage modes that ask
  // for it (not 0, 2 or 4). A missing file or section is a warning; any mismatch or short
  // section is fatal (71).
  virtual void ReadStorageSection(const std::string* name, int mode);
  void ReadStorageSection(StorageSectionReader& in);  // the lines after the section header
  virtual void WriteStorageSection(bool fileAlreadyBegun);
  // The section as FinishRun writes it, with the model kept: a state written during the run.
  void WriteStateSection(bool fileAlreadyBegun);
  std::string StorageSectionText() const;

  // Borrowed arrays of the soil model; ignored while the module is off.
  virtual void SetBaseflow(SurfaceRunoffArray* array);
  virtual void SetInterflowInput(SurfaceRunoffArray* array);
  virtual void SetDirectRunoffInput(SurfaceRunoffArray* array);
  virtual void SetDirectRunoffStorageCoefficients(const std::vector<double>* array);
  virtual void SetInterflowStorageCoefficients(const std::vector<double>* array);
  virtual void SetDumpOptions(bool dumpMode, bool closeAfterDump, bool repairAfterDump, long maxDumpFiles);

  // --- read-only views for the application and tests -------------------------------------------
  int FlowPathMethod() const { return flowPathMethod; }
  double MinSubTimeStep() const { return minSubTimeStep; }
  double MaxSubTimeStep() const { return maxSubTimeStep; }
  double ConcentrationFactor() const { return concentrationFactor; }
  double SubTimeStep() const { return subTimeStep; }
  int RoutingStepsOfLastCall() const { return routingStepsOfLastCall; }
  int GridIndex(OwnGrid k) const { return gridIndices[k]; }
  bool StorageStatisticOn() const { return statStorage && !statisticsNames[4].empty(); }
  bool TracerStorageFromSiltingUp() const { return tracerStorageFromSiltingUp; }
  bool DumpMode() const { return dumpMode; }
  long MaxDumpFiles() const { return maxDumpFiles; }
  const SurfaceRunoffArray* Baseflow() const { return QBb; }
  const SurfaceRunoffArray& StorageOutflowQD() const { return QDd; }
  const SurfaceRunoffArray& StorageOutflowQI() const { return QIi; }
  const SurfaceFlowZones& ZonesQD() const { return zoneFZT_QD; }
  const SurfaceFlowZones& ZonesQI() const { return zoneFZT_QI; }
  const std::vector<double>& MaxZeit() const { return maxzeit; }
  long long DumpCount() const { return dumpCount.load(); }
  const std::string& StorageFileName() const { return storageFileName; }

 private:
  void Construct(StatisticsRegistryEntry* registry, int registrySize);
  void ReadSection();
  void FitSubTimeStepBounds();
  void CheckLanduse();
  // Method 6: warns when cells of the basin hold river data without being river cells (collective).
  void WarnStandingCellsOfMethod6();
  void MakeStatistics(StatisticsRegistryEntry* registry, int registrySize);
  void ReadStoredVelocities();
  void MakeGrids();
  void MakeCurvature();
  void BindOrMake(OwnGrid k, const char* name, double ownValue);
  GridMatrix NewGrid(int first, int last, double ownValue, double otherValue);
  StackMatrix NewStack(int first, int last, int nodataLevels);
  void ReleaseModel();

  // --- the routing step (surfaceroutingclass_step.cpp) ------------------------------------------
  bool IsOwnCell(int r, int c) const;
  // Columns of row r that can hold own cells (the row's extent within 1..ncols); the cell
  // loops of the routing steps visit only these, in the same order.
  void OwnColumnRange(int r, int& c0, int& c1) const;
  // IsOwnCell of every cell of the band, marked once per call of the routing for its routing
  // steps' loops (the zones, extents and regions do not change within a call).
  void MarkOwnCells();
  bool MarkedOwnCell(int r, int c) const {
    return ownCellMarks[static_cast<std::size_t>(r - firstRow) * ownCellStride + static_cast<std::size_t>(c)] != 0;
  }
  int LanduseCode(int r, int c) const;
  double SubStepLength() const;
  void FillNeighbourhood(int r, int c, bool withDepths, SurfaceNeighbourhood& cell) const;
  // The elevations of the neighbourhood alone (0 outside the grid, as FillNeighbourhood gives
  // them, and no depths): all that the fluxes of a cell with laid flow paths read of it.
  void FillElevations(int r, int c, SurfaceNeighbourhood& cell) const;
  void StartSubStep();
  void SolveRows(int routingStep, int refreshStep, int day, int month, int year);
  void SolveCell(int r, int c, int routingStep, int refreshStep, int day, int month, int year);
  // The land use's roughness and the fluxes of a cell whose flow paths are laid; of the
  // neighbourhood they read the levels only.
  void SolveCellFluxes(int r, int c, const SurfaceNeighbourhood& cell, int kind, int routingStep, int refreshStep,
                       int day, int month, int year);
  void PostUpdateRows(double dt);
  void PostUpdateCell(int r, int c, double dt);
  // Smallest time a flow needs to cross one of this process's cells (1e36 when none): the
  // bound of the routing step, reduced over all processes by the sub-step.
  double GetStableTimeStep() const;
  void CopyTracerConcentrations();
  void EndSubStep();
  // Keeps a level, depth or surface runoff that is not finite as the sub-step's failure.
  void RecordNonFiniteDepth(int r, int c);
  void ExchangeHeadsAndFluxes();
  void RunRoutingStepsMethod6(double T);
  void SumSubbasinDepths(std::vector<ZoneRecord>& sums, bool clampAtZero);
  void ChainSubbasinSums(std::vector<ZoneRecord>& sums, const std::function<void()>& addOwn);
  void SumRiverInflow(double dt);
  void PostUpdateMethod6(double dt);
  void ClearSubbasinSums(int first);
  // Method 6 helpers.
  bool IsRiverCell(int r, int c) const;
  bool RiverGridsHoldData(int r, int c) const;
  bool IsHeadCell(int r, int c) const;
  bool IsValidFaceNeighbour(int r, int c, int rr, int cc) const;
  double CellSizeX(int r, int c) const;
  double CellSizeY(int r, int c) const;
  HeadCell GatherHeadCell(int r, int c, double dt) const;
  bool ReportNonFiniteHead(int r, int c, int iteration, const HeadCell& cell, const HeadSolution& s);
  void WriteHeadDump(int r, int c, int iteration, const HeadCell& cell, const HeadSolution& s) const;
  // Zones.
  int SubbasinOf(int r, int c) const;
  double CellWeight(int r, int c) const;
  int FlowTimeZoneOf(int r, int c) const;
  void AddZoneInput();
  void AppendModuleLog(const std::string& text, const char* warning, const char* warningEnd);
  void RecordFailure(int code, long cell, const std::string& message);
  void ThrowRecordedFailure();

  int constructed = 0;
  int flowPathMethod = 0;
  GridMatrix elevationGrid = nullptr;
  std::vector<GridMatrix> landuseGrids;             // 1..layers
  std::vector<GridMatrix> vegetationCoverageGrids;  // 1..layers
  int landuseLayerCount = 1;
  GridMatrix soilTypesGrid = nullptr, surfaceStorageGrid = nullptr, directflowGrid = nullptr, interflowGrid = nullptr;
  GridMatrix riverDepthGrid = nullptr, riverWidthGrid = nullptr, riverLinksGrid = nullptr;
  GridMatrix flowTimesGrid = nullptr, cellSizeXGrid = nullptr, cellSizeYGrid = nullptr;
  StackMatrix velocityStack = nullptr, fluxesStack = nullptr, weightsStack = nullptr;
  GridMatrix velocityGrid = nullptr, fluxesGrid = nullptr, weightsGrid = nullptr;
  GridMatrix headGrid = nullptr, headOldGrid = nullptr;
  GridMatrix roughnessXGrid = nullptr, roughnessYGrid = nullptr, manningCoeffGrid = nullptr;
  GridMatrix planCurvatureGrid = nullptr;
  GridMatrix qInGrid = nullptr, qOutGrid = nullptr, criticalShearStressGrid = nullptr;
  // Grid-table index of each grid above; negative (minus the index) when found, not created.
  int gridIndices[kOwnGridCount] = {};
  std::string velocityStackName, fluxesStackName;
  int velocityWriteCode = 0, fluxesWriteCode = 0;

  double subTimeStep = 0.0;
  int routingStepsOfLastCall = 0;
  int maxIterANL = 0;
  double maxErrANL = 0.0;
  int maxIterVelocity = 0;
  double maxErrVelocity = 0.0;
  double minSubTimeStep = 0.0, maxSubTimeStep = 0.0;
  double minCropRoughnessDepth = 0.0;
  double concentrationFactor = 1.0;
  int readGridsControl = 0;

  SurfaceRunoffArray* QBb = nullptr;
  const std::vector<double>* kelsqd = nullptr;
  const std::vector<double>* kelsqi = nullptr;
  SurfaceRunoffArray QDinputOwn, QDd, QIinputOwn, QIi, Qg;
  SurfaceRunoffArray* QDinput = nullptr;
  SurfaceRunoffArray* QIinput = nullptr;

  std::unique_ptr<zonalstatistic> statQD, statQI, statQB, statQG, statStorage;
  std::vector<ZoneRecord> zonesQD, zonesQI, zonesQB, zonesQG, zonesStorage;
  std::string statisticsNames[5];
  int statisticsCodes[5] = {};

  std::vector<GridMatrix> tracerConcQDGrids, tracerConcQIGrids, tracerStorageGrids;  // 1..tracers
  std::vector<int> tracerGridIndices;                                                // 1..tracers
  // Neighbour concentrations of the post-update pass, taken before it (rows of the band with
  // halo, 1..tracers).
  std::vector<GridMatrix> tracerConcentrationCopies;
  bool tracerStorageFromSiltingUp = true;

  bool dumpMode = false, closeAfterDump = false, repairAfterDump = false;
  long maxDumpFiles = 0;
  std::atomic<long long> dumpCount{0};  // non-finite heads found in dump mode, all threads
  std::atomic<bool> stopAfterDumpTaken{false};
  static constexpr int kHeadDumpValues = 55;
  // Facing fluxes and velocities taken over by river cells: 8 per cell of the band.
  std::vector<double> facingValues;

  std::vector<double> maxzeit;  // zones per sub-basin 1..n
  SurfaceFlowZones zoneFZT_QD, zoneFZT_QI;
  // Rounding residues of n, sx and RelCellSum of every zone record (three per zone): the
  // compensated sums give the same outlet zones however the cells are shared by processes.
  std::vector<std::vector<std::vector<double>>> residueQD, residueQI;
  std::vector<ZoneRecord> zonesDepthStart, zonesDepthEnd, zonesRiverInflow;  // method 6, 0..n
  std::vector<double> chainBuffer;  // running sums handed from process to process
  std::vector<unsigned char> ownCellMarks;  // MarkOwnCells: rows firstRow..lastRow, columns 0..ncols
  // The cell kind each own cell's flow paths ended with in the call's first routing step (same
  // layout as ownCellMarks); the later steps of methods 1 and 2 take it instead of the paths.
  std::vector<unsigned char> flowKinds;
  std::size_t ownCellStride = 0;
  std::vector<double> storageLoss;  // 1..n
  std::string storageFileName;

  int haloFirstRow = 0, haloLastRow = 0;

  // The first failure of a parallel cell pass (lowest cell), thrown after the region.
  int stepFailureCode = 0;
  long stepFailureCell = 0;
  std::string stepFailureMessage;
  // Per band cell ((r - firstRow) * ncols + c - 1): the sum of SumLateralFlows and the
  // surface water at the start of the routing step (empty until SumLateralFlows).
  std::vector<double> lateralInflowSum, routingStartStorage;
  void CaptureRoutingStart();
  void AddLateralFlows();
};

}  // namespace kalmo

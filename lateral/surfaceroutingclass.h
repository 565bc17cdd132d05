#pragma once
// The surface-routing sub-model "[SurfaceRoutingModel]": moves the ponded surface water
// (the soil model's direct runoff) from cell to cell during the sub-steps of a model step;
// water reaching a river cell leaves the surface and is collected in "directflow" there, the
// rest stays on the surface ("SurfStorSiltingUp") for the next step. The cell kernels are in
// surface_flow_paths.h and surface_velocity.h; this class owns the grids, reads its section
// and runs the routing steps over the process's band.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/statistics_registry.h"
#include "framework/submodel_context.h"
#include "framework/teilmodellklasse.h"
#include "framework/zonalstatistic.h"
#include "lateral/surface_velocity.h"

namespace kalmo {

using SurfaceRunoffArray = std::vector<std::vector<double>>;  // [component][subbasin]

class surfaceroutingclass : public teilmodellklasse {
 public:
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
  // Open and close the storage statistic's step (collective).
  virtual void BeginTimeStep();
  virtual void EndTimeStep();
  virtual void FlushBuffers();
  void DeleteModule() override;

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

 private:
  void Construct(StatisticsRegistryEntry* registry, int registrySize);
  void ReadSection();
  void FitSubTimeStepBounds();
  void CheckLanduse();
  void MakeStatistics(StatisticsRegistryEntry* registry, int registrySize);
  void MakeGrids();
  void MakeCurvature();
  void BindOrMake(OwnGrid k, const char* name, double ownValue);
  GridMatrix NewGrid(int first, int last, double ownValue, double otherValue);
  StackMatrix NewStack(int first, int last, int nodataLevels);
  void ReleaseModel();

  // --- the routing step (surfaceroutingclass_step.cpp) ------------------------------------------
  bool IsOwnCell(int r, int c) const;
  int LanduseCode(int r, int c) const;
  double SubStepLength() const;
  void FillNeighbourhood(int r, int c, bool withDepths, SurfaceNeighbourhood& cell) const;
  void StartSubStep();
  void SolveRows(int routingStep, int refreshStep, int day, int month, int year);
  void SolveCell(int r, int c, int routingStep, int refreshStep, int day, int month, int year);
  void PostUpdateRows(double dt);
  void PostUpdateCell(int r, int c, double dt);
  double StableTimeStep() const;
  void CopyTracerConcentrations();
  void EndSubStep();
  void ExchangeHeadsAndFluxes();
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
  long dumpCount = 0;

  int haloFirstRow = 0, haloLastRow = 0;

  // The first failure of a parallel cell pass (lowest cell), thrown after the region.
  int stepFailureCode = 0;
  long stepFailureCell = 0;
  std::string stepFailureMessage;
};

}  // namespace kalmo

#pragma once
// The multi-layer groundwater flow sub-model "[groundwater_flow]": horizontal flow in a stack
// of aquifer layers coupled by leakage. Layer 1 is the saturated part of the soil column (its
// head follows the soil model's "groundwater_distance"); its lateral exchange goes back to the
// soil model as "baseflow". Layers 2 and below are this model's own state. Spread over files
// by concern: set-up (gwflowclass.cpp, gwflowclass_grids.cpp), the sub-step
// (gwflowclass_step.cpp), output and control point (gwflowclass_output.cpp) and the tracers
// carried by the water of every layer (gwflowclass_tracers.cpp).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/statistics_registry.h"
#include "framework/submodel_context.h"
#include "framework/teilmodellklasse.h"
#include "framework/zonalstatistic.h"
#include "lateral/groundwater_kernels.h"

namespace kalmo {

struct SubbasinRiverRecord;

// A band of grid rows as one array of doubles (row-major) that is also a GridMatrix: rows[r][c]
// with 1-based r and c is data()[(r - 1) * ncols + c - 1], the same index as in a whole grid,
// for the rows first .. last that it holds; the rows of other processes take no memory and
// their row pointers are null. The kernels work on data(), the grid table, halo exchange and
// output on Matrix().
class FlatGrid {
 public:
  // Rows first .. last (1-based) of a grid of nrows rows and ncols columns, all set to value.
  void Allocate(int first, int last, int nrows, int ncols, double value);
  double* data() { return storage.empty() ? nullptr : storage.data() + 1 - offset; }
  const double* data() const { return storage.empty() ? nullptr : storage.data() + 1 - offset; }
  GridMatrix Matrix() { return rows.empty() ? nullptr : rows.data(); }
  bool Empty() const { return storage.empty(); }
  // Values held: the band's rows times ncols.
  std::size_t Size() const { return storage.empty() ? 0 : storage.size() - 1; }
  void Release();

 private:
  std::vector<double> storage;  // one spare element first so that every row pointer is valid
  std::vector<double*> rows;
  std::ptrdiff_t offset = 0;  // whole-grid index of the band's first value
};

// The control cell's rows of one run, kept until the table file is appended to.
struct GroundwaterControlBuffer {
  static constexpr std::size_t kBufferBytes = 2097152;
  // Rows of 6 values per layer and four date integers in the buffer (at least one).
  static std::size_t CapacityFor(int layers) {
    const std::size_t bytes = 6 * static_cast<std::size_t>(layers) * 8 + 40;
    return kBufferBytes / bytes > 0 ? kBufferBytes / bytes : 1;
  }
  std::size_t valueCount = 0;
  std::size_t capacity = 0;
  std::size_t rowCount = 0;
  std::vector<std::int64_t> dates;  // year, month, day, hour per row
  std::vector<double> values;
};

class gwflowclass : public teilmodellklasse {
 public:
  static constexpr int kLakeSectionCode = 214;
  // A head that is no longer a finite number ends the run.
  static constexpr int kNonFiniteHeadCode = 230;
  // A fixed relaxation factor outside (0, 2) in the section.
  static constexpr int kRelaxationFactorCode = 17;

  // Reads "[groundwater_flow]" and "[groundwater_tuning]", binds the input grids and registers
  // the layer grids with their start heads. Failures are FATAL entries with their code in
  // `errorCode`.
  gwflowclass(int& errorCode, const SubmodelContext& context);
  ~gwflowclass() override;

  void DeleteModule() override;
  void SetSubstepCount(int count) override;
  void InitTracers(int& errorCode, int count, TracerTable* table, StatisticsRegistryEntry* registry,
                   int registrySize) override;
  int FreeTracers() override;
  // One sub-step: leakage, start heads, transmissivities, the solution of every layer, flows,
  // "baseflow" and the balance. The date is the one stored by BeginTimeStep.
  int RunTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) override;

  // The lake-coupling check of "[lake_model]" (214 for an unusable set-up).
  virtual void ReadLakeSection(const std::string& section);
  virtual void ComputeTransmissivities();
  virtual void AppendBufferedTable();
  virtual void ComputeFlows();
  // One sweep over layer k (1-based) of this process's cells; the largest weighted change.
  virtual double SorSweep(int k);
  virtual double LineSolverSweep(int k);
  // Oscillating own cells of layer k; the sum and maximum of their changes stay in the state.
  virtual long CountOscillations(int k);
  virtual int BeginTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year);
  virtual void WriteStepOutput(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year);
  virtual void LinkTotalRunoff(std::vector<std::vector<double>>* totalRunoff);
  virtual void SetRiverRecords(SubbasinRiverRecord* records);
  virtual void FlushBuffers();

  // --- water balance of the run --------------------------------------------------------------------
  // From this call on, every sub-step adds per own cell the water that flowed in laterally (all
  // layers, with fixed fluxes), the change of the storage of layers 2 and below, and what layer
  // 1 gave the soil model as "baseflow" (mm; negative what it took).
  void SumBalanceTerms();
  double LateralInflowMm(int r, int c) const { return BalanceTerm(balanceLateral, r, c); }
  double LowerLayerStorageChangeMm(int r, int c) const { return BalanceTerm(balanceLower, r, c); }
  double BaseflowGivenMm(int r, int c) const { return BalanceTerm(balanceBaseflow, r, c); }

  // Own cells with a fixed head or a fixed flux in any layer.
  long CountBoundaryCells() const;

  // --- read-only views for the application and tests -------------------------------------------
  int Method() const { return method; }
  int LayerCount() const { return layerCount; }
  int MaxIterations() const { return maxIterations; }
  double MaxError() const { return maxError; }
  double Alpha() const { return alpha; }
  double SorParameter() const { return sorParameter; }
  double FrozenDepthScaling() const { return frozenDepthScaling; }
  int PondFlag() const { return pondFlag; }
  bool PondsUsed() const { return pondsUsed; }
  int ControlRow() const { return controlRow; }
  int ControlColumn() const { return controlColumn; }
  const std::string& ControlFileName() const { return controlPointFile; }
  const std::string& HeadFileName(int k) const { return layers[static_cast<std::size_t>(k)].headFile; }
  const std::string& OldHeadFileName(int k) const { return layers[static_cast<std::size_t>(k)].oldHeadFile; }
  int LakeSwitch() const { return lakeSwitch; }
  const GroundwaterControlBuffer& ControlBuffer() const { return control; }
  int IterationsOfLastLayer() const { return iterations; }
  double LastChange() const { return lastChange; }
  long GuardedCells() const { return guardedCells; }
  // Seconds of one sub-step.
  double SubstepSeconds() const;
  // Tracers 1..TracerCount(): the decay factor per sub-step (1 for a stable tracer) and the
  // grid-table entries of the concentration in layer k and of the mixed concentration.
  int TracerCount() const {
    return static_cast<int>(tracers.size()) - 1 > 0 ? static_cast<int>(tracers.size()) - 1 : 0;
  }
  double TracerDecayFactor(int t) const { return tracers[static_cast<std::size_t>(t)].decayFactor; }
  int TracerStorageIndex(int t, int k) const {
    return tracers[static_cast<std::size_t>(t)].layers[static_cast<std::size_t>(k)].index;
  }
  int TracerMixedIndex(int t) const { return tracers[static_cast<std::size_t>(t)].mixedIndex; }

  // The grid-table entries of each layer, in registration order.
  enum LayerGrid {
    kHead = 0,
    kHeadOld,
    kHeadPrev,
    kHeadIter,
    kTx,
    kTy,
    kFlowX,
    kFlowY,
    kBalance,
    kLeakage,
    kUpperLimit,
    kLayerGridCount
  };
  int GridIndex(int k, LayerGrid g) const { return layers[static_cast<std::size_t>(k)].index[g]; }

 private:
  struct Layer {
    std::string headFile, oldHeadFile, flowXFile, flowYFile, balanceFile;
    int headCode = 0, flowXCode = 0, flowYCode = 0, balanceCode = 0;
    FlatGrid own[kLayerGridCount];
    int index[kLayerGridCount] = {0};
    // Bound inputs and the band arrays the kernels read them in (the grids' own rows, or copies).
    GridMatrix thicknessGrid = nullptr, kxGrid = nullptr, kyGrid = nullptr, storageGrid = nullptr,
               fixHeadGrid = nullptr, fixFluxGrid = nullptr, kolmationGrid = nullptr;
    FlatGrid thickness, kx, ky, storage, fixHead, fixFlux, kolmation;
    FlatGrid fluxHead;  // the heads at which water moved in the sub-step (SOR)
  };

  void Construct();
  void ReadSettings();
  void ReadPondFlag();
  void ReadLayerNames();
  void ReadTuningSection();
  void BindGrids();
  void SetFirstLayerThickness();
  void MakeLayerGrids();
  void MakeControlPointFile();
  void CopyStaticInputs();
  void CopyInput(GridMatrix source, FlatGrid& target, double fill);
  // Gives the kernels an input grid without a second copy of its values: the grid's rows move
  // into `target`, and the grid's row pointers point there, so that every holder of the grid
  // reads and writes the same values. False (nothing changed) for a grid that is not a
  // grid-table entry holding every row the kernels read; the caller then copies it.
  bool AdoptInput(GridMatrix source, FlatGrid& target, double fill);
  bool Adopted(GridMatrix grid) const;
  // Moves the adopted grids' rows back into blocks of their own, as their owners free them.
  void ReturnAdoptedInputs();
  void CopyChangingInputs();
  // Head of layer 1 from the soil model's table and the surface water.
  double SurfaceWaterHead(int r, int c) const;
  bool OwnCell(int r, int c) const;
  bool OwnRegion(int r, int c) const;
  double Glacier(int r, int c) const;
  void Exchange(FlatGrid& grid);
  void ExchangeHeads(int k);
  GroundwaterBand Band() const;
  GroundwaterLayer LayerView(int k);
  void StartSubstep(int k);
  void IterateLayer(int k);
  // Whether a head of layer k on this process is NaN or infinite.
  bool HasNonFiniteHead(int k) const;
  // Stops the run naming the first cell of layer k whose head is not finite (collective).
  [[noreturn]] void StopOnNonFiniteHead(int k);
  void AppendControlRow();
  // Tracers: set-up of tracer t, the decay factor of the sub-step length, the decay of layer
  // k's own cell (r, c), the mixing of layer k with its statistics, and the release.
  void SetUpTracer(int t, StatisticsRegistryEntry* registry, int registrySize);
  void UpdateDecayFactors();
  void DecayTracers(int k, int r, int c);
  void ExchangeTracers();
  void MixLayerTracers(int k);
  void ReleaseTracers(bool releaseEntries);
  int ZoneIndexOf(double code) const;
  void LogGuardedOnce(long cells);
  // Frees the model's grids; with `releaseEntries` their grid-table entries too.
  void ReleaseModel(bool releaseEntries);

  int constructed = 0;
  int layerCount = 0;
  int maxIterations = 0;
  double maxError = 0, alpha = 1, sorParameter = 1;
  bool perCellRelaxation = false;
  int gridReadFlag = 0;
  int controlRow = 0, controlColumn = 0;
  std::string controlPointPlace;  // control file and line of the control cell, for messages
  std::string controlPointFile;
  double frozenDepthScaling = 1.0;
  int pondFlag = 0;
  bool pondsUsed = false;
  int lakeSwitch = 0, lakeMethod = 0;
  int extFirst = 0, extLast = 0;  // the band widened by one row at each end
  std::vector<Layer> layers;      // 1..layerCount
  // Sums of SumBalanceTerms per cell of the band (empty until it is called).
  FlatGrid balanceLateral, balanceLower, balanceBaseflow;
  double BalanceTerm(const FlatGrid& v, int r, int c) const;
  void AddBalanceTerms(double dt);
  GridMatrix elevation = nullptr, recharge = nullptr, groundwaterDistance = nullptr, soilTypes = nullptr,
             baseflow = nullptr, cellSizeXGrid = nullptr, cellSizeYGrid = nullptr, glacierGrid = nullptr,
             thawDepth = nullptr, frozenSoil = nullptr, thawDepthTMod = nullptr, siltingUpStorage = nullptr,
             pondingStorage = nullptr, lakeCodes = nullptr;
  // Input grids whose rows live in this model's band arrays, with the rows their entries hold.
  struct AdoptedInput {
    GridMatrix grid = nullptr;
    int first = 0, last = 0;
  };
  std::vector<AdoptedInput> adoptedInputs;
  // The input grids the kernels read from copies, with the arrays they are copied into.
  struct CopiedInput {
    GridMatrix source = nullptr;
    FlatGrid* target = nullptr;
    double fill = 0.0;
  };
  std::vector<CopiedInput> copiedInputs;
  // Full-grid copies for the kernels.
  FlatGrid zoneFlat, regionFlat, glacierFlat, cellSizeXFlat, cellSizeYFlat, effectiveThickness;
  std::vector<double> rowScratch;
  std::vector<double> lineWork;
  long nonFiniteHeads = 0, firstNonFiniteHead = -1;  // of the layer last counted, this process
  bool nonFiniteAgreed = false;                      // the last convergence test met such a head
  FlatGrid pieceStart;                               // heads at the start of a line-solver piece after the first
  // Per layer, the water (m) the line solver's equations moved into each cell in the sub-step:
  // what the water balance books, as those equations take the rows across at their start heads.
  std::vector<FlatGrid> lineInflow;
  bool piecesCappedLogged = false;
  int lineWorkThreads = 1;
  GroundwaterControlBuffer control;
  std::vector<std::vector<double>>* totalRunoff = nullptr;
  SubbasinRiverRecord* riverRecords = nullptr;
  // Statistics of the last iteration (printed at log hours).
  int iterations = 0;
  double lastChange = 0;
  // The SOR sub-step has set the flux heads of every layer: flows, balance and mixing take them.
  bool fluxHeadsSet = false;
  // True for the first SOR sweep of a layer in a sub-step, which also changes old heads.
  bool firstSweepOfSubstep = true;
  // Sweeps between two agreements of the change over all processes (the stopping test).
  static constexpr int kSweepsPerConvergenceTest = 4;
  double relaxationSum = 0;
  long relaxationCount = 0;
  long oscillationCount = 0;
  double oscillationSum = 0, oscillationMax = 0;
  long guardedCells = 0;
  bool guardedLogged = false;

  // A tracer's concentration in one layer with its statistic over the zones.
  struct TracerLayer {
    std::vector<ZoneRecord> zones;  // 0..zoneCount
    std::unique_ptr<zonalstatistic> statistic;
    std::string statisticsFile, storageFile;
    FlatGrid storage;
    int index = 0;
  };
  struct Tracer {
    bool radioactive = false;
    double halfTime = 0.0;
    double decayFactor = 1.0;         // per sub-step
    std::vector<TracerLayer> layers;  // 1..layerCount
    FlatGrid mixed;                   // the new concentration of the layer being mixed
    FlatGrid before;                  // the layer above as it was before its mixing
    int mixedIndex = 0;
  };
  std::vector<Tracer> tracers;  // 1..count; empty without tracers
  FlatGrid mixWater;            // N of the layer being mixed (m3)
  std::vector<TracerMixing> mixing;
};

// Reads "[groundwater_tuning]" lines from `in` (standing after the section line) up to the next
// section or the end of the file, with LF or CR LF line ends: "frozenDepthScaling = x" sets
// `frozenDepthScaling`. Returns the number of values set.
int ReadGroundwaterTuningLines(std::istream& in, double& frozenDepthScaling);

}  // namespace kalmo

#pragma once
// The per-cell view the column solver works on: model settings shared by all cells, the
// inputs, state and outputs of one cell, and the processes (heat transfer, snow percolation,
// tracers and dump files) that join the inner step. The sub-step driver fills a
// `ColumnCell` from its grids and stacks, calls the solver and copies the results back.

#include <array>

#include "snow/column_heat_book.h"
#include "snow/snow_layers.h"

namespace kalmo {

class SoilTableEntry;
class ColumnWork;
class unsatzonmodellklasse;
struct ColumnCell;
struct ColumnHeatContext;

inline constexpr double kColumnNodata = -9999.0;

// How the silting-up model hands its water to the column.
enum class SiltingUpKind { kNone, kSurfaceStorage, kDirectRunoff };

// Read access to the river record of one sub-basin. The solver reads and adds to these values
// only inside its one critical section.
struct RiverRecordView {
  double* discharge = nullptr;
  double* waterLevelValue = nullptr;
  double* reinfiltrationSubstep = nullptr;
  // The routed flow of the sub-basin per component (0 water, then each tracer's
  // concentration); read only during the column pass.
  const double* flow = nullptr;
  int flowComponents = 0;
};

// The tracer rules at the surface and below the groundwater layer; kFreeze moves the tracer of
// water standing on the ground that freezes into the pack's base (work.freezingMm), kSoak that of
// water standing under a pack that soaks into the top soil (work.soakedMm).
enum class TracerRule {
  kGroundwaterZone = 1,
  kPondInput,
  kInput,
  kDirectRunoff,
  kSiltingUpRunoff,
  kPondOverflow,
  kFreeze,
  kSoak
};

// Stand-ins for the processes of a column's step, for tests that drive the solver without the
// heat transfer or the soil model (each optional; `context` and `heatContext` are handed back
// unchanged). A run never sets them: the solver then calls the processes themselves.
struct ColumnStandIns {
  void* context = nullptr;
  void* heatContext = nullptr;
  int (*heatStepCount)(void* heatContext, ColumnCell& cell, ColumnWork& work) = nullptr;
  void (*heatSteps)(void* heatContext, ColumnCell& cell, ColumnWork& work, int steps, double length) = nullptr;
  double (*freezeStanding)(void* heatContext, ColumnCell& cell, ColumnWork& work, double mm, double& heat,
                           double& iceHeat) = nullptr;
  void (*snowPercolation)(void* context, ColumnCell& cell, ColumnWork& work, int pass) = nullptr;
  void (*tracers)(void* context, ColumnCell& cell, ColumnWork& work, TracerRule rule) = nullptr;
  int (*plausibility)(void* context, ColumnCell& cell, ColumnWork& work, int step) = nullptr;
  // The start and end of every inner step, to look at the step's balance.
  void (*innerStepBegin)(void* context, const ColumnCell& cell, const ColumnWork& work, int step) = nullptr;
  void (*innerStepDone)(void* context, const ColumnCell& cell, const ColumnWork& work, int step) = nullptr;
};

// What acts on a column inside its step besides the water kernels, each null when it does not
// run: the heat transfer on `heat` (column_heat.cpp), and the soil model's percolation through
// the snow layers, tracer rules and transport, and dump checks. The solver reaches each through
// the named functions of column_processes.h; none of them may log or allocate: they run inside
// the parallel column loop.
struct ColumnProcesses {
  const ColumnHeatContext* heat = nullptr;
  unsatzonmodellklasse* snowPercolation = nullptr;
  unsatzonmodellklasse* tracers = nullptr;
  unsatzonmodellklasse* dumpChecks = nullptr;
  // Tests only.
  ColumnStandIns standIns;
};

// Settings of the soil model that every column reads.
struct ColumnSettings {
  int method = 2;  // 2 fixed step, 3 dynamic step
  double maxError = 1e-5;
  double maxIterations = 100;
  double minStep = 0;  // dParameterMinStep, s
  double stepMinutes = 60;
  int substeps = 1;
  int layerCount = 0;  // L: the largest layer count of the soil table
  int vegetationLayers = 1;
  int surfaceWaterInteraction = 0;
  bool groundwaterFlowModel = false;
  bool externalGroundwaterTable = false;
  // The first step of a cold start: the stored groundwater layer and table follow the start's
  // own rule (the top of the saturated block, or the profile's bottom), not the step's, so the
  // step measures its groundwater move from the table the column's water shows.
  bool tableFromColumn = false;
  int lakeFlowControl = 0;
  double cellsize = 1;
  double reducedKsat = 1e-9;
  double clayKsat = 0;
  bool layeredSnow = false;
  // Layered snow: S snow layers of the snow type above the soil, how far their ice keeps the
  // water from moving, and their lateral drainage density.
  int snowLayerCount = 0;
  const SoilTableEntry* snowType = nullptr;
  double snowSeEffectiveness = 0, snowDrainageDensity = 0;
  bool irrigationTable = false;
  SiltingUpKind siltingUp = SiltingUpKind::kNone;
  // River records indexed by zone index 1 .. maxSubbasinCode; zoneIndexOfCode indexed by code.
  RiverRecordView* riverRecords = nullptr;
  const int* zoneIndexOfCode = nullptr;
  int maxSubbasinCode = 0;
  int rank = 0;
  ColumnProcesses processes;

  double SubstepSeconds() const { return stepMinutes * 60.0 / substeps; }
  // More than 199 layers or layered snow: correct the column vectors in place.
  bool CorrectInPlace() const { return layerCount > 199 || layeredSnow; }
};

inline constexpr int kMaxVegetationLayers = 8;
// The land-use layers a column handles (at most kMaxVegetationLayers).
inline int VegetationCount(const ColumnSettings& s) {
  return s.vegetationLayers < kMaxVegetationLayers ? s.vegetationLayers : kMaxVegetationLayers;
}

// The stress parameters of a land-use table entry: the same for every cell of the land use, so
// held once per entry and referred to by the cells.
struct VegetationParameters {
  double rootDist = 0, hReduDry = 0, tReduWet = 1, limitReduWet = 0;
};

// The land-use layer v of a cell: its table entry's stress parameters and its grids.
struct VegetationInput {
  // The entry of the cell's "landuse" value of the layer; null when that value is nodata.
  const VegetationParameters* landuse = nullptr;
  bool Valid() const { return landuse != nullptr; }
  double cover = 0;             // "vegetation_coverage_degree"
  double rootDepth = 0;         // "root_depth", m
  double potTranspiration = 0;  // "pot_transpiration" of the layer, mm per time step
};

// One iteration that needed more than 100 passes, for the iteration log.
struct IterationNote {
  int count = 0;
  double error = 0;
};

struct ColumnOutputs {
  double drainageFlow = 0, riverInfiltration = 0, riverExfiltration = 0, directflow = 0, interflow = 0;
  double macroporeInfiltration = 0, infiltrationExcess = 0, totalInfiltration = 0;
  double groundwaterRecharge = 0, percolation = 0, capillarRise = 0;
  double realEvaporation = 0;                                        // added to the model's value
  std::array<double, kMaxVegetationLayers + 1> realTranspiration{};  // added; 0 the cell's total
  double numberOfSubsteps = 0;
  double sb1 = 0, meanThetaInRootZone = 0, sb2 = 0, rootDepthMm = 0;
  double gwStorageCoefficient = kColumnNodata;
  double etr2etp = 1;
  std::array<IterationNote, 8> notes{};
  int noteCount = 0;  // notes written; beyond the array only counted
};

// One cell of one sub-step. Arrays are indexed by soil level 0 .. L (0 the surface) and owned by
// the caller.
struct ColumnCell {
  int row = 0, column = 0;
  // Where the cell lies in the domain: differs from row and column for a cell of the halo row.
  int realRow = 0, realColumn = 0;
  const SoilTableEntry* soil = nullptr;
  int zoneIndex = 1;
  // A river-link cell computed in link order by its link's process: its column of the halo
  // (its place in that order), whether it lies in the own band or in the halo row; else -1.
  int haloColumn = -1;
  // Sub-basin parameters of the zone.
  double snowRunoffFraction = 0, kelsqlatInverse = 0, qbReduction = 0;
  double drainageDensity = 0, tanBeta = 1;
  bool drainageOn = false;
  int drainageLevel = -1;
  double drainageDistance = 0;
  double permafrostThawDepth = kColumnNodata;
  double glacierFraction = 0;

  // Inputs of the time step (mm per time step unless said otherwise).
  double waterInput = 0, potentialEvaporation = 0, siltingUp = 0;
  double snowSolid = -1;  // "snowstorage_solid", negative when the grid does not exist
  double maxPonding = 0;  // "max_ponding_storage", 0 or below: no ponding
  double clayDepth = 0;   // "clay_depth", 0 or below: no clay layer
  double riverDepth = 0, riverWidth = 0, kolmation = 0;
  double riverLink = kColumnNodata;
  double sbHigh = kColumnNodata;  // "SBHIGH_grid", for the transpiration ratio (irrigation table)
  double lakeCode = kColumnNodata;
  std::array<VegetationInput, kMaxVegetationLayers + 1> vegetation{};  // 1 .. V

  // State (read and written).
  double* theta = nullptr;
  double* hydraulicHeads = nullptr;
  double* geodeticHeads = nullptr;
  double* qDown = nullptr;
  double pondingStorage = 0;
  double groundwaterLevel = 1;
  double thetaInGwLevel = 0;
  double groundwaterDistance = 0;
  double baseflow = 0;

  ColumnOutputs out;
  // Control cell only (else nullptr): the withdrawal vector (levels 0 .. L) and the interflow
  // per layer (1 .. L) of the last inner step, in mm.
  double* etrDetail = nullptr;
  double* interflowDetail = nullptr;
  double surfaceInfiltration = 0;  // -q0 of the last inner step, mm
  // Layered snow: water from the snow pack that soil layers 1 and 2 could not take, mm.
  double snowPercolationExcess = 0;
  // The heat book of the cell's step (kept when the heat context asks for it), and the heat of
  // the water that left the pack as the column loaded its snow layers (J/m²).
  ColumnHeatBook heatBook;
  double heatLeavingAtLoad = 0;
  // Layered snow: the cell's snow layers (snow/snow_layers.h; count 0 without layered snow),
  // whose thickness and ice decide which layers hold snow and whose density is the water content
  // the column starts from and leaves, and the column's own stacks of them, levels 0 .. S (level
  // k the snow layer k, 1 at the top; null without layered snow): heads, heights and fluxes.
  SnowLayers snowLayers;
  double* snowHeads = nullptr;
  double* snowGeodetic = nullptr;
  double* snowQDown = nullptr;
  // Sums of the sub-step (mm): the snow-runoff share, and the snow percolation's surface
  // excess of the inner steps in which the soil surface took water.
  double snowRunoffSum = 0, snowPercolationInputSum = 0;
  // The time step's water from the pack's bottom and the rain, which every sub-step shares, and
  // what of the pack's water reached the soil surface over the sub-steps so far (mm).
  double snowStepInput = 0, snowSurfaceInput = 0;
  // Of the water input, what stood on the ground and silting-up handed back with it (mm per
  // time step, and per sub-step in `standingInput`): under a pack it lies below the snow.
  double snowStepStanding = 0, standingInput = 0;
  // Layered snow: water standing on the ground that froze in the sub-step (mm); it joins the
  // pack's lowest layer as ice once the column is done.
  double standingFrozenMm = 0, standingIceHeat = 0;  // and the heat that ice holds (J/m²)
};

}  // namespace kalmo

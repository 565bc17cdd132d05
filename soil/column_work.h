#pragma once
// Work storage of the column solver for one thread: the column vectors of one cell, indexed by
// layer from -S (the top snow layer, with layered snow) through 0 to L (soil layers 1 .. L; 0
// the soil surface, or the lowest snow layer), allocated once and reused for every cell.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "soil/heat_kernels.h"
#include "soil/soil_column.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

// A column vector addressed by layer index from -S: element i lies at storage i + S, and
// data() points at index 0, so that kernels may index its pointer with negative layers.
class LayerVector : public std::vector<double> {
 public:
  void Shape(int snowLayers, std::size_t size) {
    offset = static_cast<std::size_t>(snowLayers);
    assign(size + offset, 0.0);
  }
  double& operator[](int i) { return std::vector<double>::operator[](static_cast<std::size_t>(i) + offset); }
  double operator[](int i) const { return std::vector<double>::operator[](static_cast<std::size_t>(i) + offset); }
  double* data() { return std::vector<double>::data() + offset; }
  // The storage from index -S on.
  double* Storage() { return std::vector<double>::data(); }
  const double* data() const { return std::vector<double>::data() + offset; }

 private:
  std::size_t offset = 0;
};

class ColumnWork {
 public:
  ColumnWork() = default;
  explicit ColumnWork(int layerCount, int snowLayerCount = 0) { Resize(layerCount, snowLayerCount); }
  void Resize(int layerCount, int snowLayerCount = 0);
  int LayerCount() const { return layers; }
  int SnowLayerCount() const { return snowLayers; }

  // Loads thickness, saturated and residual water content of the soil type (levels 0 .. L;
  // layers beyond the type's own count repeat its last layer), and then, where a snow type is
  // given, that type as LoadSnow does.
  void LoadSoil(const SoilTableEntry& soil, const SoilTableEntry* snow = nullptr);

  // Before each cell: clears what a cell reads before its own steps have written it, so that
  // nothing of the cell the thread solved before reaches it (which cells a thread gets follows
  // the machine's load and the process's band). The start suctions, corrected water contents and
  // root weights are read at the start of an inner step by the dump's snapshot. Everything
  // else is written first, or (look-up brackets, conductivity memo) gives the same result
  // whatever it holds.
  void StartCell();

  // Every vector at the snow-layer indices -S .. 0 back to 0, so that nothing of an earlier
  // cell's pack survives in layers this cell's pack did not fill.
  void ClearSnowLayers();

  // Loads thickness, saturated and residual water content and k_sat of the snow layers
  // (indices -S + 1 .. 0) from the snow type, and makes the layer look-ups below use it.
  void LoadSnow(const SoilTableEntry& snowType);

  // The table entry and its own layer for a column index: the snow type for snow layers, else
  // the soil type.
  const SoilTableEntry& EntryOf(const SoilTableEntry& soil, int i) const {
    return i <= 0 && snowType && i > -snowLayers ? *snowType : soil;
  }
  int EntryLayer(const SoilTableEntry& soil, int i) const {
    if (i <= 0 && snowType && i > -snowLayers) return std::clamp(i + snowLayers, 1, snowType->LayerCount);
    return std::clamp(i, 0, soil.LayerCount);
  }

  // A look-up's latest water content and result: the iteration asks the same layer for the same
  // water content again and again (the limiter for the layer below one interface and above the
  // next; the heads for a layer whose relaxed water content stood still).
  struct LookupMemo {
    double theta = std::numeric_limits<double>::quiet_NaN();
    double value = 0;
  };
  // The table look-ups of one column index, loaded by LoadSoil and LoadSnow with what the
  // solver asks of them in every iteration: the type and its layer (as EntryOf, EntryLayer), the
  // shapes of its tables (SoilTableEntry::ShapesOf), the brackets and results of the latest
  // look-ups.
  struct LayerTables {
    const SoilTableEntry* entry = nullptr;
    int layer = 0;
    bool retentionFalls = false, conductivityFalls = false, suctionFallsWithWater = false;
    int retentionBracket = 1, conductivityBracket = 1;
    // The layer's tables where they fall (else null): its RetentionTheta and SuctionHeads, its
    // ConductivityTheta and RelativeConductivity.
    const SoilTableEntry::HeadTable *retention = nullptr, *heads = nullptr;
    const SoilTableEntry::HeadTable *conductivityTheta = nullptr, *relative = nullptr;
    // One per caller, so that one does not push out what the other asks next.
    LookupMemo headsSuction, limiterSuction;
  };
  // The look-ups of index i when they were loaded for this soil and the current snow type, else
  // null (the caller then asks the types themselves).
  LayerTables* TablesOf(const SoilTableEntry& soil, int i) {
    if (&soil != tablesSoil || snowType != tablesSnow) return nullptr;
    return &layerTables[static_cast<std::size_t>(i + snowLayers)];
  }
  // TablesOf for a loop over layers: element i of the result is TablesOf(soil, i); null where
  // TablesOf is null for every index.
  LayerTables* TablesBase(const SoilTableEntry& soil) {
    if (&soil != tablesSoil || snowType != tablesSnow) return nullptr;
    return layerTables.data() + snowLayers;
  }

  // Read-only parameters of the column.
  LayerVector dz, thetaS, thetaR, ksat;
  // Water content at 3.45 m suction of each layer, from the types LoadSoil and LoadSnow had
  // (fieldCapacitySoil, fieldCapacitySnow): the iteration asks for it in every pass. Level 0 is
  // the lowest snow layer's in `fieldCapacity` and the soil's in `fieldCapacitySoilTop`, since a
  // column takes its soil and its snow type in either order.
  LayerVector fieldCapacity;
  double fieldCapacitySoilTop = 0;
  const SoilTableEntry* fieldCapacitySoil = nullptr;
  const SoilTableEntry* fieldCapacitySnow = nullptr;
  // Water contents: latest iterate, start of the iteration, relaxed mean, start of the step.
  LayerVector theta, theta0, thetaBar, thetaStart, thetaCorrected;
  LayerVector psi0, heads, geodetic;
  // The deepest layer whose psi0 the inner step has looked up (ComputeHydraulicHeads).
  int psi0Through = 0;
  LayerVector q, lat, inf, exf;
  // River exfiltration per layer (m/s) decided at the start of the sub-step (exfiltrationHeld):
  // every inner step takes it again, so that the hour's exchange does not follow how many inner
  // steps the heat asks for.
  LayerVector exfHeld;
  bool exfiltrationHeld = false;
  LayerVector conductivity;  // k_sat with frozen layers reduced, by the flux kernel where frozen ground lies
  // Per-layer flows of the inner step (m/s).
  LayerVector uptake, evaporation, withdrawal, rootWeights, rootShares;
  // The water content at which dry stress begins in soil layer l (index l), for the soil type and
  // suction it was looked up for: the root uptake asks for it in every inner step, and cells
  // side by side mostly share their types. Valid while the tables stay as they are, as they do
  // for the column pass a work lives for.
  struct DryStressStart {
    const SoilTableEntry* soil = nullptr;
    double head = 0;
    double theta = 0;
  };
  std::vector<DryStressStart> dryStressStart;
  LayerVector uptakeStep, evaporationStep;  // over all land-use layers
  LayerVector baseWithdrawal, inflowBelow, macroInflow, macroCapacity;
  // Correction copies.
  LayerVector cq, clat, cinf, cexf;
  const double* liquidShare = nullptr;  // the heat model's liquid share per layer, or none
  // Within the iteration of one inner step (WaterIterationFrame) the liquid shares and the
  // step's start water contents stand still: the share of each layer's pore water that moves
  // and the least water content a correction leaves it, computed once for every kernel that
  // asks. Null outside the iteration and without liquid shares: the kernels then compute them.
  LayerVector movingShareOfStep, leastWaterOfStep;
  const double* movingShares = nullptr;
  const double* leastWaterContents = nullptr;
  // Heat transfer: temperature (latest and before the step), liquid share, its slope turned into
  // the latent term, heat capacity, conductivity, fluxes, change, dry conductivity, the
  // scratch of the implicit step, the temperatures a heat step began with, and the liquid share
  // the snow layers hold (see `snowSplitHeld`).
  LayerVector temperature, temperatureOld, liquid, latent, heatCapacity, lambda, heatFlux, temperatureChange,
      dryConductivity, matrixLower, matrixMain, matrixUpper, matrixRhs, heatStepStart, heldLiquid;
  // The water content each soil layer's liquid share was set for: the water steps change the
  // content under a split of ice and water the heat step left (SettleWaterOnFreezingCurve).
  LayerVector liquidTheta;
  // The thermal conductivity of each layer (by storage index i + S) with the porosity, dry
  // conductivity, liquid share and water content it was computed from, so that a heat step whose
  // layer kept them reuses it. Water and ice conductivities of all of them in
  // `conductivityConstants` (none before the first: no value's bits match these), their
  // logarithms in `conductivityLogs`.
  using ConductivityMemo = ThermalConductivityMemo;
  std::vector<ConductivityMemo> conductivityMemo;
  double conductivityConstants[2] = {std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::quiet_NaN()};
  double conductivityLogs[2] = {};
  // The freezing-point shift of each index (by storage index i + S) with the type, its layer and
  // the water content it was looked up for: the heat sub-steps of a water step ask for the shift
  // at one water content again and again.
  struct FreezingShiftMemo {
    const SoilTableEntry* entry = nullptr;
    int layer = -1;
    double theta = std::numeric_limits<double>::quiet_NaN();
    double shift = 0;
  };
  std::vector<FreezingShiftMemo> freezingShiftMemo;
  double seEffectiveness = 1;  // dSEeffectivenessSoil
  // Layered snow: the snow type (null without snow layers), how far ice keeps the snow water
  // from moving (dSEeffectiveness) and the lateral drainage density of snow layers.
  const SoilTableEntry* snowType = nullptr;
  double snowSeEffectiveness = 0, snowDrainageDensity = 0;
  // Heat (J/m²) the latest heat step let into the column at the surface and the lower boundary,
  // and the equal pieces it was taken in; whether a layer whose ice or water ran out within it
  // was solved on the chord of its enthalpy.
  double heatLetIn = 0;
  // Of heatLetIn, the heat soil under a snow pack could not hold within the temperatures around
  // it and that the step therefore did not let in (J/m²): the held heat changes by the
  // difference.
  double heatRefused = 0;
  // Of heatLetIn, the heat that came in across the lower boundary (J/m²).
  double heatLetInLower = 0;
  int heatStepPieces = 1;
  // The heat book of the cell's time step while the column is computed (ColumnHeatBook).
  ColumnHeatBook heatBook;
  bool heatStepOnChords = false;
  // The snow layers hold the split of `heldLiquid`, which the percolation left (a layer at its
  // holding capacity lies off the curve): the next heat step starts its heat from it, not from
  // the curve's split at the layer's temperature. Cleared by that step.
  bool snowSplitHeld = false;
  // The materials were last computed below `materialsTop` with the soil layers from
  // `materialsThawedFrom` down above 0 °C: all their water liquid, theirs depend on the water
  // contents alone (RefreshHeatMaterials).
  int materialsTop = 0;
  int materialsThawedFrom = std::numeric_limits<int>::max();
  // Top index t of the column: minus the number of snow layers holding snow.
  int top = 0;

  // Amounts of the inner step, for the result grids and the balance (rates in m/s, amounts mm).
  double dt = 0, f = 0;
  int steps = 1, heatSteps = 1, heatPerStep = 1;
  double inputRate = 0, snowShare = 0, siltingStep = 0, macroporeMm = 0, snowLateralRate = 0;
  double snowPondMm = 0;       // lateral outflow of the snow layers kept in the cell's pond (mm)
  double pondUnderPackMm = 0;  // the pond under a snow pack the soil did not take (mm)
  double standingMm = 0;       // of the step's input, water from the ground's surface (mm)
  // Water standing on the ground that froze in the inner step (mm), the heat it gave the top soil
  // layer and the heat its ice holds (J/m², below 0; the ice joins the pack's base once the
  // column is done): together the latent heat that water brought into the column.
  double standingFrozenMm = 0, standingFreezeHeat = 0, standingIceHeat = 0;
  // The water freezing now (mm) for the tracers, and the surface water whose tracer the surface
  // store holds then (mm; 0 when it is input water whose tracer the store has not taken yet), and
  // the input water of the step that froze before the store took the input's tracer (mm).
  double freezingMm = 0, freezingSurfaceMm = 0, frozenInputMm = 0;
  // Water standing under a pack that soaked into the top soil: what soil layers 1 and 2 took of
  // it last ([1], [2], mm), the surface water whose tracer the surface store holds then (mm, 0 as
  // for the freezing water), and the input water of the step that soaked in before the store took
  // the input's tracer (mm).
  double soakedMm[3] = {0, 0, 0};
  double soakingSurfaceMm = 0, soakedInputMm = 0;
  // All that soaked into soil layers 1 and 2 in the inner step ([1], [2], mm).
  double soakedStepMm[3] = {0, 0, 0};
  // The groundwater recharge of the inner step booked before the iteration (mm, positive down).
  double rechargeMm = 0;
  double soilEvaporationMm = 0, drainageRate = 0, infiltrationRate = 0, exfiltrationRate = 0;
  double interflowRate = 0, directRate = 0, excessMm = 0, infiltrationMm = 0, groundwaterMoveMm = 0;
  double baseflowRate = 0;
  // The pipes' share of the drained layer's lateral outflow in the latest flux computation.
  double drainageShare = 0;
  int evaporationDepth = 1;
  int clayLayer = -9999;
  int iterations = 0;
  double iterationError = 0;
  double potTranspirationStep[16] = {};
  double realTranspirationStep[16] = {};

 private:
  void LoadTables(const SoilTableEntry& type, int layer, int i);

  int layers = 0, snowLayers = 0;
  // By storage index i + S, for indices -S .. L + 1.
  std::vector<LayerTables> layerTables;
  const SoilTableEntry* tablesSoil = nullptr;
  const SoilTableEntry* tablesSnow = nullptr;
};

}  // namespace kalmo

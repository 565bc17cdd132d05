#include "soil/column_work.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "tables/soil_table_entry.h"

namespace kalmo {

namespace {

// Every column vector of the work, in one list for the loops over all of them.
constexpr LayerVector ColumnWork::*kVectors[] = {&ColumnWork::dz,
                                                 &ColumnWork::thetaS,
                                                 &ColumnWork::thetaR,
                                                 &ColumnWork::ksat,
                                                 &ColumnWork::fieldCapacity,
                                                 &ColumnWork::theta,
                                                 &ColumnWork::theta0,
                                                 &ColumnWork::thetaBar,
                                                 &ColumnWork::thetaStart,
                                                 &ColumnWork::thetaCorrected,
                                                 &ColumnWork::psi0,
                                                 &ColumnWork::heads,
                                                 &ColumnWork::geodetic,
                                                 &ColumnWork::q,
                                                 &ColumnWork::lat,
                                                 &ColumnWork::inf,
                                                 &ColumnWork::exf,
                                                 &ColumnWork::exfHeld,
                                                 &ColumnWork::conductivity,
                                                 &ColumnWork::uptake,
                                                 &ColumnWork::evaporation,
                                                 &ColumnWork::withdrawal,
                                                 &ColumnWork::rootWeights,
                                                 &ColumnWork::rootShares,
                                                 &ColumnWork::uptakeStep,
                                                 &ColumnWork::evaporationStep,
                                                 &ColumnWork::baseWithdrawal,
                                                 &ColumnWork::inflowBelow,
                                                 &ColumnWork::macroInflow,
                                                 &ColumnWork::macroCapacity,
                                                 &ColumnWork::cq,
                                                 &ColumnWork::clat,
                                                 &ColumnWork::cinf,
                                                 &ColumnWork::cexf,
                                                 &ColumnWork::temperature,
                                                 &ColumnWork::temperatureOld,
                                                 &ColumnWork::liquid,
                                                 &ColumnWork::latent,
                                                 &ColumnWork::heatCapacity,
                                                 &ColumnWork::lambda,
                                                 &ColumnWork::heatFlux,
                                                 &ColumnWork::temperatureChange,
                                                 &ColumnWork::dryConductivity,
                                                 &ColumnWork::matrixLower,
                                                 &ColumnWork::matrixMain,
                                                 &ColumnWork::matrixUpper,
                                                 &ColumnWork::matrixRhs,
                                                 &ColumnWork::heatStepStart,
                                                 &ColumnWork::heldLiquid,
                                                 &ColumnWork::liquidTheta};

}  // namespace

void ColumnWork::Resize(int layerCount, int snowLayerCount) {
  layers = layerCount;
  snowLayers = snowLayerCount > 0 ? snowLayerCount : 0;
  const std::size_t n = static_cast<std::size_t>(layerCount) + 2;
  for (LayerVector ColumnWork::*v : kVectors) (this->*v).Shape(snowLayers, n);
  // Written before they are read, in every iteration: no part of the per-cell clearing.
  movingShareOfStep.Shape(snowLayers, n);
  leastWaterOfStep.Shape(snowLayers, n);
  movingShares = leastWaterContents = nullptr;
  fieldCapacitySoil = fieldCapacitySnow = nullptr;
  layerTables.assign(n + static_cast<std::size_t>(snowLayers), LayerTables{});
  tablesSoil = tablesSnow = nullptr;
  conductivityMemo.assign(n + static_cast<std::size_t>(snowLayers), ConductivityMemo{});
  freezingShiftMemo.assign(n + static_cast<std::size_t>(snowLayers), FreezingShiftMemo{});
  dryStressStart.assign(n, DryStressStart{});
}

void ColumnWork::StartCell() {
  for (LayerVector* v : {&psi0, &thetaCorrected, &rootWeights}) std::fill(v->begin(), v->end(), 0.0);
  psi0Through = 0;
  exfiltrationHeld = false;
  materialsThawedFrom = std::numeric_limits<int>::max();
}

namespace {

// The first N elements of every vector's storage to +0. N known here turns each clear into a
// few plain stores, where a clear of a run length only known at run time cost a call of memset
// per vector, or a store per element and vector.
template <int N>
void ClearFront(ColumnWork& w) {
  for (LayerVector ColumnWork::*v : kVectors) std::memset((w.*v).Storage(), 0, N * sizeof(double));
}

}  // namespace

void ColumnWork::ClearSnowLayers() {
  // Index -S is the first element of each vector's storage: indices -S .. 0 are its first S + 1.
  constexpr void (*kClearFront[])(ColumnWork&) = {ClearFront<1>, ClearFront<2>, ClearFront<3>, ClearFront<4>,
                                                  ClearFront<5>, ClearFront<6>, ClearFront<7>, ClearFront<8>};
  if (static_cast<std::size_t>(snowLayers) < std::size(kClearFront)) {
    kClearFront[snowLayers](*this);
  } else {
    for (LayerVector ColumnWork::*v : kVectors) std::fill_n((this->*v).Storage(), snowLayers + 1, 0.0);
  }
  fieldCapacitySnow = nullptr;  // its level 0 went too
}

// The brackets stay from the column before: any bracket is a valid guess. The memos go where
// the index now stands for another type or layer; where it stands for the same, everything
// stays, the memos too (they give what the look-up gives): neighbouring cells mostly share
// their types, and the types do not change while a work lives (one column pass).
void ColumnWork::LoadTables(const SoilTableEntry& type, int layer, int i) {
  LayerTables& t = layerTables[static_cast<std::size_t>(i + snowLayers)];
  if (t.entry == &type && t.layer == layer) return;
  t.entry = &type;
  t.layer = layer;
  const SoilTableEntry::TableShapes shapes = type.ShapesOf(layer);
  t.retentionFalls = shapes.retentionFalls;
  t.conductivityFalls = shapes.conductivityFalls;
  t.suctionFallsWithWater = shapes.suctionFallsWithWater;
  const auto k = static_cast<std::size_t>(layer);
  t.retention = shapes.retentionFalls ? &type.RetentionTheta[k] : nullptr;
  t.heads = shapes.retentionFalls ? &type.SuctionHeads[k] : nullptr;
  t.conductivityTheta = shapes.conductivityFalls ? &type.ConductivityTheta[k] : nullptr;
  t.relative = shapes.conductivityFalls ? &type.RelativeConductivity[k] : nullptr;
  t.headsSuction = t.limiterSuction = LookupMemo{};
}

void ColumnWork::LoadSnow(const SoilTableEntry& type) {
  snowType = &type;
  for (int i = -snowLayers + 1; i <= 0; ++i) {
    const auto k = static_cast<std::size_t>(EntryLayer(type, i));
    dz[i] = type.thickness[k];
    thetaS[i] = type.theta_sat[k];
    thetaR[i] = type.theta_res[k];
    ksat[i] = type.ksat[k];
    fieldCapacity[i] = type.FieldCapacityOf(static_cast<int>(k));
    LoadTables(type, static_cast<int>(k), i);
  }
  fieldCapacitySnow = &type;
  tablesSnow = &type;
}

void ColumnWork::LoadSoil(const SoilTableEntry& soil, const SoilTableEntry* snow) {
  const int own = soil.LayerCount;
  for (int l = 0; l <= layers; ++l) {
    const int s = std::clamp(l, 0, own);
    dz[l] = soil.thickness[s];
    thetaS[l] = soil.theta_sat[s];
    thetaR[l] = soil.theta_res[s];
    ksat[l] = soil.ksat[s];
    if (l > 0) fieldCapacity[l] = soil.FieldCapacityOf(s);
  }
  fieldCapacitySoilTop = soil.FieldCapacityOf(0);
  fieldCapacitySoil = &soil;
  // Every index, snow ones too: without a snow type they look up the soil's level 0. The snow
  // type's own indices are left to LoadSnow, which would load them again at once.
  const int firstSoil = snow ? 1 : -snowLayers + 1;
  LoadTables(soil, 0, -snowLayers);
  for (int i = firstSoil; i <= layers + 1; ++i) LoadTables(soil, std::clamp(i, 0, own), i);
  tablesSoil = &soil;
  tablesSnow = nullptr;
  if (snow) LoadSnow(*snow);
}

}  // namespace kalmo

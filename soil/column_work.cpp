#include "soil/column_work.h"

#include <algorithm>

#include "tables/soil_table_entry.h"

namespace kalmo {

namespace {

template <class Visit>
void ForEachVector(ColumnWork& w, Visit visit) {
  for (LayerVector* v : {&w.dz,
                         &w.thetaS,
                         &w.thetaR,
                         &w.ksat,
                         &w.fieldCapacity,
                         &w.theta,
                         &w.theta0,
                         &w.thetaBar,
                         &w.thetaStart,
                         &w.thetaCorrected,
                         &w.psi0,
                         &w.heads,
                         &w.geodetic,
                         &w.q,
                         &w.lat,
                         &w.inf,
                         &w.exf,
                         &w.conductivity,
                         &w.uptake,
                         &w.evaporation,
                         &w.withdrawal,
                         &w.rootWeights,
                         &w.rootShares,
                         &w.uptakeStep,
                         &w.evaporationStep,
                         &w.baseWithdrawal,
                         &w.inflowBelow,
                         &w.macroInflow,
                         &w.macroCapacity,
                         &w.cq,
                         &w.clat,
                         &w.cinf,
                         &w.cexf,
                         &w.temperature,
                         &w.temperatureOld,
                         &w.liquid,
                         &w.latent,
                         &w.heatCapacity,
                         &w.lambda,
                         &w.heatFlux,
                         &w.temperatureChange,
                         &w.dryConductivity,
                         &w.matrixLower,
                         &w.matrixMain,
                         &w.matrixUpper,
                         &w.matrixRhs,
                         &w.heatStepStart, &w.heldLiquid, &w.liquidTheta}) {
    visit(*v);
  }
}

}  // namespace

void ColumnWork::Resize(int layerCount, int snowLayerCount) {
  layers = layerCount;
  snowLayers = snowLayerCount > 0 ? snowLayerCount : 0;
  const std::size_t n = static_cast<std::size_t>(layerCount) + 2;
  ForEachVector(*this, [&](LayerVector& v) { v.Shape(snowLayers, n); });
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
}

void ColumnWork::ClearSnowLayers() {
  ForEachVector(*this, [&](LayerVector& v) {
    for (int i = -snowLayers; i <= 0; ++i) v[i] = 0;
  });
  fieldCapacitySnow = nullptr;  // its level 0 went too
}

// The brackets stay from the column before: any bracket is a valid guess. The memos go: the
// index may now stand for another type or layer.
void ColumnWork::LoadTables(const SoilTableEntry& type, int layer, int i) {
  LayerTables& t = layerTables[static_cast<std::size_t>(i + snowLayers)];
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

void ColumnWork::LoadSoil(const SoilTableEntry& soil) {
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
  // Every index, snow ones too: without a snow type they look up the soil's level 0.
  for (int i = -snowLayers; i <= layers + 1; ++i) LoadTables(soil, std::clamp(i, 0, own), i);
  tablesSoil = &soil;
  tablesSnow = nullptr;
}

}  // namespace kalmo

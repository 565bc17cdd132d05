#include "soil/column_work.h"

#include <algorithm>

#include "tables/soil_table_entry.h"

namespace kalmo {

void ColumnWork::Resize(int layerCount, int snowLayerCount) {
  layers = layerCount;
  snowLayers = snowLayerCount > 0 ? snowLayerCount : 0;
  const std::size_t n = static_cast<std::size_t>(layerCount) + 2;
  for (LayerVector* v : {&dz,
                         &thetaS,
                         &thetaR,
                         &ksat,
                         &theta,
                         &theta0,
                         &thetaBar,
                         &thetaStart,
                         &thetaCorrected,
                         &psi0,
                         &heads,
                         &geodetic,
                         &q,
                         &lat,
                         &inf,
                         &exf,
                         &conductivity,
                         &uptake,
                         &evaporation,
                         &withdrawal,
                         &rootWeights,
                         &rootShares,
                         &uptakeStep,
                         &evaporationStep,
                         &baseWithdrawal,
                         &inflowBelow,
                         &macroInflow,
                         &macroCapacity,
                         &cq,
                         &clat,
                         &cinf,
                         &cexf,
                         &temperature,
                         &temperatureOld,
                         &liquid,
                         &latent,
                         &heatCapacity,
                         &lambda,
                         &heatFlux,
                         &temperatureChange,
                         &dryConductivity,
                         &matrixLower,
                         &matrixMain,
                         &matrixUpper,
                         &matrixRhs}) {
    v->Shape(snowLayers, n);
  }
}

int ColumnWork::EntryLayer(const SoilTableEntry& soil, int i) const {
  if (i <= 0 && snowType && i > -snowLayers) return std::clamp(i + snowLayers, 1, snowType->LayerCount);
  return std::clamp(i, 0, soil.LayerCount);
}

void ColumnWork::LoadSnow(const SoilTableEntry& type) {
  snowType = &type;
  for (int i = -snowLayers + 1; i <= 0; ++i) {
    const auto k = static_cast<std::size_t>(EntryLayer(type, i));
    dz[i] = type.thickness[k];
    thetaS[i] = type.theta_sat[k];
    thetaR[i] = type.theta_res[k];
    ksat[i] = type.ksat[k];
  }
}

void ColumnWork::LoadSoil(const SoilTableEntry& soil) {
  const int own = soil.LayerCount;
  for (int l = 0; l <= layers; ++l) {
    const int s = std::clamp(l, 0, own);
    dz[l] = soil.thickness[s];
    thetaS[l] = soil.theta_sat[s];
    thetaR[l] = soil.theta_res[s];
    ksat[l] = soil.ksat[s];
  }
}

}  // namespace kalmo

#include "soil/column_work.h"

#include <algorithm>

#include "tables/soil_table_entry.h"

namespace kalmo {

void ColumnWork::Resize(int layerCount) {
  layers = layerCount;
  const std::size_t n = static_cast<std::size_t>(layerCount) + 2;
  for (std::vector<double>* v : {&dz,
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
    v->assign(n, 0.0);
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

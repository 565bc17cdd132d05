/*
 * Draws snow storage down against evaporation potentials, layer by layer and then the soil, either
 * using the potentials up or leaving them untouched for the glacier part.
 */
#include "evaporation/evaporation_totals.h"

#include <algorithm>

namespace kalmo {

double EvaporateSnow(double& storage, int layerCount, const bool* layerValid, double* transpiration,
                     double& soilEvaporation) {
  double evaporated = 0;
  for (int k = 1; k <= layerCount; ++k) {
    if (!layerValid[k]) continue;
    // With storage 3 and potentials 2 and 4, the first layer takes 2 and the second 1, leaving a
    // potential of 3 and no snow for the soil.
    const double m = std::max(0.0, std::min(storage, transpiration[k]));
    evaporated += m;
    storage -= m;
    transpiration[k] -= m;
  }
  const double m = std::max(0.0, std::min(storage, soilEvaporation));
  evaporated += m;
  storage -= m;
  soilEvaporation -= m;
  return evaporated;
}

double EvaporateGlacierSnow(double& storage, int layerCount, const bool* layerValid, const double* transpiration,
                            double soilEvaporation) {
  double evaporated = 0;
  for (int k = 1; k <= layerCount; ++k) {
    if (!layerValid[k]) continue;
    const double m = std::max(0.0, std::min(storage, transpiration[k]));
    evaporated += m;
    storage -= m;
  }
  const double m = std::max(0.0, std::min(storage, soilEvaporation));
  evaporated += m;
  storage -= m;
  return evaporated;
}

// Within this range the two weights in GlacierWeightedTotal are never negative.
double GlacierShare(double value) { return std::clamp(value, 0.0, 1.0); }

}  // namespace kalmo

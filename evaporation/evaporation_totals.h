#pragma once
// Per-cell bookkeeping of snow evaporation and of the step total of the real
// evapotranspiration. Plain functions of their inputs.

namespace kalmo {

// The snow `storage` (mm) evaporates at the potentials of the step: first the potential
// transpiration of the layers 1..n (top first; `layerValid[k]` false skips a layer without
// land use), then the potential soil evaporation. Each potential and the storage lose what
// evaporates (a negative potential or storage takes part as 0, so that no water is made);
// returns the snow evaporation (mm). Arrays are indexed 1..n.
double EvaporateSnow(double& storage, int layerCount, const bool* layerValid, double* transpiration,
                     double& soilEvaporation);

// The same against copies of the potentials: what the glacier's snow `storage` evaporates
// from the potentials that the snow outside the glacier left. The potentials stay as they are.
double EvaporateGlacierSnow(double& storage, int layerCount, const bool* layerValid, const double* transpiration,
                            double soilEvaporation);

// Glacier share of a cell limited to [0, 1]; 0 for a cell without a share.
double GlacierShare(double value);

// The statistic's value of a cell's total real evapotranspiration `total`: the part outside
// the glacier (1 - share) at its total, the glacier part at the glacier's snow evaporation.
inline double GlacierWeightedTotal(double total, double share, double glacierSnowEvaporation) {
  return total * (1.0 - share) + share * glacierSnowEvaporation;
}

}  // namespace kalmo

#pragma once
// The liquid interception of one cell and step: each vegetation layer fills its storage up
// to its capacity from its input, evaporates from it against the demand of the
// evapotranspiration model, and passes the rest on as throughfall. Pure per-cell kernels;
// water in mm per step, storages in mm.

namespace kalmo {

// Capacity of a layer: IntercepCap x LAI when the land use gives IntercepCap (>= 0), else
// LAI x the section's maximum water layer thickness.
inline double InterceptionCapacity(double intercepCap, double lai, double maxThickness) {
  return intercepCap >= 0.0 ? intercepCap * lai : lai * maxThickness;
}

// Evaporation from `storage` by the last digit of the method: 1 against the potential
// transpiration (used up by it), 2 against the potential interception evaporation (the
// potential transpiration reduced by as much as it has). Returns the evaporation.
double EvaporateFromStorage(int demandDigit, double& storage, double& potTranspiration, double potInterceptionEvap);

// One vegetation layer of a cell: in, the state and demand; out, the step's results.
struct InterceptionLayer {
  bool vegetated = true;        // a land use of nodata is a layer without vegetation
  double capacity = 0;          // mm
  double coverage = 0;          // VCF, covered share 0 .. 1
  double storage = 0;           // mm, carried from step to step
  double potTranspiration = 0;  // reduced in place
  double potInterceptionEvap = 0;
  double evaporation = 0;
  double throughfall = 0;
};

struct InterceptionTotals {
  double evaporation = 0;
  double storage = 0;
  double throughfall = 0;
  double potTranspiration = 0;  // layer 0, reduced in place
};

// Fills, overflows and evaporates one layer from `input`; returns its throughfall.
double InterceptLayer(int demandDigit, double input, InterceptionLayer& layer);

// Layers 1..n of a cell (layers[0] unused) for the water input p; layer 1 takes p, every
// further layer the throughfall of the one above it. A layer without vegetation holds and
// evaporates nothing and passes its input on. Totals: summed evaporation and storage, the
// throughfall of the last layer. One layer gives layer 0 the values of layer 1 (its
// potential transpiration too); several reduce layer 0's potential transpiration by what
// each layer's evaporation took. Water balance: p = throughfall + evaporation + change of
// the summed storage.
void InterceptLayers(int demandDigit, double p, InterceptionLayer* layers, int n, InterceptionTotals& totals);

}  // namespace kalmo

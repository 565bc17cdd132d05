/*
 * Computes the liquid interception of one cell from values the caller supplies. InterceptLayers
 * goes through the layers in order and hands the throughfall of one to the next; InterceptLayer
 * fills and spills a storage before EvaporateFromStorage draws on it.
 */
#include "evaporation/interception_kernels.h"

#include <algorithm>

namespace kalmo {

double EvaporateFromStorage(int demandDigit, double& storage, double& potTranspiration, double potInterceptionEvap) {
  double e = 0.0;
  if (demandDigit == 2) {
    e = std::min(storage, potInterceptionEvap);
    potTranspiration -= std::min(potTranspiration, e);
  } else {
    e = std::min(storage, potTranspiration);
    potTranspiration -= e;
  }
  storage -= e;
  return e;
}

double InterceptLayer(int demandDigit, double input, InterceptionLayer& layer) {
  if (!layer.vegetated) {
    layer.storage = 0.0;
    layer.evaporation = 0.0;
    layer.throughfall = input;
    return input;
  }
  double throughfall = (1.0 - layer.coverage) * input;
  layer.storage += input * layer.coverage;
  // With capacity 2, storage 1.5, coverage 0.5 and input 4, the storage rises to 3.5; 1.5 spills,
  // so throughfall is 2 + 1.5 = 3.5.
  if (layer.storage > layer.capacity) {
    throughfall += layer.storage - layer.capacity;
    layer.storage = layer.capacity;
  }
  layer.evaporation =
      EvaporateFromStorage(demandDigit, layer.storage, layer.potTranspiration, layer.potInterceptionEvap);
  layer.throughfall = throughfall;
  return throughfall;
}

void InterceptLayers(int demandDigit, double p, InterceptionLayer* layers, int n, InterceptionTotals& totals) {
  if (n <= 1) {
    InterceptionLayer& l = layers[1];
    InterceptLayer(demandDigit, p, l);
    totals.evaporation = l.evaporation;
    totals.storage = l.storage;
    totals.throughfall = l.throughfall;
    totals.potTranspiration = l.potTranspiration;
    return;
  }
  totals.evaporation = totals.storage = totals.throughfall = 0.0;
  double input = p;
  for (int k = 1; k <= n; ++k) {
    InterceptionLayer& l = layers[k];
    const double before = l.potTranspiration;
    input = InterceptLayer(demandDigit, input, l);
    // Books the fall in the layer's demand, not its evaporation, which may be larger with digit 2.
    totals.potTranspiration -= before - l.potTranspiration;
    totals.evaporation += l.evaporation;
    totals.storage += l.storage;
    totals.throughfall = l.throughfall;
  }
}

}  // namespace kalmo

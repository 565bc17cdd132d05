#pragma once
// Adding and removing solid snow in the snow layers a soil column carries on top: new snow
// fills the layers from the lowest one with room upwards, losses empty them from the top
// down. A plain function of one cell's layers: no I/O, no MPI, no allocation.
//
// Arrays are indexed by level 0 .. n: levels 1 .. n are the layers (1 at the top), level 0 of
// `solid` holds the sum of the layers and level 0 of `liquid` the water leaving the pack at its
// bottom. An empty layer holds -9999 in thickness, density and temperature.

#include "tables/layer_heat.h"

namespace kalmo {

// Layer count, largest thickness (m) and density (kg/m³) per layer 1 .. n of the snow type.
// With `dryHeatCapacity` (J/(m³ K) per layer) new snow brings its own heat (LayerHeat, with the
// constants `heat`) to the layer, whose temperature then follows from the heat of both;
// without it the temperature is mixed by the ice alone.
struct SnowLayerType {
  int layers = 0;
  const double* maxThickness = nullptr;
  const double* density = nullptr;
  const double* dryHeatCapacity = nullptr;
  // Residual water content (θr) per layer: the liquid water up to it carries no latent heat
  // (FreezableShare). Null: all liquid water does.
  const double* residual = nullptr;
  LayerHeatConstants heat;
};

struct SnowLayerStack {
  double* solid = nullptr;        // mm
  double* liquid = nullptr;       // mm
  double* thickness = nullptr;    // m
  double* density = nullptr;      // fraction of the density of water
  double* temperature = nullptr;  // °C; null without heat transfer
  double* upperIndex = nullptr;   // uppermost layer holding snow; n + 1 without snow
  // Out, when given (and the type has its dry heat capacity and the temperatures are kept): the
  // heat (J/m², LayerHeat) the new snow brought to the layers is added to `heatAdded`; the heat of
  // what a removal took (the ice, the dry matter of the volume it held, and a layer's liquid
  // water when the layer empties) to `heatRemoved`.
  double* heatAdded = nullptr;
  double* heatRemoved = nullptr;
};

// Adds factor x amount mm of snow at `freshTemperature` (°C, at most 0 is used) when amount
// is not negative, removes factor x |amount| mm otherwise. Snow that the layers do not hold
// when removing is not removed.
void AddToSnowLayerStack(const SnowLayerType& type, SnowLayerStack& stack, double factor, double amount,
                         double freshTemperature);

}  // namespace kalmo

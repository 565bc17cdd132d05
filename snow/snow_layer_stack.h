#pragma once
// Adding and removing solid snow in the snow layers a soil column carries on top: new snow
// fills the layers from the lowest one with room upwards, losses empty them from the top
// down. A plain function of one cell's layers: no I/O, no MPI, no allocation.
//
// The layers are a SnowLayers view (snow_layers.h) of `type.layers` layers.

#include "snow/snow_layers.h"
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

// Adds factor x amount mm of snow at `freshTemperature` (°C, at most 0 is used) when amount
// is not negative, removes factor x |amount| mm otherwise. Snow that the layers do not hold
// when removing is not removed. Sets the layers' level-0 sum of ice and `upperIndex`.
// When given (and the type has its dry heat capacity and the temperatures are kept): the heat
// (J/m², LayerHeat) the new snow brought to the layers is added to `heatAdded`; the heat of what
// a removal took (the ice, the dry matter of the volume it held, and a layer's liquid water when
// the layer empties) to `heatRemoved`.
void AddToSnowLayers(const SnowLayerType& type, SnowLayers& layers, double factor, double amount,
                     double freshTemperature, double* heatAdded = nullptr, double* heatRemoved = nullptr);

}  // namespace kalmo

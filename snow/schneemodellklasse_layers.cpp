// The snow model's side of the layered snow that the soil model carries on its columns: the
// link to the soil model's snow-layer stacks and the changes of solid snow handed to them.

#include <algorithm>

#include "framework/grid_table.h"
#include "snow/schneemodellklasse.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

void schneemodellklasse::LinkLayeredSnow(bool active, ColumnLayerState* layers,
                                         const std::vector<SoilTableEntry>* types, double freshSnowOffsetIn,
                                         const LayerHeatConstants& heat) {
  layeredSnow = active && moduleFlag != 0 && layers;
  if (!layeredSnow) return;
  snowTypes = types;
  layerState = layers;
  standingFrozen = Bound("standing_water_frozen");
  freshSnowOffset = freshSnowOffsetIn;
  const SoilTableEntry& type = (*snowTypes)[1];
  layerType.layers = type.LayerCount;
  layerType.maxThickness = type.thickness.data();
  layerType.density = type.DryDensity.data();
  if (heatTransfer) {
    layerDryHeatCapacity.assign(type.DryDensity.size(), 0.0);
    for (std::size_t k = 0; k < layerDryHeatCapacity.size() && k < type.DryHeatCapacity.size(); ++k) {
      layerDryHeatCapacity[k] = type.DryDensity[k] * type.DryHeatCapacity[k];
    }
    layerType.dryHeatCapacity = layerDryHeatCapacity.data();
    layerType.residual = type.theta_res.data();
    layerType.heat = heat;
    layers->KeepSnowHeatBook();
  }
}

void schneemodellklasse::AddToSnowLayers(int row, int col, bool skip, double weight, double amount,
                                         double temperature) {
  if (skip || !layeredSnow) return;
  if (layerState->InBand(row, col)) {
    layerState->AddSnow(layerType, layerState->Column(row, col), weight, amount, temperature + freshSnowOffset);
    return;
  }
  // A cell outside the band's storage (a halo row) is reached through the views, without a book.
  SnowLayers s = layerState->SnowAt(row, col);
  kalmo::AddToSnowLayers(layerType, s, weight, amount, temperature + freshSnowOffset);
}

}  // namespace kalmo

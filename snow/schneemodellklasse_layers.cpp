// The snow model's side of the layered snow that the soil model carries on its columns: the
// link to the soil model's snow-layer stacks and the changes of solid snow handed to them.

#include <algorithm>

#include "framework/grid_table.h"
#include "snow/schneemodellklasse.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

void schneemodellklasse::LinkLayeredSnow(bool active, const std::vector<SoilTableEntry>* types,
                                         double freshSnowOffsetIn, const LayerHeatConstants& heat) {
  layeredSnow = active && moduleFlag != 0;
  if (!layeredSnow) return;
  snowTypes = types;
  auto stack = [&](const char* name) { return (*gridTable)[RequireGrid(name)].stack; };
  layerSolid = stack("SnowWaterEquivalentSolid");
  layerLiquid = stack("SnowWaterEquivalentLiquid");
  layerThickness = stack("SnowLayerThickness");
  layerDensity = stack("SnowDensity");
  upperIndexSnow = (*gridTable)[RequireGrid("upperIndexSnow")].grid;
  layerTemperature = heatTransfer ? stack("Temperature_Stack_Snow") : nullptr;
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
    const std::size_t cells = static_cast<std::size_t>(std::max(0, lastRow - firstRow + 1)) *
                              static_cast<std::size_t>(ncols + 1);
    layerHeatAdded.assign(cells, 0.0);
    layerHeatRemoved.assign(cells, 0.0);
  }
}

void schneemodellklasse::AddToSnowLayers(int row, int col, bool skip, double weight, double amount,
                                         double temperature) {
  if (skip || !layeredSnow) return;
  SnowLayers s = SnowLayersAt(layerType.layers, layerSolid, layerLiquid, layerThickness, layerDensity, layerTemperature,
                              upperIndexSnow, row, col);
  double* added = nullptr;
  double* removed = nullptr;
  if (!layerHeatAdded.empty() && row >= firstRow && row <= lastRow) {
    // One cell, one thread: its sums are its own.
    added = &layerHeatAdded[LayeredIndex(row, col)];
    removed = &layerHeatRemoved[LayeredIndex(row, col)];
  }
  kalmo::AddToSnowLayers(layerType, s, weight, amount, temperature + freshSnowOffset, added, removed);
}

}  // namespace kalmo

// Layered snow in the column pass: the snow column of a cell made consistent before the cell
// is computed, the percolation through the snow layers inside each inner step, and the snow
// totals handed back to the snow model's grids after the cell.

#include <algorithm>

#include "snow/snow_percolation.h"
#include "soil/column_exchange.h"
#include "soil/column_work.h"
#include "soil/unsatzon_model.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

void unsatzonmodellklasse::PrepareSnowColumns() {
  const int n = snowLayerCount;
  const SoilTableEntry& type = snowTypeTable[1];
  SnowPercolationParameters rules;
  rules.waterHoldingCapacity = dWaterHoldingCapacity;
  rules.freezingFactor = heat.dTModFactor;
  rules.heatCapacityWater = heat.dTModCWater;
  rules.heatCapacityIce = heat.dTModCIce0;
  rules.heatCapacityIce20 = heat.dTModCIce20;
  rules.UseSnowType(type);
  // Ice forms and melts in the pack only with its latent heat, on the heat model's curve.
  rules.latentHeat = heat.dTModLatHeat;
  layerState.UsePackRules(rules);
  columnSettings.snowLayerCount = n;
  columnSettings.snowType = &type;
  columnSettings.snowSeEffectiveness = dSEeffectiveness;
  columnSettings.snowDrainageDensity = dDrainageDensitiySnow;
  columnSettings.processes.snowPercolation = this;
}

void unsatzonmodellklasse::HandLayeredSnowInputToSiltingUp() {
  if (!IsLayeredSnowActive() || !snowLiquid || !waterInput) return;
  // Otherwise silting-up would split the snow model's outflow, which the columns do not take,
  // and the water it leaves on the surface would be lost.
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (IsOwnCell(r, c)) waterInput[r][c] = snowLiquid[r][c][0] + (rainFraction ? rainFraction[r][c] : 0.0);
    }
  }
  snowInputInGrid = true;
}

void unsatzonmodellklasse::LoadSnowColumn(ColumnCell& cell) {
  const int r = cell.row, c = cell.column;
  cell.snowLayers = layerState.SnowAt(r, c);
  SnowLayers& pack = cell.snowLayers;
  double* wl = pack.liquid;
  cell.snowPercolationExcess = 0;
  cell.standingFrozenMm = cell.standingIceHeat = 0;
  cell.snowRunoffSum = cell.snowPercolationInputSum = 0;
  cell.snowHeads = hydraulicSnow[r][c];
  cell.snowGeodetic = geodeticSnow[r][c];
  cell.snowQDown = qDownSnow[r][c];
  if (snowInputPending) {
    // The water leaving the pack in this time step and the rain reach the soil; the sub-steps
    // share them.
    const double fromSnow = wl[0] + (rainFraction ? rainFraction[r][c] : 0.0);
    cell.snowStepInput = snowInputInGrid ? waterInput[r][c] : fromSnow;
    // What silting-up added to the input stood on the ground's surface.
    cell.snowStepStanding = std::max(0.0, cell.snowStepInput - fromSnow);
    cell.snowSurfaceInput = 0;
    waterInput[r][c] = cell.snowStepInput;
    wl[0] = 0;
    if (standingFrozen && cell.haloColumn < 0 && r >= firstRow && r <= lastRow) standingFrozen[r][c] = 0;
  }
  cell.waterInput = cell.snowStepInput;
  cell.standingInput = cell.snowStepStanding;
  const double below = soilTemperature ? soilTemperature[r][c][1] : 0.0;
  cell.snowPercolationExcess += layerState.LoadPack(pack, below, cell.heatLeavingAtLoad);
}

void unsatzonmodellklasse::PercolateSnow(ColumnCell& cell, ColumnWork& w, int pass) {
  const int n = snowLayerCount;
  SnowLayers& pack = cell.snowLayers;
  // The column's vectors at the snow layers: snow layer j sits at column index j - S.
  const auto layers = [n](double* v) { return v - n; };
  ColumnLayerState::PackInColumn column;
  column.thickness = layers(w.dz.data());
  column.density = layers(w.theta.data());
  column.temperature = pack.temperature ? layers(w.temperature.data()) : nullptr;
  column.thetaS = snowTypeTable[1].theta_sat.data();
  column.liquidShare = layers(w.liquid.data());
  column.shareOfHeatStep = w.liquidShare != nullptr;
  const ColumnLayerState::PackOutflow out = layerState.PercolatePack(pack, column, pass == 2, w.heatBook);
  w.top = -out.iceLayers;
  if (!out.passed) {
    if (pass == 1) SoakIntoTopSoil(w, 0.0);
    return;
  }
  // Before the iteration the water leaving the pack meets the soil surface.
  const double excess = pass == 1 ? SoakIntoTopSoil(w, out.mm) : out.mm;
  if (excess > 0) cell.snowPercolationExcess += excess;
}

void unsatzonmodellklasse::StoreSnowColumn(ColumnCell& cell) {
  const int r = cell.row, c = cell.column;
  SnowLayers& pack = cell.snowLayers;
  if (cell.standingFrozenMm > 0) {
    // The water that froze on the ground in the sub-step, as ice of the pack's base: the layer
    // grows denser, and its density is the water content the column starts from next.
    layerState.FreezeIntoBase(pack, cell.standingFrozenMm, cell.standingIceHeat);
    if (standingFrozen && cell.haloColumn < 0 && r >= firstRow && r <= lastRow) {
      standingFrozen[r][c] += cell.standingFrozenMm;
    }
  }
  const ColumnLayerState::PackTotals totals = layerState.StorePack(pack);
  const double solid = totals.ice;
  const double liquid = totals.water;
  if (meltFromSnowcover && snowStorageTotal) {
    meltFromSnowcover[r][c] = std::max(0.0, snowStorageTotal[r][c] - solid - liquid);
  }
  if (snowStorageSolid) snowStorageSolid[r][c] = solid;
  if (snowStorageLiquid) snowStorageLiquid[r][c] = liquid;
  if (snowStorageTotal) snowStorageTotal[r][c] = solid + liquid;
  // The water input of the time step as it reached the soil surface: what left the pack while
  // the soil took water, the snow runoff and the rain.
  cell.snowSurfaceInput += cell.snowPercolationInputSum + cell.snowRunoffSum;
  waterInput[r][c] = cell.snowSurfaceInput + (rainFraction ? rainFraction[r][c] : 0.0);
}

}  // namespace kalmo

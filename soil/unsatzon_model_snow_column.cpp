// Layered snow in the column pass: the snow column of a cell made consistent before the cell
// is computed, the percolation through the snow layers inside each inner step, and the snow
// totals handed back to the snow model's grids after the cell.

#include <algorithm>

#include "soil/column_exchange.h"
#include "soil/column_work.h"
#include "soil/snow_percolation.h"
#include "soil/unsatzon_model.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

void unsatzonmodellklasse::PrepareSnowColumns() {
  const int n = snowLayerCount;
  const SoilTableEntry& type = snowTypeTable[1];
  snowPercolation.waterHoldingCapacity = dWaterHoldingCapacity;
  snowPercolation.freezingFactor = heat.dTModFactor;
  snowPercolation.heatCapacityWater = heat.dTModCWater;
  snowPercolation.heatCapacityIce = heat.dTModCIce0;
  snowPercolation.heatCapacityIce20 = heat.dTModCIce20;
  snowPercolation.UseSnowType(type);
  // Ice forms and melts in the pack only with its latent heat, on the heat model's curve.
  snowPercolation.latentHeat = heat.dTModLatHeat;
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
  cell.heatLeavingAtLoad = 0;
  cell.snowPercolationExcess +=
      LoadSnowLayers(snowPercolation, pack, below, heatContext.bookHeat ? &cell.heatLeavingAtLoad : nullptr);
}

void unsatzonmodellklasse::PercolateSnow(ColumnCell& cell, ColumnWork& w, int pass) {
  const int n = snowLayerCount;
  const SnowLayers& pack = cell.snowLayers;
  double* ws = pack.solid;
  double* wl = pack.liquid;
  // The column's vectors at the snow layers: snow layer j sits at column index j - S.
  const auto layers = [n](double* v) { return v - n; };
  double* share = layers(w.liquid.data());
  if (!w.liquidShare) {
    // Without a heat step the pack keeps the liquid share it holds.
    for (int k = 1; k <= n; ++k) share[k] = ws[k] + wl[k] > 0 ? wl[k] / (ws[k] + wl[k]) : 0.0;
  }
  // The pack's ice and liquid water, with the column's thickness, water content and temperature.
  SnowLayers col = pack;
  col.thickness = layers(w.dz.data());
  col.density = layers(w.theta.data());
  col.temperature = pack.temperature ? layers(w.temperature.data()) : nullptr;
  col.upperIndex = nullptr;
  const bool book = heatContext.bookHeat && col.temperature;
  if (PackWithoutSnow(col)) {
    // No layer takes part and none holds water: the pass would only mark every layer empty, and
    // no water and no heat would move. The books take their zeros as they would (a -0 becomes +0).
    for (int k = 1; k <= n; ++k) MarkSnowLayerEmpty(col, k);
    if (book) {
      if (pass == 2) w.heatBook.water += 0.0;
      w.heatBook.leaving += 0.0;
    }
    if (pass == 1) SoakIntoTopSoil(w, 0.0);
    ws[0] = 0;
    wl[0] = 0;
    w.top = 0;
    *pack.upperIndex = n + 1;
    return;
  }
  SnowPercolationPass percolation;
  percolation.thetaS = snowTypeTable[1].theta_sat.data();
  percolation.liquidShare = share;
  percolation.afterWaterStep = pass == 2;
  // The water steps since the percolation before moved liquid water through the layers, each
  // keeping its ice: the heat that water carried in or out, booked layer by layer at the layer's
  // temperature against the ice and water that percolation left (the stacks). Taken as the change
  // of the pack's heat since then, anything else that changed the layers in between would have
  // been booked as moved water too.
  if (book && pass == 2) {
    double moved = 0;
    for (int k = 1; k <= n; ++k) {
      const double left = SnowLayerHeat(snowPercolation, k, ws[k], wl[k], col.thickness[k], col.temperature[k]);
      double now = 0;
      if (col.density[k] >= 0 && col.thickness[k] > 0) {
        const double total = col.density[k] * 1000 * col.thickness[k];
        const double ice = std::min(ws[k], total);
        now = SnowLayerHeat(snowPercolation, k, ice, total - ice, col.thickness[k], col.temperature[k]);
      }
      moved += now - left;
    }
    w.heatBook.water += moved;
  }
  double y = PercolateSnowWater(snowPercolation, col, percolation);
  if (book) w.heatBook.leaving += percolation.heatOut;
  double excess = 0;
  if (pass == 1) {
    excess = SoakIntoTopSoil(w, y);
  } else {
    excess = y;
  }
  ws[0] = 0;
  wl[0] = 0;
  w.top = -pack.IceLayersFromBottom();
  *pack.upperIndex = n + w.top + 1;
  if (excess > 0) cell.snowPercolationExcess += excess;
}

void unsatzonmodellklasse::StoreSnowColumn(ColumnCell& cell) {
  const int r = cell.row, c = cell.column;
  SnowLayers& pack = cell.snowLayers;
  if (cell.standingFrozenMm > 0) {
    // The water that froze on the ground in the sub-step, as ice of the pack's base: the layer
    // grows denser, and its density is the water content the column starts from next.
    AddIceToLowestLayer(snowPercolation, pack, cell.standingFrozenMm, cell.standingIceHeat);
    if (standingFrozen && cell.haloColumn < 0 && r >= firstRow && r <= lastRow) {
      standingFrozen[r][c] += cell.standingFrozenMm;
    }
  }
  const double solid = pack.SolidSum();
  const double liquid = pack.LiquidSum();
  pack.solid[0] = solid;
  pack.liquid[0] = liquid;
  *pack.upperIndex = pack.UppermostWithIce();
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

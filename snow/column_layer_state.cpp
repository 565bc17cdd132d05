#include "snow/column_layer_state.h"

#include <algorithm>
#include <cmath>

namespace kalmo {

void ColumnLayerState::ShapeBand(int firstRowIn, int lastRowIn, int ncolsIn, int rowPointersIn) {
  firstRow = firstRowIn;
  lastRow = lastRowIn;
  ncols = ncolsIn;
  rowPointers = rowPointersIn;
  shaped = true;
  columns = lastRow >= firstRow ? (lastRow - firstRow + 1) * (ncols + 1) : 0;
  ShapeSnow(0, false);
  ShapeSoil(0, false);
  heatTerms = linkColumns = 0;
  heatBook.clear();
}

double*** ColumnLayerState::StackView(std::vector<double>& storage, std::size_t depth, std::vector<double**>& rows,
                                      std::vector<double*>& cells) {
  rows.assign(static_cast<std::size_t>(rowPointers), nullptr);
  cells.assign(static_cast<std::size_t>(columns), nullptr);
  for (int i = 0; i < columns; ++i) cells[Index(i)] = storage.data() + Index(i) * depth;
  for (int r = firstRow; r <= lastRow; ++r) rows[Index(r)] = cells.data() + Index(Column(r, 0));
  return rows.data();
}

void ColumnLayerState::ShapeSnow(int snowLayersIn, bool temperatures) {
  snowLayers = snowLayersIn;
  const std::size_t values = snowLayers > 0 ? Index(columns) * Depth() : 0;
  for (std::vector<double>* v : {&solid, &liquid, &thickness, &density}) v->assign(values, 0.0);
  temperature.assign(temperatures ? values : 0, 0.0);
  upperIndex.assign(snowLayers > 0 ? Index(columns) : 0, 0.0);
  snowHeatAdded.clear();
  snowHeatRemoved.clear();
  if (snowLayers <= 0) {
    solidView = liquidView = thicknessView = densityView = temperatureView = nullptr;
    upperIndexView = nullptr;
    return;
  }
  solidView = StackView(solid, Depth(), solidRows, solidCells);
  liquidView = StackView(liquid, Depth(), liquidRows, liquidCells);
  thicknessView = StackView(thickness, Depth(), thicknessRows, thicknessCells);
  densityView = StackView(density, Depth(), densityRows, densityCells);
  temperatureView = temperatures ? StackView(temperature, Depth(), temperatureRows, temperatureCells) : nullptr;
  upperIndexRows.assign(static_cast<std::size_t>(rowPointers), nullptr);
  for (int r = firstRow; r <= lastRow; ++r) upperIndexRows[Index(r)] = upperIndex.data() + Index(Column(r, 0));
  upperIndexView = upperIndexRows.data();
}

void ColumnLayerState::ShapeSoil(int soilLayers, bool temperatures) {
  const std::size_t depth = static_cast<std::size_t>(soilLayers) + 1;
  const std::size_t values = soilLayers > 0 ? Index(columns) * depth : 0;
  theta.assign(values, 0.0);
  soilTemperature.assign(temperatures ? values : 0, 0.0);
  thetaView = soilLayers > 0 ? StackView(theta, depth, thetaRows, thetaCells) : nullptr;
  soilTemperatureView =
      soilLayers > 0 && temperatures ? StackView(soilTemperature, depth, soilTemperatureRows, soilTemperatureCells)
                                     : nullptr;
}

void ColumnLayerState::KeepHeatBook(int terms, int linkColumnsIn) {
  heatTerms = terms;
  linkColumns = std::max(0, linkColumnsIn);
  heatBook.assign(Index(columns + linkColumns) * static_cast<std::size_t>(terms), 0.0);
}

void ColumnLayerState::KeepSnowHeatBook() {
  snowHeatAdded.assign(Index(columns), 0.0);
  snowHeatRemoved.assign(Index(columns), 0.0);
}

double ColumnLayerState::LoadPack(SnowLayers& pack, double belowTemperature, double& leaving) const {
  leaving = 0;
  return LoadSnowLayers(packRules, pack, belowTemperature, KeepsHeatBook() ? &leaving : nullptr);
}

ColumnLayerState::PackOutflow ColumnLayerState::PercolatePack(SnowLayers& pack, const PackInColumn& column,
                                                              bool afterWaterStep, ColumnHeatBook& step) const {
  const int n = pack.count;
  double* ws = pack.solid;
  double* wl = pack.liquid;
  double* share = column.liquidShare;
  if (!column.shareOfHeatStep) {
    // Without a heat step the pack keeps the liquid share it holds.
    for (int k = 1; k <= n; ++k) share[k] = ws[k] + wl[k] > 0 ? wl[k] / (ws[k] + wl[k]) : 0.0;
  }
  // The pack's ice and liquid water, with the column's thickness, water content and temperature.
  SnowLayers col = pack;
  col.thickness = column.thickness;
  col.density = column.density;
  col.temperature = column.temperature;
  col.upperIndex = nullptr;
  const bool book = KeepsHeatBook() && col.temperature;
  if (PackWithoutSnow(col)) {
    // No layer takes part and none holds water: the pass would only mark every layer empty, and
    // no water and no heat would move. The book takes its zeros as it would (a -0 becomes +0).
    for (int k = 1; k <= n; ++k) MarkSnowLayerEmpty(col, k);
    if (book) {
      if (afterWaterStep) step.water += 0.0;
      step.leaving += 0.0;
    }
    ws[0] = 0;
    wl[0] = 0;
    *pack.upperIndex = n + 1;
    return {};
  }
  SnowPercolationPass percolation;
  percolation.thetaS = column.thetaS;
  percolation.liquidShare = share;
  percolation.afterWaterStep = afterWaterStep;
  // The water steps since the percolation before moved liquid water through the layers, each
  // keeping its ice: the heat that water carried in or out, booked layer by layer at the layer's
  // temperature against the ice and water that percolation left (the stacks). Taken as the change
  // of the pack's heat since then, anything else that changed the layers in between would have
  // been booked as moved water too.
  if (book && afterWaterStep) {
    double moved = 0;
    for (int k = 1; k <= n; ++k) {
      const double left = SnowLayerHeat(packRules, k, ws[k], wl[k], col.thickness[k], col.temperature[k]);
      double now = 0;
      if (col.density[k] >= 0 && col.thickness[k] > 0) {
        const double total = col.density[k] * 1000 * col.thickness[k];
        const double ice = std::min(ws[k], total);
        now = SnowLayerHeat(packRules, k, ice, total - ice, col.thickness[k], col.temperature[k]);
      }
      moved += now - left;
    }
    step.water += moved;
  }
  const double out = PercolateSnowWater(packRules, col, percolation);
  if (book) step.leaving += percolation.heatOut;
  ws[0] = 0;
  wl[0] = 0;
  *pack.upperIndex = n - pack.IceLayersFromBottom() + 1;
  return {out, true};
}

int ColumnLayerState::BrokenSnowLayer(int column, double tolerance) const {
  const std::size_t at = Index(column) * Depth();
  for (int k = 1; k <= snowLayers; ++k) {
    const std::size_t i = at + Index(k);
    const double ice = solid[i], water = liquid[i], dz = thickness[i], rho = density[i];
    if (ice < 0 || water < 0) return k;
    if (ice > 0) {
      if (!(dz > 0) || !(rho > 0 && rho <= kMostDensity)) return k;
      if (!(std::abs(rho * dz * 1000 - (ice + water)) <= tolerance)) return k;
    } else if (water == 0 && (dz != kSnowLayerEmpty || rho != kSnowLayerEmpty)) {
      return k;
    }
  }
  return 0;
}

}  // namespace kalmo

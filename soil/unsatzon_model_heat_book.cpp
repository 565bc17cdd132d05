// The heat book of the columns for the energy balance of the run: per cell of the band the sums
// of the terms the columns booked since the start, and the heat the cell's layers hold.

#include <mpi.h>

#include <algorithm>
#include <vector>

#include "framework/gather_from_all.h"
#include "framework/river_link.h"
#include "snow/snow_percolation.h"
#include "soil/unsatzon_model.h"
#include "tables/layer_heat.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

void unsatzonmodellklasse::StartHeatBook() {
  if (!IsHeatTransferActive()) return;
  heatContext.bookHeat = true;
  if (IsLayeredSnowActive() && snowTypeTable.size() > 1) {
    snowHeatParameters.heatCapacityWater = heat.dTModCWater;
    snowHeatParameters.heatCapacityIce = heat.dTModCIce0;
    snowHeatParameters.heatCapacityIce20 = heat.dTModCIce20;
    snowHeatParameters.latentHeat = heat.dTModLatHeat;
    snowHeatParameters.UseSnowType(snowTypeTable[1]);
  }
  if (!layerState.Shaped()) layerState.ShapeBand(firstRow, lastRow, ncols, (nrows > 0 ? nrows : lastRow) + 1);
  // The river-link cells computed in link order book in columns of their own, one per halo column.
  layerState.KeepHeatBook(kHeatTerms, haloWidth);
}

void unsatzonmodellklasse::BookColumnHeat(const ColumnCell& cell) {
  const int r = cell.realRow, c = cell.realColumn;
  int column = 0;
  if (cell.haloColumn >= 0) {
    // A river-link cell computed in link order: its own halo column, one thread, summed apart
    // wherever the cell lies so that its sums add up in the same order at any process count.
    if (cell.haloColumn >= layerState.LinkColumnCount()) return;
    column = layerState.LinkColumn(cell.haloColumn);
  } else {
    if (r < firstRow || r > lastRow || c < 1 || c > ncols) return;
    column = layerState.Column(r, c);
  }
  layerState.CloseStep(column, cell.heatBook, cell.heatLeavingAtLoad);
}

void unsatzonmodellklasse::GatherLinkCellHeatBook() {
  if (!KeepsHeatBook()) return;
  // Every process: row, column and the sums of each of its halo columns, in halo order.
  constexpr int per = kHeatTerms + 2;
  const std::size_t links = std::min(haloCells.size(), static_cast<std::size_t>(layerState.LinkColumnCount()));
  std::vector<double> mine;
  mine.reserve(static_cast<std::size_t>(layerState.LinkColumnCount()) * per);
  for (std::size_t k = 0; k < links; ++k) {
    mine.push_back(haloCells[k].row);
    mine.push_back(haloCells[k].column);
    const double* sums = layerState.HeatTerms(layerState.LinkColumn(static_cast<int>(k)));
    for (int t = 0; t < kHeatTerms; ++t) mine.push_back(sums[t]);
  }
  for (int k = 0; k < layerState.LinkColumnCount(); ++k) {
    double* sums = layerState.HeatTerms(layerState.LinkColumn(k));
    std::fill(sums, sums + kHeatTerms, 0.0);
  }
  const std::vector<double> all = GatherFromAll(mine, MPI_COMM_WORLD);
  const int total = static_cast<int>(all.size());
  for (int i = 0; i + per <= total; i += per) {
    const int r = static_cast<int>(all[static_cast<std::size_t>(i)]);
    const int c = static_cast<int>(all[static_cast<std::size_t>(i) + 1]);
    if (r < firstRow || r > lastRow || c < 1 || c > ncols) continue;
    double* sum = HeatBookOf(r, c);
    for (int t = 0; t < kHeatTerms; ++t) sum[t] += all[static_cast<std::size_t>(i + 2 + t)];
  }
}

void unsatzonmodellklasse::InitialiseTemperaturesBooked() {
  const bool book = KeepsHeatBook() && (temperatureProfilePending || snowTemperaturePending);
  if (book) {
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 1; c <= ncols; ++c) HeatBookOf(r, c)[kHeatStartProfile] -= HeldHeatJ(r, c);
    }
  }
  InitialiseTemperatureProfile();
  InitialiseSnowTemperatures();
  if (book) {
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 1; c <= ncols; ++c) HeatBookOf(r, c)[kHeatStartProfile] += HeldHeatJ(r, c);
    }
  }
}

double unsatzonmodellklasse::HeatBookJ(HeatTerm term, int r, int c) const {
  if (!KeepsHeatBook() || r < firstRow || r > lastRow || c < 1 || c > ncols) return 0.0;
  return layerState.HeatTerm(layerState.Column(r, c), term);
}

double unsatzonmodellklasse::HeldHeatJ(int r, int c) const {
  if (!IsHeatTransferActive() || !IsOwnCell(r, c)) return 0.0;
  double held = 0.0;
  if (IsLayeredSnowActive() && snowSolid && snowTemperature) {
    for (int k = 1; k <= snowLayerCount; ++k) {
      held += SnowLayerHeat(snowHeatParameters, k, snowSolid[r][c][k], snowLiquid[r][c][k], snowThickness[r][c][k],
                            snowTemperature[r][c][k]);
    }
  }
  return held + SoilLayersHeatJ(r, c);
}

double unsatzonmodellklasse::SoilLayersHeatJ(int r, int c) const {
  const SoilTableEntry* soil = SoilOf(r, c);
  if (!soil || !theta || !soilTemperature) return 0.0;
  double held = 0.0;
  const LayerHeatConstants k = GetLayerHeatConstants();
  const double rho = heat.dTModRhoWater;
  for (int l = 1; l <= layerCount; ++l) {
    const auto s = static_cast<std::size_t>(std::clamp(l, 0, soil->LayerCount));
    const double th = theta[r][c][l], dz = soil->thickness[s];
    if (!(th > 0) || !(dz > 0)) continue;
    // The liquid share on the freezing curve at the layer's temperature and water content, as the
    // column takes it up; a cold start has stored no share yet.
    double f = 1, slope = 0;
    soil->LiquidFractionAt(static_cast<int>(s), soilTemperature[r][c][l], th, f, slope);
    const double water = rho * th * dz;
    const double freezable = rho * FreezableTheta(th, soil->theta_res[s]) * dz;
    held += LayerHeat(k, soil->DryHeatCapacityAt(static_cast<int>(s)) * dz, water * (1 - f), water * f, freezable * f,
                      soilTemperature[r][c][l]);
  }
  return held;
}

}  // namespace kalmo

/*
 * Keeps the snow and soil layers of a band of grid rows in flat vectors and lays pointer tables
 * over them, so that a value can be reached by row, column and layer. ShapeBand has to come first,
 * because the other shaping methods size their storage from its column count. The views point into
 * the vectors, so shaping again makes pointers taken earlier invalid. The heat books are sized
 * separately and are dropped when the band is reshaped.
 */
#include "snow/column_layer_state.h"

#include <cmath>

namespace kalmo {

void ColumnLayerState::ShapeBand(int firstRowIn, int lastRowIn, int ncolsIn, int rowPointersIn) {
  firstRow = firstRowIn;
  lastRow = lastRowIn;
  ncols = ncolsIn;
  rowPointers = rowPointersIn;
  shaped = true;
  // Each row has ncols + 1 columns, so column numbers from 0 to ncols fit: rows 3 to 5 with 10
  // columns give 33. An empty band has none.
  columns = lastRow >= firstRow ? (lastRow - firstRow + 1) * (ncols + 1) : 0;
  ShapeSnow(0, false);
  ShapeSoil(0, false);
  heatTerms = linkColumns = 0;
  heatBook.clear();
}

double*** ColumnLayerState::StackView(std::vector<double>& storage, std::size_t depth, std::vector<double**>& rows,
                                      std::vector<double*>& cells) {
  // Rows outside the band keep a null pointer. The row table must be long enough to cover lastRow,
  // and storage must hold depth values for each column.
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
  // The snow heat books are emptied as well, so KeepSnowHeatBook has to be called after this
  // method, not before.
  snowHeatAdded.clear();
  snowHeatRemoved.clear();
  if (snowLayers <= 0) {
    // The vectors were emptied above, so the old views are set to null instead of being left
    // pointing at them.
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
  // The depth is one more than the number of layers, leaving room for an index from 0 to
  // soilLayers.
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
  // The link columns follow the band's own columns. With 33 columns, 2 links and 4 terms the book
  // has 140 entries, all set back to 0.
  heatBook.assign(Index(columns + linkColumns) * static_cast<std::size_t>(terms), 0.0);
}

void ColumnLayerState::KeepSnowHeatBook() {
  snowHeatAdded.assign(Index(columns), 0.0);
  snowHeatRemoved.assign(Index(columns), 0.0);
}

// Returns the number of the first layer that breaks the rules, or 0 when all hold. Ice 90 and
// water 10 with thickness 0.5 and density 0.2 agree, since 0.2 * 0.5 * 1000 = 100.
int ColumnLayerState::BrokenSnowLayer(int column, double tolerance) const {
  const std::size_t at = Index(column) * Depth();
  for (int k = 1; k <= snowLayers; ++k) {
    const std::size_t i = at + Index(k);
    const double ice = solid[i], water = liquid[i], dz = thickness[i], rho = density[i];
    if (ice < 0 || water < 0) return k;
    if (ice > 0) {
      // The comparisons are negated so that a NaN thickness or density is reported as broken too.
      if (!(dz > 0) || !(rho > 0 && rho <= kMostDensity)) return k;
      if (!(std::abs(rho * dz * 1000 - (ice + water)) <= tolerance)) return k;
    } else if (water == 0 && (dz != kSnowLayerEmpty || rho != kSnowLayerEmpty)) {
      // A layer with neither ice nor water must carry the empty mark in both thickness and
      // density. Water without ice is accepted with no check on either.
      return k;
    }
  }
  return 0;
}

}  // namespace kalmo

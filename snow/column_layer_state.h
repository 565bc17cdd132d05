#pragma once
// The layer state of the columns of a process's band: the snow layers each column carries on
// top of its soil (ice, liquid water, thickness, density, temperature and the uppermost layer
// with ice), the water content and temperature of its soil layers, and the book of the heat the
// columns' transitions moved. It sits with the snow model, the lower of the two models that hold
// it, so that both can. The soil model owns the one state of its band; the snow model is handed it
// (LinkLayeredSnow) and changes it only through AddSnow, MeltSnow and StartOutflow; the soil
// model's column changes a pack only through LoadPack, PercolatePack, FreezeIntoBase and StorePack.
// Plain storage and plain functions: no I/O, no MPI.
//
// Columns are indexed by Column(r, c) = (r - firstRow) * (ncols + 1) + c, the index the band's
// per-cell sums use. One array per quantity over all columns, a column's S + 1 levels side by
// side (level k of column i at i * (S + 1) + k): every transition walks the layers of one column,
// the kernels take a pointer to them (SnowLayers), and the [row][column] stacks that output and
// state files write stay plain views into this storage with the layout they always had. A
// batch over columns can still take a quantity's whole array with a stride of S + 1.
//
// Soil levels 0 .. L per column the same way (0 the surface, L the lowest layer).
//
// Snow levels 0 .. S as in SnowLayers: level 0 of `solid` the pack's ice, of `liquid` the water that
// left it at the bottom; an empty layer holds kSnowLayerEmpty in thickness, density and
// temperature. A layer's water content is its density: there is no second store of it.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "snow/column_heat_book.h"
#include "snow/snow_layer_stack.h"
#include "snow/snow_layers.h"
#include "snow/snow_percolation.h"

namespace kalmo {

class ColumnLayerState {
 public:
  // The most water (ice and liquid) a snow layer can hold per volume, as a fraction of the density
  // of water: ice takes more room than its water, so no layer is denser than water. The type's
  // density is the user's, and water frozen into the base joins as ice (917 kg/m³).
  static constexpr double kMostDensity = 1.0;

  ColumnLayerState() = default;
  ColumnLayerState(const ColumnLayerState&) = delete;
  ColumnLayerState& operator=(const ColumnLayerState&) = delete;

  // The band's columns: rows firstRow .. lastRow of ncols columns; `rowPointers` entries in each
  // view's row array (row 0 is left to the halo). Without snow layers (snowLayers 0) no snow
  // storage is kept. Every value 0, the views null until ShapeSnow.
  void ShapeBand(int firstRow, int lastRow, int ncols, int rowPointers);
  // S snow layers per column, with their temperatures or without; every value 0.
  void ShapeSnow(int snowLayers, bool temperatures);
  // L soil layers per column, with their temperatures or without; every value 0.
  void ShapeSoil(int soilLayers, bool temperatures);

  bool Shaped() const { return shaped; }
  int ColumnCount() const { return columns; }
  int SnowLayerCount() const { return snowLayers; }
  bool InBand(int r, int c) const { return r >= firstRow && r <= lastRow && c >= 0 && c <= ncols; }
  int Column(int r, int c) const { return (r - firstRow) * (ncols + 1) + c; }

  // The snow layers of a column of the band.
  SnowLayers Snow(int column) {
    const std::size_t at = static_cast<std::size_t>(column) * Depth();
    SnowLayers s;
    s.count = snowLayers;
    s.solid = solid.data() + at;
    s.liquid = liquid.data() + at;
    s.thickness = thickness.data() + at;
    s.density = density.data() + at;
    s.temperature = temperature.empty() ? nullptr : temperature.data() + at;
    s.upperIndex = upperIndex.data() + column;
    return s;
  }
  // The snow layers of cell (r, c) through the views, so that a river-link cell held in the halo
  // row (row 0) is reached as well as a cell of the band.
  SnowLayers SnowAt(int r, int c) const {
    return SnowLayersAt(snowLayers, solidView, liquidView, thicknessView, densityView, temperatureView, upperIndexView,
                        r, c);
  }

  // The [row][column][level] views of the snow storage for the grid table, output and state files
  // (temperatures null without them), and the [row][column] view of the uppermost layer with ice.
  double*** SolidStack() const { return solidView; }
  double*** LiquidStack() const { return liquidView; }
  double*** ThicknessStack() const { return thicknessView; }
  double*** DensityStack() const { return densityView; }
  double*** TemperatureStack() const { return temperatureView; }
  double** UpperIndexGrid() const { return upperIndexView; }
  // The [row][column][level] views of the soil layers' water content ("theta") and temperature
  // ("Soil_Temperature_Stack"; null without them).
  double*** ThetaStack() const { return thetaView; }
  double*** SoilTemperatureStack() const { return soilTemperatureView; }

  // Transition of the snow model: adds factor x amount mm of snow at `freshTemperature` (°C) to
  // the layers of `column`, or removes factor x |amount| mm when amount is negative
  // (AddToSnowLayers), and books the heat the new snow brought and the removed snow took.
  void AddSnow(const SnowLayerType& type, int column, double factor, double amount, double freshTemperature) {
    SnowLayers s = Snow(column);
    // One column, one thread: its sums are its own.
    double* added = snowHeatAdded.empty() ? nullptr : &snowHeatAdded[Index(column)];
    double* removed = snowHeatRemoved.empty() ? nullptr : &snowHeatRemoved[Index(column)];
    AddToSnowLayers(type, s, factor, amount, freshTemperature, added, removed);
  }
  // Melt: takes `mm` of ice from the top of the pack of `column` (as AddSnow with -mm at
  // `temperature`) and passes it on as water that left the pack at its bottom (level 0 of liquid).
  void MeltSnow(const SnowLayerType& type, int column, double mm, double temperature) {
    AddSnow(type, column, 1.0, -mm, temperature);
    liquid[static_cast<std::size_t>(column) * Depth()] += mm;
  }
  // The start of a time step's outflow: no water has left the pack of `column` yet.
  void StartOutflow(int column) { liquid[static_cast<std::size_t>(column) * Depth()] = 0.0; }

  // The rules the soil model's transitions below follow (the snow type's layers and freezing
  // curve, the heats, the water the ice holds); set before the first column pass.
  void UsePackRules(const SnowPercolationParameters& rules) { packRules = rules; }
  const SnowPercolationParameters& PackRules() const { return packRules; }

  // Transitions of the soil model's column, each on the snow layers `pack` of one cell: a column
  // of the band (Snow) or a river-link cell computed in the halo row (SnowAt). What heat each
  // moves goes into the cell's book of its time step (ColumnHeatBook), which CloseStep adds to
  // the cell's sums; without a heat book (KeepHeatBook) none is booked.
  //
  // The pack as the column takes it up (LoadSnowLayers), on top of soil at `belowTemperature`:
  // returns the liquid water (mm) of the layers without ice, which leaves the pack, and sets
  // `leaving` to the heat that water took.
  double LoadPack(SnowLayers& pack, double belowTemperature, double& leaving) const;

  // The column's own values of the pack's layers 1 .. S while it computes them: thickness, water
  // content (the layers' density) and temperature (null: no heat values), the saturated water
  // content, and the liquid share of each layer's water, set by the heat step (shareOfHeatStep)
  // or else taken from the pack's ice and liquid water.
  struct PackInColumn {
    double* thickness = nullptr;
    double* density = nullptr;
    double* temperature = nullptr;
    const double* thetaS = nullptr;
    double* liquidShare = nullptr;
    bool shareOfHeatStep = false;
  };
  // What a percolation pass let out at the pack's bottom (mm), whether it took place, and how
  // many layers hold ice without a layer free of ice beneath them (SnowLayers::IceLayersFromBottom).
  struct PackOutflow {
    double mm = 0;
    bool passed = false;
    int iceLayers = 0;
  };
  // A percolation pass through the pack (PercolateSnowWater) after the heat step of an inner step
  // (`afterWaterStep` false) or after its water step. After a water step, the heat the water
  // steps carried into or out of each layer since the pass before, at the layer's temperature
  // against the ice and water that pass left, goes into `step.water`; the heat of the water
  // leaving at the bottom into `step.leaving`. A pack without snow is only marked empty, and
  // the pass does not take place. The level-0 sums are cleared and the uppermost layer with ice
  // set to that above the layers with ice from the bottom up.
  PackOutflow PercolatePack(SnowLayers& pack, const PackInColumn& column, bool afterWaterStep,
                            ColumnHeatBook& step) const;

  // Water that froze on the ground joins the pack's base as `mm` of ice holding `iceHeat`
  // (AddIceToLowestLayer). Nothing to book: the heat the water brought was booked as it froze,
  // and the ice moves within the column.
  void FreezeIntoBase(SnowLayers& pack, double mm, double iceHeat) const {
    AddIceToLowestLayer(packRules, pack, mm, iceHeat);
  }
  // The pack as the column leaves it: the sums of its ice and of its liquid water (mm) at level 0,
  // and returned, and its uppermost layer with ice. Moves nothing.
  struct PackTotals {
    double ice = 0, water = 0;
  };
  PackTotals StorePack(SnowLayers& pack) const {
    const double ice = pack.SolidSum();
    const double water = pack.LiquidSum();
    pack.solid[0] = ice;
    pack.liquid[0] = water;
    *pack.upperIndex = pack.UppermostWithIce();
    return {ice, water};
  }

  // The heat book (J/m², summed since the start of the run). `terms` sums per column, named by
  // the soil model, the first kStepTerms of them those CloseStep adds a time step's book to
  // (in the order below); and the heat the snow model's new snow brought to the layers and its
  // losses took from them (AddSnow). `linkColumns` columns more, after the band's
  // (LinkColumn), for the river-link cells computed in link order: their sums add up in the same
  // order at any process count until their band's process takes them.
  enum StepTerm { kStepSurface, kStepLower, kStepRefused, kStepPackOutflow, kStepWaterMoved, kStepTerms };
  void KeepHeatBook(int terms, int linkColumns = 0);
  // From this call on AddSnow books the heat of the snow it adds and removes.
  void KeepSnowHeatBook();
  bool KeepsHeatBook() const { return heatTerms > 0; }
  int LinkColumnCount() const { return linkColumns; }
  int LinkColumn(int k) const { return columns + k; }
  double* HeatTerms(int column) { return heatBook.data() + static_cast<std::size_t>(column) * heatTerms; }
  double HeatTerm(int column, int term) const {
    return heatBook[static_cast<std::size_t>(column) * heatTerms + static_cast<std::size_t>(term)];
  }
  // Adds the book of a cell's time step and the heat that left its pack as the column loaded it
  // (LoadPack) to the sums of `column`.
  void CloseStep(int column, const ColumnHeatBook& step, double leftAtLoad) {
    double* sum = HeatTerms(column);
    sum[kStepSurface] += step.surface;
    sum[kStepLower] += step.lower;
    sum[kStepRefused] += step.refused;
    sum[kStepPackOutflow] += step.leaving + leftAtLoad;
    sum[kStepWaterMoved] += step.water;
  }
  double SnowHeatAdded(int column) const { return snowHeatAdded.empty() ? 0.0 : snowHeatAdded[Index(column)]; }
  double SnowHeatRemoved(int column) const { return snowHeatRemoved.empty() ? 0.0 : snowHeatRemoved[Index(column)]; }

  // The first snow layer (1 .. S) of `column` that breaks the state's rules, 0 when none does: a
  // layer with ice has a thickness above 0 and a density above 0 and at most kMostDensity
  // that matches its water (density x thickness x 1000 = ice + liquid, to `tolerance` mm), and no
  // negative ice or water; a layer without ice or water is empty (kSnowLayerEmpty in thickness
  // and density).
  int BrokenSnowLayer(int column, double tolerance = 1e-6) const;

 private:
  std::size_t Depth() const { return static_cast<std::size_t>(snowLayers) + 1; }
  static std::size_t Index(int column) { return static_cast<std::size_t>(column); }
  // A [row][column][level] view of `storage` (`depth` levels per column), rows of the band.
  double*** StackView(std::vector<double>& storage, std::size_t depth, std::vector<double**>& rows,
                      std::vector<double*>& cells);

  bool shaped = false;
  int firstRow = 1, lastRow = 0, ncols = 0, rowPointers = 0, columns = 0, snowLayers = 0, heatTerms = 0;
  int linkColumns = 0;
  SnowPercolationParameters packRules;
  std::vector<double> solid, liquid, thickness, density, temperature, upperIndex;
  std::vector<double> heatBook, snowHeatAdded, snowHeatRemoved;
  // The views: row arrays of `rowPointers` entries and, for the stacks, a pointer per cell.
  std::vector<double**> solidRows, liquidRows, thicknessRows, densityRows, temperatureRows;
  std::vector<double*> solidCells, liquidCells, thicknessCells, densityCells, temperatureCells, upperIndexRows;
  double*** solidView = nullptr;
  double*** liquidView = nullptr;
  double*** thicknessView = nullptr;
  double*** densityView = nullptr;
  double*** temperatureView = nullptr;
  double** upperIndexView = nullptr;
  std::vector<double> theta, soilTemperature;
  std::vector<double**> thetaRows, soilTemperatureRows;
  std::vector<double*> thetaCells, soilTemperatureCells;
  double*** thetaView = nullptr;
  double*** soilTemperatureView = nullptr;
};

// The column's transitions are defined here, where the soil model's column pass can inline them: it
// calls them for every cell in every inner step.

inline double ColumnLayerState::LoadPack(SnowLayers& pack, double belowTemperature, double& leaving) const {
  leaving = 0;
  return LoadSnowLayers(packRules, pack, belowTemperature, KeepsHeatBook() ? &leaving : nullptr);
}

inline ColumnLayerState::PackOutflow ColumnLayerState::PercolatePack(SnowLayers& pack, const PackInColumn& column,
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
  const int iceLayers = pack.IceLayersFromBottom();
  *pack.upperIndex = n - iceLayers + 1;
  return {out, true, iceLayers};
}

}  // namespace kalmo

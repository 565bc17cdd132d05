#pragma once
// The layer state of the columns of a process's band: the snow layers each column carries on
// top of its soil (ice, liquid water, thickness, density, temperature and the uppermost layer
// with ice), the water content and temperature of its soil layers, and the book of the heat the
// columns' transitions moved. It sits with the snow model, the lower of the two models that hold
// it, so that both can. The soil model owns the one state of its band; the snow model is handed it
// (LinkLayeredSnow) and changes it only through AddSnow, MeltSnow and StartOutflow. Plain storage
// and plain functions: no I/O, no MPI.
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

#include <cstddef>
#include <vector>

#include "snow/snow_layer_stack.h"
#include "snow/snow_layers.h"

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

  // The heat book (J/m², summed since the start of the run). `terms` sums per column, named by
  // the soil model, where its columns book their heat steps and water; and the heat the snow
  // model's new snow brought to the layers and its losses took from them (AddSnow).
  void KeepHeatBook(int terms);
  // From this call on AddSnow books the heat of the snow it adds and removes.
  void KeepSnowHeatBook();
  bool KeepsHeatBook() const { return heatTerms > 0; }
  double* HeatTerms(int column) { return heatBook.data() + static_cast<std::size_t>(column) * heatTerms; }
  double HeatTerm(int column, int term) const {
    return heatBook[static_cast<std::size_t>(column) * heatTerms + static_cast<std::size_t>(term)];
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

}  // namespace kalmo

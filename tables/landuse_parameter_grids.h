#pragma once
// The per-layer land-use parameter grids of a run ("root_depth1", "leaf_area_index2", ...),
// the layer-1 grids "albedo" and "SurfaceEvaporationResistance", and, when the land-use table
// uses dynamic phenology, the per-cell phenology state. Made once at set-up and filled with
// the parameters of the start date; the daily update and the phenology keep them current.

#include <array>
#include <span>
#include <string>
#include <vector>

#include "framework/modelobject.h"
#include "tables/landuse_table_entry.h"
#include "tables/multilayer_landuse_entry.h"
#include "tables/process_cells.h"

namespace kalmo {

// Number L of land-use layers: the layer count of the first multilayer entry, 1 without a
// multilayer table.
int LanduseLayerCount(const std::vector<MultilayerLanduseEntry>& multilayer);

// One per-layer grid: its matrix and grid-table index per layer 1 .. L (element 0 unused).
struct LayerGridList {
  std::vector<GridMatrix> grids;
  std::vector<int> indices;

  void Resize(int layerCount) {
    grids.assign(static_cast<std::size_t>(layerCount) + 1, nullptr);
    indices.assign(static_cast<std::size_t>(layerCount) + 1, 0);
  }
  GridMatrix operator[](int layer) const { return grids[static_cast<std::size_t>(layer)]; }
};

// Entry index of a land-use grid value (cut toward zero); the value must lie above nodata.
// An index outside 1 .. N is fatal (code 33): the code check replaced every code by an index.
LanduseTableEntry& LanduseEntryOf(DiagnosticsLog& log, std::vector<LanduseTableEntry>& table, double value, int layer,
                                  int row, int column);

class LanduseParameterGrids {
 public:
  // Takes over (a grid of that name already in the grid table) or creates every grid, links
  // the phenology grids to the entries of methods 3 .. 6 and fills the cells of the process's
  // rows with the values of the start date. `landuseLayers` holds the land-use grid of layer k
  // in element k (element 0 is not used); nothing happens without such a list. Every created
  // grid raises `gridCount`. Collective: every process makes the same grids in the same order
  // and exchanges their halos. Failures are thrown (12 no "albedo" or no free grid-table
  // entry, 150 a bad start date, the interpolators' codes). With `valuesOfPreviousDay` the
  // cell values are those of the day before the start date (the phenology and the fix points
  // still start from the start date): they are what a run that went through that day's end
  // holds until the start day ends.
  void Generate(modelobject& owner, std::vector<LanduseTableEntry>& table, std::span<const GridMatrix> landuseLayers,
                int layerCount, GridMatrix elevation, int startDay, int startMonth, int startYear, int& gridCount,
                bool valuesOfPreviousDay = false);
  // Frees the grids made here, releases their grid-table entries and unlinks the entries.
  void Release(modelobject& owner, std::vector<LanduseTableEntry>& table);

  bool Generated() const { return layerCount > 0; }

  int layerCount = 0;
  LayerGridList rootDepth;               // "root_depth"
  LayerGridList vegetationCoverage;      // "vegetation_coverage_degree"
  LayerGridList leafAreaIndex;           // "leaf_area_index"
  LayerGridList canopyResistance;        // "SurfaceCanopyResistance"
  LayerGridList interceptionResistance;  // "SurfaceIntercepResistance"
  LayerGridList roughnessLength;         // "RoughnessLength"
  LayerGridList vegetationStart;         // "VegetationStart"
  LayerGridList vegetationStop;          // "VegetationStop"
  LayerGridList vegetationDuration;      // "VegetationDuration"
  GridMatrix albedo = nullptr;           // "albedo", layer 1
  int albedoIndex = 0;
  GridMatrix evaporationResistance = nullptr;  // "SurfaceEvaporationResistance", layer 1
  int evaporationResistanceIndex = 0;

  // Dynamic phenology (some entry of method 3 .. 6); otherwise all of these stay empty.
  bool dynamicPhenology = false;
  bool perCellFixPoints = false;  // some entry of method 5 or 6
  int maxFixPointCount = 0;
  GridMatrix temperatureAverage = nullptr;  // "TemperatureAVG"
  int temperatureAverageIndex = 0;
  GridMatrix leafFallStart = nullptr;  // "StartDayOfLeaveFall"
  int leafFallStartIndex = 0;
  GridMatrix temperatureMovingAverage = nullptr;  // "TemperatureMOVAVG7"
  StackMatrix temperatureHistory = nullptr;       // its stack: 0 the cold-day count, 1 .. 7 daily means
  int temperatureMovingAverageIndex = 0;
  LayerGridList forcingSum;                     // "SumOfForcingUnits"
  LayerGridList phenologyStart;                 // "Pheno_start"
  LayerGridList chillingSum;                    // "SumOfChillingUnits"
  LayerGridList forcingThreshold;               // "FStar_ForcingThreshold"
  std::vector<StackMatrix> multipleStartTimes;  // "MultipleStartTimes" stacks, methods 5 and 6
  std::vector<int> multipleStartTimesIndices;

 private:
  struct OwnedGrid {
    int index;
    GridMatrix grid;
    StackMatrix stack;
    int firstRow, lastRow;
  };
  // What the take-over or creation of one grid gave.
  struct Grid {
    GridMatrix grid;
    int index;
    bool created;
  };

  Grid TakeOverOrCreate(modelobject& owner, const std::string& name, int& gridCount);
  StackMatrix TakeOverOrCreateMovingAverage(modelobject& owner, int& gridCount);
  bool TakeOverOrCreateFixPoints(modelobject& owner, int layer, int& gridCount);
  void FillFixPoints(modelobject& owner, std::vector<LanduseTableEntry>& table, GridMatrix landuse,
                     GridMatrix elevation, int layer, int startDayOfYear);
  void FillLayer(modelobject& owner, std::vector<LanduseTableEntry>& table, GridMatrix landuse, GridMatrix elevation,
                 int layer, int startDay, int startMonth, int startYear, const std::array<bool, 4>& freshPhenology,
                 std::vector<int>& knownChilling);
  void SetLayerNodata(int layer, int row, int column, double nodata, bool withAlbedo);
  void ExchangeLayerHalos(modelobject& owner, int layer);
  void RequireRows(modelobject& owner, const std::string& name, GridMatrix grid) const;

  std::vector<OwnedGrid> owned;
};

}  // namespace kalmo

// The land-use layers of the set-up: one land-use grid per layer of a multilayer land use,
// the per-layer parameter grids made from them, their update in every step and the
// phenology end state written at the end of the run.

#include <algorithm>
#include <cmath>
#include <span>
#include <string>

#include "app/defaultini.h"
#include "framework/diagnostics_log.h"

namespace kalmo {

void defaultini::MakeMultilayerLanduseGrids() {
  landuseLayers.clear();
  landuseLayerGrids.clear();
  const int index = landuseGridIndex > 0 ? landuseGridIndex : FindGrid("landuse");
  if (index == 0 || multilayerLanduseTable.size() < 2) return;
  landuseGridIndex = index;
  const int n = multilayerLanduseTable[1].layerCount;
  landuseLayers.assign(static_cast<std::size_t>(n) + 1, nullptr);
  landuseLayers[0] = (*gridTable)[index].grid;
  landuseLayerGrids.assign(static_cast<std::size_t>(n) + 1, SetupGrid{});
  const RowRange rows = SetupRows(*this);
  for (int j = 1; j <= n; ++j) {
    const std::string name = "landuse" + std::to_string(j);
    SetupGrid layer =
        RegisterSetupGrid(*this, name, name, rows, ownGridCount, "no free grid found in memory (at position ", ")\n");
    landuseLayerGrids[static_cast<std::size_t>(j)] = layer;
    landuseLayers[static_cast<std::size_t>(j)] = layer.grid;
  }
  FillLanduseLayerGrids();
}

void defaultini::FillLanduseLayerGrids() {
  if (landuseGridIndex <= 0 || landuseLayerGrids.size() < 2) return;
  GridTable& table = *gridTable;
  const GridMatrix landuse = table[landuseGridIndex].grid;
  const GridMatrix zone = zoneGrid;
  const GridMatrix regions = mpiRegions;
  const double missing = nodata;
  const double rank = mpiRank;
  const int columns = ncols;
  const int entryCount = static_cast<int>(multilayerLanduseTable.size()) - 1;
  const std::vector<MultilayerLanduseEntry>& multilayer = multilayerLanduseTable;
  for (std::size_t j = 1; j < landuseLayerGrids.size(); ++j) {
    const SetupGrid& layer = landuseLayerGrids[j];
    GridMatrix out = layer.grid;
    const int first = static_cast<int>(table[layer.index].firstRow);
    const int last = static_cast<int>(table[layer.index].lastRow);
    const int layerNumber = static_cast<int>(j);
#pragma omp parallel for schedule(runtime)
    for (int r = first; r <= last; ++r) {
      for (int c = 1; c <= columns; ++c) {
        double value = missing;
        // Only the process's own cells; the others come with the halo exchange.
        if (zone[r] && zone[r][c] > missing && (!regions || (regions[r] && regions[r][c] == rank)) && landuse[r]) {
          const double m = std::trunc(landuse[r][c]);
          if (m >= 1 && m <= entryCount) {
            const MultilayerLanduseEntry& entry = multilayer[static_cast<std::size_t>(m)];
            value =
                layerNumber <= entry.layerCount && static_cast<std::size_t>(layerNumber) < entry.Landuse_Layers.size()
                    ? entry.Landuse_Layers[j]
                    : -9999.0;
          }
        }
        out[r][c] = value;
      }
    }
    MPIExchangeGridHalo(layer.index);
  }
}

void defaultini::generateMultiLayerParameterGrids(int layers) {
  if (landuseLayers.size() < 2) return;
  // The parameters of a day are renewed at its last step and hold until the next day ends: a
  // run that starts before the end of a day begins with those of the previous day, as the run
  // it may continue had them at that step.
  const bool previousDay = !LanduseParameterUpdate::IsEndOfDay(static_cast<int>(startHour), GetStepEndShift());
  landuseParameters.Generate(*this, landuseTable, std::span<const GridMatrix>(landuseLayers), layers, elevationGrid,
                             static_cast<int>(startDay), static_cast<int>(startMonth), static_cast<int>(startYear),
                             ownGridCount, previousDay);
}

void defaultini::UpdateLanduseParameters(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year,
                                         std::int64_t minutes) {
  landuseUpdate.Run(*this, landuseTable, std::span<const GridMatrix>(landuseLayers), elevationGrid, landuseParameters,
                    static_cast<int>(hour), static_cast<int>(day), static_cast<int>(month), static_cast<int>(year),
                    static_cast<int>(minutes), [this](int index) { WritePeriodicGrid(index, 1, false); });
}

void defaultini::UpdateLanduseParametersForGrids(std::int64_t hour, std::int64_t day, std::int64_t month,
                                                 std::int64_t year, std::int64_t minutes, LayerGridList& rootDepth,
                                                 LayerGridList& leafAreaIndex, LayerGridList& vegetationCoverage,
                                                 LayerGridList& roughnessLength) {
  landuseUpdate.RunForGrids(*this, landuseTable, std::span<const GridMatrix>(landuseLayers), elevationGrid,
                            landuseParameters, rootDepth, leafAreaIndex, vegetationCoverage, roughnessLength,
                            static_cast<int>(hour), static_cast<int>(day), static_cast<int>(month),
                            static_cast<int>(year), static_cast<int>(minutes),
                            [this](int index) { WritePeriodicGrid(index, 1, false); });
}

void defaultini::WritePhenologyEndState() {
  const LanduseParameterGrids& p = landuseParameters;
  if (!p.perCellFixPoints || p.multipleStartTimesIndices.size() < 2) return;
  const int index = p.multipleStartTimesIndices[1];
  if (index <= 0 || index >= GridTable::kFullIndex) return;
  const GridTableEntry& entry = (*gridTable)[index];
  if (!entry.stack) return;
  // Every process holds the fix points of its own cells: rank 0 gathers the others first.
  MPIGatherStack(index);
  WriteStack(entry.fileName + "_End", entry.stack, entry.levels, asciiOutput, doubleOutput, netcdfOutput);
}

}  // namespace kalmo

// Heat transfer of the soil model around the column pass: the context the column's heat functions
// read (settings, grids, freezing temperatures, the dated n-factors) and the start profiles of
// the soil and snow temperatures.

#include <algorithm>

#include "soil/column_heat.h"
#include "soil/unsatzon_model.h"
#include "tables/landuse_table_entry.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

// Supplies the heat part of the column pass and sets the temperatures it starts from.
// PrepareHeatContext fills the member heatContext with constants, grid handles and per-soil
// freezing temperatures, then publishes its address through columnSettings. UpdateHeatContext
// refreshes the land-use factors in the same context for a given date. The two Initialise methods
// each write a start profile once, guarded by their pending flags, and the soil profile has to
// come first because the snow profile reads the temperature of soil layer 1.
void unsatzonmodellklasse::PrepareHeatContext() {
  if (!HeatStepsOn()) return;
  ColumnHeatContext& h = heatContext;
  ColumnHeatSettings& s = h.settings;
  s.method = heatMethod;
  s.lambdaWater = heat.dTModLamWat;
  s.lambdaIce = heat.dTModLamIce;
  s.cWater = heat.dTModCWater;
  s.cIce20 = heat.dTModCIce20;
  s.cIce0 = heat.dTModCIce0;
  s.rhoWater = heat.dTModRhoWater;
  s.latentHeat = heat.dTModLatHeat;
  s.seForStat = heat.dTModSEForStat;
  s.shortestStep = heat.dTModShortestStep;
  s.longestStep = heat.dTModLongestStep;
  s.nFactorFreezing = heat.dTModNFactorFreezing;
  s.nFactorThawing = heat.dTModNFactorThawing;
  h.stepMinutes = timeStepMinutes;
  h.seEffectiveness = dSEeffectivenessSoil;
  h.airTemperature = temperature;
  h.lowerTemperature = lowerTemperature;
  h.landuse = layerGrids[0].size() > 1 ? layerGrids[0][1] : nullptr;
  h.thawDepth = sg.thawDepth;
  h.soilTemperature = soilTemperature;
  h.soilSE = soilSE;
  // The context keeps a raw pointer into the table, so the table must not grow or be rebuilt while
  // the context is in use. The same holds for the snow type taken below.
  h.soilTable = soilTable && !soilTable->empty() ? soilTable->data() : nullptr;
  if (IsLayeredSnowActive() && snowLayerCount > 0 && snowTypeTable.size() > 1) {
    h.snowLayerCount = snowLayerCount;
    h.snowType = &snowTypeTable[1];
    h.energyBalance = energyBalanceSnow;
    h.surfaceTemperature = surfaceTemperatureSnow;
  }
  if (groundwaterActive) {
    const int frozen = FindGrid("frozenSoilInGroundwater");
    h.frozenSoilInGroundwater = frozen > 0 ? (*gridTable)[frozen].grid : nullptr;
    h.colmation = colmation;
    h.colmationFrozen = colmationFrozen;
    h.colmationUnfrozen = colmationUnfrozen;
  }
  h.freezingTemperature.clear();
  if (soilTable) {
    for (const SoilTableEntry& e : *soilTable) {
      std::vector<double> x(static_cast<std::size_t>(layerCount) + 1, 0.0);
      // Testing LayerCount here keeps std::clamp from being called with an upper bound below 1,
      // which is undefined. Layers below the entry's last one repeat its value: with 3 layers in
      // the entry and 5 in the model, layers 4 and 5 use layer 3.
      for (int l = 1; l <= layerCount && e.LayerCount > 0; ++l) {
        const auto layer = static_cast<std::size_t>(std::clamp(l, 1, e.LayerCount));
        if (layer < e.LiquidFractionTable.size()) {
          x[static_cast<std::size_t>(l)] = FreezingTemperatureOf(e.LiquidFractionTable[layer], s.seForStat);
        }
      }
      if (layerCount > 0) x[0] = x[1];
      h.freezingTemperature.push_back(std::move(x));
    }
  }
  // Cells the pass does not compute hold nodata, so the written stacks do not depend on the
  // process count.
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (IsOwnCell(r, c)) continue;
      for (int k = 0; k <= layerCount; ++k) {
        soilTemperature[r][c][k] = nodata;
        if (soilSE) soilSE[r][c][k] = nodata;
      }
    }
  }
  columnSettings.processes.heat = &h;
}

// Entry 0 and entries without fix points keep -10000 in datedNFactor. Without a land-use table all
// three vectors become empty, so they must be indexed within their size.
void unsatzonmodellklasse::UpdateHeatContext(std::int64_t day, std::int64_t month, std::int64_t year) {
  if (!HeatStepsOn()) return;
  ColumnHeatContext& h = heatContext;
  const std::size_t n = landuseTable ? landuseTable->size() : 0;
  h.datedNFactor.assign(n, -10000.0);
  h.entryFreezing.assign(n, -10000.0);
  h.entryThawing.assign(n, -10000.0);
  // Serially once per step: the dated look-up may report a table without fix points.
  for (std::size_t i = 1; i < n; ++i) {
    const LanduseTableEntry& e = (*landuseTable)[i];
    if (e.GetFixPointCount() >= 1) {
      h.datedNFactor[i] =
          e.NFactorAtDate(*log, static_cast<int>(day), static_cast<int>(month), static_cast<int>(year), 0, 0);
    }
    h.entryFreezing[i] = e.GetNFreezing();
    h.entryThawing[i] = e.GetNThawing();
  }
}

// An early return leaves the pending flag set, so a later call can still write the profile once
// the grid exists.
void unsatzonmodellklasse::InitialiseTemperatureProfile() {
  if (heatSwitch <= 0 || !temperatureProfilePending || !soilTemperature) return;
  const int L = layerCount;
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (!IsOwnCell(r, c)) continue;
      const double* z = geodeticHeads[r][c];
      double* t = soilTemperature[r][c];
      const double lower = lowerTemperature ? lowerTemperature[r][c] : heat.dTModLowBoundBase;
      const double air = temperature ? temperature[r][c] : lower;
      const double depth = z[0] - z[L];
      t[0] = lower;
      for (int k = 1; k <= L; ++k) {
        // Weight of the layer's midpoint between surface (0) and column base (1). With heads 100,
        // 99 and 98, layer 1 gets 0.25 and layer 2 gets 0.75; air at 4 and a lower boundary of 8
        // then give 5 and 7.
        const double a = depth > 0 ? (z[0] - (z[k - 1] + z[k]) / 2) / depth : 0.0;
        t[k] = a * lower + (1 - a) * air;
      }
    }
  }
  temperatureProfilePending = false;
}

void unsatzonmodellklasse::InitialiseSnowTemperatures() {
  if (heatSwitch <= 0 || !snowTemperaturePending || !snowTemperature || !IsLayeredSnowActive()) return;
  const int f = snowLayerCount;
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      double* t = snowTemperature[r][c];
      if (!IsOwnCell(r, c)) {
        upperIndexSnow[r][c] = nodata;
        for (int k = 0; k <= f; ++k) t[k] = nodata;
        continue;
      }
      // The pack: the layers from w down to the soil that all hold ice.
      const double* ice = snowSolid[r][c];
      // Starts below the last layer and climbs while ice is present. With f = 3 and ice in layers
      // 2 and 3 only, w ends at 2; without ice in layer 3 it stays at 4, which means no pack. Ice
      // above an empty layer is not counted.
      int w = f + 1;
      while (w > 1 && ice[w - 1] > 0) --w;
      upperIndexSnow[r][c] = w;
      for (int k = 0; k < w; ++k) t[k] = nodata;
      if (w > f) continue;
      const double* h = geodeticSnow[r][c];
      const double* d = snowThickness[r][c];
      const double surface = h[w] + d[w];
      const double depth = surface - h[f];
      const double soilTop = soilTemperature ? soilTemperature[r][c][1] : 0.0;
      const double air = temperature ? temperature[r][c] : soilTop;
      for (int k = w; k <= f; ++k) {
        // The top layer's midpoint comes from its own thickness, so the head of the empty layer
        // above it is not needed.
        const double middle = k == w ? d[w] / 2 : surface - (h[k] + h[k - 1]) / 2;
        const double a = depth > 0 ? middle / depth : 0.0;
        // Ice cannot be warmer than melting, hence the cap at 0. At a = 0.7, soil at 4 and air at
        // -6 would give 1.0, which is stored as 0.
        t[k] = std::min(0.0, a * soilTop + (1 - a) * air);
      }
    }
  }
  snowTemperaturePending = false;
}

}  // namespace kalmo

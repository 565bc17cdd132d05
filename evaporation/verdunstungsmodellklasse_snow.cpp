// Snow evaporation: the snow cover evaporates at the potentials of the step, and the soil
// and the vegetation under it get only the rest.

#include <memory>
#include <vector>

#include "evaporation/evaporation_totals.h"
#include "evaporation/verdunstungsmodellklasse.h"

namespace kalmo {

namespace {

// Snow methods whose snow model computes the evaporation of the snow cover itself.
bool SnowModelEvaporates(int method) { return method == 5 || method == 6 || method == 7 || method == 11; }

}  // namespace

// Works in two passes over the cells. The first takes snow evaporation from the potentials of the
// master cells and writes back what is left, in place, to potentialEvaporation and each layer's
// potTranspiration. The second feeds the statistics from all own cells, so it has to follow
// CopyFromMasterCells.
void verdunstungsmodellklasse::ComputeSnowEvaporation(std::int64_t hour, std::int64_t day, std::int64_t month,
                                                      std::int64_t year) {
  if (moduleFlag == 0 || !snowStorage) return;
  StoreStepDate(hour, day, month, year);
  LogStep("snow_evaporation", hour, day, month, year);
  if (glacierGridsPending) {
    glacierGridsPending = false;
    if (FindGrid("SnowEvaporation_onGlacier") > 0 && FindGrid("TotalSnowStorage_onGlacier") > 0) {
      glacierSnowEvaporation = OptionalGrid("SnowEvaporation_onGlacier");
      glacierSnowStorage = OptionalGrid("SolidSnowStorage_onGlacier");
      // Keeps the two glacier grids paired: the cell loop tests only glacierSnowEvaporation before
      // it reads and writes glacierSnowStorage.
      if (!glacierSnowStorage) glacierSnowEvaporation = nullptr;
    }
  }
  snowEvaporationStat.table->ResetStep();

  const int n = layerCount;
  // Per-cell work arrays, made once per step.
  std::vector<double> potentials(static_cast<std::size_t>(n) + 1);
  // A plain array, because std::vector<bool> packs its bits and has no bool pointer to pass on.
  // Layers count from 1, so n = 3 needs 4 elements.
  const std::unique_ptr<bool[]> validFlags(new bool[static_cast<std::size_t>(n) + 1]());
  for (int r = firstRow; r <= lastRow; ++r) {
    // Starts as an empty range, so a row for which Columns sets nothing is skipped.
    int c0 = 1, c1 = 0;
    Columns(r, c0, c1);
    for (int col = c0; col <= c1; ++col) {
      if (!IsOwnCell(r, col) || !IsMasterCell(r, col)) continue;
      double S = snowStorage[r][col];
      for (int k = 1; k <= n; ++k) validFlags[k] = inputs[static_cast<std::size_t>(k)].landuse[r][col] > nodata;
      // For these methods snowEvaporation is not reset or computed here. Under snow the potentials
      // drop to zero, so nothing more evaporates below it; with S = 0 they stay whole for soil and
      // vegetation.
      if (SnowModelEvaporates(snowMethod)) {
        if (S > 0) {
          for (int k = 1; k <= n; ++k)
            if (validFlags[k]) layers[static_cast<std::size_t>(k)].potTranspiration[r][col] = 0.0;
          potentialEvaporation[r][col] = 0.0;
        }
        continue;
      }
      snowEvaporation[r][col] = 0.0;
      if (glacierSnowEvaporation) glacierSnowEvaporation[r][col] = 0.0;
      const double u = glacierShare ? GlacierShare(glacierShare[r][col]) : 0.0;
      for (int k = 1; k <= n; ++k)
        potentials[static_cast<std::size_t>(k)] = layers[static_cast<std::size_t>(k)].potTranspiration[r][col];
      double evaporation = potentialEvaporation[r][col];
      // The glacier share picks the branches: 0 runs only this one, 1 only the glacier one, and
      // 0.4 both, provided the glacier grids exist.
      if (u < 1 && S > 0) {
        snowEvaporation[r][col] = EvaporateSnow(S, n, validFlags.get(), potentials.data(), evaporation);
        for (int k = 1; k <= n; ++k)
          layers[static_cast<std::size_t>(k)].potTranspiration[r][col] = potentials[static_cast<std::size_t>(k)];
        potentialEvaporation[r][col] = evaporation;
        snowStorage[r][col] = S;
      }
      if (u > 0 && glacierSnowEvaporation) {
        double G = glacierSnowStorage[r][col];
        glacierSnowEvaporation[r][col] += EvaporateGlacierSnow(G, n, validFlags.get(), potentials.data(), evaporation);
        glacierSnowStorage[r][col] = G;
      }
    }
  }

  if (hruMode != 0) CopyFromMasterCells(true);
  for (int r = firstRow; r <= lastRow; ++r) {
    int c0 = 1, c1 = 0;
    Columns(r, c0, c1);
    for (int col = c0; col <= c1; ++col) {
      if (IsOwnCell(r, col))
        snowEvaporationStat.table->AddValue(r, col, ZoneIndex(zoneGrid[r][col]), snowEvaporation[r][col], 1.0);
    }
  }
  // Closes the step opened by ResetStep, so it must come after the last AddValue.
  snowEvaporationStat.table->CompleteStep(year, month, day, hour, 1);
  WritePeriodicGrid(snowEvaporationIndex, 1, false);
}

}  // namespace kalmo

// The river part of the soil model's set-up with groundwater flow: the river grids the column
// exchange reads, the grids and statistics of the water the rivers give to and take from the
// soil, and the views of the sub-basins' river records that the column solver books into.

#include "framework/diagnostics_log.h"
#include "framework/parameter_grid_check.h"
#include "soil/unsatzon_model.h"

namespace kalmo {

void unsatzonmodellklasse::SetUpRiverPart(StatisticsRegistryEntry* registry, int registrySize) {
  if (!groundwaterActive) {
    RefuseUnmadeGrid(kGwinGrid, "with the groundwater flow model");
    RefuseUnmadeGrid(kGwexGrid, "with the groundwater flow model");
    return;
  }
  auto grid = [&](int index) { return index > 0 ? (*gridTable)[index].grid : nullptr; };
  if (surfaceWaterInteraction != 0) {
    riverDepth = grid(RequireGrid("river_depth"));
    riverWidth = grid(RequireGrid("river_width"));
    riverLinks = grid(RequireGrid("river_links"));
    riverColmation = grid(RequireGrid("kolmation"));
  }
  // Every process takes part in these checks.
  CheckParameterGrid(*this, "river_depth");
  CheckParameterGrid(*this, "river_width");
  if (surfaceWaterInteraction != 0) CheckParameterGrid(*this, "kolmation");
  CheckParameterGrid(*this, "gw_1_colmation_frozen");
  CheckParameterGrid(*this, "gw_1_colmation_unfrozen");
  lakeCodes = grid(FindGrid("lake_codes"));
  AddStatistic(statFiles[kGwinStat], 6, "re-infiltration from rivers [mm per Zone]", registry, registrySize);
  stat.gwin = statistics.back().get();
  AddStatistic(statFiles[kGwexStat], 6,
               "base flow (exfiltration into rivers, only with gw-module active) [mm per Zone]", registry,
               registrySize);
  stat.gwex = statistics.back().get();
  if (gridTable->FirstFreeIndex() >= GridTable::kFullIndex) {
    Fatal(*log, 12, "no more free grids in memeory, (max. ", GridTable::kFullIndex, ")!");
  }
  // Written under the GWIN and GWEX grid lines: the water the rivers give to and take from the
  // soil per sub-step, as the other flux grids.
  const FileAndCode& in = gridFiles[kGwinGrid];
  const FileAndCode& ex = gridFiles[kGwexGrid];
  Register(in.name, NewGrid(firstRow, lastRow, true), nullptr, 1, "river_infiltration", in.code, firstRow, lastRow);
  Register(ex.name, NewGrid(firstRow, lastRow, true), nullptr, 1, "river_exfiltration", ex.code, firstRow, lastRow);
  aquiferThickness = grid(FindGrid("aquifer_thickness_1"));
  if (!gwStorageCoeff) gwStorageCoeff = grid(FindGrid("gw_storage_coeff_1"));
}

long unsatzonmodellklasse::CountGroundwaterOutletCells() const {
  if (surfaceWaterInteraction < 1 || !riverDepth || !riverWidth || !riverColmation) return 0;
  long count = 0;
  for (int r = firstRow; r <= lastRow; ++r) {
    if (!riverDepth[r] || !riverWidth[r] || !riverColmation[r]) continue;
    for (int c = 1; c <= ncols; ++c) {
      if (IsOwnCell(r, c) && riverDepth[r][c] > 0.0 && riverWidth[r][c] > 0.0 && riverColmation[r][c] > 0.0) ++count;
    }
  }
  return count;
}

}  // namespace kalmo

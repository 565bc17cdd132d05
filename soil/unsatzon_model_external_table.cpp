// The groundwater table delivered by an external model, put into every soil column of the band.

#include <vector>

#include "soil/external_groundwater_table.h"
#include "soil/unsatzon_model.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

void unsatzonmodellklasse::ApplyExternalGroundwaterTable() {
  if (moduleFlag == 0) return;
  const int extIndex = FindGrid("GWTableExtern");
  const int balIndex = FindGrid("Balance");
  if (extIndex <= 0 || balIndex <= 0) return;
  GridMatrix ext = (*gridTable)[extIndex].grid;
  GridMatrix balance = (*gridTable)[balIndex].grid;
  const int L = layerCount;
#pragma omp parallel
  {
    std::vector<double> D(static_cast<std::size_t>(L) + 1), ts(D.size()), fc(D.size());
#pragma omp for schedule(runtime)
    for (int r = firstRow; r <= lastRow; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        if (!zoneGrid[r] || zoneGrid[r][c] == nodata) {
          balance[r][c] = baseflow[r][c] = groundwaterDistance[r][c] = nodata;
          continue;
        }
        if (ext[r][c] == nodata) {
          balance[r][c] = 0;
          continue;
        }
        const SoilTableEntry* soil = SoilOf(r, c);
        if (!soil) continue;
        for (int k = 1; k <= L; ++k) {
          const auto K = static_cast<std::size_t>(k);
          D[K] = soil->thickness[K];
          ts[K] = soil->theta_sat[K];
          fc[K] = soil->WaterContentFromSuction(k, 3.45);
        }
        const double* z = geodeticHeads[r][c];
        // The water the external table brings or takes enters or leaves the layers as they are,
        // at their temperature: the heat it carries goes into the heat book with it, or the
        // soil's heat would change with no term for it.
        const bool book = KeepsHeatBook() && IsOwnCell(r, c);
        const double heldBefore = book ? SoilLayersHeatJ(r, c) : 0.0;
        const ImposedTableResult res =
            ImposeGroundwaterTable(L, z, D.data(), ts.data(), fc.data(), theta[r][c],
                                   static_cast<int>(groundwaterLevel[r][c]), groundwaterDistance[r][c], ext[r][c]);
        ext[r][c] = res.table;
        balance[r][c] = res.balanceMm;
        groundwaterLevel[r][c] = res.level;
        baseflow[r][c] = 0;
        groundwaterDistance[r][c] = res.table - z[0];
        if (book) HeatBookOf(r, c)[kHeatWaterMoved] += SoilLayersHeatJ(r, c) - heldBefore;
      }
    }
  }
}

}  // namespace kalmo

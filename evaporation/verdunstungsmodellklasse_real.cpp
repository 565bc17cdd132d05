// The real evapotranspiration of a step: the soil and interception models form the real
// rates; this model totals them per cell at the end of the step, with statistics weighted
// by the glacier share.

#include <algorithm>

#include "evaporation/evaporation_totals.h"
#include "evaporation/verdunstungsmodellklasse.h"
#include "framework/zonalstatistic_steps.h"

namespace kalmo {

// Opens a real step and must run before values are added, as it empties the statistics tables that
// CompleteRealStep fills. With moduleFlag 0 it leaves everything untouched.
void verdunstungsmodellklasse::BeginRealEvapotranspirationStep(std::int64_t hour, std::int64_t day, std::int64_t month,
                                                               std::int64_t year) {
  if (moduleFlag == 0) return;
  StoreStepDate(hour, day, month, year);
  LogStep("real evapotranspir.", hour, day, month, year);
  // The lookup is repeated at each step until it yields a non-null grid; after that the flag
  // spares the search.
  if (!interceptionLinked) {
    // The interception model may register its grids after the first steps.
    if (const int i = FindGrid("interception_evaporation0"); i >= 1) {
      interceptionEvaporation = (*gridTable)[i].grid;
      interceptionLinked = interceptionEvaporation != nullptr;
    }
  }
  // The loop includes layers[0], which holds the total, so its table starts empty as well.
  for (LayerGrids& l : layers) l.realTranspirationStat.table->ResetStep();
  realEvaporationStat.table->ResetStep();
}

void verdunstungsmodellklasse::RunSubStep(std::int64_t, std::int64_t, std::int64_t, std::int64_t) {}

// Used when the layer and soil rates already stand in their grids: passing true makes
// CompleteRealStep form the total itself.
void verdunstungsmodellklasse::SumTotalEvapotranspiration(std::int64_t hour, std::int64_t day, std::int64_t month,
                                                          std::int64_t year) {
  if (moduleFlag == 0) return;
  CompleteRealStep(hour, day, month, year, true);
}

// Shared end of both ways to a real step. formTotal is false when ComputeRealEvapotranspiration
// has already written the total; true would then add snow evaporation a second time where no
// interception grid is linked.
void verdunstungsmodellklasse::CompleteRealStep(std::int64_t hour, std::int64_t day, std::int64_t month,
                                                std::int64_t year, bool formTotal) {
  StoreStepDate(hour, day, month, year);
  LayerGrids& total = layers[0];
  for (int r = firstRow; r <= lastRow; ++r) {
    // Starting with c0 above c1 gives an empty range, so a row for which Columns sets nothing is
    // passed over.
    int c0 = 1, c1 = 0;
    Columns(r, c0, c1);
    for (int col = c0; col <= c1; ++col) {
      if (!IsOwnCell(r, col)) continue;
      const int zone = ZoneIndex(zoneGrid[r][col]);
      const double B = glacierShare ? GlacierShare(glacierShare[r][col]) : 0.0;
      const double A = 1.0 - B;
      double layerSum = 0;
      for (int k = 1; k <= layerCount; ++k) {
        LayerGrids& l = layers[static_cast<std::size_t>(k)];
        const double v =
            inputs[static_cast<std::size_t>(k)].landuse[r][col] > nodata ? l.realTranspiration[r][col] : 0.0;
        // Each cell enters twice, with the ice-free share A and with the glacier share B at zero.
        // With v = 2 and B = 0.25, the weighted mean is 2 * 0.75 + 0 * 0.25 = 1.5.
        l.realTranspirationStat.table->AddValue(r, col, zone, v, A);
        l.realTranspirationStat.table->AddValue(r, col, zone, 0.0, B);
        layerSum += l.realTranspiration[r][col];
      }
      // With the interception grid linked, the total is rebuilt from its parts. Otherwise the grid
      // keeps what it holds and only snow evaporation is added.
      if (formTotal && interceptionLinked) {
        total.realTranspiration[r][col] =
            interceptionEvaporation[r][col] + snowEvaporation[r][col] + realEvaporation[r][col] + layerSum;
      } else if (formTotal) {
        total.realTranspiration[r][col] += snowEvaporation[r][col];
      }
      const double glacier = glacierSnowEvaporation ? glacierSnowEvaporation[r][col] : snowEvaporation[r][col];
      // The weight is 1 because GlacierWeightedTotal has already mixed in the glacier share.
      total.realTranspirationStat.table->AddValue(
          r, col, zone, GlacierWeightedTotal(total.realTranspiration[r][col], B, glacier), 1.0);
      realEvaporationStat.table->AddValue(r, col, zone, realEvaporation[r][col], A);
      realEvaporationStat.table->AddValue(r, col, zone, 0.0, B);
    }
  }
  std::vector<zonalstatistic*> tables;
  for (LayerGrids& l : layers) tables.push_back(l.realTranspirationStat.table.get());
  tables.push_back(realEvaporationStat.table.get());
  // CompleteSteps takes the date from year down to hour, the reverse of this method's own
  // parameters.
  CompleteSteps(tables, year, month, day, hour);
  for (LayerGrids& l : layers) WritePeriodicGrid(l.realTranspirationIndex, 1, false);
  WritePeriodicGrid(realEvaporationIndex, 1, false);
}

void verdunstungsmodellklasse::LinkSoilStorageGrids() {
  if (moduleFlag == 0) return;
  soilStorage = Grid("soil_storage");
  availableSoilMoisture = Grid("available_soil_moisture");
}

// Forms the real rates here, cell by cell: the layers draw on the store first, in index order,
// then soil evaporation takes from what is left. CompleteRealStep follows for statistics and
// output.
void verdunstungsmodellklasse::ComputeRealEvapotranspiration(std::int64_t hour, std::int64_t day, std::int64_t month,
                                                             std::int64_t year) {
  if (moduleFlag == 0) return;
  BeginRealEvapotranspirationStep(hour, day, month, year);
  if (!soilStorage || !availableSoilMoisture) LinkSoilStorageGrids();
  LayerGrids& total = layers[0];
  // Takes `amount` (mm) from the relative filling r of a root zone holding `capacity` mm;
  // returns what the store could give.
  auto take = [](double amount, double& r, double capacity) {
    // Without a usable capacity there is no store to limit the amount, so all of it is returned
    // and r stays as it is.
    if (!(capacity > 0)) return amount;
    r -= amount / capacity;
    // A negative r is the overdraft. With r = 0.1, capacity 50 and amount 8, r becomes -0.06, the
    // amount falls by 3 to 5, and r ends at 0.
    if (r < 0) {
      amount += r * capacity;
      r = 0;
    }
    return amount;
  };
  for (int r = firstRow; r <= lastRow; ++r) {
    int c0 = 1, c1 = 0;
    Columns(r, c0, c1);
    for (int col = c0; col <= c1; ++col) {
      if (!IsOwnCell(r, col)) {
        total.realTranspiration[r][col] = nodata;
        continue;
      }
      const double B = glacierShare ? GlacierShare(glacierShare[r][col]) : 0.0;
      if (B >= 1) continue;
      const double capacity = availableSoilMoisture[r][col];
      // A filling of 1 keeps the demand unreduced where the capacity is zero; that placeholder is
      // not written back to soilStorage below.
      double fill = capacity > 0 ? soilStorage[r][col] : 1.0;
      const bool lake = lakeSwitch == 1 && lakeCodes && ponding && lakeCodes[r][col] != nodata;
      total.realTranspiration[r][col] = 0.0;
      double layerSum = 0;
      for (int k = 1; k <= layerCount; ++k) {
        if (inputs[static_cast<std::size_t>(k)].landuse[r][col] <= nodata) continue;
        LayerGrids& l = layers[static_cast<std::size_t>(k)];
        double amount = 0;
        // Lake water above 1 is used before the soil, and what it supplies is deducted from the
        // layer's potential rate.
        if (lake && ponding[r][col] > 1) {
          amount = std::min(ponding[r][col], l.potTranspiration[r][col]);
          ponding[r][col] -= amount;
          l.potTranspiration[r][col] -= amount;
        } else {
          // Below a filling of 0.6 the demand shrinks in proportion: a potential of 4 at filling
          // 0.3 gives 2. At 0.6 the factor reaches 1, so there is no jump.
          const double demand = fill < 0.6 ? l.potTranspiration[r][col] * fill / 0.6 : l.potTranspiration[r][col];
          amount = take(std::max(0.0, demand), fill, capacity);
        }
        l.realTranspiration[r][col] += amount;
        layerSum += l.realTranspiration[r][col];
      }
      // The pond is tested again because the layers may have lowered it: from 3, a draw of 2.5
      // leaves 0.5, and the soil evaporates after all.
      if (!(lake && ponding[r][col] > 1)) {
        realEvaporation[r][col] += take(std::max(0.0, potentialEvaporation[r][col]), fill, capacity);
      }
      if (capacity > 0) soilStorage[r][col] = fill;
      total.realTranspiration[r][col] = layerSum + (interceptionLinked ? interceptionEvaporation[r][col] : 0.0) +
                                        snowEvaporation[r][col] + realEvaporation[r][col];
    }
  }
  CompleteRealStep(hour, day, month, year, false);
}

}  // namespace kalmo

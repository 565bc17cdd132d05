// Slides of the snow model: the deposition limit and elevation order made at set-up on rank 0,
// and the redistribution at the end of each step over the whole grid on rank 0.

#include <algorithm>
#include <cmath>

#include "framework/grid_table.h"
#include "snow/schneemodellklasse_glacier.h"
#include "snow/snow_slides.h"

namespace kalmo {

void schneemodellklasse::SetUpSlides() {
  if (!snow::IsSlideMethod(method) || mpiRank != 0) return;
  GridMatrix slope = (*gridTable)[RequireGrid("slope_angle")].grid;
  if (FindGrid("max_deposition") <= 0) {
    MakeGrid(gMaxDeposition, "max_deposition", "", 0, 1, nrows, false, 0, false, false);
    for (int r = 1; r <= nrows; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        gMaxDeposition.grid[r][c] = zoneGrid[r][c] == nodata
                                        ? nodata
                                        : snow::MaxDeposition(slope[r][c], maxDepositionSlope, maxDepositionFactor);
      }
    }
  } else {
    MakeGrid(gMaxDeposition, "max_deposition", "", 0, 1, nrows, true, 0, false, false);
  }
  MakeGrid(gOrderRow, "elev_order_row", "", 0, 1, nrows, false, 0, false, false);
  MakeGrid(gOrderCol, "elev_order_col", "", 0, 1, nrows, false, 0, false, false);
  snow::ElevationOrder(nrows, ncols, nodata, zoneGrid, elevation, gOrderRow.grid, gOrderCol.grid);
}

void schneemodellklasse::RedistributeSlides() {
  if (!snow::IsSlideMethod(method) || hruMode != 0) return;
  const bool glacierGrids = glacier && glacier->dynamic;
  std::vector<int> states = {gTotal.index, gLiquid.index, gSolid.index};
  if (glacierGrids) {
    for (int i : {glacier->gSolid.index, glacier->gLiquid.index, glacier->gTotal.index}) states.push_back(i);
  }
  for (int i : states) MPIGatherGrid(i);
  if (mpiRank == 0) {
    snow::SlideGrids g;
    g.nrows = nrows;
    g.ncols = ncols;
    g.nodata = nodata;
    g.zone = zoneGrid;
    g.slope = (*gridTable)[RequireGrid("slope_angle")].grid;
    g.maxDeposition = gMaxDeposition.grid;
    const char* fractions[4] = {"slidefraction1", "slidefraction2", "slidefraction3", "slidefraction4"};
    for (int k = 0; k < 4; ++k) g.fraction[k] = (*gridTable)[RequireGrid(fractions[k])].grid;
    g.orderRow = gOrderRow.grid;
    g.orderCol = gOrderCol.grid;
    g.inputMass = gInputMass.grid;
    g.mobileMass = gMobileMass.grid;
    g.deposition = gDeposition.grid;
    g.total = gTotal.grid;
    g.solid = gSolid.grid;
    g.liquid = gLiquid.grid;
    if (glacierGrids) {
      g.glacierShare = glacier->share;
      g.glacierTotal = glacier->gTotal.grid;
      g.glacierSolid = glacier->gSolid.grid;
      g.glacierLiquid = glacier->gLiquid.grid;
    }
    snow::RedistributeSlides(g, minSlideSlope, slideMassFrac);
  }
  for (int i : states) MPIScatterGrid(i);
  for (int i : {gInputMass.index, gMobileMass.index, gDeposition.index}) MPIScatterGrid(i);
  if (layeredSnow) HandSlidesToSnowLayers();
}

void schneemodellklasse::HandSlidesToSnowLayers() {
  const int n = layerType.layers;
  // Each own cell's layers take the difference between its solid snow after the slides and
  // the layers' total (level 0), at the pack's middle temperature when the soil model
  // carries snow temperatures, else at the air temperature (at most 0 degrees).
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    int c0 = 0, c1 = -1;
    ActiveColumns(r, c0, c1);
    for (int c = c0; c <= c1; ++c) {
      if (CellSkipped(r, c)) continue;
      const double d = gSolid.grid[r][c] - layerState->SolidStack()[r][c][0];
      if (!(std::fabs(d) > kSlideLayerTolerance)) continue;
      double temperature = std::min(0.0, airTemperature[r][c]);
      const double upper = layerState->UpperIndexGrid()[r][c];
      const StackMatrix layerTemperature = layerState->TemperatureStack();
      if (layerTemperature && upper >= 0.0 && upper <= n)
        temperature = layerTemperature[r][c][static_cast<int>((upper + n) * 0.5)];
      AddToSnowLayers(r, c, false, 1.0, d, temperature);
    }
  }
}

}  // namespace kalmo

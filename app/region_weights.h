#pragma once
// Blending grids for regional regressions: near a region border each cell mixes the results
// of its own region and of the nearest one or two foreign regions within the transition
// distance, with weights that sum to 1.

#include <functional>

#include "app/setup_grid_helpers.h"
#include "framework/modelobject.h"

namespace kalmo {

class RegionWeights {
 public:
  // Ranks the region grid of grid-table entry `index` (its matrix `regions`, every row on
  // rank 0) on every process and returns the number of regions. Collective.
  using RegionRanker = std::function<int(int index, GridMatrix regions)>;

  // Reads [region_transition_distance] from the compiled control file (setup's
  // controlFileName), ranks "regression_regions" (made with 1.0 on the domain when absent),
  // registers and computes the weight grids and writes them once. Collective.
  void MakeRegionWeightGrids(modelobject& setup, int& ownGridCount, const RegionRanker& rankRegions);
  // Fills the registered grids on rank 0 (whose grids hold every row); other processes
  // return at once.
  void GenerateRegionWeights(modelobject& setup);

  // In the length unit of the cell size; 0 or less is taken as 0.01.
  double transitionDistance = 0;
  int regionCount = 0;
  SetupGrid regions, weights1, regions2, weights2, regions3, weights3;
};

}  // namespace kalmo

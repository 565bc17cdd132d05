#pragma once
// Dynamic phenology: the start of vegetation of the land uses of methods 3 .. 6 is simulated
// per cell and land-use layer from the daily mean temperature, as a sum of forcing units that
// must pass a threshold (itself following from a sum of chilling units in methods 4 and 6).
// Method 5 releases its fix points by forcing sums; method 6 also finds the end of the growth
// period. Advanced once a day, before the day's land-use parameters are interpolated.

#include <span>
#include <vector>

#include "framework/modelobject.h"
#include "tables/landuse_parameter_grids.h"
#include "tables/landuse_table_entry.h"

namespace kalmo {

// Forcing unit of methods 3 and 4: 28.4 / (1 + exp(-0.185 (T - Tb - 18.4))) above the base
// temperature Tb, 0 at or below it.
double ForcingUnit(double temperature, double baseTemperature);

// Chilling unit of method 4: 0 at or outside the limits, rising linearly from the lower limit
// to 1 at the optimum and falling linearly to 0 at the upper limit.
double ChillingUnit(double temperature, double optimum, double lowerLimit, double upperLimit);

// Dryness stress from the mean suction of the root zone: 0 below `hReduDry`, then growing
// linearly to 1 at 150 and beyond it (not limited). 0 when `hReduDry` is not below 150.
double DrynessStress(double theta, double hReduDry);

// Day of year of the owner's current year (its own February).
int ModelDayOfYear(const modelobject& owner, int day, int month);

// The state of one cell and land-use layer. The fix points, the start of the leaf fall and the
// cold-day count may be null where the run has no such grid.
struct PhenologyCell {
  double* forcingSum;        // "SumOfForcingUnits"
  double* start;             // "Pheno_start": day of year, negative until reached
  double* chillingSum;       // "SumOfChillingUnits"
  double* forcingThreshold;  // "FStar_ForcingThreshold"
  double* fixPoints;         // "MultipleStartTimes": [0] forcing sum of the last release, [1 .. n] days
  double* leafFallStart;     // "StartDayOfLeaveFall", per cell
  double* coldDays;          // place 0 of the "TemperatureMOVAVG7" stack, per cell
};

// Advances one cell and layer of entry `e` by the day `day` with the daily mean temperature,
// the seven-day mean and the dryness stress. Touches nothing but the cell's state.
void AdvancePhenologyCell(const LanduseTableEntry& e, int day, double temperature, double sevenDayMean, double stress,
                          const PhenologyCell& cell);

// One day of every visited cell and layer (the layer count of `grids`); `meanTheta` is the grid
// "MeanThetaInRootZone" or null. Entries of methods 4 and 6 whose chilling period starts on
// `dayOfYear` leave the start rule of method 3 for good.
void UpdateDynamicPhenology(modelobject& owner, std::vector<LanduseTableEntry>& table,
                            std::span<const GridMatrix> landuseLayers, const LanduseParameterGrids& grids,
                            GridMatrix meanTheta, int dayOfYear);

}  // namespace kalmo

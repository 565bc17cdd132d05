#pragma once
// Parameter grids a sub-model reads (river and aquifer properties) are checked where they are
// bound, as a warm start's state grids are: a value no basin can have is refused by cell.

#include <string>

namespace kalmo {

class modelobject;

// Bounds a basin's groundwater and river parameters can have: generous, so that every measured
// value passes and only typing errors and foreign nodata markers (1e308) are refused.
inline constexpr double kLargestLeakage = 1.0;           // 1/s: river-bed colmation, leakage between layers
inline constexpr double kLargestConductivity = 10.0;     // m/s: open gravel and karst stay below 1
inline constexpr double kLargestAquiferThickness = 1e4;  // m
inline constexpr double kLargestStorageCoefficient = 1.0;
inline constexpr double kLargestRiverDepth = 1000.0;     // m, river bed below the ground
inline constexpr double kLargestRiverWidth = 1e5;        // m

// Collective. The grid bound as `gridName` (nothing when absent): the first cell of the zone
// grid's domain whose value is not finite or lies outside lowest..highest ends the run on every
// process with one FATAL (code 22) naming the grid's file, the grid and the cell. The nodata
// value marks a cell without the parameter and passes.
void CheckParameterGrid(modelobject& m, const std::string& gridName, double lowest, double highest);

}  // namespace kalmo

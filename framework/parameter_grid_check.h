#pragma once
// Parameter grids a sub-model reads (river and aquifer properties) are checked where they are
// bound, as a warm start's state grids are: a value no basin can have is refused by cell.

#include <string>

namespace kalmo {

class modelobject;

// Collective. The grid bound as `gridName` (nothing when absent): the first cell of the zone
// grid's domain whose value is not finite or lies outside the grid's range (GridRange) ends the
// run on every process with one FATAL (code 22) naming the grid's file, the grid and the cell.
// The nodata value marks a cell without the parameter and passes.
void CheckParameterGrid(modelobject& m, const std::string& gridName);

}  // namespace kalmo

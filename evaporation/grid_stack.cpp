/*
 * Takes over whole grids, keeps them oldest first and averages them cell by cell; a push beyond
 * the limit frees the oldest, and the destructor frees whatever is left.
 */
#include "evaporation/grid_stack.h"

#include <algorithm>

namespace kalmo {

GridStack::GridStack(int maxCountIn, int firstRowIn, int lastRowIn, int nrowsIn, int ncolsIn)
    : stackFirstRow(firstRowIn),
      stackLastRow(lastRowIn),
      rowCount(nrowsIn),
      columnCount(ncolsIn),
      maxCount(std::max(maxCountIn, 1)) {}

GridStack::~GridStack() {
  while (!grids.empty()) {
    FreeMatrix(grids.back(), stackFirstRow, stackLastRow, 1, columnCount, rowCount);
    grids.pop_back();
  }
}

int GridStack::Push(GridMatrix grid) {
  grids.push_back(grid);
  // One push adds one grid, so dropping one is enough: with a maximum of 24, the 25th push frees
  // the first.
  if (static_cast<int>(grids.size()) > maxCount) {
    FreeMatrix(grids.front(), stackFirstRow, stackLastRow, 1, columnCount, rowCount);
    grids.pop_front();
  }
  count = static_cast<int>(grids.size());
  return 1;
}

double GridStack::MeanAt(int row, int column) const {
  if (count == 0) return 0.0;
  double sum = 0.0;
  for (GridMatrix g : grids) sum += g[row][column];
  return sum / count;
}

}  // namespace kalmo

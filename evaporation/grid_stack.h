#pragma once
// A bounded first-in-first-out store of whole grids of one process's row band. The
// snow-canopy interception keeps one day of air-temperature grids in it and asks it for the
// daily mean of a cell.

#include <deque>

#include "framework/modelobject.h"

namespace kalmo {

class GridStack : private modelobject {
 public:
  // An empty stack for grids over rows firstRow..lastRow of an nrows x ncols model grid. A
  // maximum below 1 (steps longer than a day) keeps one grid, so that the stack always has
  // the latest one after a push.
  GridStack(int maxCount, int firstRow, int lastRow, int nrows, int ncols);
  ~GridStack() override;
  GridStack(const GridStack&) = delete;
  GridStack& operator=(const GridStack&) = delete;

  // Appends `grid` (made with memory_handling::matrix over the stack's rows) and takes it
  // over; the oldest grid is released when the stack then holds more than its maximum.
  // Returns 1.
  int Push(GridMatrix grid);
  // Mean of the stored grids at a cell, summed from the oldest to the newest; 0 when the
  // stack is empty.
  double MeanAt(int row, int column) const;

  int Count() const { return count; }
  int MaxCount() const { return maxCount; }
  // The i-th stored grid, 0 the oldest.
  GridMatrix GridAt(int i) const { return grids[static_cast<std::size_t>(i)]; }

 private:
  int count = 0;
  std::deque<GridMatrix> grids;
  int stackFirstRow = 0, stackLastRow = -1;
  int rowCount = 0;
  int columnCount = 0;
  int maxCount = 1;
};

}  // namespace kalmo

#pragma once
// The look-up stations of every cell of a process's row band, chosen once at set-up and
// read by the per-cell loop without locking.

#include <cstddef>
#include <vector>

#include "meteo/bilinear_mesh.h"

namespace kalmo {

class BilinearLookupTable {
 public:
  BilinearLookupTable() = default;
  // Rows firstRow..lastRow, columns 1..ncols, every entry without stations.
  BilinearLookupTable(int firstRow, int lastRow, int ncols)
      : firstRow(firstRow),
        ncols(ncols),
        cells(lastRow >= firstRow && ncols > 0
                  ? static_cast<std::size_t>(lastRow - firstRow + 1) * static_cast<std::size_t>(ncols)
                  : 0) {}

  LookupStations& At(int row, int column) { return cells[Index(row, column)]; }
  const LookupStations& At(int row, int column) const { return cells[Index(row, column)]; }
  bool Empty() const { return cells.empty(); }

 private:
  std::size_t Index(int row, int column) const {
    return static_cast<std::size_t>(row - firstRow) * static_cast<std::size_t>(ncols) +
           static_cast<std::size_t>(column - 1);
  }

  int firstRow = 1;
  int ncols = 0;
  std::vector<LookupStations> cells;
};

}  // namespace kalmo

#pragma once
// The rows and cells one process works on in the land-use grids. The set-up fills the band
// and one row beyond each end; the time steps visit only the cells of the band that lie in
// the domain (zone grid, grid-table entry 1) and in the process's own region ("MPIRegions";
// every cell when the domain has not been dealt out).

#include <vector>

#include "framework/modelobject.h"

namespace kalmo {

struct ProcessCells {
  // Without a zone grid in entry 1 of the grid table: fatal, code 33.
  explicit ProcessCells(const modelobject& owner);

  // First and last active column of a band row; first > last for a row without any.
  void Columns(int row, int& first, int& last) const {
    first = 1;
    last = ncols;
    if (extents == nullptr || row < 0 || static_cast<std::size_t>(row) >= extents->size()) return;
    const RowExtent& e = (*extents)[static_cast<std::size_t>(row)];
    if (e.first < 1) {
      last = 0;
      return;
    }
    first = e.first;
    last = e.last < ncols ? e.last : ncols;
  }
  bool Own(int row, int column) const { return regions == nullptr || regions[row][column] == rank; }
  bool Visited(int row, int column) const { return zone[row][column] > nodata && Own(row, column); }

  GridMatrix zone = nullptr;
  GridMatrix regions = nullptr;
  const std::vector<RowExtent>* extents = nullptr;
  double nodata = -9999.0;
  int rank = 0;
  int ncols = 0, nrows = 0;
  int firstRow = 1, lastRow = 0;          // the band
  int haloFirstRow = 1, haloLastRow = 0;  // the band and one row beyond each end, within 1 .. nrows
};

}  // namespace kalmo

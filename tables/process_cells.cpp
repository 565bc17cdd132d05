/*
 * Gathers the grids, rank and row limits that the land-use loops need; extents points into the
 * owner, which must therefore outlive this object.
 */
#include "tables/process_cells.h"

#include <algorithm>

namespace kalmo {

// The halo stays inside the grid: band 1 to 10 of 50 rows gives 1 to 11.
ProcessCells::ProcessCells(const modelobject& owner)
    : zone(owner.gridTable != nullptr ? (*owner.gridTable)[1].grid : nullptr),
      regions(owner.mpiRegions),
      extents(owner.rowExtents.empty() ? nullptr : &owner.rowExtents),
      nodata(owner.nodata),
      rank(owner.mpiRank),
      ncols(owner.ncols),
      nrows(owner.nrows),
      firstRow(owner.firstRow),
      lastRow(owner.lastRow),
      haloFirstRow(std::max(1, owner.firstRow - 1)),
      haloLastRow(std::min(owner.nrows, owner.lastRow + 1)) {
  if (zone == nullptr) {
    Fatal(*owner.log, 33, "the zone grid (the domain mask, grid-table entry 1) is not in memory, but the land-use ",
          "parameter grids need it");
  }
}

}  // namespace kalmo

#pragma once
// Grids of the model geometry that the set-up derives from the grid header, the zone grid
// and the elevation model: cell sizes and relative cell area, cell coordinates, slope and
// aspect, and the largest value of a grid. Each made grid is registered in the grid table
// under its own name and written once under an ".intern" name.

#include "app/setup_grid_helpers.h"
#include "framework/modelobject.h"

namespace kalmo {

class DerivedGeometry {
 public:
  // Makes or completes "CellSizeX", "CellSizeY" and "RelCellArea" (code 66 when the
  // supplied ones do not fit together). The zone grid is grid-table entry 1.
  void MakeCellSizeGrids(modelobject& setup, int& ownGridCount);
  // "CoordX" and "CoordY", the lower-left corners of the cells, for the band rows; with cell
  // sizes made, accumulated from them. Collective.
  void MakeCoordinateGrids(modelobject& setup, int& ownGridCount);
  // Largest value of the grid of entry `index` over the domain cells of all processes; the
  // nodata value when there is none. Collective.
  static double ComputeGridMaximum(modelobject& setup, int index);
  // "slope_angle" and "slope_aspect" in degrees from the grid "[elevation_model]", unless
  // both exist already. Collective.
  void MakeSlopeAndAspect(modelobject& setup, int& ownGridCount);
  // Sets grid[row][column] to the mean of its valid neighbours among the eight around it;
  // unchanged when none is valid. Rows row-1..row+1 must be held (or lie outside the grid).
  static void FillNodataCellFromNeighbours(const modelobject& setup, int row, int column, GridMatrix grid);

  SetupGrid cellSizeX, cellSizeY, relCellArea, coordX, coordY, slopeAngle, slopeAspect;
  // True when the grid was in the table before MakeCellSizeGrids.
  bool cellSizeXSupplied = false, cellSizeYSupplied = false, relCellAreaSupplied = false;
};

}  // namespace kalmo

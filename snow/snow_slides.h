#pragma once
// Snow slides and deposition over the whole grid (MPI rank 0): every cell, from the highest to
// the lowest, releases a fraction of its snow when steep enough and passes what moves on to its
// neighbours in the same zone; each neighbour keeps up to its deposition limit. Plain functions
// over whole-grid matrices (rows 1..nrows, columns 1..ncols): no I/O, no MPI.

#include "framework/memory_handling.h"

namespace kalmo::snow {

// Largest deposit (mm per step) a cell of slope `slope` degrees accepts.
double MaxDeposition(double slope, double maxDepositionSlope, double maxDepositionFactor);

// Fills `orderRow`/`orderCol`: the k-th domain cell in row-major order gets the row and column
// of the k-th highest cell; among equal elevations the later cell in row-major order comes
// first. Cells outside the domain get nodata.
void ElevationOrder(int nrows, int ncols, double nodata, GridMatrix zone, GridMatrix elevation, GridMatrix orderRow,
                    GridMatrix orderCol);

struct SlideGrids {
  int nrows = 0, ncols = 0;
  double nodata = -9999.0;
  GridMatrix zone = nullptr, slope = nullptr, maxDeposition = nullptr;
  GridMatrix fraction[4] = {nullptr, nullptr, nullptr, nullptr};  // above, left, right, below
  GridMatrix orderRow = nullptr, orderCol = nullptr;
  GridMatrix inputMass = nullptr, mobileMass = nullptr, deposition = nullptr;
  GridMatrix total = nullptr, solid = nullptr, liquid = nullptr;
  // Glacier part (all null without it): the share and the snow on the glacierized part.
  GridMatrix glacierShare = nullptr, glacierTotal = nullptr, glacierSolid = nullptr, glacierLiquid = nullptr;
};

void RedistributeSlides(const SlideGrids& g, double minSlideSlope, double slideMassFrac);

}  // namespace kalmo::snow

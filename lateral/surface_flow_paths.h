#pragma once
// Kernels that decide where a cell's surface water goes: slope and aspect of the water
// surface, the flow-path weights of the eight directions, the sum of the neighbours' fluxes
// toward a cell, and the plan curvature of the terrain. Plain functions of one cell's 3 x 3
// neighbourhood: no I/O, no MPI, no allocation.
//
// Arrays of nine values are indexed by direction: 0 the cell itself, then 1 north, 2 north-east,
// 3 east, 4 south-east, 5 south, 6 south-west, 7 west, 8 north-west (row 1 is the northern edge).

namespace kalmo {

inline constexpr double kSurfaceNodata = -9999.0;

// Row and column offsets of the directions 1..8 (index 0 is the cell itself).
inline constexpr int kDirectionRowOffset[9] = {0, -1, -1, 0, 1, 1, 1, 0, -1};
inline constexpr int kDirectionColumnOffset[9] = {0, 0, 1, 1, 1, 0, -1, -1, -1};

// The direction pointing back: j + 4, or j - 4 above 4.
constexpr int OppositeDirection(int j) { return j > 4 ? j - 4 : j + 4; }
constexpr bool IsDiagonal(int j) { return j % 2 == 0; }

// What a cell sees of its neighbours for the flow-path choice.
struct SurfaceNeighbourhood {
  double elevation[9] = {};   // terrain elevation (m)
  double depth[9] = {};       // water depth h (m) used in the levels; 0 for inactive neighbours
  bool active[9] = {};        // inside the grid and zone code > 0
  bool inDomain[9] = {};      // inside the grid and zone code not nodata
  bool river = false;         // river width and river depth both positive
  bool gridInterior = false;  // not in the first or last row or column of the grid

  double Level(int j) const { return elevation[j] + depth[j]; }
};

// 1 river cell, 2 interior cell (off the grid edge with all eight neighbours active),
// 3 border cell.
int CellKind(const SurfaceNeighbourhood& cell);

// Largest downhill gradient of the water surface (slope) and the downslope direction in degrees
// clockwise from north (aspect). Returns the cell kind. A river cell gets slope and aspect 0.
int ComputeSlopeAndAspect(const SurfaceNeighbourhood& cell, double cellSize, double& slope, double& aspect);

// Per-cell state the flow-path weights write. Untouched for river cells.
struct FlowPathState {
  double weights[9] = {};    // [1..8] direction weights (sum 1 or all 0); [0] number unchanged
  double mainDirection = 0;  // 1..8, 0 for none
  double surfaceLevel = 0;   // elevation + surface storage (mm) / 1000
};

// Splits the cell's outflow over the eight directions for the flow-path method (1..5).
// `kind` may turn from 2 into 3 when every aspect direction leads uphill. `routingStep` 0
// leaves the count of unchanged weights at 0.
void ComputeFlowPathWeights(const SurfaceNeighbourhood& cell, int method, int& kind, int routingStep, double slope,
                            double aspect, double planCurvature, double surfaceStorage, FlowPathState& state);

// Inflow and outflow volumes (m3) of a cell over dt seconds.
struct NeighbourFluxSum {
  double inflow = 0.0;
  double outflow = 0.0;
};

// `towardCell[j]` is the flux (m3/s) the neighbour in direction j sends toward the cell (its
// flux of the opposite direction); `ownFluxes[1..8]` the cell's own directional fluxes.
NeighbourFluxSum SumNeighbourFluxes(double dt, const bool inDomain[9], const double towardCell[9],
                                    const double ownFluxes[9]);

// Tracer mass entering with the neighbours' inflow over dt: sum of flux x concentration, x dt x 1000.
double SumNeighbourTracerFlux(double dt, const bool inDomain[9], const double towardCell[9],
                              const double concentration[9]);

// Plan curvature of the 3 x 3 terrain window `z` with cell size w; nodata when any elevation is.
double ComputePlanCurvature(const double z[9], double w);

// Mean of the valid (`inside` and not nodata) neighbour curvatures 1..8; nodata when none is.
double FillCurvatureGap(const double curvature[9], const bool inside[9]);

}  // namespace kalmo

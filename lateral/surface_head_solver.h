#pragma once
// Cell kernels of the diffusive head solution of surface routing (flow-path method 6): the
// face coefficients between a cell and its east and south neighbours, the implicit update
// of a cell's water level from its four neighbours, and the face fluxes and velocities.
// Directions are numbered north 0, east 1, south 2, west 3.

namespace kalmo {

enum HeadDirection { kHeadNorth = 0, kHeadEast = 1, kHeadSouth = 2, kHeadWest = 3 };

// A neighbour as the head solution sees it.
struct HeadNeighbour {
  bool present = false;  // inside the grid
  bool river = false;    // "river_depth" > 0 and "river_width" > 0
  double head = 0.0;     // water level, m
  double elevation = 0.0;
};

// The level and depth a cell sees in a neighbour: the neighbour's own level where the water
// surfaces meet, the cell's terrain where the neighbour lies lower than it, the cell's level
// raised by the neighbour's depth where the cell lies below the neighbour's terrain; a river
// neighbour drains to the cell's terrain, an absent one mirrors the cell.
struct EffectiveHead {
  double head = 0.0;
  double depth = 0.0;
};
EffectiveHead EffectiveNeighbourHead(double head, double elevation, const HeadNeighbour& neighbour);

// Coefficient of a cell (Strickler K_st for a river cell, depth times K_st otherwise).
double CellFaceCoefficient(bool river, double head, double elevation, double kSt);

// The east (x) and south (y) face coefficients of a cell with coefficient `own`, head and
// K_st, from the coefficients, heads and K_st of its east and south neighbours (a neighbour
// that is not valid has coefficient 0 and is not raised). A dry cell takes the coefficient
// of a wetter, higher east neighbour; a dry, lower neighbour takes the cell's.
struct FaceCoefficientInput {
  double own = 0.0, east = 0.0, south = 0.0;
  bool eastValid = false, southValid = false;
  double head = 0.0, eastHead = 0.0, southHead = 0.0;
  double kSt = 0.0, eastKSt = 0.0, southKSt = 0.0;
};
struct FaceCoefficients {
  double x = 0.0;
  double y = 0.0;
};
FaceCoefficients ComputeFaceCoefficients(const FaceCoefficientInput& in);

// One implicit update of a cell's level over `dt` seconds. `faces` holds the coefficients of
// the north, east, south and west faces as the grid stores them (the north and west faces
// are the neighbours' south and east faces; the cell's own where there is no neighbour).
struct HeadCell {
  double head = 0.0, elevation = 0.0, headOld = 0.0;
  double dx = 0.0, dy = 0.0, dt = 0.0;
  double faces[4] = {};
  HeadNeighbour neighbours[4];
};
struct HeadSolution {
  double head = 0.0;  // the new level
  double effective[4] = {};
  double depth[4] = {};  // neighbour depths as the cell sees them
  double a[4] = {};      // geometry-weighted face coefficients
  double aSum = 0.0;
  double weighted = 0.0;  // sum of a times the effective level
  double D = 0.0;         // the denominator of the update
};
HeadSolution SolveCellHead(const HeadCell& cell);

// Whether any face of the cell can carry water.
bool HasFlowingFace(const HeadCell& cell);

// Signed face fluxes (north 1, east 3, south 5, west 7; a positive north or west flux
// enters the cell, a positive east or south flux leaves it) and face velocities into
// levels 0..8 of `fluxes` and `velocity`; level 0 is the magnitude of the mean flow.
void ComputeCellFaceFlows(const HeadCell& cell, double fluxes[9], double velocity[9]);

}  // namespace kalmo

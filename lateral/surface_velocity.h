#pragma once
// Kernels of the overland flow velocity: the Strickler coefficient of a cell's surface (bare,
// residue-covered or with crop stems), the velocities and fluxes of the eight flow directions
// by Manning-Strickler, the crossing time that limits the routing step, and the routing-step
// lengths. Plain functions of one cell: no I/O, no MPI, no allocation.

#include "lateral/surface_flow_paths.h"

namespace kalmo {

// Land-use roughness parameters of one cell, with the date values already taken.
struct StricklerParameters {
  int cultivation = 0;     // 1 conserving, 2 nonconserving, anything else neither
  double kSt = 10.0;       // Strickler coefficient of the bare surface (m^(1/3)/s)
  double cWR = 1.0;        // drag coefficient at high stem Reynolds numbers
  double cropDistX = 0.0;  // crop distances (m)
  double cropDistY = 0.0;
  double roughCoeff1[3] = {};  // a, b, c below a flow Reynolds number of 20000
  double roughCoeff2[3] = {};  // a, b, c from 20000 on
  double stemDiameter = 0.0;   // m, at the date
  double minCropRoughnessDepth = 0.0;
  int maxIterANL = 0;
  double maxErrANL = 0.0;
};

// Drag coefficient of crop stems at the stem Reynolds number reD.
double StemDragCoefficient(double reD, double cWR);

// Strickler coefficient k for velocity v (m/s), flow depth h (m), residue coverage rc
// (fraction) and square root of the slope sqS.
double GetStricklerCoefficient(const StricklerParameters& p, double v, double h, double rc, double sqS);

struct DirectionalFluxSettings {
  int method = 1;  // flow-path method 1..5
  double cellSize = 0.0;
  double minSubTimeStep = 0.0;  // s, > 0
  double maxSubTimeStep = 0.0;  // s, > 0
  int maxIterVelocity = 1;      // >= 1
  double maxErrVelocity = 0.0;  // m/s
  double concentrationFactor = 1.0;
};

// Whether ComputeDirectionalFluxes keeps the previous velocities and fluxes (see there): it then
// reads neither the neighbourhood nor the roughness.
inline bool KeepsDirectionalFluxes(const double weights[9], int method, int routingStep, int refreshStep) {
  return weights[0] >= 8.0 && routingStep != 0 && routingStep != refreshStep && method != 5;
}

// Velocities (m/s) and fluxes (m3/s) of the eight directions of one cell from its weights.
// `velocity[0]` holds the main direction, `velocity[1..8]` the previous velocities (start values
// of the iteration) and receives the new ones; `fluxes[1..8]` receives the directional fluxes and
// `fluxes[0]` the main direction's flux, which is also returned (the cell's fluxes-grid value).
// `head` is the cell's water depth (m), `rc` the residue coverage (0.5 unless cultivation is 1
// or 2). When all eight weights are unchanged (`weights[0]` >= 8), `routingStep` is neither 0 nor
// `refreshStep` and the method is not 5, the previous velocities and fluxes are kept.
double ComputeDirectionalFluxes(const SurfaceNeighbourhood& cell, int kind, const double weights[9], double head,
                                double criticalShearStress, const StricklerParameters& roughness, double rc,
                                const DirectionalFluxSettings& settings, int routingStep, int refreshStep,
                                double velocity[9], double fluxes[9]);

inline constexpr double kNoStableTimeStepLimit = 1e36;

// Shortest time (s) the flow of one cell needs to cross a cell; 1e36 when it has no flow.
double CellCrossingTime(int method, double cellSize, const double weights[9], const double velocity[9]);

// A sub time step bound made an integer fraction of the sub-step length L (both s, bound > 0).
double FitSubTimeStepBound(double subStepLength, double bound);

struct RoutingStepLength {
  double length = 0.0;  // s
  int count = 0;        // floor(T / length) + 1, which spaces the velocity refreshes
};

// Routing-step length for the sub-step length T from the stable step sMin (reduced over all
// processes), kept within the sub time step bounds.
RoutingStepLength ChooseRoutingStep(double subStepLength, double stableStep, double minSubTimeStep,
                                    double maxSubTimeStep);

}  // namespace kalmo

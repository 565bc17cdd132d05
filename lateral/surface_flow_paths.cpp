/*
 * Finds the steepest way down from a cell's water surface and shares its outflow among the eight
 * directions. ComputeSlopeAndAspect supplies the kind, slope and aspect that
 * ComputeFlowPathWeights takes in, and the latter uses either the aspect or the plain drops to the
 * neighbours. Plan curvature decides whether aspect-based flow spreads sideways. The functions
 * keep nothing between calls; the weights of the previous call live in the caller's FlowPathState
 * and are compared with the new ones.
 */
#include "lateral/surface_flow_paths.h"

#include <cmath>

namespace kalmo {

namespace {

constexpr double kDegreesPerRadian = 57.29577951307855;
// Lower than any real terrain gradient, so an inactive neighbour does not win the search for the
// steepest direction.
constexpr double kNoGradient = -9999.0;

// Direction before and after j in the clockwise order 1..8.
int PreviousDirection(int j) { return j == 1 ? 8 : j - 1; }
int NextDirection(int j) { return j == 8 ? 1 : j + 1; }

// Takes east minus west and north minus south and returns the downslope direction. Ground rising
// to the east (1, 0) gives 180 - 0 + 90 = 270, west; rising equally to east and north gives 225,
// south-west. Level ground gives 0.
double AspectFromDifferences(double dzdx, double dzdy) {
  if (dzdx != 0.0) {
    const double sign = dzdx > 0.0 ? 1.0 : -1.0;
    return 180.0 - std::atan(dzdy / dzdx) * kDegreesPerRadian + 90.0 * sign;
  }
  return dzdy > 0.0 ? 180.0 : 0.0;
}

// Level of cardinal neighbour j for the central differences of a border cell: a missing
// neighbour mirrors the opposite terrain through the cell, or takes the cell's own level.
double MirroredLevel(const SurfaceNeighbourhood& cell, int j) {
  if (cell.active[j]) return cell.Level(j);
  const int opposite = OppositeDirection(j);
  // With an own level of 10 and opposite terrain at 12 the result is 8, so the slope runs straight
  // on through the cell.
  if (cell.active[opposite]) return 2.0 * cell.Level(0) - cell.elevation[opposite];
  return cell.Level(0);
}

// Drop-based weights; returns the main direction (0 for none).
int DropWeights(const SurfaceNeighbourhood& cell, int method, double* weights) {
  const double z0 = cell.Level(0);
  int main = 0;
  double largest = 0.0;
  for (int j = 1; j <= 8; ++j) {
    weights[j] = 0.0;
    // This tests inDomain and not active, so a neighbour whose zone code is neither positive nor
    // nodata can still receive water.
    if (!cell.inDomain[j]) continue;
    const double drop = z0 - cell.elevation[j] - cell.depth[j];
    // Diagonal drops are divided by the longer distance: 0.6 to the north-east counts as 0.424 and
    // loses to 0.5 to the east.
    if (drop > 0.00001) weights[j] = IsDiagonal(j) ? drop / 1.4142135 : drop;
    // The strict comparison keeps the lowest direction number when weights are equal.
    if (weights[j] > largest) {
      largest = weights[j];
      main = j;
    }
  }
  // Methods 1 and 3 spread the flow in proportion, so 0.5 and 0.424 become 0.54 and 0.46. The
  // other methods send everything in the main direction.
  if (method == 1 || method == 3) {
    double sum = 0.0;
    for (int j = 1; j <= 8; ++j) sum += weights[j];
    if (sum > 0.0)
      for (int j = 1; j <= 8; ++j) weights[j] /= sum;
  } else {
    for (int j = 1; j <= 8; ++j) weights[j] = 0.0;
    if (main > 0) weights[main] = 1.0;
  }
  return main;
}

// Aspect weights of an interior cell; returns the main direction, or 0 when every chosen
// direction leads uphill (the weights are then all 0).
int AspectWeights(const SurfaceNeighbourhood& cell, int method, double aspect, double planCurvature, double* weights) {
  // Centres the north sector on 0: an aspect of 350 becomes -10 and falls in sector 0, direction
  // 1, where it would otherwise end up in the north-west.
  const double c = aspect >= 337.5 ? aspect - 360.0 : aspect;
  int sector = static_cast<int>(std::floor((c + 22.5) / 45.0));
  if (sector < 0) sector = 0;
  if (sector > 7) sector = 7;
  const int main = sector + 1;
  // Only the chosen directions are written, so the caller must have set all weights to 0
  // beforehand.
  weights[main] = 1.0;
  if (method == 1 || method == 3) {
    const double dev = c - 45.0 * sector;
    const double a1deg = dev;
    const double a2deg = dev < 0.0 ? a1deg + 45.0 : 45.0 - a1deg;
    const double a1 = a1deg * 0.017453;
    const double a2 = a2deg * 0.017453;
    double share = std::cos(a1);
    // Sine and cosine of a2 both in every case: the compiler forms them in one call.
    const double sinA2 = std::sin(a2), cosA2 = std::cos(a2);
    double pA = a1 <= 0.0 ? std::fabs(share * sinA2) : std::fabs(share * cosA2);
    double pB = a1 <= 0.0 ? std::fabs(share * cosA2) : std::fabs(share * sinA2);
    if (share < 0.0001) share = 0.0;
    if (pA < 0.0001) pA = 0.0;
    if (pB < 0.0001) pB = 0.0;
    const double sum = share + pA + pB;
    weights[main] = share / sum;
    // Above 0 the side directions get nothing, and the final division by the sum brings the main
    // weight back to 1. A nodata curvature of -9999 takes the spreading branch.
    if (planCurvature <= 0.0) {
      weights[PreviousDirection(main)] = pA / sum;
      weights[NextDirection(main)] = pB / sum;
    }
  }
  const double z0 = cell.Level(0);
  double sum = 0.0;
  for (int j = 1; j <= 8; ++j) {
    // Uphill directions are dropped and the rest rescaled: 0.5, 0.3 and 0.2 without the last
    // become 0.625 and 0.375.
    if (weights[j] > 0.0 && z0 - cell.elevation[j] - cell.depth[j] < 0.0) weights[j] = 0.0;
    sum += weights[j];
  }
  if (sum <= 0.0) return 0;
  for (int j = 1; j <= 8; ++j) weights[j] /= sum;
  return main;
}

}  // namespace

int CellKind(const SurfaceNeighbourhood& cell) {
  // The river test comes first, so a river cell on the grid edge is still kind 1.
  if (cell.river) return 1;
  if (!cell.gridInterior) return 3;
  for (int j = 1; j <= 8; ++j)
    if (!cell.active[j]) return 3;
  return 2;
}

int ComputeSlopeAndAspect(const SurfaceNeighbourhood& cell, double cellSize, double& slope, double& aspect) {
  slope = 0.0;
  aspect = 0.0;
  const int kind = CellKind(cell);
  if (kind == 1) return kind;

  const double z0 = cell.Level(0);
  double gradient[9] = {};
  for (int j = 1; j <= 8; ++j) {
    const double distance = IsDiagonal(j) ? cellSize * 1.414 : cellSize;
    gradient[j] = (kind == 2 || cell.active[j]) ? (z0 - cell.Level(j)) / distance : kNoGradient;
  }
  int main = 1;
  for (int j = 2; j <= 8; ++j)
    if (gradient[j] > gradient[main]) main = j;
  slope = gradient[main];
  aspect = (main - 1) * 45.0;

  // When the steepest gradient is shared, for instance by east and south (count 2), no single
  // direction stands out and central differences decide the aspect. A border cell with no active
  // neighbour also gets here and ends with slope and aspect 0.
  int ties = 0;
  for (int j = 2; j <= 8; ++j)
    if (gradient[j] == slope) ++ties;
  if (ties < 2) return kind;

  double dzdx = 0.0;
  double dzdy = 0.0;
  if (kind == 2) {
    dzdx = (cell.Level(3) - cell.Level(7)) / (2.0 * cellSize);
    dzdy = (cell.Level(1) - cell.Level(5)) / (2.0 * cellSize);
  } else {
    dzdx = (MirroredLevel(cell, 3) - MirroredLevel(cell, 7)) / (2.0 * cellSize);
    dzdy = (MirroredLevel(cell, 1) - MirroredLevel(cell, 5)) / (2.0 * cellSize);
    slope = (dzdx == 0.0 && dzdy == 0.0) ? 0.0 : std::atan(std::sqrt(dzdx * dzdx + dzdy * dzdy)) * kDegreesPerRadian;
  }
  aspect = AspectFromDifferences(dzdx, dzdy);
  return kind;
}

void ComputeFlowPathWeights(const SurfaceNeighbourhood& cell, int method, int& kind, int routingStep, double slope,
                            double aspect, double planCurvature, double surfaceStorage, FlowPathState& state) {
  if (kind == 1) return;
  // The old weights are saved before clearing, for the comparison at the end.
  double previous[9];
  for (int j = 1; j <= 8; ++j) {
    previous[j] = state.weights[j];
    state.weights[j] = 0.0;
  }

  int main = 0;
  // Aspect weights need a full ring of active neighbours and a slope other than 0; all other cells
  // use the drops.
  bool dropBased = slope == 0.0 || kind != 2;
  if (!dropBased) {
    main = AspectWeights(cell, method, aspect, planCurvature, state.weights);
    if (main == 0) {
      kind = 3;
      dropBased = true;
    }
  }
  if (dropBased) main = DropWeights(cell, method, state.weights);
  state.mainDirection = main;

  state.surfaceLevel = surfaceStorage / 1000.0 + cell.elevation[0];
  int unchanged = 0;
  // A count of 8 means that no weight moved by more than 0.01 since the previous call.
  if (routingStep > 0)
    for (int j = 1; j <= 8; ++j)
      if (std::fabs(state.weights[j] - previous[j]) <= 0.01) ++unchanged;
  state.weights[0] = unchanged;
}

NeighbourFluxSum SumNeighbourFluxes(double dt, const bool inDomain[9], const double towardCell[9],
                                    const double ownFluxes[9]) {
  NeighbourFluxSum sum;
  double outflow = 0.0;
  for (int j = 1; j <= 8; ++j) {
    if (inDomain[j]) sum.inflow += towardCell[j];
    // Negative own fluxes are left out of the outflow, while the neighbours' fluxes are added with
    // their sign.
    if (ownFluxes[j] > 0.0) outflow += ownFluxes[j];
  }
  sum.inflow *= dt;
  sum.outflow = dt * outflow;
  return sum;
}

double SumNeighbourTracerFlux(double dt, const bool inDomain[9], const double towardCell[9],
                              const double concentration[9]) {
  double mass = 0.0;
  for (int j = 1; j <= 8; ++j)
    if (inDomain[j]) mass += towardCell[j] * concentration[j];
  return mass * dt * 1000.0;
}

double ComputePlanCurvature(const double z[9], double w) {
  for (int j = 0; j <= 8; ++j)
    if (z[j] == kSurfaceNodata) return kSurfaceNodata;
  const double a = (z[3] - z[7]) / (2.0 * w);
  const double b = (z[1] - z[5]) / (2.0 * w);
  // Level ground has no slope direction, and the division below would be by zero.
  if (a == 0.0 && b == 0.0) return 0.0;
  const double w2 = w * w;
  // The curvature is taken across the slope. For ground falling south (a = 0) with w = 10, centre
  // 5 and both east and west at 6, it is 2 * 1 / 100 = 0.02: positive in a hollow, where flow
  // gathers.
  return 2.0 *
         (((z[1] + z[5]) / 2.0 - z[0]) / w2 * a * a + ((z[7] + z[3]) / 2.0 - z[0]) / w2 * b * b -
          (z[2] + z[6] - z[8] - z[4]) / (4.0 * w2) * a * b) /
         (a * a + b * b);
}

double FillCurvatureGap(const double curvature[9], const bool inside[9]) {
  double sum = 0.0;
  int count = 0;
  for (int j = 1; j <= 8; ++j) {
    if (!inside[j] || curvature[j] == kSurfaceNodata) continue;
    sum += curvature[j];
    ++count;
  }
  return count > 0 ? sum / count : kSurfaceNodata;
}

}  // namespace kalmo

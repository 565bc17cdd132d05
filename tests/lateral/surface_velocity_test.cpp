#include "lateral/surface_velocity.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

TEST(SurfaceVelocity, StemDragCoefficientTable) {
  const struct {
    double reD;
    double cd;
  } cases[] = {{799.0, 3.07 * std::pow(799.0, -0.168)},
               {800.0, 1.0},
               {7999.0, 1.0},
               {8000.0, 1.2},
               {9999.0, 1.2},
               {10000.0, 0.7}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(StemDragCoefficient(c.reD, 0.7), c.cd) << c.reD;
  EXPECT_NEAR(StemDragCoefficient(799.0, 0.7), 1.0, 0.05);  // nearly continuous at 800
}

TEST(SurfaceVelocity, BareSurfaceKeepsStricklerCoefficient) {
  StricklerParameters p;
  p.kSt = 10.0;
  for (int cultivation : {0, 3, -9999}) {
    p.cultivation = cultivation;
    EXPECT_EQ(GetStricklerCoefficient(p, 0.3, 0.02, 0.5, 0.1), 10.0);
    EXPECT_EQ(GetStricklerCoefficient(p, 5.0, 0.0, 0.5, 0.0), 10.0);
  }
  // Nonconserving without stems, or with water below the stems' roughness depth.
  p.cultivation = 2;
  p.stemDiameter = 0.0009;
  p.cropDistX = p.cropDistY = 0.1;
  EXPECT_EQ(GetStricklerCoefficient(p, 0.3, 0.02, 0.5, 0.1), 10.0);
  EXPECT_EQ(GetStricklerCoefficient(p, 0.3, 0.0, 0.5, 0.1), 10.0);
  p.stemDiameter = 0.005;
  p.minCropRoughnessDepth = 0.03;
  EXPECT_EQ(GetStricklerCoefficient(p, 0.3, 0.02, 0.5, 0.1), 10.0);
}

TEST(SurfaceVelocity, CropStemsSlowTheFlow) {
  StricklerParameters p;
  p.kSt = 10.0;
  p.cultivation = 2;
  p.stemDiameter = 0.005;
  p.cropDistX = 0.1;
  p.cropDistY = 0.2;
  p.cWR = 1.0;
  p.maxIterANL = 20;
  p.maxErrANL = 1e-6;
  const double k = GetStricklerCoefficient(p, 0.1, 0.02, 0.5, 0.1);
  EXPECT_TRUE(std::isfinite(k));
  EXPECT_GT(k, 0.0);
  EXPECT_LT(k, 10.0);
  // Denser stems slow it more.
  p.cropDistX = 0.05;
  EXPECT_LT(GetStricklerCoefficient(p, 0.1, 0.02, 0.5, 0.1), k);
}

TEST(SurfaceVelocity, ConservingSwitchesCoefficientsAtReynolds20000) {
  StricklerParameters p;
  p.cultivation = 1;
  p.roughCoeff1[0] = 2.0, p.roughCoeff1[1] = 0.5, p.roughCoeff1[2] = 0.1;
  p.roughCoeff2[0] = 3.0, p.roughCoeff2[1] = 0.5, p.roughCoeff2[2] = 0.2;
  // 100 x RC = 25, whose square root is 5.
  const double below = GetStricklerCoefficient(p, 1.0, 0.004999, 0.25, 0.1);
  EXPECT_NEAR(below, std::pow(19996.0, 0.1) / 10.0, 1e-12);
  const double at = GetStricklerCoefficient(p, 1.0, 0.005, 0.25, 0.1);
  EXPECT_NEAR(at, std::pow(20000.0, 0.2) / 15.0, 1e-12);
}

// A cell of 10 m draining east by 0.1 m to a lower neighbour, bare surface K = 10.
struct EastSlope {
  SurfaceNeighbourhood cell;
  double weights[9] = {};
  double velocity[9] = {};
  double fluxes[9] = {};
  StricklerParameters roughness;
  DirectionalFluxSettings settings;

  EastSlope() {
    cell.gridInterior = true;
    for (int j = 0; j <= 8; ++j) {
      cell.elevation[j] = 100.0;
      cell.active[j] = cell.inDomain[j] = true;
    }
    cell.elevation[3] = 99.9;
    weights[3] = 1.0;
    velocity[0] = 3.0;
    roughness.kSt = 10.0;
    settings.cellSize = 10.0;
    settings.minSubTimeStep = 1.0;
    settings.maxSubTimeStep = 60.0;
    settings.maxIterVelocity = 200;
    settings.maxErrVelocity = 1e-13;
  }
  double Run(double head, int step = 0, int refresh = 0) {
    return ComputeDirectionalFluxes(cell, 2, weights, head, 1e9, roughness, 0.5, settings, step, refresh, velocity,
                                    fluxes);
  }
};

TEST(SurfaceVelocity, ManningStricklerFluxOfOneDirection) {
  // Deep enough: the flux reaches the cap qmax = d^2 h / maxSubTimeStep and the velocity solves
  // v = (qmax / (v d))^0.66667 K sqrt(S).
  EastSlope deep;
  const double qmax = 100.0 * 0.1 / 60.0;
  const double total = deep.Run(0.1);
  EXPECT_NEAR(total, qmax, 1e-9);
  EXPECT_NEAR(deep.fluxes[3], qmax, 1e-9);
  const double e = 0.66667;
  const double v = std::pow(std::pow(qmax / 10.0, e) * 10.0 * 0.1, 1.0 / (1.0 + e));
  EXPECT_NEAR(deep.velocity[3], v, 1e-9);
  for (int j : {1, 2, 4, 5, 6, 7, 8}) EXPECT_EQ(deep.fluxes[j], 0.0);

  // Shallow: the flow depth is limited to the water depth.
  EastSlope shallow;
  shallow.Run(0.01);
  const double vShallow = std::pow(0.01, e) * 10.0 * 0.1;
  EXPECT_NEAR(shallow.velocity[3], vShallow, 1e-12);
  EXPECT_NEAR(shallow.fluxes[3], vShallow * 10.0 * 0.01, 1e-12);

  // Below 0.1 mm of flow depth nothing moves.
  EastSlope dry;
  EXPECT_EQ(dry.Run(0.00005), 0.0);
  EXPECT_EQ(dry.velocity[3], 0.0);
}

TEST(SurfaceVelocity, ConcentratedFlowRunsFasterWithTheSameFlux) {
  // Once the shear stress reaches the critical one the flow gathers in rills of cf times the
  // depth: faster, but the flux stays at the cap.
  EastSlope cell;
  cell.settings.concentrationFactor = 2.0;
  const double qmax = 100.0 * 0.1 / 60.0;
  cell.velocity[0] = 0.0;  // no main direction: the total is returned
  const double total = ComputeDirectionalFluxes(cell.cell, 2, cell.weights, 0.1, 0.0, cell.roughness, 0.5,
                                                cell.settings, 0, 0, cell.velocity, cell.fluxes);
  EXPECT_NEAR(total, qmax, 1e-9);
  const double e = 0.66667;
  EXPECT_NEAR(cell.velocity[3], std::pow(std::pow(2.0 * qmax / 10.0, e) * 10.0 * 0.1, 1.0 / (1.0 + e)), 1e-9);
}

TEST(SurfaceVelocity, ShallowDirectionsTakeTheirOwnConcentratedDepth) {
  // Two gentle directions on a thin film, both held at the water depth: north (slope 0.02)
  // reaches the critical shear stress and flows in rills of twice the depth, east (slope 0.01)
  // does not. Each velocity must come from its own held depth, whatever the other took.
  const double e = 0.66667, head = 0.00015;
  for (bool northFirst : {true, false}) {
    EastSlope cell;
    cell.settings.concentrationFactor = 2.0;
    cell.velocity[0] = 0.0;
    cell.weights[3] = 0.5;
    cell.weights[northFirst ? 1 : 5] = 0.5;
    cell.cell.elevation[northFirst ? 1 : 5] = 99.8;
    ComputeDirectionalFluxes(cell.cell, 2, cell.weights, head, 0.13, cell.roughness, 0.5, cell.settings, 0, 0,
                             cell.velocity, cell.fluxes);
    const int steep = northFirst ? 1 : 5;
    const double rills = std::pow(2.0 * head, e) * 10.0 * std::sqrt(0.02), film = std::pow(head, e) * 10.0 * 0.1;
    EXPECT_NEAR(cell.velocity[steep], rills, 1e-12 * rills) << northFirst;
    EXPECT_NEAR(cell.velocity[3], film, 1e-12 * film) << northFirst;
    // The rills carry the film's flux at the cell's depth: v x width x depth.
    EXPECT_DOUBLE_EQ(cell.fluxes[steep], cell.velocity[steep] * 10.0 * head) << northFirst;
  }
}

TEST(SurfaceVelocity, FluxesScaledToTheLastDirectionsLevelDifference) {
  EastSlope cell;
  cell.weights[3] = 0.5;
  cell.weights[4] = 0.5;
  cell.cell.elevation[4] = 99.999;  // south-east, handled last, drops only 1 mm
  cell.velocity[0] = 0.0;
  const double total = cell.Run(0.1);
  const double cap = 2.0 * 100.0 * 0.5 * 0.001 / 60.0;
  EXPECT_NEAR(total, cap, 1e-12);
  EXPECT_NEAR(cell.fluxes[3] + cell.fluxes[4], cap, 1e-12);
  EXPECT_GT(cell.fluxes[3], cell.fluxes[4]);
}

TEST(SurfaceVelocity, LevelSideNeighbourDoesNotStopTheOutflow) {
  // A 1 km cell of a real slope (heights in m), falling 5 m to the north and east: north ties
  // with east, so the aspect is north and method 1 gives the two side directions a share,
  // north-west too, whose neighbour lies level with the cell. That direction, handled last,
  // carries nothing; the cell must still drain to the north and north-east.
  SurfaceNeighbourhood cell;
  cell.gridInterior = true;
  const double z[9] = {393.25, 388.25, 386.18, 388.25, 393.25, 405.32, 410.32, 398.25, 393.25};
  for (int j = 0; j <= 8; ++j) {
    cell.elevation[j] = z[j];
    cell.active[j] = cell.inDomain[j] = true;
  }
  double slope = 0.0, aspect = 0.0;
  int kind = ComputeSlopeAndAspect(cell, 1000.0, slope, aspect);
  FlowPathState paths;
  ComputeFlowPathWeights(cell, 1, kind, 0, slope, aspect, 0.0, 0.0, paths);
  ASSERT_EQ(paths.mainDirection, 1);
  ASSERT_GT(paths.weights[8], 0.0);

  double velocity[9] = {}, fluxes[9] = {};
  velocity[0] = paths.mainDirection;
  StricklerParameters roughness;
  roughness.kSt = 10.0;
  DirectionalFluxSettings settings;
  settings.method = 1;
  settings.cellSize = 1000.0;
  settings.minSubTimeStep = 10.0;
  settings.maxSubTimeStep = 600.0;
  settings.maxIterVelocity = 20;
  settings.maxErrVelocity = 1e-4;
  const double head = 0.05;
  ComputeDirectionalFluxes(cell, kind, paths.weights, head, 1e9, roughness, 0.5, settings, 0, 0, velocity, fluxes);
  EXPECT_GT(fluxes[1], 0.0);
  EXPECT_GT(fluxes[2], 0.0);
  EXPECT_EQ(fluxes[8], 0.0);
  // North-east is the last direction with a drop: its level part caps the total, far above
  // what the water depth lets through here, so each direction keeps its depth-limited flux.
  double total = 0.0;
  for (int j = 1; j <= 8; ++j) total += fluxes[j];
  EXPECT_LE(total, 1000.0 * 1000.0 * head / 600.0);
  EXPECT_GT(total, 0.1 * 1000.0 * 1000.0 * head / 600.0 * (paths.weights[1] + paths.weights[2]));
}

TEST(SurfaceVelocity, InteriorCellBelowItsTargetUsesTheOppositeSlope) {
  // Method 5 with water depths: the east neighbour's surface (100.01) is above the cell's
  // terrain (100), so the slope spans west to east: (100.21 - 100.01) / 20 = 0.01.
  EastSlope cell;
  cell.settings.method = 5;
  cell.cell.depth[0] = 0.05;
  cell.cell.elevation[3] = 99.98;
  cell.cell.depth[3] = 0.03;
  cell.cell.elevation[7] = 100.21;
  cell.Run(0.05);
  EXPECT_NEAR(cell.velocity[3], 10.0 * std::pow(0.05, 0.66667) * 0.1, 1e-9);
}

// The same cell with the bare surface's K = 8 reached through the conserving formula
// (exponents 0, factor 1/8): the same coefficient to the bit, but one that may depend on the
// flow, so the velocity iteration always runs.
EastSlope ThroughConservingFormula(EastSlope cell) {
  cell.roughness.cultivation = 1;
  for (double* c : {cell.roughness.roughCoeff1, cell.roughness.roughCoeff2}) {
    c[0] = 0.125;
    c[1] = c[2] = 0.0;
  }
  return cell;
}

TEST(SurfaceVelocity, FixedCoefficientGivesTheIteratedResultWhereTheDepthCapsTheFlow) {
  // The bare surface with K = 8 must give what the iteration gives, to the bit: depths on both
  // sides of the one where the water depth starts to cap the flow, start velocities far from
  // the iterated one, and iterations cut short or run out.
  std::mt19937 random(20261216);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto spread = [&](double low, double high) { return low * std::pow(high / low, unit(random)); };
  int capped = 0, free = 0;
  for (int n = 0; n < 4000; ++n) {
    EastSlope bare;
    bare.roughness.kSt = 8.0;
    bare.settings.cellSize = n % 2 ? 10.0 : 100.0;
    bare.settings.maxSubTimeStep = n % 3 ? 60.0 : 600.0;
    bare.settings.maxIterVelocity = std::array{1, 2, 10, 20, 200}[n % 5];
    bare.settings.maxErrVelocity = std::array{0.0, 1e-4, 1e-13}[n % 3];
    bare.velocity[0] = 0.0;
    // East and, in every other case, two more directions that share the cell's depth.
    const int directions = n % 2 ? 1 : 3;
    for (int d = 0; d < directions; ++d) {
      const int j = std::array{3, 2, 4}[d];
      bare.weights[j] = directions == 1 ? 1.0 : std::array{0.5, 0.3, 0.2}[d];
      bare.cell.elevation[j] = 100.0 - spread(1e-4, 5.0);
      bare.velocity[j] = n % 7 ? spread(1e-4, 10.0) : 0.0;
    }
    // About the depth at which the flow of the east direction is capped: qmax / (v d) at the
    // velocity that gives this depth.
    const double d = bare.settings.cellSize, slope = (100.0 - bare.cell.elevation[3]) / d;
    const double q = d * bare.weights[3] / bare.settings.maxSubTimeStep;  // qmax / (d head)
    const double head = std::min(std::pow(q * q / (8.0 * 8.0 * slope), 0.75), 2.0) * spread(0.05, 20.0);

    EastSlope conserving = ThroughConservingFormula(bare);
    const double total = bare.Run(head), expected = conserving.Run(head);
    EXPECT_EQ(total, expected) << n;
    for (int j = 1; j <= 8; ++j) {
      EXPECT_EQ(bare.velocity[j], conserving.velocity[j]) << n << " direction " << j;
      EXPECT_EQ(bare.fluxes[j], conserving.fluxes[j]) << n << " direction " << j;
    }
    if (head >= 0.0001) ++(bare.velocity[3] == std::pow(head, 0.66667) * 8.0 * std::sqrt(slope) ? capped : free);
  }
  // The cases lie on both sides of the cap.
  EXPECT_GT(capped, 500);
  EXPECT_GT(free, 500);

  // One iteration from a start above the velocity it tends to: its depth qmax / (v0 d) is the
  // least any iteration from there reaches, and it caps the flow exactly while v0 is below
  // d / maxSubTimeStep (qmax grows with the water depth). Starts a few roundings to either side.
  for (const double offset : {-1e-8, -1e-12, 0.0, 1e-12, 1e-10, 1e-7}) {
    EastSlope bare;
    bare.roughness.kSt = 8.0;
    bare.settings.maxIterVelocity = 1;
    bare.velocity[3] = 10.0 / 60.0 * (1.0 + offset);
    EastSlope conserving = ThroughConservingFormula(bare);
    EXPECT_EQ(bare.Run(0.001), conserving.Run(0.001)) << offset;
    EXPECT_EQ(bare.velocity[3], conserving.velocity[3]) << offset;
  }
}

TEST(SurfaceVelocity, MethodFiveUsesCappedKinematicVelocity) {
  EastSlope cell;
  cell.settings.method = 5;
  cell.Run(0.01);
  const double v = std::min(10.0 / 20.0, 10.0 * std::pow(0.01, 0.66667) * 0.1);
  EXPECT_NEAR(cell.velocity[3], v, 1e-12);
  EXPECT_NEAR(cell.fluxes[3], 0.01 * v * 10.0, 1e-12);
  cell.settings.minSubTimeStep = 100.0;  // the crossing limit 10 / 2000 now binds
  cell.Run(0.01);
  EXPECT_DOUBLE_EQ(cell.velocity[3], 0.005);
}

TEST(SurfaceVelocity, UnchangedWeightsReuseVelocities) {
  EastSlope cell;
  cell.weights[0] = 8.0;
  cell.velocity[3] = 7.0;
  cell.fluxes[3] = 3.0;
  EXPECT_EQ(cell.Run(0.1, 2, 5), 3.0);
  EXPECT_EQ(cell.velocity[3], 7.0);
  // At the refresh step, in the first step, or with a changed weight they are recomputed.
  for (int step : {5, 0}) {
    EastSlope again = cell;
    EXPECT_NEAR(again.Run(0.1, step, 5), 100.0 * 0.1 / 60.0, 1e-9) << step;
  }
  cell.weights[0] = 7.0;
  EXPECT_NEAR(cell.Run(0.1, 2, 5), 100.0 * 0.1 / 60.0, 1e-9);
}

TEST(SurfaceVelocity, StableTimeStep) {
  double weights[9] = {};
  double velocity[9] = {};
  EXPECT_EQ(CellCrossingTime(1, 10.0, weights, velocity), 1e36);
  weights[3] = 0.5;
  velocity[3] = 0.000005;  // too slow to count
  velocity[5] = 2.0;       // no weight
  EXPECT_EQ(CellCrossingTime(1, 10.0, weights, velocity), 1e36);
  velocity[3] = 0.5;
  EXPECT_DOUBLE_EQ(CellCrossingTime(1, 10.0, weights, velocity), 20.0);
  velocity[6] = -4.0;  // method 6 counts any velocity, either sign
  EXPECT_DOUBLE_EQ(CellCrossingTime(6, 10.0, weights, velocity), 2.5);
}

TEST(SurfaceVelocity, SubTimeStepBoundsAndRoutingStep) {
  EXPECT_DOUBLE_EQ(FitSubTimeStepBound(3600.0, 7.0), 3600.0 / 514.0);
  EXPECT_NEAR(FitSubTimeStepBound(3600.0, 7.0), 7.0039, 5e-5);
  EXPECT_EQ(FitSubTimeStepBound(3600.0, 5000.0), 3600.0);
  EXPECT_EQ(FitSubTimeStepBound(3600.0, 900.0), 900.0);

  const struct {
    double stable, minStep, maxStep, length;
  } cases[] = {
      {100.0, 1.0, 3600.0, 3600.0 / 37.0},  // 97.30 s
      {120.0, 1.0, 3600.0, 3600.0 / 31.0},  // 116.13 s
      {1e36, 1.0, 3600.0, 3600.0},          // no flow: the whole sub-step
      {1e36, 1.0, 600.0, 600.0},            // ... clamped to the longest
      {0.5, 2.0, 600.0, 2.0},               // clamped to the shortest
  };
  for (const auto& c : cases) {
    const RoutingStepLength step = ChooseRoutingStep(3600.0, c.stable, c.minStep, c.maxStep);
    EXPECT_DOUBLE_EQ(step.length, c.length) << c.stable;
    EXPECT_EQ(step.count, static_cast<int>(std::floor(3600.0 / step.length)) + 1);
  }
  EXPECT_NEAR(ChooseRoutingStep(3600.0, 100.0, 1.0, 3600.0).length, 97.30, 0.005);
  EXPECT_NEAR(ChooseRoutingStep(3600.0, 120.0, 1.0, 3600.0).length, 116.13, 0.005);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

#include "lateral/surface_flow_paths.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// An interior cell on a plane z = 100 - gx * x - gy * y (x east, y north, cell size 10 m).
SurfaceNeighbourhood Plane(double gx, double gy) {
  SurfaceNeighbourhood cell;
  cell.gridInterior = true;
  for (int j = 0; j <= 8; ++j) {
    const double x = 10.0 * kDirectionColumnOffset[j];
    const double y = -10.0 * kDirectionRowOffset[j];
    cell.elevation[j] = 100.0 - gx * x - gy * y;
    cell.active[j] = true;
    cell.inDomain[j] = true;
  }
  return cell;
}

TEST(SurfaceFlowPaths, CellKinds) {
  SurfaceNeighbourhood cell = Plane(0.1, 0.0);
  EXPECT_EQ(CellKind(cell), 2);
  cell.active[4] = false;
  EXPECT_EQ(CellKind(cell), 3);
  cell.active[4] = true;
  cell.gridInterior = false;
  EXPECT_EQ(CellKind(cell), 3);
  cell.river = true;
  EXPECT_EQ(CellKind(cell), 1);
}

TEST(SurfaceFlowPaths, AspectSectors) {
  // aspect, main direction
  const struct {
    double aspect;
    int direction;
  } cases[] = {{337.6, 1}, {337.5, 1}, {22.5, 2}, {22.4, 1}, {0.0, 1}, {90.0, 3}, {292.5, 8}};
  for (const auto& c : cases) {
    SurfaceNeighbourhood cell = Plane(0.0, 0.0);
    for (int j = 1; j <= 8; ++j) cell.elevation[j] = 50.0;  // every direction downhill
    int kind = 2;
    FlowPathState state;
    ComputeFlowPathWeights(cell, 2, kind, 0, 1.0, c.aspect, 0.0, 0.0, state);
    EXPECT_EQ(state.mainDirection, c.direction) << c.aspect;
    EXPECT_EQ(state.weights[c.direction], 1.0) << c.aspect;
    EXPECT_EQ(kind, 2);
  }
}

TEST(SurfaceFlowPaths, MethodOneSplitsOnSectorCentre) {
  SurfaceNeighbourhood cell = Plane(0.0, 0.0);
  for (int j = 1; j <= 8; ++j) cell.elevation[j] = 50.0;
  int kind = 2;
  FlowPathState state;
  ComputeFlowPathWeights(cell, 1, kind, 0, 1.0, 90.0, 0.0, 0.0, state);
  const double main = 1.0 / (1.0 + 2.0 * std::cos(M_PI / 4.0));
  EXPECT_NEAR(state.weights[3], main, 1e-5);
  EXPECT_NEAR(state.weights[3], 0.41421, 1e-5);
  EXPECT_NEAR(state.weights[2], 0.29289, 1e-5);
  EXPECT_NEAR(state.weights[4], 0.29289, 1e-5);
  EXPECT_EQ(state.mainDirection, 3);

  // A convex cell keeps the main direction alone.
  ComputeFlowPathWeights(cell, 1, kind, 0, 1.0, 90.0, 0.5, 0.0, state);
  EXPECT_EQ(state.weights[3], 1.0);
  EXPECT_EQ(state.weights[2], 0.0);
  EXPECT_EQ(state.weights[4], 0.0);
}

TEST(SurfaceFlowPaths, UphillAspectTurnsToDropWeights) {
  SurfaceNeighbourhood cell = Plane(0.0, 0.0);
  for (int j = 1; j <= 8; ++j) cell.elevation[j] = 101.0;
  cell.elevation[5] = 99.0;  // only south is lower, the aspect points north
  int kind = 2;
  FlowPathState state;
  ComputeFlowPathWeights(cell, 2, kind, 0, 1.0, 0.0, 0.0, 0.0, state);
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(state.mainDirection, 5);
  EXPECT_EQ(state.weights[5], 1.0);
}

TEST(SurfaceFlowPaths, PitAndFlatCellGetNoWeights) {
  // A pit turns into a border cell; a flat cell stays interior with drop-based weights.
  for (double neighbour : {101.0, 100.0}) {
    SurfaceNeighbourhood cell = Plane(0.0, 0.0);
    for (int j = 1; j <= 8; ++j) cell.elevation[j] = neighbour;
    double slope = 0.0, aspect = 0.0;
    int kind = ComputeSlopeAndAspect(cell, 10.0, slope, aspect);
    FlowPathState state;
    state.weights[2] = 0.7;
    ComputeFlowPathWeights(cell, 1, kind, 0, slope, aspect, 0.0, 0.0, state);
    EXPECT_EQ(kind, neighbour > 100.0 ? 3 : 2) << neighbour;
    EXPECT_EQ(state.mainDirection, 0);
    for (int j = 1; j <= 8; ++j) EXPECT_EQ(state.weights[j], 0.0);
  }
}

TEST(SurfaceFlowPaths, DropWeightsOfMethodOneAreNormalised) {
  SurfaceNeighbourhood cell = Plane(0.0, 0.0);
  cell.gridInterior = false;
  for (int j = 1; j <= 8; ++j) cell.elevation[j] = 100.0;
  cell.elevation[3] = 99.0;                     // drop 1
  cell.elevation[4] = 100.0 - 1.4142135 * 2.0;  // weighted drop 2
  cell.inDomain[7] = false;
  cell.elevation[7] = 0.0;  // outside the domain: ignored
  int kind = 3;
  FlowPathState state;
  ComputeFlowPathWeights(cell, 1, kind, 0, 1.0, 0.0, 0.0, 2500.0, state);
  EXPECT_NEAR(state.weights[3], 1.0 / 3.0, 1e-12);
  EXPECT_NEAR(state.weights[4], 2.0 / 3.0, 1e-12);
  EXPECT_EQ(state.weights[7], 0.0);
  EXPECT_EQ(state.mainDirection, 4);
  EXPECT_DOUBLE_EQ(state.surfaceLevel, 102.5);

  // Drops of 0.00001 m or less count as none.
  for (int j = 1; j <= 8; ++j) cell.elevation[j] = 100.0 - 0.000009;
  ComputeFlowPathWeights(cell, 1, kind, 0, 1.0, 0.0, 0.0, 0.0, state);
  EXPECT_EQ(state.mainDirection, 0);
  for (int j = 1; j <= 8; ++j) EXPECT_EQ(state.weights[j], 0.0);
}

TEST(SurfaceFlowPaths, RiverCellIsLeftAlone) {
  SurfaceNeighbourhood cell = Plane(0.1, 0.0);
  cell.river = true;
  double slope = 1.0, aspect = 1.0;
  int kind = ComputeSlopeAndAspect(cell, 10.0, slope, aspect);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(slope, 0.0);
  EXPECT_EQ(aspect, 0.0);
  FlowPathState state;
  state.weights[6] = 0.25;
  state.mainDirection = 6;
  state.surfaceLevel = 7.0;
  ComputeFlowPathWeights(cell, 1, kind, 3, slope, aspect, 0.0, 0.0, state);
  EXPECT_EQ(state.weights[6], 0.25);
  EXPECT_EQ(state.mainDirection, 6);
  EXPECT_EQ(state.surfaceLevel, 7.0);
}

TEST(SurfaceFlowPaths, UnchangedWeightsCountedAfterFirstStep) {
  SurfaceNeighbourhood cell = Plane(0.1, 0.0);  // downhill to the east
  double slope, aspect;
  int kind = ComputeSlopeAndAspect(cell, 10.0, slope, aspect);
  FlowPathState state;
  ComputeFlowPathWeights(cell, 2, kind, 0, slope, aspect, 0.0, 0.0, state);
  EXPECT_EQ(state.weights[0], 0.0);
  ComputeFlowPathWeights(cell, 2, kind, 1, slope, aspect, 0.0, 0.0, state);
  EXPECT_EQ(state.weights[0], 8.0);
  state.weights[3] = 0.5;
  ComputeFlowPathWeights(cell, 2, kind, 2, slope, aspect, 0.0, 0.0, state);
  EXPECT_EQ(state.weights[0], 7.0);
}

TEST(SurfaceFlowPaths, SlopeAndAspectOfPlanes) {
  // East-facing plane: east is the only steepest direction.
  SurfaceNeighbourhood east = Plane(0.1, 0.0);
  double slope, aspect;
  EXPECT_EQ(ComputeSlopeAndAspect(east, 10.0, slope, aspect), 2);
  EXPECT_NEAR(slope, 0.1, 1e-12);
  EXPECT_EQ(aspect, 90.0);

  // North and north-east tie: the first direction (north) keeps its aspect.
  SurfaceNeighbourhood tie = Plane(0.0, 0.0);
  for (int j = 0; j <= 8; ++j) tie.elevation[j] = 0.0;
  tie.elevation[1] = -1.0;
  tie.elevation[2] = -1.414;
  EXPECT_EQ(ComputeSlopeAndAspect(tie, 1.0, slope, aspect), 2);
  EXPECT_EQ(slope, 1.0);
  EXPECT_EQ(aspect, 0.0);

  // East and south-east tie: central differences on a surface falling to the south-east.
  tie.elevation[1] = 1.0;
  tie.elevation[2] = 0.0;
  tie.elevation[3] = -1.0;
  tie.elevation[4] = -1.414;
  tie.elevation[5] = -1.0;
  tie.elevation[7] = 1.0;
  EXPECT_EQ(ComputeSlopeAndAspect(tie, 1.0, slope, aspect), 2);
  EXPECT_EQ(slope, 1.0);
  EXPECT_NEAR(aspect, 135.0, 1e-9);
}

TEST(SurfaceFlowPaths, BorderCellMirrorsOppositeTerrain) {
  // A cell on the western edge of a plane falling to the north: the missing western
  // neighbours are ignored.
  SurfaceNeighbourhood cell = Plane(0.0, 0.1);
  cell.gridInterior = false;
  for (int j : {6, 7, 8}) cell.active[j] = false;
  for (int j : {6, 7, 8}) cell.elevation[j] = -500.0;
  double slope, aspect;
  EXPECT_EQ(ComputeSlopeAndAspect(cell, 10.0, slope, aspect), 3);
  EXPECT_EQ(aspect, 0.0);
  EXPECT_NEAR(slope, 0.1, 1e-12);

  // Every neighbour missing: all gradients tie at the nodata value; the mirrored levels are flat.
  SurfaceNeighbourhood alone = Plane(0.0, 0.0);
  alone.gridInterior = false;
  for (int j = 1; j <= 8; ++j) alone.active[j] = false;
  EXPECT_EQ(ComputeSlopeAndAspect(alone, 10.0, slope, aspect), 3);
  EXPECT_EQ(slope, 0.0);
  EXPECT_EQ(aspect, 0.0);

  // East missing, west active and lower: east mirrors to 2 z - z_west (higher), so the
  // surface falls to the west; the tie comes from south-west and north-west being equal.
  SurfaceNeighbourhood west = Plane(0.0, 0.0);
  west.gridInterior = false;
  for (int j = 1; j <= 8; ++j) west.elevation[j] = 100.0;
  west.active[3] = false;
  west.elevation[7] = 99.0;
  west.elevation[6] = 100.0 - 1.414;
  west.elevation[8] = 100.0 - 1.414;
  EXPECT_EQ(ComputeSlopeAndAspect(west, 10.0, slope, aspect), 3);
  EXPECT_NEAR(slope, std::atan(0.1) * 57.29577951307855, 1e-9);
  EXPECT_NEAR(aspect, 270.0, 1e-9);
}

TEST(SurfaceFlowPaths, NeighbourFluxSums) {
  bool inDomain[9] = {true, true, true, true, true, true, true, true, false};
  const double toward[9] = {0, 1.0, 0.0, 2.0, 0.0, 0.0, 0.0, 0.0, 5.0};
  const double own[9] = {9.0, 0.0, 0.0, 0.0, 0.5, 0.25, -1.0, 0.0, 0.0};
  const NeighbourFluxSum sum = SumNeighbourFluxes(10.0, inDomain, toward, own);
  EXPECT_DOUBLE_EQ(sum.inflow, 30.0);
  EXPECT_DOUBLE_EQ(sum.outflow, 7.5);
  const double conc[9] = {0, 0.5, 0, 2.0, 0, 0, 0, 0, 100.0};
  EXPECT_DOUBLE_EQ(SumNeighbourTracerFlux(10.0, inDomain, toward, conc), (0.5 + 4.0) * 10.0 * 1000.0);
}

TEST(SurfaceFlowPaths, PlanCurvature) {
  const double w = 10.0;
  // Planes have no curvature; flat windows are 0.
  double plane[9];
  for (int j = 0; j <= 8; ++j) plane[j] = 5.0 + 0.3 * kDirectionColumnOffset[j] - 0.2 * kDirectionRowOffset[j];
  EXPECT_NEAR(ComputePlanCurvature(plane, w), 0.0, 1e-12);
  const double flat[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(ComputePlanCurvature(flat, w), 0.0);
  // z = x^2/2 + y (y north): A = 0, B = 1 at the centre; curvature = 2 * ((zW+zE)/2 - z0)/w^2.
  double bowl[9];
  for (int j = 0; j <= 8; ++j) {
    const double x = w * kDirectionColumnOffset[j], y = -w * kDirectionRowOffset[j];
    bowl[j] = x * x / 2.0 + y;
  }
  EXPECT_NEAR(ComputePlanCurvature(bowl, w), 2.0 * (w * w / 2.0) / (w * w), 1e-12);
  bowl[6] = kSurfaceNodata;
  EXPECT_EQ(ComputePlanCurvature(bowl, w), kSurfaceNodata);

  const double curvature[9] = {kSurfaceNodata, 1.0, kSurfaceNodata, 3.0, 0, 0, 0, 0, 100.0};
  const bool inside[9] = {true, true, true, true, false, false, false, false, false};
  EXPECT_DOUBLE_EQ(FillCurvatureGap(curvature, inside), 2.0);
  const bool none[9] = {};
  EXPECT_EQ(FillCurvatureGap(curvature, none), kSurfaceNodata);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

// The cell kernels of the head solution, against values worked by hand.

#include "lateral/surface_head_solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

// Feeds small hand-built cells to the kernels and compares the results with numbers that can be
// redone on paper. Effective neighbour levels come first, then the coefficients of the east and
// south faces. One shared worked cell then passes through the implicit level and the face flows,
// so its figures carry over from test to test. The helper here marks a neighbour as present; a
// default HeadNeighbour stands for an absent one.
HeadNeighbour Neighbour(double head, double elevation, bool river = false) {
  HeadNeighbour n;
  n.present = true;
  n.river = river;
  n.head = head;
  n.elevation = elevation;
  return n;
}

// Each case is seen from a cell at level 101 on terrain 100. In the third, 101 lies below the
// neighbour's terrain 101.5, so the neighbour's depth 103 - 101.5 = 1.5 is added to the cell's
// level: 102.5.
TEST(SurfaceHeadKernels, EffectiveNeighbourLevels) {
  const struct {
    const char* what;
    HeadNeighbour n;
    double head, depth;
  } cases[] = {
      {"absent: the cell itself", HeadNeighbour{}, 101.0, 1.0},
      {"river: the cell's terrain", Neighbour(105.0, 104.0, true), 100.0, 0.0},
      {"cell below the neighbour's terrain: own level raised by its depth", Neighbour(103.0, 101.5), 102.5, 1.5},
      {"neighbour below the cell's terrain: the terrain", Neighbour(99.5, 99.0), 100.0, 0.0},
      {"surfaces meet: the neighbour's level", Neighbour(100.8, 100.5), 100.8, 0.3},
  };
  for (const auto& c : cases) {
    const EffectiveHead e = EffectiveNeighbourHead(101.0, 100.0, c.n);
    EXPECT_NEAR(e.head, c.head, 1e-12) << c.what;
    EXPECT_NEAR(e.depth, c.depth, 1e-12) << c.what;
  }
  // Below the neighbour's terrain the cell sees its own level plus the neighbour's depth.
  const EffectiveHead below = EffectiveNeighbourHead(100.5, 100.0, Neighbour(102.0, 101.0));
  EXPECT_DOUBLE_EQ(below.head, 101.5);
  EXPECT_DOUBLE_EQ(below.depth, 1.0);
}

TEST(SurfaceHeadKernels, FaceCoefficientsBetweenWetAndDryCells) {
  // Equal roughness on all three cells leaves the outcome to the coefficients and levels; a case
  // that needs something else changes its copy afterwards.
  auto in = [](double own, double east, double south, double head, double eastHead, double southHead) {
    FaceCoefficientInput i;
    i.own = own;
    i.east = east;
    i.south = south;
    i.eastValid = i.southValid = true;
    i.head = head;
    i.eastHead = eastHead;
    i.southHead = southHead;
    i.kSt = i.eastKSt = i.southKSt = 10.0;
    return i;
  };
  struct Case {
    const char* what;
    FaceCoefficientInput input;
    double x, y;
  };
  FaceCoefficientInput noKst = in(0.5, 0.0, 0.0, 101.0, 100.0, 102.0);
  noKst.eastKSt = 0.0;
  FaceCoefficientInput invalidEast = in(0.5, 0.0, 0.0, 101.0, 100.0, 102.0);
  invalidEast.eastValid = false;
  // The first x is 2 x 2 x 3 / (2 + 3) = 2.4. Its south cell has coefficient 0, so a mean would
  // close that face; since south lies lower, the cell's own 2.0 is expected instead.
  const Case cases[] = {
      {"wet cells: harmonic means; the lower dry south takes the cell's", in(2.0, 3.0, 0.0, 101.0, 101.0, 100.0), 2.4,
       2.0},
      {"wet cell passes water to a lower dry east neighbour", in(0.5, 0.0, 0.0, 101.0, 100.0, 102.0), 0.5, 0.0},
      {"no roughness in the dry east: no face", noKst, 0.0, 0.0},
      {"an invalid east neighbour carries nothing", invalidEast, 0.0, 0.0},
      {"dry cell below a wet east takes its coefficient on both faces", in(0.0, 0.4, 0.0, 100.0, 100.5, 99.0), 0.4,
       0.4},
      {"dry cell whose only wet, higher neighbour is the south one", in(0.0, 0.0, 0.3, 100.0, 100.0, 100.5), 0.0, 0.0},
  };
  for (const Case& c : cases) {
    const FaceCoefficients f = ComputeFaceCoefficients(c.input);
    EXPECT_NEAR(f.x, c.x, 1e-12) << c.what;
    EXPECT_NEAR(f.y, c.y, 1e-12) << c.what;
  }
}

// A cell at 100.2 m on terrain 100 m: a wet north neighbour above it, a river to the east, a
// closed south face and no west neighbour (grid edge).
HeadCell WorkedCell() {
  HeadCell cell;
  cell.head = cell.headOld = 100.2;
  cell.elevation = 100.0;
  cell.dx = cell.dy = 10.0;
  cell.dt = 100.0;
  cell.faces[kHeadNorth] = 0.5;
  cell.faces[kHeadEast] = 1.0;
  cell.faces[kHeadSouth] = 0.0;
  // This coefficient has no neighbour behind it. It still counts in the implicit sums, with the
  // cell's own level as the level opposite.
  cell.faces[kHeadWest] = 0.25;
  cell.neighbours[kHeadNorth] = Neighbour(100.4, 100.1);
  cell.neighbours[kHeadEast] = Neighbour(100.0, 99.0, true);
  cell.neighbours[kHeadSouth] = Neighbour(100.0, 99.9);
  return cell;
}

TEST(SurfaceHeadKernels, ImplicitLevelOfACell) {
  // The storage term is dx x dy / dt = 10 x 10 / 100 = 1, which is the leading 1 in both the
  // numerator and D.
  const HeadSolution s = SolveCellHead(WorkedCell());
  // (1 x 100.2 + 0.5 x 100.4 + 1 x 100 + 0 + 0.25 x 100.2) / (1 + 1.75)
  EXPECT_NEAR(s.head, 275.45 / 2.75, 1e-12);
  EXPECT_DOUBLE_EQ(s.aSum, 1.75);
  EXPECT_NEAR(s.weighted, 175.25, 1e-12);
  EXPECT_DOUBLE_EQ(s.D, 2.75);
  // The river counts with the cell's terrain, 100, and the absent west with the cell's own level.
  EXPECT_DOUBLE_EQ(s.effective[kHeadEast], 100.0);
  EXPECT_DOUBLE_EQ(s.effective[kHeadWest], 100.2);

  // Nothing to store and no face: the level falls back to the terrain.
  HeadCell closed = WorkedCell();
  // An infinite step makes the storage term 100 / inf = 0. With the faces zeroed as well, D is 0
  // and there is no quotient to take.
  closed.dt = std::numeric_limits<double>::infinity();
  for (double& f : closed.faces) f = 0.0;
  EXPECT_DOUBLE_EQ(SolveCellHead(closed).head, 100.0);
  EXPECT_FALSE(HasFlowingFace(closed));
  EXPECT_TRUE(HasFlowingFace(WorkedCell()));
  // A coefficient toward an absent neighbour is no face.
  HeadCell edge = closed;
  edge.faces[kHeadWest] = 3.0;
  EXPECT_FALSE(HasFlowingFace(edge));
}

TEST(SurfaceHeadKernels, FaceFluxesAndVelocities) {
  double q[9], v[9];
  ComputeCellFaceFlows(WorkedCell(), q, v);
  // 0.5 x (100.4 - 100.2) = 0.1. Inflow from the north and outflow to the east are both positive,
  // so the sign alone does not tell gain from loss.
  EXPECT_NEAR(q[1], 0.1, 1e-12);  // from the north, entering
  EXPECT_NEAR(q[3], 0.2, 1e-12);  // to the river, leaving
  EXPECT_EQ(q[5], 0.0);
  EXPECT_NEAR(q[7], 0.0, 1e-12);
  // Flux over face width times the mean depth of the two cells: 0.1 / (10 x 0.25) = 0.04. The
  // river side counts with depth 0, so the next mean is 0.1 and the velocity 0.2.
  EXPECT_NEAR(v[1], 0.1 / (10.0 * (0.2 + 0.3) / 2.0), 1e-12);
  EXPECT_NEAR(v[3], 0.2 / (10.0 * 0.2 / 2.0), 1e-12);
  EXPECT_EQ(v[5], 0.0);  // closed face
  EXPECT_EQ(v[7], 0.0);  // no neighbour
  for (int l : {2, 4, 6, 8}) EXPECT_EQ(q[l], 0.0);
  // Slot 0 is the length of the vector of opposite-face means: (0.1 + 0) / 2 = 0.05 north-south
  // and (0.2 + 0) / 2 = 0.1 east-west.
  EXPECT_NEAR(q[0], std::sqrt(0.05 * 0.05 + 0.1 * 0.1), 1e-12);
  EXPECT_NEAR(v[0], std::sqrt(0.02 * 0.02 + 0.1 * 0.1), 1e-12);

  HeadCell closed = WorkedCell();
  for (double& f : closed.faces) f = 0.0;
  // The arrays still hold the previous results, so the zeros expected below must be written by the
  // kernel itself.
  ComputeCellFaceFlows(closed, q, v);
  for (int l = 0; l <= 8; ++l) EXPECT_EQ(q[l], 0.0) << l;
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

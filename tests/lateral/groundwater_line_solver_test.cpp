#include "lateral/groundwater_line_solver.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "lateral/groundwater_aquifer_fixture.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::Aquifer;
using test::kNodata;

double Sweep(Aquifer& a, int layer, double dt, long* guarded = nullptr) {
  const int threads = omp_get_max_threads();
  std::vector<double> work(static_cast<size_t>(LineSolverWorkSize(a.ncols)) * threads);
  long g = 0;
  const double change = LineSolverSweep(a.band, a.Layer(layer), dt, work.data(), threads, g);
  if (guarded) *guarded = g;
  return change;
}

TEST(GroundwaterTridiagonal, SolvesAKnownSystemAndRefusesAZeroPivot) {
  // [2 1 0; 1 2 1; 0 1 2] x = [4 8 8] has x = (1, 2, 3).
  double sub[] = {0, 1, 1}, diag[] = {2, 2, 2}, sup[] = {1, 1, 0}, rhs[] = {4, 8, 8}, x[3];
  ASSERT_TRUE(SolveTridiagonal(3, sub, diag, sup, rhs, x));
  EXPECT_NEAR(x[0], 1.0, 1e-14);
  EXPECT_NEAR(x[1], 2.0, 1e-14);
  EXPECT_NEAR(x[2], 3.0, 1e-14);
  double zsub[] = {0}, zdiag[] = {0}, zsup[] = {0}, zrhs[] = {1}, zx[] = {5};
  EXPECT_FALSE(SolveTridiagonal(1, zsub, zdiag, zsup, zrhs, zx));
  EXPECT_EQ(zx[0], 5.0);
}

// A single free cell between a fixed west head of 10 m and an east head of 6 m that is either
// fixed or belongs to another process: T = 1 m2/s, dx = 1 m, S dx / dt = 0.01 m/s, so
// diag = -2.01 and rhs = -(10 + 6), h = rhs / diag.
TEST(GroundwaterLineSolver, OneCellSegmentGivesRhsOverDiag) {
  for (bool eastForeign : {false, true}) {
    Aquifer a(1, 3, 1, 0.0, 0.1, 0.1, 1.0);
    a.layers[0].fixHead[0] = 10.0;
    if (eastForeign) {
      a.region[2] = 1.0;
      a.layers[0].head[2] = 6.0;
    } else {
      a.layers[0].fixHead[2] = 6.0;
    }
    ComputeTransmissivities(a.band, a.Layer(0));
    const double change = Sweep(a, 0, 10.0);
    EXPECT_NEAR(a.layers[0].head[1], 16.0 / 2.01, 1e-12) << eastForeign;
    EXPECT_NEAR(change, 16.0 / 2.01, 1e-12);
    EXPECT_EQ(a.layers[0].head[0], 10.0);
    EXPECT_EQ(a.layers[0].head[2], 6.0);
  }
}

// One column of three confined cells (T = 1e-3 m2/s between them, dy = 100 m, S = 1e-4) with
// start heads 10, 8, 8 m: in 100 s the middle cell gains T/dy2 x 2 m x dt / S = 0.2 m from the
// north and the top one loses as much; the bottom cell sees no gradient. The exchange is
// 0.2 of its stable limit, so the sub-step is one piece.
TEST(GroundwaterLineSolver, ExchangeAcrossRowsFlowsDownTheGradient) {
  Aquifer a(3, 1);
  a.layers[0].head = a.layers[0].headOld = {10.0, 8.0, 8.0};
  ComputeTransmissivities(a.band, a.Layer(0));
  EXPECT_NEAR(LineSolverRowExchangeRate(a.band, a.Layer(0)) * 100.0, 0.2, 1e-12);
  Sweep(a, 0, 100.0);
  EXPECT_NEAR(a.layers[0].head[0], 9.8, 1e-12);
  EXPECT_NEAR(a.layers[0].head[1], 8.2, 1e-12);
  EXPECT_NEAR(a.layers[0].head[2], 8.0, 1e-12);
}

// The water balance books the line solver's own fluxes: along the row at the new heads, across
// the rows at the start heads, a fixed neighbour and a cell of another process at their known
// heads. Each cell's storage change is then its booked inflow and fixed flux; the inflow at the
// heads of the sub-step's end (what the SOR iteration books) misses the exchange across rows.
TEST(GroundwaterLineSolver, BookedInflowIsEachCellsStorageChange) {
  Aquifer a(4, 5);
  test::AquiferLayerGrids& g = a.layers[0];
  for (int i = 0; i < 20; ++i) g.head[i] = g.headOld[i] = 8.0 + 0.3 * (i % 7) - 0.2 * (i / 5);
  g.fixHead[a.At(0, 0)] = 9.0;
  a.region[a.At(3, 4)] = 1.0;
  g.fixFlux[a.At(2, 2)] = 1e-6;
  ComputeTransmissivities(a.band, a.Layer(0));
  const double dt = 300.0;
  const int threads = omp_get_max_threads();
  std::vector<double> work(static_cast<size_t>(LineSolverWorkSize(a.ncols)) * threads), inflow(20, 0.0);
  long guarded = 0;
  LineSolverSweep(a.band, a.Layer(0), dt, work.data(), threads, guarded, inflow.data());
  std::vector<double> lateral(20, 0.0), stored(20, 0.0), atEndHeads(20, 0.0), ignored(20, 0.0);
  AccumulateLayerExchange(a.band, a.Layer(0), dt, lateral.data(), stored.data(), inflow.data());
  AccumulateLayerExchange(a.band, a.Layer(0), dt, atEndHeads.data(), ignored.data());
  double missedAtEnd = 0.0;
  int booked = 0;
  for (int i = 0; i < 20; ++i) {
    if (i == a.At(0, 0) || i == a.At(3, 4)) continue;
    ++booked;
    EXPECT_NEAR(stored[i], lateral[i], 1e-12 * (std::fabs(stored[i]) + 1e-6)) << i;
    missedAtEnd = std::max(missedAtEnd, std::fabs(stored[i] - atEndHeads[i]));
  }
  EXPECT_EQ(booked, 18);
  EXPECT_GT(missedAtEnd, 1e-4);
}

TEST(GroundwaterLineSolver, PiecesKeepTheRowExchangeWithinItsLimit) {
  struct Case {
    double rate, dt;
    int pieces;
  };
  for (const Case& t : std::vector<Case>{{0.0, 3600.0, 1},
                                         {1e-3, 1000.0, 1},
                                         {1e-3, 3600.0, 4},
                                         {1e-3, 3601.0, 4},
                                         {1.0, 3600.0, kMaxLineSolverPieces},
                                         {INFINITY, 60.0, kMaxLineSolverPieces}}) {
    EXPECT_EQ(LineSolverPieces(t.rate, t.dt), t.pieces) << t.rate << " " << t.dt;
  }
}

TEST(GroundwaterLineSolver, IsolatedCellsAndGuards) {
  // No conductivity: a fixed flux fills the cell alone; a fixed head stays fixed even with a flux.
  Aquifer a(1, 3, 1, 8.0, 0.0, 0.2);
  a.layers[0].fixFlux = {1e-3, 1e-3, kNodata};
  a.layers[0].fixHead[1] = 3.0;
  ComputeTransmissivities(a.band, a.Layer(0));
  EXPECT_EQ(Sweep(a, 0, 100.0), -INFINITY);
  EXPECT_DOUBLE_EQ(a.layers[0].head[0], 8.5);
  EXPECT_EQ(a.layers[0].head[1], 3.0);
  EXPECT_EQ(a.layers[0].head[2], 8.0);

  // No storage and exchange only across rows: a zero diagonal keeps the heads.
  Aquifer b(2, 1, 1, 8.0, 1e-4, 0.0);
  b.layers[0].head = {9.0, 7.0};
  ComputeTransmissivities(b.band, b.Layer(0));
  long guarded = 0;
  Sweep(b, 0, 100.0, &guarded);
  EXPECT_EQ(guarded, 2);
  EXPECT_EQ(b.layers[0].head[0], 9.0);
  EXPECT_EQ(b.layers[0].head[1], 7.0);
}

TEST(GroundwaterLineSolver, FixedHeadSplitsARowIntoTwoSegments) {
  Aquifer a(1, 5, 1, 0.0, 1e-4, 1e-8);
  a.layers[0].fixHead[0] = 10.0;
  a.layers[0].fixHead[2] = 9.0;
  a.layers[0].fixHead[4] = 6.0;
  ComputeTransmissivities(a.band, a.Layer(0));
  Sweep(a, 0, 86400.0);
  EXPECT_NEAR(a.layers[0].head[1], 9.5, 1e-3);
  EXPECT_NEAR(a.layers[0].head[3], 7.5, 1e-3);
}

TEST(GroundwaterLineSolver, ConfinedAquiferReachesLinearSteadyProfile) {
  for (int layers : {1, 2}) {
    Aquifer a(5, 5, layers);
    a.FixColumns(10.0, 6.0);
    for (int step = 0; step < 20; ++step) {
      a.BeginSubstep();
      for (int k = 0; k < layers; ++k) ComputeTransmissivities(a.band, a.Layer(k));
      for (int k = 0; k < layers; ++k) Sweep(a, k, 86400.0);
    }
    for (auto& g : a.layers)
      for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) EXPECT_NEAR(g.head[a.At(r, c)], 10.0 - c, 1e-6) << r << "," << c;
  }
}

TEST(GroundwaterLineSolver, ResultDoesNotDependOnThreadCount) {
  auto run = [](int threads) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    Aquifer a(23, 17);
    for (size_t i = 0; i < a.zone.size(); ++i) {
      a.layers[0].head[i] = 5.0 + std::sin(0.37 * i);
      a.layers[0].kx[i] = 1e-4 * (1.0 + 0.5 * std::cos(0.11 * i));
    }
    a.layers[0].fixHead[40] = 2.0;
    a.zone[100] = kNodata;
    for (int step = 0; step < 3; ++step) {
      a.BeginSubstep();
      ComputeTransmissivities(a.band, a.Layer(0));
      Sweep(a, 0, 3600.0);
    }
    omp_set_num_threads(before);
    return a.layers[0].head;
  };
  EXPECT_EQ(run(1), run(4));
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

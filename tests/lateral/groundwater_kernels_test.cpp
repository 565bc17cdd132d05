#include "lateral/groundwater_kernels.h"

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

TEST(GroundwaterLeakage, DriveIsClampedAndZeroWhenUpperLayerIsDryAboveLowerTop) {
  struct Case {
    double u, v, t, expected;
  } cases[] = {
      {5.0, 3.0, 0.0, 1.0},   // 2 m up: clamped to 1 m
      {3.0, 3.5, 0.0, -0.5},  // lower head above its top: plain difference
      {1.0, 9.0, 0.0, -1.0},  // 8 m down: clamped
      {1.0, 2.0, 4.0, 0.0},   // both below the lower top, upper above it
      {1.0, 4.5, 4.0, -0.5},  // upper head 0.5 m above the lower top
      {1.0, 6.0, 4.0, -1.0},  // 2 m above the lower top: clamped
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(LeakageDrive(c.u, c.v, c.t), c.expected) << c.u << " " << c.v;
}

TEST(GroundwaterLeakage, KolmationScalesDriveAndGlaciatedOrForeignCellsGetNone) {
  Aquifer a(1, 3, 2);
  a.layers[1].head = {12.0, 8.5, 12.0};  // layer 2 top is -20
  a.glacier[2] = 1.0;
  const std::vector<double> kolmation(3, 1e-6);
  ComputeLeakage(a.band, a.Layer(0), a.Layer(1), kolmation.data(), a.leakage[0].data());
  EXPECT_DOUBLE_EQ(a.leakage[0][0], 1e-6);
  EXPECT_DOUBLE_EQ(a.leakage[0][1], 0.5e-6);
  EXPECT_DOUBLE_EQ(a.leakage[0][2], 0.0);
  a.region[0] = 1.0;  // another process's cell is not written
  a.leakage[0][0] = 7.0;
  ComputeLeakage(a.band, a.Layer(0), a.Layer(1), kolmation.data(), a.leakage[0].data());
  EXPECT_DOUBLE_EQ(a.leakage[0][0], 7.0);
}

TEST(GroundwaterTransmissivity, HarmonicMeanUpwindGlacierAndZoneRules) {
  Aquifer a(2, 3);
  auto& g = a.layers[0];
  g.kx = {1e-4, 3e-4, 1e-4, 1e-4, 1e-4, 1e-4};
  ComputeTransmissivities(a.band, a.Layer(0));
  EXPECT_NEAR(g.tx[0], 2 * 1e-3 * 3e-3 / 4e-3, 1e-15);  // confined: K x b, harmonic mean
  EXPECT_DOUBLE_EQ(g.tx[2], 0.0);                       // last column
  EXPECT_DOUBLE_EQ(g.ty[3], 0.0);                       // last row
  EXPECT_NEAR(g.ty[0], 1e-3, 1e-15);

  // A dry cell (head 12 m below the top, 10 m thick) takes the wetter neighbour's value when
  // water flows into it; the neighbour keeps its own value.
  g.head[1] = -12.0;
  ComputeTransmissivities(a.band, a.Layer(0));
  EXPECT_NEAR(g.tx[0], 1e-3, 1e-15);
  EXPECT_NEAR(g.tx[1], 1e-3, 1e-15);

  // Partly glaciated cell: no exchange with any neighbour.
  g.head[1] = 8.0;
  a.glacier[4] = 0.5;
  ComputeTransmissivities(a.band, a.Layer(0));
  EXPECT_DOUBLE_EQ(g.tx[3], 0.0);
  EXPECT_DOUBLE_EQ(g.tx[4], 0.0);
  EXPECT_DOUBLE_EQ(g.ty[1], 0.0);
  EXPECT_DOUBLE_EQ(g.ty[4], 0.0);

  // Module switch 3: none between zones of different codes.
  a.glacier[4] = 0.0;
  a.zone[1] = 2.0;
  a.band.moduleSwitch = 3;
  ComputeTransmissivities(a.band, a.Layer(0));
  EXPECT_DOUBLE_EQ(g.tx[0], 0.0);
  EXPECT_DOUBLE_EQ(g.tx[1], 0.0);
  EXPECT_DOUBLE_EQ(g.ty[1], 0.0);
  EXPECT_GT(g.tx[3], 0.0);
}

// One isolated cell (no conductance) with a fixed flux: the head moves by q dt / S.
struct IsolatedCell : ::testing::Test {
  Aquifer a{1, 1, 1, 8.0, 0.0, 0.2};
  SorSettings s{1.0, 100.0, 1.0};
};

TEST_F(IsolatedCell, ChangeIsDividedByFiveOnlyAboveTheTop) {
  a.layers[0].fixFlux[0] = 1e-3;
  SweepResult r = SorSweep(a.band, a.Layer(0), s, a.scratch.data());
  EXPECT_DOUBLE_EQ(a.layers[0].head[0], 8.5);
  EXPECT_DOUBLE_EQ(r.maxChange, 0.1);  // 0.5 m / 5: head above the top

  a.layers[0].head = a.layers[0].headOld = {-1.0};
  r = SorSweep(a.band, a.Layer(0), s, a.scratch.data());
  EXPECT_DOUBLE_EQ(a.layers[0].head[0], -0.5);
  EXPECT_DOUBLE_EQ(r.maxChange, 0.5);
}

TEST_F(IsolatedCell, NoStorageAndNoConductanceKeepsTheHead) {
  a.layers[0].storage = {0.0};
  a.layers[0].fixFlux[0] = 1e-3;
  const SweepResult r = SorSweep(a.band, a.Layer(0), s, a.scratch.data());
  EXPECT_DOUBLE_EQ(a.layers[0].head[0], 8.0);
  EXPECT_EQ(r.guardedCells, 1);
  EXPECT_EQ(r.maxChange, -INFINITY);
}

TEST_F(IsolatedCell, PerCellRelaxationFactorIsOneWithoutHistoryAndAtMostTwo) {
  s.sorParameter = 0.0;
  a.layers[0].fixFlux[0] = 1e-3;  // target 8.5
  SweepResult r = SorSweep(a.band, a.Layer(0), s, a.scratch.data());
  EXPECT_DOUBLE_EQ(a.layers[0].head[0], 8.5);
  EXPECT_DOUBLE_EQ(r.relaxationSum, 1.0);
  EXPECT_EQ(r.relaxationCount, 1);
  // Previous iterate 8.4, current 8.45, new value 8.5: ratio 0.05/0.05 + 1 = 2.
  a.layers[0].headIter = {8.4};
  a.layers[0].head = {8.45};
  r = SorSweep(a.band, a.Layer(0), s, a.scratch.data());
  EXPECT_NEAR(a.layers[0].head[0], 8.45 + 2 * 0.05, 1e-12);
  EXPECT_NEAR(r.relaxationSum, 2.0, 1e-12);
  EXPECT_DOUBLE_EQ(a.layers[0].headIter[0], 8.45);
}

TEST(GroundwaterSor, FixedHeadCellKeepsItsValueInAllHeads) {
  Aquifer a(3, 3);
  a.layers[0].fixHead[4] = 3.0;
  const SweepResult r = SorSweep(a.band, a.Layer(0), {1.0, 3600.0, 1.0}, a.scratch.data());
  EXPECT_EQ(a.layers[0].head[4], 3.0);
  EXPECT_EQ(a.layers[0].headOld[4], 3.0);
  EXPECT_EQ(a.layers[0].headPrev[4], 3.0);
  EXPECT_GT(r.maxChange, -INFINITY);
}

TEST(GroundwaterSor, AtLeastOneSweepPerSubstep) {
  for (int maxIter : {0, 1, 5}) {
    int calls = 0;
    double change = 0.0;
    const int n = IterateLayer(
        1, maxIter, 1e-3, [&] { return ++calls < 3 ? 1.0 : 0.0; }, change);
    EXPECT_EQ(n, maxIter <= 1 ? 1 : 3) << maxIter;
    EXPECT_EQ(n, calls);
  }
  double change = 0.0;
  EXPECT_EQ(IterateLayer(
                2, 100, 0.0, [] { return 1.0; }, change),
            1);
  EXPECT_EQ(IterateLayer(
                3, 100, 0.0, [] { return 1.0; }, change),
            0);
}

// The change is agreed over the processes only after sweep 1, every fourth sweep and at maxiter,
// and the iteration stops only on such a sweep: (local changes, maxiter) -> (sweeps, agreed at).
TEST(GroundwaterSor, ConvergenceAgreedEveryFewSweeps) {
  struct Case {
    std::vector<double> changes;  // change of sweep 1, 2, ...; the last repeats
    int maxIter;
    int sweeps;
    std::vector<int> agreedAt;
  };
  const std::vector<Case> cases = {
      {{0.0}, 100, 1, {1}},                                  // converged at once
      {{1.0, 1.0, 0.0}, 100, 4, {1, 4}},                     // converged at 3, seen at 4
      {{1.0, 1.0, 1.0, 1.0, 1.0, 0.0}, 100, 8, {1, 4, 8}},   // converged at 6, seen at 8
      {{1.0}, 6, 6, {1, 4, 6}},                              // maxiter ends it
      {{1.0}, 0, 1, {1}},                                    // at least one sweep
  };
  for (const Case& c : cases) {
    int sweep = 0;
    std::vector<int> agreed;
    double change = 0.0;
    const int n = IterateLayerAgreed(
        1, c.maxIter, 1e-3, 4,
        [&] {
          ++sweep;
          return c.changes[std::min<std::size_t>(static_cast<std::size_t>(sweep - 1), c.changes.size() - 1)];
        },
        [&](double local) {
          agreed.push_back(sweep);
          return local;
        },
        change);
    EXPECT_EQ(n, c.sweeps) << c.maxIter;
    EXPECT_EQ(n, sweep);
    EXPECT_EQ(agreed, c.agreedAt) << c.maxIter;
  }
  // The line solver sweeps once and agrees once; other methods do nothing.
  int agreements = 0;
  double change = 0.0;
  EXPECT_EQ(IterateLayerAgreed(
                2, 100, 0.0, 4, [] { return 1.0; }, [&](double v) { ++agreements; return v; }, change),
            1);
  EXPECT_EQ(agreements, 1);
  EXPECT_EQ(change, 1.0);
  EXPECT_EQ(IterateLayerAgreed(
                3, 100, 0.0, 4, [] { return 1.0; }, [&](double v) { return v; }, change),
            0);
}

// Confined aquifer between fixed heads 10 m (west) and 6 m (east): the steady heads fall
// linearly by 1 m per column in every row and layer.
void ExpectLinearProfile(Aquifer& a, double tolerance) {
  for (auto& g : a.layers)
    for (int r = 0; r < a.nrows; ++r)
      for (int c = 0; c < a.ncols; ++c) EXPECT_NEAR(g.head[a.At(r, c)], 10.0 - c, tolerance) << r << "," << c;
}

void RunSorSubsteps(Aquifer& a, int substeps, double dt) {
  const int layerCount = static_cast<int>(a.layers.size());
  for (int step = 0; step < substeps; ++step) {
    for (int k = 0; k + 1 < layerCount; ++k) {
      const std::vector<double> kolmation(a.zone.size(), 1e-8);
      ComputeLeakage(a.band, a.Layer(k), a.Layer(k + 1), kolmation.data(), a.leakage[k].data());
    }
    a.BeginSubstep();
    for (int k = 0; k < layerCount; ++k) ComputeTransmissivities(a.band, a.Layer(k));
    for (int k = 0; k < layerCount; ++k) {
      double change = 0.0;
      IterateLayer(
          1, 10000, 1e-12,
          [&] {
            return SorSweep(a.band, a.Layer(k), {1.0, dt, 1.5}, a.scratch.data()).maxChange;
          },
          change);
      EXPECT_LE(change, 1e-12);
    }
  }
}

TEST(GroundwaterSor, ConfinedAquiferReachesLinearSteadyProfile) {
  for (int layers : {1, 2}) {
    Aquifer a(5, 5, layers);
    a.layers.back().head.assign(25, 7.0);
    a.FixColumns(10.0, 6.0);
    RunSorSubsteps(a, 20, 86400.0);
    ExpectLinearProfile(a, 1e-6);
  }
}

TEST(GroundwaterBalance, ClosedAquiferWithoutSourcesBalancesToZero) {
  Aquifer a(4, 5, 2);
  for (int i = 0; i < 20; ++i) a.layers[0].head[i] = 5.0 + 0.3 * (i % 7);
  RunSorSubsteps(a, 1, 3600.0);
  double stored = 0.0;
  for (size_t k = 0; k < a.layers.size(); ++k) {
    GroundwaterLayer layer = a.Layer(static_cast<int>(k));
    ComputeFlows(a.band, layer);
    ComputeWaterBalance(a.band, layer, 3600.0, a.layers[k].balance.data());
    for (int i = 0; i < 20; ++i) {
      EXPECT_NEAR(a.layers[k].balance[i], 0.0, 1e-6) << k << " " << i;
      stored += (a.layers[k].head[i] - a.layers[k].headOld[i]) * a.layers[k].storage[i];
    }
  }
  EXPECT_NEAR(stored, 0.0, 1e-10);  // water only moves
}

// Two layers coupled by leakage with a pumping well in layer 2 and no other boundary: whatever
// the iteration leaves, the water stored over the grid changes by what the well takes (lateral
// flows and leakage only move water). An iteration stopped after two sweeps misses that by much;
// ConserveLayerWater closes it, and each cell's storage change is then its booked exchange. At
// convergence it leaves the heads where SOR put them, with implicit and time-weighted fluxes.
TEST(GroundwaterBalance, IterationStoppedEarlyKeepsItsWaterAfterConservation) {
  const double dt = 3600.0;
  for (double alpha : {1.0, 0.5}) {
    for (int sweeps : {2, 10000}) {
      SCOPED_TRACE("alpha " + std::to_string(alpha) + ", sweeps " + std::to_string(sweeps));
      Aquifer a(4, 5, 2);
      a.layers[0].storage.assign(20, 0.05);
      for (int i = 0; i < 20; ++i) a.layers[0].head[i] = 5.0 + 0.3 * (i % 7);
      a.layers[1].fixFlux[a.At(2, 2)] = -2e-6;
      const std::vector<double> kolmation(20, 1e-7);
      ComputeLeakage(a.band, a.Layer(0), a.Layer(1), kolmation.data(), a.leakage[0].data());
      a.BeginSubstep();
      for (int k = 0; k < 2; ++k) ComputeTransmissivities(a.band, a.Layer(k));
      std::vector<std::vector<double>> iterate;
      for (int k = 0; k < 2; ++k) {
        for (int n = 0; n < sweeps; ++n) {
          if (!(SorSweep(a.band, a.Layer(k), {alpha, dt, 1.0}, a.scratch.data()).maxChange > 1e-14)) break;
        }
        iterate.push_back(a.layers[k].head);
      }
      auto storedMinusPumped = [&] {
        double stored = 0.0, moved = 0.0;
        for (auto& g : a.layers) {
          for (int i = 0; i < 20; ++i) {
            stored += (g.head[i] - g.headOld[i]) * g.storage[i];
            moved += std::fabs(g.head[i] - g.headOld[i]) * g.storage[i];
          }
        }
        return std::fabs(stored - (-2e-6 * dt)) / moved;
      };
      if (sweeps == 2) {
        EXPECT_GT(storedMinusPumped(), 1e-3);  // the fault: water made or lost
      }
      std::vector<std::vector<double>> fluxHead(2, std::vector<double>(20));
      for (int k = 0; k < 2; ++k) ConserveLayerWater(a.band, a.Layer(k), alpha, dt, fluxHead[k].data());
      EXPECT_LT(storedMinusPumped(), 1e-12);
      for (int k = 0; k < 2; ++k) {
        GroundwaterLayer layer = a.Layer(k);
        layer.fluxHead = fluxHead[k].data();
        std::vector<double> lateral(20, 0.0), stored(20, 0.0);
        AccumulateLayerExchange(a.band, layer, dt, lateral.data(), stored.data());
        for (int i = 0; i < 20; ++i) {
          const double leak = (k == 0 ? a.leakage[0][i] : -a.leakage[0][i]) * dt * 1000.0;
          EXPECT_NEAR(stored[i], lateral[i] + leak, 1e-12 * (std::fabs(stored[i]) + 1e-3)) << k << " " << i;
          if (sweeps > 2) {
            EXPECT_NEAR(a.layers[k].head[i], iterate[k][i], 1e-10) << k << " " << i;
          }
        }
      }
    }
  }
}

// Two confined cells, 100 m wide, S_1 = 0.1 and 10 m thick: 10000 m3 stored each; 3.6 m3 flow
// east in an hour. The cell that loses water keeps its concentration, the one that gains it
// mixes the inflow in; a cell that ends without water holds 0.
TEST(GroundwaterTracer, UpwindMixingOfTwoCells) {
  Aquifer a(1, 2, 1, 8.0, 1e-4, 0.1);
  auto& g = a.layers[0];
  g.head = {9.0, 8.0};
  g.tx[0] = 1e-3;
  g.flowX[0] = 1e-6;  // eastward
  std::vector<double> conc = {5.0, 1.0}, mixed(2, -1.0), water(2, 0.0);
  TracerMixing m;
  m.conc = conc.data();
  m.mixed = mixed.data();
  MixTracers(a.band, a.Layer(0), 3600.0, g.storage.data(), &m, 1, water.data());
  EXPECT_NEAR(water[0], 10000.0 - 3.6, 1e-9);
  EXPECT_NEAR(water[1], 10000.0 + 3.6, 1e-9);
  EXPECT_NEAR(mixed[0], 5.0, 1e-12);
  EXPECT_NEAR(mixed[1], 10018.0 / 10003.6, 1e-12);

  // Reversed flow: the west cell takes the east cell's water.
  g.head = {8.0, 9.0};
  g.flowX[0] = -1e-6;
  MixTracers(a.band, a.Layer(0), 3600.0, g.storage.data(), &m, 1, water.data());
  EXPECT_NEAR(mixed[0], (50000.0 + 3.6) / 10003.6, 1e-12);
  EXPECT_NEAR(mixed[1], 1.0, 1e-12);

  // Without stored water the losing cell is empty; a fully glaciated cell keeps its value and
  // another process's cell is not written.
  std::vector<double> none(2, 0.0);
  MixTracers(a.band, a.Layer(0), 3600.0, none.data(), &m, 1, water.data());
  EXPECT_EQ(mixed[1], 0.0);
  EXPECT_NEAR(mixed[0], 1.0, 1e-12);
  a.glacier[0] = 1.0;
  a.region[1] = 1.0;
  mixed = {-1.0, -1.0};
  MixTracers(a.band, a.Layer(0), 3600.0, g.storage.data(), &m, 1, water.data());
  EXPECT_EQ(mixed[0], 5.0);
  EXPECT_EQ(mixed[1], -1.0);
}

// Leakage carries the concentration of the layer the water leaves: upward from layer 2, or
// downward from layer 1.
TEST(GroundwaterTracer, LeakageCarriesTheSourceLayersConcentration) {
  for (double leak : {1e-6, -1e-6}) {
    Aquifer a(1, 1, 2, 8.0, 1e-4, 0.1);
    a.layers[1].head = {8.0};  // layer 2 (top -20) confined as well
    a.leakage[0][0] = leak;    // positive: water rises into layer 1
    std::vector<double> upper = {2.0}, lower = {7.0}, mixedUpper(1), mixedLower(1);
    TracerMixing m1{upper.data(), nullptr, lower.data(), mixedUpper.data()};
    TracerMixing m2{lower.data(), upper.data(), nullptr, mixedLower.data()};
    const double* s1 = a.layers[0].storage.data();
    MixTracers(a.band, a.Layer(0), 3600.0, s1, &m1, 1, nullptr);
    MixTracers(a.band, a.Layer(1), 3600.0, s1, &m2, 1, nullptr);
    const double moved = std::fabs(leak) * 1e4 * 3600.0;  // 36 m3
    if (leak > 0) {
      EXPECT_NEAR(mixedUpper[0], (10000.0 * 2.0 + moved * 7.0) / (10000.0 + moved), 1e-12);
      EXPECT_NEAR(mixedLower[0], 7.0, 1e-12);
    } else {
      EXPECT_NEAR(mixedUpper[0], 2.0, 1e-12);
      EXPECT_NEAR(mixedLower[0], (10000.0 * 7.0 + moved * 2.0) / (10000.0 + moved), 1e-12);
    }
  }
}

// After a solved sub-step of a closed two-layer aquifer the tracer mass (stored water times
// concentration) of all cells and layers is what it was: the mixing only moves it.
TEST(GroundwaterTracer, MixingKeepsTheMassOfAClosedAquifer) {
  Aquifer a(4, 5, 2, 8.0, 1e-4, 0.05);
  for (int i = 0; i < 20; ++i) a.layers[0].head[i] = 5.0 + 0.3 * (i % 7);
  for (int i = 0; i < 20; ++i) a.layers[1].head[i] = 4.0 + 0.5 * (i % 3);
  RunSorSubsteps(a, 1, 3600.0);
  std::vector<std::vector<double>> conc(2), mixed(2, std::vector<double>(20)), water(2, std::vector<double>(20));
  for (int i = 0; i < 20; ++i) {
    conc[0].push_back(1.0 + i);
    conc[1].push_back(30.0 - i);
  }
  const double* s1 = a.layers[0].storage.data();
  double before = 0.0, after = 0.0;
  for (int k = 0; k < 2; ++k) {
    GroundwaterLayer layer = a.Layer(k);
    ComputeFlows(a.band, layer);
    TracerMixing m{conc[k].data(), k > 0 ? conc[0].data() : nullptr, k == 0 ? conc[1].data() : nullptr,
                   mixed[k].data()};
    MixTracers(a.band, layer, 3600.0, s1, &m, 1, water[k].data());
    for (int i = 0; i < 20; ++i) {
      const double bs = a.layers[k].headOld[i] >= a.layers[k].top[i]
                            ? a.layers[k].thickness[i]
                            : a.layers[k].headOld[i] - a.layers[k].top[i] + a.layers[k].thickness[i];
      before += 1e4 * s1[i] * bs * conc[k][i];
      after += water[k][i] * mixed[k][i];
    }
  }
  EXPECT_GT(std::fabs(a.leakage[0][3]), 0.0);  // the layers do exchange water
  EXPECT_NEAR(after, before, 1e-9 * before);
}

// Exponential integral E1(u) by its series, for the Theis well function W(u).
double WellFunction(double u) {
  double sum = -0.5772156649015329 - std::log(u), term = 1.0;
  for (int k = 1; k < 60; ++k) {
    term *= -u / k;
    sum -= term / k;
  }
  return sum;
}

TEST(GroundwaterSor, PumpedConfinedAquiferFollowsTheis) {
  EXPECT_NEAR(WellFunction(1e-3), 6.331539, 1e-6);  // published values
  EXPECT_NEAR(WellFunction(0.1), 1.822924, 1e-6);
  // Q = 1000 m3/d from the centre of a 12.2 km square, T = 500 m2/d, S = 1e-4, one day.
  const int n = 61;
  const double cell = 200.0, q = 1000.0 / 86400.0, t = 500.0 / 86400.0, storage = 1e-4, dt = 1800.0;
  Aquifer a(n, n, 1, 100.0, t / 10.0, storage, cell);
  const int well = a.At(n / 2, n / 2);
  a.layers[0].fixFlux[well] = -q / (cell * cell);
  for (int step = 0; step < 48; ++step) {
    a.BeginSubstep();
    ComputeTransmissivities(a.band, a.Layer(0));
    double change = 0.0;
    IterateLayer(
        1, 2000, 1e-7,
        [&] {
          return SorSweep(a.band, a.Layer(0), {1.0, dt, 1.85}, a.scratch.data()).maxChange;
        },
        change);
  }
  for (int cells : {4, 6, 10}) {
    const double r = cells * cell;
    const double theis = q / (4.0 * M_PI * t) * WellFunction(r * r * storage / (4.0 * t * 86400.0));
    const double drawdown = 100.0 - a.layers[0].head[a.At(n / 2, n / 2 + cells)];
    EXPECT_NEAR(drawdown, theis, 0.05 * theis) << r;
  }
}

TEST(GroundwaterFlows, DarcyVelocityFromTheCellsConductivity) {
  Aquifer a(2, 3);
  auto& g = a.layers[0];
  g.head = {10.0, 9.0, 8.0, 7.0, 6.0, 5.0};
  g.kx[0] = 2e-4;
  a.zone[2] = kNodata;
  a.glacier[4] = 1.0;
  ComputeFlows(a.band, a.Layer(0));
  EXPECT_DOUBLE_EQ(g.flowX[0], 1.0 * 2e-4 / 100.0);
  EXPECT_DOUBLE_EQ(g.flowY[0], 3.0 * 1e-4 / 100.0);
  EXPECT_EQ(g.flowX[1], kNodata);     // east neighbour outside the model
  EXPECT_DOUBLE_EQ(g.flowY[1], 0.0);  // south neighbour fully glaciated
  EXPECT_DOUBLE_EQ(g.flowX[3], 0.0);
  EXPECT_DOUBLE_EQ(g.flowX[4], 0.0);  // glaciated cell itself
  EXPECT_DOUBLE_EQ(g.flowY[3], 0.0);  // last row
}

TEST(GroundwaterOscillation, CountsReversalsBeyondTheAllowedError) {
  Aquifer a(1, 4);
  const std::vector<double> prev = {1.0, 1.0, 1.0, 1.0}, old = {1.5, 0.5, 1.5, 1.05}, now = {1.0, 1.2, 1.6, 0.5};
  const OscillationCount o = CountOscillations(a.band, now.data(), old.data(), prev.data(), 0.1, a.scratch.data());
  EXPECT_EQ(o.count, 2);
  EXPECT_DOUBLE_EQ(o.sum, 1.2);
  EXPECT_DOUBLE_EQ(o.maximum, 0.7);
}

TEST(GroundwaterSor, ResultDoesNotDependOnThreadCount) {
  auto run = [](int threads) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    Aquifer a(23, 17, 2);
    for (size_t i = 0; i < a.zone.size(); ++i) {
      a.layers[0].head[i] = 5.0 + std::sin(0.37 * i);
      a.layers[0].kx[i] = 1e-4 * (1.0 + 0.5 * std::cos(0.11 * i));
    }
    a.layers[0].fixHead[40] = 2.0;
    for (int step = 0; step < 2; ++step) {
      a.BeginSubstep();
      ComputeTransmissivities(a.band, a.Layer(0));
      for (int sweep = 0; sweep < 7; ++sweep) SorSweep(a.band, a.Layer(0), {0.7, 3600.0, 0.0}, a.scratch.data());
    }
    omp_set_num_threads(before);
    return a.layers[0].head;
  };
  EXPECT_EQ(run(1), run(4));
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

#include "soil/richards_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "soil/column_fixture.h"
#include "soil/column_kernels.h"
#include "soil/column_work.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::kLoam;
using test::kSand;

class RichardsKernelTest : public testing::Test {
 protected:
  ColumnWork Work(const SoilTableEntry& soil, test::TestColumn& c) {
    ColumnWork w(c.Layers());
    w.LoadSoil(soil);
    for (int l = 0; l <= c.Layers(); ++l) {
      w.theta[l] = w.theta0[l] = w.thetaBar[l] = c.theta[l];
      w.geodetic[l] = c.geodetic[l];
      w.heads[l] = c.heads[l];
    }
    return w;
  }
  // Heads, then fluxes, as the iteration does.
  void Fluxes(const ColumnSettings& s, test::TestColumn& c, ColumnWork& w, double input, double dt,
              double* drainage = nullptr) {
    double mean = 0, d = 0, inf = 0, exf = 0;
    ComputeHydraulicHeads(*c.cell.soil, c.cell, 0, 0, 1, mean, w);
    ComputeWaterFluxes(s, c.cell, 0, 1, input, dt, -9999, w, d, inf, exf);
    if (drainage) *drainage = d;
  }
  test::SoilFactory soils;
};

TEST(DarcyFluxTest, WorkedValues) {
  EXPECT_DOUBLE_EQ(DarcyFlux(1e-5, -1, -2, 0.1, 0.1), -1e-4);
  EXPECT_DOUBLE_EQ(DarcyFlux(1e-5, -2, -1, 0.1, 0.3), 5e-5);  // upward
  EXPECT_DOUBLE_EQ(DarcyFlux(0, -1, -2, 0.1, 0.1), 0);
}

TEST_F(RichardsKernelTest, EqualSuctionDrainsDownwardWithTheLayerConductivity) {
  // Uniform loam: equal suction, so the head difference is the mid-height difference (0.1 m)
  // and q = -K_i x 0.1 / 0.1 = -k_r(theta) k_sat.
  const SoilTableEntry soil = soils.Make(kLoam, 5, 0.1);
  test::TestColumn c(soil, 5, 0.3);
  ColumnWork w = Work(soil, c);
  Fluxes(test::MakeSettings(5), c, w, 0, 1);
  const double K = soil.ksat[1] * soil.RelativeConductivityFromWaterContent(1, 0.3, 0.3);
  EXPECT_NEAR(w.q[1], -K, 1e-12 * K);
  EXPECT_NEAR(w.q[2], -K, 1e-12 * K);
  EXPECT_EQ(w.q[0], 0);
}

TEST_F(RichardsKernelTest, HeadsReachTheDeepestLayerItsFluxNeeds) {
  // Water table in the deepest layer: the flux into layer L uses H[L], so it is computed too.
  const SoilTableEntry soil = soils.Make(kLoam, 4, 0.1);
  test::TestColumn c(soil, 4, 0.3);
  ColumnWork w = Work(soil, c);
  w.heads[4] = -1000;  // a stale value must not survive
  double mean = 0;
  ComputeHydraulicHeads(soil, c.cell, 0, 0, 1, mean, w);
  EXPECT_NEAR(w.heads[4], c.geodetic[4], 1e-12);  // the table at the bottom of layer 4
  EXPECT_NEAR(w.heads[3], 99.75 - soil.SuctionFromWaterContent(3, 0.3), 1e-12);
}

TEST_F(RichardsKernelTest, ALayerJoiningTheRangeInALaterIterationTakesItsStartSuctionThen) {
  // A dry water-table layer 2 whose head lies below the deeper layers' mid-heights, so that
  // their heads follow their own suctions. The first iteration treats layers 1 .. 4; then
  // the river exchange reaches layers 3 .. 6 and the second iteration treats 1 .. 8. Layers
  // 5 .. 8 must get the suction of the step's start water content as they join, the same as
  // when the exchange is there from the first iteration.
  constexpr int L = 8;
  const SoilTableEntry soil = soils.Make(kLoam, L, 0.1);
  test::TestColumn c(soil, L, 0.3);
  c.theta[2] = 0.2;
  c.cell.groundwaterLevel = 2;
  c.cell.groundwaterDistance = -0.8;
  auto exchange = [](ColumnWork& w) {
    for (int l = 3; l <= 6; ++l) w.exf[l] = 1e-7;
  };
  auto iterate = [&](ColumnWork& w, bool exchangeFromStart) {
    double mean = 0;
    if (exchangeFromStart) exchange(w);
    ComputeHydraulicHeads(soil, c.cell, 0, 0, 1, mean, w);
    if (!exchangeFromStart) exchange(w);
    for (int l = 1; l <= L; ++l) w.thetaBar[l] = w.theta0[l] + 0.02;
    ComputeHydraulicHeads(soil, c.cell, 0, 1, 1, mean, w);
  };
  ColumnWork joined = Work(soil, c);
  iterate(joined, false);
  ColumnWork fromStart = Work(soil, c);
  iterate(fromStart, true);
  for (int l = 1; l <= L; ++l) {
    EXPECT_EQ(joined.psi0[l], soil.SuctionFromWaterContent(l, c.theta[l])) << "layer " << l;
    EXPECT_EQ(joined.heads[l], fromStart.heads[l]) << "layer " << l;
  }
  // A head that follows the layer's own mean suction, not the water table's.
  const double m = (c.geodetic[6] + c.geodetic[7]) / 2;
  EXPECT_NEAR(joined.heads[7], m - (soil.SuctionFromWaterContent(7, 0.32) + soil.SuctionFromWaterContent(7, 0.3)) / 2,
              1e-12);
}

TEST_F(RichardsKernelTest, ConductivityRatioIsCutToMaxratio) {
  // Saturated layer 1 over a dry layer 2 (ratio of relative conductivities above 10000);
  // with the water table in layer 2 the interface takes the thickness-weighted harmonic
  // mean, in which the smaller conductivity is raised to the larger / maxratio.
  for (const double maxratio : {1000.0, 100.0}) {
    const SoilTableEntry soil =
        soils.Make(kLoam, 3, 0.1, maxratio == 1000 ? "" : " maxratio = " + std::to_string(maxratio) + ";\n");
    EXPECT_EQ(soil.maxratio, maxratio);
    test::TestColumn c(soil, 3, 0.12);
    c.theta[1] = 0.43;
    c.cell.groundwaterLevel = 2;
    c.cell.groundwaterDistance = -0.2;
    ColumnWork w = Work(soil, c);
    Fluxes(test::MakeSettings(3), c, w, 0, 1e-3);
    const double ku = 1, klRaw = soil.RelativeConductivityFromWaterContent(2, 0.12, 0.12);
    ASSERT_LT(klRaw * 10000, ku);
    const double Ku = soil.ksat[1], Kl = soil.ksat[2] * ku / maxratio;
    const double expected = Ku * Kl * 0.2 / (Kl * 0.1 + Ku * 0.1);
    EXPECT_NEAR(w.q[1], DarcyFlux(expected, w.heads[1], w.heads[2], 0.1, 0.1), 1e-9 * std::fabs(w.q[1])) << maxratio;
  }
}

TEST_F(RichardsKernelTest, InterflowOnlyAboveTheWaterTableAndWetterThanFieldCapacity) {
  // Sand over loam: k_sat falls at the horizon boundary, so sand layers above the water table
  // and wetter than 3.45 m suction yield interflow.
  const SoilTableEntry soil = soils.Make(kSand, 2, 0.1, "", &kLoam, 3);
  ColumnSettings s = test::MakeSettings(5);
  struct Case {
    const char* what;
    double theta2;
    int groundwaterLevel;
    bool interflow;
  } cases[] = {
      {"wet sand above the table", 0.3, 4, true},
      {"sand drier than 3.45 m suction", 0.0452, 4, false},
      {"layer at the water table", 0.3, 2, false},
  };
  for (const Case& k : cases) {
    test::TestColumn c(soil, 5, 0.3);
    c.theta[2] = k.theta2;
    c.cell.groundwaterLevel = k.groundwaterLevel;
    c.cell.drainageDensity = 1;
    c.cell.tanBeta = 0.5;
    ColumnWork w = Work(soil, c);
    Fluxes(s, c, w, 0, 60);
    if (k.interflow) {
      const double kr = soil.RelativeConductivityFromWaterContent(2, 0.3, 0.3);
      EXPECT_NEAR(w.lat[2], std::min(kr * soil.ksat[2] * 0.1 * 0.5, (0.3 - FieldCapacity(soil, 2)) * 0.1 / 60), 1e-15)
          << k.what;
    } else {
      EXPECT_EQ(w.lat[2], 0) << k.what;
    }
  }
}

TEST_F(RichardsKernelTest, InterflowTakesTheConductivityOfTheRelaxedWaterContent) {
  // The interface above a layer looks up its conductivity at the mean of the start and relaxed
  // water contents, its interflow at the relaxed content alone: the same argument where the two
  // contents agree (the first iteration), else not. Wetter and drier relaxed contents, and the one
  // that agrees.
  const SoilTableEntry soil = soils.Make(kSand, 2, 0.1, "", &kLoam, 3);
  const ColumnSettings s = test::MakeSettings(5);
  for (const double relaxed : {0.3, 0.36, 0.24}) {
    test::TestColumn c(soil, 5, 0.3);
    c.cell.groundwaterLevel = 4;
    c.cell.drainageDensity = 1;
    c.cell.tanBeta = 0.5;
    ColumnWork w = Work(soil, c);
    double mean = 0, d = 0, inf = 0, exf = 0, input = 0;
    ComputeHydraulicHeads(soil, c.cell, 0, 0, 1, mean, w);
    w.thetaBar[2] = relaxed;
    ComputeWaterFluxes(s, c.cell, 0, 1, input, 60, -9999, w, d, inf, exf);
    const double kr = soil.RelativeConductivityFromWaterContent(2, relaxed, relaxed);
    const double drainable = std::max(0.0, relaxed - FieldCapacity(soil, 2)) * 0.1 / 60;
    EXPECT_EQ(w.lat[2], std::min(kr * soil.ksat[2] * 0.1 * 1 * 0.5, drainable)) << "relaxed " << relaxed;
  }
}

TEST_F(RichardsKernelTest, DrainageNeedsAPositiveDistance) {
  const SoilTableEntry soil = soils.Make(kSand, 2, 0.1, "", &kLoam, 3);
  ColumnSettings s = test::MakeSettings(5);
  for (const double distance : {0.0, -5.0, kColumnNodata, 10.0}) {
    test::TestColumn c(soil, 5, 0.3);
    c.cell.groundwaterLevel = 4;
    c.cell.drainageOn = true;
    c.cell.drainageLevel = 2;
    c.cell.drainageDistance = distance;
    ColumnWork w = Work(soil, c);
    double drainage = -1;
    Fluxes(s, c, w, 0, 60, &drainage);
    EXPECT_TRUE(std::isfinite(w.lat[2])) << distance;
    if (distance > 0) {
      EXPECT_GT(drainage, 0);
      EXPECT_GT(w.lat[2], 0);
    } else {
      EXPECT_EQ(drainage, 0) << distance;
      EXPECT_EQ(w.lat[2], 0) << distance;  // no interflow either: k_sat does not fall below
    }
  }
}

TEST_F(RichardsKernelTest, FrozenFirstLayerCapsTheInput) {
  const SoilTableEntry soil = soils.Make(kLoam, 3, 0.1);
  ColumnSettings s = test::MakeSettings(3);
  s.reducedKsat = 1e-9;
  test::TestColumn c(soil, 3, 0.2);
  c.cell.permafrostThawDepth = 0.05;  // above the bottom of layer 1
  ColumnWork w = Work(soil, c);
  double input = 1e-6, d = 0, inf = 0, exf = 0, mean = 0;
  ComputeHydraulicHeads(soil, c.cell, 0, 0, 1, mean, w);
  ComputeWaterFluxes(s, c.cell, 0, 1, input, 60, -9999, w, d, inf, exf);
  EXPECT_EQ(input, 1e-9);
  EXPECT_EQ(w.q[0], -1e-9);
  EXPECT_EQ(w.conductivity[1], 1e-9);
  // Thawed down to 0.15 m: layer 1 conducts normally, the input passes.
  c.cell.permafrostThawDepth = 0.15;
  input = 1e-6;
  ComputeWaterFluxes(s, c.cell, 0, 1, input, 60, -9999, w, d, inf, exf);
  EXPECT_EQ(w.q[0], -1e-6);
  EXPECT_EQ(w.conductivity[1], soil.ksat[1]);
  EXPECT_EQ(w.conductivity[2], 1e-9);
}

TEST_F(RichardsKernelTest, LimiterKeepsTheHeadOrderWithinTolerance) {
  // A flux that would empty layer 1 into layer 2 within the step reverses the head order; the
  // limiter bisects it down until the heads after the step agree to 0.001 m.
  const SoilTableEntry soil = soils.Make(kLoam, 3, 0.1);
  test::TestColumn c(soil, 3, 0.3);
  ColumnWork w = Work(soil, c);
  const double dt = 3600;
  w.q[0] = 0;
  w.q[1] = -1e-5;  // 36 mm in the hour from a layer that holds 30
  w.q[2] = 0;
  const double f = LimitFluxToSaturation(soil, 1, dt, w);
  EXPECT_LT(f, 0);
  EXPECT_GT(f, -1e-5);
  const double th1 = (f - w.lat[1]) * dt / 0.1 + 0.3;
  const double th2 = (-w.lat[2] - f) * dt / 0.1 + 0.3;
  const double h1 = 99.95 - soil.SuctionFromWaterContent(1, th1);
  const double h2 = 99.85 - soil.SuctionFromWaterContent(2, th2);
  EXPECT_LE(std::fabs(h2 - h1), 0.001);

  // A flux that keeps the order passes unchanged.
  w.q[1] = -1e-9;
  EXPECT_EQ(LimitFluxToSaturation(soil, 1, dt, w), -1e-9);
  // Upward flux into a layer it would overfill: cut to the room of the layer.
  c.theta[1] = 0.42;
  ColumnWork v = Work(soil, c);
  v.q[1] = 1e-5;
  EXPECT_NEAR(LimitFluxToSaturation(soil, 1, dt, v), 0.1 * 0.01 / dt, 1e-15);
}

// The limiter step by step, every trial with its look-ups: what LimitFluxToSaturation must give
// to the bit, however it gets there. `allReversed` says whether the bisection ran through all
// its trials with the heads reversed.
struct BisectedFlux {
  double flux = 0, lat = 0;
  bool allReversed = false;
};
BisectedFlux BisectTrialByTrial(const SoilTableEntry& soil, int m, double dt, ColumnWork w) {
  const double* Z = w.geodetic.data();
  const double dzm = Z[m - 1] - Z[m], dzn = Z[m] - Z[m + 1];
  const auto liquid = [&](int j) { return w.liquidShare ? 1 - w.seEffectiveness * (1 - w.liquidShare[j]) : 1.0; };
  const double em = liquid(m), en = liquid(m + 1);
  const double qa = w.q[m - 1], qb = w.q[m + 1];
  double thM = 0, thN = 0, hM = 0, hN = 0;
  const auto predict = [&](double f) {
    thM = (f - w.lat[m] - qa) * dt / dzm + w.theta0[m];
    thN = (qb - w.lat[m + 1] - f) * dt / dzn + w.theta0[m + 1];
  };
  const auto heads = [&] {
    hM = (Z[m] + Z[m - 1]) / 2 - soil.SuctionFromWaterContent(m, em * thM);
    hN = (Z[m] + Z[m + 1]) / 2 - soil.SuctionFromWaterContent(m + 1, en * thN);
  };
  const double before = w.heads[m], beforeBelow = w.heads[m + 1];
  const auto reversed = [&] {
    return (beforeBelow < before && hN > hM + 0.001) || (before < beforeBelow && hN < hM - 0.001);
  };
  BisectedFlux r;
  double f = w.q[m];
  predict(f);
  if (thM > w.thetaS[m] && w.q[m] > 0) {
    const double cut = std::fabs(dzm * (w.thetaS[m] - w.theta0[m]) / dt) / w.q[m];
    f = cut < 1 ? cut * w.q[m] : 0;
    predict(f);
  }
  heads();
  r.flux = f;
  r.lat = w.lat[m];
  if (!reversed()) return r;
  const double f0 = f, lat0 = w.lat[m];
  double factor = 0.5, direction = -1;
  int reversals = 0;
  for (int trial = 0; trial < 51; ++trial) {
    f += factor * direction * f0;
    w.lat[m] += factor * direction * lat0;
    predict(f);
    heads();
    if (reversed()) {
      direction = -1;
      ++reversals;
    } else {
      if (std::fabs(hN - hM) <= 0.001) break;
      direction = 1;
    }
    factor *= 0.5;
  }
  r.flux = f;
  r.lat = w.lat[m];
  r.allReversed = reversals == 51;
  return r;
}

TEST_F(RichardsKernelTest, LimiterGivesTheTrialByTrialBisectionToTheBit) {
  // Loam over sand (two tables meet at the interface), layers wet and dry, fluxes both ways,
  // with and without lateral outflow and ice, heads before the step in either order: many
  // bisections run all their trials with the heads reversed down to no flux, others stop.
  const SoilTableEntry soil = soils.Make(kLoam, 4, 0.1, "", &kSand, 2);
  test::TestColumn c(soil, 4, 0.3);
  const double dt = 3600;
  const std::vector<double> ice{0, 0.5, 0.3, 0.5, 1};  // liquid shares of the ice cases
  int allReversed = 0, stopped = 0;
  for (const int m : {1, 2}) {
    for (const double top : {0.06, 0.1, 0.2, 0.3, 0.4, 0.43}) {
      for (const double below : {0.05, 0.12, 0.25, 0.35, 0.43}) {
        // Tiny fluxes and outflows whose halves leave the normal numbers.
        for (const double flux : {-3e-5, -1e-6, -1e-8, -1e-300, 1e-300, 1e-8, 1e-6, 3e-5}) {
          for (const double lat : {0.0, 1e-300, 2e-7}) {
            for (const bool swapHeads : {false, true}) {
              for (const bool frozen : {false, true}) {
                ColumnWork w = Work(soil, c);
                w.theta0[m] = top;
                w.theta0[m + 1] = below;
                w.q[m - 1] = -1e-7;
                w.q[m] = flux;
                w.q[m + 1] = 2e-8;
                w.lat[m] = lat;
                w.lat[m + 1] = 1e-8;
                w.heads[m] = (c.geodetic[m - 1] + c.geodetic[m]) / 2 - soil.SuctionFromWaterContent(m, top);
                w.heads[m + 1] = (c.geodetic[m] + c.geodetic[m + 1]) / 2 - soil.SuctionFromWaterContent(m + 1, below);
                if (swapHeads) std::swap(w.heads[m], w.heads[m + 1]);
                if (frozen) {
                  w.liquidShare = ice.data();
                  w.seEffectiveness = 0.9;
                }
                const BisectedFlux expected = BisectTrialByTrial(soil, m, dt, w);
                const double f = LimitFluxToSaturation(soil, m, dt, w);
                SCOPED_TRACE(testing::Message() << "m " << m << " theta " << top << " / " << below << " flux " << flux
                                                << " lat " << lat << " swapped " << swapHeads << " frozen " << frozen);
                EXPECT_EQ(f, expected.flux);
                EXPECT_EQ(w.lat[m], expected.lat);
                allReversed += expected.allReversed;
                stopped += !expected.allReversed;
              }
            }
          }
        }
      }
    }
  }
  // The table holds both kinds of bisection.
  EXPECT_GT(allReversed, 50);
  EXPECT_GT(stopped, 50);
}

TEST_F(RichardsKernelTest, IterationsGiveTheSameFromTheWorksTablesTheTypesAndAnIterationFrame) {
  // The kernels take the look-ups from the work's tables where it holds them for the cell's soil,
  // else from the soil type itself; inside a WaterIterationFrame they take the moving shares and
  // least water contents it computed, and its water content update takes over those the
  // correction's look found. All must give the same to the bit through whole iterations with
  // their corrections, with rain or none, with ice or none, where loam meets sand.
  const SoilTableEntry soil = soils.Make(kLoam, 6, 0.1, "", &kSand, 4);
  const SoilTableEntry copy = soil;  // the same type, but not the one the work loaded
  const std::vector<double> start{0.2, 0.12, 0.41, 0.18, 0.3, 0.07, 0.25};
  const std::vector<double> ice{1, 1, 0.4, 0.8, 1, 0.6, 1};  // liquid shares
  const double dt = 3600;
  int corrected = 0, takenOver = 0;
  for (const double input : {0.0, 2e-6, 3e-5}) {
    for (const bool frozen : {false, true}) {
      SCOPED_TRACE(testing::Message() << "input " << input << " frozen " << frozen);
      test::TestColumn c(soil, 6, 0.2), plain(copy, 6, 0.2), framed(soil, 6, 0.2);
      c.theta = plain.theta = framed.theta = start;
      c.ResetHeads();
      plain.ResetHeads();
      framed.ResetHeads();
      ColumnWork a = Work(soil, c), b = Work(soil, plain), f = Work(soil, framed);
      ASSERT_NE(a.TablesBase(soil), nullptr);
      ASSERT_EQ(b.TablesBase(copy), nullptr);
      if (frozen) {
        a.liquidShare = b.liquidShare = f.liquidShare = ice.data();
        a.seEffectiveness = b.seEffectiveness = f.seEffectiveness = 0.9;
      }
      const ColumnSettings s = test::MakeSettings(6);
      int relaxA = 0, relaxB = 0, relaxF = 0;
      {
        const WaterIterationFrame frame(f, 0);
        EXPECT_EQ(f.movingShares != nullptr, frozen);
        for (int iteration = 0; iteration < 8; ++iteration) {
          double meanA = 0, meanB = 0, meanF = 0, inputA = input, inputB = input, inputF = input;
          double drainA = 0, drainB = 0, drainF = 0, infA = 0, infB = 0, infF = 0, exfA = 0, exfB = 0, exfF = 0;
          ComputeHydraulicHeads(soil, c.cell, 0, iteration, 1, meanA, a);
          ComputeHydraulicHeads(copy, plain.cell, 0, iteration, 1, meanB, b);
          ComputeHydraulicHeads(soil, framed.cell, 0, iteration, 1, meanF, f);
          ComputeWaterFluxes(s, c.cell, 0, 1, inputA, dt, -9999, a, drainA, infA, exfA);
          ComputeWaterFluxes(s, plain.cell, 0, 1, inputB, dt, -9999, b, drainB, infB, exfB);
          ComputeWaterFluxes(s, framed.cell, 0, 1, inputF, dt, -9999, f, drainF, infF, exfF);
          const std::vector<double> before(a.q.begin(), a.q.end());
          CorrectLayerBalance(s, c.cell, 0, 10, 1, dt, a, infA, exfA);
          CorrectLayerBalance(s, plain.cell, 0, 10, 1, dt, b, infB, exfB);
          const int balanced = CorrectLayerBalance(s, framed.cell, 0, 10, 1, dt, f, infF, exfF);
          corrected += !std::equal(before.begin(), before.end(), a.q.begin());
          takenOver += balanced != kNoLayerBalanced;
          const double errorA = UpdateSaturation(c.cell, 0, iteration, 1, dt, relaxA, a);
          const double errorB = UpdateSaturation(plain.cell, 0, iteration, 1, dt, relaxB, b);
          // As the solver does: the water contents the correction's look found, taken over.
          const double errorF = UpdateSaturation(framed.cell, 0, iteration, 1, dt, relaxF, f, balanced);
          EXPECT_EQ(meanA, meanB);
          EXPECT_EQ(meanA, meanF);
          EXPECT_EQ(errorA, errorB);
          EXPECT_EQ(errorA, errorF);
          for (int l = 0; l <= 6; ++l) {
            SCOPED_TRACE(testing::Message() << "iteration " << iteration << " layer " << l);
            for (const ColumnWork* other : {&b, &f}) {
              EXPECT_EQ(a.heads[l], other->heads[l]);
              EXPECT_EQ(a.q[l], other->q[l]);
              EXPECT_EQ(a.lat[l], other->lat[l]);
              EXPECT_EQ(a.theta[l], other->theta[l]);
              EXPECT_EQ(a.thetaBar[l], other->thetaBar[l]);
            }
          }
        }
      }
      // Outside the frame the kernels compute the shares again themselves.
      EXPECT_EQ(f.movingShares, nullptr);
      EXPECT_EQ(f.leastWaterContents, nullptr);
    }
  }
  EXPECT_GT(corrected, 0);  // the least water contents were put to use
  EXPECT_GT(takenOver, 0);
}

TEST_F(RichardsKernelTest, CorrectionInAnIterationFrameKeepsTheWaterTheIceHoldsBack) {
  // A flux that would drain a frozen layer to between its residual water and the water its ice
  // holds back: the frame's least water content must send the column through the correction,
  // as the kernel's own does.
  const SoilTableEntry soil = soils.Make(kLoam, 6, 0.1, "", &kSand, 4);
  const std::vector<double> ice{1, 1, 1, 1, 0.9, 1, 1};
  const double dt = 3600;
  test::TestColumn c(soil, 6, 0.2);
  c.theta = {0.2, 0.12, 0.2, 0.18, 0.3, 0.2, 0.25};
  c.ResetHeads();
  ColumnWork plain = Work(soil, c);
  plain.liquidShare = ice.data();
  plain.seEffectiveness = 0.9;
  const double least = plain.thetaR[4] + (0.3 - plain.thetaR[4]) * 0.9 * (1 - 0.9);
  ASSERT_GT(least, plain.thetaR[4] + 0.01);
  // Out of layer 4 down to halfway between the two.
  plain.q[4] = -(0.3 - (plain.thetaR[4] + least) / 2) * plain.dz[4] / dt;
  ColumnWork framed = plain;
  const ColumnSettings s = test::MakeSettings(6);
  double infA = 0, exfA = 0, infB = 0, exfB = 0;
  CorrectLayerBalance(s, c.cell, 0, 10, 1, dt, plain, infA, exfA);
  {
    const WaterIterationFrame frame(framed, 0);
    CorrectLayerBalance(s, c.cell, 0, 10, 1, dt, framed, infB, exfB);
  }
  EXPECT_NEAR(plain.q[4], -(0.3 - least) * plain.dz[4] / dt, 1e-15);  // drained down to the least
  for (int l = 0; l <= 6; ++l) {
    EXPECT_EQ(plain.q[l], framed.q[l]) << "layer " << l;
    EXPECT_EQ(plain.lat[l], framed.lat[l]) << "layer " << l;
  }
}

TEST_F(RichardsKernelTest, UpdateSaturationClipsAndRelaxes) {
  const SoilTableEntry soil = soils.Make(kLoam, 3, 0.1);
  test::TestColumn c(soil, 3, 0.3);
  c.cell.groundwaterLevel = 1;  // range: layers 1 .. 3
  ColumnWork w = Work(soil, c);
  int relax = 0;
  // Unchanged column: error 0.
  EXPECT_EQ(UpdateSaturation(c.cell, 0, 1, 1, 60, relax, w), 0);
  // Layer 1 gains 0.1 m from above, layer 2 sends 0.1 m down to layer 3: clipped to [0, 1].
  w.q[0] = -1.0 / 600;
  w.q[2] = -1.0 / 600;
  EXPECT_NEAR(UpdateSaturation(c.cell, 0, 1, 1, 60, relax, w), 0.7, 1e-12);
  EXPECT_EQ(w.theta[1], 1.0);
  EXPECT_EQ(w.theta[2], 0.0);
  EXPECT_EQ(w.theta[3], 1.0);
  EXPECT_NEAR(w.thetaBar[1], (0.3 + 1.0) / 2, 1e-12);  // iterations 1 to 3: mean of old and new
  w.q[0] = w.q[2] = 0;
  w.q[1] = -1.0 / 600;  // layer 1 loses 0.1 m: clipped at 0
  w.thetaBar[1] = 0.5;
  UpdateSaturation(c.cell, 0, 5, 1, 60, relax, w);
  EXPECT_EQ(w.theta[1], 0.0);
  EXPECT_EQ(relax, 2);
  EXPECT_NEAR(w.thetaBar[1], (2 * 0.5 + 0.0) / 3, 1e-12);  // iteration 5: m = 2
}

TEST_F(RichardsKernelTest, CorrectionKeepsLayersWithinSaturationInBothVariants) {
  // Inflow from above that would overfill layer 2: the excess goes back up the top flux of
  // layer 2 and then out at the surface. Both variants give the same fluxes.
  const SoilTableEntry soil = soils.Make(kLoam, 4, 0.1);
  ColumnSettings s = test::MakeSettings(4);
  for (const bool inPlace : {false, true}) {
    test::TestColumn c(soil, 4, 0.4);
    c.cell.groundwaterLevel = 1;
    ColumnWork w = Work(soil, c);
    const double dt = 60;
    w.q[0] = -1e-4;
    w.q[1] = -1e-4;
    w.q[2] = 0;
    double inf = 0, exf = 0;
    if (inPlace) {
      UpdateThetaWithOverflow(s, c.cell, 0, 10, 1, dt, w, inf, exf);
    } else {
      CorrectLayerBalance(s, c.cell, 0, 10, 1, dt, w, inf, exf);
    }
    for (int j = 1; j <= 4; ++j) {
      const double theta = (w.q[j] - w.q[j - 1] - w.lat[j]) * dt / 0.1 + 0.4;
      EXPECT_LE(theta, 0.43 + 1e-12) << j;
      EXPECT_GE(theta, soil.theta_res[1] - 1e-12) << j;
    }
    EXPECT_NEAR(w.q[1], -0.03 * 0.1 / dt, 1e-15);  // layer 2 takes its room only
    EXPECT_NEAR(w.q[0], -0.03 * 0.1 / dt * 2, 1e-15);
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

// Tracer transport in one soil column: decay, mixing of the saturated zone, the concentration
// limit of moving water, water passing through a dry layer, and conservation in a closed column.

#include "soil/tracer_transport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// A column of L layers of 0.1 m with every flux zero.
struct Column {
  explicit Column(int L, int G) : n(static_cast<std::size_t>(L) + 2) {
    for (auto* v : {&theta0, &theta, &thetaS, &dz, &q, &lat, &base, &exf, &inf, &ratio, &x0}) v->assign(n, 0.0);
    for (std::size_t l = 1; l < n; ++l) {
      theta0[l] = theta[l] = 0.3;
      thetaS[l] = 0.45;
      dz[l] = 0.1;
    }
    w.layers = L;
    w.groundwaterLayer = G;
    w.dt = 600;
    Bind();
  }
  void Bind() {
    w.theta0 = theta0.data();
    w.theta = theta.data();
    w.thetaS = thetaS.data();
    w.dz = dz.data();
    w.q = q.data();
    w.lat = lat.data();
    w.base = base.data();
    w.exf = exf.data();
    w.inf = inf.data();
  }
  void Run(const TracerKind& kind, std::vector<double>& x, TracerFluxes& fl) {
    TracerOutflowScaling(w, ratio.data());
    TransportTracer(w, ratio.data(), kind, x.data(), x0.data(), fl);
  }
  std::size_t n;
  std::vector<double> theta0, theta, thetaS, dz, q, lat, base, exf, inf, ratio, x0;
  TracerWater w;
};

TEST(TracerTransport, WithoutWaterFluxOnlyTheSaturatedZoneMixesAndDecayHalves) {
  struct Case {
    bool evaporating, radioactive;
  };
  for (const Case tc : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    Column col(5, 3);
    col.theta[4] = col.theta0[4] = 0.4;
    std::vector<double> x = {7, 1, 2, 3, 4, 5, 0};
    TracerKind kind;
    kind.evaporating = tc.evaporating;
    kind.radioactive = tc.radioactive;
    kind.decayFactor = 0.5;
    TracerFluxes fl;
    col.Run(kind, x, fl);
    const double d = tc.radioactive ? 0.5 : 1.0;
    for (int l = 0; l <= 2; ++l) EXPECT_DOUBLE_EQ(x[l], (l == 0 ? 7.0 : l) * d) << l;
    // Layers 3..5 hold 0.03, 0.04, 0.03 m of water.
    if (tc.evaporating) {
      const double c = (0.03 * 3 + 0.04 * 4 + 0.03 * 5) / 0.10;
      for (int l = 3; l <= 5; ++l) EXPECT_NEAR(x[l], c * d, 1e-12) << l;
    } else {
      const double m = 12;
      EXPECT_NEAR(x[3], 0.3 * m * d, 1e-12);
      EXPECT_NEAR(x[4], 0.4 * m * d, 1e-12);
      EXPECT_NEAR(x[5], 0.3 * m * d, 1e-12);
      EXPECT_NEAR(fl.groundwater, m / 0.10 / 1000.0, 1e-15);
    }
  }
}

TEST(TracerTransport, MovingWaterNeverCarriesMoreThanTheLimit) {
  // Layer 1 holds 30 mm at concentration 10; 1e-5 m/s for 600 s moves 6 mm downward.
  struct Case {
    double maxConc, expectedBottom;
  };
  for (const Case tc : {Case{0, 60}, Case{4, 24}, Case{10, 60}, Case{20, 60}}) {
    Column col(4, 4);
    col.q[1] = -1e-5;
    std::vector<double> x = {0, 300, 0, 0, 0, 0};
    TracerKind kind;
    kind.maxConc = tc.maxConc;
    TracerFluxes fl;
    col.Run(kind, x, fl);
    EXPECT_NEAR(x[1], 300 - tc.expectedBottom, 1e-9) << tc.maxConc;
    EXPECT_NEAR(x[2], tc.expectedBottom, 1e-9) << tc.maxConc;
  }
  // Infiltration from the surface: 10 mm of pond at 50 per mm, 6 mm infiltrate, cap 5.
  Column col(4, 4);
  col.q[0] = -1e-5;
  col.w.surfaceRate = (10.0 - 6.0) / 1000.0 / 600.0;  // the pond left above the infiltration
  std::vector<double> x = {500, 0, 0, 0, 0, 0};
  TracerKind kind;
  kind.maxConc = 5;
  TracerFluxes fl;
  col.Run(kind, x, fl);
  EXPECT_NEAR(x[1], 30, 1e-9);
  EXPECT_NEAR(x[0], 470, 1e-9);
}

TEST(TracerTransport, DryLayerPassesWaterWithTheConcentrationAbove) {
  // Layer 2 is nearly dry: all its outflow comes from above and carries layer 1's water.
  Column col(4, 4);
  col.theta0[2] = col.theta[2] = 0.0005;
  col.q[1] = -1e-5;
  col.q[2] = -1e-5;
  std::vector<double> x = {0, 300, 1, 0, 0, 0};
  TracerKind kind;
  TracerFluxes fl;
  col.Run(kind, x, fl);
  // Layer 1 gives 6 mm at 10 per mm; layer 2 keeps none of it (held water 0.05 mm: r = 0.05/6).
  EXPECT_NEAR(x[1], 240, 1e-9);
  const double r = 0.0005 * 0.1 / 600 / 1e-5;
  const double passed = (1 - r) * 6 * ((300 - 60) / 30.0);  // layer 1 after its update
  EXPECT_NEAR(x[3], passed, 1e-9);
  EXPECT_NEAR(x[2], 1 + 60 - passed, 1e-9);
}

TEST(TracerTransport, ClosedColumnConservesAStableTracerOver1000Steps) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> u(0, 1);
  const int L = 8;
  Column col(L, 6);
  std::vector<double> x(L + 2, 0.0);
  for (int l = 0; l <= L; ++l) x[l] = 100 * u(rng);
  double total = 0;
  for (int l = 0; l <= L; ++l) total += x[l];
  TracerKind kind;
  kind.maxConc = 50;
  TracerFluxes fl;
  for (int step = 0; step < 1000; ++step) {
    for (int l = 1; l <= L; ++l) {
      col.theta0[l] = col.theta[l];
      col.theta[l] = 0.05 + 0.4 * u(rng);
    }
    col.w.groundwaterLayer = 1 + static_cast<int>(u(rng) * L);
    col.q[0] = (u(rng) - 0.7) * 2e-5;
    col.w.surfaceRate = 1e-6 * u(rng);
    for (int l = 1; l < L; ++l) col.q[l] = (u(rng) - 0.6) * 3e-5;
    col.q[L] = 0;
    col.Run(kind, x, fl);
  }
  double after = 0;
  for (int l = 0; l <= L; ++l) after += x[l];
  EXPECT_NEAR(after, total, 1e-12 * total);
}

// Water standing on the ground that freezes into a snow pack takes its tracer along: an amount
// its share of the surface store, or of input water the store has not taken; a concentration mixes
// into the pack's by volume. What the ground and the pack hold together stays the same.
TEST(TracerTransport, FrozenWaterTakesItsTracerIntoThePack) {
  struct Case {
    const char* name;
    bool evaporating;
    double frozen, surfaceWater, input, packWater;
    double surface, pack;            // before
    double surfaceAfter, packAfter;  // by hand
  };
  const Case cases[] = {
      // 1.5 of 4 mm freeze: 6 * 1.5 / 4 = 2.25 of the store goes.
      {"an amount from the pond", false, 1.5, 4, 0.5, 10, 6, 1, 3.75, 3.25},
      // 2 mm of input at 0.5: 1 into the pack; the store never had it.
      {"an amount from the input", false, 2, 0, 0.5, 10, 6, 1, 6, 2},
      {"an amount from all the surface water", false, 4, 4, 0.5, 0, 6, 0, 0, 6},
      {"a store below 0 gives nothing", false, 1, 4, 0.5, 10, -1e-12, 1, -1e-12, 1},
      // (10 * 1 + 2 * 3) / 12
      {"a concentration from the pond", true, 2, 4, 0.5, 10, 3, 1, 3, 16.0 / 12},
      {"a concentration from the input on bare ground", true, 2, 0, 4, 0, 3, 0, 3, 4},
      {"nothing freezes", true, 0, 4, 4, 10, 3, 1, 3, 1},
      {"nothing freezes of an amount", false, 0, 4, 4, 10, 3, 1, 3, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TracerKind kind;
    kind.evaporating = k.evaporating;
    kind.maxConc = 0.01;  // the frozen water does not run off: no cap
    double surface = k.surface, pack = k.pack;
    FreezeTracerIntoPack(kind, k.frozen, k.surfaceWater, k.input, k.packWater, surface, pack);
    EXPECT_NEAR(surface, k.surfaceAfter, 1e-12);
    EXPECT_NEAR(pack, k.packAfter, 1e-12);
    if (!k.evaporating) {
      const double fromInput = k.surfaceWater > 0 ? 0.0 : k.frozen * k.input;
      EXPECT_NEAR(surface + pack, k.surface + k.pack + fromInput, 1e-12) << "the tracer is kept";
    } else {
      EXPECT_NEAR(pack * (k.packWater + k.frozen),
                  k.pack * k.packWater + k.frozen * (k.surfaceWater > 0 ? k.surface : k.input), 1e-12);
    }
  }
}

// Water standing under a pack that soaks into the top soil takes its tracer along, by hand: an
// amount the soaked water's share of the surface store (or of input water the store has not
// taken), at most max_conc in that water, the rest left on the surface, split between layers 1
// and 2 by the water each took; a concentration mixes into each layer by volume.
TEST(TracerTransport, SoakedWaterTakesItsTracerIntoTheTopSoil) {
  struct Case {
    const char* name;
    bool evaporating;
    double maxConc;
    double soaked1, soaked2, layer1, layer2;  // mm taken, and held after
    double surfaceWater, input;
    double x[3];      // before
    double after[3];  // by hand
  };
  const Case cases[] = {
      // 10 * 2 / 5 of the store into layer 1.
      {"an amount from the pond", false, 10, 2, 0, 30, 40, 5, 0.5, {10, 1, 1}, {6, 5, 1}},
      // 16 * 4 / 8 = 8, a quarter into layer 1, the rest into layer 2.
      {"an amount into both layers", false, 10, 1, 3, 40, 40, 8, 0.5, {16, 1, 1}, {8, 3, 7}},
      // 8 * 2 / 4 = 4 offered, 0.5 * 2 = 1 let through.
      {"an amount above the cap", false, 0.5, 2, 0, 30, 40, 4, 0.5, {8, 1, 1}, {7, 2, 1}},
      {"no cap", false, 0, 2, 0, 30, 40, 4, 0.5, {8, 1, 1}, {4, 5, 1}},
      // Input water at 0.75: 1.5 into the soil, the store never had it.
      {"an amount from the input", false, 1, 2, 0, 30, 40, 0, 0.75, {8, 1, 1}, {8, 2.5, 1}},
      // Input water at 3 under a cap of 1: 2 into the soil, 4 stay on the surface.
      {"an amount from the input above the cap", false, 1, 2, 0, 30, 40, 0, 3, {8, 1, 1}, {12, 3, 1}},
      {"more soaks than the surface water counted", false, 10, 6, 0, 30, 40, 4, 0.5, {8, 1, 1}, {0, 9, 1}},
      {"a store below 0 gives nothing", false, 10, 2, 0, 30, 40, 4, 0.5, {-1e-12, 1, 1}, {-1e-12, 1, 1}},
      {"nothing soaks", false, 10, 0, 0, 30, 40, 4, 0.5, {8, 1, 1}, {8, 1, 1}},
      // (24 * 1 + 6 * 3) / 30; the surface keeps its concentration; no cap on a concentration.
      {"a concentration from the pond", true, 0.5, 6, 0, 30, 40, 8, 0.5, {3, 1, 2}, {3, 1.4, 2}},
      // (8 * 1 + 2 * 5) / 10 and (16 * 2 + 4 * 5) / 20.
      {"a concentration from the input into both layers", true, 10, 2, 4, 10, 20, 0, 5, {3, 1, 2}, {3, 1.8, 2.6}},
      {"a dry layer takes the concentration of the water", true, 10, 5, 0, 5, 40, 8, 0.5, {3, 1, 2}, {3, 3, 2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TracerKind kind;
    kind.evaporating = k.evaporating;
    kind.maxConc = k.maxConc;
    const double soaked[3] = {0, k.soaked1, k.soaked2};
    const double layer[3] = {0, k.layer1, k.layer2};
    double x[3] = {k.x[0], k.x[1], k.x[2]};
    SoakTracerIntoTopSoil(kind, soaked, layer, k.surfaceWater, k.input, x);
    for (int l = 0; l < 3; ++l) EXPECT_NEAR(x[l], k.after[l], 1e-12) << "level " << l;
    if (!k.evaporating) {
      const double fromInput = k.surfaceWater > 0 ? 0.0 : (k.soaked1 + k.soaked2) * k.input;
      EXPECT_NEAR(x[0] + x[1] + x[2], k.x[0] + k.x[1] + k.x[2] + fromInput, 1e-12) << "the tracer is kept";
    }
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

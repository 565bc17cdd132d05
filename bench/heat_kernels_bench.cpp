// Columns per second of one heat step of a 20-layer soil column: the conductivities and the
// latent term, then the explicit step or the implicit tridiagonal step with water terms.
#include <benchmark/benchmark.h>

#include <vector>

#include "soil/heat_kernels.h"

namespace {

// Both benchmarks recompute the properties of one fixed column and then advance its temperatures.
// Properties has to run first in each iteration, because the flux, change and matrix kernels take
// the lambda and cv it fills. New temperatures are collected in out instead of being written over
// the start profile in t. The arrays have kLayers + 1 slots, since the kernels are given the index
// range 0 to kLayers.
constexpr int kLayers = 20;

struct Column {
  Column() {
    for (int i = 0; i <= kLayers; ++i) {
      dz[i] = 0.05 + 0.02 * i;
      thetaS[i] = 0.45;
      thetaR[i] = 0.05;
      theta[i] = 0.2 + 0.01 * i;
      // Entries 0 to 3 are partly liquid with a nonzero slope and the others fully liquid with
      // slope 0, so the column mixes both cases.
      liquid[i] = i < 4 ? 0.6 : 1.0;
      slope[i] = i < 4 ? 0.05 : 0.0;
      t[i] = -2.0 + 0.4 * i;
      q[i] = -1e-7;
    }
  }
  std::vector<double> dz = V(), thetaS = V(), thetaR = V(), dry = V(2.0), theta = V(), liquid = V(), slope = V(),
                      latent = V(), lambda = V(), cv = V(2e6), t = V(), out = V(), flux = V(), change = V(), a = V(),
                      b = V(), c = V(), r = V(), source = V(), q = V();
  static std::vector<double> V(double v = 0) { return std::vector<double>(kLayers + 1, v); }

  void Properties() {
    kalmo::ComputeThermalConductivities(0, 0, kLayers, lambda.data(), thetaS.data(), dry.data(), liquid.data(),
                                        theta.data(), 0.57, 2.2);
    // The slope reaches ComputeLatentHeat only through latent, which also carries the result back.
    // The copy is renewed on each pass; otherwise the second pass would take the first one's
    // latent heat as its slope.
    latent = slope;
    kalmo::ComputeLatentHeat(0, kLayers, theta.data(), thetaR.data(), latent.data(), 334000, 1000);
    // Assigned from the base value 2e6, not added to cv, so repeated passes do not accumulate.
    for (int i = 1; i <= kLayers; ++i) cv[i] = 2e6 + latent[i];
  }
};

void BM_ExplicitHeatStep(benchmark::State& state) {
  Column col;
  for (auto _ : state) {
    col.Properties();
    kalmo::ComputeHeatFluxes(0, kLayers, col.flux.data(), col.lambda.data(), col.dz.data(), col.t.data(), 3, -5, 0.8,
                             kalmo::kNoHeatValue);
    kalmo::ComputeTemperatureChange(0, kLayers, col.change.data(), col.flux.data(), col.dz.data(), col.cv.data(), 600);
    // out is reset to the start profile before the change is applied, so no iteration builds on
    // the previous one.
    col.out = col.t;
    kalmo::ApplyTemperatureChange(0, kLayers, col.out.data(), col.t.data(), col.change.data(), col.flux.data(), 3, -5,
                                  kalmo::kNoHeatValue, true);
    benchmark::DoNotOptimize(col.out.data());
  }
  state.counters["columns_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExplicitHeatStep);

void BM_ImplicitHeatStep(benchmark::State& state) {
  Column col;
  kalmo::HeatStepBoundary boundary;
  boundary.method = 12;
  boundary.stepSeconds = 3600;
  boundary.surfaceTemperature = -5;
  boundary.lower = 3;
  for (auto _ : state) {
    col.Properties();
    kalmo::BuildHeatConductionMatrix(0, kLayers, col.lambda.data(), col.cv.data(), col.dz.data(), col.t.data(),
                                     {col.a.data(), col.b.data(), col.c.data(), col.r.data()}, col.out.data(),
                                     col.source.data(), col.q.data(), boundary);
    benchmark::DoNotOptimize(col.out.data());
  }
  state.counters["columns_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImplicitHeatStep);

}  // namespace

// Columns per second of the tracer transport of one inner water step: ten layers with
// downward and upward fluxes, interflow and base flow, the outflow scaling and the mixing of
// the saturated zone, for one to three tracers (an amount, a concentration, a decaying amount).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "soil/tracer_transport.h"

namespace {

constexpr int kLayers = 10;
constexpr int kColumns = 4096;

struct Columns {
  Columns() {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    const std::size_t n = static_cast<std::size_t>(kColumns) * (kLayers + 2);
    for (auto* v : {&theta0, &theta, &thetaS, &dz, &q, &lat, &base, &exf, &inf, &x}) v->assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      theta0[i] = 0.1 + 0.3 * u(rng);
      theta[i] = 0.1 + 0.3 * u(rng);
      thetaS[i] = 0.45;
      dz[i] = 0.1;
      q[i] = (u(rng) - 0.7) * 2e-5;
      lat[i] = u(rng) < 0.3 ? 1e-7 * u(rng) : 0.0;
      base[i] = u(rng) < 0.2 ? 1e-7 * u(rng) : 0.0;
      x[i] = 100 * u(rng);
    }
  }
  kalmo::TracerWater Water(int c) const {
    const std::size_t o = static_cast<std::size_t>(c) * (kLayers + 2);
    kalmo::TracerWater w;
    w.layers = kLayers;
    w.groundwaterLayer = 7;
    w.dt = 600;
    w.theta0 = theta0.data() + o;
    w.theta = theta.data() + o;
    w.thetaS = thetaS.data() + o;
    w.dz = dz.data() + o;
    w.q = q.data() + o;
    w.lat = lat.data() + o;
    w.base = base.data() + o;
    w.exf = exf.data() + o;
    w.inf = inf.data() + o;
    w.surfaceRate = 1e-6;
    w.interflowTotal = 1e-7;
    w.baseflowTotal = 1e-7;
    return w;
  }
  std::vector<double> theta0, theta, thetaS, dz, q, lat, base, exf, inf, x;
};

void TracerTransportColumn(benchmark::State& state) {
  static const Columns source;
  Columns work = source;
  const int tracers = static_cast<int>(state.range(0));
  kalmo::TracerKind kinds[3];
  kinds[0].maxConc = 50;
  kinds[1].evaporating = true;
  kinds[2].radioactive = true;
  kinds[2].decayFactor = 0.999;
  double ratio[kLayers + 2], start[kLayers + 2];
  int c = 0;
  for (auto _ : state) {
    const kalmo::TracerWater w = work.Water(c);
    kalmo::TracerOutflowScaling(w, ratio);
    for (int t = 0; t < tracers; ++t) {
      kalmo::TracerFluxes fl;
      kalmo::TransportTracer(w, ratio, kinds[t], work.x.data() + static_cast<std::size_t>(c) * (kLayers + 2), start,
                             fl);
      benchmark::DoNotOptimize(fl);
    }
    c = (c + 1) % kColumns;
    if (c == 0) work.x = source.x;  // keep the values in range
  }
  state.counters["columns_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(TracerTransportColumn)->Arg(1)->Arg(3);

}  // namespace

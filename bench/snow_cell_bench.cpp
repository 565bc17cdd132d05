// Cells per second of the snow cell step: the temperature-index method and the energy-balance
// method (warm and cold branches), each applied with the holding capacity, over 1,000,000 cells.
#include <benchmark/benchmark.h>

#include <vector>

#include "snow/snow_kernels.h"

namespace {

// Times a per-cell snow step in two stages: the melt is computed from synthetic weather, then
// applied to the solid and liquid store of the cell. One shared loop serves three benchmarks,
// which differ in the method number and the temperature they pass. The stores are filled once
// before timing, so later iterations go on from what earlier ones left.
constexpr int kCells = 1000000;

void RunCells(benchmark::State& state, int method, double tMean) {
  kalmo::snow::SnowSettings s;
  s.method = method;
  s.transzone = 1;
  s.C0 = 3;
  s.CWH = 0.1;
  std::vector<kalmo::snow::SnowCellState> cells(kCells);
  for (int i = 0; i < kCells; ++i) cells[static_cast<std::size_t>(i)].solid = 20 + (i % 50);
  for (auto _ : state) {
    for (int i = 0; i < kCells; ++i) {
      kalmo::snow::SnowCellInput in;
      // tMean is the lower end of the range, not its middle: a value of -8 gives -8 to -4.001, 1
      // gives 1 to 4.999, and -1 gives -1 to 2.999, which lies on both sides of zero.
      in.T = tMean + 0.001 * (i % 4000);
      in.P = (i % 7) * 0.2;
      in.rh = 0.7;
      in.G = 200 * 3600;
      in.cloud = 0.4;
      in.albedo = 0.7;
      in.wind = 2;
      in.elevation = 800;
      kalmo::snow::SnowCellState& st = cells[static_cast<std::size_t>(i)];
      const double melt = kalmo::snow::ComputeSnowCell(s, in, st);
      double out = 0;
      kalmo::snow::ApplyMeltAndHolding(melt, s.CWH, st.solid, st.liquid, out);
      benchmark::DoNotOptimize(out);
    }
  }
  state.counters["cells_per_second"] = benchmark::Counter(
      static_cast<double>(kCells) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void TemperatureIndex(benchmark::State& state) { RunCells(state, 1, -1.0); }
void EnergyBalanceWarm(benchmark::State& state) { RunCells(state, 5, 1.0); }
void EnergyBalanceCold(benchmark::State& state) { RunCells(state, 5, -8.0); }

BENCHMARK(TemperatureIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(EnergyBalanceWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(EnergyBalanceCold)->Unit(benchmark::kMillisecond);

}  // namespace

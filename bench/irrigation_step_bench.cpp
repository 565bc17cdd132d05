// Cells per second of the irrigation cell rules: a mix of dated, soil-moisture and
// evapotranspiration-ratio entries with groundwater and surface water, as a step visits them;
// and sub-basins per second of sharing the river water down a chain of sub-basins.
#include <benchmark/benchmark.h>

#include <vector>

#include "routing/irrigation_kernels.h"

namespace {

constexpr int kCells = 4096;
constexpr int kSubbasins = 1000;

std::vector<kalmo::IrrigationTableEntry> Table() {
  std::vector<kalmo::IrrigationTableEntry> table(5);
  table[0].code = 4;
  for (int k = 1; k <= 4; ++k) {
    auto& e = table[static_cast<std::size_t>(k)];
    e.method = k;
    e.origin = k % 2 + 1;
    e.minETRtoETP = 0.6;
    e.months.assign(1, 0);
    e.days.assign(1, 0);
    e.amounts.assign(1, 0.0);
    for (int d = 1; d <= 28; d += 3) e.AddEvent(5, d, 20.0 + d);
    e.tabcnt = static_cast<int>(e.months.size()) - 1;
  }
  return table;
}

void IrrigationCells(benchmark::State& state) {
  const auto table = Table();
  std::vector<double> codes(kCells), sb1(kCells), ratio(kCells), amounts(kCells, 0.0);
  for (int k = 0; k < kCells; ++k) {
    codes[static_cast<std::size_t>(k)] = k % 6;  // 0 and 5: no entry
    sb1[static_cast<std::size_t>(k)] = 0.15 + (k % 11) * 0.02;
    ratio[static_cast<std::size_t>(k)] = 0.3 + (k % 7) * 0.1;
  }
  int day = 1;
  for (auto _ : state) {
    for (int k = 0; k < kCells; ++k) {
      const auto i = static_cast<std::size_t>(k);
      const kalmo::IrrigationCellInput in{sb1[i], 0.25, 0.35, ratio[i], 0.5, 30.0, amounts[i]};
      amounts[i] = kalmo::IrrigationCellAmount(kalmo::IrrigationEntry(table, codes[i]), in, 60, 5, day);
    }
    day = day % 28 + 1;
    benchmark::DoNotOptimize(amounts.data());
  }
  state.counters["cells_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kCells, benchmark::Counter::kIsRate);
}
BENCHMARK(IrrigationCells);

void ShareRiverWater(benchmark::State& state) {
  std::vector<int> target(kSubbasins + 1, 0);
  std::vector<double> f(kSubbasins + 1, 1.0 / kSubbasins);
  f[0] = 5000;
  // A binary tree: sub-basin i flows into i / 2, every chain ends at sub-basin 1.
  for (int i = 2; i <= kSubbasins; ++i) target[static_cast<std::size_t>(i)] = i / 2;
  for (auto _ : state) {
    kalmo::IrrigationSupply s;
    s.demand.assign(kSubbasins + 1, 10.0);
    s.hasDemand.assign(kSubbasins + 1, 1.0);
    s.river.assign(kSubbasins + 1, 25.0);
    s.reservoir.assign(kSubbasins + 1, 0.0);
    benchmark::DoNotOptimize(kalmo::ShareSurfaceWater(s, target, f, 60, nullptr));
  }
  state.counters["subbasins_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSubbasins, benchmark::Counter::kIsRate);
}
BENCHMARK(ShareRiverWater);

}  // namespace

// Inverse-distance weighting of a 1000 x 1000 grid from 50 stations, as the per-cell loop
// runs it: rows shared out by OpenMP, one work array per row.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "meteo/inverse_distance.h"

namespace {

constexpr int kRows = 1000;
constexpr int kColumns = 1000;
constexpr int kStations = 50;
constexpr double kCellSize = 100.0;

void BM_InverseDistanceGrid(benchmark::State& state) {
  const double weight = static_cast<double>(state.range(0)) / 1000.0;
  std::mt19937 random(42);
  std::uniform_real_distribution<double> position(0.0, kColumns * kCellSize);
  std::uniform_real_distribution<double> value(-5.0, 25.0);
  std::vector<double> x(kStations + 1), y(kStations + 1), v(kStations + 1);
  for (int i = 1; i <= kStations; ++i) {
    x[i] = position(random);
    y[i] = position(random);
    v[i] = value(random);
  }
  const kalmo::InterpolationStations stations{x.data(), y.data(), nullptr, v.data(), kStations, 9999.0};
  const auto settings = kalmo::InverseDistanceSettings::Make(weight, 50000.0);
  std::vector<double> grid(static_cast<std::size_t>(kRows) * kColumns);
  for (auto _ : state) {
#pragma omp parallel for schedule(runtime)
    for (int row = 0; row < kRows; ++row) {
      std::vector<double> work(kStations + 1);
      const double cy = (kRows - row - 0.5) * kCellSize;
      for (int col = 0; col < kColumns; ++col) {
        grid[static_cast<std::size_t>(row) * kColumns + col] =
            kalmo::InverseDistanceWeighting(stations, settings, work.data(), (col + 0.5) * kCellSize, cy);
      }
    }
    benchmark::DoNotOptimize(grid.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows) * kColumns);
}

// Weight 2 (squared distances), 1 (plain distances) and 1.5 (power function).
BENCHMARK(BM_InverseDistanceGrid)->Arg(2000)->Arg(1000)->Arg(1500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

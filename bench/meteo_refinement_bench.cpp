// Cells per second of the two per-step refinements of the meteorological grids on a
// 1000 x 1000 grid: the catch correction of precipitation (rain or snow pair by temperature,
// wind-dependent factor) and a regional superposition of two input grids over three regions.
#include <benchmark/benchmark.h>

#include <vector>

#include "meteo/precipitation_correction.h"
#include "meteo/regional_superposition.h"

namespace {

constexpr int kSide = 1000;

// A whole grid with rows 1..kSide and columns 1..kSide.
struct Grid {
  explicit Grid(double (*value)(int, int)) : cells(static_cast<std::size_t>(kSide + 1) * (kSide + 1)), rows(kSide + 1) {
    for (int r = 1; r <= kSide; ++r) {
      rows[r] = &cells[static_cast<std::size_t>(r) * (kSide + 1)];
      for (int c = 1; c <= kSide; ++c) rows[r][c] = value(r, c);
    }
  }
  std::vector<double> cells;
  std::vector<double*> rows;
  kalmo::GridMatrix Matrix() { return rows.data(); }
};

void BM_CatchCorrectionGrid(benchmark::State& state) {
  Grid p([](int r, int c) { return ((r * 7 + c * 13) % 50) / 10.0; });
  Grid t([](int r, int c) { return ((r + c) % 30) - 10.0; });
  Grid w([](int r, int c) { return ((r * c) % 9) * 0.5; });
  const kalmo::CatchCorrectionCoefficients k{0.0, 1.05, 0.02, 1.2, 0.1};
  const kalmo::GridMatrix pm = p.Matrix(), tm = t.Matrix(), wm = w.Matrix();
  for (auto _ : state) {
#pragma omp parallel for schedule(runtime)
    for (int r = 1; r <= kSide; ++r) {
      for (int c = 1; c <= kSide; ++c) {
        // The factor is applied to a copy so that every iteration sees the same values.
        benchmark::DoNotOptimize(
            kalmo::CorrectedPrecipitation(k, pm[r][c], -9999.0, tm[r][c], -9999.0, wm[r][c], -9999.0));
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}
BENCHMARK(BM_CatchCorrectionGrid)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RegionalSuperposition(benchmark::State& state) {
  Grid g1([](int r, int c) { return r * 0.01 + c * 0.02; });
  Grid g2([](int r, int c) { return ((r + 2 * c) % 17) * 0.3; });
  Grid r1([](int r, int) { return r <= 400 ? 10.0 : r <= 700 ? 20.0 : 30.0; });
  Grid w1([](int r, int) { return r % 100 < 10 ? 0.6 : 1.0; });
  Grid r2([](int r, int) { return r % 100 < 10 ? (r <= 400 ? 20.0 : 10.0) : 0.0; });
  Grid w2([](int r, int) { return r % 100 < 10 ? 0.4 : 0.0; });
  Grid r3([](int, int) { return 0.0; });
  Grid w3([](int, int) { return 0.0; });
  Grid out([](int, int) { return 0.0; });
  kalmo::RegionRanking regions;
  regions.count = 3;
  regions.maxCode = 30;
  regions.rankOfCode.assign(31, 0);
  regions.rankOfCode[10] = 1;
  regions.rankOfCode[20] = 2;
  regions.rankOfCode[30] = 3;
  const kalmo::SuperpositionKernel kernel(
      {g1.Matrix(), g2.Matrix()}, {{1.0, 2.0, 3.0}, {0.5, 0.25, 0.0}}, regions,
      {r1.Matrix(), w1.Matrix(), r2.Matrix(), w2.Matrix(), r3.Matrix(), w3.Matrix()});
  const kalmo::GridMatrix o = out.Matrix();
  for (auto _ : state) {
#pragma omp parallel for schedule(runtime)
    for (int r = 1; r <= kSide; ++r) {
      int unknown = 0;
      for (int c = 1; c <= kSide; ++c) o[r][c] = kernel.Value(r, c, unknown);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}
BENCHMARK(BM_RegionalSuperposition)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

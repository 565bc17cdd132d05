// Cells per second of one pass of the surface flow-path and velocity kernels (slope and
// aspect, direction weights, directional fluxes) over a 1000 x 1000 undulating slope, single
// threaded: the per-cell cost a routing step pays under methods 1 and 2.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "lateral/surface_velocity.h"

namespace {

constexpr int kSide = 1000;
constexpr double kCellSize = 25.0;

struct SlopeGrid {
  std::vector<double> elevation;
  std::vector<double> velocity;
  std::vector<double> fluxes;
  std::vector<kalmo::FlowPathState> weights;

  SlopeGrid()
      : elevation(static_cast<size_t>(kSide) * kSide),
        velocity(elevation.size() * 9, 0.0),
        fluxes(elevation.size() * 9, 0.0),
        weights(elevation.size()) {
    for (int r = 0; r < kSide; ++r)
      for (int c = 0; c < kSide; ++c)
        elevation[r * kSide + c] = 500.0 + 0.02 * kCellSize * r - 0.01 * kCellSize * c + 3.0 * std::sin(r * 0.07) +
                                   2.0 * std::cos(c * 0.05 + r * 0.01);
  }

  // One pass over the inner cells; returns the total flux so the work is kept.
  double Pass(int method, int step) {
    kalmo::StricklerParameters roughness;
    kalmo::DirectionalFluxSettings settings;
    settings.method = method;
    settings.cellSize = kCellSize;
    settings.minSubTimeStep = 1.0;
    settings.maxSubTimeStep = 600.0;
    settings.maxIterVelocity = 20;
    settings.maxErrVelocity = 1e-6;
    double total = 0.0;
    kalmo::SurfaceNeighbourhood cell;
    for (int j = 0; j <= 8; ++j) cell.active[j] = cell.inDomain[j] = true;
    for (int r = 1; r < kSide - 1; ++r) {
      for (int c = 1; c < kSide - 1; ++c) {
        cell.gridInterior = true;
        for (int j = 0; j <= 8; ++j)
          cell.elevation[j] =
              elevation[(r + kalmo::kDirectionRowOffset[j]) * kSide + c + kalmo::kDirectionColumnOffset[j]];
        const size_t i = static_cast<size_t>(r) * kSide + c;
        double slope = 0.0, aspect = 0.0;
        int kind = kalmo::ComputeSlopeAndAspect(cell, kCellSize, slope, aspect);
        kalmo::FlowPathState& state = weights[i];
        kalmo::ComputeFlowPathWeights(cell, method, kind, step, slope, aspect, 0.0, 10.0, state);
        double* v = &velocity[i * 9];
        v[0] = state.mainDirection;
        total += kalmo::ComputeDirectionalFluxes(cell, kind, state.weights, 0.01, 1e9, roughness, 0.5, settings, step,
                                                 0, v, &fluxes[i * 9]);
      }
    }
    return total;
  }
};

void BM_SurfaceKernels(benchmark::State& state) {
  static SlopeGrid grid;
  const int method = static_cast<int>(state.range(0));
  const bool reuse = state.range(1) != 0;
  grid.Pass(method, 0);
  for (auto _ : state) benchmark::DoNotOptimize(grid.Pass(method, reuse ? 1 : 0));
  const double cells = static_cast<double>(kSide - 2) * (kSide - 2);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(cells));
  state.counters["cells_per_second"] = benchmark::Counter(cells, benchmark::Counter::kIsIterationInvariantRate);
}
// {method, reuse of unchanged velocities}
BENCHMARK(BM_SurfaceKernels)->Args({1, 0})->Args({2, 0})->Args({1, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Cells per second of one red-black SOR sweep and one line-solver sweep of a 1000 x 1000
// confined aquifer layer with 1, 2 and 4 threads.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <vector>

#include "lateral/groundwater_kernels.h"
#include "lateral/groundwater_line_solver.h"

namespace {

constexpr int kSide = 1000;
constexpr int kCells = kSide * kSide;

// Owns the arrays of one layer and the band and layer views that point into them. A copy would
// still point at the vectors of the original, so pass it by reference.
struct Layer {
  std::vector<double> zone, head, headOld, headPrev, headIter, top, thickness, kx, ky, storage, fixHead, fixFlux, tx,
      ty, scratch, work;
  kalmo::GroundwaterBand band;
  kalmo::GroundwaterLayer layer;

  Layer()
      : zone(kCells, 1.0),
        head(kCells),
        headOld(kCells),
        headPrev(kCells),
        headIter(kCells),
        top(kCells, 0.0),
        thickness(kCells, 10.0),
        kx(kCells),
        ky(kCells, 1e-4),
        storage(kCells, 1e-4),
        fixHead(kCells, -9999.0),
        fixFlux(kCells, -9999.0),
        tx(kCells),
        ty(kCells),
        scratch(kSide) {
    for (int i = 0; i < kCells; ++i) {
      // The four head arrays start out equal, in a wave between 19 and 21.
      head[i] = headOld[i] = headPrev[i] = headIter[i] = 20.0 + std::sin(0.001 * i);
      // Conductivity in x varies between 0.5e-4 and 1.5e-4, while ky is uniform.
      kx[i] = 1e-4 * (1.0 + 0.5 * std::cos(0.01 * i));
    }
    // Fixes the head in the first column only; indices count from 0 here, so row 2 starts at 2000.
    // All other cells keep -9999.
    for (int r = 0; r < kSide; ++r) fixHead[r * kSide] = 20.0;
    band.nrows = band.ncols = kSide;
    band.rowEnd = kSide;
    band.zone = zone.data();
    band.cellSize = 100.0;
    layer.head = head.data();
    layer.headOld = headOld.data();
    layer.headPrev = headPrev.data();
    layer.headIter = headIter.data();
    layer.top = top.data();
    layer.thickness = thickness.data();
    layer.kx = kx.data();
    layer.ky = ky.data();
    layer.storage = layer.storageTop = storage.data();
    layer.fixHead = fixHead.data();
    layer.fixFlux = fixFlux.data();
    layer.tx = tx.data();
    layer.ty = ty.data();
    // Needs the pointers and the conductivities set above, and fills tx and ty before the first
    // sweep.
    kalmo::ComputeTransmissivities(band, layer);
    // One work area per thread, sized by the thread limit at construction.
    work.resize(static_cast<size_t>(kalmo::LineSolverWorkSize(kSide)) * omp_get_max_threads());
  }
};

void BM_SorSweep(benchmark::State& state) {
  omp_set_num_threads(static_cast<int>(state.range(0)));
  Layer l;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kalmo::SorSweep(l.band, l.layer, {1.0, 3600.0, 1.5}, l.scratch.data()));
  }
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(kCells), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LineSolverSweep(benchmark::State& state) {
  // The thread count has to be set before the Layer is built, or its work array would not match
  // the number of threads passed to the sweep.
  omp_set_num_threads(static_cast<int>(state.range(0)));
  Layer l;
  long guarded = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        kalmo::LineSolverSweep(l.band, l.layer, 3600.0, l.work.data(), omp_get_max_threads(), guarded));
  }
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(kCells), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// Rates use wall time, because the default CPU time of the main thread would leave out the work of
// the other threads.
BENCHMARK(BM_SorSweep)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineSolverSweep)->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// Cells per second of a 4000 x 4000 binary grid brought onto the processes of a run: read by
// every process itself (its band and halo rows) with the halo exchange, read by rank 0 and
// dealt out (scatter and halo exchange), and, as yardsticks, the file read once by one
// process into a buffer and into a new grid matrix. Run under mpirun; every process times each iteration and the
// slowest counts.
#include <benchmark/benchmark.h>
#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/domain_decomposition.h"
#include "framework/modelobject.h"
#include "support/run_benchmarks.h"

namespace {

constexpr int kSide = 4000;
constexpr int kIterations = 5;

// A decomposed model grid of kSide x kSide cells, all in the domain, and its grid file.
struct DecomposedGrid {
  DecomposedGrid() {
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    long id = rank == 0 ? static_cast<long>(::getpid()) : 0;
    MPI_Bcast(&id, 1, MPI_LONG, 0, MPI_COMM_WORLD);
    directory = std::filesystem::path("/tmp") / ("kalmo_grid_read_bench_" + std::to_string(id));
    if (rank == 0) std::filesystem::create_directories(directory);
    MPI_Barrier(MPI_COMM_WORLD);
    log = std::make_unique<kalmo::DiagnosticsLog>(File("diag.xml"), kalmo::kFatal);
    log->SetConsole(&console);
    setup = std::make_unique<kalmo::modelobject>(log.get(), File("run.ctl"), 0, false, false, false, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, 0, nullptr);
    setup->gridTable = &table;
    setup->ncols = setup->nrows = kSide;
    setup->xllcorner = 1000;
    setup->yllcorner = 2000;
    setup->cellsize = 100;
    setup->nodata = -9999;
    if (rank == 0) {
      zone = setup->matrix(1, kSide, 1, kSide, kSide);
      elevation = setup->matrix(1, kSide, 1, kSide, kSide);
      for (int r = 1; r <= kSide; ++r) {
        for (int c = 1; c <= kSide; ++c) {
          zone[r][c] = 1;
          elevation[r][c] = (r * 7 + c * 13) % 1000 / 8.0;
        }
      }
      setup->RegisterGrid(1, "zone", zone, nullptr, 1, "zonegrid", 0, 1, kSide);
      setup->RegisterGrid(2, "dem", elevation, nullptr, 1, "elevation", 0, 1, kSide);
      setup->WriteGrid(GridFile(), elevation, false, true, false);
      std::ofstream(File("run.ctl")) << "[model_time]\n1\n";
    }
    MPI_Barrier(MPI_COMM_WORLD);
    kalmo::DecompositionOptions options;
    options.speedFileName = File("speed_" + std::to_string(rank) + ".dat");
    std::ofstream(options.speedFileName) << "1\n";
    int ownGrids = 0;
    kalmo::DecomposeDomain(*setup, decomposition, ownGrids, options);
    setup->haloSendList = &decomposition.haloSendList;
    setup->haloReceiveList = &decomposition.haloReceiveList;
  }
  ~DecomposedGrid() {
    decomposition.Release(*setup);
    if (zone) setup->FreeMatrix(zone, 1, kSide, 1, kSide, kSide);
    if (elevation) setup->FreeMatrix(elevation, 1, kSide, 1, kSide, kSide);
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) std::filesystem::remove_all(directory);
  }
  std::string File(const std::string& name) const { return (directory / name).string(); }
  std::string GridFile() const { return File("grid.bin"); }

  int rank = 0;
  std::filesystem::path directory;
  std::ostringstream console;
  std::unique_ptr<kalmo::DiagnosticsLog> log;
  kalmo::GridTable table;
  std::unique_ptr<kalmo::modelobject> setup;
  kalmo::DomainDecomposition decomposition;
  kalmo::GridMatrix zone = nullptr, elevation = nullptr;
};

std::unique_ptr<DecomposedGrid> grid;

DecomposedGrid& Grid() {
  if (!grid) grid = std::make_unique<DecomposedGrid>();
  return *grid;
}

// Runs one iteration on every process and reports the slowest process's time.
template <typename Work>
void TimeTogether(benchmark::State& state, Work work) {
  for (auto _ : state) {
    MPI_Barrier(MPI_COMM_WORLD);
    const double start = MPI_Wtime();
    work();
    double seconds = MPI_Wtime() - start;
    MPI_Allreduce(MPI_IN_PLACE, &seconds, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSide) * kSide);
}

// Every process reads its band and halo rows itself; the halo cells are then exchanged.
void ReadByEveryProcess(benchmark::State& state) {
  DecomposedGrid& d = Grid();
  kalmo::modelobject& m = *d.setup;
  TimeTogether(state, [&] {
    kalmo::GridMatrix g = nullptr;
    m.ReadGrid(d.GridFile(), g, 0, true, false, 0.0, false, false, false, true);
    m.FreeMatrix(g, std::max(1, m.firstRow - 1), std::min(kSide, m.lastRow + 1), 1, kSide, kSide);
  });
}

// Rank 0 reads the whole grid, scatters every process its cells, then the halo exchange.
void ReadByRankZeroAndScatter(benchmark::State& state) {
  DecomposedGrid& d = Grid();
  kalmo::modelobject& m = *d.setup;
  TimeTogether(state, [&] {
    kalmo::GridMatrix g = nullptr;
    m.ReadGrid(d.GridFile(), g, 0, true, false, 0.0, false, true, false, true);
    const bool whole = m.mpiRank == 0;
    m.FreeMatrix(g, whole ? 1 : std::max(1, m.firstRow - 1), whole ? kSide : std::min(kSide, m.lastRow + 1), 1, kSide,
                 kSide);
  });
}

// The yardstick: the whole file read once, by rank 0 alone.
void ReadFileOnceOnRankZero(benchmark::State& state) {
  DecomposedGrid& d = Grid();
  std::vector<char> buffer((static_cast<std::size_t>(kSide) * kSide + 12) * sizeof(double));
  TimeTogether(state, [&] {
    if (d.rank != 0) return;
    std::FILE* f = std::fopen(d.GridFile().c_str(), "rb");
    if (!f || std::fread(buffer.data(), 1, buffer.size(), f) != buffer.size()) state.SkipWithError("short read");
    if (f) std::fclose(f);
  });
}

// The same into a new grid matrix, as a reader hands it over: the pages of a fresh matrix
// cost their first touch.
void ReadFileOnceIntoNewGridOnRankZero(benchmark::State& state) {
  DecomposedGrid& d = Grid();
  kalmo::modelobject& m = *d.setup;
  TimeTogether(state, [&] {
    if (d.rank != 0) return;
    kalmo::GridMatrix g = m.matrix(1, kSide, 1, kSide, kSide);
    std::FILE* f = std::fopen(d.GridFile().c_str(), "rb");
    bool complete = f && std::fseek(f, 12 * sizeof(double), SEEK_SET) == 0;
    for (int r = 1; r <= kSide && complete; ++r) complete = std::fread(g[r] + 1, sizeof(double), kSide, f) == kSide;
    if (!complete) state.SkipWithError("short read");
    if (f) std::fclose(f);
    m.FreeMatrix(g, 1, kSide, 1, kSide, kSide);
  });
}

// A fixed number of iterations: every process must take part in every collective call.
BENCHMARK(ReadFileOnceOnRankZero)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReadFileOnceIntoNewGridOnRankZero)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReadByEveryProcess)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReadByRankZeroAndScatter)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  // Only rank 0 writes a report file.
  std::vector<char*> arguments(argv, argv + argc);
  if (rank != 0) {
    arguments.erase(std::remove_if(arguments.begin() + 1, arguments.end(),
                                   [](const char* a) { return std::string(a).rfind("--benchmark_out", 0) == 0; }),
                    arguments.end());
  }
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  const int code = kalmo::bench::RunBenchmarksOnEveryProcess();
  benchmark::Shutdown();
  grid.reset();
  MPI_Finalize();
  return code;
}

// The whole model at the scale of a large basin: the bench basin (bench/support/
// make_bench_basin.py, the example's full set-up) at 1000 x 1000 cells of 100 m with 10 soil
// layers, 24 hourly steps from 7 h on 2 May (the first rain event) at 8 processes x 1 thread,
// and what a year of such a basin would take on 8 cores: microseconds per cell-step and the
// projected hours for 10^6 cells x 8760 steps. Release build, in the build folder:
//
//   OMP_NUM_THREADS=1 mpirun -np 8 bench/basin_scale_bench --benchmark_filter=BM_BasinScale
//
// "--steps=N" times N steps instead of 24, "--size=N" a basin of N x N cells. The set-up
// (the generator's Python and the model's reading of the grids) is timed apart (setup_s) and
// is not in the projection. BM_BasinScale refuses to run at other than 8 processes, as its
// projection is for 8 cores.
//
// The program's first benchmark, BM_SmallBasinSetUp, writes and sets up a basin of 20 x 20
// cells and times one step at any process count: the test suite's smoke run of the program,
// which checks its set-up without the large basin's minutes.
#include <benchmark/benchmark.h>
#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/bench_basin_run.h"
#include "support/run_benchmarks.h"

namespace {

using kalmo::bench::BenchBasinRun;
using kalmo::bench::Processes;

constexpr int kProcesses = 8;
// The projection: a basin of a million cells over a year of hourly steps.
constexpr double kProjectedCells = 1e6;
constexpr double kProjectedSteps = 8760;

kalmo::bench::SharedBasinRun largeRun({.size = 1000, .layers = 10, .groundwaterTolerance = {}, .speedValues = {}},
                                      "basin_scale_bench");
int largeSteps = 24;
// The projected hours when BM_BasinScale measured them, negative otherwise.
double projectedHours = -1;
double usPerCellStep = -1;

// Steps `steps` times; the slowest process's seconds summed, or negative once the data ended.
double TimeSteps(benchmark::State& state, BenchBasinRun& run) {
  double seconds = 0;
  for (auto _ : state) {
    const double step = run.TimedStep();
    if (step < 0) {
      state.SkipWithError("the data ended");
      return -1;
    }
    state.SetIterationTime(step);
    seconds += step;
  }
  return seconds;
}

void BM_SmallBasinSetUp(benchmark::State& state) {
  kalmo::bench::SharedBasinRun small({.size = 20, .layers = 10, .groundwaterTolerance = {}, .speedValues = {}},
                                     "basin_scale_bench");
  BenchBasinRun* run = small.Get(state);
  if (!run) return;
  const double seconds = TimeSteps(state, *run);
  if (seconds >= 0) {
    state.counters["us_per_cell_step"] =
        1e6 * seconds / (static_cast<double>(state.iterations()) * static_cast<double>(run->BasinCells()));
  }
  small.Reset();
}

void BM_BasinScale(benchmark::State& state) {
  if (Processes() != kProcesses) {
    state.SkipWithError("the projection is for 8 cores: start it as OMP_NUM_THREADS=1 mpirun -np 8 ...");
    return;
  }
  // One thread a process: 8 processes on the 8 cores.
  const int threadsBefore = omp_get_max_threads();
  omp_set_num_threads(1);
  const auto start = std::chrono::steady_clock::now();
  BenchBasinRun* shared = largeRun.Get(state);
  const double setupSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (shared) {
    BenchBasinRun& run = *shared;
    const double busyBefore = run.BusySeconds(), cpuBefore = run.CpuSeconds();
    const double processCpuBefore = run.ProcessCpuSeconds();
    const double seconds = TimeSteps(state, run);
    if (seconds >= 0) {
      const double steps = static_cast<double>(state.iterations());
      usPerCellStep = 1e6 * seconds / (steps * static_cast<double>(run.BasinCells()));
      projectedHours = usPerCellStep * 1e-6 * kProjectedCells * kProjectedSteps / 3600;
      state.counters["us_per_cell_step"] = usPerCellStep;
      state.counters["projected_hours"] = projectedHours;
      state.counters["cells"] = static_cast<double>(run.BasinCells());
      state.counters["processes"] = Processes();
      state.counters["setup_s"] = setupSeconds;
      kalmo::bench::ReportProcessFigures(state, run, steps, run.BusySeconds() - busyBefore,
                                         run.CpuSeconds() - cpuBefore, run.ProcessCpuSeconds() - processCpuBefore);
    }
  }
  omp_set_num_threads(threadsBefore);
}

// Takes "--steps=N" and "--size=N" out of the arguments.
void TakeArguments(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--steps=", 0) == 0) {
      largeSteps = std::max(1, std::atoi(argument.c_str() + 8));
    } else if (argument.rfind("--size=", 0) == 0) {
      largeRun.Basin().size = std::atoi(argument.c_str() + 7);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
}

}  // namespace

// Every process runs the benchmarks (the steps hold collectives); rank 0 alone reports. A run
// that could not be set up fails the program.
int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  TakeArguments(argc, argv);
  // The smoke run's: first, one step.
  benchmark::RegisterBenchmark("BM_SmallBasinSetUp", BM_SmallBasinSetUp)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("BM_BasinScale", BM_BasinScale)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(largeSteps);
  benchmark::Initialize(&argc, argv);
  // An argument left over is one this program does not know ("--steps 8" for "--steps=8"):
  // running the defaults instead would report figures of a run nobody asked for.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    MPI_Finalize();
    return 1;
  }
  const int code = kalmo::bench::RunBenchmarksOnEveryProcess();
  largeRun.Reset();
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if (rank == 0 && projectedHours >= 0) {
    std::printf("%.3f us per cell-step at %d processes: 10^6 cells x 8760 steps take %.1f h on %d cores\n",
                usPerCellStep, kProcesses, projectedHours, kProcesses);
  }
  benchmark::Shutdown();
  MPI_Finalize();
  return code;
}

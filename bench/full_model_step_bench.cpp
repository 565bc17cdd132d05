// One hourly step of the whole model on the example basin's full set-up scaled up to 500 x 500
// cells of 100 m with 10 soil layers ("--size=N" for N x N; bench/support/make_bench_basin.py
// writes it, with the output of the example's long runs: no grid every step):
// meteorological interpolation with precipitation correction, radiation correction,
// evapotranspiration with a second vegetation layer, interception with snow on the canopy, snow
// as layers on the soil, the soil model with heat transfer, silting-up, surface routing,
// groundwater flow, irrigation, discharge routing and data assimilation. Groundwater iterates to
// the example's tolerance (1e-5 m); "--groundwater-tolerance=1e-4" times a lighter iteration,
// "--groundwater-tolerance=1e-12" one run out. The run starts at 6 h on 2 May, just before the
// first rain, is set up once per program and steps on from benchmark to benchmark; every
// iteration is one step of ModellApplication::RunTimeStep, timed on every process and reported
// (rank 0) as the slowest process's time, in microseconds per cell-step of the basin's cells.
//
// The figures (Release build, in the build folder), each over the same 24 steps (2 May, 7 h to
// 6 h of 3 May, the first rain event), with F=--benchmark_filter=BM_FullModelStep/:
//   1 process x 1 thread:    OMP_NUM_THREADS=1 bench/full_model_step_bench --steps=24 $F
//   the same, light groundwater: ... --steps=24 --groundwater-tolerance=1e-4 $F
//   1 process x 4 threads:   OMP_NUM_THREADS=4 bench/full_model_step_bench --steps=24 $F
//   4 processes x 1 thread:  OMP_NUM_THREADS=1 mpirun -np 4 bench/full_model_step_bench --steps=24 $F
// Parallel efficiency on 4 processes: us_per_cell_step of 1 x 1 / (4 x us_per_cell_step of 4 x 1).
// bench/support/process_scaling.py runs BM_FullModelStep at 1, 2 and 4 processes x 1 thread in
// one sitting and reports for each the wall and CPU time per cell-step, the efficiency against
// the sitting's 1-process figure and cpu_balance_efficiency:
//   bench/support/process_scaling.py build-bench/bench/full_model_step_bench -- --steps=24
// cpu_us_per_column_step is the CPU time of every process in the steps (getrusage, the polling
// inside MPI waits included), summed, per soil column (cell) and step: the same work at any
// process count, so its growth over the 1-process figure is what the split costs in CPU.
// BM_FullModelStepThreads/4 alternates 1 and 4 threads over the next 2 x 24 steps of one run and
// gives the efficiency of the threads directly. Without --steps every benchmark runs one step
// (after one warm-up step), which keeps the smoke run short.
//
// The split among the processes: the basin holds one "MpiSpeedFactor.dat" of 1, so the cells
// are dealt out in equal shares. "--speed-values=V0,V1,..." (one value for every process, or
// one per process in rank order) gives each process a folder of its own in the basin, with
// links to the basin's files and its own "MpiSpeedFactor.dat" holding its value: a relative
// run time, a larger value a smaller share. "auto" writes no file, so that the process times a
// piece of work at the start (seconds, not to be mixed with values of 1 or so: give "auto" to
// all processes or none). BM_FullModelStep reports for every process k the cells of its band
// (cells_rk: the band's river-link cells included), the soil columns it computes
// (soil_columns_rk: the cells of the links it took instead of those in its band) and its own
// work per step: busy_ms_rk, the step less its time inside blocking MPI calls, and cpu_ms_rk,
// its CPU time less the CPU time it polled away inside them. On a shared machine only the CPU
// time holds: a process that others push off its core is busy longer for the same work. Of
// the CPU times, cpu_imbalance is the busiest process's over the mean and
// cpu_balance_efficiency the sum over (processes x the busiest): the efficiency the split's
// load alone would allow.
//
// The soil columns follow the shares; every other sub-model works on the cells of the band.
// Process 0 takes the river links and with them a third of its columns from other bands, so
// its band is small and its cost per column (cpu_us_per_column_rk) lower than the others':
// such per-column costs are no speed values for this basin. Given as speed values they hand
// process 0 more columns, whose band cells bring their own work, and the soil model, three
// quarters of the step and balanced by equal shares, is then the unbalanced part (see README).
#include <benchmark/benchmark.h>
#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "support/bench_basin_run.h"
#include "support/run_benchmarks.h"

namespace {

using kalmo::bench::BenchBasinRun;
using kalmo::bench::Processes;

// The basin, with the options of the command line; set up on first use and shared by the
// benchmarks; main ends it before MPI does.
kalmo::bench::SharedBasinRun sharedRun({}, "full_model_step_bench");
kalmo::bench::BenchBasin& basin = sharedRun.Basin();

BenchBasinRun* Run(benchmark::State& state) { return sharedRun.Get(state); }

// Steps with the threads of the environment on every process.
void BM_FullModelStep(benchmark::State& state) {
  BenchBasinRun* shared = Run(state);
  if (!shared) return;
  BenchBasinRun& run = *shared;
  double seconds = 0;
  const double busyBefore = run.BusySeconds();
  const double cpuBefore = run.CpuSeconds();
  const double processCpuBefore = run.ProcessCpuSeconds();
  for (auto _ : state) {
    const double step = run.TimedStep();
    if (step < 0) {
      state.SkipWithError("the data ended");
      break;
    }
    state.SetIterationTime(step);
    seconds += step;
  }
  const double cellSteps = static_cast<double>(state.iterations()) * static_cast<double>(run.BasinCells());
  state.SetItemsProcessed(state.iterations() * run.BasinCells());
  state.counters["us_per_cell_step"] = 1e6 * seconds / cellSteps;
  state.counters["cells"] = static_cast<double>(run.BasinCells());
  state.counters["processes"] = Processes();
  state.counters["threads"] = omp_get_max_threads();
  // Without the option the basin keeps the example's tolerance.
  state.counters["gw_tolerance"] = basin.groundwaterTolerance.empty() ? 1e-5 : std::atof(basin.groundwaterTolerance.c_str());
  kalmo::bench::ReportProcessFigures(state, run, static_cast<double>(state.iterations()), run.BusySeconds() - busyBefore,
                                     run.CpuSeconds() - cpuBefore, run.ProcessCpuSeconds() - processCpuBefore);
}

// Steps with one thread and with `threads` threads alternately on the same run, so that a
// change of load on the machine touches both alike: microseconds per cell-step of each and
// the efficiency t(1) / (threads x t(threads)).
void BM_FullModelStepThreads(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  BenchBasinRun* shared = Run(state);
  if (!shared) return;
  BenchBasinRun& run = *shared;
  const int before = omp_get_max_threads();
  double one = 0, many = 0;
  for (auto _ : state) {
    double both = 0;
    for (const int t : {1, threads}) {
      omp_set_num_threads(t);
      const double step = run.TimedStep();
      if (step < 0) {
        state.SkipWithError("the data ended");
        break;
      }
      (t == 1 ? one : many) += step;
      both += step;
    }
    state.SetIterationTime(both);
  }
  omp_set_num_threads(before);
  const double cellSteps = static_cast<double>(state.iterations()) * static_cast<double>(run.BasinCells());
  state.counters["us_per_cell_step_1"] = 1e6 * one / cellSteps;
  state.counters["us_per_cell_step_n"] = 1e6 * many / cellSteps;
  state.counters["efficiency"] = one / (threads * many);
}

// Steps per benchmark from "--steps=N" (taken out of the arguments), 1 without it: the same
// steps of the run for every layout of processes and threads, and a short smoke run. Also
// takes out "--size=N" (rows and columns of the basin, 500 without it; the generator refuses
// fewer than 10), "--groundwater-tolerance=M" and "--speed-values=V0,V1,...".
int TakeStepsArgument(int& argc, char** argv) {
  int steps = 1;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--steps=", 0) == 0) {
      steps = std::max(1, std::atoi(argument.c_str() + 8));
    } else if (argument.rfind("--size=", 0) == 0) {
      basin.size = std::atoi(argument.c_str() + 7);
    } else if (argument.rfind("--groundwater-tolerance=", 0) == 0) {
      basin.groundwaterTolerance = argument.substr(24);
      if (!(std::atof(basin.groundwaterTolerance.c_str()) > 0)) basin.groundwaterTolerance.clear();
    } else if (argument.rfind("--speed-values=", 0) == 0) {
      std::istringstream list(argument.substr(15));
      for (std::string value; std::getline(list, value, ',');) basin.speedValues.push_back(value);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return steps;
}

void RegisterBenchmarks(int steps) {
  // Each iteration is one step.
  benchmark::RegisterBenchmark("BM_FullModelStep", BM_FullModelStep)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(steps);
  // Each iteration is two steps, one with 1 thread and one with 4.
  benchmark::RegisterBenchmark("BM_FullModelStepThreads", BM_FullModelStepThreads)
      ->Arg(4)
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(steps);
}

}  // namespace

// Every process runs the benchmarks (the steps hold collectives); rank 0 alone reports. The
// shared run ends (a collective too) before MPI does. A run that could not be set up fails
// the program.
int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  RegisterBenchmarks(TakeStepsArgument(argc, argv));
  benchmark::Initialize(&argc, argv);
  // An argument left over is one this program does not know ("--steps 8" for "--steps=8"):
  // running the defaults instead would report figures of a run nobody asked for.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    MPI_Finalize();
    return 1;
  }
  const int code = kalmo::bench::RunBenchmarksOnEveryProcess();
  sharedRun.Reset();
  benchmark::Shutdown();
  MPI_Finalize();
  return code;
}

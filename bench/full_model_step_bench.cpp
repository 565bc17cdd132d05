// One hourly step of the whole model on the example basin's full set-up scaled up to 500 x 500
// cells of 100 m with 10 soil layers (bench/support/make_bench_basin.py writes it):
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
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/defaultini.h"
#include "app/modell_application.h"
#include "framework/diagnostics_log.h"
#include "support/mpi_wait_clock.h"
#include "support/run_benchmarks.h"

namespace {

constexpr int kSize = 500;
constexpr int kLayers = 10;
// The groundwater iteration's tolerance in m, empty for the example's.
std::string groundwaterTolerance;
// The processes' speed values from --speed-values, empty for the basin's one file.
std::vector<std::string> speedValues;

// Cells of the basin: those of the sub-basin grid that are not nodata.
std::int64_t CountBasinCells(const std::string& zoneGrid) {
  std::ifstream in(zoneGrid);
  std::string line, word;
  double nodata = -9999;
  for (int i = 0; i < 6 && std::getline(in, line); ++i) {
    std::istringstream header(line);
    header >> word;
    if (word == "nodata_value" || word == "NODATA_value") header >> nodata;
  }
  std::int64_t cells = 0;
  double value = 0;
  while (in >> value) cells += value != nodata;
  return cells;
}

// Reports of the processes other than rank 0 go nowhere.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

// The model run of the benchmarks: the basin written to a scratch folder by rank 0, the
// application set up in it on every process; the folder goes with the program.
class BenchRun {
 public:
  BenchRun() : quiet(&nothing) {
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    long id = getpid();
    MPI_Bcast(&id, 1, MPI_LONG, 0, MPI_COMM_WORLD);
    dir = (std::filesystem::temp_directory_path() / ("kalmo_full_model_step_bench_" + std::to_string(id))).string();
    int written = 0;
    if (rank == 0) {
      const std::string command = std::string(KALMO_PYTHON) + " " + KALMO_BENCH_BASIN_SCRIPT + " " + dir + " --size " +
                                  std::to_string(kSize) + " --layers " + std::to_string(kLayers) +
                                  (groundwaterTolerance.empty() ? "" : " --groundwater-tolerance " + groundwaterTolerance);
      written = std::system(command.c_str()) == 0 ? 1 : 0;
      basinCells = written ? CountBasinCells(dir + "/grids/subbasins.asc") : 0;
    }
    MPI_Bcast(&written, 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (!written) throw std::runtime_error("the benchmark basin could not be written");
    MPI_Bcast(&basinCells, 1, MPI_INT64_T, 0, MPI_COMM_WORLD);
    if (!speedValues.empty()) {
      int size = 1;
      MPI_Comm_size(MPI_COMM_WORLD, &size);
      if (speedValues.size() != 1 && static_cast<int>(speedValues.size()) != size) {
        throw std::runtime_error("--speed-values needs one value or one per process");
      }
    }
    before = std::filesystem::current_path();
    std::filesystem::current_path(speedValues.empty() ? dir : ProcessFolder());
    log = std::make_unique<kalmo::DiagnosticsLog>("output/bench.xml", 2);
    log->SetConsole(&quiet);
    // In folders of their own the processes name the basin's control file, so that the
    // compiled control file rank 0 writes beside it is the one they read.
    std::string program = "kalmo", control = speedValues.empty() ? "example.ctl" : dir + "/example.ctl";
    char* argv[] = {program.data(), control.data(), nullptr};
    try {
      app = std::make_unique<kalmo::ModellApplication>(log.get(), 2, argv, 1);
      // The first step reads and sets up what the later ones reuse.
      app->RunTimeStep();
    } catch (...) {
      std::filesystem::current_path(before);
      throw;
    }
  }
  ~BenchRun() {
    app->ClearMemory();
    app.reset();
    log.reset();
    std::filesystem::current_path(before);
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) std::filesystem::remove_all(dir);
  }
  BenchRun(const BenchRun&) = delete;
  BenchRun& operator=(const BenchRun&) = delete;

  // One step started together on every process; the slowest process's time in seconds
  // (on every process), or a negative value once the data have ended.
  double TimedStep() {
    if (ended) return -1;
    MPI_Barrier(MPI_COMM_WORLD);
    const double waitedBefore = kalmo::bench::MpiWaitSeconds();
    const double cpuBefore = kalmo::bench::ProcessCpuSeconds() - kalmo::bench::MpiCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    ended = !app->RunTimeStep();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    busySeconds += seconds - (kalmo::bench::MpiWaitSeconds() - waitedBefore);
    cpuSeconds += kalmo::bench::ProcessCpuSeconds() - kalmo::bench::MpiCpuSeconds() - cpuBefore;
    MPI_Allreduce(MPI_IN_PLACE, &seconds, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return seconds;
  }
  std::int64_t BasinCells() const { return basinCells; }
  // This process's cells.
  std::int64_t OwnCells() const { return app->GetSetup()->cellCountsPerProcess->at(static_cast<std::size_t>(rank)); }
  // The soil columns this process computes: the cells of a river link go to the process that
  // took the link, wherever they lie.
  std::int64_t OwnSoilColumns() const {
    std::int64_t columns = OwnCells();
    for (const auto& link : app->GetSetup()->decomposition.riverLinks) {
      for (const kalmo::RiverLinkCell& cell : link->GetCells()) {
        columns += (cell.linkOwner == rank) - (cell.bandOwner == rank);
      }
    }
    return columns;
  }
  // This process's own work in the steps timed so far: each step less its time inside
  // blocking MPI calls.
  double BusySeconds() const { return busySeconds; }
  // The same in CPU time: the process's CPU time in the steps less what it used inside
  // blocking MPI calls. Time the process lost to others on the machine is not in it.
  double CpuSeconds() const { return cpuSeconds; }

 private:
  // rank_<k> in the basin: links to the basin's files and this process's own speed file (none
  // for "auto"). The basin's files stay where they are, so the output goes where it did.
  std::string ProcessFolder() const {
    const std::filesystem::path own = std::filesystem::path(dir) / ("rank_" + std::to_string(rank));
    std::filesystem::create_directory(own);
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name == "MpiSpeedFactor.dat" || name.rfind("rank_", 0) == 0) continue;
      std::filesystem::create_symlink(entry.path(), own / name);
    }
    const std::string& value = speedValues[speedValues.size() == 1 ? 0 : static_cast<std::size_t>(rank)];
    if (value != "auto") std::ofstream(own / "MpiSpeedFactor.dat") << value << "\n";
    return own.string();
  }

  int rank = 0;
  bool ended = false;
  double busySeconds = 0;
  double cpuSeconds = 0;
  std::int64_t basinCells = 0;
  std::string dir;
  std::filesystem::path before;
  NullBuffer nothing;
  std::ostream quiet;
  std::unique_ptr<kalmo::DiagnosticsLog> log;
  std::unique_ptr<kalmo::ModellApplication> app;
};

int Processes() {
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  return size;
}

// Set up on first use and shared by the benchmarks; main ends it before MPI does.
std::unique_ptr<BenchRun> sharedRun;

// A set-up that failed on this process: alone, the benchmark is skipped with the reason (and the
// program ends with a non-zero code); with others, which may wait for it in a collective call,
// the whole run is aborted.
void SetupFailed(benchmark::State& state, const std::string& reason) {
  if (Processes() > 1) {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    std::fprintf(stderr, "full_model_step_bench: the set-up failed on process %d: %s\n", rank, reason.c_str());
    std::fflush(stderr);
    MPI_Abort(MPI_COMM_WORLD, 1);
  }
  state.SkipWithError(reason.c_str());
}

// Null (and the benchmark skipped with the reason) when the run cannot be set up.
BenchRun* Run(benchmark::State& state) {
  static bool failed = false;
  if (!sharedRun && !failed) {
    try {
      sharedRun = std::make_unique<BenchRun>();
    } catch (const std::exception& e) {
      failed = true;
      SetupFailed(state, e.what());
    } catch (int code) {
      failed = true;
      SetupFailed(state, "the model set-up ended with code " + std::to_string(code));
    }
  } else if (failed) {
    state.SkipWithError("the run could not be set up");
  }
  return sharedRun.get();
}

// Steps with the threads of the environment on every process.
void BM_FullModelStep(benchmark::State& state) {
  BenchRun* shared = Run(state);
  if (!shared) return;
  BenchRun& run = *shared;
  double seconds = 0;
  const double busyBefore = run.BusySeconds();
  const double cpuBefore = run.CpuSeconds();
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
  state.counters["gw_tolerance"] = groundwaterTolerance.empty() ? 1e-5 : std::atof(groundwaterTolerance.c_str());
  // Every process's cells and own work, gathered on rank 0, which reports.
  const int processes = Processes();
  constexpr int kFigures = 4;
  const double own[kFigures] = {static_cast<double>(run.OwnCells()), run.BusySeconds() - busyBefore,
                                static_cast<double>(run.OwnSoilColumns()), run.CpuSeconds() - cpuBefore};
  std::vector<double> all(kFigures * static_cast<std::size_t>(processes));
  MPI_Gather(own, kFigures, MPI_DOUBLE, all.data(), kFigures, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  const double steps = std::max<double>(1, static_cast<double>(state.iterations()));
  double cpuSum = 0, cpuMax = 0;
  for (int k = 0; k < processes; ++k) {
    const double* figures = all.data() + kFigures * k;
    const double busy = figures[1], columns = figures[2], cpu = figures[3];
    const std::string suffix = "_r" + std::to_string(k);
    state.counters["cells" + suffix] = figures[0];
    state.counters["soil_columns" + suffix] = columns;
    state.counters["busy_ms" + suffix] = 1e3 * busy / steps;
    state.counters["busy_us_per_column" + suffix] = columns > 0 ? 1e6 * busy / (steps * columns) : 0;
    state.counters["cpu_ms" + suffix] = 1e3 * cpu / steps;
    state.counters["cpu_us_per_column" + suffix] = columns > 0 ? 1e6 * cpu / (steps * columns) : 0;
    cpuSum += cpu;
    cpuMax = std::max(cpuMax, cpu);
  }
  // How evenly the split loads the processes by their own CPU work: the busiest process's over
  // the mean, and the efficiency that load alone allows, sum / (processes x busiest).
  if (cpuMax > 0) {
    state.counters["cpu_imbalance"] = cpuMax * processes / cpuSum;
    state.counters["cpu_balance_efficiency"] = cpuSum / (processes * cpuMax);
  }
}

// Steps with one thread and with `threads` threads alternately on the same run, so that a
// change of load on the machine touches both alike: microseconds per cell-step of each and
// the efficiency t(1) / (threads x t(threads)).
void BM_FullModelStepThreads(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  BenchRun* shared = Run(state);
  if (!shared) return;
  BenchRun& run = *shared;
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
// takes out "--groundwater-tolerance=M" and "--speed-values=V0,V1,...".
int TakeStepsArgument(int& argc, char** argv) {
  int steps = 1;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--steps=", 0) == 0) {
      steps = std::max(1, std::atoi(argument.c_str() + 8));
    } else if (argument.rfind("--groundwater-tolerance=", 0) == 0) {
      groundwaterTolerance = argument.substr(24);
      if (!(std::atof(groundwaterTolerance.c_str()) > 0)) groundwaterTolerance.clear();
    } else if (argument.rfind("--speed-values=", 0) == 0) {
      std::istringstream list(argument.substr(15));
      for (std::string value; std::getline(list, value, ',');) speedValues.push_back(value);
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
  const int code = kalmo::bench::RunBenchmarksOnEveryProcess();
  sharedRun.reset();
  benchmark::Shutdown();
  MPI_Finalize();
  return code;
}

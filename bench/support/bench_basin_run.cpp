#include "bench_basin_run.h"

#include <mpi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/defaultini.h"
#include "app/modell_application.h"
#include "framework/diagnostics_log.h"
#include "mpi_wait_clock.h"

namespace kalmo::bench {

namespace {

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

}  // namespace

int Processes() {
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  return size;
}

BenchBasinRun::BenchBasinRun(const BenchBasin& basin) : basin(basin), quiet(std::make_unique<std::ostream>(&nothing)) {
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  long id = getpid();
  MPI_Bcast(&id, 1, MPI_LONG, 0, MPI_COMM_WORLD);
  // Every process asks for the scratch folder alike, so that a bad TMPDIR fails them all.
  std::error_code error;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) throw std::runtime_error("no folder for the benchmark basin: " + error.message());
  dir = (temp / ("kalmo_bench_basin_" + std::to_string(id))).string();
  if (!basin.speedValues.empty() && basin.speedValues.size() != 1 &&
      static_cast<int>(basin.speedValues.size()) != Processes()) {
    throw std::runtime_error("--speed-values needs one value or one per process");
  }
  int written = 0;
  if (rank == 0) {
    const std::string command =
        std::string(KALMO_PYTHON) + " " + KALMO_BENCH_BASIN_SCRIPT + " " + dir + " --size " +
        std::to_string(basin.size) + " --layers " + std::to_string(basin.layers) +
        (basin.groundwaterTolerance.empty() ? "" : " --groundwater-tolerance " + basin.groundwaterTolerance);
    written = std::system(command.c_str()) == 0 ? 1 : 0;
    basinCells = written ? CountBasinCells(dir + "/grids/subbasins.asc") : 0;
    if (!written) std::filesystem::remove_all(dir, error);
  }
  MPI_Bcast(&written, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if (!written) throw std::runtime_error("the benchmark basin could not be written into " + dir);
  MPI_Bcast(&basinCells, 1, MPI_INT64_T, 0, MPI_COMM_WORLD);
  before = std::filesystem::current_path();
  std::filesystem::current_path(basin.speedValues.empty() ? dir : ProcessFolder());
  log = std::make_unique<kalmo::DiagnosticsLog>("output/bench.xml", 2);
  log->SetConsole(quiet.get());
  // In folders of their own the processes name the basin's control file, so that the
  // compiled control file rank 0 writes beside it is the one they read.
  std::string program = "kalmo", control = basin.speedValues.empty() ? "example.ctl" : dir + "/example.ctl";
  char* argv[] = {program.data(), control.data(), nullptr};
  try {
    app = std::make_unique<kalmo::ModellApplication>(log.get(), 2, argv, 1);
    app->RunTimeStep();
  } catch (...) {
    std::filesystem::current_path(before);
    // Alone, nothing else reads the basin any more (with others the run is aborted).
    if (Processes() == 1) std::filesystem::remove_all(dir, error);
    throw;
  }
}

BenchBasinRun::~BenchBasinRun() {
  app->ClearMemory();
  app.reset();
  log.reset();
  std::filesystem::current_path(before);
  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == 0) std::filesystem::remove_all(dir);
}

double BenchBasinRun::TimedStep() {
  if (ended) return -1;
  MPI_Barrier(MPI_COMM_WORLD);
  const double waitedBefore = MpiWaitSeconds();
  const double processBefore = kalmo::bench::ProcessCpuSeconds();
  const double cpuBefore = processBefore - MpiCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  ended = !app->RunTimeStep();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double processAfter = kalmo::bench::ProcessCpuSeconds();
  busySeconds += seconds - (MpiWaitSeconds() - waitedBefore);
  cpuSeconds += processAfter - MpiCpuSeconds() - cpuBefore;
  processCpuSeconds += processAfter - processBefore;
  MPI_Allreduce(MPI_IN_PLACE, &seconds, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  return seconds;
}

std::int64_t BenchBasinRun::OwnCells() const {
  return app->GetSetup()->cellCountsPerProcess->at(static_cast<std::size_t>(rank));
}

std::int64_t BenchBasinRun::OwnSoilColumns() const {
  std::int64_t columns = OwnCells();
  for (const auto& link : app->GetSetup()->decomposition.riverLinks) {
    for (const kalmo::RiverLinkCell& cell : link->GetCells()) {
      columns += (cell.linkOwner == rank) - (cell.bandOwner == rank);
    }
  }
  return columns;
}

// rank_<k> in the basin: links to the basin's files and this process's own speed file (none for
// "auto"). The basin's files stay where they are, so the output goes where it did.
std::string BenchBasinRun::ProcessFolder() const {
  const std::filesystem::path own = std::filesystem::path(dir) / ("rank_" + std::to_string(rank));
  std::filesystem::create_directory(own);
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name == "MpiSpeedFactor.dat" || name.rfind("rank_", 0) == 0) continue;
    std::filesystem::create_symlink(entry.path(), own / name);
  }
  const std::vector<std::string>& values = basin.speedValues;
  const std::string& value = values[values.size() == 1 ? 0 : static_cast<std::size_t>(rank)];
  if (value != "auto") std::ofstream(own / "MpiSpeedFactor.dat") << value << "\n";
  return own.string();
}

namespace {

void SetupFailed(benchmark::State& state, const char* program, const std::string& reason) {
  if (Processes() > 1) {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    std::fprintf(stderr, "%s: the set-up failed on process %d: %s\n", program, rank, reason.c_str());
    std::fflush(stderr);
    MPI_Abort(MPI_COMM_WORLD, 1);
  }
  state.SkipWithError(reason.c_str());
}

}  // namespace

BenchBasinRun* SharedBasinRun::Get(benchmark::State& state) {
  if (run) return run.get();
  if (failed) {
    state.SkipWithError("the run could not be set up");
    return nullptr;
  }
  try {
    run = std::make_unique<BenchBasinRun>(basin);
  } catch (const std::exception& e) {
    failed = true;
    SetupFailed(state, program, e.what());
  } catch (int code) {
    failed = true;
    SetupFailed(state, program, "the model set-up ended with code " + std::to_string(code));
  }
  return run.get();
}

void ReportProcessFigures(benchmark::State& state, const BenchBasinRun& run, double steps, double busySeconds,
                          double cpuSeconds, double processCpuSeconds) {
  const int processes = Processes();
  constexpr int kFigures = 5;
  const double own[kFigures] = {static_cast<double>(run.OwnCells()), busySeconds,
                                static_cast<double>(run.OwnSoilColumns()), cpuSeconds, processCpuSeconds};
  std::vector<double> all(kFigures * static_cast<std::size_t>(processes));
  MPI_Gather(own, kFigures, MPI_DOUBLE, all.data(), kFigures, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  steps = std::max(1.0, steps);
  double cpuSum = 0, cpuMax = 0, processCpuSum = 0;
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
    processCpuSum += figures[4];
  }
  // What a column-step costs in CPU on all the processes together, the waits' polling included:
  // the same work at any process count, so its growth is what the split costs.
  state.counters["cpu_us_per_column_step"] = 1e6 * processCpuSum / (steps * static_cast<double>(run.BasinCells()));
  // How evenly the split loads the processes by their own CPU work: the busiest process's over
  // the mean, and the efficiency that load alone allows, sum / (processes x busiest).
  if (cpuMax > 0) {
    state.counters["cpu_imbalance"] = cpuMax * processes / cpuSum;
    state.counters["cpu_balance_efficiency"] = cpuSum / (processes * cpuMax);
  }
}

}  // namespace kalmo::bench

// One whole time step of a model run with the meteorological interpolation only: a basin of
// 1000 x 1000 cells of 100 m, 50 stations at different elevations, and six variables
// (temperature by inverse distance with an elevation regression fitted each step, the other
// five by inverse distance), each with its zonal statistics; result grids are not written.
// The run is set up once from files written into a scratch folder; each iteration is one
// step of ModellApplication::RunTimeStep.
#include <benchmark/benchmark.h>
#include <mpi.h>
#include <omp.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/modell_application.h"
#include "framework/diagnostics_log.h"

namespace {

constexpr int kSide = 1000;
constexpr int kStations = 50;
constexpr int kDays = 10;
constexpr double kCell = 100.0;
const char* const kVariables[] = {"temperature", "precipitation",    "wind_speed",
                                  "humidity",    "global_radiation", "sunshine_duration"};

double Elevation(int r, int c) {
  return 400.0 + 1.2 * r + 600.0 * std::pow(std::fabs(c - kSide / 2.0) / (kSide / 2.0), 1.5) +
         20.0 * std::sin(0.05 * c) * std::cos(0.04 * r);
}

void WriteGrid(const std::string& path, int kind) {
  std::ofstream out(path);
  out << "ncols " << kSide << "\nnrows " << kSide << "\nxllcorner 0\nyllcorner 0\ncellsize " << kCell
      << "\nnodata_value -9999\n";
  std::string line;
  char number[32];
  for (int r = 0; r < kSide; ++r) {
    line.clear();
    for (int c = 0; c < kSide; ++c) {
      double v = 1.0;
      if (kind == 0) v = 1 + (c >= kSide / 2) + 2 * (r >= kSide / 2);  // four zones
      if (kind == 1) v = Elevation(r, c);
      std::snprintf(number, sizeof number, c ? " %.1f" : "%.1f", v);
      line += number;
    }
    out << line << '\n';
  }
}

void WriteInputs(const std::string& dir) {
  namespace fs = std::filesystem;
  fs::create_directories(dir + "/grids");
  fs::create_directories(dir + "/meteo");
  fs::create_directories(dir + "/output");
  WriteGrid(dir + "/grids/zones.asc", 0);
  WriteGrid(dir + "/grids/dem.asc", 1);
  WriteGrid(dir + "/grids/landuse.asc", 2);
  WriteGrid(dir + "/grids/soils.asc", 2);

  std::mt19937 random(7);
  std::uniform_real_distribution<double> position(0.0, kSide * kCell), unit(0.0, 1.0);
  std::vector<double> x(kStations), y(kStations), z(kStations);
  for (int s = 0; s < kStations; ++s) {
    x[s] = position(random);
    y[s] = position(random);
    z[s] = Elevation(kSide - 1 - static_cast<int>(y[s] / kCell), static_cast<int>(x[s] / kCell));
  }
  for (int v = 0; v < 6; ++v) {
    std::ofstream f(dir + "/meteo/" + kVariables[v] + ".dat");
    f << kVariables[v] << "\n";
    for (const std::vector<double>* row : {&z, &x, &y}) {
      f << "YY\tMM\tDD\tHH";
      for (double value : *row) f << "\t" << value;
      f << "\n";
    }
    f << "YY\tMM\tDD\tHH";
    for (int s = 0; s < kStations; ++s) f << "\ts" << s;
    f << "\n";
    for (int step = 0; step < kDays * 24; ++step) {
      f << "2020\t5\t" << 1 + step / 24 << "\t" << step % 24;
      for (int s = 0; s < kStations; ++s) {
        const double value =
            v == 0 ? 12.0 + 5.0 * std::sin(step * 0.26) - 0.0065 * (z[s] - 400.0) + unit(random) : 50.0 * unit(random);
        f << "\t" << std::round(value * 100.0) / 100.0;
      }
      f << "\n";
    }
  }

  std::ostringstream c;
  c << "[output_interval]\n1\n0\n1\n0\nInitialStateDirectory = grids/\nDefaultOutputDirectory = output/\n\n"
       "[output_list]\n1\n1\n[coordinates]\n47\n8.5\n15\n0\n[meteo_data_count]\n6\n[meteo_names]\n";
  for (const char* name : kVariables) c << name << "\n";
  c << "[model_time]\n0\n1\n5\n2020\n23\n"
    << kDays
    << "\n5\n2020\n[radiation_correction]\n0\n60\n[snow_model]\n0\n60\n"
       "[zone_grid]\nzones.asc\n[elevation_model]\ndem.asc\n[standard_grids]\n2\n"
       "landuse.asc landuse fillcode=1 readcode=1 writecode=0\nsoils.asc soil_types fillcode=1 readcode=1 writecode=0\n"
       "\n[region_transition_distance]\n500\n[variable_grids]\n1\nalbedo.asc albedo 2 0.2\n0\n0\n"
       "[landuse_table]\n1\n1 meadow 0.25 81 82 83 84 85 86 87 88 89 90 91 92 110 170 250 280 1 2 3 4 0.01 0.02 0.03 "
       "0.04 0.5 0.6 0.7 0.8 0.1 0.2 0.3 0.4 1.5 3.45\n"
       "[soil_table]\n1\n1 loam {\n  method = MultipleHorizons;\n  layers = 4;\n  ksat = 1e-5; theta_sat = 0.43; "
       "theta_res = 0.078;\n  alpha = 3.6; Par_n = 1.56; thickness = 0.1;\n}\n"
       "[irrigation]\n0\n[substance_transport]\n0\n";
  for (int v = 0; v < 6; ++v) {
    c << "[" << kVariables[v] << "]\n"
      << (v == 0 ? 11 : 1) << "\nmeteo/" << kVariables[v] << ".dat\n"
      << (v == 0 ? "0 3000 200 1 300" : "unused.reg") << "\n"
      << kVariables[v] << ".asc\n0\n1.0\n"
      << kVariables[v] << ".stat 2001\n9999\n2\n0.4\n500000\n0\n1\n-100\n-100\n1000\n1000\n0\n";
  }
  c << "[precipitation_correction]\n0\n0\n1\n0\n1\n0\n[RegionalSuperposition]\n0\n60\n";
  std::ofstream(dir + "/run.ctl") << c.str();
  std::ofstream(dir + "/MpiSpeedFactor.dat") << "1\n";
}

// Reports of the processes other than rank 0 go nowhere.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

// The model run of the benchmark: inputs written to a scratch folder, the application set
// up in it; the folder goes when the run does.
class BenchRun {
 public:
  BenchRun() : quiet(&nothing) {
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    long id = getpid();
    MPI_Bcast(&id, 1, MPI_LONG, 0, MPI_COMM_WORLD);
    dir = std::filesystem::temp_directory_path() / ("kalmo_model_step_bench_" + std::to_string(id));
    if (rank == 0) WriteInputs(dir);
    MPI_Barrier(MPI_COMM_WORLD);
    before = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    log = std::make_unique<kalmo::DiagnosticsLog>("output/bench.xml", 2);
    log->SetConsole(&quiet);
    std::string program = "kalmo", control = "run.ctl";
    char* argv[] = {program.data(), control.data(), nullptr};
    app = std::make_unique<kalmo::ModellApplication>(log.get(), 2, argv, 1);
  }
  ~BenchRun() {
    app->ClearMemory();
    app.reset();
    std::filesystem::current_path(before);
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) std::filesystem::remove_all(dir);
  }
  bool Step() { return app->RunTimeStep(); }

 private:
  int rank = 0;
  std::string dir;
  std::filesystem::path before;
  NullBuffer nothing;
  std::ostream quiet;
  std::unique_ptr<kalmo::DiagnosticsLog> log;
  std::unique_ptr<kalmo::ModellApplication> app;
};

void BM_ModelStepMeteorologyOnly(benchmark::State& state) {
  BenchRun run;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!run.Step()) {
      state.SkipWithError("the data ended");
      break;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSide) * kSide);
  state.counters["variables"] = 6;
  state.counters["ns_per_cell_step"] = 1e9 * seconds / (static_cast<double>(state.iterations()) * kSide * kSide);
}

// Steps with one thread and with `threads` threads, alternately on the same run, so that a
// change of load on the machine touches both alike: ns per cell-step of each and the
// efficiency t(1) / (threads x t(threads)).
void BM_ModelStepThreadEfficiency(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  BenchRun run;
  const int before = omp_get_max_threads();
  double one = 0, many = 0;
  for (auto _ : state) {
    for (const int t : {1, threads}) {
      omp_set_num_threads(t);
      const auto start = std::chrono::steady_clock::now();
      if (!run.Step()) state.SkipWithError("the data ended");
      (t == 1 ? one : many) += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  omp_set_num_threads(before);
  const double cellSteps = static_cast<double>(state.iterations()) * kSide * kSide;
  state.counters["ns_per_cell_step_1"] = 1e9 * one / cellSteps;
  state.counters["ns_per_cell_step_n"] = 1e9 * many / cellSteps;
  state.counters["efficiency"] = one / (threads * many);
}

// Each iteration is one step of all six variables; items are grid cells per step.
BENCHMARK(BM_ModelStepMeteorologyOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
// Each iteration is two steps, one with 1 thread and one with 4.
BENCHMARK(BM_ModelStepThreadEfficiency)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

// Cells per second of one interpolation step of a meteorological input: a 1000 x 1000 grid,
// 50 scattered stations, inverse-distance weighting with weight 2 within 50 km, limits and the
// zonal statistics, as the time loop calls it (one process).
#include <benchmark/benchmark.h>
#include <mpi.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "framework/modelobject.h"
#include "framework/statistics_registry.h"
#include "meteo/meteointerpol.h"

namespace {

// Builds a complete one-process setting for a meteorological input in a scratch folder, then times
// repeated calls of its interpolation on the same hour. StepDomain writes a station file and a
// control file, registers five in-memory grids in a shared grid table, and fills the settings that
// the input is constructed from. The settings hold pointers to the log, the table and the vectors
// of StepDomain, so these must outlive the input. InterpolationStep creates the domain before the
// timing loop, which keeps the set-up out of the measured time.
constexpr int kSide = 1000;
constexpr int kStations = 50;
constexpr double kCell = 100.0;

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// step needs the file.
void Write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }

class StepDomain {
 public:
  StepDomain() {
    // The process id in the folder name keeps benchmarks running at the same time apart.
    directory = std::filesystem::temp_directory_path() / ("kalmo_meteo_step_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    log = std::make_unique<kalmo::DiagnosticsLog>((directory / "diag.xml").string(), 2);
    log->SetConsole(&console);
    owner = std::make_unique<kalmo::modelobject>(log.get(), "", 0, false, false, false, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, 0, nullptr);
    owner->gridTable = &table;
    const char* names[5] = {"zones", "elevation", "RelCellArea", "CoordX", "CoordY"};
    for (int g = 0; g < 5; ++g) {
      kalmo::GridMatrix grid = owner->matrix(1, kSide, 1, kSide, kSide);
      for (int r = 1; r <= kSide; ++r) {
        for (int c = 1; c <= kSide; ++c) {
          // Row 1 is the northern edge, and coordinates are cell centres: cell (1, 1) lies at x =
          // 50, y = 99950, and cell (1000, 1) at y = 50.
          const double values[5] = {1.0, 200.0 + r + c, 1.0, (c - 0.5) * kCell, (kSide - r + 0.5) * kCell};
          grid[r][c] = values[g];
        }
      }
      grids.push_back(grid);
      owner->RegisterGrid(g + 1, std::string(names[g]) + ".asc", grid, nullptr, 1, names[g], 0, 1, kSide);
    }

    // The fixed seed repeats the same stations and values in each run, so timings stay comparable.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> position(0.0, kSide * kCell);
    std::uniform_real_distribution<double> value(-5.0, 25.0);
    std::ostringstream stations;
    stations << "stations of the benchmark\n";
    std::vector<double> x(kStations), y(kStations);
    for (int i = 0; i < kStations; ++i) {
      x[i] = position(random);
      y[i] = position(random);
    }
    // Three lines of the same layout come first: 500 for each station, then the x and then the y
    // coordinates.
    for (int line = 0; line < 3; ++line) {
      stations << "YY MM DD HH";
      for (int i = 0; i < kStations; ++i) stations << " " << (line == 0 ? 500.0 : line == 1 ? x[i] : y[i]);
      stations << "\n";
    }
    // The single data row is dated 2000-01-01, hour 0, the same moment as settings.start and the
    // timed call.
    stations << "names\n2000 1 1 0";
    for (int i = 0; i < kStations; ++i) stations << " " << value(random);
    stations << "\n";
    Write(directory / "stations.txt", stations.str());
    // The section name must match the name passed to the meteointerpol constructor. Adjacent
    // literals join, so the statistics file and 1001 share one line.
    Write(directory / "run.ctl.intern", "[temperature]\n1\n" + (directory / "stations.txt").string() +
                                            "\nr.dat\ntemperature.asc\n0\n1.0\nstat_temperature.txt "
                                            "1001\n9999\n2\n0.25\n50000\n0\n1\n-60\n-60\n60\n60\n0\n");

    // Rows count from 1, so the vector has one entry more than there are rows and entry 0 stays a
    // default placeholder.
    extents.assign(kSide + 1, kalmo::RowExtent{1, kSide});
    extents[0] = kalmo::RowExtent{};
    zones.resize(2);
    zones[1].zonenwert = 1;
    zoneRanks = {0, 1};
    kalmo::SubmodelContext& s = settings.context;
    s.log = log.get();
    s.controlFileName = (directory / "run.ctl.intern").string();
    s.gridTable = &table;
    s.ncols = s.nrows = kSide;
    s.cellsize = kCell;
    s.firstRow = 1;
    s.lastRow = kSide;
    s.rowExtents = &extents;
    s.zoneCount = 1;
    s.zoneTable = &zones;
    s.zoneRankTable = &zoneRanks;
    s.endYear = 2000;
    s.endMonth = 12;
    s.endDay = 31;
    // Kept as a member because the context stores its address, not a copy.
    outputDirectory = directory.string() + "/";
    s.outputDirectory = &outputDirectory;
    settings.registry = registry.Entries();
    settings.registrySize = registry.Capacity();
    settings.start = {2000, 1, 1, 0};
    int code = 0;
    input = std::make_unique<kalmo::meteointerpol>(code, settings, "temperature", table.FirstFreeIndex());
  }

  // The order matters: the input goes before the grids and log it was given, the matrices are
  // freed through owner while it still exists, and the folder is removed last.
  ~StepDomain() {
    input->DeleteModule();
    input.reset();
    for (kalmo::GridMatrix g : grids) owner->FreeMatrix(g, 1, kSide, 1, kSide, kSide);
    owner.reset();
    log.reset();
    std::filesystem::remove_all(directory);
  }

  std::filesystem::path directory;
  std::ostringstream console;
  std::unique_ptr<kalmo::DiagnosticsLog> log;
  std::unique_ptr<kalmo::modelobject> owner;
  kalmo::GridTable table;
  kalmo::StatisticsRegistry registry;
  std::vector<kalmo::GridMatrix> grids;
  std::vector<kalmo::RowExtent> extents;
  std::vector<kalmo::ZoneRecord> zones;
  std::vector<int> zoneRanks;
  kalmo::MeteoInputSettings settings;
  std::string outputDirectory;
  std::unique_ptr<kalmo::meteointerpol> input;
};

void InterpolationStep(benchmark::State& state) {
  StepDomain domain;
  for (auto _ : state) {
    domain.input->Interpolate(0, 1, 1, 2000);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSide) * kSide);
}

BENCHMARK(InterpolationStep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Cells per second of the interception step: the whole model on a 500 x 500 grid (one and
// two layers, and the snow canopy with its energy balance), and the per-cell kernels alone.
#include <benchmark/benchmark.h>
#include <mpi.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "evaporation/canopy_cell_state.h"
#include "evaporation/interception_kernels.h"
#include "evaporation/interception_model.h"
#include "framework/grid_table.h"
#include "framework/modelobject.h"
#include "tables/landuse_table_entry.h"
#include "tables/multilayer_landuse_entry.h"

namespace {

// Measures interception at two scales: a complete model stepped through the hours of a day, and
// single kernels fed with slowly varying input. For the model, Domain builds a synthetic run in a
// scratch directory: it registers the input grids by name, fills the tables, writes a control file
// and only then constructs the model, which is handed all of these. The kernel benchmarks need
// none of this and rebuild their small inputs in each iteration. Setup and teardown stay outside
// the timed loops.
constexpr int kSide = 500;

// The control text is positional, so the order of the lines matters. Methods 1 and 2 get only the
// base block, 22 adds ten grid entries and three values, and 31 passes both tests and gets four
// more grid entries after those.
std::string Section(int method) {
  std::ostringstream s;
  s << "[interception_model]\n1\n60\n"
    << method << "\ntf.asc\n0\ntf.sta 2001\nie.asc\n0\nie.sta 2001\nis.asc\n0\n"
    << "is.sta 2001\n0.2\n0\n";
  if (method > 20) {
    for (int i = 0; i < 10; ++i) s << "sc" << i << ".asc\n0\nsc" << i << ".sta 2001\n";
    s << "0.5\n0.05\n1.0\n";
  }
  if (method > 30) {
    for (int i = 0; i < 4; ++i) s << "ceb" << i << ".asc\n0\nceb" << i << ".sta 2001\n";
  }
  return s.str();
}

struct Domain {
  Domain(int method, int layers) : directory(std::filesystem::current_path() / "bench_interception") {
    std::filesystem::create_directories(directory);
    outputDirectory = directory.string() + "/";
    log = std::make_unique<kalmo::DiagnosticsLog>((directory / "diag.xml").string(), kalmo::kFatal);
    log->SetConsole(&console);
    // The registrar needs its log, table and grid size before the first Add, which allocates and
    // registers through it.
    registrar.log = log.get();
    registrar.gridTable = &table;
    registrar.ncols = registrar.nrows = kSide;
    registrar.nodata = -9999;
    Add("zonegrid", [](int, int) { return 1.0; });
    Add("[elevation_model]", [](int r, int c) { return 200.0 + (r * 7 + c * 3) % 1000; });
    for (int l = 1; l <= layers; ++l) {
      const std::string k = std::to_string(l);
      Add("landuse" + k, [](int r, int c) { return 1.0 + (r + c) % 2; });
      Add("leaf_area_index" + k, [](int r, int c) { return 1.0 + (r * c) % 5; });
      Add("vegetation_coverage_degree" + k, [](int r, int) { return 0.1 * (r % 10); });
      Add("RoughnessLength" + k, [](int, int c) { return 0.1 * (c % 5); });
      Add("SurfaceCanopyResistance" + k, [](int, int) { return 80.0; });
      Add("SurfaceIntercepResistance" + k, [](int, int) { return 40.0; });
    }
    // Starts at 0, unlike the loop above: with two layers the evaporation and transpiration grids
    // are numbered 0, 1 and 2, the land-use grids only 1 and 2.
    for (int l = 0; l <= layers; ++l) {
      const std::string k = std::to_string(l);
      Add("pot_transpiration" + k, [](int r, int) { return 0.05 * (r % 7); });
      Add("potential_InterceptionEvap" + k, [](int, int c) { return 0.07 * (c % 5); });
      Add("real_transpiration" + k, [](int, int) { return 0.0; });
    }
    Add("precipitation", [](int r, int c) { return 0.3 * ((r + c) % 9); });
    // Gives -8 to 7, so neighbouring cells fall on both sides of zero. The other patterns likewise
    // include dry cells, bare rows and, in every third row, no snow.
    Add("temperature", [](int r, int c) { return -8.0 + (r + 2 * c) % 16; });
    Add("AspectCorrectedGlobalRadiation", [](int r, int) { return 40.0 * (r % 12); });
    Add("wind_speed", [](int, int c) { return 0.5 * (c % 9); });
    Add("air_humidity", [](int r, int) { return 0.5 + 0.05 * (r % 10); });
    Add("cloudiness", [](int r, int c) { return 0.1 * ((r + c) % 10); });
    Add("albedo", [](int, int) { return 0.7; });
    Add("snow_storage_total", [](int r, int) { return r % 3 ? 10.0 : 0.0; });
    Add("surftemp", [](int, int) { return 268.0; });
    landuse.resize(3);
    landuse[2].IntercepCap = 0.3;
    multilayer.resize(2);
    multilayer[1].layerCount = layers;
    zones.assign(2, kalmo::ZoneRecord{});
    zones[1].zonenwert = 1;
    zones[1].rel = 1;
    // Indexed by zone code: the zone grid holds 1 everywhere, rank[1] is 1, and zones[1] is that
    // zone's record. Slot 0 is a placeholder in both tables.
    rank = {0, 1};
    extents.assign(kSide + 1, kalmo::RowExtent{1, kSide});

    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the model is constructed with its name.
    std::ofstream(directory / "run.ctl") << Section(method);
    kalmo::SubmodelContext c;
    c.log = log.get();
    c.controlFileName = (directory / "run.ctl").string();
    c.outputDirectory = &outputDirectory;
    c.logInterval = 0;
    c.ncols = c.nrows = kSide;
    c.cellsize = 100;
    c.firstRow = 1;
    c.lastRow = kSide;
    c.gridTable = &table;
    c.zoneTable = &zones;
    c.zoneRankTable = &rank;
    c.rowExtents = &extents;
    c.zoneCount = 1;
    c.maxZoneCode = 1;
    c.landuseTable = &landuse;
    c.multilayerLanduseTable = layers > 1 ? &multilayer : nullptr;
    int code = 0;
    // The constructor reports failure through code, so it must be checked before the model is
    // stepped.
    model = std::make_unique<kalmo::interzeptionsmodellklasse>(code, c, registry.Entries(), registry.Capacity());
    if (code != 0) throw code;
  }
  // The model goes first, while the grids and tables it was given still exist. The grids are then
  // freed through the registrar that allocated them, with the same bounds as in Add.
  ~Domain() {
    model->DeleteModule();
    model.reset();
    for (kalmo::GridMatrix g : allocated) registrar.FreeMatrix(g, 1, kSide, 1, kSide, kSide);
    std::filesystem::remove_all(directory);
  }
  // Creates a grid with rows and columns 1 to kSide, fills it from value(row, column) and
  // registers it under name. The pointer is also kept in allocated, because Domain frees these
  // grids itself.
  template <typename Value>
  void Add(const std::string& name, Value value) {
    kalmo::GridMatrix g = registrar.matrix(1, kSide, 1, kSide, kSide);
    for (int r = 1; r <= kSide; ++r)
      for (int c = 1; c <= kSide; ++c) g[r][c] = value(r, c);
    allocated.push_back(g);
    registrar.RegisterGridAtFreeIndex(name, g, nullptr, 1, name, 0, 1, kSide);
  }

  std::filesystem::path directory;
  std::string outputDirectory;
  // Declared before log, which holds its address, so that it is destroyed after log.
  std::ostringstream console;
  std::unique_ptr<kalmo::DiagnosticsLog> log;
  kalmo::GridTable table;
  kalmo::StatisticsRegistry registry;
  kalmo::modelobject registrar;
  std::vector<kalmo::GridMatrix> allocated;
  std::vector<kalmo::LanduseTableEntry> landuse;
  std::vector<kalmo::MultilayerLanduseEntry> multilayer;
  std::vector<kalmo::ZoneRecord> zones;
  std::vector<int> rank;
  std::vector<kalmo::RowExtent> extents;
  std::unique_ptr<kalmo::interzeptionsmodellklasse> model;
};

void BM_InterceptionStep(benchmark::State& state) {
  Domain domain(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::int64_t hour = 0;
  // The hour is raised before use and stays within 1 to 24: the first step runs hour 2, the 23rd
  // hour 24 and the 24th hour 1. The date stays fixed.
  for (auto _ : state) domain.model->RunTimeStep(++hour % 24 + 1, 1, 1, 2001);
  state.counters["cells/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSide * kSide, benchmark::Counter::kIsRate);
}
// Each pair is method, then number of layers. Wall time is used because the main thread's CPU time
// would leave out work done on other threads.
BENCHMARK(BM_InterceptionStep)
    ->Args({1, 1})
    ->Args({2, 2})
    ->Args({22, 1})
    ->Args({31, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_InterceptLayers(benchmark::State& state) {
  std::vector<kalmo::InterceptionLayer> layers(3);
  kalmo::InterceptionTotals totals;
  double p = 0.0;
  for (auto _ : state) {
    // Runs 0.37, 0.74 and so on up to 9.25, then 0, so light and heavy precipitation alternate
    // with a dry case.
    p = p > 9.0 ? 0.0 : p + 0.37;
    // Both layers are set afresh because the kernel can write to them; storage left from one
    // iteration would otherwise change the next. Layers count from 1, so slot 0 stays at its
    // defaults.
    layers[1] = {true, 1.0, 0.7, 0.4, 0.3, 0.2, 0, 0};
    layers[2] = {true, 2.0, 0.5, 0.8, 0.3, 0.2, 0, 0};
    kalmo::InterceptLayers(1, p, layers.data(), 2, totals);
    benchmark::DoNotOptimize(totals);
  }
  state.counters["cells/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InterceptLayers);

void BM_CanopyCell(benchmark::State& state) {
  double t = 260.0;
  for (auto _ : state) {
    // The first sweep climbs from 260.7 to 300.6; later ones restart at 250 and end at 300.4.
    t = t > 300.0 ? 250.0 : t + 0.7;
    // A new state per iteration keeps the solver from starting at the previous solution. The
    // inputs are set before UpdateCanopyState, and the solver runs last.
    kalmo::CanopyCellState s;
    s.airTemperature = s.dailyMeanTemperature = t;
    s.snowfall = 2.0;
    s.precipitation = 2.0;
    s.shortwave = s.shortwaveAbove = 300.0;
    s.windSpeed = 3.0;
    s.previousSnowLoad = 5.0;
    s.UpdateCanopyState();
    kalmo::SolveCanopyTemperature(s);
    benchmark::DoNotOptimize(s);
  }
  state.counters["cells/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CanopyCell);

}  // namespace

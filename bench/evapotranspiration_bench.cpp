// Cells per second of one potential-evapotranspiration step: a 1000 x 1000 grid, two
// vegetation layers, Penman-Monteith from global radiation alone (so the clear-sky radiation
// is summed over the sun's positions), with the zonal statistics, as the time loop calls it
// (one process).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "evaporation/verdunstungsmodellklasse.h"
#include "framework/modelobject.h"
#include "framework/statistics_registry.h"
#include "tables/landuse_table_entry.h"
#include "tables/multilayer_landuse_entry.h"

namespace {

// Times one evapotranspiration step on a synthetic domain held in memory. The domain object writes
// a control section to a temporary folder, fills and registers the input grids by name, and hands
// the model a context pointing to its own tables. The model is constructed last and torn down
// first, since it depends on all the rest. The benchmark then repeats the same step on unchanged
// inputs.
constexpr int kSide = 1000;
constexpr double kCell = 100.0;

// The entries carry no keys, so their order matters: one added or dropped would shift those after
// it.
const char* const kSection =
    "[evapotranspiration]\n1\n60\n1\n"
    "0.5 0.6 0.8 1.0 1.1 1.2 1.2 1.1 1.0 0.8 0.6 0.5\n0.22 0.22 0.22 0.29 0.29 0.28 0.26 0.25 0.23 0.22 0.22 0.22\n"
    "0.5\netp.asc\n0\netp.stat 2001\netr.asc\n0\netr.stat 2001\nevap.asc\n0\nevap.stat 2001\nevar.asc\n0\n"
    "evar.stat 2001\nsnev.asc\n0\nsnev.stat 2001\neip.asc\n0\neip.stat 2001\nrgex.stat 2001\n"
    "0.23 0.41 0.38 -0.02\n0.072 -0.808 1.749 -0.239\n0.70 0.05\n1500\n3 4 5 6 7 7 7 7 6 5 4 3\n0.6 0.1\n"
    "cloudiness.stat 2001\n";

class EtDomain {
 public:
  EtDomain() {
    // The process id keeps two runs at once out of each other's folder.
    directory = std::filesystem::temp_directory_path() / ("kalmo_et_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    log = std::make_unique<kalmo::DiagnosticsLog>((directory / "diag.xml").string(), 2);
    log->SetConsole(&console);
    owner = std::make_unique<kalmo::modelobject>(log.get(), "", 0, false, false, false, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, 0, nullptr);
    owner->gridTable = &table;
    Add("zones", [](int, int) { return 1.0; });
    Add("[elevation_model]", [](int r, int c) { return 300.0 + r + 0.5 * c; });
    Add("temperature", [](int r, int c) { return 14.0 + 0.002 * (r - c); });
    Add("wind_speed", [](int r, int) { return 1.0 + 0.002 * r; });
    Add("air_humidity", [](int, int c) { return 0.5 + 0.0003 * c; });
    // Radiation runs from 300 to 399.8 in diagonal stripes: row 1, column 1 gives 300.4, and the
    // pattern starts again where row plus column reaches 500.
    Add("global_radiation", [](int r, int c) { return 300.0 + 0.2 * ((r + c) % 500); });
    Add("albedo", [](int, int) { return 0.2; });
    Add("SurfaceEvaporationResistance", [](int, int) { return 150.0; });
    Add("landuse", [](int, int) { return 1.0; });
    // Each vegetation layer has its own set of grids, told apart by the number at the end of the
    // name. The number of passes has to agree with the layerCount set below.
    for (int k = 1; k <= 2; ++k) {
      const std::string n = std::to_string(k);
      Add("landuse" + n, [](int, int) { return 1.0; });
      Add("leaf_area_index" + n, [k](int r, int) { return (k == 1 ? 4.0 : 2.0) + 0.001 * r; });
      Add("root_depth" + n, [](int, int) { return 0.5; });
      Add("vegetation_coverage_degree" + n, [](int, int) { return 0.8; });
      Add("SurfaceCanopyResistance" + n, [](int, int) { return 60.0; });
      Add("SurfaceIntercepResistance" + n, [](int, int) { return 5.0; });
      Add("RoughnessLength" + n, [k](int, int) { return k == 1 ? 1.0 : 0.1; });
    }
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before the model is constructed.
    std::ofstream(directory / "run.ctl.intern") << kSection;

    landuse.resize(2);
    // The land use grids hold code 1 everywhere, so element 1 is the one filled in and element 0
    // only takes up the place before it.
    multilayer.resize(2);
    multilayer[1].layerCount = 2;
    extents.assign(kSide + 1, kalmo::RowExtent{1, kSide});
    // Rows count from 1, so the element for row 0 goes back to the default extent.
    extents[0] = kalmo::RowExtent{};
    zones.resize(2);
    zones[1].zonenwert = 1;
    zones[1].rel = 1;
    zoneRanks = {0, 1};
    // The context itself ends with the constructor, but the tables it points to are members and
    // last as long as the model.
    kalmo::SubmodelContext s;
    s.log = log.get();
    s.controlFileName = (directory / "run.ctl.intern").string();
    s.gridTable = &table;
    s.ncols = s.nrows = kSide;
    s.cellsize = kCell;
    s.firstRow = 1;
    s.lastRow = kSide;
    s.rowExtents = &extents;
    s.zoneCount = 1;
    s.maxZoneCode = 1;
    s.zoneTable = &zones;
    s.zoneRankTable = &zoneRanks;
    s.endYear = 2020;
    s.endMonth = 12;
    s.endDay = 31;
    s.latitude = 47;
    s.longitude = 8.5;
    s.referenceMeridian = 15;
    s.landuseTable = &landuse;
    s.multilayerLanduseTable = &multilayer;
    outputDirectory = directory.string() + "/";
    s.outputDirectory = &outputDirectory;
    kalmo::EvapotranspirationSettings settings;
    settings.registry = registry.Entries();
    settings.registrySize = registry.Capacity();
    int code = 0;
    model = std::make_unique<kalmo::verdunstungsmodellklasse>(code, s, settings);
    // The constructor reports its result through code; throwing a nonzero value keeps the
    // benchmark from stepping a model that was not set up.
    if (code != 0) throw code;
  }

  ~EtDomain() {
    // The model goes before the grids it works on, and the grids before the owner that allocated
    // them and has to free them.
    model->DeleteModule();
    model.reset();
    for (kalmo::GridMatrix g : grids) owner->FreeMatrix(g, 1, kSide, 1, kSide, kSide);
    owner.reset();
    log.reset();
    std::filesystem::remove_all(directory);
  }

  template <typename Value>
  void Add(const std::string& name, Value value) {
    kalmo::GridMatrix grid = owner->matrix(1, kSide, 1, kSide, kSide);
    for (int r = 1; r <= kSide; ++r)
      for (int c = 1; c <= kSide; ++c) grid[r][c] = value(r, c);
    grids.push_back(grid);
    owner->RegisterGrid(table.FirstFreeIndex(), name + ".asc", grid, nullptr, 1, name, 0, 1, kSide);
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
  std::vector<kalmo::LanduseTableEntry> landuse;
  std::vector<kalmo::MultilayerLanduseEntry> multilayer;
  std::string outputDirectory;
  // Declared last, so that even without the destructor's explicit order it would be destroyed
  // before the tables and the log.
  std::unique_ptr<kalmo::verdunstungsmodellklasse> model;
};

void PotentialEvapotranspirationStep(benchmark::State& state) {
  // The domain is built anew on every call of this function, which the library may make several
  // times to settle the iteration count; none of that falls into the timed loop.
  EtDomain domain;
  for (auto _ : state) {
    domain.model->ComputePotentialEvapotranspiration(12, 1, 5, 2020);
    // Makes the compiler treat the grids' memory as read here, so that it cannot drop the step's
    // writes.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSide) * kSide);
}

BENCHMARK(PotentialEvapotranspirationStep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

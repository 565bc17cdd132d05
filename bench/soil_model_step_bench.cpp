// Cells per second of one whole soil-model step on 200 x 200 cells of ten layers in three
// sub-basins: the begin of the step, the sub-step (column pass, response-unit copy, booking into
// the flow-time zones and statistics) and the end of the step with the linear storages. One
// process, the OpenMP threads of the environment. Rain falls on every third step. With the
// argument 1 a tracer held as an amount moves with the water and reaches the runoff.
#include <benchmark/benchmark.h>
#include <mpi.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"
#include "framework/modelobject.h"
#include "framework/statistics_registry.h"
#include "framework/tracer_record.h"
#include "soil/unsatzon_model.h"
#include "tables/soil_table_entry.h"

namespace {

// Times complete steps of the soil model on a synthetic basin. SoilDomain writes a control file,
// registers input grids by name in a grid table and builds the model on top of them; Step then
// overwrites the rain grid and runs the begin, main and end calls of the model in that order. The
// model carries its state from step to step, so the iterations form one continuous simulation. The
// temporary directory serves as working directory during set-up and the timed loop, and the old
// one is restored afterwards.
constexpr int kRows = 200;
constexpr int kCols = 200;
constexpr double kNodata = -9999;

// Three sub-basins: the northern half, the south-west and the south-east quarter.
double Zone(int r, int c) { return r <= kRows / 2 ? 1 : (c <= kCols / 2 ? 2 : 3); }

std::string ControlFile() {
  std::ostringstream s;
  s << "[unsatzon_model]\n1 switch\n60 time step\n2 method\n0 surface water\n0 pond\n0 drainage\n0 clay\n"
       "1e-8 ksat clay\n1.5 ini_gw_level\n";
  const char* stats[] = {"qdrain", "gwstand", "gwn", "sb1", "sb2",  "root", "infex", "pond",
                         "qd",     "qi",      "qb",  "qg",  "gwin", "gwex", "macro", "infilt"};
  // Of the 16 statistics, qg alone gets the code 2001 and the others get 0.
  for (const char* st : stats) s << st << ".stat " << (std::string(st) == "qg" ? 2001 : 0) << "\n";
  for (int i = 0; i < 24; ++i) s << "grid" << i << ".asc\n0\n";
  s << "100 100  control point\n";
  for (const char* t : {"qbottom.txt", "theta.txt", "hhyd.txt", "other.txt", "etr.txt", "interflow.txt"}) {
    s << t << "\n";
  }
  // The first seven lines hold three values each, one per sub-basin, beginning with the zone codes
  // 1 2 3 that Zone() returns.
  s << "1 2 3\n2 3 3\n6 8 8\n1 1 1\n0.5 0.5 0.5\n0.01 0.01 0.01\n0.1 0.1 0.1\n0 storage mode\nstorage.txt\n";
  return s.str();
}

class SoilDomain {
 public:
  // The grids are registered before the model is built, because the model receives the grid table
  // in its constructor. The tracer table has one usable record, so tracerCount must be 0 or 1.
  explicit SoilDomain(int tracerCount = 0) {
    directory = std::filesystem::temp_directory_path() / ("kalmo_soil_model_step_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    outputDirectory = directory.string() + "/";
    log = std::make_unique<kalmo::DiagnosticsLog>((directory / "diag.xml").string(), 2);
    log->SetConsole(&console);
    registrar.log = log.get();
    registrar.gridTable = &table;
    registrar.ncols = kCols;
    registrar.nrows = kRows;
    registrar.nodata = kNodata;
    soilTable.resize(2);
    soilTable[0].code = 1;
    soilTable[1] = kalmo::SoilTableEntry(1);
    soilTable[1].ParseBlock(*log,
                            "1 loam {\n  method = MultipleHorizons;\n  layers = 10;\n  ksat = 1e-5; theta_sat = 0.43; "
                            "theta_res = 0.078;\n  alpha = 3.6; Par_n = 1.56; thickness = 0.1;\n}\n",
                            "MultipleHorizons");
    // The zone and elevation grids go to the fixed places 1 and 2. They are added before the grids
    // that take a free index, so none of those can already hold these places.
    Add(
        "zonegrid_soilmodel", [](int r, int c) { return Zone(r, c); }, 1);
    Add(
        "elevation", [](int r, int c) { return 400.0 + 2.0 * r + 0.5 * c; }, 2);
    Add("RelCellArea", [](int, int) { return 1.0; });
    for (const char* f : {"landuse1", "root_depth1", "vegetation_coverage_degree1", "leaf_area_index1",
                          "SurfaceCanopyResistance1", "SurfaceIntercepResistance1", "RoughnessLength1"}) {
      Add(f, [](int, int) { return 1.0; });
    }
    for (int k = 0; k <= 1; ++k) {
      Add("pot_transpiration" + std::to_string(k), [](int, int) { return 0.05; });
      Add("real_transpiration" + std::to_string(k), [](int, int) { return 0.0; });
    }
    for (const char* name : {"SurfaceEvaporationResistance", "albedo", "potential_evaporation", "real_evaporation"}) {
      Add(name, [](int, int) { return 0.0; });
    }
    Add("slope_angle", [](int r, int c) { return 2.0 + (r + c) % 20; });
    Add("soil_types", [](int, int) { return 1.0; });
    // Flow times of half an hour to six hours in each sub-basin, growing away from its outlet.
    Add("flow_times", [](int r, int c) { return 1800.0 + 100.0 * ((r - 1) % 100 + (c - 1) % 100); });
    // The matrix is kept so that Step can write new rain straight into the registered grid.
    rain = Add("precipitation", [](int, int) { return 0.0; });
    if (tracerCount > 0) {
      Add("concflux_tracer_1_input", [](int, int c) { return 1.0 + 0.01 * c; });
      // Entry 0 is left at its defaults; the tracer is described by entry 1.
      tracers.resize(2);
      kalmo::TracerRecord& t = tracers[1];
      t.name = "cl_";
      t.soilini = 2;
      t.gwini = 1;
      t.half_time = -9999;
      t.statcode = 2001;
      t.statext = "stat";
      t.gridext = "stk";
      t.path = directory.string() + "/";
    }

    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk before the model reads it.
    std::ofstream(directory / "run.ctl") << ControlFile();
    kalmo::SubmodelContext context;
    context.log = log.get();
    context.controlFileName = (directory / "run.ctl").string();
    context.gridTable = &table;
    context.ncols = kCols;
    context.nrows = kRows;
    context.nodata = kNodata;
    context.cellsize = 100;
    context.firstRow = 1;
    context.lastRow = kRows;
    // Rows count from 1, so there are kRows + 1 entries: each real row spans columns 1 to kCols,
    // and entry 0 is set back to its default.
    extents.assign(kRows + 1, kalmo::RowExtent{1, kCols});
    extents[0] = kalmo::RowExtent{};
    context.rowExtents = &extents;
    zones.resize(1);
    context.zoneTable = &zones;
    context.zoneRankTable = &codes;
    context.soilTable = &soilTable;
    context.outputDirectory = &outputDirectory;
    context.endYear = 2021;
    context.endMonth = 1;
    context.endDay = 1;
    const auto previous = std::filesystem::current_path();
    // The control file names its files without a directory, so relative names resolve inside the
    // temporary one. The previous path is restored before the code is checked, so a set-up that
    // reports an error code also leaves the process where it was.
    std::filesystem::current_path(directory);
    int code = 0;
    model = std::make_unique<kalmo::unsatzonmodellklasse>(code, context, 1, registry.Entries(), registry.Capacity(),
                                                          nullptr, kalmo::SoilRiverLinkLists{});
    // The water input is chosen and the tracers are set up only when the constructor reported no
    // error. Without tracers the call is still made, with a count of 0 and a null table.
    if (code == 0) {
      model->SelectWaterInputGrid(false);
      model->InitTracers(code, tracerCount, tracerCount > 0 ? &tracers : nullptr, registry.Entries(),
                         registry.Capacity());
    }
    std::filesystem::current_path(previous);
    if (code != 0) {
      throw std::runtime_error("soil model set-up failed with code " + std::to_string(code) + "\n" + console.str());
    }
  }

  ~SoilDomain() {
    // The model goes first, as it was given the table and the log. Grids still registered are then
    // released, before the matrices behind them are freed, and the log goes after the registrar
    // has finished with it.
    model.reset();
    for (int i = 1; i < kalmo::GridTable::kFullIndex; ++i) {
      if (!table[i].IsFree()) registrar.ReleaseGrid(i);
    }
    for (kalmo::GridMatrix g : grids) registrar.FreeMatrix(g, 1, kRows, 1, kCols, kRows);
    log.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }

  // Creates a matrix indexed from 1, fills it from value(row, column) and registers it under the
  // name. An index above 0 asks for that place in the table, 0 for a free one. The matrix is also
  // noted in grids, from which the destructor frees it.
  template <typename F>
  kalmo::GridMatrix Add(const std::string& name, F value, int index = 0) {
    kalmo::GridMatrix g = registrar.matrix(1, kRows, 1, kCols, kRows);
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) g[r][c] = value(r, c);
    }
    grids.push_back(g);
    if (index > 0) {
      registrar.RegisterGrid(index, name + ".asc", g, nullptr, 1, name, 0, 1, kRows);
    } else {
      registrar.RegisterGridAtFreeIndex(name + ".asc", g, nullptr, 1, name, 0, 1, kRows);
    }
    return g;
  }

  void Step(int step) {
    // Steps 0, 3, 6 and so on get 4 mm in every cell; the grid is rewritten with 0 on the others,
    // or the old rain would stay.
    const double mm = step % 3 == 0 ? 4.0 : 0.0;
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) rain[r][c] = mm;
    }
    const int hour = step % 24 + 1;
    // The hour runs from 1 to 24 and the day from 1 to 28, always in June: step 30 is hour 7 of
    // day 2, and step 672 is back at hour 1 of day 1.
    model->BeginTimeStep(hour, 1 + step / 24 % 28, 6, 2020);
    model->RunTimeStep(hour, 1 + step / 24 % 28, 6, 2020);
    model->EndTimeStep();
  }

  std::filesystem::path directory;
  std::string outputDirectory;
  std::ostringstream console;
  std::unique_ptr<kalmo::DiagnosticsLog> log;
  kalmo::GridTable table;
  kalmo::StatisticsRegistry registry;
  kalmo::modelobject registrar;
  std::vector<kalmo::GridMatrix> grids;
  std::vector<kalmo::RowExtent> extents;
  std::vector<kalmo::ZoneRecord> zones;
  std::vector<int> codes{0};
  std::vector<kalmo::SoilTableEntry> soilTable;
  kalmo::TracerTable tracers;
  kalmo::GridMatrix rain = nullptr;
  std::unique_ptr<kalmo::unsatzonmodellklasse> model;
};

void BM_SoilModelStep(benchmark::State& state) {
  SoilDomain domain(static_cast<int>(state.range(0)));
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(domain.directory);
  int step = 0;
  // The counter keeps rising over the iterations, so the rain pattern and the clock go on without
  // a break.
  for (auto _ : state) domain.Step(step++);
  std::filesystem::current_path(previous);
  const double cells = static_cast<double>(kRows) * kCols;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cells));
  state.counters["cells_per_second"] = benchmark::Counter(cells, benchmark::Counter::kIsIterationInvariantRate);
  // The inverted rate gives time per cell: a step of 0.02 s over 40000 cells is 2 million cells
  // per second, or 5e-7 s each.
  state.counters["seconds_per_cell_step"] =
      benchmark::Counter(cells, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Argument 0 runs without a tracer and 1 with one. The minimum time of 2 seconds lets the average
// take in many steps, with and without rain.
BENCHMARK(BM_SoilModelStep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

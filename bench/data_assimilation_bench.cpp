// Cells per second of a data-assimilation grid rule at its listed steps: the observed grid
// read from an ASCII file into a 500 x 500 snow-storage grid and its total split into the
// liquid and solid storages by their former ratio, one listed entry per step.
#include <benchmark/benchmark.h>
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
#include "framework/submodel_context.h"
#include "routing/data_assimilation.h"

namespace {

// Builds a small but complete input for the assimilation model in a scratch folder: a grid file, a
// list of hourly entries that all name that file, and a control file pointing to the list. The
// storage grids are registered by name in a table, which the model reaches through a context of
// pointers to local variables. Each timed iteration advances a step counter whose date must match
// the list's.
constexpr int kSide = 500;
constexpr int kEntries = 5000;

// A folder of this process's own: two runs at once must not write each other's grid.
std::string ScratchPath() {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kalmo_assimilation_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir.string() + "/";
}

// Removes the scratch folder however the benchmark ends.
struct ScratchRemover {
  std::string dir;
  ~ScratchRemover() {
    // The overload with an error code reports a failed removal there instead of throwing, which in
    // a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

void GridRuleSteps(benchmark::State& state) {
  using namespace kalmo;
  const std::string dir = ScratchPath();
  // Declared before the log and the model, so it is destroyed after them, on the early return too.
  const ScratchRemover remover{dir};
  {
    // The three streams live in this block so that they are flushed and closed before the model is
    // constructed.
    std::ofstream grid(dir + "swe.asc");
    grid << "ncols " << kSide << "\nnrows " << kSide
         << "\nxllcorner 0\nyllcorner 0\ncellsize 100\nNODATA_value -9999\n";
    for (int r = 1; r <= kSide; ++r) {
      for (int c = 1; c <= kSide; ++c) grid << 20.0 + 0.01 * ((r * 7 + c) % 500) << (c < kSide ? ' ' : '\n');
    }
    std::ofstream list(dir + "list.txt");
    list << "observed snow\nYY MM DD HH 1\nYY MM DD HH 2\nYY MM DD HH 3\nYY MM DD HH s\n";
    for (int h = 0; h < kEntries; ++h) {
      // Entry 700 falls on day index 29, which gives month 2, day 2, hour 4. Months are cut to 28
      // days, so every date exists.
      list << 2019 << ' ' << 1 + (h / 24) / 28 << ' ' << 1 + (h / 24) % 28 << ' ' << h % 24 << ' ' << dir
           << "swe.asc\n";
    }
    std::ofstream control(dir + "run.ctl");
    control << "[data_assimilation]\n1\n60\n1\ngrid {\n grid-ID = snow_storage_total;\n listfilename = " << dir
            << "list.txt;\n options { split-into-liquid-and-solid = true; default-liquid-percentage = 10; }\n}\n";
  }
  std::ostringstream console;
  DiagnosticsLog log(dir + "diag.xml", kWarning);
  log.SetConsole(&console);
  GridTable table;
  modelobject registrar;
  registrar.log = &log;
  registrar.gridTable = &table;
  registrar.ncols = kSide;
  registrar.nrows = kSide;
  registrar.nodata = -9999.0;
  std::vector<GridMatrix> grids;
  auto add = [&](const char* name, double value) {
    GridMatrix g = registrar.matrix(1, kSide, 1, kSide, kSide);
    for (int r = 1; r <= kSide; ++r)
      for (int c = 1; c <= kSide; ++c) g[r][c] = value;
    registrar.RegisterGrid(table.FirstFreeIndex(), std::string(name) + ".asc", g, nullptr, 1, name, 0, 1, kSide);
    grids.push_back(g);
  };
  add("zones", 1.0);
  add("snow_storage_total", 0.0);
  // Liquid 2 and solid 18 make a liquid share of one tenth, the same as the control file's default
  // percentage.
  add("snowstorage_liquid", 2.0);
  add("snowstorage_solid", 18.0);
  // Rows count from 1, hence the extra element in front.
  std::vector<RowExtent> extents(kSide + 1, RowExtent{1, kSide});
  std::vector<ZoneRecord> zones(2);
  std::vector<int> ranks{0, 1};
  SubmodelContext context;
  context.log = &log;
  context.controlFileName = dir + "run.ctl";
  context.ncols = context.nrows = kSide;
  context.cellsize = 100;
  context.firstRow = 1;
  context.lastRow = kSide;
  context.gridTable = &table;
  context.zoneTable = &zones;
  context.zoneRankTable = &ranks;
  context.rowExtents = &extents;
  context.zoneCount = context.maxZoneCode = 1;
  context.endYear = 2020;
  context.endMonth = context.endDay = 1;
  int code = 0;
  data_assimilation model(code, context, AssimilationStartDate{0, 1, 1, 2019}, nullptr, {});
  if (code != 0) {
    state.SkipWithError("data assimilation set-up failed");
    return;
  }
  int h = 0;
  for (auto _ : state) {
    // The date formula must stay the same as the one that wrote the list. The 60 iterations run
    // from 1 January, hour 0, to 3 January, hour 11, well within the 5000 entries.
    model.RunTimeStep(h % 24, 1 + (h / 24) % 28, 1 + (h / 24) / 28, 2019);
    ++h;
  }
  // The model reaches the grids through the table, so it is closed before they are freed.
  model.DeleteModule();
  for (GridMatrix g : grids) registrar.FreeMatrix(g, 1, kSide, 1, kSide, kSide);
  state.counters["cells_per_second"] = benchmark::Counter(
      static_cast<double>(kSide) * kSide * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(GridRuleSteps)->Unit(benchmark::kMillisecond)->Iterations(60)->UseRealTime();

}  // namespace

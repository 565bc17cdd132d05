// One hourly surface-routing sub-step over 1000 x 1000 cells of an undulating slope with a
// river every 100 columns and 5 mm of surface runoff on every cell, for the flow-path methods
// 1, 2, 5 and the head solution 6: cells per second of the
// whole step and routing steps per second (threads as OMP_NUM_THREADS says).
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"
#include "framework/modelobject.h"
#include "framework/submodel_context.h"
#include "lateral/surfaceroutingclass.h"
#include "tables/landuse_table_entry.h"
#include "tables/soil_table_entry.h"

namespace {

constexpr int kSide = 1000;
constexpr double kCellSize = 25.0;
constexpr double kNodata = -9999.0;

// A synthetic basin held in memory: it registers the grids under their names, fills the tables,
// writes a control file and builds the routing model on them. The model's context points to
// members of this object, so they have to outlive the model; the object can be neither copied nor
// moved.
class Basin {
 public:
  explicit Basin(int method) : log(std::make_unique<kalmo::DiagnosticsLog>("surface_routing_bench.xml", 0)) {
    log->SetConsole(&console);
    registrar.log = log.get();
    registrar.gridTable = &table;
    registrar.ncols = kSide;
    registrar.nrows = kSide;
    registrar.nodata = kNodata;
    // Each row adds 0.75 m. Within a block of 100 columns the ground falls 0.25 m per column, down
    // to 24.75 m at c % 100 = 99, and the fall starts again at the next river column. The sine and
    // cosine add the undulation.
    auto elevation = [](int r, int c) {
      return 500.0 + 0.03 * kCellSize * r - 0.01 * kCellSize * (c % 100) + 3.0 * std::sin(r * 0.07) +
             2.0 * std::cos(c * 0.05 + r * 0.01);
    };
    // Columns count from 1 to 1000, so the rivers are columns 100, 200 and so on up to 1000.
    auto river = [](int, int c) { return c % 100 == 0; };
    Add("zones", [](int, int) { return 1.0; });
    Add("elevation", elevation);
    Add("MPIRegions", [](int, int) { return 0.0; });
    Add("landuse1", [](int, int) { return 1.0; });
    Add("vegetation_coverage_degree1", [](int, int) { return 0.5; });
    Add("soil_types", [](int, int) { return 1.0; });
    Add("SurfStorSiltingUp", [](int, int) { return 0.0; });
    // The handle is kept because the benchmark refills this grid before every step.
    directflow = Add("directflow", [](int, int) { return 0.0; });
    Add("interflow", [](int, int) { return 0.0; });
    // The head solution (method 6) iterates the cells without river data.
    const double offRiver = method == 6 ? kNodata : 0.0;
    Add("river_depth", [&](int r, int c) { return river(r, c) ? 1.0 : offRiver; });
    Add("river_width", [&](int r, int c) { return river(r, c) ? kCellSize : offRiver; });
    Add("river_links", [](int, int) { return 0.0; });
    extents.assign(kSide + 1, kalmo::RowExtent{1, kSide});
    // The zone, land-use and soil grids hold the code 1 everywhere and the tables are indexed by
    // code, so each has two entries: 0 is a filler and 1 is the one in use.
    zoneTable.assign(2, kalmo::ZoneRecord{});
    zoneTable[1].zonenwert = 1;
    zoneTable[1].rel = 1.0;
    zoneRankTable = {0, 1};
    landuse.resize(2);
    landuse[1].SR_K_ST = 10.0;
    soils.resize(2);

    const std::string control = "surface_routing_bench.ctl";
    {
      // The inner block closes the stream, so the file is complete on disk before the model is
      // given its name.
      std::ofstream out(control);
      out << "[SurfaceRoutingModel]\n1\n60\n"
          << method << "\nqd.stat 0\nqi.stat 0\nqb.stat 0\nqg.stat 0\nvelocity.stack\n0\nfluxes.stack\n0\n"
          << "0.0001\n20\n0.0001\n20\n10\n600\n0.01\n1\n0\n";
    }
    context.log = log.get();
    context.controlFileName = control;
    context.outputDirectory = &outputDirectory;
    context.logInterval = 0;
    context.ncols = kSide;
    context.nrows = kSide;
    context.cellsize = kCellSize;
    context.nodata = kNodata;
    context.firstRow = 1;
    context.lastRow = kSide;
    context.gridTable = &table;
    context.zoneTable = &zoneTable;
    context.zoneRankTable = &zoneRankTable;
    context.rowExtents = &extents;
    context.zoneCount = 1;
    context.maxZoneCode = 1;
    context.landuseTable = &landuse;
    context.soilTable = &soils;
    int code = 0;
    model = std::make_unique<kalmo::surfaceroutingclass>(code, context, 1);
    if (code != 0) throw code;
  }
  // The model goes first, because the grids freed after it are the ones its context reaches
  // through the grid table.
  ~Basin() {
    model->DeleteModule();
    model.reset();
    for (kalmo::GridMatrix g : grids) registrar.FreeMatrix(g, 1, kSide, 1, kSide, kSide);
  }

  // Makes a grid with rows and columns from 1 to kSide, fills it and registers it under its name
  // in the next free slot. The handle is also stored in grids, from which the destructor frees it.
  kalmo::GridMatrix Add(const std::string& name, const std::function<double(int, int)>& value) {
    kalmo::GridMatrix g = registrar.matrix(1, kSide, 1, kSide, kSide);
    for (int r = 1; r <= kSide; ++r)
      for (int c = 1; c <= kSide; ++c) g[r][c] = value(r, c);
    registrar.RegisterGrid(table.FirstFreeIndex(), name, g, nullptr, 1, name, 0, 1, kSide);
    grids.push_back(g);
    return g;
  }

  // Declared before the log, which writes to it, and so destroyed after it. The model is declared
  // last and goes first even when the constructor throws and ~Basin does not run.
  std::ostringstream console;
  std::unique_ptr<kalmo::DiagnosticsLog> log;
  std::string outputDirectory = "./";
  kalmo::GridTable table;
  kalmo::modelobject registrar;
  std::vector<kalmo::GridMatrix> grids;
  kalmo::GridMatrix directflow = nullptr;
  std::vector<kalmo::RowExtent> extents;
  std::vector<kalmo::ZoneRecord> zoneTable;
  std::vector<int> zoneRankTable;
  std::vector<kalmo::LanduseTableEntry> landuse;
  std::vector<kalmo::SoilTableEntry> soils;
  kalmo::SubmodelContext context;
  std::unique_ptr<kalmo::surfaceroutingclass> model;
};

void BM_SurfaceRoutingHour(benchmark::State& state) {
  Basin basin(static_cast<int>(state.range(0)));
  double routingSteps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Gives every iteration the same 5 mm, whatever the last step left in the grid. The timer is
    // paused so that filling a million cells is not measured.
    for (int r = 1; r <= kSide; ++r)
      for (int c = 1; c <= kSide; ++c) basin.directflow[r][c] = 5.0;
    state.ResumeTiming();
    basin.model->RunTimeStep(1, 1, 6, 2001);
    routingSteps += basin.model->RoutingStepsOfLastCall();
  }
  const double cells = static_cast<double>(kSide) * kSide;
  // This kind of counter multiplies the value by the iterations before dividing by the time, so it
  // takes the cells of one iteration.
  state.counters["cells_per_second"] = benchmark::Counter(cells, benchmark::Counter::kIsIterationInvariantRate);
  // A plain rate divides by the time only, so it needs the sum over all iterations. With 12
  // routing steps in each of 5 iterations taking 2 s, the sum of 60 gives 30 per second here and
  // 12 per hour below.
  state.counters["routing_steps_per_second"] = benchmark::Counter(routingSteps, benchmark::Counter::kIsRate);
  state.counters["routing_steps_per_hour"] = routingSteps / static_cast<double>(state.iterations());
}
// Argument: the flow-path method.
BENCHMARK(BM_SurfaceRoutingHour)->Arg(1)->Arg(2)->Arg(5)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

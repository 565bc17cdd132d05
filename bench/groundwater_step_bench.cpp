// Cells per second of one groundwater sub-step of the whole model (leakage, start heads,
// transmissivities, the layer solutions, flows, base flow and balances) on a 200 x 200 grid of
// two confined layers between fixed heads, by SOR (20 sweeps a layer) and by the line solver,
// without tracers and with two tracers mixed in both layers (one of them radioactive).
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"
#include "framework/modelobject.h"
#include "framework/tracer_record.h"
#include "lateral/gwflowclass.h"
#include "tables/soil_table_entry.h"

namespace {

constexpr int kRows = 200, kCols = 200;
constexpr double kNodata = -9999.0;

// Builds a complete groundwater model in memory: input grids are registered by name in the table,
// the control file is written, and the context ties both to the model. The context holds addresses
// of members of this struct, so they have to stay in place for as long as the model lives.
struct Aquifer {
  Aquifer(int method, int tracerCount) : log(std::make_unique<kalmo::DiagnosticsLog>("groundwater_step_bench.xml", 1)) {
    registrar.log = log.get();
    registrar.gridTable = &table;
    registrar.ncols = kCols;
    registrar.nrows = kRows;
    registrar.nodata = kNodata;
    Add("zones", [](int, int) { return 1.0; });
    Add("[elevation_model]", [](int, int) { return 100.0; });
    Add("groundwater_recharge", [](int, int) { return 0.0; });
    // Varies the distance between 5.00 and 5.10 so that the start is not uniform; cell (1, 2) gets
    // 5.0 + 0.01 * (13 % 11) = 5.02.
    Add("groundwater_distance", [](int r, int c) { return 5.0 + 0.01 * ((r * 7 + c * 3) % 11); });
    Add("soil_types", [](int, int) { return 1.0; });
    Add("baseflow", [](int, int) { return 0.0; });
    for (int k = 1; k <= 2; ++k) {
      const std::string n = std::to_string(k);
      Add("aquifer_thickness_" + n, [](int, int) { return 10.0; });
      Add("gw_k_x_" + n, [](int, int) { return 1e-4; });
      Add("gw_k_y_" + n, [](int, int) { return 1e-4; });
      Add("gw_storage_coeff_" + n, [](int, int) { return 1e-3; });
      // Heads are fixed at 110 in the first column and 106 in the last, with nodata between. This
      // drop of 4 over 199 cell spacings drives a flow along the rows.
      Add("gw_boundary_fix_h_" + n, [](int, int c) { return c == 1 ? 110.0 : (c == kCols ? 106.0 : kNodata); });
      Add("gw_boundary_fix_q_" + n, [](int, int) { return kNodata; });
    }
    Add("gw_kolmation_1", [](int, int) { return 1e-6; });
    // Row, zone and soil tables are indexed from 1, hence the extra entry at 0 in each. The codes
    // have to agree with the grids above: zones and soil_types hold 1 everywhere, which leads to
    // entry 1 here.
    extents.assign(kRows + 1, kalmo::RowExtent{1, kCols});
    zones.assign(2, kalmo::ZoneRecord{});
    zones[1].zonenwert = 1;
    ranks = {0, 1};
    soils.resize(2);
    soils[1].LayerCount = 2;
    // Entry 0 is padding; the two soil layers are entries 1 and 2, as LayerCount says.
    soils[1].thickness = {0.0, 1.0, 1.0};
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the model is constructed from it. Only the method line differs between benchmark runs.
    std::ofstream("groundwater_step_bench.ctl")
        << "[groundwater_flow]\n1\n60\n"
        << method << "\n20\n1e-12\n1.0\n1.0\n0\n2\n0 0\ngw_control.txt\n0\n"
        << "h1.asc\n0\nx1.asc\n0\ny1.asc\n0\nb1.asc\n0\nh2.asc\n0\nx2.asc\n0\ny2.asc\n0\nb2.asc\n0\n";
    context.log = log.get();
    context.controlFileName = "groundwater_step_bench.ctl";
    context.outputDirectory = &directory;
    context.logInterval = 0;
    context.ncols = kCols;
    context.nrows = kRows;
    context.cellsize = 100.0;
    context.nodata = kNodata;
    context.firstRow = 1;
    context.lastRow = kRows;
    context.gridTable = &table;
    context.zoneTable = &zones;
    context.zoneRankTable = &ranks;
    context.rowExtents = &extents;
    context.zoneCount = 1;
    context.maxZoneCode = 1;
    context.soilTable = &soils;
    int code = 0;
    model = std::make_unique<kalmo::gwflowclass>(code, context);
    // A nonzero code ends construction here, before tracers are set up or a step is run.
    if (code != 0) throw code;
    if (tracerCount > 0) {
      // Tracers count from 1, so slot 0 stays a default record and two tracers need three entries.
      tracers.resize(static_cast<std::size_t>(tracerCount) + 1);
      for (int t = 1; t <= tracerCount; ++t) {
        kalmo::TracerRecord& r = tracers[static_cast<std::size_t>(t)];
        r.name = "tr" + std::to_string(t);
        // Only tracer 2 decays; any other gets nodata as its half-life. The initial values are 2.0
        // for tracer 1 and 3.0 for tracer 2.
        r.radioactive = t == 2;
        r.half_time = t == 2 ? 4500.0 : -9999.0;
        r.gwini = 1.0 + t;
        r.statext = "stat";
        r.gridext = "asc";
        r.statcode = 2001;
      }
      model->InitTracers(code, tracerCount, &tracers, nullptr, 0);
      if (code != 0) throw code;
    }
  }
  ~Aquifer() {
    // The model is shut down and destroyed before the grids it was given through the table are
    // freed.
    model->DeleteModule();
    model.reset();
    for (kalmo::GridMatrix g : grids) registrar.FreeMatrix(g, 1, kRows, 1, kCols, kRows);
  }
  template <class F>
  void Add(const std::string& name, F value) {
    kalmo::GridMatrix g = registrar.matrix(1, kRows, 1, kCols, kRows);
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c) g[r][c] = value(r, c);
    registrar.RegisterGrid(table.FirstFreeIndex(), name, g, nullptr, 1, name, 0, 1, kRows);
    grids.push_back(g);
  }

  std::unique_ptr<kalmo::DiagnosticsLog> log;
  kalmo::GridTable table;
  kalmo::modelobject registrar;
  std::vector<kalmo::GridMatrix> grids;
  std::vector<kalmo::RowExtent> extents;
  std::vector<kalmo::ZoneRecord> zones;
  std::vector<int> ranks;
  std::vector<kalmo::SoilTableEntry> soils;
  std::string directory = "./";
  kalmo::SubmodelContext context;
  kalmo::TracerTable tracers;
  std::unique_ptr<kalmo::gwflowclass> model;
};

void GroundwaterStep(benchmark::State& state) {
  // Setup happens once per argument pair and is not timed. The same model then runs through all
  // iterations, so each step continues from the state the last one left.
  Aquifer aquifer(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  int hour = 1;
  for (auto _ : state) {
    aquifer.model->RunTimeStep(hour, 1, 1, 2001);
    // Cycles through 1 to 24: 23 becomes 24, and 24 becomes 1.
    hour = hour % 24 + 1;
  }
  state.SetItemsProcessed(state.iterations() * kRows * kCols);
  // The library multiplies this per-iteration count of 40,000 cells by the iterations and divides
  // by the time.
  state.counters["cells_per_second"] =
      benchmark::Counter(static_cast<double>(kRows) * kCols, benchmark::Counter::kIsIterationInvariantRate);
}
// Arguments: method (1 SOR, 2 line solver), tracer count.
BENCHMARK(GroundwaterStep)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 2})
    ->Args({2, 2})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

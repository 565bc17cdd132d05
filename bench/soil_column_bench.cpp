// Columns per second of the soil column solver: 100 000 columns of 10 layers (loam over silt
// loam), one hourly sub-step with rain, evaporation, transpiration and base flow, as the
// sub-step driver calls it (one process, the OpenMP threads of the environment); and the same
// with heat transfer on (explicit method 1 and implicit method 11), air between -8 and 12 °C
// over soils starting between -2 and 4 °C, so that some columns freeze and some thaw; and with
// three snow layers above every column, two of them holding snow, through which the input
// passes into the soil.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diagnostics_log.h"
#include "soil/column_heat.h"
#include "soil/column_solver.h"
#include "soil/column_work.h"
#include "soil/unsatzon_model.h"
#include "tables/soil_table_entry.h"

namespace {

// Times the soil column solver on a large synthetic domain, alone, with heat transfer or with snow
// on top. ColumnDomain owns flat arrays for all columns and hands the solver one cell record per
// column with pointers into them; the heat and snow switches add further arrays and hook them into
// the settings or the cells, so they have to be called before the timed loop. The domain is not
// reset between iterations, so whatever the solver writes is the starting state of the next one.
constexpr int kColumns = 100000;
constexpr int kLayers = 10;
constexpr int kRowLength = 316;
// 100000 / 316 is 316, and the added row takes the remaining 100000 - 316 * 316 = 144 columns.
constexpr int kRows = kColumns / kRowLength + 1;

// Holds every array that the cells point into. The vectors must keep their size once the pointers
// are taken, and the object must not be copied or moved, since cells and settings also hold
// addresses of its own members.
class ColumnDomain {
 public:
  ColumnDomain() {
    // The process id in the name keeps benchmarks that run at the same time out of each other's
    // directory.
    directory = std::filesystem::temp_directory_path() / ("kalmo_soil_column_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    log = std::make_unique<kalmo::DiagnosticsLog>((directory / "diag.xml").string(), 2);
    log->SetConsole(&console);
    // The two horizons have 3 and 7 layers, which must add up to kLayers, because the loops below
    // read the soil arrays up to that index.
    soil.ParseBlock(*log,
                    "1 loam {\n method = MultipleHorizons;\n layers = 3 7;\n ksat = 2.9e-6 1.25e-6;\n"
                    " theta_sat = 0.43 0.45;\n theta_res = 0.078 0.067;\n alpha = 3.6 2.0;\n Par_n = 1.56 1.41;\n"
                    " thickness = 0.1 0.2;\n}\n",
                    "MultipleHorizons");
    // Each column takes kLayers + 1 = 11 values, with the layers at 1 to 10; column 2 starts at
    // index 22 and its first layer is at 23.
    const std::size_t n = static_cast<std::size_t>(kColumns) * (kLayers + 1);
    theta.assign(n, 0);
    heads.assign(n, 0);
    geodetic.assign(n, 0);
    q.assign(n, 0);
    cells.resize(kColumns);
    // The fixed seed gives the same columns in every run, so timings can be compared.
    std::mt19937 random(11);
    std::uniform_real_distribution<double> u(0, 1);
    for (int i = 0; i < kColumns; ++i) {
      const std::size_t at = static_cast<std::size_t>(i) * (kLayers + 1);
      kalmo::ColumnCell& c = cells[i];
      c.row = i / kRowLength;
      c.column = i % kRowLength;
      c.soil = &soil;
      c.theta = &theta[at];
      c.hydraulicHeads = &heads[at];
      c.geodeticHeads = &geodetic[at];
      c.qDown = &q[at];
      geodetic[at] = 500;
      for (int l = 1; l <= kLayers; ++l) {
        // Entry 0 is the surface and entry l the lower edge of layer l, so layers of 0.1 m give
        // 500, 499.9, 499.8 and so on downwards.
        geodetic[at + l] = geodetic[at + l - 1] - soil.thickness[l];
        // The random factor sets the saturation between 0.3 and 0.9 of the range from residual to
        // saturated content. For theta_res 0.078 and theta_sat 0.43 this gives 0.1836 to 0.3948,
        // so no layer starts dry or full.
        theta[at + l] = soil.theta_res[l] + (soil.theta_sat[l] - soil.theta_res[l]) * (0.3 + 0.6 * u(random));
        // The head is the height of the middle of the layer minus its suction, so it needs both
        // edges and the water content set just before.
        heads[at + l] = (geodetic[at + l - 1] + geodetic[at + l]) / 2 - soil.SuctionFromWaterContent(l, theta[at + l]);
      }
      c.groundwaterLevel = kLayers;
      // The distance is counted downwards as a negative number: 3 layers of 0.1 m and 7 of 0.2 m
      // put the bottom at -1.7 m from the surface.
      c.groundwaterDistance = geodetic[at + kLayers] - geodetic[at];
      c.waterInput = 5 * u(random);
      c.potentialEvaporation = 0.1;
      c.vegetation[1] = {&landuse, 0.7, 0.4, 0.2};
      c.qbReduction = 0.01;
      c.kelsqlatInverse = 1;
      c.drainageDensity = 0.005;
      c.tanBeta = 0.1;
    }
    settings.layerCount = kLayers;
    settings.stepMinutes = 60;
    settings.substeps = 1;
    settings.cellsize = 100;
  }

  // Heat transfer with `method`: grids of kRows x kRowLength cells for the heat functions.
  void SwitchHeatOn(int method) {
    std::vector<kalmo::SoilTableEntry> table(2);
    // The thermal parameters are completed on a table, so the soil goes through entry 1 of a
    // temporary one. Assigning the result back into the same member keeps the soil pointers in the
    // cells valid.
    table[1] = soil;
    kalmo::CompleteThermalSoilParameters(table, kalmo::SoilHeatParameters{});
    soil = table[1];
    // The grids are full rectangles of 317 * 316 = 100172 cells, 172 more than there are columns,
    // so that row and column of a cell can index them directly.
    const std::size_t cellsCount = static_cast<std::size_t>(kRows) * kRowLength;
    air.assign(cellsCount, 0);
    lower.assign(cellsCount, 0);
    thaw.assign(cellsCount, 0);
    temperature.assign(cellsCount * (kLayers + 1), 0);
    se.assign(cellsCount * (kLayers + 1), 1);
    airRows.resize(kRows);
    lowerRows.resize(kRows);
    thawRows.resize(kRows);
    tCells.resize(cellsCount);
    seCells.resize(cellsCount);
    tRows.resize(kRows);
    seRows.resize(kRows);
    std::mt19937 random(5);
    std::uniform_real_distribution<double> u(0, 1);
    for (int r = 0; r < kRows; ++r) {
      const std::size_t first = static_cast<std::size_t>(r) * kRowLength;
      airRows[r] = &air[first];
      lowerRows[r] = &lower[first];
      thawRows[r] = &thaw[first];
      tRows[r] = &tCells[first];
      seRows[r] = &seCells[first];
      for (int c = 0; c < kRowLength; ++c) {
        const std::size_t at = first + static_cast<std::size_t>(c);
        tCells[at] = &temperature[at * (kLayers + 1)];
        seCells[at] = &se[at * (kLayers + 1)];
        air[at] = -8 + 20 * u(random);
        lower[at] = 4;
        const double top = -2 + 6 * u(random);
        // The layers run in a straight line from near the top value to 4 at layer 10. With top =
        // -2, layer 1 gets -1.4 and layer 5 gets 1; entry 0 holds the same 4 as the lower
        // boundary.
        for (int l = 0; l <= kLayers; ++l) tCells[at][l] = l == 0 ? 4.0 : top + (4 - top) * l / kLayers;
      }
    }
    heat.settings.method = method;
    heat.airTemperature = airRows.data();
    heat.lowerTemperature = lowerRows.data();
    heat.thawDepth = thawRows.data();
    heat.soilTemperature = tRows.data();
    heat.soilSE = seRows.data();
    heat.soilTable = &soil;
    std::vector<double> x(kLayers + 1);
    for (int l = 1; l <= kLayers; ++l) {
      // The index is capped at soil.LayerCount, so a layer beyond it takes the table of the last
      // one.
      x[l] = kalmo::FreezingTemperatureOf(soil.LiquidFractionTable[std::min(l, soil.LayerCount)], 0.5);
    }
    x[0] = x[1];
    heat.freezingTemperature = {x};
    // The settings keep the address of the member, which therefore has to live as long as they are
    // used.
    settings.processes.heat = &heat;
  }
  // Three snow layers of 0.1 m above every column; the lower two hold 20 mm each.
  void SwitchSnowOn() {
    constexpr int kSnow = 3;
    snowType.ParseBlock(*log,
                        "1 snow {\n method = MultipleHorizons;\n layers = 3;\n ksat = 1e-3;\n theta_sat = 0.9;\n"
                        " theta_res = 0.0;\n alpha = 5;\n Par_n = 2;\n thickness = 0.1;\n DryDensity = 200;\n}\n",
                        "MultipleHorizons");
    const std::size_t n = static_cast<std::size_t>(kColumns) * (kSnow + 1);
    // Layer 1 keeps -9999 as thickness and density and 0 as solid, which leaves the top snow layer
    // empty; the loop below fills layers 2 and 3.
    snowDensity.assign(n, -9999);
    snowHeads.assign(n, 0);
    snowGeodetic.assign(n, 0);
    snowQ.assign(n, 0);
    snowThickness.assign(n, -9999);
    snowSolid.assign(n, 0);
    for (int i = 0; i < kColumns; ++i) {
      const std::size_t at = static_cast<std::size_t>(i) * (kSnow + 1);
      for (int k = 2; k <= kSnow; ++k) {
        snowSolid[at + k] = 20;
        snowThickness[at + k] = 0.1;
        // 20 mm of water in 0.1 m of snow is 200 kg per cubic metre, or 0.2 relative to water, in
        // line with the DryDensity of the snow type.
        snowDensity[at + k] = 0.2;
      }
      kalmo::ColumnCell& c = cells[i];
      c.snowHeads = &snowHeads[at];
      c.snowGeodetic = &snowGeodetic[at];
      c.snowQDown = &snowQ[at];
      c.snowLayers = {kSnow, &snowSolid[at], nullptr, &snowThickness[at], &snowDensity[at]};
    }
    settings.layeredSnow = true;
    settings.snowLayerCount = kSnow;
    settings.snowType = &snowType;
  }
  ~ColumnDomain() {
    // The log writes to a file in the directory, so it is closed before the directory is removed.
    // The error code overload keeps a failed removal from throwing out of the destructor.
    log.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }

  std::filesystem::path directory;
  std::ostringstream console;
  std::unique_ptr<kalmo::DiagnosticsLog> log;
  kalmo::SoilTableEntry soil, snowType;
  kalmo::VegetationParameters landuse{0, 3.45, 0.95, 0};
  std::vector<double> theta, heads, geodetic, q;
  std::vector<double> snowDensity, snowHeads, snowGeodetic, snowQ, snowThickness, snowSolid;
  std::vector<kalmo::ColumnCell> cells;
  kalmo::ColumnSettings settings;
  std::vector<double> air, lower, thaw, temperature, se;
  std::vector<double*> airRows, lowerRows, thawRows, tCells, seCells;
  std::vector<double**> tRows, seRows;
  kalmo::ColumnHeatContext heat;
};

void BM_SoilColumnStep(benchmark::State& state) {
  ColumnDomain domain;
  const std::string moduleLog = (domain.directory / "modell_0.log").string();
  for (auto _ : state) {
    kalmo::SolveColumns(domain.settings, domain.cells.data(), kColumns, *domain.log, {2020, 6, 1, 12}, moduleLog);
    benchmark::DoNotOptimize(domain.theta.data());
  }
  state.SetItemsProcessed(state.iterations() * kColumns);
  // This kind of counter is multiplied by the number of iterations before it is divided by the
  // time, so the value is the columns of a single iteration.
  state.counters["columns_per_second"] =
      benchmark::Counter(static_cast<double>(kColumns), benchmark::Counter::kIsIterationInvariantRate);
}
// The solver may spread its work over threads, so wall-clock time is measured rather than the CPU
// time of the main thread.
BENCHMARK(BM_SoilColumnStep)->Unit(benchmark::kMillisecond)->UseRealTime();

// The argument is the heat method: 1 explicit steps, 11 the implicit step.
void BM_SoilColumnStepWithHeat(benchmark::State& state) {
  ColumnDomain domain;
  domain.SwitchHeatOn(static_cast<int>(state.range(0)));
  const std::string moduleLog = (domain.directory / "modell_0.log").string();
  for (auto _ : state) {
    kalmo::SolveColumns(domain.settings, domain.cells.data(), kColumns, *domain.log, {2020, 6, 1, 12}, moduleLog);
    benchmark::DoNotOptimize(domain.temperature.data());
  }
  state.SetItemsProcessed(state.iterations() * kColumns);
  state.counters["columns_per_second"] =
      benchmark::Counter(static_cast<double>(kColumns), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SoilColumnStepWithHeat)->Arg(1)->Arg(11)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SoilColumnStepUnderSnow(benchmark::State& state) {
  ColumnDomain domain;
  // The cells get their snow pointers here, after the constructor has set up the soil part.
  domain.SwitchSnowOn();
  const std::string moduleLog = (domain.directory / "modell_0.log").string();
  for (auto _ : state) {
    kalmo::SolveColumns(domain.settings, domain.cells.data(), kColumns, *domain.log, {2020, 6, 1, 12}, moduleLog);
    benchmark::DoNotOptimize(domain.snowDensity.data());
  }
  state.SetItemsProcessed(state.iterations() * kColumns);
  state.counters["columns_per_second"] =
      benchmark::Counter(static_cast<double>(kColumns), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SoilColumnStepUnderSnow)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

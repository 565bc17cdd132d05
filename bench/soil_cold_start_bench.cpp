// Columns per second of the soil model's cold start: geodetic heads, the hydrostatic water
// content above the water table, hydraulic heads and the groundwater-level scan of one
// ten-layer column.
#include <benchmark/benchmark.h>

#include <sstream>

#include "framework/diagnostics_log.h"
#include "soil/soil_initial_state.h"
#include "tables/soil_table_entry.h"

namespace {

// Times the set-up of one soil column from a surface height alone. Each step feeds the next:
// geodetic heads and the start layer of the groundwater give the water content, this gives the
// hydraulic heads, and the scan then looks for the groundwater level in the result. The soil entry
// is parsed once and shared by all iterations.
constexpr int kLayers = 10;

const kalmo::SoilTableEntry& Loam() {
  static const kalmo::SoilTableEntry soil = [] {
    std::ostringstream console;
    // The log keeps the address of console, so console is declared first and outlives it.
    kalmo::DiagnosticsLog log("bench_soil_cold_start.xml", kalmo::kFatal);
    log.SetConsole(&console);
    kalmo::SoilTableEntry e(1);
    e.ParseBlock(log,
                 "1 loam {\n  method = MultipleHorizons;\n  layers = 10;\n  ksat = 1e-5; theta_sat = 0.43; "
                 "theta_res = 0.078;\n  alpha = 3.6; Par_n = 1.56; thickness = 0.1;\n}\n",
                 "MultipleHorizons");
    return e;
  }();
  return soil;
}

void ColdStartColumn(benchmark::State& state) {
  const kalmo::SoilTableEntry& soil = Loam();
  double geo[kLayers + 1], theta[kLayers + 1], heads[kLayers + 1];
  double surface = 400.0;
  for (auto _ : state) {
    kalmo::FillGeodeticHeads(soil, kLayers, surface, geo);
    const int g = kalmo::ColdStartGroundwaterLayer(kLayers, 2.0);
    kalmo::FillHydrostaticWaterContent(soil, kLayers, g, geo, theta);
    kalmo::FillHydraulicHeads(soil, kLayers, geo, theta, heads);
    const kalmo::GroundwaterScan scan = kalmo::ScanGroundwaterLevel(soil, kLayers, geo, theta);
    benchmark::DoNotOptimize(scan);
    benchmark::DoNotOptimize(heads);
    // The surface moves a little in each iteration, so the compiler cannot compute the column once
    // and reuse the result.
    surface += 1e-6;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("columns");
}
BENCHMARK(ColdStartColumn);

}  // namespace

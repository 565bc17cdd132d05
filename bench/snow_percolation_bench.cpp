// Columns per second of the percolation through the snow layers of a cell: a pack of five
// layers whose liquid share exceeds what the ice holds, so every layer drains and the thin
// top layer is compacted and merged. BM_PercolateSnowWaterFreezing does the same with the
// latent heat and the example's snow type: each drained layer comes onto its freezing curve.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diagnostics_log.h"
#include "snow/snow_percolation.h"
#include "tables/soil_table_entry.h"

namespace {

constexpr int kLayers = 5;

struct Pack {
  Pack() {
    p.waterHoldingCapacity = 0.08;
    p.typeThickness = standardThickness.data();
    p.typeDensity = standardDensity.data();
    p.alpha = alpha.data();
    p.n = n.data();
    p.m = m.data();
    Reset();
  }
  void Reset() {
    for (int j = 1; j <= kLayers; ++j) {
      const double ice = 10.0 + 4 * j, water = 0.3 * j;
      dz[j] = (ice + water) / (1000 * (j == 1 ? 0.05 : 0.3));
      theta[j] = (ice + water) / (dz[j] * 1000);
      solid[j] = ice;
      liquid[j] = water;
      share[j] = 0.2;
      temperature[j] = -0.5 * j;
    }
  }
  static std::vector<double> V(double v = 0) { return std::vector<double>(kLayers + 1, v); }
  std::vector<double> solid = V(), liquid = V(), theta = V(), thetaS = V(0.9), dz = V(), share = V(), temperature = V(),
                      standardThickness = V(0.1), standardDensity = V(300), alpha = V(5), n = V(2), m = V(0.5);
  kalmo::SnowPercolationParameters p;
};

// Percolates the pack anew in every iteration.
void Percolate(benchmark::State& state, Pack& pack) {
  for (auto _ : state) {
    pack.Reset();
    kalmo::SnowLayers c{kLayers,        pack.solid.data(), pack.liquid.data(),
                        pack.dz.data(), pack.theta.data(), pack.temperature.data()};
    kalmo::SnowPercolationPass pass{pack.thetaS.data(), pack.share.data()};
    benchmark::DoNotOptimize(kalmo::PercolateSnowWater(pack.p, c, pass));
  }
  state.counters["columns_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PercolateSnowWater(benchmark::State& state) {
  Pack pack;
  Percolate(state, pack);
}
BENCHMARK(BM_PercolateSnowWater);

// The example basin's snow type with its freezing tables.
class SnowType {
 public:
  SnowType() {
    directory = std::filesystem::temp_directory_path() / ("kalmo_snow_percolation_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    {
      kalmo::DiagnosticsLog log((directory / "diag.xml").string(), 2);
      std::ostringstream console;
      log.SetConsole(&console);
      type.ParseBlock(log,
                      "1 snow {\n method = MultipleHorizons;\n layers = 5;\n ksat = 1e-3;\n theta_sat = 0.9;\n"
                      " theta_res = 0.0;\n alpha = 19;\n Par_n = 7;\n thickness = 0.1;\n DryDensity = 200;\n}\n",
                      "MultipleHorizons");
    }
    for (int j = 1; j <= kLayers; ++j) type.BuildFreezingTables(j, 1.22);
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  std::filesystem::path directory;
  kalmo::SoilTableEntry type;
};

void BM_PercolateSnowWaterFreezing(benchmark::State& state) {
  static const SnowType snow;
  Pack pack;
  pack.p.latentHeat = 334000;
  pack.p.type = &snow.type;
  std::fill(pack.alpha.begin(), pack.alpha.end(), 19.0);
  std::fill(pack.n.begin(), pack.n.end(), 7.0);
  std::fill(pack.m.begin(), pack.m.end(), 1 - 1 / 7.0);
  Percolate(state, pack);
}
BENCHMARK(BM_PercolateSnowWaterFreezing);

}  // namespace

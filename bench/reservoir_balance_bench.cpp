// The balance of one lake in a routing step: a square lake of n x n cells on a sloping bottom
// with ponding storage, evaporation and precipitation, daily steps with a constant inflow.
// Reports lake cells per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "framework/diagnostics_log.h"
#include "framework/memory_handling.h"
#include "routing/sp_class.h"

namespace {

void BM_ReservoirBalance(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto home = std::filesystem::current_path();
  // The reservoir writes its tables into the working folder: one of this process's own.
  const auto scratch = std::filesystem::temp_directory_path() / ("kalmo_reservoir_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(scratch);
  std::filesystem::current_path(scratch);
  kalmo::DiagnosticsLog log;
  std::ostringstream console;
  log.SetConsole(&console);
  kalmo::memory_handling alloc;
  alloc.log = &log;
  std::vector<kalmo::GridMatrix> grids;
  for (int k = 0; k < 7; ++k) grids.push_back(alloc.matrix(1, n, 1, n, n));
  kalmo::LakeGrids g;
  g.lakeCodes = grids[0];
  g.maxPonding = grids[1];
  g.ponding = grids[2];
  g.zones = grids[3];
  g.dem = grids[4];
  g.evaporation = grids[5];
  g.precipitation = grids[6];
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) {
      g.lakeCodes[i][j] = 1;
      g.zones[i][j] = 1;
      g.dem[i][j] = 100 + 0.01 * (i + j);
      g.maxPonding[i][j] = (105 - g.dem[i][j]) * 1000;
      g.ponding[i][j] = 0;
      g.evaporation[i][j] = 2;
      g.precipitation[i][j] = 5;
    }
  std::vector<int> zoneRank{0, 1};
  std::string out = scratch.string() + "/";
  kalmo::ReservoirSettings s;
  s.log = &log;
  s.subbasinCode = 1;
  s.cellsize = 50;
  s.zoneRank = &zoneRank;
  s.ncols = n;
  s.nrows = n;
  s.lakeModelOn = 1;
  s.outputDir = &out;
  kalmo::SP_class sp;
  sp.InitElement(s);
  sp.BindLakeGrids(g);
  std::istringstream in("SP 1 file = bench_reservoir.txt V0 = 1e5 C0 = 0 0 0 0 0 0 0 0 0");
  in.seekg(4);
  sp.ReadElement(1, in);
  sp.BuildLevelVolumeTable();
  sp.SetLakeLevel(sp.content[0]);
  const kalmo::FlowArray outlet{{0, 0}};
  const std::vector<double> handOver{2.0};
  for (auto _ : state) {
    sp.Balance(nullptr, outlet, handOver, 1440, 0, 0, {2001, 5, 1, 0});
    benchmark::DoNotOptimize(sp.content[0]);
  }
  state.SetItemsProcessed(state.iterations() * n * n);  // lake cells per second
  for (kalmo::GridMatrix m : grids) alloc.FreeMatrix(m, 1, n, 1, n, n);
  std::filesystem::current_path(home);
  std::filesystem::remove_all(scratch);
}

}  // namespace

BENCHMARK(BM_ReservoirBalance)->Arg(16)->Arg(64)->Arg(256);

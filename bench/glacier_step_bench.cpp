// Cells per second of the snow step on glacier cells (rain/snow split, melt of the cell's snow
// and of the snow on the glacierized part, firn-layer walk and ice melt, dynamic method), over
// 1,000,000 cells, and of the yearly glacier update of one 500 x 500 glacier.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "framework/diagnostics_log.h"
#include "snow/glacier_kernels.h"
#include "snow/glacier_list.h"
#include "snow/snow_kernels.h"

namespace {

constexpr int kCells = 1000000;
constexpr int kLevels = 3;

// State of one cell, kept from pass to pass. Entries 1 to kLevels of firn are the layers, while
// entry 0 takes what the layer walk hands back through its last argument and decides in the next
// pass between firn and ice melt. The four initial values fit kLevels = 3.
struct Cell {
  double solid = 0, liquid = 0, total = 0, gSolid = 0, gLiquid = 0, gTotal = 0;
  double firn[kLevels + 1] = {0, 0, 0, 0};
  double meltFirn = 0, meltIce = 0;
};

void GlacierCells(benchmark::State& state) {
  using namespace kalmo;
  glacier::GlacierMeltSettings m;
  m.method = 11;
  m.DDFice = 7;
  m.DDFfirn = 5;
  m.DDFsnow = 4;
  const double nodata = -9999.0, cwh = 0.1;
  std::vector<Cell> cells(kCells);
  for (int i = 0; i < kCells; ++i) {
    Cell& c = cells[static_cast<std::size_t>(i)];
    // Snow starts at 5 to 24, and every third cell begins without snow on its glacier part, so
    // bare and covered glacier surfaces both occur.
    c.solid = c.total = 5 + (i % 20);
    c.gSolid = c.gTotal = (i % 3 == 0) ? 0.0 : 2.0;
    for (int k = 1; k <= kLevels; ++k) c.firn[k] = (i % 5) * 3.0;
  }
  for (auto _ : state) {
    for (int i = 0; i < kCells; ++i) {
      Cell& c = cells[static_cast<std::size_t>(i)];
      // Temperatures run from -1.0 to 4.999 and precipitation from 0 to 1.2; cell 2500, for
      // example, gets 1.5 and 0.2. Cold, mixed and warm cells therefore take different branches
      // within one pass.
      const double t = -1.0 + 0.001 * (i % 6000), p = (i % 7) * 0.2;
      const double e = snow::SnowShare(t, 0.5, 1.0, false);
      c.solid += e * p;
      c.liquid += (1 - e) * p;
      c.gSolid += e * p;
      c.gLiquid += (1 - e) * p;
      double out = 0, gOut = 0;
      // The melt call sees the total of the previous pass, because total and gTotal are refreshed
      // only after both calls.
      snow::ApplyMeltAndHolding(glacier::GlacierSnowMelt(m, t, 0.0, c.total), cwh, c.solid, c.liquid, out);
      // The glacier part is melted separately from the cell's snow, and only this call's return
      // value is kept, as input for the ice and firn melt below.
      const double h =
          snow::ApplyMeltAndHolding(glacier::GlacierSnowMelt(m, t, 0.0, c.gTotal), cwh, c.gSolid, c.gLiquid, gOut);
      c.total = c.solid + c.liquid;
      c.gTotal = c.gSolid + c.gLiquid;
      c.meltFirn = c.meltIce = 0;
      // Firn and ice melt only above T0 and once the glacier part has no solid snow left after
      // this pass's melt.
      if (t > m.T0 && c.gSolid <= 0) {
        double o = 0;
        if (!(c.firn[0] > 0)) {
          const double ice = glacier::IceMeltExcess(m, t, 0.0, 1.0, h);
          if (ice > 0) c.meltIce = ice;
        } else {
          o = glacier::FirnMeltExcess(m, t, 0.0, h);
          if (o > 0)
            c.meltFirn = o;
          else
            o = 0;
        }
        double left = 0;
        // Added rather than assigned, since the ice branch may already have set meltIce. In that
        // branch o is still 0 when the walk runs.
        c.meltIce += glacier::WalkFirnLayers(c.firn, kLevels, o, nodata, left);
        c.firn[0] = left;
      }
      // Nothing else reads the two outflows, so this keeps the compiler from dropping the work
      // behind them.
      benchmark::DoNotOptimize(out);
      benchmark::DoNotOptimize(gOut);
    }
  }
  state.counters["cells_per_second"] = benchmark::Counter(
      static_cast<double>(kCells) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void YearlyUpdate(benchmark::State& state) {
  using namespace kalmo;
  constexpr int n = 500;
  // One extra row and column allow indices from 1 to n; row 0 and column 0 are padding.
  auto grid = [](double v) {
    std::vector<double> data((n + 1) * (n + 1), v);
    return data;
  };
  std::vector<double> share = grid(1.0), code = grid(1.0), shareOld = grid(1.0), codeOld = grid(1.0),
                      subbasin = grid(1.0), elevation = grid(0.0), firn = grid(0.0), mb = grid(-500.0),
                      oldMb = grid(0.0);
  std::vector<std::vector<double*>> rows(9, std::vector<double*>(n + 1));
  std::vector<double>* all[9] = {&share, &code, &shareOld, &codeOld, &subbasin, &elevation, &firn, &mb, &oldMb};
  // Row pointers into the flat vectors: cell (2, 3) lies at offset 2 * 501 + 3 = 1005. The vectors
  // must not be resized while these pointers are in use.
  for (int k = 0; k < 9; ++k)
    for (int r = 0; r <= n; ++r)
      rows[static_cast<std::size_t>(k)][static_cast<std::size_t>(r)] = all[k]->data() + r * (n + 1);
  // The surface falls evenly from 2998 in row 1 to 2000 in row 500, which spreads the glacier over
  // elevation bands.
  for (int r = 1; r <= n; ++r)
    for (int c = 1; c <= n; ++c) elevation[static_cast<std::size_t>(r * (n + 1) + c)] = 3000.0 - 2.0 * r;
  GlacierGrids g;
  g.nrows = g.ncols = n;
  g.firstColumn.assign(n + 1, 1);
  g.lastColumn.assign(n + 1, n);
  // The order must match that of all, because the next loop pairs grids and slots by index alone.
  GridMatrix* slots[9] = {&g.share,     &g.code,      &g.shareOld,    &g.codeOld,       &g.subbasin,
                          &g.elevation, &g.firnTotal, &g.massBalance, &g.oldMassBalance};
  for (int k = 0; k < 9; ++k) *slots[k] = rows[static_cast<std::size_t>(k)].data();
  GlacierListSettings s;
  s.numElevBands = 10;
  DiagnosticsLog log;
  std::ostringstream sink;
  log.SetConsole(&sink);
  for (auto _ : state) {
    // Refilling the grids and building the list stay outside the measured time; only the update
    // and the redistribution count.
    state.PauseTiming();
    std::fill(share.begin(), share.end(), 1.0);
    std::fill(code.begin(), code.end(), 1.0);
    for (int r = 1; r <= n; ++r) share[static_cast<std::size_t>(r * (n + 1) + n)] = 0.5;  // a partly covered edge
    GlacierList list;
    list.Build(g, s, log);
    state.ResumeTiming();
    list.UpdateGlaciers(g, s, log);
    list.RedistributeLostMassBalance(g, -1);
  }
  state.counters["cells_per_second"] = benchmark::Counter(
      static_cast<double>(n) * n * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(GlacierCells)->Unit(benchmark::kMillisecond);
BENCHMARK(YearlyUpdate)->Unit(benchmark::kMillisecond);

}  // namespace

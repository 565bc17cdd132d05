// Set-up work of the discharge routing: building water-level/discharge tables of channels,
// and reading a time-series table row by row through its bounded blocks.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "framework/diagnostics_log.h"
#include "routing/routingclass.h"
#include "routing/time_series_table.h"

namespace {

// Times two independent pieces of set-up work. The channel benchmark rebuilds the table of the
// same channel on one routing object, with the number of intervals as its argument; 10 intervals
// count as 11 table points. The time-series benchmark writes a text file once, then opens and
// reads it to the end in each iteration.
void BM_ChannelTable(benchmark::State& state) {
  const double intervals = static_cast<double>(state.range(0));
  kalmo::DiagnosticsLog log;
  std::ostringstream console;
  log.SetConsole(&console);
  kalmo::SubmodelContext settings;
  settings.log = &log;
  std::vector<int> codeIndex{0, 1, 2};
  kalmo::RelativeAreaArrays abfrel{{100, 0.5, 0.5}, {1, 1, 1}};
  int error = 0;
  kalmo::routingclass routing(error, &log, settings, 2, 60, 100, 1, {.ol = 1}, 2, &abfrel, &codeIndex, 0, nullptr, 0,
                              0);
  const kalmo::ChannelValues values{2, 5, 4, 20, 0.5, 30, 15, 0.001, 20000, 50};
  for (auto _ : state) {
    routing.SetChannelParameters(1, 1, nullptr, 4, 0, values, 1, 1000, intervals, true);
    benchmark::DoNotOptimize(routing.wqtab[1].t.data());
  }
  state.SetItemsProcessed(state.iterations() * (state.range(0) + 1));  // table points per second
}
BENCHMARK(BM_ChannelTable)->Arg(10)->Arg(100);

void BM_TimeSeriesRows(benchmark::State& state) {
  const std::string name =
      (std::filesystem::temp_directory_path() / ("kalmo_series_bench_" + std::to_string(getpid()) + ".txt")).string();
  constexpr int kRows = 50000;
  {
    // The enclosing block closes the stream, so the whole file is written before the first table
    // opens it.
    std::ofstream out(name);
    out << "year month day hour q1 q2 q3\n";
    // The year advances every 8760 rows, from 2000 to 2005 for the last row; month and day stay at
    // 1.
    for (int i = 0; i < kRows; ++i) out << 2000 + i / 8760 << " 1 1 " << i % 24 << " 1.5 2.5 " << i << "\n";
  }
  for (auto _ : state) {
    // Constructed inside the loop, so opening the file is part of the measured time.
    kalmo::TimeSeriesTable table(name, 1000000);
    table.SetRecordIndex(-1);
    double sum = 0;
    for (;;) {
      table.NextRecord();
      // The status is checked after moving on and before reading, so no value is taken past the
      // last row.
      if (table.Status == kalmo::TimeSeriesTable::kPastEnd) break;
      sum += table.GetValue(2);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kRows);  // rows per second
  std::remove(name.c_str());
}
BENCHMARK(BM_TimeSeriesRows)->Unit(benchmark::kMillisecond);

}  // namespace

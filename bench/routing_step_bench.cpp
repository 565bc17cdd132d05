// One routing step of a network of sub-basins: a binary tree in which sub-basin i receives
// the channels of 2i and 2i + 1, routed upstream first, 4 sub-intervals, hourly steps.
#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>
#include <vector>

#include "framework/diagnostics_log.h"
#include "routing/routingclass.h"

namespace {

// Times one routing pass over a binary tree of sub-basins that share their flow arrays. A routing
// object is built for each sub-basin that has inflowing channels, and all of them hold pointers to
// the same outlet, sub-interval and queue arrays. Every iteration first restores the runoff, then
// calls the objects in the order they were stored.
void BM_RoutingStep(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  constexpr int kSub = 4;
  kalmo::DiagnosticsLog log;
  std::ostringstream console;
  log.SetConsole(&console);
  kalmo::SubmodelContext settings;
  settings.log = &log;
  std::vector<int> codeIndex(static_cast<std::size_t>(n) + 1);
  kalmo::RelativeAreaArrays abfrel;
  abfrel.areaFraction.assign(static_cast<std::size_t>(n) + 1, 1.0 / n);
  abfrel.areaFraction[0] = 10.0 * n;
  abfrel.relativeAreaFactor.assign(static_cast<std::size_t>(n) + 1, 1.0);
  for (int i = 0; i <= n; ++i) codeIndex[static_cast<std::size_t>(i)] = i;
  const std::size_t flows = static_cast<std::size_t>(n) + 1;
  kalmo::FlowArray outlet(1, std::vector<double>(flows, 0.0));
  kalmo::SubIntervalFlowArray sub(1, std::vector<std::vector<double>>(kSub + 1, std::vector<double>(flows, 0.0)));
  kalmo::QueueArray queue(1, std::vector<std::vector<double>>(flows));
  std::vector<double> runoff(flows);
  // Runoff varies between 0.05 and 0.086, so neighbouring sub-basins differ.
  for (std::size_t i = 1; i < flows; ++i) runoff[i] = 0.05 + 0.001 * static_cast<double>(i % 37);
  outlet[0] = runoff;

  std::vector<std::unique_ptr<kalmo::routingclass>> routings;
  // Sub-basins above n / 2 have no inflow and need no object. Counting down stores upstream ones
  // first, since the children 2i and 2i + 1 have higher numbers than i.
  for (int i = n / 2; i >= 1; --i) {
    // With n = 1000, sub-basin 500 has one channel, from 1000, because 1001 does not exist; 499
    // has two, from 998 and 999.
    const int channels = 2 * i + 1 <= n ? 2 : 1;
    int error = 0;
    auto r = std::make_unique<kalmo::routingclass>(error, &log, settings, n, 60, 10.0 * (n - i), 1,
                                                   kalmo::RoutingElementCounts{.ol = channels}, i, &abfrel, &codeIndex,
                                                   0, nullptr, 0, 0);
    for (int j = 1; j <= channels; ++j) {
      // Lengths range from 2000 to 5000; i = 1, j = 1 gives 2600.
      const double length = 2000.0 + 300.0 * ((i + j) % 11);
      r->SetChannelParameters(j, 2 * i + j - 1, nullptr, kSub, 0, {2, 5, 4, 20, 0.5, 30, 15, 0.002, length, 10}, 1,
                              1000, 10, true);
    }
    r->CheckArea();
    r->SetFlowArrays(&outlet, &sub, &queue, nullptr, nullptr);
    r->InitStorageCascade();
    routings.push_back(std::move(r));
  }
  for (auto _ : state) {
    // The outlet array is shared with the routings, so it is reset to the same runoff to keep the
    // iterations alike.
    std::copy(runoff.begin() + 1, runoff.end(), outlet[0].begin() + 1);
    // Must follow the reset, as sub-intervals 1 to 4 start from the restored outlet flows.
    for (int s = 1; s <= kSub; ++s) sub[0][static_cast<std::size_t>(s)] = outlet[0];
    for (auto& r : routings) r->RouteTimeStep({2000, 1, 1, 1});
    benchmark::DoNotOptimize(outlet[0][1]);
  }
  state.SetItemsProcessed(state.iterations() * n);  // sub-basins per second
}
BENCHMARK(BM_RoutingStep)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

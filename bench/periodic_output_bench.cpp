// Cells per second of one step of periodic output that only accumulates: the sum and the
// cell-wise minimum and maximum of a 1000 x 1000 grid (write code 390: nothing is written).
#include <benchmark/benchmark.h>
#include <mpi.h>

#include <memory>
#include <sstream>

#include "framework/modelobject.h"

namespace {

// Times repeated accumulation of one registered grid inside a masked domain. Accumulation builds a
// modelobject by hand, with its size, clock, zone grid and value grid, and AccumulateStep calls
// WritePeriodicGrid on table entry 2. The model clock is not advanced between calls.
constexpr int kSide = 1000;

struct Accumulation {
  Accumulation() {
    log = std::make_unique<kalmo::DiagnosticsLog>("bench_periodic_output.xml", kalmo::kFatal);
    log->SetConsole(&console);
    object = std::make_unique<kalmo::modelobject>(log.get(), "none", 0, false, false, false, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, 0, nullptr);
    object->gridTable = &table;
    object->ncols = object->nrows = kSide;
    object->cellsize = 100;
    object->nodata = -9999;
    object->firstRow = 1;
    object->lastRow = kSide;
    object->rowExtents.assign(kSide + 1, kalmo::RowExtent{1, kSide});
    object->rowExtents[0] = kalmo::RowExtent{};
    // The end date lies far beyond the current date set below, so the run is nowhere near its end.
    object->SetEndDate(2100, 1, 1, 24);
    object->currentYear = 2010;
    object->currentMonth = 5;
    object->currentDay = 17;
    object->currentHour = 12;
    zone = object->matrix(1, kSide, 1, kSide, kSide);
    values = object->matrix(1, kSide, 1, kSide, kSide);
    for (int r = 1; r <= kSide; ++r) {
      for (int c = 1; c <= kSide; ++c) {
        // A round domain inside the square, as real catchments leave cells outside.
        const double dr = r - kSide / 2.0, dc = c - kSide / 2.0;
        // The radius is 500 cells: (500, 500) has distance 0 and gets zone 1, while (1, 1) has
        // 498002 against a limit of 250000 and gets the nodata value.
        zone[r][c] = dr * dr + dc * dc < kSide * kSide / 4.0 ? 1 : -9999;
        // Values run from 0 to 124.875 in eighths, which doubles hold exactly; cell (1, 1) gets 20
        // / 8 = 2.5.
        values[r][c] = (r * 7 + c * 13) % 1000 / 8.0;
      }
    }
    object->RegisterGrid(1, "zone", zone, nullptr, 1, "zonegrid", 0, 1, kSide);
    object->RegisterGrid(2, "values", values, nullptr, 1, "values", 390, 1, kSide);
  }
  // The table entries are released before the matrices they refer to are freed.
  ~Accumulation() {
    object->ReleaseGrid(2);
    object->ReleaseGrid(1);
    object->FreeMatrix(values, 1, kSide, 1, kSide, kSide);
    object->FreeMatrix(zone, 1, kSide, 1, kSide, kSide);
  }

  std::ostringstream console;
  std::unique_ptr<kalmo::DiagnosticsLog> log;
  kalmo::GridTable table;
  std::unique_ptr<kalmo::modelobject> object;
  kalmo::GridMatrix zone = nullptr;
  kalmo::GridMatrix values = nullptr;
};

void AccumulateStep(benchmark::State& state) {
  // Static, so the set-up runs once even if the library calls this function several times to find
  // its iteration count.
  static Accumulation a;
  for (auto _ : state) a.object->WritePeriodicGrid(2, 1, false);
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

BENCHMARK(AccumulateStep)->Unit(benchmark::kMillisecond);

}  // namespace

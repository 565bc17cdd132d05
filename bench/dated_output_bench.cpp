// Cells per second of the per-step grid output of one process holding the whole domain:
// a 1000 x 1000 grid with a round domain written as binary floats, under a new dated name
// every step (write code 2) or over the same name every step (write code 1).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "framework/modelobject.h"

namespace {

// Times the writing of one value grid that is registered twice, under two names and two write
// codes. A fixture shared by both benchmarks builds the round domain, its row extents and the grid
// table once, outside the timed loops. Each iteration moves the object's clock on by an hour and
// writes the grid at the chosen table index.
constexpr int kSide = 1000;

struct DatedOutput {
  // The object is given this string's address, so the member has to outlive it; the closing slash
  // lets file names be appended directly.
  DatedOutput() : directory((std::filesystem::current_path() / "bench_dated_output").string() + "/") {
    std::filesystem::create_directories(directory);
    log = std::make_unique<kalmo::DiagnosticsLog>(directory + "diag.xml", kalmo::kFatal);
    log->SetConsole(&console);
    object = std::make_unique<kalmo::modelobject>(log.get(), "none", 0, false, false, false, nullptr, &directory,
                                                  nullptr, nullptr, nullptr, 0, nullptr);
    object->gridTable = &table;
    object->ncols = object->nrows = kSide;
    object->cellsize = 100;
    object->nodata = -9999;
    object->firstRow = 1;
    object->lastRow = kSide;
    object->SetEndDate(2100, 1, 1, 24);
    object->currentYear = 2010;
    object->currentMonth = 5;
    object->currentDay = 17;
    zone = object->matrix(1, kSide, 1, kSide, kSide);
    regions = object->matrix(1, kSide, 1, kSide, kSide);
    values = object->matrix(1, kSide, 1, kSide, kSide);
    object->rowExtents.assign(kSide + 1, kalmo::RowExtent{});
    for (int r = 1; r <= kSide; ++r) {
      for (int c = 1; c <= kSide; ++c) {
        const double dr = r - kSide / 2.0, dc = c - kSide / 2.0;
        // The circle has its centre at row and column 500 and a radius of 500. Row 1 holds columns
        // 469 to 531; row 1000 holds none and keeps its default extent.
        const bool inside = dr * dr + dc * dc < kSide * kSide / 4.0;
        zone[r][c] = inside ? 1 : -9999;
        regions[r][c] = inside ? 0 : -9999;
        values[r][c] = (r * 7 + c * 13) % 1000 / 8.0;
        if (inside) {
          kalmo::RowExtent& e = object->rowExtents[static_cast<std::size_t>(r)];
          // A first column of 0 means that no cell was found yet, which works because columns
          // count from 1.
          if (e.first == 0) e.first = c;
          e.last = c;
        }
      }
    }
    object->mpiRegions = regions;
    object->mpiHelper = regions;
    object->RegisterGrid(1, "zone", zone, nullptr, 1, "zonegrid", 0, 1, kSide);
    object->RegisterGrid(2, "dated.bin", values, nullptr, 1, "dated", 2, 1, kSide);
    object->RegisterGrid(3, "same.bin", values, nullptr, 1, "same", 1, 1, kSide);
  }
  ~DatedOutput() {
    for (int i = 3; i >= 1; --i) object->ReleaseGrid(i);
    // The values grid has two table entries and the regions grid two pointers, but each matrix is
    // freed once.
    for (kalmo::GridMatrix g : {values, regions, zone}) object->FreeMatrix(g, 1, kSide, 1, kSide, kSide);
    object.reset();
    log.reset();
    std::filesystem::remove_all(directory);
  }

  std::string directory;
  std::ostringstream console;
  std::unique_ptr<kalmo::DiagnosticsLog> log;
  kalmo::GridTable table;
  std::unique_ptr<kalmo::modelobject> object;
  kalmo::GridMatrix zone = nullptr, regions = nullptr, values = nullptr;
};

DatedOutput& Output() {
  static DatedOutput output;
  return output;
}

void WriteStep(benchmark::State& state, int index) {
  DatedOutput& o = Output();
  std::int64_t step = 0;
  for (auto _ : state) {
    // A new hour each step: a new dated name.
    o.object->currentDay = 1 + (step / 24) % 28;
    // Step 700 gives month 2, day 2, hour 5. Dates would repeat after 8064 steps, far beyond the
    // 40 run here.
    o.object->currentMonth = 1 + (step / (24 * 28)) % 12;
    o.object->currentHour = 1 + step % 24;
    ++step;
    o.object->WritePeriodicGrid(index, 1, false);
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

// The last argument is the table index, not the write code: index 2 has code 2, index 3 has code
// 1.
BENCHMARK_CAPTURE(WriteStep, new_dated_file, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK_CAPTURE(WriteStep, same_file_replaced, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

}  // namespace

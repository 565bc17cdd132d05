// Cells per second of the grid file formats: writing and reading a 1000 x 1000 grid.
#include <benchmark/benchmark.h>
#include <mpi.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "framework/modelobject.h"

namespace {

constexpr int kSide = 1000;

// Sets up a single-process model object that owns all rows, plus a scratch directory for the
// files. The object holds a raw pointer to the log, so the log is created before it and released
// after it.
struct GridFiles {
  GridFiles() : directory(std::filesystem::current_path() / "bench_grid_files") {
    std::filesystem::create_directories(directory);
    log = std::make_unique<kalmo::DiagnosticsLog>(File("diag.xml"), kalmo::kFatal);
    log->SetConsole(&console);
    object = std::make_unique<kalmo::modelobject>(log.get(), "none", 0, false, false, false, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, 0, nullptr);
    object->ncols = object->nrows = kSide;
    object->xllcorner = 1000;
    object->yllcorner = 2000;
    object->cellsize = 100;
    object->nodata = -9999;
    object->firstRow = 1;
    object->lastRow = kSide;
    grid = object->matrix(1, kSide, 1, kSide, kSide);
    for (int r = 1; r <= kSide; ++r) {
      // Values are multiples of 1/8 from 0 to 124.875, which a double holds exactly; cell (1, 1)
      // gets 20 / 8 = 2.5.
      for (int c = 1; c <= kSide; ++c) grid[r][c] = (r * 7 + c * 13) % 1000 / 8.0;
    }
  }
  ~GridFiles() {
    // The matrix goes back through the object with the bounds it was allocated with, so this has
    // to come before the object is reset. The directory goes last, after the log whose file lies
    // in it.
    object->FreeMatrix(grid, 1, kSide, 1, kSide, kSide);
    object.reset();
    log.reset();
    std::filesystem::remove_all(directory);
  }
  std::string File(const std::string& name) const { return (directory / name).string(); }

  std::filesystem::path directory;
  std::ostringstream console;
  std::unique_ptr<kalmo::DiagnosticsLog> log;
  std::unique_ptr<kalmo::modelobject> object;
  kalmo::GridMatrix grid = nullptr;
};

GridFiles& Files() {
  // Built on the first call and shared by all four benchmarks, so the setup is paid once and lies
  // outside their timed loops.
  static GridFiles files;
  return files;
}

void WriteGrid(benchmark::State& state, bool ascii) {
  GridFiles& f = Files();
  for (auto _ : state) f.object->WriteGrid(f.File(ascii ? "w.asc" : "w.bin"), f.grid, ascii, true, false);
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void ReadGrid(benchmark::State& state, bool ascii) {
  GridFiles& f = Files();
  const std::string name = f.File(ascii ? "r.asc" : "r.bin");
  // Written once before timing starts, so the loop measures reading without the cost of producing
  // the file.
  f.object->WriteGrid(name, f.grid, ascii, true, false);
  for (auto _ : state) {
    // Each pass starts from a null matrix and frees the result, so memory does not grow with the
    // iteration count. The release is part of the measured time.
    kalmo::GridMatrix g = nullptr;
    f.object->ReadGrid(name, g, 0, true, false, 0.0, false, true, true, false);
    f.object->FreeMatrix(g, 1, kSide, 1, kSide, kSide);
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

BENCHMARK_CAPTURE(WriteGrid, ascii, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(WriteGrid, binary, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadGrid, ascii, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadGrid, binary, false)->Unit(benchmark::kMillisecond);

}  // namespace

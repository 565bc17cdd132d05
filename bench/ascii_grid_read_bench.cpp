// Cells per second of reading a 5000 x 5000 ESRI ASCII grid on rank 0 with 1, 2 and 4
// threads; the values parsed with more threads must be those parsed with one.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "framework/modelobject.h"

namespace {

// Times the parsing of one large text grid, which a fixture writes to disk on first use and keeps
// until the program ends. Every read hands out a grid that must be given back through Free. The
// benchmark reads once with one thread and once with the requested number, compares the two, and
// then enters the timed loop. The OpenMP thread count outlasts a benchmark, so it is saved and put
// back.
constexpr int kSide = 5000;

struct AsciiGridFile {
  AsciiGridFile() : directory(std::filesystem::current_path() / "bench_ascii_grid_read") {
    std::filesystem::create_directories(directory);
    log = std::make_unique<kalmo::DiagnosticsLog>((directory / "diag.xml").string(), kalmo::kFatal);
    log->SetConsole(&console);
    object = std::make_unique<kalmo::modelobject>(log.get(), "none", 0, false, false, false, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, 0, nullptr);
    object->ncols = object->nrows = kSide;
    object->xllcorner = 1000;
    object->yllcorner = 2000;
    object->cellsize = 25;
    object->nodata = -9999;
    object->firstRow = 1;
    object->lastRow = kSide;
    // Values as a DEM export holds them: a few decimals, some nodata.
    name = (directory / "dem.asc").string();
    std::FILE* f = std::fopen(name.c_str(), "w");
    std::fprintf(f, "ncols %d\nnrows %d\nxllcorner 1000\nyllcorner 2000\ncellsize 25\nNODATA_value -9999\n", kSide,
                 kSide);
    for (int r = 1; r <= kSide; ++r) {
      for (int c = 1; c <= kSide; ++c) {
        // As 17 and 97 share no factor, every row has a nodata cell once in 97 columns: row 1 at
        // columns 21, 118 and so on.
        if ((r * 31 + c * 17) % 97 == 0) {
          std::fputs(c > 1 ? " -9999" : "-9999", f);
        } else {
          // The remainder is taken before the division: row 1, column 1 gives 500 + 20 / 7.0,
          // written as 502.857.
          std::fprintf(f, c > 1 ? " %.3f" : "%.3f", 500.0 + (r * 7 + c * 13) % 10007 / 7.0);
        }
      }
      std::fputc('\n', f);
    }
    std::fclose(f);
  }
  ~AsciiGridFile() {
    // The object was given the log's raw pointer, so it goes first.
    object.reset();
    log.reset();
    std::filesystem::remove_all(directory);
  }

  kalmo::GridMatrix Read() {
    kalmo::GridMatrix g = nullptr;
    object->ReadGrid(name, g, 0, true, false, 0.0, false, true, true, false);
    return g;
  }
  void Free(kalmo::GridMatrix g) { object->FreeMatrix(g, 1, kSide, 1, kSide, kSide); }

  std::filesystem::path directory;
  std::string name;
  std::ostringstream console;
  std::unique_ptr<kalmo::DiagnosticsLog> log;
  std::unique_ptr<kalmo::modelobject> object;
};

AsciiGridFile& File() {
  static AsciiGridFile file;
  return file;
}

void ReadAsciiGrid(benchmark::State& state) {
  AsciiGridFile& f = File();
  const int previous = omp_get_max_threads();
  // The values of one thread, against which every thread count is checked once.
  omp_set_num_threads(1);
  kalmo::GridMatrix reference = f.Read();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  kalmo::GridMatrix check = f.Read();
  for (int r = 1; r <= kSide; ++r) {
    for (int c = 1; c <= kSide; ++c) {
      if (check[r][c] != reference[r][c]) {
        // This does not leave the loops, so both grids are still freed; the timed loop below then
        // runs no iteration.
        state.SkipWithError("values differ from those read with one thread");
      }
    }
  }
  f.Free(check);
  f.Free(reference);
  // The measured time covers freeing the grid as well as reading it.
  for (auto _ : state) f.Free(f.Read());
  omp_set_num_threads(previous);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSide) * kSide);
}

BENCHMARK(ReadAsciiGrid)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Main of the benchmark programs: MPI around the runner; every process runs the
// benchmarks (they may hold collectives), rank 0 alone reports. A benchmark that ends with an
// error fails the program.
#include <benchmark/benchmark.h>
#include <mpi.h>

#include "run_benchmarks.h"

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  const int code = kalmo::bench::RunBenchmarksOnEveryProcess();
  benchmark::Shutdown();
  MPI_Finalize();
  return code;
}

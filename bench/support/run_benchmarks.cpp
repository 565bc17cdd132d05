/*
 * Runs the selected benchmarks through a reporter that counts failed runs and forwards the reports
 * to a display on rank 0 alone. The counts are then combined, so that every process returns the
 * same code. A process that left out the call would leave the others waiting in the collective.
 */
#include "run_benchmarks.h"

#include <benchmark/benchmark.h>
#include <mpi.h>

#include <iostream>
#include <streambuf>
#include <vector>

namespace kalmo::bench {

namespace {

class NullBuffer : public std::streambuf {
 protected:
  // Returning the character tells the stream it was written, so the text is dropped without an
  // error state.
  int overflow(int c) override { return c; }
};

// Passes the reports on to the display reporter (none: silent) and notes any error among them.
class ErrorWatch : public benchmark::BenchmarkReporter {
 public:
  explicit ErrorWatch(benchmark::BenchmarkReporter* display) : display(display) {}
  bool ReportContext(const Context& context) override { return display == nullptr || display->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) errors += run.error_occurred ? 1 : 0;
    if (display != nullptr) display->ReportRuns(runs);
  }
  void Finalize() override {
    if (display != nullptr) display->Finalize();
  }
  int Errors() const { return errors; }

 private:
  benchmark::BenchmarkReporter* display;
  int errors = 0;
};

}  // namespace

int RunBenchmarksOnEveryProcess() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  NullBuffer nothing;
  std::ostream quiet(&nothing);
  // The reporter the flags choose (--benchmark_format), owned by the library.
  ErrorWatch watch(rank == 0 ? benchmark::CreateDefaultDisplayReporter() : nullptr);
  if (rank != 0) watch.SetOutputStream(&quiet);
  benchmark::RunSpecifiedBenchmarks(&watch);
  int errors = watch.Errors();
  // The maximum, not the sum: counts of 0, 2 and 1 give 2, so a failure seen by several processes
  // is not multiplied.
  MPI_Allreduce(MPI_IN_PLACE, &errors, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if (errors > 0 && rank == 0) std::cerr << errors << " benchmark run(s) ended with an error\n";
  return errors > 0 ? 1 : 0;
}

}  // namespace kalmo::bench

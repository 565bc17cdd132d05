// The whole model run on the bench basin (make_bench_basin.py): the basin written to a scratch
// folder by rank 0, the application set up in it on every process and stepped hour by hour;
// the folder goes with the run. Shared by the whole-model benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

namespace kalmo {
class DiagnosticsLog;
class ModellApplication;
}  // namespace kalmo

namespace kalmo::bench {

struct BenchBasin {
  int size = 500;    // rows and columns of cells of 100 m
  int layers = 10;   // soil layers of every soil
  // The groundwater iteration's tolerance in m, empty for the example's.
  std::string groundwaterTolerance;
  // The processes' speed values, empty for the basin's one file of 1 (equal shares).
  std::vector<std::string> speedValues;
};

class BenchBasinRun {
 public:
  // Collective. Throws std::runtime_error (on every process alike) when the basin cannot be
  // written or the model not set up; the first step, which reads and sets up what the later
  // ones reuse, is run here.
  explicit BenchBasinRun(const BenchBasin& basin);
  ~BenchBasinRun();
  BenchBasinRun(const BenchBasinRun&) = delete;
  BenchBasinRun& operator=(const BenchBasinRun&) = delete;

  // One step started together on every process; the slowest process's time in seconds (on
  // every process), or a negative value once the data have ended. Collective.
  double TimedStep();
  std::int64_t BasinCells() const { return basinCells; }
  // This process's cells.
  std::int64_t OwnCells() const;
  // The soil columns this process computes: the cells of a river link go to the process that
  // took the link, wherever they lie.
  std::int64_t OwnSoilColumns() const;
  // This process's own work in the steps timed so far: each step less its time inside blocking
  // MPI calls.
  double BusySeconds() const { return busySeconds; }
  // The same in CPU time: the process's CPU time in the steps less what it used inside
  // blocking MPI calls. Time the process lost to others on the machine is not in it.
  double CpuSeconds() const { return cpuSeconds; }
  // All the CPU time of the process in the steps, its polling inside MPI waits included.
  double ProcessCpuSeconds() const { return processCpuSeconds; }

 private:
  std::string ProcessFolder() const;

  class NullBuffer : public std::streambuf {
   protected:
    int overflow(int c) override { return c; }
  };

  BenchBasin basin;
  int rank = 0;
  bool ended = false;
  double busySeconds = 0;
  double cpuSeconds = 0;
  double processCpuSeconds = 0;
  std::int64_t basinCells = 0;
  std::string dir;
  std::filesystem::path before;
  NullBuffer nothing;
  std::unique_ptr<std::ostream> quiet;
  std::unique_ptr<kalmo::DiagnosticsLog> log;
  std::unique_ptr<kalmo::ModellApplication> app;
};

int Processes();

// A run made on the first use and shared by the benchmarks that use it. A set-up that failed
// on a process alone skips the benchmark with the reason (and the program ends with a non-zero
// code) and is not tried again; with other processes, which may wait for it in a collective
// call, the whole run is aborted.
class SharedBasinRun {
 public:
  // `program` names the program in the message of a failed set-up.
  SharedBasinRun(BenchBasin basin, const char* program) : basin(std::move(basin)), program(program) {}
  // Null (and the benchmark skipped with the reason) when the run cannot be set up. Collective.
  BenchBasinRun* Get(benchmark::State& state);
  BenchBasin& Basin() { return basin; }
  // Ends the run (collective); main does so before MPI ends.
  void Reset() { run.reset(); }

 private:
  BenchBasin basin;
  const char* program;
  bool failed = false;
  std::unique_ptr<BenchBasinRun> run;
};

// The figures of `steps` steps every whole-model benchmark reports, gathered on rank 0:
// per process its cells, soil columns and own work; of them all, the CPU time per soil
// column-step (every process's CPU time summed), cpu_imbalance (the busiest process's own CPU
// work over the mean) and cpu_balance_efficiency (the mean over the busiest's). Collective.
// The deltas are the run's figures since the steps began.
void ReportProcessFigures(benchmark::State& state, const BenchBasinRun& run, double steps, double busySeconds,
                          double cpuSeconds, double processCpuSeconds);

}  // namespace kalmo::bench

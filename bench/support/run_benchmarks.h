// Runs the benchmarks of a program on every process and decides its exit code.
#pragma once

namespace kalmo::bench {

// Runs the benchmarks the command line selects on every process (they may hold collectives);
// rank 0 reports them as the flags ask, the other processes stay silent. Returns the exit
// code, alike on every process: 1 when a benchmark ended with an error on any process (its
// set-up failed, its result was wrong, its data ended), since such a run measured nothing;
// 0 otherwise. Collective; call between benchmark::Initialize and MPI_Finalize.
int RunBenchmarksOnEveryProcess();

}  // namespace kalmo::bench

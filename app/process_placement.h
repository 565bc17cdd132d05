#pragma once
// How a process sets itself up for the machine it shares: Open MPI yields when it waits, and
// OpenMP runs as many threads as the process has cores of its own.

#include <sched.h>

#include <optional>
#include <string>
#include <string_view>

namespace kalmo {

// Before MPI_Init: asks Open MPI to yield the core while it waits for messages, unless the
// user set that parameter. Returns true when it set it.
bool PreferYieldingMpi();

// Before any library's constructor (from the program's .preinit_array): unless the user chose how
// waiting OpenMP threads wait (OMP_WAIT_POLICY, or libgomp's GOMP_SPINCOUNT), starts the program
// again with OMP_WAIT_POLICY=passive, so that a thread waiting at the end of a grid loop sleeps
// instead of spinning on a core that another process or thread of the run may need. Returns
// only when it did not (the user's choice, or the program cannot be started again).
void RestartWithSleepingOpenMpThreads(char** argv, char** envp);

// What the process learned about its cores after MPI_Init (collective over all processes).
struct ThreadPlacement {
  int coresOfProcess = 1;    // cores in the process's affinity mask
  int processesSharing = 1;  // processes of this node whose masks meet this one's
  int coresOfNode = 1;       // cores in the union of the masks of this node's processes
  int processesOnNode = 1;
  int threads = 1;           // OpenMP threads the process runs
  bool threadsFromUser = false;  // OMP_NUM_THREADS was set
  bool oversubscribed = false;   // the node's processes run more threads than it has cores
};

// Sets the OpenMP thread count to the cores per process when OMP_NUM_THREADS is unset. First the
// process keeps within its launcher's cores (see CoresWithinLauncher).
ThreadPlacement PlaceThreads();

// A kernel CPU list ("0-3,6"), as in /proc/<pid>/status; nothing when it is not one.
std::optional<cpu_set_t> ParseCpuList(std::string_view text);

// The cores a process should keep to: its own cores that its launcher (the parent process,
// mpirun) may use, when these are fewer than its own; the launcher's cores when it has none of
// them; nothing when it keeps its own. Open MPI binds each process of a run of more than two
// processes to a whole socket, which can be wider than the cores mpirun was confined to
// (taskset, numactl), and a run of one or two processes to cores 0 and 1, which can lie
// outside them.
std::optional<cpu_set_t> CoresWithinLauncher(const cpu_set_t& own, const cpu_set_t& launcher);

// Narrows the calling thread's cores to CoresWithinLauncher of its own and its parent's and
// returns the cores it keeps.
cpu_set_t KeepWithinLaunchersCores();

// The WARNING text for an oversubscribed node, empty when it is not.
std::string OversubscriptionWarning(const ThreadPlacement& p);

// Threads per process for `cores` cores shared by `sharing` processes: at least 1.
int DefaultThreads(int cores, int sharing);

}  // namespace kalmo

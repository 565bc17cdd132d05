#include "app/process_placement.h"

#include <mpi.h>
#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace kalmo {

bool PreferYieldingMpi() {
  // Open MPI busy-polls while it waits unless it sees oversubscription; on a machine shared
  // with other work every wait then costs a full scheduler time slice of some other process.
  constexpr const char* kYield = "OMPI_MCA_mpi_yield_when_idle";
  if (std::getenv(kYield) != nullptr) return false;
  return setenv(kYield, "1", 0) == 0;
}

int DefaultThreads(int cores, int sharing) { return std::max(1, cores / std::max(1, sharing)); }

ThreadPlacement PlaceThreads() {
  ThreadPlacement p;
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof(mine), &mine) != 0) {
    CPU_ZERO(&mine);
    CPU_SET(0, &mine);
  }
  p.coresOfProcess = std::max(1, CPU_COUNT(&mine));

  MPI_Comm node = MPI_COMM_NULL;
  MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &node);
  MPI_Comm_size(node, &p.processesOnNode);
  std::vector<cpu_set_t> masks(static_cast<std::size_t>(p.processesOnNode));
  MPI_Allgather(&mine, static_cast<int>(sizeof(cpu_set_t)), MPI_BYTE, masks.data(), static_cast<int>(sizeof(cpu_set_t)),
                MPI_BYTE, node);
  cpu_set_t all;
  CPU_ZERO(&all);
  p.processesSharing = 0;
  for (cpu_set_t& m : masks) {
    CPU_OR(&all, &all, &m);
    cpu_set_t common;
    CPU_AND(&common, &m, &mine);
    if (CPU_COUNT(&common) > 0) ++p.processesSharing;
  }
  p.processesSharing = std::max(1, p.processesSharing);
  p.coresOfNode = std::max(1, CPU_COUNT(&all));

  const char* user = std::getenv("OMP_NUM_THREADS");
  p.threadsFromUser = user != nullptr && *user != '\0';
  if (!p.threadsFromUser) omp_set_num_threads(DefaultThreads(p.coresOfProcess, p.processesSharing));
  p.threads = omp_get_max_threads();

  // The threads of all processes of the node against the cores they may use.
  int threads = p.threads, nodeThreads = 0;
  MPI_Allreduce(&threads, &nodeThreads, 1, MPI_INT, MPI_SUM, node);
  p.oversubscribed = nodeThreads > p.coresOfNode;
  int any = p.oversubscribed ? 1 : 0, anyNode = 0;
  MPI_Allreduce(&any, &anyNode, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  p.oversubscribed = anyNode != 0;
  MPI_Comm_free(&node);
  return p;
}

std::string OversubscriptionWarning(const ThreadPlacement& p) {
  if (!p.oversubscribed) return {};
  std::ostringstream text;
  text << "WARNING: " << p.processesOnNode << " MPI process(es) with " << p.threads
       << " OpenMP thread(s) each share " << p.coresOfNode
       << " core(s): waiting threads and processes take turns on the cores and slow the run down; "
       << (p.threadsFromUser ? "set OMP_NUM_THREADS to the cores per process or start fewer processes"
                             : "start at most one process per core");
  return text.str();
}

}  // namespace kalmo

#include "app/process_placement.h"

#include <mpi.h>
#include <omp.h>
#include <sched.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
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

void RestartWithSleepingOpenMpThreads(char** argv, char** envp) {
  // libgomp reads its environment once, in its constructor. A variable set with setenv here
  // would not reach it: the C library's own start-up, which runs next, sets the environment back
  // to the one the program was started with. So the program starts again, with the variable.
  // Only system calls and the C library: the constructors of this library have not run yet.
  constexpr const char kPassive[] = "OMP_WAIT_POLICY=passive";
  std::size_t count = 0;
  for (; envp[count] != nullptr; ++count) {
    if (std::strncmp(envp[count], "OMP_WAIT_POLICY=", 16) == 0 ||
        std::strncmp(envp[count], "GOMP_SPINCOUNT=", 15) == 0) {
      return;
    }
  }
  // The program's own path (under a tool that runs the program, the program it runs).
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path - 1) return;
  path[length] = '\0';
  auto** env = static_cast<char**>(std::malloc((count + 2) * sizeof(char*)));
  if (env == nullptr) return;
  std::memcpy(env, envp, count * sizeof(char*));
  env[count] = const_cast<char*>(kPassive);
  env[count + 1] = nullptr;
  ::execve(path, argv, env);
  // Not started again (the file moved or is gone): the threads spin while they wait.
  std::free(env);
}

std::optional<cpu_set_t> ParseCpuList(std::string_view text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  auto number = [&](int& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || value < 0 || value >= CPU_SETSIZE) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
  };
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  while (!text.empty()) {
    int first = 0, last = 0;
    if (!number(first)) return std::nullopt;
    last = first;
    if (!text.empty() && text.front() == '-') {
      text.remove_prefix(1);
      if (!number(last) || last < first) return std::nullopt;
    }
    for (int c = first; c <= last; ++c) CPU_SET(c, &set);
    if (text.empty()) break;
    if (text.front() != ',') return std::nullopt;
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
  }
  return set;
}

std::optional<cpu_set_t> CoresWithinLauncher(const cpu_set_t& own, const cpu_set_t& launcher) {
  // Bound wholly outside the launcher's cores (Open MPI binds runs of one or two processes to
  // cores 0 and 1 whatever taskset left mpirun): the launcher's cores are the ones to keep to.
  if (CPU_COUNT(&launcher) == 0) return std::nullopt;
  cpu_set_t both;
  CPU_AND(&both, &own, &launcher);
  if (CPU_COUNT(&both) == 0) return launcher;
  if (CPU_EQUAL(&both, &own)) return std::nullopt;
  return both;
}

namespace {

// The cores the parent process may use, from its status file; nothing where it cannot be read.
std::optional<cpu_set_t> LauncherCores() {
  std::ifstream status("/proc/" + std::to_string(getppid()) + "/status");
  constexpr std::string_view kKey = "Cpus_allowed_list:";
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, kKey.size(), kKey) != 0) continue;
    std::string_view list(line);
    list.remove_prefix(kKey.size());
    while (!list.empty() && (list.front() == ' ' || list.front() == '\t')) list.remove_prefix(1);
    return ParseCpuList(list);
  }
  return std::nullopt;
}

}  // namespace

int DefaultThreads(int cores, int sharing) { return std::max(1, cores / std::max(1, sharing)); }

cpu_set_t KeepWithinLaunchersCores() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  if (sched_getaffinity(0, sizeof(mine), &mine) != 0) {
    CPU_ZERO(&mine);
    CPU_SET(0, &mine);
  } else if (const std::optional<cpu_set_t> launcher = LauncherCores()) {
    if (const std::optional<cpu_set_t> narrower = CoresWithinLauncher(mine, *launcher)) {
      if (sched_setaffinity(0, sizeof(cpu_set_t), &*narrower) == 0) mine = *narrower;
    }
  }
  return mine;
}

ThreadPlacement PlaceThreads() {
  ThreadPlacement p;
  // Before OpenMP starts its threads, which take the mask of this one.
  cpu_set_t mine = KeepWithinLaunchersCores();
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

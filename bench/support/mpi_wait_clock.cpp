// The blocking MPI calls the model makes, through MPI's profiling interface: each is timed and
// passed on to its PMPI_ form. Linked into a program, these definitions take the place of the
// library's for every caller in it. The model's patient waits time themselves.
#include "mpi_wait_clock.h"

#include <mpi.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>

#include "framework/patient_wait.h"

namespace {

// Sums over all threads since the program started. Nothing else is passed between threads through
// them, so relaxed atomic additions are enough to lose no time.
std::atomic<double> waitSeconds{0.0};
std::atomic<double> waitCpuSeconds{0.0};

// Times one call, on the clock and in the calling thread's CPU time.
template <typename Call>
int Timed(Call call) {
  // The clock is read in its PMPI_ form, and the CPU readings lie inside the clock readings, so a
  // call's CPU interval falls within its elapsed one.
  const double start = PMPI_Wtime();
  // This is the thread's clock and not the process's: CPU time that other threads use for work
  // while this one waits must not count as waiting.
  const double cpuStart = kalmo::patient::ThreadCpuSeconds();
  const int result = call();
  waitCpuSeconds.fetch_add(kalmo::patient::ThreadCpuSeconds() - cpuStart, std::memory_order_relaxed);
  waitSeconds.fetch_add(PMPI_Wtime() - start, std::memory_order_relaxed);
  return result;
}

}  // namespace

namespace kalmo::bench {

// Threads add up: two threads that each wait 1 s at the same moment give 2 s here. TimedStep uses
// only the difference between two readings.
double MpiWaitSeconds() { return waitSeconds.load(std::memory_order_relaxed) + patient::WaitSeconds(); }

double MpiCpuSeconds() { return waitCpuSeconds.load(std::memory_order_relaxed) + patient::WaitCpuSeconds(); }

// Adds user and system time, each given as whole seconds plus microseconds: 2 s and 500000 us make
// 2.5 s.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace kalmo::bench

extern "C" {

// The body has to call the PMPI_ form, since MPI_Barrier would enter this function again without
// end. The lambda may capture by reference because Timed runs it before returning; the same holds
// for the wrappers below. TimedStep's barrier ends before its first reading, so it is not in the
// step's wait.
int MPI_Barrier(MPI_Comm comm) {
  return Timed([&] { return PMPI_Barrier(comm); });
}
int MPI_Bcast(void* buffer, int count, MPI_Datatype type, int root, MPI_Comm comm) {
  return Timed([&] { return PMPI_Bcast(buffer, count, type, root, comm); });
}
// TimedStep takes its last readings before its own MPI_Allreduce, so that call adds to the totals
// but not to the step.
int MPI_Allreduce(const void* send, void* receive, int count, MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
  return Timed([&] { return PMPI_Allreduce(send, receive, count, type, op, comm); });
}
int MPI_Reduce(const void* send, void* receive, int count, MPI_Datatype type, MPI_Op op, int root, MPI_Comm comm) {
  return Timed([&] { return PMPI_Reduce(send, receive, count, type, op, root, comm); });
}
int MPI_Allgather(const void* send, int sendCount, MPI_Datatype sendType, void* receive, int receiveCount,
                  MPI_Datatype receiveType, MPI_Comm comm) {
  return Timed([&] { return PMPI_Allgather(send, sendCount, sendType, receive, receiveCount, receiveType, comm); });
}
int MPI_Allgatherv(const void* send, int sendCount, MPI_Datatype sendType, void* receive, const int receiveCounts[],
                   const int displacements[], MPI_Datatype receiveType, MPI_Comm comm) {
  return Timed([&] {
    return PMPI_Allgatherv(send, sendCount, sendType, receive, receiveCounts, displacements, receiveType, comm);
  });
}
int MPI_Gather(const void* send, int sendCount, MPI_Datatype sendType, void* receive, int receiveCount,
               MPI_Datatype receiveType, int root, MPI_Comm comm) {
  return Timed([&] { return PMPI_Gather(send, sendCount, sendType, receive, receiveCount, receiveType, root, comm); });
}
int MPI_Gatherv(const void* send, int sendCount, MPI_Datatype sendType, void* receive, const int receiveCounts[],
                const int displacements[], MPI_Datatype receiveType, int root, MPI_Comm comm) {
  return Timed([&] {
    return PMPI_Gatherv(send, sendCount, sendType, receive, receiveCounts, displacements, receiveType, root, comm);
  });
}
int MPI_Send(const void* buffer, int count, MPI_Datatype type, int destination, int tag, MPI_Comm comm) {
  return Timed([&] { return PMPI_Send(buffer, count, type, destination, tag, comm); });
}
int MPI_Recv(void* buffer, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm, MPI_Status* status) {
  return Timed([&] { return PMPI_Recv(buffer, count, type, source, tag, comm, status); });
}
int MPI_Probe(int source, int tag, MPI_Comm comm, MPI_Status* status) {
  return Timed([&] { return PMPI_Probe(source, tag, comm, status); });
}
// Only completing a request is timed here. The non-blocking calls that start one have no wrapper,
// so their time stays in the process's own work.
int MPI_Wait(MPI_Request* request, MPI_Status* status) {
  return Timed([&] { return PMPI_Wait(request, status); });
}
int MPI_Waitall(int count, MPI_Request requests[], MPI_Status statuses[]) {
  return Timed([&] { return PMPI_Waitall(count, requests, statuses); });
}

}  // extern "C"

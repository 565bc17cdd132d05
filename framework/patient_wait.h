#pragma once
// Waits for other processes that give the core away once they last.
//
// Open MPI's blocking calls poll until they complete; with more processes than free cores (the
// test suite, a shared machine) a waiting process takes the core from the one it waits for.
// These calls take the same arguments as their MPI namesakes and give the same results, but
// after a short spin (which keeps the quick waits of a quiet machine as quick) they sleep in
// pauses that grow with the time already waited.

#include <mpi.h>

#include <vector>

namespace kalmo::patient {

// MPI_Waitall.
void Waitall(int count, MPI_Request* requests, MPI_Status* statuses = MPI_STATUSES_IGNORE);
void Waitall(std::vector<MPI_Request>& requests);
// MPI_Recv.
void Recv(void* buffer, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm,
          MPI_Status* status = MPI_STATUS_IGNORE);
// MPI_Send: a message too long to leave at once waits for its receiver.
void Send(const void* buffer, int count, MPI_Datatype type, int destination, int tag, MPI_Comm comm);
// MPI_Probe.
void Probe(int source, int tag, MPI_Comm comm, MPI_Status* status);
// The collectives. Allreduce and Reduce keep the blocking call's order of combining wherever
// the order could change a result (sums and products of floating-point values, operations of
// the program's own): those wait for every process first and then reduce as MPI_Allreduce
// and MPI_Reduce do.
void Barrier(MPI_Comm comm);
void Bcast(void* buffer, int count, MPI_Datatype type, int root, MPI_Comm comm);
void Allreduce(const void* send, void* receive, int count, MPI_Datatype type, MPI_Op op, MPI_Comm comm);
void Reduce(const void* send, void* receive, int count, MPI_Datatype type, MPI_Op op, int root, MPI_Comm comm);
void Gather(const void* send, int sendCount, MPI_Datatype sendType, void* receive, int receiveCount,
            MPI_Datatype receiveType, int root, MPI_Comm comm);
void Allgather(const void* send, int sendCount, MPI_Datatype sendType, void* receive, int receiveCount,
               MPI_Datatype receiveType, MPI_Comm comm);

// Seconds the calling process has spent in these waits beyond their first look, on the clock
// and in the waiting thread's CPU time: what is left of a step without them is its own work.
double WaitSeconds();
double WaitCpuSeconds();

// What the waits of the calling process have done, counted by the waits themselves: the waits
// that went on past the spin, the looks at the awaited call after a pause, and the pauses.
struct WaitCounts {
  long long longWaits = 0;
  long long looksAfterPause = 0;
  long long pauses = 0;
};
WaitCounts Counts();

// CPU seconds the calling thread has used.
double ThreadCpuSeconds();

// Whether combining `type` with `op` gives the same result in any order (no rounding).
bool CombinesInAnyOrder(MPI_Datatype type, MPI_Op op);

}  // namespace kalmo::patient

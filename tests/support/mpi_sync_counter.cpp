// Counts, per process, the MPI calls at which a process can wait for another one: every
// collective operation, every completion of non-blocking requests and every blocking send,
// receive or probe. The program's patient waits post non-blocking collectives and test until
// they complete: a collective counts where it is posted, under the blocking call's name, and a
// test that completes point-to-point requests counts as the wait it stands for, or (one request)
// under MPI_Recv as the blocking receive or send it stands for.
// Linked into a program ahead of the MPI library, its definitions take the place of the
// library's and forward to the profiling entry points (PMPI_...).
// At MPI_Finalize each process writes its counts to "<KALMO_SYNC_COUNT_FILE>.<rank>" as lines
// "name count" when that variable is set.

#include <mpi.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

enum Call {
  kAllreduce, kReduce, kBcast, kBarrier, kGather, kGatherv, kAllgather, kAllgatherv, kScatter, kScatterv,
  kAlltoall, kWait, kWaitall, kSend, kRecv, kProbe, kIsend, kIrecv, kCallCount
};
constexpr std::array<const char*, kCallCount> kNames = {
    "MPI_Allreduce", "MPI_Reduce", "MPI_Bcast",  "MPI_Barrier", "MPI_Gather", "MPI_Gatherv",
    "MPI_Allgather", "MPI_Allgatherv", "MPI_Scatter", "MPI_Scatterv", "MPI_Alltoall", "MPI_Wait",
    "MPI_Waitall",   "MPI_Send", "MPI_Recv", "MPI_Probe", "MPI_Isend", "MPI_Irecv"};
std::array<long long, kCallCount> counts{};
// The requests of non-blocking collectives under way: their completion is not counted again.
std::set<MPI_Request> collectives;

int Posted(int result, MPI_Request* q) {
  collectives.insert(*q);
  return result;
}

}  // namespace

extern "C" {

int MPI_Allreduce(const void* s, void* r, int n, MPI_Datatype t, MPI_Op op, MPI_Comm comm) {
  ++counts[kAllreduce];
  return PMPI_Allreduce(s, r, n, t, op, comm);
}
int MPI_Reduce(const void* s, void* r, int n, MPI_Datatype t, MPI_Op op, int root, MPI_Comm comm) {
  ++counts[kReduce];
  return PMPI_Reduce(s, r, n, t, op, root, comm);
}
int MPI_Bcast(void* b, int n, MPI_Datatype t, int root, MPI_Comm comm) {
  ++counts[kBcast];
  return PMPI_Bcast(b, n, t, root, comm);
}
int MPI_Barrier(MPI_Comm comm) {
  ++counts[kBarrier];
  return PMPI_Barrier(comm);
}
int MPI_Gather(const void* s, int sn, MPI_Datatype st, void* r, int rn, MPI_Datatype rt, int root, MPI_Comm comm) {
  ++counts[kGather];
  return PMPI_Gather(s, sn, st, r, rn, rt, root, comm);
}
int MPI_Gatherv(const void* s, int sn, MPI_Datatype st, void* r, const int* rn, const int* d, MPI_Datatype rt,
                int root, MPI_Comm comm) {
  ++counts[kGatherv];
  return PMPI_Gatherv(s, sn, st, r, rn, d, rt, root, comm);
}
int MPI_Allgather(const void* s, int sn, MPI_Datatype st, void* r, int rn, MPI_Datatype rt, MPI_Comm comm) {
  ++counts[kAllgather];
  return PMPI_Allgather(s, sn, st, r, rn, rt, comm);
}
int MPI_Allgatherv(const void* s, int sn, MPI_Datatype st, void* r, const int* rn, const int* d, MPI_Datatype rt,
                   MPI_Comm comm) {
  ++counts[kAllgatherv];
  return PMPI_Allgatherv(s, sn, st, r, rn, d, rt, comm);
}
int MPI_Scatter(const void* s, int sn, MPI_Datatype st, void* r, int rn, MPI_Datatype rt, int root, MPI_Comm comm) {
  ++counts[kScatter];
  return PMPI_Scatter(s, sn, st, r, rn, rt, root, comm);
}
int MPI_Scatterv(const void* s, const int* sn, const int* d, MPI_Datatype st, void* r, int rn, MPI_Datatype rt,
                 int root, MPI_Comm comm) {
  ++counts[kScatterv];
  return PMPI_Scatterv(s, sn, d, st, r, rn, rt, root, comm);
}
int MPI_Alltoall(const void* s, int sn, MPI_Datatype st, void* r, int rn, MPI_Datatype rt, MPI_Comm comm) {
  ++counts[kAlltoall];
  return PMPI_Alltoall(s, sn, st, r, rn, rt, comm);
}
int MPI_Wait(MPI_Request* q, MPI_Status* st) {
  ++counts[kWait];
  return PMPI_Wait(q, st);
}
int MPI_Waitall(int n, MPI_Request* q, MPI_Status* st) {
  ++counts[kWaitall];
  return PMPI_Waitall(n, q, st);
}
int MPI_Send(const void* b, int n, MPI_Datatype t, int dest, int tag, MPI_Comm comm) {
  ++counts[kSend];
  return PMPI_Send(b, n, t, dest, tag, comm);
}
int MPI_Recv(void* b, int n, MPI_Datatype t, int src, int tag, MPI_Comm comm, MPI_Status* st) {
  ++counts[kRecv];
  return PMPI_Recv(b, n, t, src, tag, comm, st);
}
int MPI_Probe(int src, int tag, MPI_Comm comm, MPI_Status* st) {
  ++counts[kProbe];
  return PMPI_Probe(src, tag, comm, st);
}
int MPI_Isend(const void* b, int n, MPI_Datatype t, int dest, int tag, MPI_Comm comm, MPI_Request* q) {
  ++counts[kIsend];
  return PMPI_Isend(b, n, t, dest, tag, comm, q);
}
int MPI_Irecv(void* b, int n, MPI_Datatype t, int src, int tag, MPI_Comm comm, MPI_Request* q) {
  ++counts[kIrecv];
  return PMPI_Irecv(b, n, t, src, tag, comm, q);
}

int MPI_Ibarrier(MPI_Comm comm, MPI_Request* q) {
  ++counts[kBarrier];
  return Posted(PMPI_Ibarrier(comm, q), q);
}
int MPI_Ibcast(void* b, int n, MPI_Datatype t, int root, MPI_Comm comm, MPI_Request* q) {
  ++counts[kBcast];
  return Posted(PMPI_Ibcast(b, n, t, root, comm, q), q);
}
int MPI_Iallreduce(const void* s, void* r, int n, MPI_Datatype t, MPI_Op op, MPI_Comm comm, MPI_Request* q) {
  ++counts[kAllreduce];
  return Posted(PMPI_Iallreduce(s, r, n, t, op, comm, q), q);
}
int MPI_Ireduce(const void* s, void* r, int n, MPI_Datatype t, MPI_Op op, int root, MPI_Comm comm, MPI_Request* q) {
  ++counts[kReduce];
  return Posted(PMPI_Ireduce(s, r, n, t, op, root, comm, q), q);
}
int MPI_Igather(const void* s, int sn, MPI_Datatype st, void* r, int rn, MPI_Datatype rt, int root, MPI_Comm comm,
                MPI_Request* q) {
  ++counts[kGather];
  return Posted(PMPI_Igather(s, sn, st, r, rn, rt, root, comm, q), q);
}
int MPI_Iallgather(const void* s, int sn, MPI_Datatype st, void* r, int rn, MPI_Datatype rt, MPI_Comm comm,
                   MPI_Request* q) {
  ++counts[kAllgather];
  return Posted(PMPI_Iallgather(s, sn, st, r, rn, rt, comm, q), q);
}
// A single request tested to its end: a collective's (counted when posted) or a receive's.
int MPI_Test(MPI_Request* q, int* flag, MPI_Status* st) {
  const MPI_Request request = *q;
  const int result = PMPI_Test(q, flag, st);
  if (*flag && request != MPI_REQUEST_NULL && collectives.erase(request) == 0) ++counts[kRecv];
  return result;
}
int MPI_Testall(int n, MPI_Request* q, int* flag, MPI_Status* st) {
  const int result = PMPI_Testall(n, q, flag, st);
  if (*flag) ++counts[kWaitall];
  return result;
}
int MPI_Iprobe(int src, int tag, MPI_Comm comm, int* flag, MPI_Status* st) {
  const int result = PMPI_Iprobe(src, tag, comm, flag, st);
  if (*flag) ++counts[kProbe];
  return result;
}

int MPI_Finalize() {
  const char* base = std::getenv("KALMO_SYNC_COUNT_FILE");
  if (base != nullptr && *base != '\0') {
    int rank = 0;
    PMPI_Comm_rank(MPI_COMM_WORLD, &rank);
    const std::string name = std::string(base) + "." + std::to_string(rank);
    if (std::FILE* f = std::fopen(name.c_str(), "w")) {
      for (int i = 0; i < kCallCount; ++i) std::fprintf(f, "%s %lld\n", kNames[static_cast<std::size_t>(i)], counts[static_cast<std::size_t>(i)]);
      std::fclose(f);
    }
  }
  return PMPI_Finalize();
}

}  // extern "C"

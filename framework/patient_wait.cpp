// Waits for other processes: a short spin, then sleeps that grow with the time waited.
#include "framework/patient_wait.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace kalmo::patient {

namespace {

using Clock = std::chrono::steady_clock;

// Processes that arrive together (the halo exchanges and reductions of a quiet machine) meet
// within this: so long the library's own polling goes on, as quick as ever.
constexpr std::chrono::microseconds kSpin{200};
// Each pause is a sixteenth of the time waited so far, between these. The process the others
// wait for finds them awake again within a sixteenth of their wait (at most 1 ms), and a long
// wait costs one wake-up per pause instead of a core.
constexpr std::chrono::microseconds kShortestPause{5};
constexpr std::chrono::microseconds kLongestPause{1000};

// Linux lets a sleep of the thread run up to 50 µs late by default, longer than the first
// pauses: a microsecond is plenty.
void NarrowTimerSlack() {
#ifdef __linux__
  thread_local const bool narrowed = [] { return prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL) == 0; }();
  static_cast<void>(narrowed);
#endif
}

std::atomic<double> waitSeconds{0.0};
std::atomic<double> waitCpuSeconds{0.0};
std::atomic<long long> longWaits{0};
std::atomic<long long> looksAfterPause{0};
std::atomic<long long> pauses{0};

// Books a wait's time when it ends.
class WaitBooking {
 public:
  WaitBooking() : start(Clock::now()), cpuStart(ThreadCpuSeconds()) {}
  ~WaitBooking() {
    waitCpuSeconds.fetch_add(ThreadCpuSeconds() - cpuStart, std::memory_order_relaxed);
    waitSeconds.fetch_add(std::chrono::duration<double>(Clock::now() - start).count(), std::memory_order_relaxed);
  }
  WaitBooking(const WaitBooking&) = delete;
  WaitBooking& operator=(const WaitBooking&) = delete;

  const Clock::time_point start;

 private:
  const double cpuStart;
};

// Calls `done` (each call lets the library make progress) until it returns true.
template <typename Done>
void WaitUntil(Done done) {
  if (done()) return;
  const WaitBooking booking;
  const Clock::time_point start = booking.start;
  bool paused = false;
  for (;;) {
    if (paused) looksAfterPause.fetch_add(1, std::memory_order_relaxed);
    if (done()) return;
    const Clock::duration waited = Clock::now() - start;
    if (waited < kSpin) continue;
    NarrowTimerSlack();
    const auto pause =
        std::clamp(std::chrono::duration_cast<std::chrono::microseconds>(waited / 16), kShortestPause, kLongestPause);
    if (!paused) longWaits.fetch_add(1, std::memory_order_relaxed);
    paused = true;
    pauses.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::sleep_for(pause);
  }
}

void Complete(MPI_Request& request) {
  WaitUntil([&] {
    int flag = 0;
    MPI_Test(&request, &flag, MPI_STATUS_IGNORE);
    return flag != 0;
  });
}

}  // namespace

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double WaitSeconds() { return waitSeconds.load(std::memory_order_relaxed); }

double WaitCpuSeconds() { return waitCpuSeconds.load(std::memory_order_relaxed); }

WaitCounts Counts() {
  return {longWaits.load(std::memory_order_relaxed), looksAfterPause.load(std::memory_order_relaxed),
          pauses.load(std::memory_order_relaxed)};
}

void Waitall(int count, MPI_Request* requests, MPI_Status* statuses) {
  WaitUntil([&] {
    int flag = 0;
    MPI_Testall(count, requests, &flag, statuses);
    return flag != 0;
  });
}

void Waitall(std::vector<MPI_Request>& requests) {
  Waitall(static_cast<int>(requests.size()), requests.data(), MPI_STATUSES_IGNORE);
}

void Recv(void* buffer, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm, MPI_Status* status) {
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Irecv(buffer, count, type, source, tag, comm, &request);
  WaitUntil([&] {
    int flag = 0;
    MPI_Test(&request, &flag, status);
    return flag != 0;
  });
}

void Send(const void* buffer, int count, MPI_Datatype type, int destination, int tag, MPI_Comm comm) {
  // Posted in the order of the calls, as the blocking sends would be: messages between two
  // processes still match their receives in that order.
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Isend(buffer, count, type, destination, tag, comm, &request);
  Complete(request);
}

void Probe(int source, int tag, MPI_Comm comm, MPI_Status* status) {
  WaitUntil([&] {
    int flag = 0;
    MPI_Iprobe(source, tag, comm, &flag, status);
    return flag != 0;
  });
}

void Barrier(MPI_Comm comm) {
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Ibarrier(comm, &request);
  Complete(request);
}

void Bcast(void* buffer, int count, MPI_Datatype type, int root, MPI_Comm comm) {
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Ibcast(buffer, count, type, root, comm, &request);
  Complete(request);
}

bool CombinesInAnyOrder(MPI_Datatype type, MPI_Op op) {
  // Maxima, minima and the logical and bitwise operations pick or combine without rounding.
  for (MPI_Op exact :
       {MPI_MAX, MPI_MIN, MPI_MAXLOC, MPI_MINLOC, MPI_LAND, MPI_LOR, MPI_LXOR, MPI_BAND, MPI_BOR, MPI_BXOR}) {
    if (op == exact) return true;
  }
  if (op != MPI_SUM && op != MPI_PROD) return false;
  // Integer sums and products are exact (or wrap the same way) in any order.
  static const std::array<MPI_Datatype, 20> integers = {
      MPI_CHAR,     MPI_SIGNED_CHAR, MPI_UNSIGNED_CHAR, MPI_SHORT,     MPI_UNSIGNED_SHORT,     MPI_INT,
      MPI_UNSIGNED, MPI_LONG,        MPI_UNSIGNED_LONG, MPI_LONG_LONG, MPI_UNSIGNED_LONG_LONG, MPI_INT8_T,
      MPI_INT16_T,  MPI_INT32_T,     MPI_INT64_T,       MPI_UINT8_T,   MPI_UINT16_T,           MPI_UINT32_T,
      MPI_UINT64_T, MPI_AINT};
  return std::find(integers.begin(), integers.end(), type) != integers.end();
}

void Allreduce(const void* send, void* receive, int count, MPI_Datatype type, MPI_Op op, MPI_Comm comm) {
  if (CombinesInAnyOrder(type, op)) {
    MPI_Request request = MPI_REQUEST_NULL;
    MPI_Iallreduce(send, receive, count, type, op, comm, &request);
    Complete(request);
    return;
  }
  // The non-blocking reduction may add in another order than the blocking one: everyone
  // arrives first, then the blocking call adds as it always has.
  Barrier(comm);
  MPI_Allreduce(send, receive, count, type, op, comm);
}

void Reduce(const void* send, void* receive, int count, MPI_Datatype type, MPI_Op op, int root, MPI_Comm comm) {
  if (CombinesInAnyOrder(type, op)) {
    MPI_Request request = MPI_REQUEST_NULL;
    MPI_Ireduce(send, receive, count, type, op, root, comm, &request);
    Complete(request);
    return;
  }
  Barrier(comm);
  MPI_Reduce(send, receive, count, type, op, root, comm);
}

void Gather(const void* send, int sendCount, MPI_Datatype sendType, void* receive, int receiveCount,
            MPI_Datatype receiveType, int root, MPI_Comm comm) {
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Igather(send, sendCount, sendType, receive, receiveCount, receiveType, root, comm, &request);
  Complete(request);
}

void Allgather(const void* send, int sendCount, MPI_Datatype sendType, void* receive, int receiveCount,
               MPI_Datatype receiveType, MPI_Comm comm) {
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Iallgather(send, sendCount, sendType, receive, receiveCount, receiveType, comm, &request);
  Complete(request);
}

}  // namespace kalmo::patient

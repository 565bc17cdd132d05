// The patient waits give what MPI's blocking calls give, bit for bit, and a process that waits
// long for a late one sleeps instead of polling on its core.
#include <gtest/gtest.h>
#include <mpi.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "framework/patient_wait.h"
#include "support/mpi_world.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::Rank;
using test::Size;

// Values of such different sizes that adding them in another order changes the sum's last bits.
std::vector<double> OrderSensitiveValues(int rank) {
  const double scale[] = {1e16, 3.0, -1e16, 0.1, 7e-3};
  std::vector<double> v;
  for (int i = 0; i < 16; ++i) v.push_back(scale[(rank + i) % 5] * (1.0 + 0.37 * i) + 1e-9 * rank);
  return v;
}

extern "C" void AddHalfOfTheFirst(void* in, void* inout, int* count, MPI_Datatype*) {
  const auto* a = static_cast<const double*>(in);
  auto* b = static_cast<double*>(inout);
  for (int i = 0; i < *count; ++i) b[i] = b[i] + 0.5 * a[i];
}

TEST(PatientWait, ReductionsCombineOnlyExactOperationsInAnOrderOfTheirOwn) {
  MPI_Op own = MPI_OP_NULL;
  MPI_Op_create(&AddHalfOfTheFirst, 0, &own);
  const struct {
    MPI_Datatype type;
    MPI_Op op;
    bool anyOrder;
  } cases[] = {
      {MPI_DOUBLE, MPI_SUM, false}, {MPI_FLOAT, MPI_PROD, false},   {MPI_DOUBLE, own, false},
      {MPI_INT, MPI_SUM, true},     {MPI_LONG_LONG, MPI_SUM, true}, {MPI_INT64_T, MPI_SUM, true},
      {MPI_DOUBLE, MPI_MAX, true},  {MPI_DOUBLE, MPI_MIN, true},    {MPI_DOUBLE_INT, MPI_MINLOC, true},
      {MPI_INT, MPI_LOR, true},
  };
  for (const auto& c : cases) {
    char name[MPI_MAX_OBJECT_NAME] = "";
    int length = 0;
    MPI_Type_get_name(c.type, name, &length);
    EXPECT_EQ(patient::CombinesInAnyOrder(c.type, c.op), c.anyOrder) << name;
  }

  // Each reduction against the blocking call on the same values, bit for bit.
  const std::vector<double> mine = OrderSensitiveValues(Rank());
  const int n = static_cast<int>(mine.size());
  for (MPI_Op op : {MPI_SUM, MPI_MAX, own}) {
    std::vector<double> blocking(mine.size()), patientResult(mine.size());
    MPI_Allreduce(mine.data(), blocking.data(), n, MPI_DOUBLE, op, MPI_COMM_WORLD);
    patient::Allreduce(mine.data(), patientResult.data(), n, MPI_DOUBLE, op, MPI_COMM_WORLD);
    EXPECT_EQ(std::memcmp(blocking.data(), patientResult.data(), sizeof(double) * mine.size()), 0);

    const int root = Size() - 1;
    std::vector<double> blockingRoot(mine.size(), 0.0), patientRoot(mine.size(), 0.0);
    MPI_Reduce(mine.data(), blockingRoot.data(), n, MPI_DOUBLE, op, root, MPI_COMM_WORLD);
    patient::Reduce(mine.data(), patientRoot.data(), n, MPI_DOUBLE, op, root, MPI_COMM_WORLD);
    if (Rank() == root) {
      EXPECT_EQ(std::memcmp(blockingRoot.data(), patientRoot.data(), sizeof(double) * mine.size()), 0);
    }
  }
  // In place, as the model's reductions of flags and maxima are called.
  long long flags[2] = {Rank() == Size() - 1 ? 1LL : 0LL, static_cast<long long>(Rank())};
  patient::Allreduce(MPI_IN_PLACE, flags, 2, MPI_LONG_LONG, MPI_MAX, MPI_COMM_WORLD);
  EXPECT_EQ(flags[0], 1);
  EXPECT_EQ(flags[1], Size() - 1);
  MPI_Op_free(&own);
}

TEST(PatientWait, BroadcastAndGathersCarryEveryProcessInRankOrder) {
  const int rank = Rank(), size = Size();
  int fromLast[2] = {rank == size - 1 ? 42 : -1, rank == size - 1 ? size : -1};
  patient::Bcast(fromLast, 2, MPI_INT, size - 1, MPI_COMM_WORLD);
  EXPECT_EQ(fromLast[0], 42);
  EXPECT_EQ(fromLast[1], size);

  const double mine[2] = {static_cast<double>(rank), 10.0 * rank};
  std::vector<double> all(2 * static_cast<std::size_t>(size), -1.0), gathered(all);
  patient::Allgather(mine, 2, MPI_DOUBLE, all.data(), 2, MPI_DOUBLE, MPI_COMM_WORLD);
  patient::Gather(mine, 2, MPI_DOUBLE, rank == 0 ? gathered.data() : nullptr, 2, MPI_DOUBLE, 0, MPI_COMM_WORLD);
  for (int p = 0; p < size; ++p) {
    EXPECT_EQ(all[2 * p], p);
    EXPECT_EQ(all[2 * p + 1], 10.0 * p);
    if (rank == 0) {
      EXPECT_EQ(gathered[2 * p + 1], 10.0 * p);
    }
  }
  patient::Barrier(MPI_COMM_WORLD);
}

// Times the calling thread has left its core of its own accord (slept or blocked); a yield to
// other processes is no such time.
long ThreadSleeps() {
  rusage use{};
  getrusage(RUSAGE_THREAD, &use);
  return use.ru_nvcsw;
}

// Rank 0 comes 0.2 s late to each way of waiting, once the others are about to wait; they must
// wait it out asleep, giving
// their core away, and must see what rank 0 brings.
TEST(PatientWait, AProcessWaitingForALateOneGivesItsCoreAway) {
  const int rank = Rank(), size = Size();
  if (size == 1) GTEST_SKIP() << "no other process to wait for";
  constexpr auto kLate = std::chrono::milliseconds(200);
  const int kTag = 77;
  // Past what a send leaves at once (Open MPI's shared memory takes 4 KiB), the sender waits
  // for its receiver.
  constexpr int kLong = 1 << 13;
  const std::vector<double> mine(kLong, rank);
  const struct {
    const char* name;
    // Rank 0's part, after it comes late, and the others' waiting part; both return a value
    // the others check.
    std::function<int()> late, waiting;
  } ways[] = {
      {"Recv",
       [&] {
         for (int p = 1; p < size; ++p) MPI_Send(&p, 1, MPI_INT, p, kTag, MPI_COMM_WORLD);
         return 0;
       },
       [&] {
         int v = 0;
         patient::Recv(&v, 1, MPI_INT, 0, kTag, MPI_COMM_WORLD);
         return v;
       }},
      {"Probe and Waitall",
       [&] {
         for (int p = 1; p < size; ++p) MPI_Send(&p, 1, MPI_INT, p, kTag, MPI_COMM_WORLD);
         return 0;
       },
       [&] {
         MPI_Status status;
         patient::Probe(0, kTag, MPI_COMM_WORLD, &status);
         int v = 0;
         std::vector<MPI_Request> requests(1);
         MPI_Irecv(&v, 1, MPI_INT, 0, kTag, MPI_COMM_WORLD, &requests[0]);
         patient::Waitall(requests);
         return v;
       }},
      {"Send",
       [&] {
         std::vector<double> got(kLong);
         for (int p = 1; p < size; ++p) {
           MPI_Recv(got.data(), kLong, MPI_DOUBLE, p, kTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
           EXPECT_EQ(got.front(), p);
           EXPECT_EQ(got.back(), p);
         }
         return 0;
       },
       [&] {
         patient::Send(mine.data(), kLong, MPI_DOUBLE, 0, kTag, MPI_COMM_WORLD);
         return rank;
       }},
      {"Barrier",
       [&] {
         patient::Barrier(MPI_COMM_WORLD);
         return 0;
       },
       [&] {
         patient::Barrier(MPI_COMM_WORLD);
         return rank;
       }},
      {"Bcast",
       [&] {
         int v = 5;
         patient::Bcast(&v, 1, MPI_INT, 0, MPI_COMM_WORLD);
         return 0;
       },
       [&] {
         int v = 0;
         patient::Bcast(&v, 1, MPI_INT, 0, MPI_COMM_WORLD);
         return v == 5 ? rank : -1;
       }},
      {"Allreduce",
       [&] {
         int v = size;
         patient::Allreduce(MPI_IN_PLACE, &v, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
         return 0;
       },
       [&] {
         int v = rank;
         patient::Allreduce(MPI_IN_PLACE, &v, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
         return v == size ? rank : -1;
       }},
  };
  const int kReadyTag = 78;
  for (const auto& way : ways) {
    MPI_Barrier(MPI_COMM_WORLD);
    if (rank == 0) {
      // Late by kLate after every other process is about to wait, however the machine serves it.
      for (int p = 1; p < size; ++p) MPI_Recv(nullptr, 0, MPI_INT, p, kReadyTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      std::this_thread::sleep_for(kLate);
      way.late();
      continue;
    }
    MPI_Send(nullptr, 0, MPI_INT, 0, kReadyTag, MPI_COMM_WORLD);
    const patient::WaitCounts before = patient::Counts();
    const long sleepsBefore = ThreadSleeps();
    const int got = way.waiting();
    const long sleeps = ThreadSleeps() - sleepsBefore;
    const patient::WaitCounts after = patient::Counts();
    EXPECT_EQ(got, rank) << way.name;
    // Counted by the wait itself, not timed, so that a busy machine cannot tell a patient wait
    // from a polling one: the wait outlasted its spin, paused, and looked at the awaited call
    // once after each pause, not again and again on its core; the kernel saw it sleep.
    const long long pauses = after.pauses - before.pauses;
    const long long looks = after.looksAfterPause - before.looksAfterPause;
    EXPECT_GE(after.longWaits - before.longWaits, 1) << way.name;
    EXPECT_GE(pauses, 1) << way.name;
    EXPECT_LE(looks, pauses) << way.name << ": " << looks << " looks after " << pauses << " pauses";
    EXPECT_GE(sleeps, 1) << way.name;
  }
  MPI_Barrier(MPI_COMM_WORLD);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

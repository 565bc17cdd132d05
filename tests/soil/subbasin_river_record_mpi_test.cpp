// The sub-basin river records between processes: broadcast of rank 0's routing state, the
// running mean over the sub-steps and the sum of the intake on rank 0.

#include <gtest/gtest.h>
#include <mpi.h>

#include <vector>

#include "soil/subbasin_river_record.h"
#include "support/mpi_world.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::Rank;
using test::Size;

// Extent equal to size means the 128 bytes hold no gaps, and with a lower bound of 0 record i of
// an array starts 128 * i bytes in.
TEST(SubbasinRiverRecordMpi, DatatypeSpansOneRecord) {
  MPI_Datatype type = MakeRiverRecordType();
  MPI_Aint lb = 0, extent = 0;
  MPI_Type_get_extent(type, &lb, &extent);
  int size = 0;
  MPI_Type_size(type, &size);
  MPI_Type_free(&type);
  EXPECT_EQ(lb, 0);
  EXPECT_EQ(extent, 128);
  EXPECT_EQ(size, 128);
}

TEST(SubbasinRiverRecordMpi, BroadcastCopiesRankZeroRecords) {
  std::vector<SubbasinRiverRecord> records(4);
  if (Rank() == 0) {
    for (int i = 0; i < 4; ++i) {
      for (int k = 0; k < SubbasinRiverRecord::kFlowComponents; ++k) records[i].flow[k] = i * 10 + k + 0.5;
      records[i].discharge = 1.25 * i;
      records[i].wqValue = 3.5 + i;
      records[i].area = 1e6 * i;
      records[i].routingIndex = i + 1;
      records[i].elementIndex = -i;
    }
  } else {
    // Rank 0 leaves this field at its default, so the 99 must give way to 0 on the other ranks; a
    // broadcast that skipped the field would fail here.
    for (auto& r : records) r.reinfiltrationSubstep = 99;
  }
  BroadcastRiverRecords(records.data(), 4, MPI_COMM_WORLD);
  for (int i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(records[i].flow[9], i * 10 + 9.5);
    EXPECT_DOUBLE_EQ(records[i].discharge, 1.25 * i);
    EXPECT_DOUBLE_EQ(records[i].wqValue, 3.5 + i);
    EXPECT_DOUBLE_EQ(records[i].area, 1e6 * i);
    EXPECT_EQ(records[i].routingIndex, i + 1);
    EXPECT_EQ(records[i].elementIndex, -i);
    EXPECT_EQ(records[i].reinfiltrationSubstep, 0.0);
  }
}

// Two sub-steps: rank 0 takes 4 and 2 in sub-basin 2, rank 1 takes 1 and 1; the others nothing.
TEST(SubbasinRiverRecordMpi, ReductionSumsSubstepMeansOnRankZero) {
  const int rank = Rank();
  std::vector<SubbasinRiverRecord> records(3);
  for (auto& r : records) {
    r.discharge = 7;
    r.routingIndex = 1;
  }
  // Rank 0's mean is (4 + 2) / 2 = 3 and rank 1's is (1 + 1) / 2 = 1, so the sum is 4, or 3 when
  // rank 0 runs alone.
  const double taken[2][2] = {{4, 2}, {1, 1}};
  for (int step = 0; step < 2; ++step) {
    if (rank < 2) records[2].reinfiltrationSubstep += taken[rank][step];
    AccumulateRiverRecordSubstep(records.data(), 3, 2);
    // The accumulation must empty the sub-step field, or the next += would count the first intake
    // twice.
    EXPECT_EQ(records[2].reinfiltrationSubstep, 0.0);
  }
  ReduceRiverRecords(records.data(), 3, MPI_COMM_WORLD);
  // The means end up in the sub-step field and are cleared on every rank; rank 0 holds the sum
  // there, the others their own mean.
  for (const auto& r : records) EXPECT_EQ(r.reinfiltrationMean, 0.0);
  if (rank == 0) {
    EXPECT_DOUBLE_EQ(records[2].reinfiltrationSubstep, Size() == 1 ? 3.0 : 4.0);
    EXPECT_EQ(records[1].reinfiltrationSubstep, 0.0);
    EXPECT_EQ(records[2].discharge, 7.0);
    EXPECT_EQ(records[2].routingIndex, 1);
  } else {
    EXPECT_DOUBLE_EQ(records[2].reinfiltrationSubstep, rank == 1 ? 1.0 : 0.0);
  }
}

// The sum operation as MPI itself applies it.
TEST(SubbasinRiverRecordMpi, SumOpWorksAsMpiReduction) {
  const int rank = Rank();
  SubbasinRiverRecord mine;
  mine.reinfiltrationSubstep = rank + 1;
  mine.discharge = 5;
  mine.elementIndex = 3;
  SubbasinRiverRecord sum;
  MPI_Datatype type = MakeRiverRecordType();
  MPI_Op op = MPI_OP_NULL;
  // The 1 declares the operation commutative, so MPI may combine the ranks in any order.
  MPI_Op_create(&RiverRecordSumOp, 1, &op);
  MPI_Reduce(&mine, &sum, 1, type, op, 0, MPI_COMM_WORLD);
  MPI_Op_free(&op);
  MPI_Type_free(&type);
  if (rank == 0) {
    const int n = Size();
    // The ranks contribute 1 to n: three processes give 1 + 2 + 3 = 3 * 4 / 2 = 6. Discharge and
    // index are equal on every rank and must not be summed.
    EXPECT_DOUBLE_EQ(sum.reinfiltrationSubstep, n * (n + 1) / 2.0);
    EXPECT_EQ(sum.discharge, 5.0);
    EXPECT_EQ(sum.elementIndex, 3);
  }
}

// The count stays 5 while the pointer is null, so the null array alone must make each call return
// without touching a record.
TEST(SubbasinRiverRecordMpi, NoRecordsNothingHappens) {
  BroadcastRiverRecords(nullptr, 5, MPI_COMM_WORLD);
  AccumulateRiverRecordSubstep(nullptr, 5, 2);
  ReduceRiverRecords(nullptr, 5, MPI_COMM_WORLD);
  SUCCEED();
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

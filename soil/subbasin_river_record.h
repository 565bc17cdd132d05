#pragma once
// The river state of one sub-basin as the soil model and discharge routing share it: routing
// (rank 0) writes flows, discharge and table values at the end of a step, every process
// receives them at the beginning of the next, the column solver books the river water its
// cells take, and the intake goes back to rank 0 at the end of the step.

#include <mpi.h>

#include <cstddef>
#include <cstdint>

namespace kalmo {

struct SubbasinRiverRecord {
  static constexpr int kFlowComponents = 10;  // 0 water, 1..9 tracers

  double flow[kFlowComponents] = {};   // routed flow per flow component
  double discharge = 0.0;              // m3/s
  double wqValue = 0.0;                // water-level/discharge table value at `discharge`
  double area = 0.0;                   // sub-basin area
  double reinfiltrationSubstep = 0.0;  // river water taken in the current sub-step (volume)
  double reinfiltrationMean = 0.0;     // running mean of the above over the sub-steps
  std::int32_t routingIndex = 0;       // routing description the sub-basin belongs to
  std::int32_t elementIndex = 0;       // element of the sub-basin within that routing
};

// The record travels between processes with this exact layout.
static_assert(sizeof(SubbasinRiverRecord) == 128, "SubbasinRiverRecord is a 128-byte wire record");
static_assert(offsetof(SubbasinRiverRecord, discharge) == 80);
static_assert(offsetof(SubbasinRiverRecord, wqValue) == 88);
static_assert(offsetof(SubbasinRiverRecord, area) == 96);
static_assert(offsetof(SubbasinRiverRecord, reinfiltrationSubstep) == 104);
static_assert(offsetof(SubbasinRiverRecord, reinfiltrationMean) == 112);
static_assert(offsetof(SubbasinRiverRecord, routingIndex) == 120);
static_assert(offsetof(SubbasinRiverRecord, elementIndex) == 124);

// The struct datatype of one record (8 blocks at the displacements above, extent 128 bytes),
// committed; the caller frees it with MPI_Type_free.
MPI_Datatype MakeRiverRecordType();

// Commutative MPI user operation: `reinfiltrationSubstep` of each `inout` record becomes the
// sum of both; every other field of `inout` keeps its value.
extern "C" void RiverRecordSumOp(void* in, void* inout, int* count, MPI_Datatype* type);

// Collective over `comm`: records[0..count-1] of rank 0 to every process. Nothing without records.
void BroadcastRiverRecords(SubbasinRiverRecord* records, int count, MPI_Comm comm);

// After a sub-step: the sub-step's intake joins the running mean and is cleared.
void AccumulateRiverRecordSubstep(SubbasinRiverRecord* records, int count, int substepCount);

// Collective over `comm`, enclosed by two barriers: the mean intake moves into
// `reinfiltrationSubstep` (the mean is cleared) and rank 0's records receive the sum over all
// processes. The processes' values are combined on rank 0 in rank order with
// RiverRecordSumOp, so the sum does not depend on the order messages arrive in, and rank 0's
// other fields stay its own. The other processes keep their moved values.
void ReduceRiverRecords(SubbasinRiverRecord* records, int count, MPI_Comm comm);

}  // namespace kalmo

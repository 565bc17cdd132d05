/*
 * Carries the river records of the sub-basins between processes and averages their river intake
 * over a step. A step begins with the broadcast from rank 0, books each sub-step into the mean,
 * and ends with the reduction, which hands the mean back in the sub-step field. Both transfers
 * describe a record by the same MPI datatype, built for the call and freed after it.
 */
#include "soil/subbasin_river_record.h"

#include <vector>

#include "framework/patient_wait.h"

namespace kalmo {

MPI_Datatype MakeRiverRecordType() {
  int lengths[8] = {SubbasinRiverRecord::kFlowComponents, 1, 1, 1, 1, 1, 1, 1};
  // Byte offsets of the fields: ten doubles fill 0 to 79, so the next block starts at 80; the two
  // 4-byte integers at 120 and 124 end the record at 128.
  MPI_Aint displacements[8] = {0, 80, 88, 96, 104, 112, 120, 124};
  MPI_Datatype types[8] = {MPI_DOUBLE, MPI_DOUBLE, MPI_DOUBLE, MPI_DOUBLE, MPI_DOUBLE, MPI_DOUBLE, MPI_INT, MPI_INT};
  MPI_Datatype packed = MPI_DATATYPE_NULL;
  MPI_Type_create_struct(8, lengths, displacements, types, &packed);
  // One array element is one datatype element.
  MPI_Datatype type = MPI_DATATYPE_NULL;
  MPI_Type_create_resized(packed, 0, static_cast<MPI_Aint>(sizeof(SubbasinRiverRecord)), &type);
  MPI_Type_free(&packed);
  MPI_Type_commit(&type);
  return type;
}

extern "C" void RiverRecordSumOp(void* in, void* inout, int* count, MPI_Datatype*) {
  const auto* a = static_cast<const SubbasinRiverRecord*>(in);
  auto* b = static_cast<SubbasinRiverRecord*>(inout);
  for (int i = 0; i < *count; ++i) b[i].reinfiltrationSubstep += a[i].reinfiltrationSubstep;
}

void BroadcastRiverRecords(SubbasinRiverRecord* records, int count, MPI_Comm comm) {
  // The early return skips a collective call, so the processes must agree on whether there are
  // records, or the others wait.
  if (!records || count <= 0) return;
  MPI_Datatype type = MakeRiverRecordType();
  patient::Bcast(records, count, type, 0, comm);
  MPI_Type_free(&type);
}

void AccumulateRiverRecordSubstep(SubbasinRiverRecord* records, int count, int substepCount) {
  if (!records || substepCount <= 0) return;
  for (int i = 0; i < count; ++i) {
    // Dividing each intake by the step's sub-step count makes the sum a mean: intakes 6 and 2 with
    // a count of 2 give 3 + 1 = 4.
    records[i].reinfiltrationMean += records[i].reinfiltrationSubstep / substepCount;
    records[i].reinfiltrationSubstep = 0.0;
  }
}

void ReduceRiverRecords(SubbasinRiverRecord* records, int count, MPI_Comm comm) {
  if (!records || count <= 0) return;
  for (int i = 0; i < count; ++i) {
    records[i].reinfiltrationSubstep = records[i].reinfiltrationMean;
    records[i].reinfiltrationMean = 0.0;
  }
  int rank = 0, size = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &size);
  patient::Barrier(comm);
  MPI_Datatype type = MakeRiverRecordType();
  // Gathered whole records, combined on rank 0 in rank order: an MPI_Reduce may combine
  // partial sums in any tree and hand rank 0 another process's buffer as the result.
  std::vector<SubbasinRiverRecord> all;
  if (rank == 0) all.resize(static_cast<std::size_t>(count) * static_cast<std::size_t>(size));
  patient::Gather(records, count, type, rank == 0 ? all.data() : nullptr, count, type, 0, comm);
  if (rank == 0) {
    // Rank 0's own records are also in the gathered array, so its sum starts from zero: means 2
    // and 3 on two ranks give 5, not 7.
    for (int i = 0; i < count; ++i) records[i].reinfiltrationSubstep = 0.0;
    int n = count;
    for (int p = 0; p < size; ++p) {
      RiverRecordSumOp(all.data() + static_cast<std::size_t>(p) * static_cast<std::size_t>(count), records, &n, &type);
    }
  }
  MPI_Type_free(&type);
  patient::Barrier(comm);
}

}  // namespace kalmo

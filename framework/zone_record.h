#pragma once
// Per-zone sums of one quantity for one step, and their combination over the processes.

#include <mpi.h>

#include <string>
#include <vector>

namespace kalmo {

// Five doubles in this order; sent over MPI as five contiguous doubles.
struct ZoneRecord {
  double n = 0.0;           // sum of the raw weights added in the step
  double sx = 0.0;          // sum of value x weight x fraction
  double zonenwert = 0.0;   // the zone's code (set by the creator)
  double rel = 0.0;         // the zone's area fraction (set by the creator)
  double RelCellSum = 0.0;  // sum of weight x fraction

  // sx / RelCellSum when the zone had weight in the step, else 0.
  double Mean() const { return n > 0.0 && RelCellSum != 0.0 ? sx / RelCellSum : 0.0; }
};
static_assert(sizeof(ZoneRecord) == 5 * sizeof(double), "ZoneRecord travels as five contiguous doubles");

// Adds x to sum and keeps the rounding error of the addition in residue, so that
// sum + residue stays the exact total to about twice double precision.
inline void AddCompensated(double& sum, double& residue, double x) {
  const double s = sum + x;
  const double xPart = s - sum;
  residue += (sum - (s - xPart)) + (x - xPart);
  sum = s;
}

// Commutative MPI user operation: adds n, sx and RelCellSum of `in` to `inout`; the code
// and area fraction of `inout` stay. MPI does not say whose buffer `inout` is, so after an
// MPI_Reduce the root's records may carry another process's codes: a reduction that must
// keep rank 0's codes uses ReduceZoneRecordsToRoot (or saves them around the call).
extern "C" void ZoneRecordSumOp(void* in, void* inout, int* count, MPI_Datatype* type);

// The datatype (five contiguous doubles) and the commutative sum operation for a
// reduction of zone records; both are freed when the object dies.
class ZoneRecordMpi {
 public:
  ZoneRecordMpi();
  ~ZoneRecordMpi();
  ZoneRecordMpi(const ZoneRecordMpi&) = delete;
  ZoneRecordMpi& operator=(const ZoneRecordMpi&) = delete;
  MPI_Datatype Type() const { return type; }
  MPI_Op Op() const { return op; }

 private:
  MPI_Datatype type = MPI_DATATYPE_NULL;
  MPI_Op op = MPI_OP_NULL;
};

// Collective over `comm`. Sums n, sx and RelCellSum of records[0..count-1] of all processes
// into the records of rank 0, adding the processes' contributions in rank order with the
// rounding residues carried along, so that the result does not depend on how the cells were
// shared among the processes. `residues` holds three values per record (the residues of n,
// sx and RelCellSum; null when there are none); rank 0's are folded in and zeroed. The code
// and area fraction of rank 0's records and every array of the other processes stay as they were.
void ReduceZoneRecordsToRoot(ZoneRecord* records, int count, double* residues, MPI_Comm comm);

// Folds the residues (three per record, may be null) into records[0..count-1] and zeroes them.
void FoldZoneRecordResidues(ZoneRecord* records, int count, double* residues);

// What to change when the first flow-time zone of a sub-basin has no cells: a cell's zone is
// its flow time in `fileName` (seconds) in steps of `stepMinutes`, rounded up, and
// `zones`[1..zoneCount] hold the cells' weights per zone.
std::string FirstZoneAdvice(const std::string& fileName, const std::vector<ZoneRecord>& zones, int zoneCount,
                            double stepMinutes);

}  // namespace kalmo

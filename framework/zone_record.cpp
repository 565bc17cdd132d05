/*
 * Brings the per-zone sums of the processes together on rank 0 and words a hint for an empty first
 * flow-time zone. The reduction packs each record's three sums with their residues, gathers them
 * in chunks and adds them up again on rank 0, zone by zone and in rank order, folding the residues
 * in last. A single process skips the gather and only folds. The custom MPI operation is a
 * separate, plainer route that adds the sums without residues.
 */
#include "framework/zone_record.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/patient_wait.h"

namespace kalmo {

namespace {

// Values sent per record: the three sums, then their three residues.
constexpr int kPacked = 6;
// Records per gather, so that rank 0's receive buffer stays near 12 MiB for any process count.
constexpr long kGatherValues = 262144;

// Once a sum has overflowed to infinity, AddCompensated leaves NaN in the residue (infinity minus
// infinity), so adding it would turn the infinity into NaN.
double Folded(double sum, double residue) { return std::isfinite(sum) ? sum + residue : sum; }

}  // namespace

std::string FirstZoneAdvice(const std::string& fileName, const std::vector<ZoneRecord>& zones, int zoneCount,
                            double stepMinutes) {
  // Stays 0 when no zone has weight, and the sentence about the shortest flow time is then left
  // out.
  int first = 0;
  for (int z = 1; z <= zoneCount && z < static_cast<int>(zones.size()) && first == 0; ++z) {
    if (zones[static_cast<std::size_t>(z)].n > 0.0) first = z;
  }
  const auto seconds = [](double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", s);
    return std::string(text);
  };
  const double step = stepMinutes * 60.0;
  std::string text = " A cell's time zone is its flow time in " + fileName + " in time steps of " + seconds(step) +
                     ", rounded up: zone 1 holds the flow times up to " + seconds(step);
  // Zone k covers flow times above (k - 1) steps up to k steps: with 60-minute steps and first =
  // 3, the text says above 7200 s.
  if (first > 1) text += ", and the shortest of this subbasin lies above " + seconds((first - 1) * step);
  return text + ". Give the cells next to the subbasin's outlet a flow time of at most " + seconds(step) +
         " (shorten its flow times by the same amount).";
}

extern "C" void ZoneRecordSumOp(void* in, void* inout, int* count, MPI_Datatype* /*type*/) {
  const auto* a = static_cast<const ZoneRecord*>(in);
  auto* b = static_cast<ZoneRecord*>(inout);
  for (int i = 0; i < *count; ++i) {
    b[i].n += a[i].n;
    b[i].sx += a[i].sx;
    b[i].RelCellSum += a[i].RelCellSum;
  }
}

ZoneRecordMpi::ZoneRecordMpi() {
  MPI_Type_contiguous(5, MPI_DOUBLE, &type);
  MPI_Type_commit(&type);
  MPI_Op_create(&ZoneRecordSumOp, 1, &op);
}

// Both frees are MPI calls, so the object must die before MPI_Finalize.
ZoneRecordMpi::~ZoneRecordMpi() {
  MPI_Op_free(&op);
  MPI_Type_free(&type);
}

void FoldZoneRecordResidues(ZoneRecord* records, int count, double* residues) {
  if (!residues) return;
  for (int i = 0; i < count; ++i) {
    double* r = residues + 3 * i;
    records[i].n = Folded(records[i].n, r[0]);
    records[i].sx = Folded(records[i].sx, r[1]);
    records[i].RelCellSum = Folded(records[i].RelCellSum, r[2]);
    r[0] = r[1] = r[2] = 0.0;
  }
}

void ReduceZoneRecordsToRoot(ZoneRecord* records, int count, double* residues, MPI_Comm comm) {
  int rank = 0, size = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &size);
  if (count <= 0) return;
  if (size == 1) {
    FoldZoneRecordResidues(records, count, residues);
    return;
  }
  // Each process derives the same chunk from the process count, so the gathers match as long as
  // all pass the same count. With 4 processes it is 262144 / 24 = 10922 records. The lower bound
  // of 1 keeps the loop advancing when there are more processes than that quotient allows.
  const int chunk = static_cast<int>(std::max(1L, kGatherValues / (static_cast<long>(size) * kPacked)));
  std::vector<double> send(static_cast<std::size_t>(std::min(chunk, count)) * kPacked);
  std::vector<double> gathered;
  if (rank == 0) gathered.resize(send.size() * static_cast<std::size_t>(size));

  for (int first = 0; first < count; first += chunk) {
    const int m = std::min(chunk, count - first);
    for (int i = 0; i < m; ++i) {
      const ZoneRecord& z = records[first + i];
      double* p = &send[static_cast<std::size_t>(i) * kPacked];
      p[0] = z.n;
      p[1] = z.sx;
      p[2] = z.RelCellSum;
      const double* r = residues ? residues + 3 * static_cast<std::size_t>(first + i) : nullptr;
      p[3] = r ? r[0] : 0.0;
      p[4] = r ? r[1] : 0.0;
      p[5] = r ? r[2] : 0.0;
    }
    patient::Gather(send.data(), m * kPacked, MPI_DOUBLE, gathered.data(), m * kPacked, MPI_DOUBLE, 0, comm);
    // The other processes must go on to the next chunk, since rank 0 waits for them in every
    // gather.
    if (rank != 0) continue;

    for (int i = 0; i < m; ++i) {
      double sum[3] = {0.0, 0.0, 0.0};
      double residue[3] = {0.0, 0.0, 0.0};
      for (int p = 0; p < size; ++p) {
        // Blocks lie m records apart, not chunk, because the last gather may be shorter: with m =
        // 10, record 3 of process 2 starts at value (20 + 3) * 6 = 138.
        const double* v = &gathered[(static_cast<std::size_t>(p) * m + i) * kPacked];
        for (int f = 0; f < 3; ++f) {
          AddCompensated(sum[f], residue[f], v[f]);
          // The sender's own residue joins the error of this addition, so small parts are not lost
          // against a large sum.
          residue[f] += v[3 + f];
        }
      }
      ZoneRecord& z = records[first + i];
      z.n = Folded(sum[0], residue[0]);
      z.sx = Folded(sum[1], residue[1]);
      z.RelCellSum = Folded(sum[2], residue[2]);
      if (residues) {
        double* r = residues + 3 * static_cast<std::size_t>(first + i);
        r[0] = r[1] = r[2] = 0.0;
      }
    }
  }
}

}  // namespace kalmo

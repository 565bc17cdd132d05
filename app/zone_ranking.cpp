// The zone grid's header, the ranking of zone and region codes and the row extents of the
// model domain.

#include <mpi.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>

#include "app/collective_failure.h"
#include "app/defaultini.h"
#include "app/setup_grid_helpers.h"
#include "framework/diagnostics_log.h"
#include "framework/grid_header_file.h"
#include "framework/patient_wait.h"
#include "framework/signal_control.h"

namespace kalmo {

namespace {

// Codes index arrays of kMaxCode + 1 elements directly, so this bound is checked on each code
// before it is used as an index.
constexpr int kMaxCode = 32767;
// Limits on the number of distinct codes, not on their values: a grid may use code 30000 as long
// as it has no more than 16000 different ones.
constexpr int kMaxZones = 16000;
constexpr int kMaxRegions = 30;
// Largest number of rows or columns a zone grid may declare.
constexpr double kMaxGridSide = 1.0e8;

// Ranks 1 .. count of work records ordered by ascending code value: newRank[oldRank].
std::vector<int> RanksInCodeOrder(const std::vector<double>& codeValues) {
  // Element 0 of the input is a placeholder, so ranks and indices are both 1-based and need no
  // shift.
  const std::size_t count = codeValues.size() - 1;
  std::vector<int> byValue(count);
  std::iota(byValue.begin(), byValue.end(), 1);
  // Codes are distinct integer parts, so the order is strict and any sort gives it.
  std::sort(byValue.begin(), byValue.end(), [&](int a, int b) { return codeValues[a] < codeValues[b]; });
  // Inverts the sorted order. Codes met as 30, 10, 20 have the old ranks 1, 2, 3; byValue becomes
  // 2, 3, 1 and newRank becomes 0, 3, 1, 2, so code 30 moves from rank 1 to rank 3.
  std::vector<int> newRank(count + 1, 0);
  for (std::size_t k = 0; k < count; ++k) newRank[static_cast<std::size_t>(byValue[k])] = static_cast<int>(k) + 1;
  return newRank;
}

}  // namespace

// Fills the outputs only after the sizes have passed the check, so a caller never gets dimensions
// that can't be allocated or looped over.
void defaultini::ReadZoneGridHeader(int& ncolsOut, int& nrowsOut, double& xll, double& yll, double& cellsizeOut,
                                    double& nodataOut) {
  // A copy: the directory is put before the local name, while the grid table's entry keeps its
  // own.
  std::string name = (*gridTable)[1].fileName;
  AddDefaultDirectory(inputDirectory, name);
  SigintIgnoredScope sigint(false);
  const GridFileHeader h = GridHeaderFile::Read(*log, name);
  // The sizes become array bounds: they must be usable numbers.
  const double cols = std::floor(h[0]);
  const double rows = std::floor(h[1]);
  // The comparisons are written as "not inside the range" so that a NaN, for which every
  // comparison is false, is refused too. The upper bound also keeps the casts to int below in
  // range.
  if (!(cols >= 1 && cols <= kMaxGridSide && rows >= 1 && rows <= kMaxGridSide) || !std::isfinite(h[4]) ||
      !(h[4] > 0)) {
    Fatal(*log, 22, "error reading ", name, ": the header gives ", h[0], " columns, ", h[1],
          " rows and a cell size of ", h[4]);
  }
  ncolsOut = static_cast<int>(cols);
  nrowsOut = static_cast<int>(rows);
  xll = h[2];
  yll = h[3];
  cellsizeOut = h[4];
  // NaN (written for floating-point rasters) marks no cell by equality: the model keeps
  // -9999, into which the grid reader turns NaN cells.
  nodataOut = std::isnan(h[5]) ? kBinaryGridNodata : h[5];
}

// Rank 0 scans the whole zone grid twice: first to collect the distinct codes and row extents,
// then, with the final ranks known, to count cells per zone. The other ranks get the results by
// broadcast. The grid, its size and nodata must be set before the call.
void defaultini::RankZonesAndRowExtents() {
  RunOnRankZero(mpiRank, mpiSize, [&] {
    const std::string& fileName = (*gridTable)[1].fileName;
    *log << "ranking zones from " << fileName << " for " << moduleName << "[end-entry]";
    GridMatrix zone = zoneGrid;
    // Work rank of each code in the order of first appearance, 0 for a code not met yet.
    std::vector<int> rankOfCode(kMaxCode + 1, 0);
    std::vector<double> codeValues(1, 0.0);  // element 0 unused
    // Columns count from 1, so a first column of 0 marks a row without any valid cell.
    rowExtents.assign(static_cast<std::size_t>(nrows) + 1, RowExtent{});
    zoneCount = 0;
    maxZoneCode = 0;
    for (int i = 1; i <= nrows; ++i) {
      RowExtent& extent = rowExtents[static_cast<std::size_t>(i)];
      for (int j = 1; j <= ncols; ++j) {
        const double v = zone[i][j];
        if (v == nodata) continue;
        if (extent.first == 0) extent.first = j;
        extent.last = j;
        RefuseFractionalCode(*log, 3, "zone (sub-basin) code", fileName, i, j, v);
        const double t = std::trunc(v);
        // Has to come before the cast and the indexing below; the negated form refuses NaN as
        // well. Code 0 is a valid zone here, unlike for regions.
        if (!(t >= 0 && t <= kMaxCode)) {
          Fatal(*log, 3, "invalid zone code in ", fileName, "!\n (codes has to be between 0 and ", kMaxCode, ")!");
        }
        const int c = static_cast<int>(t);
        if (rankOfCode[static_cast<std::size_t>(c)] != 0) continue;
        if (++zoneCount > kMaxZones) Fatal(*log, 4, "too much zones in ", fileName, ", (max. ", kMaxZones, ")!");
        maxZoneCode = std::max(maxZoneCode, c);
        rankOfCode[static_cast<std::size_t>(c)] = zoneCount;
        // Appended once per new code, so codeValues[k] is the code with work rank k.
        codeValues.push_back(v);
      }
    }
    const std::vector<int> newRank = RanksInCodeOrder(codeValues);
    ZoneTable.assign(static_cast<std::size_t>(zoneCount) + 1, ZoneRecord{});
    for (int old = 1; old <= zoneCount; ++old) {
      ZoneTable[static_cast<std::size_t>(newRank[static_cast<std::size_t>(old)])].zonenwert = codeValues[old];
    }
    // Indexed by code, and only as long as the largest code met. A code in between that no cell
    // has gives rank 0, which is no zone.
    ZoneRankTable.assign(static_cast<std::size_t>(maxZoneCode) + 1, 0);
    for (int c = 0; c <= maxZoneCode; ++c) {
      const int r = rankOfCode[static_cast<std::size_t>(c)];
      ZoneRankTable[static_cast<std::size_t>(c)] = r > 0 ? newRank[static_cast<std::size_t>(r)] : 0;
    }

    double total = 0.0;
    // Needs the finished ZoneRankTable, because the counts go straight into the records at their
    // final ranks.
    for (int i = 1; i <= nrows; ++i) {
      for (int j = 1; j <= ncols; ++j) {
        const double v = zone[i][j];
        if (v == nodata) continue;
        ZoneRecord& z = ZoneTable[static_cast<std::size_t>(ZoneRankTable[static_cast<std::size_t>(std::trunc(v))])];
        z.n += 1;
        z.sx += 1;
        z.RelCellSum += 1;
        total += 1;
      }
    }
    // Stops before the division by total below.
    if (zoneCount == 0 || total == 0) Fatal(*log, 7, "all cells in the zone grid ", fileName, " are NODATA!");
    // Share of the zone in all valid cells: 30 of 120 cells give 0.25.
    for (int r = 1; r <= zoneCount; ++r) ZoneTable[static_cast<std::size_t>(r)].rel = ZoneTable[r].n / total;
    // Record 0 belongs to no zone and carries the area of the whole domain instead, in km² for a
    // cell size in metres: 400 cells of 500 m give 500 * (400 * 500) / 1000000 = 100.
    ZoneTable[0].rel = cellsize * (total * cellsize) / 1000000.0;
  });
  if (mpiSize < 2) return;

  // The counts go first: the receivers size their tables from them before the contents arrive.
  patient::Bcast(&zoneCount, 1, MPI_INT, 0, MPI_COMM_WORLD);
  patient::Bcast(&maxZoneCode, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if (mpiRank != 0) {
    rowExtents.assign(static_cast<std::size_t>(nrows) + 1, RowExtent{});
    ZoneTable.assign(static_cast<std::size_t>(zoneCount) + 1, ZoneRecord{});
    ZoneRankTable.assign(static_cast<std::size_t>(maxZoneCode) + 1, 0);
  }
  patient::Bcast(ZoneRankTable.data(), maxZoneCode + 1, MPI_INT, 0, MPI_COMM_WORLD);
  // Records travel as plain doubles, five each. A new field must change this factor and the count
  // in the broadcast together; the + 1 there includes record 0.
  static_assert(sizeof(ZoneRecord) == 5 * sizeof(double));
  patient::Bcast(ZoneTable.data(), 5 * (zoneCount + 1), MPI_DOUBLE, 0, MPI_COMM_WORLD);
  static_assert(sizeof(RowExtent) == 2 * sizeof(int));
  patient::Bcast(rowExtents.data(), 2 * (nrows + 1), MPI_INT, 0, MPI_COMM_WORLD);
  if (mpiRank != 0) {
    // Only the rows of the process's own band keep their extents.
    for (int i = 0; i <= nrows; ++i) {
      // Rows outside the band are reset, not removed, so the vector is still indexed by the row of
      // the whole grid. Rank 0 keeps all extents.
      if (i < firstRow || i > lastRow) rowExtents[static_cast<std::size_t>(i)] = RowExtent{};
    }
  }
}

// Same two-pass ranking as for zones, for the region grid at `index`, but the zone grid decides
// which cells count. Its codes are therefore checked only where a zone exists.
void defaultini::RankRegions(int index) {
  RunOnRankZero(mpiRank, mpiSize, [&] {
    const std::string& fileName = (*gridTable)[index].fileName;
    *log << "ranking regions from " << fileName << " for " << moduleName << "[end-entry]";
    std::vector<int> rankOfCode(kMaxCode + 1, 0);
    std::vector<double> codeValues(1, 0.0);
    regionCount = 0;
    maxRegionCode = 0;
    for (int i = 1; i <= nrows; ++i) {
      for (int j = 1; j <= ncols; ++j) {
        if (zoneGrid[i][j] == nodata) continue;
        const double d = regionGrid[i][j];
        RefuseFractionalCode(*log, 3, "region code", fileName, i, j, d);
        const double t = std::trunc(d);
        // The region grid's own nodata is not skipped in this pass: a value such as -9999 in a
        // cell with a zone ends up here and is refused.
        if (!(t >= 1 && t <= kMaxCode)) {
          Fatal(*log, 3, "invalid region code in ", fileName, "!\n (codes has to be between 1 and ", kMaxCode, ")!\n");
        }
        const int c = static_cast<int>(t);
        if (rankOfCode[static_cast<std::size_t>(c)] != 0) continue;
        if (++regionCount > kMaxRegions) {
          Fatal(*log, 4, "too much zones in ", fileName, ", (max. ", kMaxRegions, ")!\n");
        }
        maxRegionCode = std::max(maxRegionCode, c);
        rankOfCode[static_cast<std::size_t>(c)] = regionCount;
        codeValues.push_back(d);
      }
    }
    const std::vector<int> newRank = RanksInCodeOrder(codeValues);
    RegionRankTable.assign(static_cast<std::size_t>(maxRegionCode) + 1, 0);
    for (int c = 0; c <= maxRegionCode; ++c) {
      const int r = rankOfCode[static_cast<std::size_t>(c)];
      RegionRankTable[static_cast<std::size_t>(c)] = r > 0 ? newRank[static_cast<std::size_t>(r)] : 0;
    }
    RegionRecords.assign(static_cast<std::size_t>(regionCount) + 1, RegionRecord{});
    for (int i = 1; i <= nrows; ++i) {
      for (int j = 1; j <= ncols; ++j) {
        if (zoneGrid[i][j] == nodata || regionGrid[i][j] == nodata) continue;
        RegionRecord& r = RegionRecords[static_cast<std::size_t>(
            RegionRankTable[static_cast<std::size_t>(std::trunc(regionGrid[i][j]))])];
        // Sums for now; the loop over the regions below turns them into means.
        r.meanRow += i;
        r.meanColumn += j;
        r.cellCount += 1;
      }
    }
    for (int k = 1; k <= regionCount; ++k) {
      RegionRecord& r = RegionRecords[static_cast<std::size_t>(k)];
      if (r.cellCount > 0) {
        r.meanRow /= r.cellCount;
        r.meanColumn /= r.cellCount;
      }
      // The cast drops the fraction: cells in rows 3, 4 and 6 have the mean 13 / 3 = 4.33 and the
      // centre row 4. For a bent region this cell may lie outside it.
      r.centreRow = static_cast<int>(r.meanRow);
      r.centreColumn = static_cast<int>(r.meanColumn);
    }
  });

  patient::Bcast(&regionCount, 1, MPI_INT, 0, MPI_COMM_WORLD);
  patient::Bcast(&maxRegionCode, 1, MPI_INT, 0, MPI_COMM_WORLD);
  MPI_Barrier(MPI_COMM_WORLD);
  if (mpiRank != 0) RegionRankTable.assign(static_cast<std::size_t>(maxRegionCode) + 1, 0);
  patient::Bcast(RegionRankTable.data(), maxRegionCode + 1, MPI_INT, 0, MPI_COMM_WORLD);
  MPI_Barrier(MPI_COMM_WORLD);
  if (mpiRank != 0) RegionRecords.assign(static_cast<std::size_t>(regionCount) + 1, RegionRecord{});

  // RegionRecord mixes ints and doubles, so it can't be sent as an array of one type. The offsets
  // and the types must list the fields in the same order.
  const int lengths[5] = {1, 1, 1, 1, 1};
  const MPI_Aint displacements[5] = {offsetof(RegionRecord, centreRow), offsetof(RegionRecord, centreColumn),
                                     offsetof(RegionRecord, meanRow), offsetof(RegionRecord, meanColumn),
                                     offsetof(RegionRecord, cellCount)};
  const MPI_Datatype types[5] = {MPI_INT, MPI_INT, MPI_DOUBLE, MPI_DOUBLE, MPI_DOUBLE};
  MPI_Datatype plain = MPI_DATATYPE_NULL, record = MPI_DATATYPE_NULL;
  MPI_Type_create_struct(5, lengths, displacements, types, &plain);
  // Sets the distance between records to sizeof(RegionRecord), padding included; otherwise the
  // second and later elements of the array could be read from the wrong place.
  MPI_Type_create_resized(plain, 0, sizeof(RegionRecord), &record);
  MPI_Type_commit(&record);
  patient::Bcast(RegionRecords.data(), regionCount + 1, record, 0, MPI_COMM_WORLD);
  // Only `record` was committed, since `plain` merely served to build it, but both handles need
  // freeing.
  MPI_Type_free(&record);
  MPI_Type_free(&plain);
  MPI_Barrier(MPI_COMM_WORLD);
}

}  // namespace kalmo

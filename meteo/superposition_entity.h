#pragma once
// One entity of the regional superposition: a new grid, registered under the entity's name,
// that holds in every cell the region-weighted sum of the entity's input grids, with its
// periodic output and a zonal statistics table.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/memory_handling.h"
#include "framework/modelobject.h"
#include "framework/zonalstatistic.h"
#include "framework/zone_record.h"
#include "meteo/regional_superposition.h"

namespace kalmo {

class RegionalSuperposition;

class cSuperposition {
 public:
  // Parses the block (name, inputs, output keys), registers the output grid in the first
  // free grid-table entry and creates the statistics. Failures are FATAL entries and thrown
  // codes; nothing stays registered after a failure.
  cSuperposition(RegionalSuperposition& owner, const std::string& blockText);
  virtual ~cSuperposition();
  cSuperposition(const cSuperposition&) = delete;
  cSuperposition& operator=(const cSuperposition&) = delete;

  // Periodic output of the output grid and one statistics row (collective).
  virtual void WriteOutput();
  virtual void FlushBuffers();
  // The output grid of the step, on the process's own domain cells.
  virtual void Compute(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year);
  // Frees the output grid and its grid-table entry and the statistics.
  virtual void Release();

  const std::string& Name() const { return block.name; }
  const SuperpositionBlock& Block() const { return block; }
  int OutputGridIndex() const { return outputIndex; }
  GridMatrix OutputGrid() const { return output; }
  zonalstatistic* Statistics() { return statistics.get(); }

 private:
  void RegisterOutputGrid();
  void CreateStatistics();
  void BindTransitionGrids();
  // True for a cell inside the domain that belongs to this process.
  bool IsOwnCell(int row, int col) const {
    return zoneGrid[row][col] != nodata && (!mpiRegions || mpiRegions[row][col] == static_cast<double>(rank));
  }
  int ZoneIndex(double zoneValue) const;
  // The active columns of a row; the whole row before the set-up has ranked the zones.
  RowExtent Columns(int row) const {
    return static_cast<std::size_t>(row) < extents->size() ? (*extents)[static_cast<std::size_t>(row)]
                                                           : RowExtent{1, ncols};
  }

  RegionalSuperposition& owner;
  int ncols = 0, nrows = 0, firstRow = 0, lastRow = -1;
  double nodata = -9999.0;
  const std::vector<RowExtent>* extents = nullptr;
  GridMatrix zoneGrid = nullptr;
  GridMatrix mpiRegions = nullptr, mpiHelper = nullptr;
  int rank = 0;

  SuperpositionBlock block;
  RegionTransitionGrids transition;
  SuperpositionKernel kernel;

  GridMatrix output = nullptr;
  int outputIndex = 0;
  std::vector<ZoneRecord> zoneRecords;
  std::unique_ptr<zonalstatistic> statistics;
  std::int64_t hour = 0, day = 0, month = 0, year = 0;
};

}  // namespace kalmo

#pragma once
// Splits the model domain among the MPI processes: cells dealt in grid order by process
// speed (the last process takes the first rows, process 0 the last), river links kept whole,
// and the halo strip lists each process sends and receives.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/halo_strip.h"
#include "framework/memory_handling.h"
#include "framework/river_link.h"

namespace kalmo {

class modelobject;

// Code of a domain that cannot give every process at least one cell.
inline constexpr int kTooFewCellsCode = 121;
// The zone grid holds no cell of the domain (every cell nodata).
inline constexpr int kEmptyZoneGridCode = 7;

struct DomainDecomposition {
  std::vector<std::int64_t> cellCountsPerProcess;  // one per process plus a spare entry
  HaloStripList haloSendList;
  HaloStripList haloReceiveList;
  int firstRow = 0, lastRow = 0;      // band of rows holding the process's cells
  int haloFirstRow = 0, haloLastRow = 0;
  int regionsIndex = 0, helperIndex = 0, haloIndex = 0;  // their grid-table entries
  GridMatrix regions = nullptr;       // "MPIRegions"
  GridMatrix helper = nullptr;        // "MPIHelper"
  GridMatrix halo = nullptr;          // "MPIHalo"
  int gridFirstRow = 0, gridLastRow = 0;  // rows for which the three grids exist
  std::vector<std::unique_ptr<RiverLink>> riverLinks;
  std::vector<std::vector<RiverLinkCell>> linkCellsByLinkOwner;
  std::vector<std::vector<RiverLinkCell>> linkCellsByBandOwner;
  std::vector<double> shares;

  // Frees the three grids and their table entries through the owning object.
  void Release(modelobject& owner);
};

struct DecompositionOptions {
  std::string speedFileName = "MpiSpeedFactor.dat";
};

// Collective over all processes. `setup` supplies the geometry on every process and, on
// rank 0, the zone grid (entry 1), the elevation model (entry 2), "river_links" and the
// control file. Sets setup's firstRow/lastRow, mpiRegions and mpiHelper.
void DecomposeDomain(modelobject& setup, DomainDecomposition& result, int& ownGridCount,
                     const DecompositionOptions& options = {});

// Rows per process for T cells and the given shares, with every process getting at least one
// cell and the counts summing to T; empty when there are fewer cells than processes.
std::vector<std::int64_t> DealCellCounts(std::int64_t total, const std::vector<double>& shares);

// Fills rank 0's or another process's "MPIHelper" row (columns 0..ncols) from the row of
// "MPIRegions"; false when the row holds more strips than a grid row can describe. Runs that
// no exchange needs (rank 0's own and nodata runs on rank 0) may fall off the end of the row:
// the end of the row ends the list.
bool BuildHelperRow(const double* regions, double* helper, int ncols, double nodata, int rank);

}  // namespace kalmo

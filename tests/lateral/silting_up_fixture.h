#pragma once
// A small basin for the silting-up tests: a 9 x 6 grid with zone codes 1..8, a few cells
// outside the domain, a tilled and an untilled land use, three soils, every grid held whole
// by every process and the process's band of rows widened by one row at each end, and a
// control file written by rank 0.

#include <mpi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/whole_grid_basin.h"
#include "tables/landuse_table_entry.h"
#include "tables/soil_table_entry.h"

namespace kalmo::test {

class SiltingUpBasin : public WholeGridBasin {
 public:
  static constexpr int kRows = 9;
  static constexpr int kCols = 6;
  static constexpr int kZones = 8;
  static constexpr int kTilled = 1, kUntilled = 2;

  static int Owner(int row) { return BandOwner(row, kRows, Size()); }
  static bool InDomain(int row, int col) { return !((row == 1 && col == 1) || (row == kRows && col == kCols)); }
  static int ZoneOf(int row, int col) { return (row - 1 + col - 1) % kZones + 1; }
  static int LanduseOf(int /*row*/, int col) { return col <= 4 ? kTilled : kUntilled; }
  static int SoilOf(int row, int /*col*/) { return row % 2 == 1 ? 1 : 2; }

  explicit SiltingUpBasin(ScratchDir& dirIn) : WholeGridBasin(dirIn, kRows, kCols) {
    const int rank = Rank();
    ownFirst = BandFirst(rank, kRows, Size());
    ownLast = BandLast(rank, kRows, Size());
    firstRow = std::max(1, ownFirst - 1);
    lastRow = std::min(kRows, ownLast + 1);

    AddGrid("zones", [](int r, int c) { return InDomain(r, c) ? ZoneOf(r, c) : kNodata; });
    AddGrid("elevation", [](int r, int c) { return 300.0 + 10.0 * r + c; });
    AddGrid("MPIRegions", [](int r, int c) { return InDomain(r, c) ? Owner(r) : kNodata; });
    landuseGrid = AddGrid("landuse1", [](int r, int c) { return InDomain(r, c) ? LanduseOf(r, c) : kNodata; });
    AddGrid("vegetation_coverage_degree1", [](int r, int c) { return 0.1 * ((r + c) % 4); });
    soilGrid = AddGrid("soil_types", [](int r, int c) { return InDomain(r, c) ? SoilOf(r, c) : kNodata; });
    storage = AddGrid("SurfStorSiltingUp", [](int, int) { return 0.0; });
    precipitation = AddGrid("precipitation", [](int, int) { return 0.0; });

    extents.assign(kRows + 1, RowExtent{});
    for (int r = 1; r <= kRows; ++r) {
      int first = 0, last = -1;
      for (int c = 1; c <= kCols; ++c) {
        if (!InDomain(r, c)) continue;
        if (first == 0) first = c;
        last = c;
      }
      extents[r] = RowExtent{first, last};
    }
    zoneTable.assign(kZones + 1, ZoneRecord{});
    zoneRankTable.assign(kZones + 1, 0);
    for (int z = 1; z <= kZones; ++z) {
      zoneTable[z].zonenwert = z;
      zoneTable[z].rel = 1.0 / kZones;
      zoneRankTable[z] = z;
    }

    // Land uses from an old one-line entry with a constant residue cover of 0; use 1 is
    // tilled on days 120 and 250.
    landuse.resize(3);
    for (int k = 1; k <= 2; ++k) {
      landuse[k].ParseOldFormat(*log,
                                std::to_string(k) +
                                    " field 0.25 81 82 83 84 85 86 87 88 89 90 91 92 110 170 250 280 1 2 3 4 "
                                    "0.01 0.02 0.03 0.04 0.5 0.6 0.7 0.8 0.1 0.2 0.3 0.4 1.5 3.45",
                                1);
      landuse[k].SR_ResidCovrg.assign(landuse[k].SR_ResidCovrg.size(), 0.0);
    }
    landuse[kTilled].SoilTillage = {250 - 366, 120, 250};
    landuse[kTilled].SoilTillageCount = 2;
    landuse[kUntilled].SoilTillage = {-9999};
    landuse[kUntilled].SoilTillageCount = 0;

    soils.resize(4);
    soils[2].sand = 0.6;
    soils[2].silt = 0.3;
    soils[2].clay = 0.1;
    soils[3].sand = 0.3;
    soils[3].silt = 0.4;
    soils[3].clay = 0.3;
    for (auto& s : soils) {
      s.SU_PAR01 = 65;
      s.SU_PAR02 = 12.2;
    }

    FillContext(100.0, firstRow, lastRow, kZones, 2002);
    context.landuseTable = &landuse;
    context.soilTable = &soils;
  }

  // The section: module on, 60-minute steps, then `body` (the method line onwards up to the
  // grids), the code table, the storage-grid switch and `tail`.
  static std::string Section(const std::string& methodLine, const std::string& codeTable = "1 8\n2 5\n",
                             const std::string& tail = "") {
    return "[SiltingUpModel]\n1 # switch\n60 # minutes\n" + methodLine +
           "sdisp.stat 0\nqdsu.stat 0\ndisp.asc\n0\nrp.asc\n0\nke.asc\n0\nts.asc\n0\nqd.asc\n0\n" + codeTable +
           "0 # storage grids\n" + tail;
  }

  // Rain of the step (mm) at a cell: dry, light and heavy cells.
  static double RainOf(int step, int r, int c) {
    return ((step + r * c) % 5) * 4.0 - 2.0 > 0 ? ((step + r * c) % 5) * 4.0 - 2.0 : 0.0;
  }
  void SetRain(int step) {
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c) precipitation[r][c] = RainOf(step, r, c);
  }

  bool IsOwn(int r, int c) const { return InDomain(r, c) && r >= ownFirst && r <= ownLast; }
  std::vector<double> Combined(GridMatrix grid) const {
    return CombineOwnCells(grid, [this](int r, int c) { return IsOwn(r, c); });
  }

  GridMatrix landuseGrid = nullptr, soilGrid = nullptr, storage = nullptr, precipitation = nullptr;
  std::vector<LanduseTableEntry> landuse;
  std::vector<SoilTableEntry> soils;
  int ownFirst = 1, ownLast = kRows, firstRow = 1, lastRow = kRows;
};

}  // namespace kalmo::test

/*
 * Turns a short description of a surface into a complete routing context held in memory. The
 * constructor settles which rows the process owns, registers the input grids, lists the halo
 * strips, fills the one-entry tables and finally hooks them into the context. Tests then take the
 * matching control-file text from Section and, after a run, gather the results with Combined. The
 * context points at members of the basin, so the basin must outlive every use of it.
 */
#pragma once
// A sloping surface for the surface-routing tests: any size, one sub-basin, a river where
// the caller says, every input grid held whole by every process, rows dealt to the processes
// in bands with the halo strips of the rows next to a band, and a control file written by
// rank 0. With `wholeOnEveryProcess` every process owns the whole grid (the one-process
// layout, run beside the split one for comparison).

#include <mpi.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "framework/halo_strip.h"
#include "framework/tracer_record.h"
#include "support/whole_grid_basin.h"
#include "tables/landuse_table_entry.h"
#include "tables/soil_table_entry.h"

namespace kalmo::test {

// Elevation and river have no default and must be set, because calling an empty std::function
// throws. Only flowTimes may stay empty. Rows and columns count from 1.
struct SurfaceShape {
  int rows = 6, cols = 6;
  double cellsize = 10.0;
  std::function<double(int, int)> elevation;
  std::function<bool(int, int)> river;
  double strickler = 10.0;  // of land use 1
  // River grids without data off the river (what the head solution of method 6 iterates).
  bool riverNodataElsewhere = false;
  // The flow-travel-time zone of each cell ("flow_times"); none when empty.
  std::function<double(int, int)> flowTimes;
};

class SurfaceBasin : public WholeGridBasin {
 public:
  // The base class is built before the shape member exists, so it takes its size from shapeIn.
  SurfaceBasin(ScratchDir& dirIn, const SurfaceShape& shapeIn, bool wholeOnEveryProcess = false)
      : WholeGridBasin(dirIn, shapeIn.rows, shapeIn.cols), shape(shapeIn) {
    const int R = shape.rows, C = shape.cols;
    // Posing as rank 0 of 1 makes the band cover all rows on every process.
    const int size = wholeOnEveryProcess ? 1 : Size();
    const int rank = wholeOnEveryProcess ? 0 : Rank();
    auto owner = [&](int row) { return BandOwner(row, R, size); };
    ownFirst = BandFirst(rank, R, size);
    ownLast = BandLast(rank, R, size);

    const int me = Rank();
    AddGrid("zones", [](int, int) { return 1.0; });
    AddGrid("elevation", shape.elevation);
    // In the whole layout each process writes its real rank into every cell, so the region grid
    // marks all cells as its own; the rank 0 assumed above would fit only one process.
    AddGrid("MPIRegions", [&](int r, int) { return wholeOnEveryProcess ? me : owner(r); });
    landuseGrid = AddGrid("landuse1", [](int, int) { return 1.0; });
    AddGrid("vegetation_coverage_degree1", [](int, int) { return 0.5; });
    AddGrid("soil_types", [](int, int) { return 1.0; });
    storage = AddGrid("SurfStorSiltingUp", [](int, int) { return 0.0; });
    directflow = AddGrid("directflow", [](int, int) { return 0.0; });
    AddGrid("interflow", [](int, int) { return 0.0; });
    const double offRiver = shape.riverNodataElsewhere ? kNodata : 0.0;
    AddGrid("river_depth", [&](int r, int c) { return shape.river(r, c) ? 1.0 : offRiver; });
    AddGrid("river_width", [&](int r, int c) { return shape.river(r, c) ? shape.cellsize : offRiver; });
    if (shape.flowTimes) AddGrid("flow_times", shape.flowTimes);
    AddGrid("river_links", [](int, int) { return 0.0; });
    concQD = AddGrid("_CONC_QD_1_", [](int, int) { return 0.0; });
    concQI = AddGrid("_CONC_QI_1_", [](int, int) { return 0.0; });
    interflow = Grid("interflow");

    if (!wholeOnEveryProcess && size > 1) {
      // Pairs each edge row of the band with the row just outside it. A band of rows 1 to 3 in a
      // grid of 6 gives {1, 0}, skipped as outside the grid, and {3, 4}: row 3 is sent to the
      // owner of row 4, and row 4 is received from it.
      const std::vector<std::pair<int, int>> edges = {{ownFirst, ownFirst - 1}, {ownLast, ownLast + 1}};
      for (const auto& [mine, other] : edges) {
        if (other < 1 || other > R) continue;
        haloSend.push_back(HaloStrip{mine, 1, C, owner(other)});
        haloReceive.push_back(HaloStrip{other, 1, C, owner(other)});
      }
    }
    // Rows count from 1, so entry 0 is only a filler; the same holds for the tables below, whose
    // entry 1 answers to the value 1 in the grids.
    extents.assign(static_cast<std::size_t>(R) + 1, RowExtent{1, C});
    zoneTable.assign(2, ZoneRecord{});
    zoneTable[1].zonenwert = 1;
    zoneTable[1].rel = 1.0;
    zoneRankTable = {0, 1};
    landuse.resize(2);
    landuse[1].SR_K_ST = shape.strickler;
    soils.resize(2);
    tracers.resize(2);
    tracers[1].name = "tracer";
    tracers[1].statext = "sta";
    tracers[1].gridext = "asc";

    FillContext(shape.cellsize, ownFirst, ownLast, 1, 2002);
    // These are addresses of members, set after FillContext. The halo lists are attached only when
    // there are strips to exchange.
    context.landuseTable = &landuse;
    context.soilTable = &soils;
    if (!haloSend.empty() || !haloReceive.empty()) {
      context.haloSendList = &haloSend;
      context.haloReceiveList = &haloReceive;
    }
  }

  // The text settings go into the file exactly as given, so storageLine must bring its own line
  // break.
  struct Settings {
    int method = 1;
    int minutes = 60;
    std::string minSub = "1", maxSub = "60", maxIterVelocity = "20";
    std::string storageLine = "storage.stat 0\n";
    std::string concentration = "1";
  };
  // Needs no basin, so a test can compose the text first. The values carry no keys, only trailing
  // notes, which makes the order of the lines matter.
  static std::string Section(const Settings& s, int moduleSwitch = 1) {
    std::ostringstream o;
    o << "[radiation_correction]\n0\n60\n[snow_model]\n0\n60\n"
      << "[SurfaceRoutingModel]\n"
      << moduleSwitch << " # flow control parameter\n"
      << s.minutes << " # time step\n"
      << s.method << " # method for flowpath-calculation\n"
      << "qdsr.stat 0\nqisr.stat 0\nqbsr.stat 0\nqgsr.stat 0\n"
      << "velocity.stack\n0 # write code\nfluxes.stack\n0 # write code\n"
      << "0.0001 # A_NL error\n20 # A_NL steps\n"
      << "0.0001 # velocity error\n"
      << s.maxIterVelocity << " # velocity steps\n"
      << s.minSub << " # minimum sub time step\n"
      << s.maxSub << " # maximum sub time step\n"
      << "0.01 # crop roughness depth\n"
      << s.concentration << " # concentration factor\n"
      << "0 # storage grids\n"
      << s.storageLine;
    return o.str();
  }

  // Bands consist of full rows, so the column plays no part.
  bool IsOwn(int r, int) const { return r >= ownFirst && r <= ownLast; }
  // The own cells' values of every process, summed into one whole grid (row-major).
  std::vector<double> Combined(GridMatrix grid, bool wholeOnEveryProcess = false) const {
    // The flag is not remembered from the constructor and must be passed again for a whole-grid
    // basin. Without it each cell would be summed once per process, doubling the values with two
    // processes. The whole layout therefore just copies its own grid; with 6 columns, row 2,
    // column 3 lands at index 8.
    if (!wholeOnEveryProcess) return CombineOwnCells(grid, [this](int r, int c) { return IsOwn(r, c); });
    std::vector<double> mine(static_cast<std::size_t>(shape.rows * shape.cols), 0.0);
    for (int r = ownFirst; r <= ownLast; ++r)
      for (int c = 1; c <= shape.cols; ++c) mine[static_cast<std::size_t>((r - 1) * shape.cols + c - 1)] = grid[r][c];
    return mine;
  }
  // Returns the first entry with this name. The search starts at 1, which leaves 0 free to mean
  // not found.
  int Index(const std::string& name) const {
    for (int i = 1; i < GridTable::kFullIndex; ++i)
      if (table[i].name == name) return i;
    return 0;
  }

  SurfaceShape shape;
  // Shortcuts to grids registered in the constructor, for tests that set inputs or read results
  // directly.
  GridMatrix landuseGrid = nullptr, storage = nullptr, directflow = nullptr, concQD = nullptr, concQI = nullptr,
             interflow = nullptr;
  HaloStripList haloSend, haloReceive;
  std::vector<LanduseTableEntry> landuse;
  std::vector<SoilTableEntry> soils;
  TracerTable tracers;
  int ownFirst = 1, ownLast = 1;
};

}  // namespace kalmo::test

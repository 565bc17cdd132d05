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

#include "framework/grid_table.h"
#include "framework/halo_strip.h"
#include "framework/modelobject.h"
#include "framework/submodel_context.h"
#include "framework/tracer_record.h"
#include "meteo/meteo_file_fixture.h"
#include "tables/landuse_table_entry.h"
#include "tables/soil_table_entry.h"

namespace kalmo::test {

struct SurfaceShape {
  int rows = 6, cols = 6;
  double cellsize = 10.0;
  std::function<double(int, int)> elevation;
  std::function<bool(int, int)> river;
  double strickler = 10.0;  // of land use 1
};

class SurfaceBasin {
 public:
  static constexpr double kNodata = -9999.0;

  static int Rank() {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
  }
  static int Size() {
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    return size;
  }

  SurfaceBasin(ScratchDir& dirIn, const SurfaceShape& shapeIn, bool wholeOnEveryProcess = false)
      : shape(shapeIn), dir(dirIn), log(dirIn), outputDirectory(dirIn.Path().string() + "/") {
    const int R = shape.rows, C = shape.cols;
    const int size = wholeOnEveryProcess ? 1 : Size();
    const int rank = wholeOnEveryProcess ? 0 : Rank();
    auto owner = [&](int row) {
      for (int p = 0; p < size; ++p)
        if (row <= (p + 1) * R / size) return p;
      return size - 1;
    };
    ownFirst = rank * R / size + 1;
    ownLast = (rank + 1) * R / size;
    registrar.log = log.get();
    registrar.gridTable = &table;
    registrar.ncols = C;
    registrar.nrows = R;
    registrar.nodata = kNodata;

    const int me = Rank();
    AddGrid("zones", [](int, int) { return 1.0; });
    AddGrid("elevation", shape.elevation);
    AddGrid("MPIRegions", [&](int r, int) { return wholeOnEveryProcess ? me : owner(r); });
    landuseGrid = AddGrid("landuse1", [](int, int) { return 1.0; });
    AddGrid("vegetation_coverage_degree1", [](int, int) { return 0.5; });
    AddGrid("soil_types", [](int, int) { return 1.0; });
    storage = AddGrid("SurfStorSiltingUp", [](int, int) { return 0.0; });
    directflow = AddGrid("directflow", [](int, int) { return 0.0; });
    AddGrid("interflow", [](int, int) { return 0.0; });
    AddGrid("river_depth", [&](int r, int c) { return shape.river(r, c) ? 1.0 : 0.0; });
    AddGrid("river_width", [&](int r, int c) { return shape.river(r, c) ? shape.cellsize : 0.0; });
    AddGrid("river_links", [](int, int) { return 0.0; });
    concQD = AddGrid("_CONC_QD_1_", [](int, int) { return 0.0; });
    AddGrid("_CONC_QI_1_", [](int, int) { return 0.0; });

    if (!wholeOnEveryProcess && size > 1) {
      const std::vector<std::pair<int, int>> edges = {{ownFirst, ownFirst - 1}, {ownLast, ownLast + 1}};
      for (const auto& [mine, other] : edges) {
        if (other < 1 || other > R) continue;
        haloSend.push_back(HaloStrip{mine, 1, C, owner(other)});
        haloReceive.push_back(HaloStrip{other, 1, C, owner(other)});
      }
    }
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

    context.log = log.get();
    context.controlFileName = dir.File("run.ctl.intern");
    context.outputDirectory = &outputDirectory;
    context.logInterval = 0;
    context.ncols = C;
    context.nrows = R;
    context.cellsize = shape.cellsize;
    context.nodata = kNodata;
    context.firstRow = ownFirst;
    context.lastRow = ownLast;
    context.gridTable = &table;
    context.zoneTable = &zoneTable;
    context.zoneRankTable = &zoneRankTable;
    context.rowExtents = &extents;
    context.zoneCount = 1;
    context.maxZoneCode = 1;
    context.endYear = 2002;
    context.endMonth = 1;
    context.endDay = 1;
    context.landuseTable = &landuse;
    context.soilTable = &soils;
    if (!haloSend.empty() || !haloReceive.empty()) {
      context.haloSendList = &haloSend;
      context.haloReceiveList = &haloReceive;
    }
  }

  ~SurfaceBasin() {
    for (GridMatrix g : grids) registrar.FreeMatrix(g, 1, shape.rows, 1, shape.cols, shape.rows);
  }

  GridMatrix AddGrid(const std::string& name, const std::function<double(int, int)>& value) {
    GridMatrix g = registrar.matrix(1, shape.rows, 1, shape.cols, shape.rows);
    for (int r = 1; r <= shape.rows; ++r)
      for (int c = 1; c <= shape.cols; ++c) g[r][c] = value(r, c);
    registrar.RegisterGrid(table.FirstFreeIndex(), name + ".asc", g, nullptr, 1, name, 0, 1, shape.rows);
    grids.push_back(g);
    return g;
  }

  struct Settings {
    int method = 1;
    int minutes = 60;
    std::string minSub = "1", maxSub = "60", maxIterVelocity = "20";
    std::string storageLine = "storage.stat 0\n";
    std::string concentration = "1";
  };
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

  void WriteControlFile(const std::string& text) {
    if (Rank() == 0) WriteFile(context.controlFileName, text);
    MPI_Barrier(MPI_COMM_WORLD);
  }

  bool IsOwn(int r, int) const { return r >= ownFirst && r <= ownLast; }
  // The own cells' values of every process, summed into one whole grid (row-major).
  std::vector<double> Combined(GridMatrix grid, bool wholeOnEveryProcess = false) const {
    const std::size_t n = static_cast<std::size_t>(shape.rows * shape.cols);
    std::vector<double> mine(n, 0.0), all(n, 0.0);
    for (int r = 1; r <= shape.rows; ++r)
      for (int c = 1; c <= shape.cols; ++c)
        if (IsOwn(r, c)) mine[static_cast<std::size_t>((r - 1) * shape.cols + c - 1)] = grid[r][c];
    if (wholeOnEveryProcess) return mine;
    MPI_Allreduce(mine.data(), all.data(), static_cast<int>(n), MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return all;
  }
  GridMatrix Grid(const std::string& name) const {
    for (int i = 1; i < GridTable::kFullIndex; ++i)
      if (table[i].name == name) return table[i].grid;
    return nullptr;
  }
  int Index(const std::string& name) const {
    for (int i = 1; i < GridTable::kFullIndex; ++i)
      if (table[i].name == name) return i;
    return 0;
  }

  SurfaceShape shape;
  ScratchDir& dir;
  CapturedLog log;
  std::string outputDirectory;
  GridTable table;
  modelobject registrar;
  std::vector<GridMatrix> grids;
  GridMatrix landuseGrid = nullptr, storage = nullptr, directflow = nullptr, concQD = nullptr;
  HaloStripList haloSend, haloReceive;
  std::vector<RowExtent> extents;
  std::vector<ZoneRecord> zoneTable;
  std::vector<int> zoneRankTable;
  std::vector<LanduseTableEntry> landuse;
  std::vector<SoilTableEntry> soils;
  TracerTable tracers;
  SubmodelContext context;
  int ownFirst = 1, ownLast = 1;
};

}  // namespace kalmo::test

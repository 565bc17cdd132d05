#pragma once
// A small basin for the soil model tests: 6 x 4 cells of 1 km in three sub-basins (one cell
// outside the domain), rows dealt out to the processes as bands, every input grid the soil
// model binds, a soil table of one ten-layer loam, and the control file written by the test.

#include <mpi.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tables/irrigation_table.h"
#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"
#include "framework/modelobject.h"
#include "framework/statistics_registry.h"
#include "soil/unsatzon_model.h"
#include "support/test_files.h"
#include "tables/landuse_table_entry.h"
#include "tables/multilayer_landuse_entry.h"
#include "tables/soil_table_entry.h"

namespace kalmo::test {

// What the control file of a test holds.
struct SoilRun {
  int moduleSwitch = 1;
  int method = 2;
  int storageMode = 0;
  double iniGwLevel = 2;
  std::string controlPoint = "2 3";
  std::string subbasinTable = "1 3\n3 1\n2 2\n0.5 0.5\n0.4 0.8\n1 1\n0.1 0.1\n";
  std::string extraSections;  // appended after [unsatzon_model]
  std::string lineEnd = "\n";
  int surfaceWater = 0;  // surface water interaction value
  int pond = 0;          // ponding switch
  // The statistics written (code 2001), each between spaces.
  std::string writtenStats = " qd ";
};

class SoilModelFixture {
 public:
  static constexpr int kRows = 6;
  static constexpr int kCols = 4;
  static constexpr double kNodata = -9999;

  // Zone codes, row 1 first; the last cell lies outside the domain.
  static double Zone(int r, int c) { return r == kRows && c == kCols ? kNodata : (r <= 2 ? 1 : (r <= 4 ? 2 : 3)); }
  static double Elevation(int r, int c) { return 400.0 + 10.0 * r + c; }
  // Glacier fraction: sub-basin 3 half covered (fraction 1 in column 1 and 0.5 in column 2).
  static double Glacier(int r, int c) { return r >= 5 ? (c == 1 ? 1.0 : (c == 2 ? 0.5 : 0.0)) : 0.0; }
  static double CellArea(int r, int c) { return (r + c) % 2 == 0 ? 1.0 : 0.5; }

  // Directories of concurrent runs at other process counts must differ.
  explicit SoilModelFixture(const std::string& name)
      : dir(name + "_np" + std::to_string(Size())), log(std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4)) {
    log->SetConsole(&console);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    firstRow = rank * kRows / Size() + 1;
    lastRow = (rank + 1) * kRows / Size();
    registrar.log = log.get();
    registrar.gridTable = &table;
    registrar.ncols = kCols;
    registrar.nrows = kRows;
    registrar.nodata = kNodata;
    outputDirectory = dir.Path().string() + "/";
    soilTable.resize(2);
    soilTable[0].code = 1;
    soilTable[1] = SoilTableEntry(1);
    soilTable[1].ParseBlock(*log,
                            "1 loam {\n  method = MultipleHorizons;\n  layers = 10;\n  ksat = 1e-5; theta_sat = 0.43; "
                            "theta_res = 0.078;\n  alpha = 3.6; Par_n = 1.56; thickness = 0.1;\n}\n",
                            "MultipleHorizons");
  }

  ~SoilModelFixture() {
    model.reset();
    for (int i = 1; i < GridTable::kFullIndex; ++i) {
      if (!table[i].IsFree()) registrar.ReleaseGrid(i);
    }
    for (GridMatrix g : grids) registrar.FreeMatrix(g, 1, kRows, 1, kCols, kRows);
  }

  // The process whose band holds row r.
  static int OwnerOfRow(int r) {
    for (int p = 0; p < Size(); ++p) {
      if (r <= (p + 1) * kRows / Size()) return p;
    }
    return Size() - 1;
  }

  static int Size() {
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    return size;
  }

  // A whole grid on every process (the model reads only its rows).
  template <typename F>
  int AddGrid(const std::string& name, F value, int index = 0) {
    GridMatrix g = registrar.matrix(1, kRows, 1, kCols, kRows);
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) g[r][c] = Zone(r, c) == kNodata ? kNodata : value(r, c);
    }
    grids.push_back(g);
    if (index > 0) {
      registrar.RegisterGrid(index, name + ".asc", g, nullptr, 1, name, 0, 1, kRows);
      return index;
    }
    return registrar.RegisterGridAtFreeIndex(name + ".asc", g, nullptr, 1, name, 0, 1, kRows);
  }

  void AddBasinGrids(int landuseLayers = 1, bool glacier = true) {
    AddGrid(
        "zonegrid_soilmodel", [](int r, int c) { return Zone(r, c); }, 1);
    AddGrid(
        "elevation", [](int r, int c) { return Elevation(r, c); }, 2);
    AddGrid("RelCellArea", [](int r, int c) { return CellArea(r, c); });
    AddGrid("MPIRegions", [](int r, int) { return static_cast<double>(OwnerOfRow(r)); });
    const char* families[] = {"landuse",
                              "root_depth",
                              "vegetation_coverage_degree",
                              "leaf_area_index",
                              "SurfaceCanopyResistance",
                              "SurfaceIntercepResistance",
                              "RoughnessLength"};
    for (int k = 0; k <= landuseLayers; ++k) {
      for (const char* f : families) {
        if (k > 0) AddGrid(f + std::to_string(k), [](int, int) { return 1.0; });
      }
      AddGrid("pot_transpiration" + std::to_string(k), [](int, int) { return 0.0; });
      AddGrid("real_transpiration" + std::to_string(k), [](int, int) { return 0.0; });
    }
    for (const char* name : {"SurfaceEvaporationResistance", "albedo", "potential_evaporation", "real_evaporation"}) {
      AddGrid(name, [](int, int) { return 0.0; });
    }
    AddGrid("slope_angle", [](int r, int) { return 9.0 * r; });
    AddGrid("soil_types", [](int, int) { return 1.0; });
    if (glacier) AddGrid("ice_firn", [](int r, int c) { return Glacier(r, c); });
    if (landuseLayers > 1) {
      multilayer.resize(2);
      multilayer[1].layerCount = landuseLayers;
    }
  }

  std::string ControlFile(const SoilRun& run) const {
    std::ostringstream s;
    s << "[unsatzon_model]\n" << run.moduleSwitch << " switch\n60 time step\n" << run.method << " method\n";
    s << run.surfaceWater << " surface water\n"
      << run.pond << " pond\n0 drainage\n0 clay\n1e-6 ksat clay\n"
      << run.iniGwLevel << " ini_gw_level\n";
    const char* stats[] = {"qdrain", "gwstand", "gwn", "sb1", "sb2",  "root", "infex", "pond",
                           "qd",     "qi",      "qb",  "qg",  "gwin", "gwex", "macro", "infilt"};
    for (const char* st : stats) {
      s << st << ".stat " << (run.writtenStats.find(" " + std::string(st) + " ") != std::string::npos ? 2001 : 0)
        << "\n";
    }
    for (int i = 0; i < 24; ++i) s << "grid" << i << ".asc\n0\n";
    s << run.controlPoint << "  control point\n";
    for (const char* t : {"qbottom.txt", "theta.txt", "hhyd.txt", "other.txt", "etr.txt", "interflow.txt"}) {
      s << t << "\n";
    }
    s << run.subbasinTable << run.storageMode << " storage mode\nstorage.txt\n";
    if (run.method == 3) s << "30 min step\nsubsteps.stat 0\nsubsteps.asc\n0\n";
    s << run.extraSections;
    std::string text = s.str();
    if (run.lineEnd != "\n") {
      std::string converted;
      for (char ch : text) converted += ch == '\n' ? run.lineEnd : std::string(1, ch);
      text = converted;
    }
    return text;
  }

  // Writes the control file and constructs the model; returns the error code.
  int Make(const SoilRun& run, int substeps = 1) {
    if (rank == 0) WriteFile(dir.File("run.ctl"), ControlFile(run));
    return MakeFromWrittenFile(substeps);
  }

  // Constructs the model from the control file the test has written.
  int MakeFromWrittenFile(int substeps = 1) {
    MPI_Barrier(MPI_COMM_WORLD);
    SubmodelContext c;
    c.log = log.get();
    c.controlFileName = dir.File("run.ctl");
    c.gridTable = &table;
    c.ncols = kCols;
    c.nrows = kRows;
    c.nodata = kNodata;
    c.cellsize = 1000;
    c.firstRow = firstRow;
    c.lastRow = lastRow;
    extents.assign(kRows + 1, RowExtent{1, kCols});
    extents[0] = RowExtent{};
    c.rowExtents = &extents;
    zones.resize(1);
    c.zoneTable = &zones;
    c.zoneRankTable = &codes;
    c.soilTable = &soilTable;
    c.multilayerLanduseTable = multilayer.empty() ? nullptr : &multilayer;
    c.landuseTable = landuse.empty() ? nullptr : &landuse;
    c.outputDirectory = &outputDirectory;
    c.endYear = 2001;
    c.endMonth = 1;
    c.endDay = 1;
    int code = 0;
    // The module logs go to the working directory: one per test and process count.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    try {
      model = std::make_unique<unsatzonmodellklasse>(code, c, substeps, registry.Entries(), registry.Capacity(),
                                                     irrigation.empty() ? nullptr : &irrigation, linkLists);
    } catch (int thrown) {
      code = thrown;
    }
    std::filesystem::current_path(previous);
    return code;
  }

  // Rank 0 writes an ASCII stack of the basin with `levels` levels into the test directory.
  template <typename F>
  void WriteStackFile(const std::string& name, int levels, F value) {
    if (rank == 0) {
      registrar.cellsize = 1000;
      StackMatrix s = registrar.Matrix3D(1, kRows, 1, kCols, levels, kRows);
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          for (int k = 0; k <= levels; ++k) s[r][c][k] = Zone(r, c) == kNodata ? kNodata : value(r, c, k);
        }
      }
      registrar.WriteStack(dir.File(name), s, levels, true, true, false);
      registrar.FreeMatrix3D(s, 1, kRows);
    }
    MPI_Barrier(MPI_COMM_WORLD);
  }

  bool Logged(const std::string& text) const { return console.str().find(text) != std::string::npos; }

  ScratchDir dir;
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  int rank = 0;
  int firstRow = 1, lastRow = kRows;
  GridTable table;
  StatisticsRegistry registry;
  modelobject registrar;
  std::vector<GridMatrix> grids;
  std::vector<RowExtent> extents;
  std::vector<ZoneRecord> zones;
  std::vector<int> codes{0};
  std::vector<SoilTableEntry> soilTable;
  std::vector<MultilayerLanduseEntry> multilayer;
  std::vector<LanduseTableEntry> landuse;  // none unless a test fills it: no vegetation takes water
  std::vector<IrrigationTableEntry> irrigation;
  std::string outputDirectory;
  SoilRiverLinkLists linkLists;  // none unless a test sets them before Make
  std::unique_ptr<unsatzonmodellklasse> model;
};

}  // namespace kalmo::test

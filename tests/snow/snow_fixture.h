/*
 * Builds the control text and the surroundings in which a test can construct and step a snow
 * model. A test fills the section values, turns them into text, hands that text to the basin, adds
 * further grids if it needs them and then makes the model. Grids are registered by name in one
 * table that the owner object and the model context share, so a test changes inputs and reads
 * results through that table's matrices. A failed construction comes back as a number, and
 * teardown removes the model before the grids it was linked to.
 */
#pragma once
// A small basin for the snow model tests: a 3 x 4 grid of two zones (columns 1-2 zone 1,
// columns 3-4 zone 2), with the grids the snow model reads held whole, the domain either
// undivided or dealt out among the processes. The control file holds the section given.

#include <mpi.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "framework/domain_decomposition.h"
#include "framework/grid_table.h"
#include "framework/modelobject.h"
#include "meteo/meteo_file_fixture.h"
#include "snow/schneemodellklasse.h"

namespace kalmo::test {

// MPI must be initialised before the first call.
inline int SnowRank() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

struct SnowSectionValues {
  int moduleSwitch = 1;
  double stepMinutes = 60;
  int method = 1;
  double transzone = 1, T0R = 0, T0 = 0, CWH = 0.1, CRFR = 0, C0 = 3, C1 = 0, C2 = 0;
  int statCode = 2001;  // one column per zone
  int solidWrite = 0;
  int readSwitch = 0;
  std::string solidFile = "solid.asc", liquidFile = "liquid.asc", totalFile = "total.asc";
  std::string extra;  // lines after value 41 (methods above 4)
};

// The lines follow a fixed order and many carry no label, so a line added or dropped shifts every
// value after it. The extra text comes last and has to bring its own line ends.
inline std::string SnowSection(const SnowSectionValues& v) {
  // std::to_string writes six decimals: 0.01 becomes 0.010000, but 1e-7 would become 0.000000.
  auto n = [](double x) { return std::to_string(x); };
  const std::string st = " " + std::to_string(v.statCode) + "\n";
  return "[snow_model]\n" + std::to_string(v.moduleSwitch) + " switch\n" + n(v.stepMinutes) + " step\n" +
         std::to_string(v.method) + " method\n" + n(v.transzone) + "\n" + n(v.T0R) + "\n" + n(v.T0) + "\n" + n(v.CWH) +
         "\n" + n(v.CRFR) + "\n" + n(v.C0) + "\n" + n(v.C1) + "\n" + n(v.C2) +
         "\n0.01 z0\n1 RMFMIN\n3 RMFMAX\n0.4\n0.9\nrain.asc\n0\nrain.stat" + st + "snow.asc\n0\nsnow.stat" + st +
         "days.asc\n0\ndays.stat" + st + "age.asc\n0\nage.stat" + st + "albedo.stat" + st +
         "outflow.asc\n0\noutflow.stat" + st + "melt.asc\n0\nmelt.stat" + st + v.solidFile + "\n" +
         std::to_string(v.solidWrite) + "\n" + v.liquidFile + "\n" + std::to_string(v.solidWrite) + "\ntotal.stat" +
         st + v.totalFile + "\n" + std::to_string(v.solidWrite) + "\n" + std::to_string(v.readSwitch) +
         " read switch\n" + v.extra;
}

class SnowBasin {
 public:
  static constexpr int kRows = 3, kCols = 4;
  static constexpr double kNodata = -9999.0;

  // Even an undivided basin ends in a barrier over MPI_COMM_WORLD, so every process has to
  // construct it.
  SnowBasin(ScratchDir& dirIn, const std::string& section, bool decompose)
      : dir(dirIn),
        log(dirIn),
        owner(log.get(), dirIn.File("decompose.ctl"), 0, false, false, false, nullptr, nullptr, nullptr, nullptr,
              nullptr, 0, nullptr) {
    owner.gridTable = &table;
    owner.ncols = kCols;
    owner.nrows = kRows;
    owner.nodata = kNodata;
    owner.cellsize = 100;
    auto zone = [](int, int c) { return c <= 2 ? 1.0 : 2.0; };
    Add("zones", zone);
    Add("[elevation_model]", [](int r, int) { return 400.0 + 100 * r; });
    Add("zonegrid_soilmodel", zone);
    Add("albedo", [](int, int) { return 0.2; });
    Add("landuse1", [](int, int) { return 1.0; });
    // With the default air temperature of -5 and T0R of 0, this 1 mm falls as snow, so one step
    // leaves 1 mm in the solid storage.
    precipitation = Add("precipitation", [](int, int) { return 1.0; });
    temperature = Add("temperature", [](int, int) { return -5.0; });
    // Rows count from 1, so entry 0 is only a blank placeholder and rows 1 to 3 span columns 1 to
    // 4.
    extents.assign(kRows + 1, RowExtent{1, kCols});
    extents[0] = RowExtent{};
    int firstRow = 1, lastRow = kRows;
    if (decompose) {
      if (SnowRank() == 0) WriteFile(dir.File("decompose.ctl"), "[model_time]\n1\n");
      DecompositionOptions options;
      // The rank in the name keeps processes from writing the same file.
      options.speedFileName = dir.File("speed_" + std::to_string(SnowRank()) + ".dat");
      WriteFile(options.speedFileName, "1\n");
      MPI_Barrier(MPI_COMM_WORLD);
      int ownGrids = 0;
      DecomposeDomain(owner, decomposition, ownGrids, options);
      decomposed = true;
      firstRow = decomposition.firstRow;
      lastRow = decomposition.lastRow;
    }
    // Zone codes 1 and 2 serve directly as indices, which leaves entry 0 blank and makes the rank
    // table map each code to itself.
    zoneTable.assign(3, ZoneRecord{});
    zoneTable[1].zonenwert = 1;
    zoneTable[2].zonenwert = 2;
    zoneRankTable = {0, 1, 2};

    // The context takes addresses of members of this object, so the basin must stay in place while
    // a model uses it.
    context.log = log.get();
    context.controlFileName = dir.File("snow.ctl");
    outputDirectory = dir.Path().string() + "/";
    inputDirectory = outputDirectory;
    context.outputDirectory = &outputDirectory;
    context.inputDirectory = &inputDirectory;
    context.logInterval = 0;
    context.ncols = kCols;
    context.nrows = kRows;
    context.cellsize = 100;
    context.nodata = kNodata;
    context.firstRow = firstRow;
    context.lastRow = lastRow;
    context.gridTable = &table;
    context.zoneTable = &zoneTable;
    context.zoneRankTable = &zoneRankTable;
    context.rowExtents = &extents;
    context.zoneCount = 2;
    context.maxZoneCode = 2;
    context.endYear = 2030;
    context.endMonth = 12;
    context.endDay = 31;
    context.latitude = 47;
    context.longitude = 8.5;
    context.referenceMeridian = 15;
    if (SnowRank() == 0) WriteFile(context.controlFileName, section);
    // No process goes on to Make before rank 0 has written the control file.
    MPI_Barrier(MPI_COMM_WORLD);
  }

  ~SnowBasin() {
    // The model is null after a Make that threw or was never called. It has to go here, because
    // members are destroyed only after this body has freed the grids.
    if (model) model->DeleteModule();
    model.reset();
    if (decomposed) decomposition.Release(owner);
    for (GridMatrix g : grids) owner.FreeMatrix(g, 1, kRows, 1, kCols, kRows);
  }

  // Returns 0 on success, otherwise the code set by the constructor or thrown as an int by it or
  // by the linking of the grids.
  int Make() {
    int code = 0;
    try {
      model = std::make_unique<schneemodellklasse>(code, context, nullptr, 0);
      if (code == 0) model->LinkInputGrids(interceptionFirst);
    } catch (int thrown) {
      code = thrown;
      // Linking may throw after the model was stored, so the half-linked model is dropped.
      model.reset();
    }
    return code;
  }

  void SetAll(GridMatrix g, double v) {
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c) g[r][c] = v;
  }

  // An index of 0 means the name is not registered and yields nullptr, as happens for the snow
  // grids of a switched-off module.
  GridMatrix Grid(const std::string& name) const {
    const int i = owner.FindGrid(name);
    return i > 0 ? table[i].grid : nullptr;
  }

  // Own cells of every process put together on every process.
  std::vector<double> Combined(GridMatrix grid) const {
    // Cells lie row by row from index 0: row 2, column 3 goes to (2 - 1) * 4 + 3 - 1 = 6. In a
    // decomposed basin every process must call this, since the sum is collective.
    const std::size_t n = kRows * kCols;
    std::vector<double> mine(n, 0.0), all(n, 0.0);
    for (int r = context.firstRow; r <= context.lastRow; ++r)
      for (int c = 1; c <= kCols; ++c) {
        // Cells of other processes stay 0, so the sum takes each value once, from its owner.
        if (decomposed && decomposition.regions[r][c] != SnowRank()) continue;
        mine[static_cast<std::size_t>((r - 1) * kCols + c - 1)] = grid[r][c];
      }
    if (!decomposed) return mine;
    MPI_Allreduce(mine.data(), all.data(), static_cast<int>(n), MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return all;
  }

  // A further input grid (before Make).
  GridMatrix AddGrid(const std::string& name, double value) {
    return Add(name, [value](int, int) { return value; });
  }

  ScratchDir& dir;
  // Declared before the owner, whose initialisation already uses the log.
  CapturedLog log;
  GridTable table;
  modelobject owner;
  DomainDecomposition decomposition;
  bool decomposed = false;
  bool interceptionFirst = false;  // the interception runs before the snow (set before Make)
  std::vector<GridMatrix> grids;
  GridMatrix precipitation = nullptr, temperature = nullptr;
  std::vector<RowExtent> extents;
  std::vector<ZoneRecord> zoneTable;
  std::vector<int> zoneRankTable;
  std::string outputDirectory, inputDirectory;
  SubmodelContext context;
  std::unique_ptr<schneemodellklasse> model;

 private:
  // Calls f with the row and column, both from 1, and keeps the matrix in grids so that the
  // destructor frees it.
  GridMatrix Add(const std::string& name, const std::function<double(int, int)>& f) {
    GridMatrix g = owner.matrix(1, kRows, 1, kCols, kRows);
    for (int r = 1; r <= kRows; ++r)
      for (int c = 1; c <= kCols; ++c) g[r][c] = f(r, c);
    owner.RegisterGrid(table.FirstFreeIndex(), name + ".asc", g, nullptr, 1, name, 0, 1, kRows);
    grids.push_back(g);
    return g;
  }
};

}  // namespace kalmo::test

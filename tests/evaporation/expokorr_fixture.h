/*
 * TerrainModel turns the cell functions of a Terrain into registered grids, optionally decomposes
 * the domain, fills a SubmodelContext and writes the control file; Make then creates the
 * correction model from that context. Tests set temperatures between steps and compare results
 * through Combined, which gives the same layout for divided and undivided runs. Construction
 * contains MPI barriers even when undivided, so every process has to construct the fixture, and in
 * the same order.
 */
#pragma once
// A small terrain for the radiation-correction tests: zone grid (entry 1), elevation model
// (entry 2), slope and aspect, temperature and, optionally, sunshine, each held whole; the
// domain either undivided (every process computes all of it alone) or dealt out among the
// processes by the domain decomposition. The control file holds the section given.

#include <mpi.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "evaporation/expokorrklasse.h"
#include "framework/domain_decomposition.h"
#include "framework/grid_table.h"
#include "framework/modelobject.h"
#include "meteo/meteo_file_fixture.h"

namespace kalmo::test {

inline int MpiRank() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

using CellFunction = std::function<double(int r, int c)>;

// Coordinates passed to the functions start at 1. A zone function should return 1 or
// TerrainModel::kNodata, since the zone tables built from it have an entry only for code 1.
struct Terrain {
  int rows = 3, cols = 3;
  double cellsize = 100.0;
  CellFunction zone = [](int, int) { return 1.0; };
  CellFunction elevation = [](int, int) { return 500.0; };
  CellFunction slope = [](int, int) { return 0.0; };   // degrees
  CellFunction aspect = [](int, int) { return 0.0; };  // degrees clockwise from north
  CellFunction temperature = [](int, int) { return 10.0; };
  CellFunction sunshine;  // absent: no grid "sunshine_duration"
  double latitude = 47.0, longitude = 15.0, referenceMeridian = 15.0, timeShift = 0.0;
  double stepEndShiftMinutes = 0.0;
  std::string temperatureName = "temperature";
};

// "[radiation_correction]" with the given values, one per line.
inline std::string RadiationSection(int moduleSwitch, double stepMinutes, int method, double scale, int interval,
                                    int splittings, int factorWrite = 0, int shadowWrite = 0) {
  // std::to_string writes a double with six decimals: a step of 60 becomes "60.000000", and a
  // scale below 0.0000005 would be written as zero.
  return "[radiation_correction]\n" + std::to_string(moduleSwitch) + " switch\n" + std::to_string(stepMinutes) +
         " step\n" + std::to_string(method) + " method\ntkorr.asc\n0\n" + std::to_string(scale) +
         " scale\nexkorr.asc\n" + std::to_string(factorWrite) + "\nshadow.asc\n" + std::to_string(shadowWrite) + "\n" +
         std::to_string(interval) + " interval\n" + std::to_string(splittings) + " splittings\n";
}

class TerrainModel {
 public:
  TerrainModel(ScratchDir& dirIn, const Terrain& t, const std::string& section, bool decompose)
      : dir(dirIn),
        terrain(t),
        log(dirIn),
        owner(log.get(), dirIn.File("decompose.ctl"), 0, false, false, false, nullptr, nullptr, nullptr, nullptr,
              nullptr, 0, nullptr) {
    owner.gridTable = &table;
    owner.ncols = t.cols;
    owner.nrows = t.rows;
    owner.nodata = kNodata;
    owner.cellsize = t.cellsize;
    // Each Add takes the first free table index, so the order of these calls fixes the entry
    // numbers.
    Add("zones", t.zone);
    Add("[elevation_model]", t.elevation);
    Add("slope_angle", t.slope);
    Add("slope_aspect", t.aspect);
    temperature = Add(t.temperatureName, t.temperature);
    if (t.sunshine) Add("sunshine_duration", t.sunshine);

    extents.assign(static_cast<std::size_t>(t.rows) + 1, RowExtent{});
    for (int r = 1; r <= t.rows; ++r)
      for (int c = 1; c <= t.cols; ++c) {
        if (t.zone(r, c) == kNodata) continue;
        // A negative last marks a row without any domain cell so far. Domain cells in columns 2, 3
        // and 5 give first = 2 and last = 5, with the gap at 4 inside the extent; a row without
        // domain cells keeps its default extent.
        if (extents[r].last < 0) extents[r].first = c;
        extents[r].last = c;
      }

    int firstRow = 1, lastRow = t.rows;
    if (decompose) {
      // Rank 0 writes the common control file while each process writes a speed file of its own.
      // The barrier below keeps any process from starting the decomposition before these files are
      // written.
      if (MpiRank() == 0) WriteFile(dir.File("decompose.ctl"), "[model_time]\n1\n");
      DecompositionOptions options;
      options.speedFileName = dir.File("speed_" + std::to_string(MpiRank()) + ".dat");
      WriteFile(options.speedFileName, "1\n");
      MPI_Barrier(MPI_COMM_WORLD);
      int ownGrids = 0;
      DecomposeDomain(owner, decomposition, ownGrids, options);
      decomposed = true;
      firstRow = decomposition.firstRow;
      lastRow = decomposition.lastRow;
      // Outside its band a process must read nothing but rank 0 reads the whole terrain.
      if (MpiRank() != 0) {
        // Starts at 1 so that the zone grid, grids[0], stays whole. NaN spreads through
        // arithmetic, so a value taken from a row outside the band shows up in the result instead
        // of passing as plausible.
        for (std::size_t g = 1; g < grids.size(); ++g)
          for (int r = 1; r <= t.rows; ++r)
            if (r < firstRow || r > lastRow)
              for (int c = 1; c <= t.cols; ++c) grids[g][r][c] = std::numeric_limits<double>::quiet_NaN();
      }
    }
    // One zone with code 1 at position 1; element 0 of both tables is filler. The counts in the
    // context below have to agree with this.
    zoneTable.assign(2, ZoneRecord{});
    zoneTable[1].zonenwert = 1;
    zoneRankTable = {0, 1};

    context.log = log.get();
    // Different names let a divided and an undivided model share one scratch directory without
    // overwriting each other's section.
    context.controlFileName = dir.File(decompose ? "run_d.ctl" : "run_w.ctl");
    outputDirectory = dir.Path().string() + "/";
    // The context stores addresses of members here and below, so they must stay in place for as
    // long as the model uses it.
    context.outputDirectory = &outputDirectory;
    context.logInterval = 0;
    context.stepEndShiftMinutes = t.stepEndShiftMinutes;
    context.ncols = t.cols;
    context.nrows = t.rows;
    context.cellsize = t.cellsize;
    context.nodata = kNodata;
    context.firstRow = firstRow;
    context.lastRow = lastRow;
    context.gridTable = &table;
    context.zoneTable = &zoneTable;
    context.zoneRankTable = &zoneRankTable;
    context.rowExtents = &extents;
    context.zoneCount = 1;
    context.maxZoneCode = 1;
    context.endYear = 2030;
    context.endMonth = 12;
    context.endDay = 31;
    context.latitude = t.latitude;
    context.longitude = t.longitude;
    context.referenceMeridian = t.referenceMeridian;
    context.timeShift = t.timeShift;
    // Only rank 0 writes; the barrier holds the others back until the section is there for Make to
    // read.
    if (MpiRank() == 0) WriteFile(context.controlFileName, section);
    MPI_Barrier(MPI_COMM_WORLD);
  }

  ~TerrainModel() {
    // The model goes first because it works on the context and grids. The decomposition is
    // released next, while owner still exists, and the matrices are freed last with the same
    // bounds they were allocated with.
    model.reset();
    if (decomposed) decomposition.Release(owner);
    for (GridMatrix g : grids) owner.FreeMatrix(g, 1, terrain.rows, 1, terrain.cols, terrain.rows);
  }

  // Constructs the model; returns its error code (thrown or reported).
  int Make() {
    int code = 0;
    try {
      model = std::make_unique<expokorrklasse>(code, context);
    } catch (int thrown) {
      code = thrown;
      // A throw leaves the assignment undone, so a model from an earlier Make would still be held;
      // the reset drops it. Exceptions other than int pass through to the test.
      model.reset();
    }
    return code;
  }

  // Sets the temperature of every cell for the next step.
  void SetTemperature(const CellFunction& f) {
    // Only rows of the own band are written, so the NaN rows of a divided run stay as they are.
    for (int r = context.firstRow; r <= context.lastRow; ++r)
      for (int c = 1; c <= terrain.cols; ++c) temperature[r][c] = f(r, c);
  }

  GridMatrix Grid(int index) const { return index > 0 ? table[index].grid : nullptr; }
  int Find(const std::string& name) const { return owner.FindGrid(name); }

  // Own cells of every process put together on every process (0 where no process owns one).
  std::vector<double> Combined(GridMatrix grid) const {
    // Every process contributes its own cells and 0 elsewhere, so the sum returns the owner's
    // value: 0 + 7 + 0 = 7. Cells outside the domain come out as 0, not nodata. A divided run
    // needs this call on every process, as the reduction is collective; an undivided one returns
    // before any communication.
    const std::size_t n = static_cast<std::size_t>(terrain.rows * terrain.cols);
    std::vector<double> mine(n, 0.0), all(n, 0.0);
    const int rank = MpiRank();
    for (int r = context.firstRow; r <= context.lastRow; ++r)
      for (int c = 1; c <= terrain.cols; ++c) {
        if (terrain.zone(r, c) == kNodata) continue;
        if (decomposed && decomposition.regions[r][c] != rank) continue;
        mine[static_cast<std::size_t>((r - 1) * terrain.cols + c - 1)] = grid[r][c];
      }
    if (!decomposed) return mine;
    MPI_Allreduce(mine.data(), all.data(), static_cast<int>(n), MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return all;
  }
  double At(const std::vector<double>& whole, int r, int c) const {
    // Row-major position from 1-based coordinates: with 3 columns, row 2 and column 3 give 1 * 3 +
    // 2 = 5.
    return whole[static_cast<std::size_t>((r - 1) * terrain.cols + c - 1)];
  }

  static constexpr double kNodata = -9999.0;
  // Held by reference, so the directory must outlive the fixture. The members below are
  // initialized in declaration order: log and table have to precede owner, which is given the log.
  ScratchDir& dir;
  Terrain terrain;
  CapturedLog log;
  GridTable table;
  modelobject owner;
  DomainDecomposition decomposition;
  bool decomposed = false;
  std::vector<GridMatrix> grids;
  GridMatrix temperature = nullptr;
  std::vector<RowExtent> extents;
  std::vector<ZoneRecord> zoneTable;
  std::vector<int> zoneRankTable;
  std::string outputDirectory;
  SubmodelContext context;
  std::unique_ptr<expokorrklasse> model;

 private:
  GridMatrix Add(const std::string& name, const CellFunction& f) {
    GridMatrix g = owner.matrix(1, terrain.rows, 1, terrain.cols, terrain.rows);
    // Every process fills the whole grid, including cells outside the domain; the constructor
    // blanks foreign rows afterwards. Recording the matrix in grids is what gets it freed by the
    // destructor.
    for (int r = 1; r <= terrain.rows; ++r)
      for (int c = 1; c <= terrain.cols; ++c) g[r][c] = f(r, c);
    owner.RegisterGrid(table.FirstFreeIndex(), name + ".asc", g, nullptr, 1, name, 0, 1, terrain.rows);
    grids.push_back(g);
    return g;
  }
};

}  // namespace kalmo::test

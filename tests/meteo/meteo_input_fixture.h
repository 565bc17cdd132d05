#pragma once
// A small model for the tests of meteorological input objects: a 4 x 4 grid of 1 km cells
// with its zone, elevation, RelCellArea and coordinate grids in a GridTable, the band of
// rows of the calling process, and a control file written by the test.

#include <mpi.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/grid_table.h"
#include "framework/modelobject.h"
#include "framework/statistics_registry.h"
#include "meteo/meteo_file_fixture.h"
#include "meteo/meteointerpol.h"

namespace kalmo::test {

class MeteoModel {
 public:
  static constexpr int kCols = 4;
  static constexpr int kRows = 4;
  static constexpr double kCell = 1000.0;

  explicit MeteoModel(ScratchDir& dirIn) : dir(dirIn), log(dirIn) {
    int rank = 0, size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    firstRow = rank * kRows / size + 1;
    lastRow = (rank + 1) * kRows / size;
    registrar.log = log.get();
    registrar.gridTable = &table;
    registrar.ncols = kCols;
    registrar.nrows = kRows;
    const char* names[5] = {"zones", "elevation", "RelCellArea", "CoordX", "CoordY"};
    for (int g = 0; g < 5; ++g) {
      GridMatrix grid = registrar.matrix(1, kRows, 1, kCols, kRows);
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          const double x = (c - 0.5) * kCell, y = (kRows - r + 0.5) * kCell;
          const double values[5] = {1.0, 100.0 * r, 1.0, x, y};
          grid[r][c] = values[g];
        }
      }
      grids.push_back(grid);
      registrar.RegisterGrid(g + 1, std::string(names[g]) + ".asc", grid, nullptr, 1, names[g], 0, 1, kRows);
    }
    extents.assign(kRows + 1, RowExtent{1, kCols});
    extents[0] = RowExtent{};
    zones.resize(2);
    zones[1].zonenwert = 1;
    zones[1].rel = 1;
    codes = {0};

    SubmodelContext& c = settings.context;
    c.log = log.get();
    c.controlFileName = dir.File("run.ctl.intern");
    c.gridTable = &table;
    c.ncols = kCols;
    c.nrows = kRows;
    c.firstRow = firstRow;
    c.lastRow = lastRow;
    c.cellsize = kCell;
    c.rowExtents = &extents;
    c.zoneCount = 1;
    c.zoneTable = &zones;
    SetEnd({2000, 12, 31, 23});
    settings.registry = registry.Entries();
    settings.registrySize = registry.Capacity();
    settings.outputListCodes = &codes;
    settings.start = {2000, 1, 1, 0};
    c.logInterval = 24;
    outputDirectory = dir.Path().string() + "/";
    c.outputDirectory = &outputDirectory;
  }

  void SetEnd(const RecordDate& end) {
    settings.context.endYear = end.year;
    settings.context.endMonth = end.month;
    settings.context.endDay = end.day;
    settings.context.endHour = end.hour;
  }

  ~MeteoModel() {
    for (std::size_t g = 0; g < grids.size(); ++g) registrar.FreeMatrix(grids[g], 1, kRows, 1, kCols, kRows);
  }

  // Files are written by rank 0; every process then reads them.
  void Write(const std::string& name, const std::string& text) {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank == 0) WriteFile(dir.File(name), text);
    MPI_Barrier(MPI_COMM_WORLD);
  }

  std::unique_ptr<meteointerpol> Make(const std::string& variable, int& code) {
    code = 0;
    try {
      return std::make_unique<meteointerpol>(code, settings, variable, table.FirstFreeIndex());
    } catch (int thrown) {
      if (code != thrown) code = -thrown;  // the error place must hold the thrown code
    }
    return nullptr;
  }

  ScratchDir& dir;
  CapturedLog log;
  GridTable table;
  StatisticsRegistry registry;
  modelobject registrar;
  std::vector<GridMatrix> grids;
  std::vector<RowExtent> extents;
  std::vector<ZoneRecord> zones;
  std::vector<int> codes;
  MeteoInputSettings settings;
  std::string outputDirectory;  // statistics tables go to the scratch directory
  int firstRow = 1, lastRow = kRows;
};

// The section of one input; `fileLines` are the station-file and method lines between the
// method and the result grid name, `tail` the lines from SzenUse on.
inline std::string Section(const std::string& variable, int method, const std::vector<std::string>& fileLines,
                           const std::string& tail = "0   SzenUse\n", int statisticsCode = 0,
                           const std::string& ratioAndSlope = "0 slope\n1 ratio\n") {
  std::string s = "[" + variable + "]\n" + std::to_string(method) + "   method\n";
  for (const std::string& l : fileLines) s += l + "\n";
  s += variable + ".asc   result grid\n0   write code\n1.5   scaling\nstat_" + variable + ".txt " +
       std::to_string(statisticsCode) +
       "\n9999   nodata\n2   idw weight\n0.25   idw fraction\n50000   maximum distance\n" + ratioAndSlope +
       "-60   lower limit\n-61   lower replacement\n60   upper limit\n61   upper replacement\n" + tail;
  return s;
}

}  // namespace kalmo::test

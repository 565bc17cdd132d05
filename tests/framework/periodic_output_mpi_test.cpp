// Periodic output of grids spread over the processes: 48 hourly steps on a decomposed
// irregular domain; every written grid, its statistics and the stacks must be the same for
// any number of processes (they are compared with the values worked out by hand).
#include <gtest/gtest.h>
#include <mpi.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

#include "framework/domain_decomposition.h"
#include "framework/modelobject.h"
#include "periodic_output_fixture.h"
#include "support/test_files.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

// Runs the periodic output of a model object spread over the processes of MPI_COMM_WORLD and
// checks the resulting files on rank 0. The fixture gives each process the same zone and elevation
// grids, decomposes the domain from them and keeps in first and last the rows the process holds. A
// test fills those rows through Held, so that a process brings true values for its own cells
// alone, and then all processes make the same write calls in the same order. Rank 0 reads the
// files back and compares them with values computed from row, column and level, which do not
// depend on the process count.
constexpr int kCols = 8;
constexpr int kRows = 9;
constexpr int kLevels = 2;

// Holes inside, an empty first row, ragged edges.
bool InDomain(int r, int c) {
  if (r == 1) return false;
  if ((r == 3 && c == 4) || (r == 5 && (c == 2 || c == 6))) return false;
  if (c == 1 && r > 4) return false;
  // Rows end at column 5, 6 or 7: row 3 at 5, row 4 at 6, row 5 at 7. Column 8 is therefore
  // outside in all rows, and the hole at (5, 6) still has a domain cell to its right.
  return c <= 5 + (r % 3);
}

// Levels lie 1000 apart, more than the bases of this domain span, so a value tells its row, column
// and level: 2201 is cell (2, 1) at level 2.
double StackValue(int r, int c, int level) { return CellBase(r, c) + 1000.0 * level; }

class PeriodicOutputMpi : public testing::Test {
 protected:
  void SetUp() override {
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    outDir = dir.File("out") + "/";
    if (rank == 0) {
      std::filesystem::create_directories(outDir);
      WriteFile(dir.File("run.ctl"), "[model_time]\n1\n");
    }
    // Rank 0 alone makes the directory and the control file; the others must not go on to use
    // these paths before both exist.
    MPI_Barrier(MPI_COMM_WORLD);
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    object = std::make_unique<modelobject>(log.get(), dir.File("run.ctl"), 0, true, true, false, nullptr, &outDir,
                                           nullptr, nullptr, nullptr, 0, nullptr);
    object->moduleName = "periodic";
    object->gridTable = &table;
    object->ncols = kCols;
    object->nrows = kRows;
    object->xllcorner = 500;
    object->yllcorner = 700;
    object->cellsize = 100;
    object->nodata = kNodata;
    zone = object->matrix(1, kRows, 1, kCols, kRows);
    elevation = object->matrix(1, kRows, 1, kCols, kRows);
    // One extent per row, with index 0 unused because rows count from 1. Row 1 has no domain cell
    // and keeps the default extent.
    object->rowExtents.assign(kRows + 1, RowExtent{});
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        zone[r][c] = InDomain(r, c) ? 1 : kNodata;
        elevation[r][c] = 1000 - 10 * r - c;
        if (!InDomain(r, c)) continue;
        RowExtent& e = object->rowExtents[r];
        // The first domain cell of a row sets first, and each later one moves last along. Holes
        // stay inside the extent: row 3 gets 1 to 5 although column 4 is outside, and row 5 gets 3
        // to 7.
        if (e.last < 1) e.first = c;
        e.last = c;
      }
    }
    object->RegisterGrid(1, "zone", zone, nullptr, 1, "zonegrid", 0, 1, kRows);
    object->RegisterGrid(2, "dem", elevation, nullptr, 1, "elevation", 0, 1, kRows);
    DecompositionOptions options;
    // The rank in the name gives each process a speed file of its own, so no two processes write
    // the same one.
    options.speedFileName = dir.File("speed_" + std::to_string(rank) + ".dat");
    WriteFile(options.speedFileName, "1\n");
    int ownGrids = 0;
    DecomposeDomain(*object, decomposition, ownGrids, options);
    object->haloSendList = &decomposition.haloSendList;
    object->haloReceiveList = &decomposition.haloReceiveList;
    // Rank 0 takes all rows, the others the rows of their halo range. The tests allocate and
    // register their grids with these bounds, so they can be read only after DecomposeDomain.
    first = rank == 0 ? 1 : decomposition.haloFirstRow;
    last = rank == 0 ? kRows : decomposition.haloLastRow;
    object->SetEndDate(2010, 1, 1, 24);
  }

  void TearDown() override {
    // Frees what a test left registered, from the top down. The three grids of the decomposition
    // are skipped because decomposition.Release deals with them, and grids 1 and 2 go last.
    for (int i = GridTable::kFullIndex - 1; i >= 3; --i) {
      if (!table[i].IsFree() && i != decomposition.regionsIndex && i != decomposition.helperIndex &&
          i != decomposition.haloIndex) {
        object->ReleaseGrid(i);
      }
    }
    decomposition.Release(*object);
    object->ReleaseGrid(2);
    object->ReleaseGrid(1);
    object->FreeMatrix(zone, 1, kRows, 1, kCols, kRows);
    object->FreeMatrix(elevation, 1, kRows, 1, kCols, kRows);
  }

  // What a process holds of a grid: its own cells' values, nodata outside the domain and
  // something else in the cells of other processes.
  double Held(int r, int c, double value) const {
    if (!InDomain(r, c)) return kNodata;
    // Expected values in this domain start at 201, so a -1 taken from a process that does not own
    // the cell shows up at once in a grid, a sum or a minimum.
    return decomposition.regions[r][c] == rank ? value : -1.0;
  }

  // Checks one file on rank 0 and returns at once elsewhere. Cells outside the domain must hold
  // nodata in grids and statistics alike; wholeGrid changes nothing but the label in a failure
  // message.
  void ExpectGrid(const std::string& name, const std::function<double(int, int)>& expected, bool wholeGrid) {
    if (rank != 0) return;
    SCOPED_TRACE(name + " with " + std::to_string(size) + " processes");
    const auto grid = ReadAsciiGrid(outDir + name, kCols, kRows);
    ASSERT_FALSE(grid.empty());
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        const double want = InDomain(r, c) ? expected(r, c) : kNodata;
        EXPECT_DOUBLE_EQ(grid[r][c], want) << r << "," << c << (wholeGrid ? " (grid)" : " (statistics)");
      }
    }
  }

  int rank = 0, size = 1;
  ScratchDir dir{"periodic_mpi"};
  std::string outDir;
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  // Declared before object, as are outDir, console and log, because the object is given pointers
  // to them; members are destroyed in reverse order, so the object goes first.
  GridTable table;
  std::unique_ptr<modelobject> object;
  GridMatrix zone = nullptr, elevation = nullptr;
  DomainDecomposition decomposition;
  int first = 1, last = kRows;
};

TEST_F(PeriodicOutputMpi, GridsAndStatisticsAreTheSameForEveryProcessCount) {
  GridMatrix g = object->matrix(first, last, 1, kCols, kRows);
  // The digits of a code choose separate outputs: 310 asks for minimum and maximum with its 3 and
  // for the sum of the run with its 1, while its 0 leaves the grid itself unwritten.
  const std::vector<std::pair<std::string, int>> entries = {{"own.asc", 5},    {"sum.asc", 310}, {"day.asc", 40},
                                                            {"dmean.asc", 80}, {"mean.asc", 50}, {"year.asc", 60},
                                                            {"month.asc", 30}};
  std::vector<int> indices;
  for (const auto& [name, code] : entries) {
    indices.push_back(object->RegisterGridAtFreeIndex(name, g, nullptr, 1, name, code, first, last));
  }
  for (int t = 1; t <= kSteps; ++t) {
    SetStepDate(*object, t);
    for (int r = first; r <= last; ++r) {
      for (int c = 1; c <= kCols; ++c) g[r][c] = Held(r, c, CellValue(r, c, t));
    }
    // All seven entries share the matrix g, so one filling serves them all, while each entry
    // gathers its own statistics over the steps.
    for (const int i : indices) object->WritePeriodicGrid(i, 1, false);
  }
  const double day = 24, run = kSteps;
  ExpectGrid(
      "own_20091231.024", [](int r, int c) { return CellValue(r, c, 24); }, true);
  ExpectGrid(
      "own.asc", [](int r, int c) { return CellValue(r, c, 48); }, true);
  // For cell (2, 1) with base 201 this is 48 * 201 + 1128 = 10776.
  ExpectGrid(
      "sum.sum", [&](int r, int c) { return run * CellBase(r, c) + kRunSum; }, false);
  ExpectGrid(
      "sum.min", [](int r, int c) { return CellBase(r, c); }, false);
  ExpectGrid(
      "sum.max", [](int r, int c) { return CellBase(r, c) + 47; }, false);
  ExpectGrid(
      "day_0912.31s", [&](int r, int c) { return day * CellBase(r, c) + kFirstDaySum; }, false);
  ExpectGrid(
      "day_1001.01s", [&](int r, int c) { return day * CellBase(r, c) + kSecondDaySum; }, false);
  ExpectGrid(
      "dmean_0912.31m", [](int r, int c) { return CellBase(r, c) + 21.5; }, false);
  ExpectGrid(
      "dmean_1001.01m", [](int r, int c) { return CellBase(r, c) + 25.5; }, false);
  // 1128 / 48 adds 23.5 to the base. The yearly mean below covers just the 24 steps of 2009, hence
  // 516 / 24 = 21.5.
  ExpectGrid(
      "mean.mit", [&](int r, int c) { return CellBase(r, c) + kRunSum / run; }, false);
  ExpectGrid(
      "year_0900.mit", [&](int r, int c) { return CellBase(r, c) + kFirstDaySum / day; }, false);
  ExpectGrid(
      "month_200912.sum", [&](int r, int c) { return day * CellBase(r, c) + kFirstDaySum; }, false);
  // The entries go before g is freed, so that the table keeps no entry for a freed matrix.
  for (auto it = indices.rbegin(); it != indices.rend(); ++it) object->ReleaseGrid(*it);
  object->FreeMatrix(g, first, last, 1, kCols, kRows);
}

TEST_F(PeriodicOutputMpi, StacksAreGatheredForTextAndWrittenTogetherInBinary) {
  StackMatrix s = object->Matrix3D(first, last, 1, kCols, kLevels, kRows);
  for (int r = first; r <= last; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      for (int l = 0; l <= kLevels; ++l) s[r][c][l] = Held(r, c, StackValue(r, c, l));
    }
  }
  // Both entries share the stack s and code 3, which writes at the end of the run; asciiOutput,
  // switched off between the two calls, makes the second file binary.
  const int text = object->RegisterGridAtFreeIndex("text.stk", nullptr, s, kLevels, "text", 3, first, last);
  const int binary = object->RegisterGridAtFreeIndex("binary.stk", nullptr, s, kLevels, "binary", 3, first, last);
  SetStepDate(*object, kSteps);
  object->WritePeriodicStack(text);
  object->asciiOutput = false;
  object->WritePeriodicStack(binary);
  // Rank 0 may open the files only after all processes have returned from their writes.
  MPI_Barrier(MPI_COMM_WORLD);

  if (rank == 0) {
    SCOPED_TRACE(std::to_string(size) + " processes");
    std::istringstream in(ReadFile(outDir + "text.stk"));
    std::string word;
    double value = 0;
    for (int i = 0; i < 12; ++i) in >> word >> value;
    const std::string bytes = ReadFile(outDir + "binary.stk");
    // Twelve header numbers, then three levels for each of the 72 cells, nodata cells included: 8
    // * (12 + 216) = 1824 bytes with 8-byte doubles.
    ASSERT_EQ(bytes.size(), sizeof(double) * (12 + kCols * kRows * (kLevels + 1)));
    std::vector<double> stored(bytes.size() / sizeof(double));
    std::memcpy(stored.data(), bytes.data(), bytes.size());
    // Skips the header. The loops then follow the order of both files, with the level running
    // fastest, then the column, then the row.
    std::size_t k = 12;
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        for (int l = 0; l <= kLevels; ++l, ++k) {
          const double want = InDomain(r, c) ? StackValue(r, c, l) : kNodata;
          ASSERT_TRUE(in >> value);
          EXPECT_EQ(value, want) << "text " << r << "," << c << "," << l;
          EXPECT_EQ(stored[k], want) << "binary " << r << "," << c << "," << l;
        }
      }
    }
  }
  object->ReleaseGrid(binary);
  object->ReleaseGrid(text);
  object->FreeMatrix3D(s, first, last);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

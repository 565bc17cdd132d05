// Binary grids and stacks read by every process itself (MPI-IO) against the same files read
// by rank 0 and dealt out: the same cells on every process, the same gathered result for
// every number of processes, and a short file refused on every process at once.
#include <mpi.h>

#include <algorithm>
#include <filesystem>

#include "framework/domain_decomposition.h"
#include "grid_file_fixture.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

constexpr int kCols = 8, kRows = 9, kLevels = 2;

// A ragged domain with an empty row (7), a hole (4, 4) and rows that start outside the
// domain: with 2, 3 and 4 processes some band ends right before such cells.
bool InDomain(int r, int c) { return r != 1 && r != 7 && !(r == 4 && c == 4) && !(c == 1 && r > 4) && c <= 3 + r % 2; }
// Exact in floats too.
double Value(int r, int c) { return 100.0 * r + c + 0.25; }
double StackValue(int r, int c, int l) { return Value(r, c) * 10 + l; }

class CollectiveReadTest : public testing::Test {
 protected:
  void SetUp() override {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    setup = std::make_unique<modelobject>(log.get(), dir.File("run.ctl"), 0, false, false, false, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, 0, nullptr);
    setup->moduleName = "collective_test";
    setup->gridTable = &table;
    setup->ncols = kCols;
    setup->nrows = kRows;
    setup->xllcorner = 1000;
    setup->yllcorner = 2000;
    setup->cellsize = 100;
    setup->nodata = kNodata;
    rank = setup->mpiRank;
    // Hole filling on the rank-0 path appends to the model log in the working directory.
    previousDirectory = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    if (rank == 0) {
      zone = setup->matrix(1, kRows, 1, kCols, kRows);
      elevation = setup->matrix(1, kRows, 1, kCols, kRows);
      StackMatrix stack = setup->Matrix3D(1, kRows, 1, kCols, kLevels, kRows);
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          zone[r][c] = InDomain(r, c) ? 1 : kNodata;
          elevation[r][c] = Value(r, c);
          for (int l = 0; l <= kLevels; ++l) stack[r][c][l] = InDomain(r, c) ? StackValue(r, c, l) : kNodata;
        }
      }
      setup->RegisterGrid(1, "zone", zone, nullptr, 1, "zonegrid", 0, 1, kRows);
      setup->RegisterGrid(2, "dem", elevation, nullptr, 1, "elevation", 0, 1, kRows);
      // Written by rank 0 alone: the domain is not dealt out yet.
      setup->WriteGrid(dir.File("g64.bin"), elevation, false, true, false);
      setup->WriteGrid(dir.File("g32.bin"), elevation, false, false, false);
      setup->WriteStack(dir.File("s64.bin"), stack, kLevels, false, true, false);
      setup->WriteStack(dir.File("s32.bin"), stack, kLevels, false, false, false);
      setup->FreeMatrix3D(stack, 1, kRows);
      WriteFile(dir.File("run.ctl"), "[model_time]\n1\n");
    }
    MPI_Barrier(MPI_COMM_WORLD);
    DecompositionOptions options;
    options.speedFileName = dir.File("speed_" + std::to_string(rank) + ".dat");
    WriteFile(options.speedFileName, "1\n");
    int ownGrids = 0;
    DecomposeDomain(*setup, decomposition, ownGrids, options);
    setup->haloSendList = &decomposition.haloSendList;
    setup->haloReceiveList = &decomposition.haloReceiveList;
    lo = std::max(1, setup->firstRow - 1);
    hi = std::min(kRows, setup->lastRow + 1);
  }
  void TearDown() override {
    decomposition.Release(*setup);
    if (zone) setup->FreeMatrix(zone, 1, kRows, 1, kCols, kRows);
    if (elevation) setup->FreeMatrix(elevation, 1, kRows, 1, kCols, kRows);
    std::filesystem::current_path(previousDirectory);
  }

  bool Own(int r, int c) const { return setup->mpiRegions[r][c] == rank; }
  // A FATAL line of rank 0's diagnostics file with exactly this description.
  bool LoggedFatal(const std::string& description) {
    log->Flush();
    const std::string line = "<line level=\"0\" description= \"" + description + "\"/>";
    return ReadFile(dir.File("diag_0.xml")).find(line) != std::string::npos;
  }

  ScratchDir dir{"collective_read"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  GridTable table;
  std::unique_ptr<modelobject> setup;
  DomainDecomposition decomposition;
  GridMatrix zone = nullptr, elevation = nullptr;
  int rank = 0, lo = 0, hi = 0;
  std::filesystem::path previousDirectory;
};

TEST_F(CollectiveReadTest, GridsReadByEveryProcessEqualGridsDealtOutByRankZero) {
  const struct {
    const char* file;
    int rankZeroFillMode;
    bool rankZeroKeepsWhole;
  } cases[] = {{"g64.bin", 0, true}, {"g64.bin", 1, false}, {"g32.bin", 0, true}, {"g32.bin", 1, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.file << " fill mode " << k.rankZeroFillMode);
    // Every process reads its band and halo rows from the file.
    GridMatrix together = nullptr;
    setup->ReadGrid(dir.File(k.file), together, 0, true, false, 0.0, true, false, false, true);
    TestGrid ownTogether(*setup, together, lo, hi);
    // Rank 0 reads the whole grid, deals it out and the halo cells are exchanged.
    GridMatrix dealt = nullptr;
    setup->ReadGrid(dir.File(k.file), dealt, k.rankZeroFillMode, true, false, 0.0, true, k.rankZeroKeepsWhole, false,
                    true);
    const bool whole = rank == 0 && k.rankZeroKeepsWhole;
    TestGrid ownDealt(*setup, dealt, whole ? 1 : lo, whole ? kRows : hi);

    for (int r = 1; r <= kRows; ++r) {
      if (r < lo || r > hi) {
        EXPECT_EQ(together[r], nullptr) << "row " << r;
        continue;
      }
      for (int c = 1; c <= kCols; ++c) {
        // Every row of the band and halo comes from the file as it stands.
        EXPECT_EQ(together[r][c], Value(r, c)) << r << "/" << c;
        if (r >= setup->firstRow && r <= setup->lastRow && Own(r, c)) {
          EXPECT_EQ(dealt[r][c], together[r][c]) << r << "/" << c;
        }
      }
    }
    for (const HaloStrip& s : decomposition.haloReceiveList) {
      for (int c = s.firstColumn; c < s.firstColumn + s.count; ++c) {
        if (InDomain(s.row, c)) {
          EXPECT_EQ(dealt[s.row][c], together[s.row][c]) << s.row << "/" << c;
        }
      }
    }

    // Gathered on rank 0: every domain cell from its owner, the same for any process count.
    GridMatrix gathered = setup->MPIGatherGridCopy(0, together);
    if (rank == 0) {
      const bool single = gathered == nullptr;  // one process: the grid itself holds the domain
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          if (!InDomain(r, c)) {
            if (!single) {
              EXPECT_EQ(gathered[r][c], kNodata) << r << "/" << c;
            }
            continue;
          }
          EXPECT_EQ(single ? together[r][c] : gathered[r][c], Value(r, c)) << r << "/" << c;
        }
      }
      if (gathered) setup->FreeMatrix(gathered, 1, kRows, 1, kCols, kRows);
    }
  }
}

TEST_F(CollectiveReadTest, CallersMatrixIsFilledOverTheBandWithoutHalo) {
  TestGrid target(*setup, setup->firstRow, setup->lastRow);
  GridMatrix g = target.get();
  setup->ReadGrid(dir.File("g32.bin"), g, 0, false, false, 0.0, false, false, false, false);
  EXPECT_EQ(g, target.get());
  for (int r = setup->firstRow; r <= setup->lastRow; ++r) {
    for (int c = 1; c <= kCols; ++c) EXPECT_EQ(g[r][c], Value(r, c)) << r << "/" << c;
  }
}

TEST_F(CollectiveReadTest, StacksReadByEveryProcessMatchAndWriteBackUnchanged) {
  for (const char* file : {"s64.bin", "s32.bin"}) {
    SCOPED_TRACE(file);
    const bool doubles = std::string(file) == "s64.bin";
    StackMatrix together = nullptr;
    EXPECT_EQ(setup->ReadStack(dir.File(file), together, false), kLevels);
    StackMatrix dealt = nullptr;
    EXPECT_EQ(setup->ReadStack(dir.File(file), dealt, true), kLevels);
    for (int r = setup->firstRow; r <= setup->lastRow; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        for (int l = 0; l <= kLevels; ++l) {
          // Like the stack dealt out by rank 0, a process keeps levels above 0 only in its own cells.
          const bool kept = InDomain(r, c) && (rank == 0 || l == 0 || Own(r, c));
          const double expected = kept ? StackValue(r, c, l) : kNodata;
          EXPECT_EQ(together[r][c][l], expected) << r << "/" << c << "/" << l;
          if (Own(r, c)) {
            EXPECT_EQ(dealt[r][c][l], together[r][c][l]) << r << "/" << c << "/" << l;
          }
        }
      }
    }
    // Written back by all processes together, each its own part: the file is the one rank 0
    // wrote alone, byte for byte, whatever the number of processes.
    setup->WriteStack(dir.File(std::string("back_") + file), together, kLevels, false, doubles, false);
    if (rank == 0) {
      EXPECT_TRUE(ReadFile(dir.File(std::string("back_") + file)) == ReadFile(dir.File(file)));
    }
    setup->FreeMatrix3D(together, setup->firstRow, setup->lastRow);
    setup->FreeMatrix3D(dealt, rank == 0 ? 1 : setup->firstRow, rank == 0 ? kRows : setup->lastRow);
  }
}

// A file cut short fails on every process with the read error, also where the process's own
// rows were complete, and no partly read grid or stack reaches the caller.
TEST_F(CollectiveReadTest, ShortFileFailsOnEveryProcess) {
  const std::size_t gridBytes64 = (12 + kRows * kCols) * 8, gridBytes32 = (12 + kRows * kCols) * 4;
  const std::size_t stackBytes64 = (12 + kRows * kCols * (kLevels + 1)) * 8;
  const std::size_t stackRow64 = kCols * (kLevels + 1) * 8, stackRow32 = kCols * (kLevels + 1) * 4;
  const struct {
    const char* source;
    std::size_t length;  // bytes kept
    bool stack;
    std::string message;
  } cases[] = {
      // A grid file whose size is not that of its header is refused before any row is read,
      // by every process together: the last value missing, half a value, only rows 1..2.
      {"g64.bin", gridBytes64 - 8, false, "error reading grid "},
      {"g32.bin", gridBytes32 - 2, false, "error reading grid "},
      {"g64.bin", (12 + 2 * kCols) * 8, false, "error reading grid "},
      {"s64.bin", stackBytes64 - 8, true, "error reading double stack "},
      // Rows 1..3 and part of row 4 of a float stack: the first short row is 4.
      {"s32.bin", 12 * 4 + 3 * stackRow32 + 5, true, "error reading float stack "},
      {"s64.bin", 12 * 8 + 4 * stackRow64, true, "error reading double stack "},
  };
  const int shortRows[] = {9, 9, 3, 9, 4, 5};
  int index = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.source << " cut to " << k.length << " bytes");
    const std::string name = dir.File("short_" + std::to_string(index) + ".bin");
    if (rank == 0) WriteFile(name, ReadFile(dir.File(k.source)).substr(0, k.length));
    MPI_Barrier(MPI_COMM_WORLD);
    int code = 0;
    try {
      if (k.stack) {
        StackMatrix s = nullptr;
        setup->ReadStack(name, s, false);
        setup->FreeMatrix3D(s, setup->firstRow, setup->lastRow);
      } else {
        GridMatrix g = nullptr;
        try {
          setup->ReadGrid(name, g, 0, true, false, 0.0, false, false, false, true);
        } catch (int) {
          EXPECT_EQ(g, nullptr);
          throw;
        }
        setup->FreeMatrix(g, lo, hi, 1, kCols, kRows);
      }
    } catch (int thrown) {
      code = thrown;
    }
    EXPECT_EQ(code, 22);
    if (rank == 0) {
      std::string expected = k.message + name;
      if (k.stack) {
        expected += " at row " + std::to_string(shortRows[index]);
      } else {
        const long full = std::string(k.source) == "g64.bin" ? gridBytes64 : gridBytes32;
        expected += ": its header gives " + std::to_string(kCols) + " columns and " + std::to_string(kRows) +
                    " rows, which take " + std::to_string(full) + " bytes, but the file has " +
                    std::to_string(k.length) + " bytes";
      }
      EXPECT_TRUE(LoggedFatal(expected)) << expected;
    }
    ++index;
  }
  // The processes are still in step: a sound file reads after the failures.
  GridMatrix g = nullptr;
  setup->ReadGrid(dir.File("g64.bin"), g, 0, true, false, 0.0, false, false, false, true);
  TestGrid owned(*setup, g, lo, hi);
  EXPECT_EQ(g[setup->lastRow][2], Value(setup->lastRow, 2));
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

// Grids and stacks read by all processes together: every process ends with the rows of
// its band (and halo rows), whatever the number of processes.
#include <mpi.h>

#include "framework/domain_decomposition.h"
#include "grid_file_fixture.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

class DistributedGridFileTest : public GridFileTest {
 protected:
  void SetUp() override {
    GridFileTest::SetUp();
    SetGeometry(5, 7, 1000, 2000, 100);
    // Rows dealt from the top: the highest rank takes the first rows, rank 0 the last.
    const int size = object->mpiSize;
    const int rank = object->mpiRank;
    const int position = size - 1 - rank;
    object->firstRow = 1 + position * 7 / size;
    object->lastRow = (position + 1) * 7 / size;
  }
  static double Value(int r, int c) { return 10.0 * r + c; }
  void WriteOnRankZero(const std::string& name, bool ascii, int holeRow = 0) {
    if (object->mpiRank == 0) {
      auto g = std::make_unique<TestGrid>(*object, 1, 7);
      for (int r = 1; r <= 7; ++r) {
        for (int c = 1; c <= 5; ++c) (*g)[r][c] = r == holeRow && c == 3 ? kNodata : Value(r, c);
      }
      object->WriteGrid(name, g->get(), ascii, true, false);
    }
    MPI_Barrier(MPI_COMM_WORLD);
  }
};

TEST_F(DistributedGridFileTest, EveryProcessEndsWithItsBandAndHalo) {
  WriteOnRankZero("d.bin", false);
  WriteOnRankZero("d.asc", true, 4);
  const struct {
    const char* name;
    int fillMode;
    bool keepWhole, withHalo;
  } cases[] = {{"d.bin", 0, false, true},
               {"d.bin", 0, true, false},
               {"d.asc", 1, false, false},
               // Only rank 0 asks for the whole grid (the others could not hold it): every
               // process must still take the same path through the file.
               {"d.bin", 0, object->mpiRank == 0, true}};
  for (const auto& c : cases) {
    GridMatrix g = nullptr;
    object->ReadGrid(outDir + c.name, g, c.fillMode, true, false, 0.0, true, c.keepWhole, false, c.withHalo);
    int first = object->firstRow, last = object->lastRow;
    const bool whole = c.keepWhole && object->mpiRank == 0;
    if (whole) first = 1, last = 7;
    if (c.withHalo && !whole) first = std::max(1, first - 1), last = std::min(7, last + 1);
    TestGrid owned(*object, g, first, last);
    for (int r = 1; r <= 7; ++r) {
      if (r < first || r > last) {
        EXPECT_EQ(g[r], nullptr) << c.name << " row " << r;
        continue;
      }
      for (int col = 1; col <= 5; ++col) {
        // The hole at (4, 3) is filled from the cell above.
        const double expected = c.fillMode == 1 && r == 4 && col == 3 ? Value(3, 3) : Value(r, col);
        EXPECT_EQ(g[r][col], expected) << c.name << " row " << r << " column " << col;
      }
    }
  }
}

TEST_F(DistributedGridFileTest, ReadingOnRankZeroAloneNeedsNoOtherProcess) {
  WriteOnRankZero("alone.bin", false);
  if (object->mpiRank == 0) {
    GridMatrix g = nullptr;
    object->ReadGrid(outDir + "alone.bin", g, 0, true, false, 0.0, false, true, true, false);
    TestGrid owned(*object, g, 1, 7);
    EXPECT_EQ(g[7][5], Value(7, 5));
  }
  MPI_Barrier(MPI_COMM_WORLD);
}

TEST_F(DistributedGridFileTest, StacksAreDealtOutByBand) {
  if (object->mpiRank == 0) {
    StackMatrix s = object->Matrix3D(1, 7, 1, 5, 2, 7);
    for (int r = 1; r <= 7; ++r) {
      for (int c = 1; c <= 5; ++c) {
        for (int l = 0; l <= 2; ++l) s[r][c][l] = Value(r, c) * 10 + l;
      }
    }
    object->WriteStack("st.bin", s, 2, false, false, false);
    object->FreeMatrix3D(s, 1, 7);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  StackMatrix s = nullptr;
  EXPECT_EQ(object->ReadStack(outDir + "st.bin", s, false), 2);
  for (int r = object->firstRow; r <= object->lastRow; ++r) {
    for (int c = 1; c <= 5; ++c) {
      for (int l = 0; l <= 2; ++l) EXPECT_EQ(s[r][c][l], Value(r, c) * 10 + l);
    }
  }
  object->FreeMatrix3D(s, object->firstRow, object->lastRow);
}

// An irregular domain dealt out by the decomposition: cells go to their owners strip by
// strip and halo cells arrive from the neighbours.
TEST(DecomposedGridFiles, OwnCellsAndHaloCellsComeFromTheFile) {
  constexpr int kCols = 8, kRows = 9;
  const auto inDomain = [](int r, int c) {
    return r != 1 && !(r == 3 && c == 4) && !(c == 1 && r > 4) && c <= 5 + r % 3;
  };
  const auto value = [](int r, int c) { return 100.0 * r + c; };
  ScratchDir dir("decomposed_grids");
  std::ostringstream console;
  DiagnosticsLog log(dir.File("d.xml"), 4);
  log.SetConsole(&console);
  GridTable table;
  modelobject setup(&log, dir.File("run.ctl"), 0, false, false, false, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                    nullptr);
  setup.gridTable = &table;
  setup.ncols = kCols;
  setup.nrows = kRows;
  setup.xllcorner = 1000;
  setup.yllcorner = 2000;
  setup.cellsize = 100;
  setup.nodata = kNodata;
  const int rank = setup.mpiRank;
  GridMatrix zone = nullptr, elevation = nullptr;
  if (rank == 0) {
    zone = setup.matrix(1, kRows, 1, kCols, kRows);
    elevation = setup.matrix(1, kRows, 1, kCols, kRows);
    StackMatrix stack = setup.Matrix3D(1, kRows, 1, kCols, 2, kRows);
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        zone[r][c] = inDomain(r, c) ? 1 : kNodata;
        elevation[r][c] = value(r, c);
        for (int l = 0; l <= 2; ++l) stack[r][c][l] = value(r, c) * 10 + l;
      }
    }
    setup.RegisterGrid(1, "zone", zone, nullptr, 1, "zonegrid", 0, 1, kRows);
    setup.RegisterGrid(2, "dem", elevation, nullptr, 1, "elevation", 0, 1, kRows);
    setup.WriteGrid(dir.File("g.bin"), elevation, false, true, false);
    setup.WriteStack(dir.File("s.bin"), stack, 2, false, false, false);
    setup.FreeMatrix3D(stack, 1, kRows);
    WriteFile(dir.File("run.ctl"), "[model_time]\n1\n");
  }
  MPI_Barrier(MPI_COMM_WORLD);
  DecompositionOptions options;
  options.speedFileName = dir.File("speed_" + std::to_string(rank) + ".dat");
  WriteFile(options.speedFileName, "1\n");
  DomainDecomposition decomposition;
  int ownGrids = 0;
  DecomposeDomain(setup, decomposition, ownGrids, options);
  setup.haloSendList = &decomposition.haloSendList;
  setup.haloReceiveList = &decomposition.haloReceiveList;

  GridMatrix g = nullptr;
  setup.ReadGrid(dir.File("g.bin"), g, 0, true, false, 0.0, false, false, false, true);
  for (int r = setup.firstRow; r <= setup.lastRow; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (setup.mpiRegions[r][c] == rank) {
        EXPECT_EQ(g[r][c], value(r, c)) << r << "/" << c;
      }
    }
  }
  // Halo cells of the domain. A strip may span cells outside it, which nobody owns: read
  // by every process from the file they hold the file's value, dealt out by rank 0 nodata.
  for (const HaloStrip& s : decomposition.haloReceiveList) {
    for (int c = s.firstColumn; c < s.firstColumn + s.count; ++c) {
      if (inDomain(s.row, c)) {
        EXPECT_EQ(g[s.row][c], value(s.row, c)) << s.row << "/" << c;
      }
    }
  }
  setup.FreeMatrix(g, std::max(1, setup.firstRow - 1), std::min(kRows, setup.lastRow + 1), 1, kCols, kRows);

  StackMatrix stack = nullptr;
  EXPECT_EQ(setup.ReadStack(dir.File("s.bin"), stack, false), 2);
  for (int r = setup.firstRow; r <= setup.lastRow; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      const bool own = setup.mpiRegions[r][c] == rank;
      for (int l = 0; l <= 2; ++l) {
        if (own) {
          EXPECT_EQ(stack[r][c][l], value(r, c) * 10 + l);
        } else if (rank != 0 && l > 0) {
          EXPECT_EQ(stack[r][c][l], kNodata);
        }
      }
    }
  }
  // Written back by all processes together, each its own cells: the file holds every
  // domain cell and has its exact length.
  setup.WriteStack(dir.File("s2.bin"), stack, 2, false, true, false);
  if (rank == 0) {
    const auto v = ValuesOf<double>(ReadFile(dir.File("s2.bin")));
    ASSERT_EQ(v.size(), static_cast<std::size_t>(kCols * kRows * 3 + 12));
    EXPECT_EQ(v[11], 2.0);
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        for (int l = 0; l <= 2 && inDomain(r, c); ++l) {
          EXPECT_EQ(v[static_cast<std::size_t>(12 + ((r - 1) * kCols + (c - 1)) * 3 + l)], value(r, c) * 10 + l);
        }
      }
    }
  }
  setup.FreeMatrix3D(stack, setup.firstRow, setup.lastRow);
  decomposition.Release(setup);
  if (zone) setup.FreeMatrix(zone, 1, kRows, 1, kCols, kRows);
  if (elevation) setup.FreeMatrix(elevation, 1, kRows, 1, kCols, kRows);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

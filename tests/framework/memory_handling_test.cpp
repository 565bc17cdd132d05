/*
 * Pins down how grid and stack storage is cut into blocks, indexed, zeroed and freed, and how the
 * fatal paths report themselves. GridBlockRows gives the rows per block, and the pointer checks on
 * matrix() rely on the same partition. Storage is freed with the bounds it was allocated with, and
 * fatal errors arrive as a thrown int after a log message.
 */
#include "framework/memory_handling.h"

#include <gtest/gtest.h>

#include <sstream>

#include "framework/diagnostics_log.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// The first case traced: a row is 11 doubles, 88 bytes, and 11 * 88 = 968 bytes are to be placed.
// 512 - 24 = 488 bytes hold 5 rows; the 440 left get 256 - 24 = 232, 2 rows; the 264 left get 2
// more; the last 88 are under a tenth of 968 and form the final block.
TEST(MatrixStorage, BlockPartitionWorkedCases) {
  const struct {
    int first, last, ncols;
    std::vector<int> blocks;
  } cases[] = {
      {1, 10, 10, {5, 2, 2, 1}},
      {1, 1000, 1000, {523, 261, 130, 86}},
      {7, 7, 50, {1}},
      // Rows of 1024 bytes: a block of 2^16 - 24 bytes holds 63 of them, not 64; worked out:
      // 103424 bytes to place -> 65512 (63 rows), 37888 -> 32744 (31 rows), 6144 <= a tenth.
      {1, 100, 127, {63, 31, 6}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GridBlockRows(nullptr, c.first, c.last, c.ncols), c.blocks) << c.last << "x" << c.ncols;
  }
  // The 2,147,480,000-byte ceiling: every block but the last holds 13421 rows.
  const auto big = GridBlockRows(nullptr, 1, 100000, 20000);
  // A row takes 20001 * 8 = 160008 bytes, so 13421 fit under the ceiling. Seven such blocks cover
  // 93947 rows, leaving 6053 for the last.
  ASSERT_GT(big.size(), 2u);
  for (std::size_t i = 0; i + 1 < big.size(); ++i) EXPECT_EQ(big[i], 13421);
  int total = 0;
  for (int b : big) total += b;
  EXPECT_EQ(total, 100000);
}

TEST(MatrixStorage, GridRowsAreContiguousWithinBlocksAndNullOutsideBand) {
  memory_handling m;
  GridMatrix g = m.matrix(3, 12, 1, 10, 15);
  EXPECT_EQ(g[2], nullptr);
  EXPECT_EQ(g[13], nullptr);
  EXPECT_EQ(g[15], nullptr);
  // Blocks of 5, 2, 2, 1 rows start at rows 3, 8, 10, 12.
  for (int r : {4, 5, 6, 7, 9, 11}) EXPECT_EQ(g[r], g[r - 1] + 11) << r;
  for (int r = 3; r <= 12; ++r) {
    for (int c = 0; c <= 10; ++c) EXPECT_EQ(g[r][c], 0.0);
    // Column 10 borders on the next row's column 0, so rows that overlapped would fail the zero
    // check in the next pass.
    g[r][10] = r;
  }
  m.FreeMatrix(g, 3, 12, 1, 10, 15);
  m.FreeMatrix(nullptr, 3, 12, 1, 10, 15);
}

TEST(MatrixStorage, RowCountZeroEndsRowArrayAtLastRow) {
  memory_handling m;
  // With a row count of 0 the row pointers still reach the last row, 4.
  GridMatrix g = m.matrix(0, 4, 1, 3, 0);
  g[0][3] = 1;  // a first row of 0 allocates row 0 as well
  g[4][3] = 2;
  m.FreeMatrix(g, 0, 4, 1, 3, 0);
}

TEST(MatrixStorage, StackLayout) {
  memory_handling m;
  StackMatrix s = m.Matrix3D(2, 3, 1, 4, 2, 5);
  EXPECT_EQ(s[1], nullptr);
  EXPECT_EQ(s[4], nullptr);
  // Each layer is one run of memory starting at row 0, with rows of 3 doubles for columns 0 to 2.
  EXPECT_EQ(s[2][3], s[2][0] + 3 * 3);
  s[3][4][2] = 7;
  EXPECT_EQ(s[3][0][4 * 3 + 2], 7);
  m.FreeMatrix3D(s, 2, 3);
  m.FreeMatrix3D(nullptr, 2, 3);
}

TEST(MatrixStorage, TooLongRowsAreFatalWhenAllocatingAndFreeing) {
  test::ScratchDir dir("matrix_fatal");
  std::ostringstream console;
  DiagnosticsLog log(dir.File("m.xml"), 4);
  log.SetConsole(&console);
  memory_handling m;
  m.log = &log;
  // The longest row accepted: 268434997 doubles are 2147479976 bytes, 24 below the ceiling. One
  // more column is refused. Only the partition is computed here, so nothing of that size is
  // allocated.
  EXPECT_EQ(GridBlockRows(nullptr, 1, 1, 268434996).size(), 1u);
  try {
    m.matrix(1, 1, 1, 268434997, 1);
    FAIL() << "no throw";
  } catch (int code) {
    EXPECT_EQ(code, 1);
  }
  try {
    // The row length is checked even for a null grid.
    m.FreeMatrix(nullptr, 1, 1, 1, 268434997, 1);
    FAIL() << "no throw";
  } catch (int code) {
    EXPECT_EQ(code, 1);
  }
  EXPECT_NE(console.str().find("too long matrix rows"), std::string::npos);
}

TEST(MatrixStorage, AllocationErrorMessageAndCode) {
  test::ScratchDir dir("alloc_fatal");
  std::ostringstream console;
  {
    DiagnosticsLog log(dir.File("a.xml"), 4);
    log.SetConsole(&console);
    memory_handling m;
    m.log = &log;
    m.moduleName = "snow_model";
    try {
      m.AllocationError(7);
      FAIL() << "no throw";
    } catch (int code) {
      EXPECT_EQ(code, 81);
    }
  }
  // The log's scope has closed before its file is read; a.xml is written as a_0.xml.
  EXPECT_NE(test::ReadFile(dir.File("a_0.xml")).find("level=\"0\" description= \"memory allocation error in snow_model (7\"/>"),
            std::string::npos);
}

TEST(MatrixStorage, CountHalvings) {
  const struct {
    double x, n;
  } cases[] = {{0.5, 0}, {1, 0}, {2, 1}, {8, 3}, {9, 4}, {1024, 10}, {1025, 11}};
  // Counts halvings until the value is at most 1: 9, 4.5, 2.25, 1.125, 0.5625 makes 4.
  for (const auto& c : cases) EXPECT_EQ(memory_handling::CountHalvings(c.x), c.n) << c.x;
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

// The bounded grid stack: which grids it keeps and the mean over them.
#include "evaporation/grid_stack.h"

#include <gtest/gtest.h>

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

constexpr int kRows = 3, kCols = 2;

// A grid over rows 2..3 of a 3 x 2 model grid with every value v.
GridMatrix Filled(double v) {
  memory_handling m;
  GridMatrix g = m.matrix(2, 3, 1, kCols, kRows);
  for (int r = 2; r <= 3; ++r)
    for (int c = 1; c <= kCols; ++c) g[r][c] = v;
  return g;
}

TEST(GridStack, KeepsTheLatestMaximumCountInOrder) {
  GridStack stack(24, 2, 3, kRows, kCols);
  for (int i = 1; i <= 30; ++i) {
    EXPECT_EQ(stack.Push(Filled(i)), 1);
    EXPECT_EQ(stack.Count(), std::min(i, 24));
  }
  for (int i = 0; i < 24; ++i) EXPECT_EQ(stack.GridAt(i)[2][1], 7 + i);  // pushes 7 .. 30
  EXPECT_DOUBLE_EQ(stack.MeanAt(3, 2), (7 + 30) / 2.0);
}

TEST(GridStack, MeanOfThreeGrids) {
  GridStack stack(24, 2, 3, kRows, kCols);
  for (double v : {1.0, 2.0, 6.0}) stack.Push(Filled(v));
  EXPECT_EQ(stack.MeanAt(2, 2), 3.0);
}

// A daily step keeps only the latest grid; a step longer than a day (maximum 0) does too,
// instead of an empty stack whose mean would divide by zero.
TEST(GridStack, MaximumOfOneOrLessKeepsTheLatestGrid) {
  for (int maximum : {1, 0, -3}) {
    GridStack stack(maximum, 2, 3, kRows, kCols);
    EXPECT_EQ(stack.MaxCount(), 1);
    EXPECT_EQ(stack.MeanAt(2, 1), 0.0);  // empty: no temperatures yet
    stack.Push(Filled(4.0));
    stack.Push(Filled(-2.5));
    EXPECT_EQ(stack.Count(), 1);
    EXPECT_EQ(stack.MeanAt(3, 1), -2.5);
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

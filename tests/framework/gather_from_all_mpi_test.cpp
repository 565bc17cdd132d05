// Lists of different lengths from every process come back joined in rank order on every
// process, an empty list included.
#include <gtest/gtest.h>
#include <mpi.h>

#include <vector>

#include "framework/gather_from_all.h"
#include "support/mpi_world.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::Rank;
using test::Size;

// Process p gives p values 10 p + 1 .. 10 p + p: process 0 gives none.
std::vector<int> ListOf(int p) {
  std::vector<int> v;
  for (int i = 1; i <= p; ++i) v.push_back(10 * p + i);
  return v;
}

TEST(GatherFromAll, JoinsTheListsInRankOrderOnEveryProcess) {
  std::vector<int> expected;
  for (int p = 0; p < Size(); ++p) {
    const std::vector<int> v = ListOf(p);
    expected.insert(expected.end(), v.begin(), v.end());
  }
  EXPECT_EQ(GatherFromAll(ListOf(Rank()), MPI_COMM_WORLD), expected);

  // The same with reals, which the values keep to the last bit.
  std::vector<double> mine, expectedReals;
  for (int v : ListOf(Rank())) mine.push_back(v + 0.1);
  for (int v : expected) expectedReals.push_back(v + 0.1);
  EXPECT_EQ(GatherFromAll(mine, MPI_COMM_WORLD), expectedReals);

  // Nothing anywhere gives nothing.
  EXPECT_TRUE(GatherFromAll(std::vector<int>{}, MPI_COMM_WORLD).empty());
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

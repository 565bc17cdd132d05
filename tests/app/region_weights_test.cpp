/*
 * Checks how a grid of region codes becomes weight grids that blend neighbouring regions over a
 * transition distance. Each test builds a small domain, registers a region grid or leaves it out,
 * writes the distance into a control file and calls MakeRegionWeightGrids with a stand-alone
 * ranker. The results are then read back from the grid table by name and, in some tests, from the
 * files written. A test that builds twice must first tear down the set-up and reset the table and
 * the counter.
 */
#include "app/region_weights.h"

#include <gtest/gtest.h>

#include <set>

#include "setup_grid_fixture.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::kNodata;
using test::Rows;

constexpr double N = kNodata;

class RegionWeightsTest : public test::SetupGridFixture {
 protected:
  RegionWeightsTest() : SetupGridFixture("region_weights") {}

  // A domain of `rows` x `cols` cells with cell size 1 and the given transition distance.
  void BuildWith(const Rows& regions, const std::string& distance) {
    Build(Rows(regions.size(), std::vector<double>(regions[0].size(), 1.0)), {});
    Register(0, dir.File("regions.asc"), "regression_regions", regions);
    // Another section with its own number comes first, so the distance has to be found by its
    // section name and not by its position.
    test::WriteFile(setup->controlFileName, "[model_time]\n1\n[region_transition_distance]\n" + distance + "\n");
  }

  // Takes a row counted from 1, as in the grids, but returns columns counted from 0: index 4 is
  // column 5.
  std::vector<double> Row(const std::string& name, int r) { return Values(name)[static_cast<std::size_t>(r - 1)]; }

  // The number of distinct codes on the domain cells, as the region ranking gives it.
  RegionWeights::RegionRanker Ranker() {
    return [this](int index, GridMatrix regions) {
      // Kept so that a test can check which table entry was handed over for ranking.
      rankedIndex = index;
      // Entry 1 marks the domain: cells with nodata there are skipped, so whatever code the region
      // grid holds outside the domain does not count.
      GridMatrix zone = table[1].grid;
      std::set<int> codes;
      for (int r = 1; r <= setup->nrows; ++r)
        for (int c = 1; c <= setup->ncols; ++c)
          if (zone[r][c] != N) codes.insert(static_cast<int>(regions[r][c]));
      return static_cast<int>(codes.size());
    };
  }

  RegionWeights weights;
  // Raised by MakeRegionWeightGrids for each grid it adds, so it has to be 0 before a build for
  // the expected counts to hold.
  int own = 0;
  int rankedIndex = 0;
};

// Region 1 in columns 1..first, then region 2, ...: one block of columns per region.
Rows ColumnBlocks(int rows, const std::vector<int>& widths) {
  Rows grid(static_cast<std::size_t>(rows));
  for (auto& row : grid) {
    for (std::size_t k = 0; k < widths.size(); ++k) row.insert(row.end(), static_cast<std::size_t>(widths[k]), k + 1.0);
  }
  return grid;
}

TEST_F(RegionWeightsTest, TwoRegionsBlendOverTheTransitionDistance) {
  BuildWith(ColumnBlocks(3, {6, 6}), "4.0   transition distance");
  weights.MakeRegionWeightGrids(*setup, own, Ranker());
  EXPECT_EQ(weights.regionCount, 2);
  EXPECT_EQ(rankedIndex, setup->FindGrid("regression_regions"));
  // The added grids are the first weight plus a region and a weight grid for the second rank, 1 +
  // 2 = 3.
  EXPECT_EQ(own, 3);
  EXPECT_EQ(setup->FindGrid("regression_regions3"), 0);
  // Distance 1 from the border: 1/(2*4) + 0.5 = 0.625; at distance 4 the weight is 1 while
  // the foreign region is still named; beyond the window nothing is named.
  const std::vector<double> w1{1, 1, 1, 0.875, 0.75, 0.625, 0.625, 0.75, 0.875, 1, 1, 1};
  const std::vector<double> r2{0, 0, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0};
  // In each column this is 1 minus the first weight, so the two always add up to 1.
  const std::vector<double> w2{0, 0, 0, 0.125, 0.25, 0.375, 0.375, 0.25, 0.125, 0, 0, 0};
  for (int r = 1; r <= 3; ++r) {
    EXPECT_EQ(Row("regression_weights1", r), w1) << r;
    EXPECT_EQ(Row("regression_regions2", r), r2) << r;
    EXPECT_EQ(Row("regression_weights2", r), w2) << r;
  }
  EXPECT_EQ(test::ReadAsciiGrid(dir.File("regions.intern.w1"))[1], w1);
  EXPECT_EQ(test::ReadAsciiGrid(dir.File("regions.intern.r2"))[1], r2);
  EXPECT_EQ(test::ReadAsciiGrid(dir.File("regions.intern.w2"))[1], w2);
}

TEST_F(RegionWeightsTest, WithoutRegionGridOnlyTheFirstWeightIsMade) {
  Build({{1, 1, N}, {N, 1, 1}}, {});
  test::WriteFile(setup->controlFileName, "[region_transition_distance]\n1000\n");
  weights.MakeRegionWeightGrids(*setup, own, Ranker());
  // Here the region grid itself is added too, along with the first weight.
  EXPECT_EQ(own, 2);
  EXPECT_EQ(weights.regionCount, 1);
  EXPECT_EQ(Values("regression_regions"), (Rows{{1, 1, N}, {N, 1, 1}}));
  EXPECT_EQ(Values("regression_weights1"), (Rows{{1, 1, N}, {N, 1, 1}}));
  EXPECT_EQ(setup->FindGrid("regression_regions2"), 0);
  EXPECT_EQ(table[weights.regions.index].fileName, dir.File("zones.intern.r1"));
  // The doubled "intern" arises because the weight file is named after the region grid, whose own
  // name zones.intern.r1 was already derived from zones.asc.
  EXPECT_EQ(test::ReadAsciiGrid(dir.File("zones.intern.intern.w1")), (Rows{{1, 1, N}, {N, 1, 1}}));
  // The derived region grid gets a file name in the table, yet no file is written for it.
  EXPECT_FALSE(test::FileExists(dir.File("zones.intern.r1")));
}

TEST_F(RegionWeightsTest, TransitionDistanceOfZeroOrLessIsOneHundredth) {
  for (const char* distance : {"0", "-5"}) {
    SCOPED_TRACE(distance);
    TearDown();
    table = GridTable{};
    own = 0;
    BuildWith(ColumnBlocks(2, {2, 2}), distance);
    weights.MakeRegionWeightGrids(*setup, own, Ranker());
    EXPECT_EQ(weights.transitionDistance, 0.01);
    // With cells of size 1 the nearest foreign cell is at least 1 away, far beyond 0.01, so even
    // the cells at the border keep full weight.
    EXPECT_EQ(Values("regression_weights1"), Rows(2, std::vector<double>(4, 1.0)));
    EXPECT_EQ(Values("regression_regions2"), Rows(2, std::vector<double>(4, 0.0)));
  }
}

TEST_F(RegionWeightsTest, ThreeRegions) {
  // Only one foreign region in reach: the two-region rule, and no third weight.
  BuildWith(ColumnBlocks(3, {5, 5, 5}), "2");
  weights.MakeRegionWeightGrids(*setup, own, Ranker());
  EXPECT_EQ(own, 5);
  // Column 5 is 1 away from region 2: 1/(2*2) + 0.5 = 0.75. Region 3 starts at column 11, 6 away
  // and out of reach.
  EXPECT_EQ(Row("regression_weights1", 2)[4], 0.75);
  EXPECT_EQ(Row("regression_regions2", 2)[4], 2);
  EXPECT_EQ(Row("regression_weights2", 2)[4], 0.25);
  EXPECT_EQ(Row("regression_regions3", 2)[4], 0);
  EXPECT_EQ(Row("regression_weights3", 2)[4], 0);
  // Column 3 is 3 away from region 2, more than the distance of 2, so nothing is blended.
  EXPECT_EQ(Row("regression_weights1", 2)[2], 1);
  EXPECT_EQ(test::ReadAsciiGrid(dir.File("regions.intern.w3")).size(), 3u);

  // A corner where the own region (3) meets regions 1 and 2 at distance 1: the nearest
  // cells remembered are (4,2) of region 1 and (2,4) of region 2, both sqrt(2) away.
  TearDown();
  table = GridTable{};
  // Drops the region count and distance of the first layout before the second is built.
  weights = RegionWeights{};
  own = 0;
  BuildWith({{1, 1, 2, 2, 2}, {1, 1, 2, 2, 2}, {1, 1, 3, 3, 3}, {1, 1, 3, 3, 3}, {1, 1, 3, 3, 3}}, "3");
  weights.MakeRegionWeightGrids(*setup, own, Ranker());
  const double w1 = Row("regression_weights1", 3)[2], w2 = Row("regression_weights2", 3)[2],
               w3 = Row("regression_weights3", 3)[2];
  EXPECT_EQ(Row("regression_regions2", 3)[2], 1);
  EXPECT_EQ(Row("regression_regions3", 3)[2], 2);
  EXPECT_NEAR(w1, 0.669066962111926, 1e-12);
  // Both foreign regions are equally far away, so their weights must be equal.
  EXPECT_NEAR(w2, 0.165466518944037, 1e-12);
  EXPECT_NEAR(w3, 0.165466518944037, 1e-12);
  EXPECT_DOUBLE_EQ(w1 + w2 + w3, 1.0);
}

TEST_F(RegionWeightsTest, ControlFileFaults) {
  BuildWith(ColumnBlocks(2, {2, 2}), "4");
  // Replaces the valid control file after the build, so the grids are in order and only the absent
  // section can cause the code.
  test::WriteFile(setup->controlFileName, "[model_time]\n1\n");
  EXPECT_EQ(test::ThrownCode([&] { weights.MakeRegionWeightGrids(*setup, own, Ranker()); }), 17);
  setup->controlFileName = dir.File("missing.ctl");
  EXPECT_EQ(test::ThrownCode([&] { weights.MakeRegionWeightGrids(*setup, own, Ranker()); }), 28);
  EXPECT_NE(console.str().find("error opening " + dir.File("missing.ctl")), std::string::npos);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

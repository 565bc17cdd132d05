// Dynamic glaciers on the 3 x 4 snow basin across their evaluation date: the glacier grids and
// the firn stack are the same whether the domain is dealt out among the processes or not, and
// the glacier update books the mass balance as volume.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/snow/glacier_section_fixture.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

struct GlacierRunResult {
  std::vector<double> grids;  // share, code, mass balance, firn total, firn levels 1 and 2
  double volumeBefore = 0, volumeAfter = 0, booked = 0;
  std::vector<double> runoff;  // glacier runoff per step of sub-basin 2 (rank 0)
};

GlacierRunResult RunAcrossEvaluation(bool decompose) {
  ScratchDir dir(decompose ? "glacier_run_split" : "glacier_run_whole");
  SnowBasin basin(dir, SnowSection(SnowSectionValues{}) + GlacierSection(GlacierSectionValues{}), decompose);
  basin.owner.cellsize = 200;  // 0.04 km2 cells: the glacier lies above the minimum size
  basin.context.cellsize = 200;
  AddGlacier(basin, true);
  GlacierRunResult out;
  if (basin.Make() != 0) {
    ADD_FAILURE() << basin.log.Text();
    return out;
  }
  schneemodellklasse& m = *basin.model;
  std::vector<std::vector<double>> qg(1, std::vector<double>(3, 0.0));
  m.LinkTotalRunoff(&qg);
  if (const GlacierList* list = m.Glaciers()) out.volumeBefore = list->glaciers.at(0).referenceVolume;
  // Warm rainy hours up to the last step of the evaluation day, 1 January.
  for (int h = 1; h <= 24; ++h) {
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) {
        basin.temperature[r][c] = 2.0 + 0.25 * h - 0.5 * r;
        basin.precipitation[r][c] = 0.3 * ((h + r + c) % 3);
      }
    m.ComputeTimeStep(h, 1, 1, 2021);
    m.EndTimeStep(h, 1, 1, 2021);
    out.runoff.push_back(qg[0][2]);
  }
  GridMatrix share = basin.Grid("GlacierizedCells"), code = basin.Grid("GlacierCodes");
  GridMatrix mb = basin.Grid("GlacierMassBalance"), old = basin.Grid("OldGlacierMassBalance");
  GridMatrix firn = basin.Grid("firn_WE_stack");
  const int stackIndex = basin.owner.FindGrid("firn_WE_stack");
  StackMatrix stack = basin.table[stackIndex].stack;
  for (GridMatrix g : {share, code, mb, firn}) {
    const auto v = basin.Combined(g);
    out.grids.insert(out.grids.end(), v.begin(), v.end());
  }
  for (int level = 1; level <= 2; ++level) {
    GridMatrix layer = basin.owner.matrix(1, 3, 1, 4, 3);
    for (int r = basin.context.firstRow; r <= basin.context.lastRow; ++r)
      for (int c = 1; c <= 4; ++c) layer[r][c] = stack[r][c][level];
    const auto v = basin.Combined(layer);
    out.grids.insert(out.grids.end(), v.begin(), v.end());
    basin.owner.FreeMatrix(layer, 1, 3, 1, 4, 3);
  }
  // The reference of the next year is the mass balance just booked, spread over the cells
  // that stay: share x balance summed is what the update turned into volume.
  const auto s = basin.Combined(share), b = basin.Combined(old);
  double sum = 0.0;
  for (std::size_t k = 0; k < s.size(); ++k)
    if (s[k] > 0.0) sum += s[k] * b[k];
  out.booked = 200.0 * 200.0 * sum / 0.85 / 1000.0 / 1.0e6;
  if (const GlacierList* list = m.Glaciers()) out.volumeAfter = list->glaciers.at(0).referenceVolume;
  return out;
}

TEST(GlacierRun, UpdateAcrossTheEvaluationDate) {
  // Undivided, every process computes the whole basin and rank 0 alone updates the glaciers:
  // rank 0 holds the one-process result. (Its zone sums count every process's copy, so the
  // runoff agrees to rounding only.)
  const GlacierRunResult whole = RunAcrossEvaluation(false);
  const GlacierRunResult split = RunAcrossEvaluation(true);
  if (SnowRank() != 0) return;
  ASSERT_FALSE(whole.grids.empty());
  EXPECT_EQ(whole.grids, split.grids);
  ASSERT_EQ(whole.runoff.size(), split.runoff.size());
  for (std::size_t k = 0; k < whole.runoff.size(); ++k) EXPECT_NEAR(whole.runoff[k], split.runoff[k], 1e-14) << k;
  EXPECT_GT(split.runoff.back(), 0.0);  // the glacier gives runoff to its sub-basin
  EXPECT_LT(split.booked, 0.0);         // a warm day: the glacier lost mass
  EXPECT_NEAR(split.volumeAfter - split.volumeBefore, split.booked, 1e-12);
  // The glacier shrank: its half-covered cells gave up share.
  EXPECT_LT(split.grids[2], 0.5);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

// The share before the step ("GlacierizedCellsOld") is taken in every step: after the yearly
// update it differs from the share where the glacier changed, and from the next step on it is
// the new share again (the soil model, which compares the two in its sub-steps, sees no change
// in later steps, and next year's update starts from this year's shares).
TEST(GlacierRun, OldShareFollowsTheShareFromStepToStep) {
  ScratchDir dir("glacier_run_old_share");
  SnowBasin basin(dir, SnowSection(SnowSectionValues{}) + GlacierSection(GlacierSectionValues{}), false);
  basin.owner.cellsize = 200;
  basin.context.cellsize = 200;
  AddGlacier(basin, true);
  ASSERT_EQ(basin.Make(), 0) << basin.log.Text();
  schneemodellklasse& m = *basin.model;
  GridMatrix share = basin.Grid("GlacierizedCells"), old = basin.Grid("GlacierizedCellsOld");
  ASSERT_TRUE(share && old);
  auto step = [&](int h, int day) {
    for (int r = 1; r <= 3; ++r)
      for (int c = 1; c <= 4; ++c) {
        basin.temperature[r][c] = 2.0 + 0.25 * h - 0.5 * r;
        basin.precipitation[r][c] = 0.3 * ((h + r + c) % 3);
      }
    m.ComputeTimeStep(h, day, 1, 2021);
    m.EndTimeStep(h, day, 1, 2021);
  };
  // Undivided, rank 0 alone updates the glaciers.
  const bool updating = SnowRank() == 0;
  for (int h = 1; h <= 24; ++h) step(h, 1);  // the update at the end of 1 January
  if (updating) {
    EXPECT_LT(share[1][3], 0.5);
    EXPECT_EQ(old[1][3], 0.5);
  }
  step(1, 2);
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) EXPECT_EQ(old[r][c], share[r][c]) << r << " " << c;
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

// The snow model on a 3 x 4 basin of two zones, the same results for any number of processes.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>

#include "snow/snow_fixture.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

TEST(SnowRun, ColdThenWarmSteps) {
  ScratchDir dir("snow_run");
  SnowSectionValues v;
  SnowBasin basin(dir, SnowSection(v), true);
  ASSERT_EQ(basin.Make(), 0) << basin.log.Text();
  schneemodellklasse& m = *basin.model;
  GridMatrix solid = basin.Grid("snowstorage_solid");
  GridMatrix liquid = basin.Grid("snowstorage_liquid");
  GridMatrix outflow = basin.Grid("snowcover_outflow");
  ASSERT_TRUE(solid && liquid && outflow);
  EXPECT_EQ(m.GetSolidSnowStorageGrid(), solid);
  EXPECT_EQ(m.GetMethod(), 1);

  // 24 hourly steps at -5 °C with 1 mm each: all of it is stored as snow.
  for (int h = 1; h <= 24; ++h) {
    m.ComputeTimeStep(h, 1, 1, 2020);
    m.EndTimeStep(h, 1, 1, 2020);
  }
  for (double x : basin.Combined(solid)) EXPECT_NEAR(x, 24.0, 1e-12);
  for (double x : basin.Combined(liquid)) EXPECT_EQ(x, 0.0);

  // At +5 °C: potential melt 5 * 3 / 24 = 0.625 mm, the rain adds 1 mm of liquid, the pack
  // holds 0.1 of its solid water and lets the rest go.
  basin.SetAll(basin.temperature, 5.0);
  double s = 24, l = 0;
  for (int h = 1; h <= 30; ++h) {
    m.ComputeTimeStep(h % 24, 2 + h / 24, 1, 2020);
    m.EndTimeStep(h % 24, 2 + h / 24, 1, 2020);
    l += 1.0;
    const double melt = std::min(s, 0.625);
    s -= melt;
    l += melt;
    double out = 0;
    if (l > 0.1 * s) {
      out = l - 0.1 * s;
      l = 0.1 * s;
    }
    const auto so = basin.Combined(solid), li = basin.Combined(liquid), ou = basin.Combined(outflow);
    for (std::size_t k = 0; k < so.size(); ++k) {
      ASSERT_NEAR(so[k], s, 1e-9) << h;
      ASSERT_NEAR(li[k], l, 1e-9) << h;
      ASSERT_NEAR(ou[k], out, 1e-9) << h;
    }
  }
  // The zone means of the storage statistic are the grid means of the zones.
  if (SnowRank() == 0) {
    const zonalstatistic* st = m.TotalStorageStatistic();
    ASSERT_TRUE(st && st->IsValid());
    const double* values = st->LatestValues();
    for (int j = 1; j < st->ValueCount(); ++j) EXPECT_NEAR(values[j], s + l, 1e-3) << j;
  }
}

// Irrigation water, part of the step's precipitation, reaches the ground as water whatever the
// air temperature: only the rest of the precipitation is split into snow and rain (T0R 0 °C,
// transition ±1 K).
TEST(SnowRun, IrrigationWaterIsNeverSnow) {
  const struct { double t, snowShare; } cases[] = {{-0.4, 0.7}, {-5.0, 1.0}, {2.0, 0.0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.t);
    ScratchDir dir("snow_irrigation");
    SnowSectionValues v;
    SnowBasin basin(dir, SnowSection(v), true);
    basin.AddGrid("irrigation_amounts", 0.45);
    ASSERT_EQ(basin.Make(), 0) << basin.log.Text();
    basin.SetAll(basin.precipitation, 1.45);  // 1 mm from the sky, 0.45 mm of irrigation
    basin.SetAll(basin.temperature, k.t);
    basin.model->ComputeTimeStep(4, 8, 4, 2020);
    basin.model->EndTimeStep(4, 8, 4, 2020);
    for (double x : basin.Combined(basin.Grid("snowstorage_solid"))) EXPECT_NEAR(x, k.snowShare * 1.0, 1e-12);
  }
}

TEST(SnowRun, ZoneMeansFollowTheCells) {
  ScratchDir dir("snow_zones");
  SnowBasin basin(dir, SnowSection(SnowSectionValues{}), true);
  ASSERT_EQ(basin.Make(), 0) << basin.log.Text();
  // Zone 1 gets 1 mm per step, zone 2 3 mm in row 1 and 1 mm elsewhere.
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) basin.precipitation[r][c] = (c >= 3 && r == 1) ? 3.0 : 1.0;
  for (int h = 1; h <= 5; ++h) {
    basin.model->ComputeTimeStep(h, 1, 1, 2020);
    basin.model->EndTimeStep(h, 1, 1, 2020);
  }
  const auto solid = basin.Combined(basin.Grid("snowstorage_solid"));
  double zone1 = 0, zone2 = 0;
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) (c <= 2 ? zone1 : zone2) += solid[static_cast<std::size_t>((r - 1) * 4 + c - 1)] / 6;
  EXPECT_NEAR(zone1, 5.0, 1e-12);
  EXPECT_NEAR(zone2, (15.0 + 10.0) / 3, 1e-12);
  if (SnowRank() == 0) {
    const zonalstatistic* st = basin.model->TotalStorageStatistic();
    // One column per zone; each holds one of the two zone means, and both appear.
    std::vector<double> columns(st->LatestValues() + 1, st->LatestValues() + st->ValueCount());
    std::sort(columns.begin(), columns.end());
    ASSERT_EQ(columns.size(), 2u);
    EXPECT_NEAR(columns[0], zone1, 1e-3);
    EXPECT_NEAR(columns[1], zone2, 1e-3);
  }
}

// The same grids and statistics with 1 and 4 threads (and, as this program runs under 1 to 4
// processes, for every process count: the values are checked against one scalar history).
TEST(SnowRun, SameResultsForOneAndFourThreads) {
  std::vector<std::vector<double>> results;
  for (int threads : {1, 4}) {
    omp_set_num_threads(threads);
    ScratchDir dir("snow_threads");
    SnowBasin basin(dir, SnowSection(SnowSectionValues{}), true);
    ASSERT_EQ(basin.Make(), 0);
    for (int h = 1; h <= 36; ++h) {
      for (int r = 1; r <= 3; ++r)
        for (int c = 1; c <= 4; ++c) {
          basin.temperature[r][c] = -4.0 + 0.3 * h - 0.7 * r + 0.2 * c;
          basin.precipitation[r][c] = 0.5 * ((h + r + c) % 3);
        }
      basin.model->ComputeTimeStep(h % 24, 1 + h / 24, 2, 2020);
      basin.model->EndTimeStep(h % 24, 1 + h / 24, 2, 2020);
    }
    std::vector<double> all;
    for (const char* g : {"snowstorage_solid", "snowstorage_liquid", "snowcover_outflow", "snow_age", "albedo"}) {
      const auto v = basin.Combined(basin.Grid(g));
      all.insert(all.end(), v.begin(), v.end());
    }
    if (SnowRank() == 0) {
      const zonalstatistic* st = basin.model->TotalStorageStatistic();
      all.insert(all.end(), st->LatestValues(), st->LatestValues() + st->ValueCount());
    }
    results.push_back(all);
  }
  omp_set_num_threads(2);
  EXPECT_EQ(results[0], results[1]);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

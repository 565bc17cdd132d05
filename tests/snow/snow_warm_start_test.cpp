// A run that stops, writes its snow state grids and starts again from them continues exactly
// as the run that never stopped.

#include <gtest/gtest.h>

#include "snow/snow_fixture.h"

namespace kalmo::test {
namespace {

void Weather(SnowBasin& b, int h) {
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) {
      b.temperature[r][c] = -6.0 + 0.35 * h - 0.5 * r + 0.1 * c;
      b.precipitation[r][c] = 0.3 * ((h + 2 * r + c) % 4);
    }
}

void Step(SnowBasin& b, int h) {
  Weather(b, h);
  b.model->ComputeTimeStep(h % 24, 1 + h / 24, 2, 2020);
  b.model->EndTimeStep(h % 24, 1 + h / 24, 2, 2020);
}

const char* kState[] = {"snowstorage_solid", "snowstorage_liquid", "snow_storage_total", "days_snow", "snow_age"};

TEST(SnowWarmStart, ContinuesTheStateExactly) {
  std::vector<std::vector<double>> straight;
  {
    ScratchDir dir("snow_straight");
    SnowBasin b(dir, SnowSection(SnowSectionValues{}), false);
    ASSERT_EQ(b.Make(), 0);
    for (int h = 1; h <= 40; ++h) Step(b, h);
    for (const char* g : kState) straight.push_back(b.Combined(b.Grid(g)));
  }
  ScratchDir dir("snow_warm");
  {
    SnowBasin b(dir, SnowSection(SnowSectionValues{}), false);
    ASSERT_EQ(b.Make(), 0);
    for (int h = 1; h <= 20; ++h) Step(b, h);
    const char* files[] = {"solid.asc", "liquid.asc", "total.asc", "days.asc", "age.asc"};
    for (int k = 0; k < 5; ++k) b.model->WriteGrid(dir.File(files[k]), b.Grid(kState[k]), false, true, false);
  }
  SnowSectionValues warm;
  warm.readSwitch = 1;
  SnowBasin b(dir, SnowSection(warm), false);
  ASSERT_EQ(b.Make(), 0) << b.log.Text();
  for (int h = 21; h <= 40; ++h) Step(b, h);
  for (int k = 0; k < 5; ++k)
    EXPECT_EQ(b.Combined(b.Grid(kState[k])), straight[static_cast<std::size_t>(k)]) << kState[k];
}

}  // namespace
}  // namespace kalmo::test

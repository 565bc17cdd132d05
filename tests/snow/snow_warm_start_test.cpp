// A run that stops, writes its snow state grids and starts again from them continues exactly
// as the run that never stopped.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "snow/snow_fixture.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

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

// A stored storage or age grid may have holes (nodata inside the domain): each is filled from
// its nearest neighbour, as before the state checks; only NaN and negative values are refused,
// naming the file, the grid and the cell, and all five grids are treated alike.
TEST(SnowWarmStart, HolesAreFilledAndOnlyNaNOrNegativeValuesAreRefused) {
  const char* files[] = {"solid.asc", "liquid.asc", "total.asc", "days.asc", "age.asc"};
  ScratchDir dir("snow_state_holes");
  // The filling writes its lines to the model log in the working directory.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  auto value = [](int k, int r, int c) { return k + 0.5 * r + 0.25 * c; };
  const struct {
    const char* what;
    int row, column;
    double value;
    std::string message;  // empty: the warm start goes on
  } cases[] = {
      {"a hole", 2, 3, SnowBasin::kNodata, ""},
      {"NaN", 2, 3, std::nan(""), "row 2, column 3: nan is not a finite number"},
      {"a negative value", 3, 1, -1.0, "row 3, column 1: -1 lies below 0"},
  };
  for (const auto& c : cases) {
    for (int k = 0; k < 5; ++k) {
      SCOPED_TRACE(std::string(c.what) + " in " + kState[k]);
      for (int j = 0; j < 5; ++j) {
        std::ostringstream text;
        text << "ncols 4\nnrows 3\nxllcorner 0\nyllcorner 0\ncellsize 100\nnodata_value -9999\n";
        for (int r = 1; r <= 3; ++r) {
          for (int col = 1; col <= 4; ++col) {
            const bool bad = j == k && r == c.row && col == c.column;
            text << (bad ? c.value : value(j, r, col)) << (col == 4 ? "\n" : " ");
          }
        }
        WriteFile(dir.File(files[j]), text.str());
      }
      SnowSectionValues warm;
      warm.readSwitch = 1;
      SnowBasin b(dir, SnowSection(warm), false);
      const int code = b.Make();
      if (c.message.empty()) {
        ASSERT_EQ(code, 0) << b.log.Text();
        // The first ring visits the cell above first.
        EXPECT_EQ(b.Grid(kState[k])[c.row][c.column], value(k, c.row - 1, c.column));
        EXPECT_EQ(b.Grid(kState[k])[3][4], value(k, 3, 4));
      } else {
        EXPECT_EQ(code, 22);
        EXPECT_TRUE(b.log.Contains("state grid " + dir.File(files[k]) + " (" + kState[k] + "), " + c.message))
            << b.log.Text();
      }
    }
  }
  std::filesystem::current_path(previous);
}

// The energy balance: column 4 stays bare and warm up to the split, so its pack and
// surface temperatures are stored as nodata (no pack), and the wet snow of the first step
// after it (above the melt threshold, where the balance starts from the stored surface
// temperature) melts as in the run that never stopped.
void EnergyWeather(SnowBasin& b, int h) {
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) {
      const bool bare = c == 4 && h <= 20, wetSnow = c == 4 && h == 21;
      b.temperature[r][c] = bare ? 4.0 : wetSnow ? 0.5 : -4.0 + 0.3 * (h % 9) - 0.5 * r;
      b.precipitation[r][c] = bare ? 0.0 : wetSnow ? 3.0 : 0.4 * ((h + r + c) % 3);
      b.Grid("AspectCorrectedGlobalRadiation")[r][c] = 60.0 * (h % 12);
    }
}

struct EnergyRun {
  explicit EnergyRun(ScratchDir& dir, int readSwitch) : basin(dir, Section(readSwitch), false) {
    for (const char* g : {"cloudiness", "air_humidity", "AspectCorrectedGlobalRadiation", "wind_speed"})
      basin.AddGrid(g, std::string(g) == "air_humidity" ? 0.7 : std::string(g) == "wind_speed" ? 2.0 : 0.4);
  }
  static std::string Section(int readSwitch) {
    SnowSectionValues v;
    v.method = 5;
    v.readSwitch = readSwitch;
    v.extra =
        "pack.asc\n0\npack.stat 2001\nsurf.asc\n0\nsurf.stat 2001\nin.asc\n0\nin.stat 0\nmob.asc\n0\n"
        "mob.stat 0\ndep.asc\n0\ndep.stat 0\n30\n1\n40\n0.5\n1\n1\n1\n";
    return SnowSection(v);
  }
  void Step(int h) {
    EnergyWeather(basin, h);
    basin.model->ComputeTimeStep(h % 24, 1 + h / 24, 2, 2020);
    basin.model->EndTimeStep(h % 24, 1 + h / 24, 2, 2020);
  }
  SnowBasin basin;
};

TEST(SnowWarmStart, EnergyBalanceKeepsBareCellsWithoutPackTemperature) {
  const char* grids[] = {
      "snowstorage_solid", "snowstorage_liquid", "snow_storage_total", "days_snow", "snow_age", "snowtemp", "surftemp"};
  const char* files[] = {"solid.asc", "liquid.asc", "total.asc", "days.asc", "age.asc", "pack.asc", "surf.asc"};
  std::vector<std::vector<double>> straight;
  {
    ScratchDir dir("snow_energy_straight");
    EnergyRun run(dir, 0);
    ASSERT_EQ(run.basin.Make(), 0) << run.basin.log.Text();
    for (int h = 1; h <= 40; ++h) run.Step(h);
    for (const char* g : grids) straight.push_back(run.basin.Combined(run.basin.Grid(g)));
  }
  // Column 4 got snow after the split.
  EXPECT_GT(straight[0][3], 0.0);
  ScratchDir dir("snow_energy_warm");
  {
    EnergyRun run(dir, 0);
    ASSERT_EQ(run.basin.Make(), 0);
    for (int h = 1; h <= 20; ++h) run.Step(h);
    EXPECT_EQ(run.basin.Grid("snowtemp")[1][4], SnowBasin::kNodata);
    for (int k = 0; k < 7; ++k)
      run.basin.model->WriteGrid(dir.File(files[k]), run.basin.Grid(grids[k]), false, true, false);
  }
  EnergyRun run(dir, 1);
  ASSERT_EQ(run.basin.Make(), 0) << run.basin.log.Text();
  for (int h = 21; h <= 40; ++h) run.Step(h);
  for (int k = 0; k < 7; ++k)
    EXPECT_EQ(run.basin.Combined(run.basin.Grid(grids[k])), straight[static_cast<std::size_t>(k)]) << grids[k];
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

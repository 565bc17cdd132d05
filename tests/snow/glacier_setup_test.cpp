// Set-up of the glacier part of the snow model: the method and value checks of "[ice_firn]",
// the derived statistics name of the static methods and the sub-basin glacier shares.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/snow/glacier_section_fixture.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

TEST(GlacierSetup, SectionChecks) {
  struct Case {
    const char* name;
    GlacierSectionValues values;
    int code;
    const char* message;
  } cases[] = {
      {"method 3", {3}, 80, "Method for glacier melt must be 1"},
      {"method 10", {10}, 80, "Method for glacier melt must be 1"},
      {"short firn line", {11, "qglac.stat", "2 2000"}, 80, "firn_levels (int)"},
      {"short date line", {11, "qglac.stat", "2 2000 0.1", "1"}, 80, "GMBEvalDay"},
      {"short scaling line", {11, "qglac.stat", "2 2000 0.1", "1 1", "28.5 1.36 2"}, 80, "VAscaling"},
      {"no elevation band", {11, "qglac.stat", "2 2000 0.1", "1 1", "28.5 1.36 0 0"}, 80, "numElevBands in"},
      {"negative elevation bands", {11, "qglac.stat", "2 2000 0.1", "1 1", "28.5 1.36 -3 0"}, 80, "Here: -3"},
      {"new glacier share 0",
       {11, "qglac.stat", "2 2000 0.1", "1 1", "28.5 1.36 2 0", "1000 0"},
       80,
       "relSizeNewGlacier"},
      {"new glacier share above 1",
       {11, "qglac.stat", "2 2000 0.1", "1 1", "28.5 1.36 2 0", "1000 1.5"},
       80,
       "relSizeNewGlacier"},
      // Each value of these lines is one whole word of its kind, named with the line it stands on.
      {"fractional firn level count", {11, "qglac.stat", "2.5 2000 0.1"}, 80, "\"2.5\" is not a whole number (control"},
      {"decimal comma in the firn gradient", {11, "qglac.stat", "2 2000 0,1"}, 80, "\"0,1\" is not a number"},
      {"evaluation month with a letter", {11, "qglac.stat", "2 2000 0.1", "1 9x"}, 80, "\"9x\" is not a whole number"},
      {"fractional band count",
       {11, "qglac.stat", "2 2000 0.1", "1 1", "28.5 1.36 2.7 0"},
       80,
       "\"2.7\" is not a whole number"},
      {"decimal comma in the new glacier share",
       {11, "qglac.stat", "2 2000 0.1", "1 1", "28.5 1.36 2 0", "1000 0,3"},
       80,
       "\"0,3\" is not a number"},
      {"dynamic", {11}, 0, ""},
      {"static", {1}, 0, ""},
  };
  for (const Case& k : cases) {
    ScratchDir dir("glacier_setup");
    SnowBasin basin(dir, SnowSection(SnowSectionValues{}) + GlacierSection(k.values), false);
    AddGlacier(basin, k.values.method > 10);
    EXPECT_EQ(basin.Make(), k.code) << k.name << "\n" << basin.log.Text();
    if (k.code != 0) {
      EXPECT_NE(basin.log.Text().find(k.message), std::string::npos) << k.name;
    }
  }
}

TEST(GlacierSetup, MissingLastLineKeepsDefaultsWithAWarning) {
  ScratchDir dir("glacier_defaults");
  GlacierSectionValues v;
  v.lastLine = "";
  SnowBasin basin(dir, SnowSection(SnowSectionValues{}) + GlacierSection(v), false);
  AddGlacier(basin, true);
  ASSERT_EQ(basin.Make(), 0) << basin.log.Text();
  EXPECT_NE(basin.log.Text().find("Could not read the two optional parameters maxSnowPackToCreateGlacier"),
            std::string::npos);
}

// A share whose cell has no glacier code, as a fresh grid or a stored state may hold it: nodata,
// 0 (no glacier) or -1 (a new glacier cell that has not got its code).
TEST(GlacierSetup, DynamicGlacierNeedsCodes) {
  for (const double code : {SnowBasin::kNodata, 0.0, -1.0}) {
    ScratchDir dir("glacier_codes");
    SnowBasin basin(dir, SnowSection(SnowSectionValues{}) + GlacierSection(GlacierSectionValues{}), false);
    GridMatrix share = basin.AddGrid("GlacierizedCells", 0.0);
    GridMatrix codes = basin.AddGrid("GlacierCodes", code);
    codes[1][1] = 5;
    share[1][1] = 1.0;
    share[2][3] = 0.4;
    EXPECT_EQ(basin.Make(), 80) << code;
    EXPECT_NE(basin.log.Text().find("(must be an integer ID for each separate glacier) at row 2 and col 3"),
              std::string::npos)
        << code << "\n"
        << basin.log.Text();
  }
}

TEST(GlacierSetup, StaticStatisticNamesAndSubbasinShares) {
  struct Case {
    const char* qglac;
    const char* derived;
  } cases[] = {{"qglac.stat", "qglac_qsgl_.stat"}, {"qglac", "qglac_qsgl_"}};
  for (const Case& k : cases) {
    ScratchDir dir("glacier_static");
    GlacierSectionValues v;
    v.method = 1;
    v.qglac = k.qglac;
    SnowBasin basin(dir, SnowSection(SnowSectionValues{}) + GlacierSection(v), false);
    AddGlacier(basin, false);
    ASSERT_EQ(basin.Make(), 0) << basin.log.Text();
    EXPECT_TRUE(std::filesystem::exists(dir.File(k.derived))) << k.derived;
    const auto* shares = basin.model->GlacierShares();
    ASSERT_TRUE(shares);
    ASSERT_EQ(shares->size(), 3u);
    EXPECT_FALSE((*shares)[1].glacierised);
    EXPECT_TRUE((*shares)[2].glacierised);
    EXPECT_DOUBLE_EQ((*shares)[2].glacierCells, 4.0);  // 3 full cells and 2 half
    EXPECT_DOUBLE_EQ((*shares)[2].openCells, 2.0);
  }
}

// Static glaciers keep no snow on their glacierized part: ice (1) and firn (2) cells without
// snow melt as soon as it is warm, the cell's own snow melts by the glacier's snow factor.
TEST(GlacierSetup, StaticGlacierMeltsIceAndFirn) {
  ScratchDir dir("glacier_static_run");
  GlacierSectionValues v;
  v.method = 1;
  SnowBasin basin(dir, SnowSection(SnowSectionValues{}) + GlacierSection(v), false);
  AddGlacier(basin, false);
  GridMatrix iceFirn = basin.Grid("ice_firn");
  iceFirn[1][4] = 2.0;  // a firn cell
  ASSERT_EQ(basin.Make(), 0) << basin.log.Text();
  basin.SetAll(basin.temperature, 4.8);
  basin.SetAll(basin.precipitation, 0.0);
  basin.model->ComputeTimeStep(12, 1, 7, 2021);
  basin.model->EndTimeStep(12, 1, 7, 2021);
  GridMatrix ice = basin.Grid("melt_from_ice"), firn = basin.Grid("melt_from_firn");
  ASSERT_TRUE(ice && firn);
  EXPECT_DOUBLE_EQ(ice[2][4], 7.0 / 24 * 4.8);   // DDFice / n x (T - T0)
  EXPECT_DOUBLE_EQ(firn[1][4], 5.0 / 24 * 4.8);  // DDFfirn
  EXPECT_EQ(ice[1][4], 0.0);
  EXPECT_EQ(ice[3][3], 0.0);  // no glacier
  EXPECT_EQ(ice[1][3], 0.0);  // share 0.5 is neither ice nor firn
}

// Dynamic glaciers: melt that runs through the last firn layer goes on into the ice, and the
// firn melt is only what the firn held (1 mm of melt on 0.4 mm of firn: 0.4 firn, 0.6 ice).
TEST(GlacierSetup, MeltBeyondTheFirnMeltsIce) {
  ScratchDir dir("glacier_firn_out");
  SnowBasin basin(dir, SnowSection(SnowSectionValues{}) + GlacierSection(GlacierSectionValues{}), false);
  AddGlacier(basin, true);
  ASSERT_EQ(basin.Make(), 0) << basin.log.Text();
  GridMatrix firnTotal = basin.Grid("firn_WE_stack");
  StackMatrix stack = basin.table[basin.owner.FindGrid("firn_WE_stack")].stack;
  ASSERT_TRUE(firnTotal && stack);
  firnTotal[2][4] = stack[2][4][0] = stack[2][4][1] = 0.4;
  stack[2][4][2] = 0.0;
  basin.SetAll(basin.temperature, 4.8);
  basin.SetAll(basin.precipitation, 0.0);
  basin.model->ComputeTimeStep(12, 1, 7, 2021);
  GridMatrix ice = basin.Grid("melt_from_ice"), firn = basin.Grid("melt_from_firn");
  ASSERT_TRUE(ice && firn);
  // DDFfirn / n x (T - T0) = 5 / 24 x 4.8 = 1 mm.
  EXPECT_NEAR(firn[2][4], 0.4, 1e-12);
  EXPECT_NEAR(ice[2][4], 0.6, 1e-12);
  EXPECT_EQ(firnTotal[2][4], 0.0);
  EXPECT_EQ(stack[2][4][1], 0.0);
}

// Glacier method 13 computes the snow of a glacier cell and of its glacierized part with the
// snow model's own method; a daily step runs both in a night part (night temperature) and a
// day part, so a frosty night and a warm day melt only the day's share.
TEST(GlacierSetup, MethodThirteenSplitsLongStepsIntoNightAndDay) {
  for (double minutes : {1440.0, 60.0}) {
    SCOPED_TRACE(minutes);
    ScratchDir dir("glacier_m13_split");
    SnowSectionValues snow;
    snow.stepMinutes = minutes;
    GlacierSectionValues v;
    v.method = 13;
    SnowBasin basin(dir, SnowSection(snow) + GlacierSection(v), false);
    AddGlacier(basin, true);
    basin.AddGrid("temperature_night", -5.0);
    basin.AddGrid("global_radiation", 0.0);
    ASSERT_EQ(basin.Make(), 0) << basin.log.Text();
    basin.SetAll(basin.temperature, 4.0);
    basin.SetAll(basin.precipitation, 0.0);
    GridMatrix solid = basin.Grid("snowstorage_solid"), glacierSolid = basin.Grid("SolidSnowStorage_onGlacier");
    ASSERT_TRUE(solid && glacierSolid);
    solid[2][4] = 50.0;
    glacierSolid[2][4] = 50.0;
    basin.model->ComputeTimeStep(24, 1, 7, 2021);
    const double n = 1440.0 / minutes;
    // Degree-day melt C0 (T - T0) / n = 3 x 4 / n, in the day part only for the daily step.
    const double share = minutes > 720.0 ? basin.model->dayShare : 1.0;
    if (minutes > 720.0) {
      EXPECT_GT(share, 0.3);
      EXPECT_LT(share, 0.9);
    }
    EXPECT_NEAR(solid[2][4], 50.0 - 12.0 / n * share, 1e-12);
    EXPECT_NEAR(glacierSolid[2][4], 50.0 - 12.0 / n * share, 1e-12);
  }
}

// The glacier statistics reach their files on a flush, not only at the end of the run, and
// the firn stack is written like the other glacier grids.
TEST(GlacierSetup, FlushWritesGlacierStatisticsAndTheFirnStackIsWritten) {
  ScratchDir dir("glacier_flush");
  GlacierSectionValues v;
  v.firnStackCode = 1;       // every step, under its own name
  v.firnLine = "2 400 0.1";  // firn on every glacier cell
  SnowBasin basin(dir, SnowSection(SnowSectionValues{}) + GlacierSection(v), false);
  AddGlacier(basin, true);
  ASSERT_EQ(basin.Make(), 0) << basin.log.Text();
  basin.SetAll(basin.temperature, 3.0);
  for (int h = 1; h <= 3; ++h) {
    basin.model->ComputeTimeStep(h, 1, 7, 2021);
    basin.model->EndTimeStep(h, 1, 7, 2021);
  }
  auto lines = [&](const char* name) {
    std::ifstream in(dir.File(name));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  const std::vector<const char*> names = {"qfirn.stat", "qice.stat", "qglac.stat", "qsnowglac.stat",
                                          "firn.stat",  "mb1.stat",  "mb2.stat",   "noglac.stat"};
  std::vector<int> before;
  for (const char* name : names) before.push_back(lines(name));
  basin.model->FlushBuffers();
  // One row per step, written by the flush.
  for (std::size_t k = 0; k < names.size(); ++k) EXPECT_EQ(lines(names[k]) - before[k], 3) << names[k];
  std::ifstream stack(dir.File("firnstack.asc"));
  ASSERT_TRUE(stack.good());
  std::string first;
  stack >> first;
  EXPECT_FALSE(first.empty());
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

// Cells without a glacier share hold no snow on a glacier part.
TEST(GlacierSetup, OpenCellsKeepNoSnowOnAGlacierPart) {
  ScratchDir dir("glacier_open_cells");
  SnowBasin basin(dir, SnowSection(SnowSectionValues{}) + GlacierSection(GlacierSectionValues{}), false);
  AddGlacier(basin, true);
  ASSERT_EQ(basin.Make(), 0) << basin.log.Text();
  GridMatrix gSolid = basin.Grid("SolidSnowStorage_onGlacier"), gLiquid = basin.Grid("LiquidSnowStorage_onGlacier");
  GridMatrix gTotal = basin.Grid("TotalSnowStorage_onGlacier");
  ASSERT_TRUE(gSolid && gLiquid && gTotal);
  for (GridMatrix g : {gSolid, gLiquid, gTotal}) g[3][3] = 7.0;  // open cell (say, left by a share gone to 0)
  gSolid[1][4] = gTotal[1][4] = 7.0;                             // glacier cell
  basin.SetAll(basin.temperature, -5.0);
  basin.SetAll(basin.precipitation, 0.0);
  basin.model->ComputeTimeStep(12, 1, 7, 2021);
  for (GridMatrix g : {gSolid, gLiquid, gTotal}) EXPECT_EQ(g[3][3], 0.0);
  EXPECT_EQ(gSolid[1][4], 7.0);
  EXPECT_EQ(gTotal[1][4], 7.0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

// The tracer statistics of the snow model count the cells without a glacier share only: in
// zone 2 the one open cell (concentration 1), not the five glacier cells (100).
TEST(GlacierSetup, TracerStatisticsLeaveOutGlacierCells) {
  ScratchDir dir("glacier_tracer_statistics");
  SnowBasin basin(dir, SnowSection(SnowSectionValues{}) + GlacierSection(GlacierSectionValues{}), false);
  AddGlacier(basin, true);
  basin.AddGrid("concflux_tracer_1_input", 0.0);
  ASSERT_EQ(basin.Make(), 0) << basin.log.Text();
  TracerTable tracers(2);
  tracers[1].name = "abc";
  tracers[1].statext = "sta";
  tracers[1].gridext = "asc";
  tracers[1].statcode = 2001;
  tracers[1].max_conc = 1000;
  int code = 0;
  basin.model->InitTracers(code, 1, &tracers, nullptr, 0);
  ASSERT_EQ(code, 0) << basin.log.Text();
  GridMatrix conc = basin.Grid("concstor_tracer_1_snow_model");
  GridMatrix share = basin.Grid("GlacierizedCells");
  ASSERT_TRUE(conc && share);
  for (int r = 1; r <= SnowBasin::kRows; ++r)
    for (int c = 1; c <= SnowBasin::kCols; ++c) conc[r][c] = share[r][c] > 0.0 ? 100.0 : 1.0;
  basin.SetAll(basin.temperature, -5.0);
  basin.SetAll(basin.precipitation, 0.0);
  basin.model->ComputeTimeStep(12, 1, 7, 2021);
  basin.model->EndTimeStep(12, 1, 7, 2021);
  basin.model->FlushBuffers();
  std::ifstream in(dir.File("abcsnow_.sta"));
  ASSERT_TRUE(in) << "no tracer statistics";
  std::string line, last;
  while (std::getline(in, line))
    if (line.starts_with("2021")) last = line;
  std::istringstream row(last);
  double year = 0, month = 0, day = 0, hour = 0, zone1 = 0, zone2 = 0;
  row >> year >> month >> day >> hour >> zone1 >> zone2;
  ASSERT_FALSE(row.fail()) << last;
  EXPECT_DOUBLE_EQ(zone1, 1.0);
  EXPECT_DOUBLE_EQ(zone2, 1.0);
  basin.model->FreeTracers();
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

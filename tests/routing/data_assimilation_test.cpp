// Data assimilation: calendar instants, rule blocks, grid rules at their dates (with the
// liquid/solid split and glaciers), reservoir rules in both list layouts, misplaced entries,
// and the faults of the section.

#include "routing/data_assimilation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routing/data_assimilation_fixture.h"
#include "routing/data_assimilation_grid_entity.h"
#include "routing/data_assimilation_reservoir_entity.h"
#include "support/thrown_code.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

using E = data_assimilation_entity;

std::string GridRule(const std::string& list, const std::string& options = "") {
  return "grid {\n  grid-ID = swe_observed;\n  listfilename = " + list + ";\n" + options + "}\n";
}

std::string ReservoirRule(const std::string& list, const std::string& options = "", int lake = 7) {
  return "reservoir {\n  lake-ID = " + std::to_string(lake) +
         ";\n  AverageWaterTable = 420.5;\n  listfilename = " + list + ";\n" + options + "}\n";
}

double Ones(int, int) { return 1.0; }
double Twos(int, int) { return 2.0; }
double Threes(int, int) { return 3.0; }
double Forty(int, int) { return 40.0; }

TEST(DataAssimilationInstant, HourTwentyFourIsTheNextDay) {
  struct Case {
    std::int64_t y, m, d, h, y2, m2, d2, h2;
  };
  for (const Case& c : std::vector<Case>{{2019, 3, 1, 24, 2019, 3, 2, 0},
                                         {2020, 2, 29, 24, 2020, 3, 1, 0},
                                         {2019, 12, 31, 24, 2020, 1, 1, 0},
                                         {2019, 2, 29, 0, 2019, 3, 1, 0}}) {
    EXPECT_EQ(E::Instant(c.y, c.m, c.d, c.h), E::Instant(c.y2, c.m2, c.d2, c.h2)) << c.y << "-" << c.m << "-" << c.d;
  }
  EXPECT_EQ(E::Instant(2019, 3, 2, 0) - E::Instant(2019, 3, 1, 0), 24);
  EXPECT_EQ(E::Instant(2020, 3, 1, 0) - E::Instant(2020, 2, 1, 0), 29 * 24);
  for (auto bad : {E::Instant(2019, 13, 1, 0), E::Instant(2019, 0, 1, 0), E::Instant(2019, 1, 0, 0),
                   E::Instant(2019, 1, 1, 25), E::Instant(2019, 1, 1, -1)}) {
    EXPECT_EQ(bad, E::kNoInstant);
  }
}

TEST(DataAssimilationGrid, EntriesApplyExactlyAtTheirStepsAndHourTwentyFourIsTheNextDay) {
  ScratchDir dir("da_grid_dates");
  AssimilationBasin basin(dir);
  basin.WriteGridFile("old.asc", Threes);
  basin.WriteGridFile("a.asc", Ones);
  basin.WriteGridFile("b.asc", Twos);
  // Before the start: skipped at set-up. Hour 24 of 1 March is 2 March hour 0.
  basin.WriteStationList("list.txt", "2019 02 28 0 " + dir.File("old.asc") + "\n2019 03 01 24 " + dir.File("a.asc") +
                                         "\n2019 03 02 12 " + dir.File("b.asc") + "\n");
  basin.WriteSection(1, GridRule(dir.File("list.txt")));
  int code = -1;
  auto model = basin.Make(code);
  ASSERT_EQ(code, 0) << basin.log.Text();
  ASSERT_EQ(model->Rules().size(), 1u);
  auto* rule = dynamic_cast<data_assimilation_grid_entity*>(model->Rules()[0].get());
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->EntryFileName(), dir.File("a.asc"));

  std::vector<double> seen;
  for (int step = 0; step < 48; ++step) {
    const std::int64_t hour = step % 24, day = 1 + step / 24;
    model->RunTimeStep(hour, day, 3, 2019);
    seen.push_back(basin.swe[3][2]);
  }
  for (int step = 0; step < 48; ++step) {
    const double expected = step < 24 ? 0.0 : (step < 36 ? 1.0 : 2.0);
    EXPECT_EQ(seen[static_cast<std::size_t>(step)], expected) << "step " << step;
  }
  // After the last entry nothing more happens, and the run goes on.
  basin.swe[3][2] = 9.0;
  model->RunTimeStep(12, 2, 3, 2019);
  model->RunTimeStep(0, 3, 3, 2019);
  EXPECT_EQ(basin.swe[3][2], 9.0);
  EXPECT_FALSE(rule->HoldsEntry());
  EXPECT_FALSE(basin.log.Contains("WARNING"));
  model->DeleteModule();
  EXPECT_TRUE(model->Rules().empty());
}

// An entry between two steps, or a second entry of a date already applied, used to stop the
// rule for the rest of the run: it is now skipped with a warning and the next entry applies.
TEST(DataAssimilationGrid, MisplacedAndDuplicateEntriesAreSkippedWithAWarning) {
  ScratchDir dir("da_grid_misplaced");
  AssimilationBasin basin(dir);
  basin.WriteGridFile("a.asc", Ones);
  basin.WriteGridFile("b.asc", Twos);
  basin.WriteGridFile("c.asc", Threes);
  // Daily steps at hour 0: 2 March hour 6 lies between two steps; 3 March is listed twice.
  basin.WriteStationList("list.txt", "2019 03 02 06 " + dir.File("a.asc") + "\n2019 03 03 00 " + dir.File("b.asc") +
                                         "\n2019 03 03 00 " + dir.File("c.asc") + "\n2019 03 05 00 " +
                                         dir.File("a.asc") + "\n");
  basin.WriteSection(1, GridRule(dir.File("list.txt")));
  int code = -1;
  auto model = basin.Make(code);
  ASSERT_EQ(code, 0) << basin.log.Text();
  std::vector<double> seen;
  for (int day = 1; day <= 5; ++day) {
    model->RunTimeStep(0, day, 3, 2019);
    seen.push_back(basin.swe[2][2]);
  }
  EXPECT_EQ(seen, (std::vector<double>{0.0, 0.0, 2.0, 2.0, 1.0}));
  EXPECT_TRUE(basin.log.Contains("the entry of 2019-03-02 hour 6 in " + dir.File("list.txt")));
  EXPECT_TRUE(basin.log.Contains("the entry of 2019-03-03 hour 0 in " + dir.File("list.txt")));
}

TEST(DataAssimilationGrid, SplitKeepsTheLiquidShareAndGlacierWeighing) {
  ScratchDir dir("da_grid_split");
  for (bool weighing : {false, true}) {
    SCOPED_TRACE(weighing ? "weighing" : "split only");
    AssimilationBasin b(dir);
    b.WriteGridFile("t.asc", Forty);
    b.WriteStationList("list.txt", "2019 03 01 00 " + dir.File("t.asc") + "\n");
    const std::string options = std::string("  options {\n    split-into-liquid-and-solid = true;\n") +
                                "    weighing-by-glacierized-fraction = " + (weighing ? "true" : "false") +
                                ";\n    default-liquid-percentage = 25;\n  }\n";
    b.WriteSection(1, GridRule(dir.File("list.txt"), options));
    int code = -1;
    auto model = b.Make(code);
    ASSERT_EQ(code, 0) << b.log.Text();
    model->RunTimeStep(0, 1, 3, 2019);
    // Row 3: 10 liquid of 40 in all keeps its quarter of the new 40. Row 2: no solid storage,
    // so 25 % of the new total is liquid.
    for (int c = 1; c <= 3; ++c) {
      const double g = b.glacierized[3][c];
      const bool offGlacier = !weighing || g < 1.0;
      EXPECT_DOUBLE_EQ(b.liquid[3][c], offGlacier ? 10.0 : 0.0) << c;
      EXPECT_DOUBLE_EQ(b.solid[3][c], offGlacier ? 30.0 : 0.0) << c;
      EXPECT_DOUBLE_EQ(b.liquid[2][c], offGlacier ? 10.0 : 0.0) << c;
      EXPECT_DOUBLE_EQ(b.solid[2][c], offGlacier ? 30.0 : 0.0) << c;
      // On glaciers: 5 of 20 liquid keeps its quarter; cells without glacier lose it.
      const bool onGlacier = weighing && g > 0.0;
      EXPECT_DOUBLE_EQ(b.glacierLiquid[3][c], onGlacier ? 10.0 : (weighing ? 0.0 : 5.0)) << c;
      EXPECT_DOUBLE_EQ(b.glacierSolid[3][c], onGlacier ? 30.0 : (weighing ? 0.0 : 15.0)) << c;
      EXPECT_DOUBLE_EQ(b.glacierTotal[3][c], onGlacier ? 40.0 : (weighing ? 0.0 : 20.0)) << c;
    }
    // The zone grid's nodata cell keeps its storages.
    EXPECT_DOUBLE_EQ(b.liquid[1][1], 10.0);
    EXPECT_DOUBLE_EQ(b.solid[1][1], 30.0);
  }
}

// An observation without a value at a cell (nodata, NaN) used to be written into the model's
// grid as -9999; the model now keeps its own value there, and a value the grid cannot hold is
// refused naming the file and the cell.
TEST(DataAssimilationGrid, HolesKeepTheModelsValueAndImpossibleValuesAreRefused) {
  ScratchDir dir("da_grid_holes");
  const std::string file = dir.File("t.asc");
  const struct {
    const char* what;
    std::string gridId;
    std::string cell;     // the text at row 3, column 2; every other cell holds 1
    std::string message;  // empty: the grid is taken
  } cases[] = {
      {"nodata", "temperature", "-9999", ""},
      {"NaN", "temperature", "nan", ""},
      {"a cold winter's -45 degrees", "temperature", "-45", ""},
      {"1e30", "temperature", "1e30",
       "observed grid " + file + " (temperature), row 3, column 2: 1e+30 lies outside -100 .. 100"},
      {"500 degrees", "temperature", "500",
       "observed grid " + file + " (temperature), row 3, column 2: 500 lies outside -100 .. 100"},
      {"a negative snow storage", "snow_storage_total", "-5",
       "observed grid " + file + " (snow_storage_total), row 3, column 2: -5 lies below 0"},
      {"1e30 in a grid of no known range", "swe_observed", "1e30",
       "observed grid " + file + " (swe_observed), row 3, column 2: 1e+30 lies above 1e+15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AssimilationBasin basin(dir);
    GridMatrix model = c.gridId == "swe_observed" ? basin.swe : basin.AddGrid(c.gridId, [](int, int) { return 7.5; });
    if (c.gridId == "swe_observed") basin.swe[3][2] = 7.5;
    std::string text = "ncols 3\nnrows 4\nxllcorner 0\nyllcorner 0\ncellsize 100\nNODATA_value -9999\n";
    for (int r = 1; r <= 4; ++r) text += "1 " + std::string(r == 3 ? c.cell : "1") + " 1\n";
    if (basin.Rank() == 0) WriteFile(file, text);
    basin.WriteStationList("list.txt", "2019 03 01 00 " + file + "\n");
    basin.WriteSection(1, "grid {\n  grid-ID = " + c.gridId + ";\n  listfilename = " + dir.File("list.txt") + ";\n}\n");
    int code = -1;
    auto m = basin.Make(code);
    ASSERT_EQ(code, 0) << basin.log.Text();
    code = test::ThrownCode([&] { m->RunTimeStep(0, 1, 3, 2019); });
    if (c.message.empty()) {
      ASSERT_EQ(code, 0) << basin.log.Text();
      const double kept = c.cell == "-45" ? -45.0 : 7.5;
      if (AssimilationBasin::Owner(3) == basin.Rank()) {
        EXPECT_EQ(model[3][2], kept);
      }
      if (AssimilationBasin::Owner(2) == basin.Rank()) {
        EXPECT_EQ(model[2][2], 1.0);
      }
    } else {
      EXPECT_EQ(code, 22);
      EXPECT_TRUE(basin.log.Contains(c.message)) << basin.log.Text();
    }
  }
}

TEST(DataAssimilationGrid, TwoRulesForOneGridApplyInDefinitionOrder) {
  ScratchDir dir("da_grid_order");
  AssimilationBasin basin(dir);
  basin.WriteGridFile("a.asc", Ones);
  basin.WriteGridFile("b.asc", Twos);
  basin.WriteStationList("la.txt", "2019 03 01 00 " + dir.File("a.asc") + "\n");
  basin.WriteStationList("lb.txt", "2019 03 01 00 " + dir.File("b.asc") + "\n");
  // A block of another kind is read and passed over; a rule may stand on one line.
  basin.WriteSection(3, GridRule(dir.File("la.txt")) + "\ncomment {\n ignored = 1;\n}\n" +
                            "grid { grid-ID = swe_observed; listfilename = " + dir.File("lb.txt") + "; }\n");
  int code = -1;
  auto model = basin.Make(code);
  ASSERT_EQ(code, 0) << basin.log.Text();
  EXPECT_EQ(model->Rules().size(), 2u);
  EXPECT_TRUE(basin.log.Contains("begins neither with \"grid\" nor with \"reservoir\""));
  model->RunTimeStep(0, 1, 3, 2019);
  EXPECT_EQ(basin.swe[4][3], 2.0);
}

TEST(DataAssimilationReservoir, KalmoListNodataLevelAndSkipRows) {
  ScratchDir dir("da_res_kalmo");
  // skiprows 3 ends the applied entry's line and drops two entries.
  const std::string levels = std::string(
      "2019 02 27 00 401.0\n"  // before the start
      "2019 03 01 00 -9999\n"  // nodata: nothing set, the rule goes on
      "2019 03 01 01 421.0\n2019 03 01 02 422.0\n"
      "2019 03 01 03 423.0\n2019 03 01 04 424.0\n2019 03 01 05 425.0\n"
      "2019 03 01 06 426.0\n");
  for (int skip : {1, 3}) {
    SCOPED_TRACE(skip);
    AssimilationBasin b(dir);
    b.WriteStationList("levels.txt", levels);
    b.WriteSection(1, ReservoirRule(dir.File("levels.txt"),
                                    "  options { format = kalmo; skiprows = " + std::to_string(skip) + "; }\n"));
    int code = -1;
    auto model = b.Make(code);
    ASSERT_EQ(code, 0) << b.log.Text();
    auto* rule = dynamic_cast<data_assimilation_reservoir_entity*>(model->Rules()[0].get());
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->ListFormat(), "kalmo");
    EXPECT_EQ(rule->EntryLevel(), -9999.0);
    for (int h = 0; h <= 7; ++h) model->RunTimeStep(h, 1, 3, 2019);
    std::vector<std::pair<int, double>> expected;
    if (skip == 1) {
      for (double l : {421.0, 422.0, 423.0, 424.0, 425.0, 426.0}) expected.emplace_back(7, l);
    } else {
      // After the nodata entry: two dropped (421, 422); 423 applies; 424, 425 dropped; 426 applies.
      expected = {{7, 423.0}, {7, 426.0}};
    }
    EXPECT_EQ(b.reservoirs.calls, expected);
    // The lake's cells (row 4) carry the last level; the other lake's cells stay.
    EXPECT_DOUBLE_EQ(b.pond[4][2], 26.0);
    EXPECT_DOUBLE_EQ(b.pond[1][2], 102.0);
  }
}

TEST(DataAssimilationReservoir, BafuFixedColumnsAndSkipRows) {
  std::int64_t y = 0, m = 0, d = 0, h = 0;
  double level = 0;
  //                      0         1         2         3         4
  //                      0123456789012345678901234567890123456789012345678
  const std::string line = "2151 Lake station     2019.03.01 05:00 432.125";
  ASSERT_TRUE(data_assimilation_reservoir_entity::ParseBafuLine(line, y, m, d, h, level));
  EXPECT_EQ(y, 2019);
  EXPECT_EQ(m, 3);
  EXPECT_EQ(d, 1);
  EXPECT_EQ(h, 5);
  EXPECT_DOUBLE_EQ(level, 432.125);
  EXPECT_FALSE(data_assimilation_reservoir_entity::ParseBafuLine(line.substr(0, 34), y, m, d, h, level));
  EXPECT_FALSE(data_assimilation_reservoir_entity::ParseBafuLine("2151 Lake station     2019.xx.01 05:00 1.0", y, m, d,
                                                                 h, level));

  ScratchDir dir("da_res_bafu");
  AssimilationBasin basin(dir);
  std::string list = "Lake station title\nheader two\nheader three\n";
  for (int hour = 0; hour <= 8; ++hour) {
    list +=
        "2151 Lake station     2019.03.01 0" + std::to_string(hour) + ":00 " + std::to_string(430 + hour) + ".500\n";
  }
  list += "short line\n2151 Lake station     2019.03.01 09:00     439.500\n";
  if (basin.Rank() == 0) WriteFile(dir.File("bafu.txt"), list);
  basin.WriteSection(1,
                     ReservoirRule(dir.File("bafu.txt"), "  options {\n    format = bafu;\n    skiprows = 3;\n  }\n"));
  int code = -1;
  auto model = basin.Make(code);
  ASSERT_EQ(code, 0) << basin.log.Text();
  auto* rule = dynamic_cast<data_assimilation_reservoir_entity*>(model->Rules()[0].get());
  EXPECT_EQ(rule->Title(), "Lake station title");
  for (int hour = 0; hour <= 10; ++hour) model->RunTimeStep(hour, 1, 3, 2019);
  // Hour 0 applies and drops the lines of hours 1-3; hour 4 applies and drops 5-7; hour 8
  // applies and drops the short line and hour 9, so the list ends.
  EXPECT_EQ(basin.reservoirs.calls, (std::vector<std::pair<int, double>>{{7, 430.5}, {7, 434.5}, {7, 438.5}}));
}

TEST(DataAssimilationSetup, FaultsNameTheirCause) {
  struct Case {
    const char* what;
    std::string blocks;
    int ruleCount;
    bool lakeGrids;
    bool snowGrids;
    int code;
    std::string message;
  };
  ScratchDir dir("da_faults");
  const std::string good = dir.File("good.txt");
  const std::string badDate = dir.File("bad_date.txt");
  const std::string shortBafu = dir.File("short.txt");
  const std::string gridList = dir.File("grids.txt");
  const std::vector<Case> cases = {
      {"missing grid-ID", "grid {\n listfilename = " + good + ";\n}\n", 1, true, true, 1299, "\"grid-ID\""},
      {"missing listfilename", "grid {\n grid-ID = swe_observed;\n}\n", 1, true, true, 1299, "\"listfilename\""},
      {"missing lake-ID", "reservoir {\n AverageWaterTable = 1;\n listfilename = " + good + ";\n}\n", 1, true, true,
       1299, "\"lake-ID\""},
      {"lake-ID not a number", ReservoirRule(good).replace(ReservoirRule(good).find("= 7"), 3, "= x7"), 1, true, true,
       1299, "\"x7\""},
      {"missing skiprows", ReservoirRule(good, " options { format = kalmo; }\n"), 1, true, true, 1299, "\"skiprows\""},
      {"no braces", "grid grid-ID = swe_observed;\n}\n", 1, true, true, 1299, "no block in braces"},
      {"unknown grid", "grid {\n grid-ID = nowhere;\n listfilename = " + good + ";\n}\n", 1, true, true, 1210,
       "entity nowhere not available"},
      {"list missing", GridRule(dir.File("absent.txt")), 1, true, true, 1200, "error opening input list file"},
      {"split without snow grids",
       GridRule(good, " options { split-into-liquid-and-solid = true; default-liquid-percentage = 10; }\n"), 1, true,
       false, 1211, "entity snowstorage_liquid"},
      {"weighing without glacier grids", GridRule(good, " options { weighing-by-glacierized-fraction = true; }\n"), 1,
       true, false, 1214, "weighing-by-glacierized-fraction\" to false"},
      {"unknown reservoir", ReservoirRule(good, "", 9), 1, true, true, 1220, "reservoir 9 as defined"},
      {"unknown format", ReservoirRule(good, " options { format = csv; skiprows = 0; }\n"), 1, true, true, 1220,
       "format csvnot defined"},
      {"invalid first date", ReservoirRule(badDate), 1, true, true, 1205,
       "error reading datetime format in " + badDate + " at line 6"},
      {"invalid first date of a grid list", GridRule(badDate), 1, true, true, 1205,
       "error reading datetime format in " + badDate + " at line 6 for grid-type"},
      {"short bafu line", ReservoirRule(shortBafu, " options { format = bafu; skiprows = 0; }\n"), 1, true, true, 1299,
       "does not reach the hour columns"},
      {"no lake grids", ReservoirRule(good), 1, false, true, 33, ""},
      {"section ends in a block", "grid {\n grid-ID = swe_observed;\n", 1, true, true, 103, "ends inside rule 1"},
      // Its list names a grid that exists: the set-up checks the grids of the run's dates.
      {"fewer blocks than counted", GridRule(gridList), 3, true, true, 103, "ends before rule"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    AssimilationBasin basin(dir, t.lakeGrids);
    basin.WriteStationList("good.txt", "2019 03 01 00 420.0\n");
    basin.WriteStationList("bad_date.txt", "2019 13 01 00 420.0\n");
    basin.WriteGridFile("a.asc", Ones);
    basin.WriteStationList("grids.txt", "2019 03 01 00 " + dir.File("a.asc") + "\n");
    if (basin.Rank() == 0) WriteFile(shortBafu, "title\n2\n3\nshort\n");
    if (!t.snowGrids) {
      for (const char* name : {"snowstorage_liquid", "TotalSnowStorage_onGlacier"}) {
        const int index = basin.registrar.FindGrid(name);
        basin.table[index].name = std::string(name) + "_gone";
      }
    }
    // The control file ends with the section for the two cases that read past it.
    const std::string text = "[data_assimilation]\n1\n60\n" + std::to_string(t.ruleCount) + "\n" + t.blocks;
    basin.WriteControlFile(t.code == 103 ? text : text + "[next]\n");
    int code = -1;
    auto model = basin.Make(code);
    EXPECT_EQ(code, t.code) << basin.log.Text();
    if (!t.message.empty()) {
      EXPECT_TRUE(basin.log.Contains(t.message)) << basin.log.Text();
    }
    EXPECT_TRUE(model->Rules().empty());
  }
}

// An entry that cannot be read later in the list stops the run naming the list and the line: the
// rule would otherwise end without saying where. A grid that cannot be opened is refused at
// set-up, with the list's line and the entry's date, when the entry lies within the run.
TEST(DataAssimilationGrid, UnreadableEntriesAndGridsNameTheListLine) {
  ScratchDir dir("da_grid_bad_entries");
  const std::string a = dir.File("a.asc");
  const std::string list = dir.File("list.txt");
  const struct {
    const char* what;
    std::string entries;
    int code;
    std::string message;
    bool atSetUp = false;
  } cases[] = {
      {"month 13", "2019 03 01 00 " + a + "\n2019 13 01 01 " + a + "\n", 1205,
       "error reading datetime format in " + list + " at line 7"},
      {"a date field that is no number", "2019 03 01 00 " + a + "\n2019 03 x1 01 " + a + "\n", 1205,
       "error reading datetime format in " + list + " at line 7"},
      // "12x" is no hour 12 followed by a grid named "x"
      {"an hour with letters after it", "2019 03 01 00 " + a + "\n2019 03 01 01x " + a + "\n", 1205,
       "error reading datetime format in " + list + " at line 7"},
      {"a date cut short at the end", "2019 03 01 00 " + a + "\n2019 03\n", 1205,
       "error reading datetime format in " + list + " at line 7"},
      {"a grid that cannot be opened", "2019 03 01 00 " + a + "\n\n2019 03 01 01 " + dir.File("absent.asc") + "\n", 21,
       "the grid " + dir.File("absent.asc") + " named in " + list + " at line 8 for 2019-03-01 hour 1", true},
      {"a netCDF grid that cannot be opened", "2019 03 01 00 " + a + "\n2019 12 31 24 " + dir.File("absent.nc") +
       "<swe>0\n", 21, "the grid " + dir.File("absent.nc") + "<swe>0 named in " + list + " at line 7 for 2019-12-31 hour 24", true},
      // Dated after the run's end (1 January 2020): never read.
      {"a missing grid after the run", "2019 03 01 00 " + a + "\n2020 01 01 01 " + dir.File("absent.asc") + "\n", 0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AssimilationBasin basin(dir);
    basin.WriteGridFile("a.asc", Ones);
    basin.WriteStationList("list.txt", c.entries);
    basin.WriteSection(1, GridRule(list));
    int code = -1;
    auto model = basin.Make(code);
    if (c.atSetUp) {
      EXPECT_EQ(code, c.code) << basin.log.Text();
      EXPECT_TRUE(basin.log.Contains(c.message)) << basin.log.Text();
      continue;
    }
    ASSERT_EQ(code, 0) << basin.log.Text();
    code = test::ThrownCode([&] {
      model->RunTimeStep(0, 1, 3, 2019);
      model->RunTimeStep(1, 1, 3, 2019);
    });
    EXPECT_EQ(code, c.code);
    if (!c.message.empty()) {
      EXPECT_TRUE(basin.log.Contains(c.message)) << basin.log.Text();
    }
  }
}

TEST(DataAssimilationSetup, SwitchedOffOrAbsentSectionReadsNothing) {
  ScratchDir dir("da_off");
  AssimilationBasin basin(dir);
  for (const std::string& text :
       {std::string("[data_assimilation]\n0\n60\n5\ngrid {\n"), std::string("[other]\n0\n")}) {
    basin.WriteControlFile(text);
    int code = -1;
    auto model = basin.Make(code);
    EXPECT_EQ(code, 0) << basin.log.Text();
    EXPECT_EQ(model->GetModuleFlag(), 0);
    EXPECT_EQ(model->RunTimeStep(0, 1, 3, 2019), 0);
    EXPECT_EQ(model->FreeTracers(), 0);
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

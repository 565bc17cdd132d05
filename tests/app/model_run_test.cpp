// Whole runs of the program: the end of the data, runs without inputs, spin-up passes, the
// silting-up model in its slot of the step, output folders and control-file mistakes, and the
// fatal end of a bad dump option.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/defaultini.h"
#include "app/model_run_fixture.h"
#include "app/modell_application.h"
#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"
#include "tables/landuse_block_fixture.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::CountOf;
using test::DatedTemperatureGrids;
using test::Diagnostics;
using test::Exists;
using test::KalmoProcess;
using test::Lines;
using test::PointRows;
using test::ReadFile;
using test::RunToEnd;
using test::ScratchDir;
using test::SmallRun;
using test::WriteFile;

TEST(ModelRun, StepsThroughTheDataAndEndsWithExitCodeZero) {
  ScratchDir dir("run_plain");
  const std::string d = dir.Path().string();
  test::WriteSmallRun(d, SmallRun{});
  ASSERT_EQ(RunToEnd(d), 0);
  const std::string xml = Diagnostics(d);
  EXPECT_NE(xml.find("exitcode 0"), std::string::npos);
  EXPECT_NE(xml.find("o.k.;;the end."), std::string::npos);
  // 48 hourly steps: one dated grid and one row of every table per step.
  EXPECT_EQ(DatedTemperatureGrids(d), 48);
  const auto rows = PointRows(d);
  ASSERT_EQ(rows.size(), 48u);
  EXPECT_TRUE(rows.front().starts_with("2020\t5\t1\t0\t")) << rows.front();
  EXPECT_TRUE(rows.back().starts_with("2020\t5\t2\t23\t")) << rows.back();
  EXPECT_EQ(Lines(ReadFile(d + "/output/temperature.stat")).size(), 3u + 48u);
}

TEST(ModelRun, HourlyStepsGiveTheDailyMeanTemperature) {
  // 48 hourly steps at 10 degrees: the day's mean of the land-use update is 10, not the sum
  // of the day's 24 values.
  ScratchDir dir("run_daily_mean");
  const std::string d = dir.Path().string();
  SmallRun run;
  run.hoursEndTheDay = true;
  run.constantTemperature = 10.0;
  run.landuseTable =
      "1 land use\n" + test::Block(1, "meadow", "DynamicPhenology_1", test::CommonKeys().Add(test::StartKeys())) + "\n";
  test::WriteSmallRun(d, run);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(d);
  {
    DiagnosticsLog log("output/kalmo.xml", 4);
    std::ostringstream console;
    log.SetConsole(&console);
    std::string program = "kalmo", control = "run.ctl";
    char* argv[] = {program.data(), control.data(), nullptr};
    ModellApplication app(&log, 2, argv, 1);
    int steps = 0;
    while (app.RunTimeStep()) ++steps;
    EXPECT_EQ(steps + 1, 48);
    defaultini& setup = *app.GetSetup();
    const int index = setup.FindGrid("TemperatureMOVAVG7");
    ASSERT_GT(index, 0);
    GridMatrix mean = (*app.GetGridTable())[index].grid;
    for (int r = setup.firstRow; r <= setup.lastRow; ++r) {
      for (int c = 1; c <= setup.ncols; ++c) EXPECT_NEAR(mean[r][c], 10.0, 1e-9) << r << " " << c;
    }
    app.ClearMemory();
  }
  std::filesystem::current_path(previous);
}

TEST(ModelRun, MonthlySumsOfThreeYearsEachHoldTheirOwnMonth) {
  // Daily steps through 2019 to 2021, each day's precipitation the number of its month: every
  // monthly sum is written once, with the month's days times its number, February 2020 with 29.
  ScratchDir dir("run_three_years");
  const std::string d = dir.Path().string();
  SmallRun run;
  run.dailyFromYear = 2019;
  run.days = 365 + 366 + 365;
  run.precipitationWriteCode = 30;
  test::WriteSmallRun(d, run);
  ASSERT_EQ(RunToEnd(d), 0);
  std::set<std::string> sums, expected;
  for (const auto& e : std::filesystem::directory_iterator(d + "/output")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("precipitation_")) sums.insert(name);
  }
  const int common[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int year = 2019; year <= 2021; ++year) {
    for (int month = 1; month <= 12; ++month) {
      char name[40];
      std::snprintf(name, sizeof name, "precipitation_%04d%02d.sum", year, month);
      expected.insert(name);
      if (!sums.count(name)) continue;
      const int days = year == 2020 && month == 2 ? 29 : common[month];
      std::istringstream grid(ReadFile(d + "/output/" + name));
      std::string word;
      for (int i = 0; i < 12; ++i) grid >> word;  // the six header lines
      int cells = 0;
      for (double v; grid >> v; ++cells) EXPECT_NEAR(v, days * month, 1e-9) << name;
      EXPECT_EQ(cells, 30) << name;
    }
  }
  EXPECT_EQ(sums, expected);
}

TEST(ModelRun, DataEndingBeforeTheEndDateEndTheRunWithItsEndOfRunOutput) {
  ScratchDir dir("run_short_data");
  const std::string d = dir.Path().string();
  SmallRun run;
  run.modelEndDay = 3;  // the data hold two days
  test::WriteSmallRun(d, run);
  ASSERT_EQ(RunToEnd(d), 0);
  const std::string xml = Diagnostics(d);
  EXPECT_NE(xml.find("o.k.;;the end."), std::string::npos);
  EXPECT_NE(xml.find("<line level=\"2\" description= \"the meteorological data end with 23 h 2.5.2020 (the last date "
                     "read), before the end "
                     "date 23 h 3.5.2020 asked for in [model_time]"),
            std::string::npos)
      << xml;
  // The end-of-run grid of the temperature (write code 2: dated grids and the last one).
  EXPECT_TRUE(Exists(d + "/output/temperature.asc"));
  EXPECT_EQ(DatedTemperatureGrids(d), 48);
}

TEST(ModelRun, AnOutputOverAnInputIsRefusedBeforeTheFirstStep) {
  // The output directory is the input folder and the temperature grid is named like the DEM.
  ScratchDir dir("run_output_over_input");
  const std::string d = dir.Path().string();
  test::WriteSmallRun(d, SmallRun{});
  std::string control = ReadFile(d + "/run.ctl");
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"DefaultOutputDirectory = output/",
                                                                     "DefaultOutputDirectory = ./grids/../grids/"},
                                 {"temperature.asc\n2\n", "dem.asc\n2\n"}}) {
    ASSERT_NE(control.find(from), std::string::npos) << from;
    control.replace(control.find(from), from.size(), to);
  }
  WriteFile(d + "/run.ctl", control);
  const std::string dem = ReadFile(d + "/grids/dem.asc");
  EXPECT_NE(RunToEnd(d, {}, true), 0);
  const std::string xml = Diagnostics(d);
  EXPECT_NE(xml.find("the run would overwrite a file it reads: ./grids/../grids/dem.asc (an output of the grid "
                     "&quot;temperature&quot;) is grids/dem.asc (the input grid &quot;[elevation_model]&quot;)"),
            std::string::npos)
      << xml;
  EXPECT_EQ(ReadFile(d + "/grids/dem.asc"), dem);
  EXPECT_EQ(DatedTemperatureGrids(d), 0);
}

TEST(ModelRun, WithoutMeteorologicalInputsMakesOneStepWithoutDate) {
  ScratchDir dir("run_no_meteo");
  const std::string d = dir.Path().string();
  SmallRun run;
  run.meteoCount = 0;
  test::WriteSmallRun(d, run);
  ASSERT_EQ(RunToEnd(d), 0);
  const auto rows = PointRows(d);
  ASSERT_EQ(rows.size(), 1u);
  // No grid named temperature exists: the points are not sampled.
  EXPECT_EQ(rows[0], "-9999\t-9999\t-9999\t-9999\t-9999\t-9999");
}

TEST(ModelRun, SpinUpWithThreeRepetitionsRunsThePeriodThreeTimes) {
  ScratchDir dir("run_spinup");
  const std::string d = dir.Path().string();
  SmallRun run;
  run.days = 1;
  run.extraSections =
      "[SpinUp]\n1 SpinUp-switch\n0 doTemperaturePreSpinUp\n3 repeatCnt\n1 numGrids\nelevation_model 200 linear\n";
  test::WriteSmallRun(d, run);
  ASSERT_EQ(RunToEnd(d), 0);
  const auto rows = PointRows(d);
  ASSERT_EQ(rows.size(), 72u);
  // Each pass starts again at the first record, with the same values.
  EXPECT_EQ(rows[24], rows[0]);
  EXPECT_EQ(rows[48], rows[0]);
  EXPECT_EQ(rows[71], rows[23]);
  const std::string xml = Diagnostics(d);
  EXPECT_NE(xml.find("SpinUp reached end of defined time range for run #1, resetting inputs and starting again now "
                     "(repetition 2 of 3)"),
            std::string::npos);
  EXPECT_NE(xml.find("for run #2, resetting inputs and starting again now (repetition 3 of 3)"), std::string::npos);
  EXPECT_EQ(xml.find("run #3"), std::string::npos);
}

TEST(ModelRun, SpinUpWithoutRepetitionsMakesNoStep) {
  ScratchDir dir("run_spinup_zero");
  const std::string d = dir.Path().string();
  SmallRun run;
  run.days = 1;
  run.extraSections = "[SpinUp]\n1\n0\n0\n1\nelevation_model 200 linear\n";
  test::WriteSmallRun(d, run);
  ASSERT_EQ(RunToEnd(d), 0);
  EXPECT_TRUE(PointRows(d).empty());
}

TEST(ModelRun, PreSpinUpPassesTheTemperatureBeforeTheLoop) {
  ScratchDir dir("run_prespinup");
  const std::string d = dir.Path().string();
  SmallRun run;
  // Spin-up switch 2: the pre-spin-up, then one pass without repetitions.
  run.extraSections = "[SpinUp]\n2\n1\n1\n1\nelevation_model 200 linear\n";
  test::WriteSmallRun(d, run);
  ASSERT_EQ(RunToEnd(d), 0);
  EXPECT_NE(Diagnostics(d).find("pre-SpinUp reached end of defined time range. Soil-temperatures are going to be set "
                                "now."),
            std::string::npos);
  // The pre-spin-up interpolates the temperature of every hour once more: its statistics have
  // a row per hour of both passes, the precipitation's and the points' only of the loop.
  EXPECT_EQ(Lines(ReadFile(d + "/output/temperature.stat")).size(), 3u + 96u);
  EXPECT_EQ(Lines(ReadFile(d + "/output/precipitation.stat")).size(), 3u + 48u);
  EXPECT_EQ(PointRows(d).size(), 48u);
  // Without temperature as the first input there is nothing to pass.
  run.precipitationFirst = true;
  test::WriteSmallRun(d, run);
  EXPECT_NE(RunToEnd(d, {}, true), 0);
  EXPECT_NE(Diagnostics(d).find("temperature interpolation not found. This is required for pre-SpinUp!"),
            std::string::npos);
}

// A fatal code above 255 leaves the program as its low byte, as every exit status does: 1035
// as 11. The whole code stands in the FATAL line on standard error and in the diagnostics file.
TEST(ModelRun, FatalCodeAbove255LeavesItsLowByteAndTheWholeCodeOnStandardError) {
  ScratchDir dir("run_code_1035");
  const std::string d = dir.Path().string();
  SmallRun run;
  run.days = 1;
  run.precipitationFirst = true;
  run.extraSections = "[SpinUp]\n2\n1\n1\n1\nelevation_model 200 linear\n";
  test::WriteSmallRun(d, run);
  KalmoProcess kalmo(d, {"run.ctl", "-diagfile:output/kalmo.xml"});
  kalmo.CloseInput();
  EXPECT_EQ(kalmo.Wait(), 1035 % 256);
  EXPECT_NE(kalmo.Console().find("(mpi-rank  0) FATAL: Program aborted with exit code 1035\n"), std::string::npos)
      << kalmo.Console();
  EXPECT_NE(Diagnostics(d).find("Program aborted with exit code 1035"), std::string::npos);
}

// The zone columns of every data row (after the three header lines) of a statistics file.
std::vector<std::vector<double>> StatisticsRows(const std::string& path) {
  std::vector<std::vector<double>> rows;
  const auto lines = Lines(ReadFile(path));
  for (std::size_t i = 3; i < lines.size(); ++i) {
    std::istringstream words(lines[i]);
    double value = 0;
    std::vector<double> row;
    for (int k = 0; k < 4; ++k) words >> value;  // the date
    while (words >> value) row.push_back(value);
    rows.push_back(row);
  }
  return rows;
}

// Silting-up runs in its slot between interception/snow and the soil model. Sub-basin 1 is
// tilled arable land whose crust takes 0.3 mm a step; sub-basin 2 a meadow that is never
// tilled. Every raining cell gets at least 0.5 mm, so sub-basin 1's mean direct runoff is its
// mean precipitation less 0.3 mm whenever it rains, and sub-basin 2 has none.
TEST(ModelRun, SiltingUpTurnsRainAboveTheCrustsCapacityIntoDirectRunoff) {
  ScratchDir dir("run_silting_up");
  const std::string d = dir.Path().string();
  SmallRun run;
  run.landuseTable = "2 land uses\n" +
                     test::Block(1, "arable", "VariableDayCount", test::CommonKeys().Set("SoilTillage", "100 250")) +
                     "\n" + test::Block(2, "meadow", "VariableDayCount", test::CommonKeys()) + "\n";
  run.extraStandardGrids = {"landuse.asc landuse1 fillcode=1 readcode=1 writecode=0",
                            "surface_storage.asc SurfStorSiltingUp fillcode=1 readcode=1 writecode=0"};
  const std::string section =
      "[SiltingUpModel]\n1 flow control\n60 time step\n3 method: the expressions below\n"
      "disposition.stat 2001\nqdsu.stat 2001\ndisp.asc\n0\nrp.asc\n0\nke.asc\n0\nts.asc\n0\nqdsu.asc\n3\n"
      "1 2\n1 1\n0 fresh start\nSiltingUpExpressions {X=65;Y=1;Z=1;W=10;V=0.3;}\n";
  run.extraSections = section;
  test::WriteSmallRun(d, run);
  test::Rows landuse = test::Rows(5, std::vector<double>(6, 2.0));
  for (auto& row : landuse) std::fill(row.begin(), row.begin() + 3, 1.0);
  WriteFile(d + "/grids/landuse.asc", test::AsciiGrid(landuse, 1000.0));
  WriteFile(d + "/grids/surface_storage.asc", test::AsciiGrid(test::Rows(5, std::vector<double>(6, 0.0)), 1000.0));
  ASSERT_EQ(RunToEnd(d), 0) << Diagnostics(d);
  EXPECT_NE(Diagnostics(d).find("module SiltingUpModel (source module siltingup) is active"), std::string::npos);
  const auto precipitation = StatisticsRows(d + "/output/precipitation.stat");
  const auto runoff = StatisticsRows(d + "/output/qdsu.stat");
  ASSERT_EQ(precipitation.size(), 48u);
  ASSERT_EQ(runoff.size(), 48u);
  int rainySteps = 0;
  for (std::size_t i = 0; i < runoff.size(); ++i) {
    ASSERT_GE(runoff[i].size(), 2u);
    const double rain = precipitation[i][0];
    rainySteps += rain > 0;
    EXPECT_NEAR(runoff[i][0], rain > 0 ? rain - 0.3 : 0.0, 1.5e-3) << "step " << i;
    EXPECT_EQ(runoff[i][1], 0.0) << "step " << i;
  }
  EXPECT_GT(rainySteps, 5);
  EXPECT_TRUE(Exists(d + "/output/qdsu.asc"));

  // A section that leaves the model switched off reads nothing more, and the run goes on
  // without its grids.
  run.extraSections = "[SiltingUpModel]\n0 flow control\n60 time step\n";
  run.extraStandardGrids.clear();
  test::WriteSmallRun(d, run);
  EXPECT_EQ(RunToEnd(d), 0);
  // Switched on without the surface storage it works on, the run stops before the first step.
  run.extraSections = section;
  run.extraStandardGrids = {"landuse.asc landuse1 fillcode=1 readcode=1 writecode=0"};
  test::WriteSmallRun(d, run);
  EXPECT_NE(RunToEnd(d, {}, true), 0);
  // The failed set-up's log lies beside the one of the run before.
  EXPECT_NE(ReadFile(d + "/output/kalmo_0.setup.xml").find("SurfStorSiltingUp not found in memory"),
            std::string::npos);
}

// A small run whose temperature grid is replaced by an observed grid of 42.5 at the dates given
// (its list file "assim.txt").
void WriteAssimilationRun(const std::string& d, std::initializer_list<const char*> dates) {
  SmallRun run;
  run.extraSections = "[data_assimilation]\n1 flow control\n60 time step\n1 rule\n"
                      "grid {\n  grid-ID = temperature;\n  listfilename = " + d + "/assim.txt;\n}\n";
  test::WriteSmallRun(d, run);
  WriteFile(d + "/warm.asc", test::AsciiGrid(test::Rows(5, std::vector<double>(6, 42.5)), 1000.0));
  std::string list = "observed temperature\nYY MM DD HH 1\nYY MM DD HH 2\nYY MM DD HH 3\nYY MM DD HH x\n";
  for (const char* date : dates) list += std::string(date) + " " + d + "/warm.asc\n";
  WriteFile(d + "/assim.txt", list);
}

// Data assimilation runs in its slot of the step: after the meteorological interpolation and
// before the points and grids of the step are written, so the replaced temperature of the
// listed step shows in both, and the next step interpolates again.
TEST(ModelRun, DataAssimilationReplacesAGridAtItsListedStep) {
  ScratchDir dir("run_assimilation");
  const std::string d = dir.Path().string();
  WriteAssimilationRun(d, {"2020 04 30 12", "2020 05 01 12"});
  ASSERT_EQ(RunToEnd(d), 0) << Diagnostics(d);
  const auto rows = PointRows(d);
  ASSERT_EQ(rows.size(), 48u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].find("42.5") != std::string::npos, i == 12) << rows[i];
  }
  // A list that cannot be opened ends the run with its code.
  std::filesystem::remove(d + "/assim.txt");
  EXPECT_NE(RunToEnd(d, {}, true), 0);
  // The failed set-up's log lies beside the one of the run before.
  const std::string xml = ReadFile(d + "/output/kalmo_0.setup.xml");
  EXPECT_NE(xml.find("error opening input list file"), std::string::npos);
  EXPECT_NE(xml.find("1200"), std::string::npos);
}

// The temperature table of an assimilated step shows the observed grid that the models use,
// not the interpolated one it replaced; the other steps keep their interpolated rows.
TEST(ModelRun, AssimilatedStepStatisticsShowTheAssimilatedGrid) {
  ScratchDir dir("run_assimilation_statistics");
  const std::string d = dir.Path().string();
  WriteAssimilationRun(d, {"2020 05 01 12"});
  ASSERT_EQ(RunToEnd(d), 0) << Diagnostics(d);
  std::ifstream in(d + "/output/temperature.stat");
  std::string line;
  int rows = 0, assimilated = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long date[4] = {0, 0, 0, 0};
    if (!(fields >> date[0] >> date[1] >> date[2] >> date[3]) || date[0] != 2020) continue;
    ++rows;
    std::vector<double> values;
    for (double v = 0; fields >> v;) values.push_back(v);
    ASSERT_FALSE(values.empty()) << line;
    const bool observed = date[1] == 5 && date[2] == 1 && date[3] == 12;
    for (double v : values) EXPECT_EQ(v == 42.5, observed) << line;
    assimilated += observed ? 1 : 0;
  }
  EXPECT_EQ(rows, 48);
  EXPECT_EQ(assimilated, 1);
}

// One station file shorter than the others ends the run with the last record every file has,
// as the end of all the data would: every table keeps its rows and the end-of-run output is
// written.
TEST(ModelRun, AShorterStationFileEndsTheRunWithTheLastRecordAllFilesHave) {
  ScratchDir dir("run_short_station_file");
  const std::string d = dir.Path().string();
  test::WriteSmallRun(d, SmallRun{});
  // The precipitation loses its last five hours: it ends with 18 h on 2 May.
  auto lines = Lines(ReadFile(d + "/meteo/precipitation.dat"));
  lines.resize(lines.size() - 5);
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  WriteFile(d + "/meteo/precipitation.dat", text);
  ASSERT_EQ(RunToEnd(d), 0) << Diagnostics(d);
  const std::string xml = Diagnostics(d);
  EXPECT_NE(xml.find("the meteorological data end with 18 h 2.5.2020"), std::string::npos) << xml;
  EXPECT_NE(xml.find("The data of precipitation (station file meteo/precipitation.dat) end here"), std::string::npos) << xml;
  EXPECT_NE(xml.find("o.k.;;the end."), std::string::npos);
  const auto rows = PointRows(d);
  ASSERT_EQ(rows.size(), 43u);
  EXPECT_TRUE(rows.back().starts_with("2020\t5\t2\t18\t")) << rows.back();
  EXPECT_EQ(Lines(ReadFile(d + "/output/temperature.stat")).size(), 3u + 43u);
  EXPECT_EQ(Lines(ReadFile(d + "/output/precipitation.stat")).size(), 3u + 43u);
  EXPECT_TRUE(Exists(d + "/output/temperature.asc"));
}

// The time axis follows the calendar, not the station files: records missing from every file
// (the step's date would jump with exit 0) stop the run after the last step before the gap,
// naming the file, the line, the date found and the date needed; a date the calendar does not
// have stops it at set-up or when its block is read, naming the file and line.
TEST(ModelRun, RecordsMissingFromEveryStationFileStopTheRunAtTheGap) {
  const struct {
    const char* what;
    int dailyFromYear;
    int days;
    // Rows whose date columns start with one of these are left out; `inserted` goes after the
    // row that starts with `after`.
    std::vector<std::string> dropped;
    std::string after, inserted;
    int code;
    std::string message;
    std::size_t rows;  // of the point table
  } cases[] = {
      {"2 May missing",
       0,
       3,
       {"2020\t5\t2\t"},
       "",
       "",
       52,
       "meteo/temperature.dat, line 30 holds the record of 3.5.2020 0 h where the run needs 2.5.2020 0 h",
       24},
      {"six hours missing",
       0,
       3,
       {"2020\t5\t2\t6\t", "2020\t5\t2\t7\t", "2020\t5\t2\t8\t", "2020\t5\t2\t9\t", "2020\t5\t2\t10\t",
        "2020\t5\t2\t11\t"},
       "",
       "",
       52,
       "holds the record of 2.5.2020 12 h where the run needs 2.5.2020 6 h",
       30},
      {"a leap day left out",
       2020,
       70,
       {"2020\t2\t29\t"},
       "",
       "",
       52,
       "holds the record of 1.3.2020 24 h where the run needs 29.2.2020 24 h",
       59},
      {"29 February 2021",
       2021,
       70,
       {},
       "2021\t2\t28\t",
       "2021\t2\t29\t24\t5\t5\t5",
       49,
       "meteo/temperature.dat, line 65: the date 29.2.2021 24 h is invalid: day 29 is not a day of 2.2021 (1..28)",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir("run_calendar_gap");
    const std::string d = dir.Path().string();
    SmallRun run;
    run.days = c.days;
    run.dailyFromYear = c.dailyFromYear;
    test::WriteSmallRun(d, run);
    for (const char* name : {"temperature", "precipitation"}) {
      const std::string file = d + "/meteo/" + name + ".dat";
      std::string text;
      for (const std::string& line : Lines(ReadFile(file))) {
        const auto starts = [&](const std::string& head) { return line.starts_with(head); };
        if (std::any_of(c.dropped.begin(), c.dropped.end(), starts)) continue;
        text += line + "\n";
        if (!c.after.empty() && starts(c.after)) text += c.inserted + "\n";
      }
      WriteFile(file, text);
    }
    EXPECT_EQ(RunToEnd(d, {}, true), c.code);
    const std::string xml = Diagnostics(d);
    EXPECT_NE(xml.find(c.message), std::string::npos) << xml;
    if (c.rows > 0) {
      EXPECT_EQ(PointRows(d).size(), c.rows);
    }
  }
}

// A run holds its output folder: a second run into it stops before it writes anything, naming
// the folder and the run that holds it. The lock dies with its holder, so the file a killed run
// leaves behind does not block the next run; a run removes its lock file at its end.
TEST(ModelRun, ASecondRunIntoAnOutputFolderInUseIsRefused) {
  ScratchDir dir("run_folder_in_use");
  const std::string d = dir.Path().string();
  test::WriteSmallRun(d, SmallRun{});
  const std::string lockFile = d + "/output/kalmo.lock";
  const std::string holder = "host somewhere\npid 4242\ncontrol file /elsewhere/first.ctl\n";
  // This test process stands for a living run that holds the folder.
  const int fd = open(lockFile.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(write(fd, holder.data(), holder.size()), static_cast<ssize_t>(holder.size()));
  EXPECT_NE(RunToEnd(d, {}, true), 0);
  // Its diagnostics file would lie in the folder of the run that holds it: it stays unwritten,
  // the message is on the console.
  const std::string console = ReadFile(d + "/console.txt");
  EXPECT_NE(console.find("/output/ is in use by another run (host somewhere; pid 4242; control file "
                         "/elsewhere/first.ctl; lock file "),
            std::string::npos)
      << console;
  EXPECT_FALSE(Exists(d + "/output/kalmo_0.xml"));
  EXPECT_FALSE(Exists(d + "/output/temperature.stat"));
  EXPECT_EQ(ReadFile(lockFile), holder);
  // The holder ends without removing its file, as a killed run does.
  close(fd);
  ASSERT_EQ(RunToEnd(d), 0);
  EXPECT_EQ(PointRows(d).size(), 48u);
  EXPECT_FALSE(Exists(lockFile));
}

// Settings of [output_interval] that would be passed over or cut short, and sections that no
// reader reads, are named with their file and line.
TEST(ModelRun, OutputDirectoryAndSectionMistakesAreNamedWithTheirLine) {
  struct Case {
    std::string name, from, to, extraSections;
    bool fatal;
    std::string entry;
  };
  const std::string outputLine = "DefaultOutputDirectory = output/";
  const std::vector<Case> cases{
      {"blank", outputLine, "DefaultOutputDirectory = out put/", "", true,
       "the directory of DefaultOutputDirectory &quot;out put/&quot; holds a blank; a directory is one word "
       "(control file run.ctl, line 8)"},
      // A symbol's value of two words would keep only "out" as the prefix of every output.
      {"symbol with a blank", outputLine, "$set $outpath = out put/\nDefaultOutputDirectory = $outpath", "", true,
       "the value of symbol $outpath is more than one word (a value holds no blanks) at line 8"},
      {"no final slash", outputLine, "DefaultOutputDirectory = output", "", true,
       "the directory of DefaultOutputDirectory &quot;output&quot; does not end in &quot;/&quot;"},
      {"misspelt", outputLine, "DefaultOutputDirectroy = output/", "", false,
       "the line &quot;DefaultOutputDirectroy = output/&quot; holds none of the settings"},
      {"unknown", "", "", "[snow_modell]\n0\n60\n", false, "the section [snow_modell] (control file run.ctl, line "},
      {"twice", "", "", "[snow_model]\n1\n60\n", true,
       "the section [snow_model] is given twice (control file run.ctl, line "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("run_control_" + c.name);
    const std::string d = dir.Path().string();
    SmallRun run;
    run.extraSections = c.extraSections;
    test::WriteSmallRun(d, run);
    if (!c.from.empty()) {
      std::string control = ReadFile(d + "/run.ctl");
      ASSERT_NE(control.find(c.from), std::string::npos);
      control.replace(control.find(c.from), c.from.size(), c.to);
      WriteFile(d + "/run.ctl", control);
    }
    const int status = RunToEnd(d, {}, c.fatal);
    EXPECT_EQ(status != 0, c.fatal);
    const std::string xml = Diagnostics(d);
    EXPECT_NE(xml.find(c.entry), std::string::npos) << xml;
    // No file of the run lands beside the control file under a cut-short directory name.
    for (const auto& e : std::filesystem::directory_iterator(d)) {
      EXPECT_FALSE(e.path().filename().string().starts_with("outtemperature")) << e.path();
      EXPECT_FALSE(e.path().filename().string().starts_with("outputtemperature")) << e.path();
    }
  }
}

// Station values outside the limits of results are told as the file holds them: the
// precipitation correction, which raises every value by half here, neither changes the value
// quoted nor adds values to the count.
TEST(ModelRun, StationValuesOutsideTheLimitsAreToldAsTheFileHoldsThem) {
  ScratchDir dir("run_limits_corrected");
  const std::string d = dir.Path().string();
  test::WriteSmallRun(d, SmallRun{});
  std::string control = ReadFile(d + "/run.ctl");
  const std::string correction = "[precipitation_correction]\n0\n0\n1\n0\n1\n0\n";
  ASSERT_NE(control.find(correction), std::string::npos);
  control.replace(control.find(correction), correction.size(), "[precipitation_correction]\n1\n0\n1.5\n0\n1.5\n0\n");
  // The upper limit of the precipitation: 1 mm, which the corrected values up to 1.275 pass.
  const std::string limits = "-100\n-100\n1000\n1000\n";
  const auto precipitation = control.find(limits, control.find("[precipitation]"));
  ASSERT_NE(precipitation, std::string::npos);
  control.replace(precipitation, limits.size(), "-100\n-100\n1\n1\n");
  WriteFile(d + "/run.ctl", control);
  std::string data = ReadFile(d + "/meteo/precipitation.dat");
  const std::string first = "2020\t5\t1\t0\t0.5\t";
  ASSERT_NE(data.find(first), std::string::npos);
  data.replace(data.find(first), first.size(), "2020\t5\t1\t0\t5\t");
  WriteFile(d + "/meteo/precipitation.dat", data);
  ASSERT_EQ(RunToEnd(d), 0);
  const std::string xml = Diagnostics(d);
  EXPECT_NE(xml.find("precipitation: station 1 of meteo/precipitation.dat holds 5 on 1.5.2020 0. h, above the upper "
                     "limit 1 of [precipitation]"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("precipitation: 1 station values of meteo/precipitation.dat lay outside the limits"),
            std::string::npos)
      << xml;
}

TEST(ModelRun, InvalidNumberOfDumpFilesIsFatal) {
  ScratchDir dir("run_dump");
  const std::string d = dir.Path().string();
  test::WriteSmallRun(d, SmallRun{});
  EXPECT_NE(RunToEnd(d, {"-dumpmode:x"}, true), 0);
  EXPECT_NE(Diagnostics(d).find("invalid number of max dumpfiles given in argument -dumpmode:x"), std::string::npos);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

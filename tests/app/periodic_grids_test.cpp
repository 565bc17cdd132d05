// Periodic re-reading of standard grids on one process: which steps read a dated file, and
// when a non-persistent re-read gives way to the grid read at set-up.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/defaultini.h"
#include "setup_fixture.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::kNodata;
using test::Rows;

constexpr double N = kNodata;
const Rows kZones = {{1, 1, 2}, {1, N, 2}};

struct Date {
  int year, month, day, hour;
  std::string Text() const {
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d", year, month, day, hour);
    return text;
  }
};

// Steps of one hour (hours 0 .. 23) or of one day (the hour stays), in the calendar of 2021/2022.
std::vector<Date> Steps(Date start, int count, bool hourly) {
  static constexpr std::array<int, 13> kDays{0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::vector<Date> steps;
  Date d = start;
  for (int i = 0; i < count; ++i) {
    steps.push_back(d);
    if (hourly && ++d.hour < 24) continue;
    if (hourly) d.hour = 0;
    if (++d.day > kDays[static_cast<std::size_t>(d.month)]) {
      d.day = 1;
      if (++d.month > 12) {
        d.month = 1;
        ++d.year;
      }
    }
  }
  return steps;
}

class PeriodicGridsTest : public testing::Test {
 protected:
  void SetUp() override {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
  }
  void TearDown() override {
    if (setup) setup->DeleteModule();
  }

  // A set-up object with the zone grid and one standard grid (entry 3, value 100 on the
  // domain) that is re-read "periodicity" count, unit, step.
  GridTableEntry& Create(int count, const std::string& unit, int step, bool persistent, int holdSteps) {
    if (setup) setup->DeleteModule();
    table = std::make_unique<GridTable>();
    int errorCode = 0;
    setup = std::make_unique<defaultini>(errorCode, log.get(), dir.File("run.ctl"), nullptr, 200, 2, table.get());
    EXPECT_EQ(errorCode, 0);
    defaultini& s = *setup;
    s.nrows = 2;
    s.ncols = 3;
    s.cellsize = 100;
    s.nodata = N;
    s.firstRow = 1;
    s.lastRow = 2;
    s.gridOpenRetryWait = [](int) {};
    s.zoneGrid = test::MakeGrid(s, kZones);
    s.RegisterGrid(1, "zones.asc", s.zoneGrid, nullptr, 1, "[zone_grid]", 0, 1, 2);
    s.RegisterGrid(2, "dem.asc", test::MakeGrid(s, kZones), nullptr, 1, "[elevation_model]", 0, 1, 2);
    s.RegisterGrid(3, dir.File("grid"), test::MakeGrid(s, {{100, 100, 100}, {100, N, 100}}), nullptr, 1, "periodic", 0,
                   1, 2);
    s.ownGridCount = 1;
    s.rowExtents = {RowExtent{}, RowExtent{1, 3}, RowExtent{1, 3}};
    GridTableEntry& e = (*table)[3];
    e.periodCount = count;
    e.periodUnit = unit;
    e.periodStep = step;
    e.persistent = persistent;
    e.holdSteps = holdSteps;
    e.periodsElapsed = e.stepInPeriod = 0;
    e.lastDatePart = 9999;
    if (!persistent) {
      e.baseGrid = test::MakeGrid(s, {{100, 100, 100}, {100, N, 100}});
    }
    return e;
  }
  // Writes the dated file of `date` with `value` on the domain.
  void WriteDatedGrid(const Date& date, double value) {
    test::WriteFile(dir.File("grid_" + date.Text()), test::AsciiGrid({{value, value, value}, {value, N, value}}));
  }
  // Runs the steps; returns the dates at which a file was read, or stops at the first failure.
  std::vector<std::string> ReadDates(const std::vector<Date>& steps, std::vector<double>* values = nullptr) {
    std::vector<std::string> read;
    GridTableEntry& e = (*table)[3];
    for (const Date& d : steps) {
      const std::string before = e.periodicFileName;
      try {
        setup->UpdatePeriodicGrids(d.hour, d.day, d.month, d.year, 60);
      } catch (int code) {
        ADD_FAILURE() << "code " << code << " at " << d.Text() << "\n" << console.str();
        break;
      }
      if (e.periodicFileName != before) read.push_back(e.periodicFileName.substr(dir.File("grid_").size()));
      if (values) values->push_back(e.grid[1][1]);
    }
    return read;
  }

  test::ScratchDir dir{"periodic_grids"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  std::unique_ptr<GridTable> table;
  std::unique_ptr<defaultini> setup;
};

TEST_F(PeriodicGridsTest, ReReadsComeAtTheStepOfThePeriodThatIsDue) {
  const struct {
    const char* what;
    int count;
    std::string unit;
    int step;
    Date start;
    int steps;
    bool hourly;
    std::vector<std::string> expected;
  } cases[] = {
      {"1 D 1, hourly: the first step of every day",
       1,
       "D",
       1,
       {2021, 1, 1, 0},
       72,
       true,
       {"2021010100", "2021010200", "2021010300"}},
      {"1 H 1 behaves as D", 1, "H", 1, {2021, 1, 1, 0}, 50, true, {"2021010100", "2021010200", "2021010300"}},
      {"a unit with M and H behaves as H",
       1,
       "MH",
       1,
       {2021, 1, 1, 0},
       50,
       true,
       {"2021010100", "2021010200", "2021010300"}},
      {"1 M 1, hourly: the first step only (the day does not wrap)",
       1,
       "M",
       1,
       {2021, 1, 1, 0},
       50,
       true,
       {"2021010100"}},
      {"2 D 3, hourly: the third step of every second day",
       2,
       "D",
       3,
       {2021, 1, 1, 0},
       144,
       true,
       {"2021010202", "2021010402", "2021010602"}},
      {"1 D 1, daily: the hour never changes", 1, "D", 1, {2021, 1, 1, 0}, 5, false, {"2021010100"}},
      {"1 M 15 from the first", 1, "M", 15, {2021, 1, 1, 0}, 80, false, {"2021011500", "2021021500", "2021031500"}},
      {"1 M 15 from the tenth", 1, "M", 15, {2021, 1, 10, 0}, 70, false, {"2021012400", "2021021500", "2021031500"}},
      {"1 Y 7 from January", 1, "Y", 7, {2021, 1, 1, 0}, 200, false, {"2021070100"}},
      {"1 Y 7 from March", 1, "Y", 7, {2021, 3, 1, 0}, 500, false, {"2021090100", "2022070100"}},
      {"a unit without H, D, M or Y never reads", 1, "week", 1, {2021, 1, 1, 0}, 30, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Create(c.count, c.unit, c.step, true, 0);
    // Only the dates that are due have a file: a read at any other step fails.
    double value = 1;
    for (const std::string& text : c.expected) {
      const Date d{std::stoi(text.substr(0, 4)), std::stoi(text.substr(4, 2)), std::stoi(text.substr(6, 2)),
                   std::stoi(text.substr(8, 2))};
      WriteDatedGrid(d, value++);
    }
    std::vector<double> values;
    EXPECT_EQ(ReadDates(Steps(c.start, c.steps, c.hourly), &values), c.expected);
    // Persistent: each re-read stays until the next one.
    if (!c.expected.empty()) {
      EXPECT_EQ(values.back(), static_cast<double>(c.expected.size()));
    }
  }
}

TEST_F(PeriodicGridsTest, ANonPersistentReReadGivesWayToTheSetUpGrid) {
  const Date start{2021, 1, 1, 0};
  WriteDatedGrid({2021, 1, 1, 0}, 1);
  WriteDatedGrid({2021, 1, 2, 0}, 2);
  const std::vector<Date> steps = Steps(start, 30, true);

  // "persistent" 0 3: the re-read values hold at the steps t, t + 1 and t + 2.
  Create(1, "D", 1, false, 3);
  std::vector<double> values;
  ReadDates(steps, &values);
  std::vector<double> expected(30, 100.0);
  for (int t : {0, 1, 2}) expected[static_cast<std::size_t>(t)] = 1;
  for (int t : {24, 25, 26}) expected[static_cast<std::size_t>(t)] = 2;
  EXPECT_EQ(values, expected);

  // "persistent" 0 without a step count: the set-up grid never returns.
  Create(1, "D", 1, false, 0);
  values.clear();
  ReadDates(steps, &values);
  for (std::size_t t = 0; t < values.size(); ++t) EXPECT_EQ(values[t], t < 24 ? 1.0 : 2.0) << t;
}

TEST_F(PeriodicGridsTest, AMissingPeriodicFileEndsTheRun) {
  Create(1, "D", 1, true, 0);
  int code = 0;
  try {
    setup->UpdatePeriodicGrids(0, 1, 1, 2021, 60);
  } catch (int thrown) {
    code = thrown;
  }
  EXPECT_NE(code, 0);
  EXPECT_NE(console.str().find(dir.File("grid_2021010100")), std::string::npos) << console.str();
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

// Periodic output on one process: names for every write code and period, and the sums,
// means and extremes of 48 hourly steps against values worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "framework/modelobject.h"
#include "periodic_output_fixture.h"
#include "support/test_files.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

// Checks on a single process which files the periodic output writes, under what names and with
// what values. The fixture builds a 3 by 4 domain with two cells outside it and registers the zone
// grid at index 1, so tests register their own grids from index 2 up. A test sets the date and the
// values, calls WritePeriodicGrid or WritePeriodicStack once per step, and then compares the
// directory listing and the grids read back with its expectations. The end date matters to each
// test, since many outputs appear only when the current date reaches it. Matrices a test allocates
// itself must outlive their table entries, so such a test releases those entries before freeing
// them.
class PeriodicOutput : public testing::Test {
 protected:
  static constexpr int kCols = 4;
  static constexpr int kRows = 3;

  void SetUp() override {
    outDir = dir.File("out") + "/";
    // The subdirectory is there for the grid registered as "dir/et", whose name carries a path.
    std::filesystem::create_directories(outDir + "dir");
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    object = std::make_unique<modelobject>(log.get(), dir.File("run.ctl"), 0, true, false, false, nullptr, &outDir,
                                           nullptr, nullptr, nullptr, 0, nullptr);
    object->moduleName = "periodic";
    object->gridTable = &table;
    object->ncols = kCols;
    object->nrows = kRows;
    object->xllcorner = 0;
    object->yllcorner = 0;
    object->cellsize = 100;
    object->nodata = kNodata;
    object->firstRow = 1;
    object->lastRow = kRows;
    // Row 3 begins in column 2; cell (2, 3) is a hole in the domain.
    object->rowExtents = {{0, -1}, {1, 4}, {1, 4}, {2, 4}};
    zone = object->matrix(1, kRows, 1, kCols, kRows);
    values = object->matrix(1, kRows, 1, kCols, kRows);
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) zone[r][c] = (r == 2 && c == 3) || (r == 3 && c == 1) ? kNodata : 7;
    }
    // Registered under the internal name "zonegrid" with write code 0, so it takes part as the
    // domain mask without producing a file.
    object->RegisterGrid(1, "zone.asc", zone, nullptr, 1, "zonegrid", 0, 1, kRows);
    object->SetEndDate(2010, 1, 1, 24);
  }

  void TearDown() override {
    // Releases whatever a test left in the table, skipping entries the test has released itself,
    // and only then frees the two matrices the entries use.
    for (int i = GridTable::kFullIndex - 1; i >= 1; --i) {
      if (!table[i].IsFree()) object->ReleaseGrid(i);
    }
    object->FreeMatrix(zone, 1, kRows, 1, kCols, kRows);
    object->FreeMatrix(values, 1, kRows, 1, kCols, kRows);
  }

  static bool InDomain(int r, int c) { return !((r == 2 && c == 3) || (r == 3 && c == 1)); }

  // Fills the cells outside the domain too. A grid written as it stands shows these values, while
  // a statistics grid must show nodata there.
  void SetValues(int t) {
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) values[r][c] = CellValue(r, c, t);
    }
  }

  // One entry per write code, all over the same grid, named "c<code>.asc"; then 48 steps.
  std::map<int, int> RunAllCodes(const std::vector<int>& codes) {
    std::map<int, int> indexOf;
    int index = 2;
    for (const int code : codes) {
      object->RegisterGrid(index, "c" + std::to_string(code) + ".asc", values, nullptr, 1,
                           "grid" + std::to_string(code), code, 1, kRows);
      indexOf[code] = index++;
    }
    for (int t = 1; t <= kSteps; ++t) {
      SetStepDate(*object, t);
      SetValues(t);
      // All entries see the same values at a step, so differences between their files come from
      // the write code alone.
      for (const auto& [code, i] : indexOf) object->WritePeriodicGrid(i, 1, false);
    }
    return indexOf;
  }

  // A name counts only if the base is followed by a dot or an underscore. Thus "c1" finds c1.asc
  // but not c10.sum, and "ab" does not find abcd_20100101.024. The length is tested first so that
  // the character after the base exists.
  std::set<std::string> FilesWithBase(const std::string& base, const std::string& subdirectory = "") const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(outDir + subdirectory)) {
      const std::string name = e.path().filename().string();
      if (name.size() > base.size() && name.compare(0, base.size(), base) == 0 &&
          (name[base.size()] == '.' || name[base.size()] == '_')) {
        names.insert(name);
      }
    }
    return names;
  }

  // Compares a written statistics grid with `expected` in the domain and nodata elsewhere.
  void ExpectStatistics(const std::string& name, const std::function<double(int, int)>& expected) {
    SCOPED_TRACE(name);
    const auto grid = ReadAsciiGrid(outDir + name, kCols, kRows);
    ASSERT_FALSE(grid.empty());
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        EXPECT_DOUBLE_EQ(grid[r][c], InDomain(r, c) ? expected(r, c) : kNodata) << r << "," << c;
      }
    }
  }

  ScratchDir dir{"periodic"};
  std::string outDir;
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  GridTable table;
  std::unique_ptr<modelobject> object;
  GridMatrix zone = nullptr;
  GridMatrix values = nullptr;
};

// Builds the names of grids written at the given steps, with the hour padded to three digits: step
// 25 of c2 gives c2_20100101.001.
std::set<std::string> DatedNames(const std::string& base, const std::vector<int>& steps) {
  std::set<std::string> names;
  for (const int t : steps) {
    const StepDate d = DateOfStep(t);
    char text[64];
    std::snprintf(text, sizeof text, "%s_%04ld%02ld%02ld.%03ld", base.c_str(), d.year, d.month, d.day, d.hour);
    names.insert(text);
  }
  return names;
}

std::set<std::string> Union(std::set<std::string> a, const std::set<std::string>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

TEST_F(PeriodicOutput, NamesOfEveryWriteCodeAndPeriod) {
  std::vector<int> allSteps;
  for (int t = 1; t <= kSteps; ++t) allSteps.push_back(t);
  // Each decimal digit of a code works on its own: units choose when the grid is written, tens the
  // sum or mean and its period, hundreds the extremes. So 345 gives minimum and maximum, daily
  // sums and the grid at each day's end. The digit 9 in units or tens writes nothing.
  const std::map<int, std::set<std::string>> expected = {
      {1, {"c1.asc"}},
      {2, Union(DatedNames("c2", allSteps), {"c2.asc"})},
      {3, {"c3.asc"}},
      {4, {"c4.asc"}},
      {5, Union(DatedNames("c5", {24, 48}), {"c5.asc"})},
      // Month and year end on 31 December; the last step ends neither, and still writes the
      // grid a warm start reads.
      {6, Union(DatedNames("c6", {24}), {"c6.asc"})},
      {7, Union(DatedNames("c7", {24}), {"c7.asc"})},
      {8, {"c8.asc.filled", "c8.asc"}},
      {9, {}},
      {10, {"c10.sum"}},
      {20, {"c20_0900.sum"}},
      {30, {"c30_200912.sum"}},
      {40, {"c40_0912.31s", "c40_1001.01s"}},
      {50, {"c50.mit"}},
      {60, {"c60_0900.mit"}},
      {70, {"c70_200912.mit"}},
      {80, {"c80_0912.31m", "c80_1001.01m"}},
      {90, {}},
      {100, {"c100.min"}},
      {200, {"c200.max"}},
      {300, {"c300.min", "c300.max"}},
      {345,
       Union(DatedNames("c345", {24, 48}), {"c345.asc", "c345_0912.31s", "c345_1001.01s", "c345.min", "c345.max"})},
  };
  // Taking the codes from the table's own keys keeps the run and the expectations in step when a
  // code is added.
  std::vector<int> codes;
  for (const auto& [code, names] : expected) codes.push_back(code);
  RunAllCodes(codes);
  for (const auto& [code, names] : expected) {
    // Whole sets are compared, so a file too many fails as surely as a missing one.
    EXPECT_EQ(FilesWithBase("c" + std::to_string(code)), names) << "write code " << code;
  }
}

TEST_F(PeriodicOutput, SumsMeansAndExtremesOfFortyEightHourlySteps) {
  // Worked for cell (1, 1) with base 101: the run sums to 48 * 101 + 1128 = 5976 with mean 124.5,
  // the first day to 24 * 101 + 516 = 2940 and the second to 24 * 101 + 612 = 3036.
  const auto index = RunAllCodes({1, 5, 10, 20, 30, 40, 50, 60, 70, 80, 300});
  const double day = 24, run = kSteps;
  ExpectStatistics("c10.sum", [&](int r, int c) { return run * CellBase(r, c) + kRunSum; });
  ExpectStatistics("c50.mit", [&](int r, int c) { return CellBase(r, c) + kRunSum / run; });
  // Year and month of the first day: its 24 steps.
  ExpectStatistics("c20_0900.sum", [&](int r, int c) { return day * CellBase(r, c) + kFirstDaySum; });
  ExpectStatistics("c60_0900.mit", [&](int r, int c) { return CellBase(r, c) + kFirstDaySum / day; });
  ExpectStatistics("c30_200912.sum", [&](int r, int c) { return day * CellBase(r, c) + kFirstDaySum; });
  ExpectStatistics("c70_200912.mit", [&](int r, int c) { return CellBase(r, c) + kFirstDaySum / day; });
  ExpectStatistics("c40_0912.31s", [&](int r, int c) { return day * CellBase(r, c) + kFirstDaySum; });
  ExpectStatistics("c40_1001.01s", [&](int r, int c) { return day * CellBase(r, c) + kSecondDaySum; });
  ExpectStatistics("c80_0912.31m", [&](int r, int c) { return CellBase(r, c) + 21.5; });
  ExpectStatistics("c80_1001.01m", [&](int r, int c) { return CellBase(r, c) + 25.5; });
  // The smallest step part, 0, falls on step 48 and the largest, 47, on step 41, so both extremes
  // come from the second day and the last step must be counted.
  ExpectStatistics("c300.min", [&](int r, int c) { return CellBase(r, c) + 0; });
  ExpectStatistics("c300.max", [&](int r, int c) { return CellBase(r, c) + 47; });
  // The grid itself is written as it stands, every cell.
  const auto last = ReadAsciiGrid(outDir + "c1.asc", kCols, kRows);
  const auto dayEnd = ReadAsciiGrid(outDir + "c5_20091231.024", kCols, kRows);
  ASSERT_FALSE(last.empty());
  ASSERT_FALSE(dayEnd.empty());
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      EXPECT_EQ(last[r][c], CellValue(r, c, 48));
      EXPECT_EQ(dayEnd[r][c], CellValue(r, c, 24));
    }
  }
  // After a written period the sum starts again from no steps.
  EXPECT_EQ(table[index.at(10)].stepCount, 0);
  // January is not over when the run ends, so its sum is not written and still holds the 24 steps
  // of the second day: 3036 in cell (1, 1).
  EXPECT_EQ(table[index.at(30)].stepCount, 24);
  EXPECT_EQ(table[index.at(30)].sumGrid[1][1], day * CellBase(1, 1) + kSecondDaySum);
}

TEST_F(PeriodicOutput, NodataOfTheGridIsSummedLikeAnyValueInsideTheDomain) {
  object->RegisterGrid(2, "n.asc", values, nullptr, 1, "n", 10, 1, kRows);
  // The end date is hour 2 of 1 January, so the second call, at step 26 of the calendar, already
  // writes the sum of the run.
  object->SetEndDate(2010, 1, 1, 2);
  for (int t = 1; t <= 2; ++t) {
    SetStepDate(*object, t + 24);
    SetValues(t);
    // Cell (1, 2) must come out as 109 plus the nodata number, not as 109 and not as nodata. An
    // ordinary cell such as (1, 1) gives 108 + 115 = 223.
    if (t == 2) values[1][2] = kNodata;
    object->WritePeriodicGrid(2, 1, false);
  }
  ExpectStatistics("n.sum", [&](int r, int c) {
    return r == 1 && c == 2 ? CellValue(1, 2, 1) + kNodata : CellValue(r, c, 1) + CellValue(r, c, 2);
  });
}

TEST_F(PeriodicOutput, DatedNamesOfGridsAndStacks) {
  // Puts the end one day later, so that the writes on 1 January are not the last ones and leave
  // dated files only.
  object->SetEndDate(2010, 1, 2, 24);
  SetStepDate(*object, kSteps);  // 2010-01-01 hour 24
  object->RegisterGrid(2, "dir/et", values, nullptr, 1, "et", 2, 1, kRows);
  StackMatrix stack = object->Matrix3D(1, kRows, 1, kCols, 2, kRows);
  // A stack's dated name keeps just the first four characters of its file name, here "abcd"; the
  // shorter "ab" below stays whole.
  object->RegisterGrid(3, "abcdef.stk", nullptr, stack, 2, "stack", 2, 1, kRows);
  object->RegisterGrid(4, "ab.stk", nullptr, stack, 2, "short", 5, 1, kRows);
  // Three writes at one date must not overwrite each other: the second and third get _001 and
  // _002. At the next date the numbering starts afresh with a plain name.
  object->WritePeriodicGrid(2, 1, false);
  object->WritePeriodicGrid(2, 1, false);
  object->WritePeriodicGrid(2, 1, false);
  object->WritePeriodicStack(3);
  object->WritePeriodicStack(4);
  object->currentDay = 2;
  object->currentHour = 1;
  object->WritePeriodicGrid(2, 1, false);
  object->WritePeriodicStack(4);  // not a day end: nothing
  EXPECT_EQ(FilesWithBase("et", "dir"), (std::set<std::string>{"et_20100101.024", "et_20100101.024_001",
                                                               "et_20100101.024_002", "et_20100102.001"}));
  EXPECT_EQ(FilesWithBase("abcd"), (std::set<std::string>{"abcd_20100101.024"}));
  EXPECT_EQ(FilesWithBase("ab"), (std::set<std::string>{"ab_20100101.024"}));
  // The position 0 given to rfind makes this a test of the file's beginning.
  EXPECT_EQ(ReadFile(outDir + "abcd_20100101.024").rfind("stack_ncols", 0), 0u);
  // At the end a dated stack is written once more under its own name.
  object->currentHour = 24;
  object->currentDay = 2;
  object->WritePeriodicStack(4);
  EXPECT_TRUE(std::filesystem::exists(outDir + "ab_20100102.024"));
  EXPECT_TRUE(std::filesystem::exists(outDir + "ab.stk"));
  // The stack is freed here, so its two entries must go first; entry 2 uses the fixture's matrix
  // and can wait for TearDown.
  object->ReleaseGrid(4);
  object->ReleaseGrid(3);
  object->FreeMatrix3D(stack, 1, kRows);
}

TEST_F(PeriodicOutput, ModeEightWritesAtRegistrationAndEveryCall) {
  // The values must be set before registration, because registering with code 8 already writes the
  // filled grid.
  SetValues(1);
  object->RegisterGrid(2, "made.asc", values, nullptr, 1, "made", 8, 1, kRows);
  EXPECT_EQ(FilesWithBase("made"), (std::set<std::string>{"made.asc.filled"}));
  EXPECT_EQ(ReadAsciiGrid(outDir + "made.asc.filled", kCols, kRows)[2][4], CellValue(2, 4, 1));
  SetStepDate(*object, kSteps);
  SetValues(2);
  object->WritePeriodicGrid(2, 1, false);
  EXPECT_EQ(FilesWithBase("made"), (std::set<std::string>{"made.asc.filled", "made.asc"}));
  // The later call replaces the filled grid under the same name: cell (2, 4) goes from 204 + 7 =
  // 211 to 204 + 14 = 218.
  EXPECT_EQ(ReadAsciiGrid(outDir + "made.asc.filled", kCols, kRows)[2][4], CellValue(2, 4, 2));
}

TEST_F(PeriodicOutput, SkippedStatisticsOutputStillAccumulatesAndWritesTheGrid) {
  object->RegisterGrid(2, "s.asc", values, nullptr, 1, "s", 311, 1, kRows);
  SetStepDate(*object, kSteps);
  SetValues(1);
  // The true argument holds back the sum and the extremes, although the date is the end of the
  // run, but this step still enters them. The next call shows it: cell (1, 1) sums to 108 + 115 =
  // 223 and its minimum stays 108.
  object->WritePeriodicGrid(2, 1, true);
  EXPECT_EQ(FilesWithBase("s"), (std::set<std::string>{"s.asc"}));
  SetValues(2);
  object->WritePeriodicGrid(2, 1, false);
  EXPECT_EQ(FilesWithBase("s"), (std::set<std::string>{"s.asc", "s.sum", "s.min", "s.max"}));
  ExpectStatistics("s.sum", [](int r, int c) { return CellValue(r, c, 1) + CellValue(r, c, 2); });
  ExpectStatistics("s.min", [](int r, int c) { return std::min(CellValue(r, c, 1), CellValue(r, c, 2)); });
}

TEST_F(PeriodicOutput, ReRegistrationRenamesStatisticsButNotTheGridItself) {
  object->RegisterGrid(2, "first.asc", values, nullptr, 1, "g", 11, 1, kRows);
  // The same index is registered again without a release between. With code 11 both a grid and a
  // sum are due at the end, which shows that the grid keeps the first name while the sum takes the
  // second.
  object->RegisterGrid(2, "second.asc", values, nullptr, 1, "g", 11, 1, kRows);
  SetStepDate(*object, kSteps);
  SetValues(1);
  object->WritePeriodicGrid(2, 1, false);
  EXPECT_EQ(FilesWithBase("first"), (std::set<std::string>{"first.asc"}));
  EXPECT_EQ(FilesWithBase("second"), (std::set<std::string>{"second.sum"}));
}

TEST_F(PeriodicOutput, NothingHappensWithoutDigitsGridOrValidIndex) {
  object->RegisterGrid(2, "none.asc", values, nullptr, 1, "none", 0, 1, kRows);
  object->RegisterGrid(3, "nogrid.asc", nullptr, nullptr, 1, "nogrid", 11, 1, kRows);
  SetStepDate(*object, kSteps);
  // Entry 2 has write code 0 and entry 3 no grid; the other indices have no entry here. The calls
  // must return without throwing and count no step.
  for (int index : {0, 2, 3, 1001, -5}) object->WritePeriodicGrid(index, 1, false);
  EXPECT_EQ(table[2].stepCount, 0);
  EXPECT_EQ(table[3].stepCount, 0);
  EXPECT_TRUE(FilesWithBase("none").empty());
  EXPECT_TRUE(FilesWithBase("nogrid").empty());
}

TEST_F(PeriodicOutput, LevelOneOfAStackFeedsTheSummarisedGrid) {
  StackMatrix stack = object->Matrix3D(1, kRows, 1, kCols, 2, kRows);
  GridMatrix own = object->matrix(1, kRows, 1, kCols, kRows);
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      // The three sources are told apart by value: level 1 holds the base, level 2 holds -1 and
      // the grid itself 5. A sum of 101 in cell (1, 1) can only come from level 1.
      stack[r][c][1] = CellBase(r, c);
      stack[r][c][2] = -1;
      own[r][c] = 5;
    }
  }
  object->RegisterGrid(2, "fed.asc", own, stack, 2, "fed", 10, 1, kRows);
  object->RegisterGrid(3, "kept.asc", values, stack, 2, "kept", 10, 1, kRows);
  // With this flag set the entry sums its own grid and leaves the stack aside, so "kept" gives 108
  // in cell (1, 1) where "fed" gives 101.
  table[3].noStackCopy = 1;
  SetValues(1);
  SetStepDate(*object, kSteps);
  object->WritePeriodicGrid(2, 1, false);
  object->WritePeriodicGrid(3, 1, false);
  ExpectStatistics("fed.sum", [](int r, int c) { return CellBase(r, c); });
  ExpectStatistics("kept.sum", [](int r, int c) { return CellValue(r, c, 1); });
  object->ReleaseGrid(3);
  object->ReleaseGrid(2);
  object->FreeMatrix(own, 1, kRows, 1, kCols, kRows);
  object->FreeMatrix3D(stack, 1, kRows);
}

// The vegetation period: cells count while start >= 0 and stop <= 0; written on the write
// day, cleared on the reset day; a mean over a period of no length is nodata.
TEST_F(PeriodicOutput, VegetationPeriodSumAndMeanPerLayer) {
  GridMatrix start = object->matrix(1, kRows, 1, kCols, kRows);
  GridMatrix stop = object->matrix(1, kRows, 1, kCols, kRows);
  GridMatrix duration = object->matrix(1, kRows, 1, kCols, kRows);
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      start[r][c] = r == 3 ? -1 : 0;  // row 3 is outside its vegetation period
      stop[r][c] = 0;
      duration[r][c] = 4;
    }
  }
  // Two ways of having no period length, zero and nodata; both must turn the mean into nodata
  // while the sum stays a number.
  duration[1][1] = 0;
  duration[1][2] = kNodata;
  object->RegisterGrid(2, "VegetationStart2.asc", start, nullptr, 1, "VegetationStart2", 0, 1, kRows);
  object->RegisterGrid(3, "VegetationStop2.asc", stop, nullptr, 1, "VegetationStop2", 0, 1, kRows);
  object->RegisterGrid(4, "VegetationDuration2.asc", duration, nullptr, 1, "VegetationDuration2", 0, 1, kRows);
  // The 2 in the layer part of the file name matches the 2 that ends the names of the three
  // vegetation grids above. Code 1000 asks for the sum and 2000 for the mean.
  object->RegisterGrid(5, "et_Layer_2.asc", values, nullptr, 1, "etsum", 1000, 1, kRows);
  object->RegisterGrid(6, "em_Layer_2.asc", values, nullptr, 1, "etmean", 2000, 1, kRows);
  object->SetEndDate(2011, 1, 1, 24);
  for (int t = 1; t <= 4; ++t) {
    object->currentYear = 2010;
    object->currentMonth = 6;
    object->currentDay = t;
    object->currentHour = 24;
    SetValues(t);
    if (t == 2) values[2][4] = kNodata;  // not counted
    // Set before the calls of day 4, so the files are written by those calls, and that day's
    // values are part of them.
    if (t == 4) table[5].vegetationWrite = table[6].vegetationWrite = 1;
    object->WritePeriodicGrid(5, 1, false);
    object->WritePeriodicGrid(6, 1, false);
  }
  auto sum = [](int r, int c) {
    if (r == 3) return 0.0;
    double s = 0;
    // Cell (1, 3) sums to 4 * 103 + 70 = 482. Cell (2, 4) leaves out day 2 and sums to 3 * 204 +
    // 56 = 668.
    for (int t = 1; t <= 4; ++t) s += r == 2 && c == 4 && t == 2 ? 0 : CellValue(r, c, t);
    return s;
  };
  ExpectStatistics("et_Layer_2_0010_vegper.sum", sum);
  // The divisor is the duration grid's 4, not the number of steps counted: cell (2, 4) has three
  // counted steps and still gives 668 / 4 = 167.
  ExpectStatistics("em_Layer_2_0010_vegper.mit",
                   [&](int r, int c) { return r == 1 && c <= 2 ? kNodata : sum(r, c) / 4; });
  EXPECT_EQ(table[5].vegetationWrite, 0);
  // The reset starts the sum again; a mean cell without a period stays nodata until then.
  table[6].vegetationReset = 1;
  // The grid still holds day 4's values, yet the cells end at 0, so the step that resets leaves
  // nothing of its own in the new sum.
  object->WritePeriodicGrid(6, 1, false);
  EXPECT_EQ(table[6].vegetationReset, 0);
  EXPECT_EQ(table[6].vegetationGrid[1][1], 0);
  EXPECT_EQ(table[6].vegetationGrid[1][3], 0);
  EXPECT_EQ(table[6].vegetationGrid[2][3], kNodata);  // outside the domain
  // Entries first, matrices after; entries 5 and 6 look to the three vegetation grids, so they go
  // before them.
  for (int i = 6; i >= 2; --i) object->ReleaseGrid(i);
  object->FreeMatrix(start, 1, kRows, 1, kCols, kRows);
  object->FreeMatrix(stop, 1, kRows, 1, kCols, kRows);
  object->FreeMatrix(duration, 1, kRows, 1, kCols, kRows);
}

TEST_F(PeriodicOutput, MonthlySumsEndEveryMonthOnItsOwnLastDayThroughALeapYear) {
  // Daily steps of 1 through 2019 to 2021, in an object whose month table was never told the
  // year: every monthly sum must hold its own month's days, February 2020 its 29.
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) values[r][c] = 1.0;
  }
  object->RegisterGrid(2, "m.asc", values, nullptr, 1, "monthly", 30, 1, kRows);
  object->SetEndDate(2021, 12, 31, 24);
  // Index 0 is a filler so that months can be used as indices directly.
  const int common[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::map<std::string, int> expected;
  for (int year = 2019; year <= 2021; ++year) {
    for (int month = 1; month <= 12; ++month) {
      const int length = year == 2020 && month == 2 ? 29 : common[month];
      char name[32];
      std::snprintf(name, sizeof name, "m_%04d%02d.sum", year, month);
      expected[name] = length;
      for (int day = 1; day <= length; ++day) {
        object->currentYear = year;
        object->currentMonth = month;
        object->currentDay = day;
        // Daily steps carry hour 24, the hour at which a day, and with it a month, ends.
        object->currentHour = 24;
        object->WritePeriodicGrid(2, 1, false);
      }
    }
  }
  std::set<std::string> names;
  for (const auto& [name, days] : expected) names.insert(name);
  EXPECT_EQ(FilesWithBase("m"), names);
  for (const auto& [name, days] : expected) {
    // A missing file has already failed the comparison of names; skipping it here avoids a second
    // failure for the same month.
    if (FilesWithBase("m").count(name)) ExpectStatistics(name, [days](int, int) { return days; });
  }
}

TEST_F(PeriodicOutput, MissingVegetationGridIsFatal) {
  // A vegetation sum needs the start grid, and none is registered. The file name has no layer
  // part, and the message asks for the grid of number 1.
  object->RegisterGrid(2, "veg.asc", values, nullptr, 1, "veg", 1000, 1, kRows);
  SetStepDate(*object, 1);
  // Stays 0 if nothing is thrown, so a run that goes on without the grid fails the check for 33.
  int code = 0;
  try {
    object->WritePeriodicGrid(2, 1, false);
  } catch (int thrown) {
    code = thrown;
  }
  EXPECT_EQ(code, 33);
  EXPECT_NE(console.str().find("VegetationStart1 not found in memory"), std::string::npos);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

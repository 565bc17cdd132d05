// [SpinUp] and the hydrologic response units on one process.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

#include "app/defaultini.h"
#include "setup_fixture.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::kNodata;
using test::Rows;

// In a zone grid this value marks a cell outside the domain, in a class grid a cell without a
// value; the tests below tell the two cases apart.
constexpr double N = kNodata;

// A test calls Create to write a control file and build a set-up object around small grids, then
// Run, and checks the members handed to CreateHRUs and the grid table. Create may be called
// repeatedly within one test, as the tests with a list of cases do.
class SpinUpTest : public testing::Test {
 protected:
  void SetUp() override {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    outputDirectory = dir.File("");
  }
  void TearDown() override {
    if (setup) setup->DeleteModule();
  }
  // A set-up object with the zone grid (entry 1) and the given grids (entries 2 ..) as its own.
  void Create(const std::string& spinUpSection, const Rows& zones,
              const std::vector<std::pair<std::string, Rows>>& grids) {
    // The old object is shut down before its grid table is replaced a few lines below, because it
    // was given a plain pointer to that table.
    if (setup) setup->DeleteModule();
    test::WriteFile(dir.File("run.ctl"), "[model_time]\n0\n" + spinUpSection + "[end]\n");
    int errorCode = 0;
    table = std::make_unique<GridTable>();
    setup = std::make_unique<defaultini>(errorCode, log.get(), dir.File("run.ctl"), nullptr, 200, 2, table.get());
    ASSERT_EQ(errorCode, 0);
    setup->nrows = static_cast<int>(zones.size());
    setup->ncols = static_cast<int>(zones[0].size());
    setup->nodata = N;
    setup->cellsize = 100;
    setup->firstRow = 1;
    setup->lastRow = setup->nrows;
    setup->asciiOutput = true;
    setup->outputDirectory = &outputDirectory;
    setup->zoneGrid = test::MakeGrid(*setup, zones);
    setup->RegisterGrid(1, "zones.asc", setup->zoneGrid, nullptr, 1, "[zone_grid]", 0, 1, setup->nrows);
    int index = 2;
    for (const auto& [name, rows] : grids) {
      setup->RegisterGrid(index++, name + ".asc", test::MakeGrid(*setup, rows), nullptr, 1, name, 0, 1, setup->nrows);
    }
    // index is one past the last registered entry, so three class grids give 5 and a count of 2.
    // The test with three class grids then expects 4 once the two unit grids are added.
    setup->ownGridCount = index - 3;
    // Rows count from 1, so element 0 is spare. An extent reaches from the first to the last
    // domain cell of its row and may enclose gaps: the zones 1, 1, N, 1 give 1 to 4 although
    // column 3 lies outside.
    setup->rowExtents.assign(setup->nrows + 1, RowExtent{});
    for (int r = 1; r <= setup->nrows; ++r) {
      for (int c = 1; c <= setup->ncols; ++c) {
        if (zones[r - 1][c - 1] == N) continue;
        if (setup->rowExtents[r].first == 0) setup->rowExtents[r].first = c;
        setup->rowExtents[r].last = c;
      }
    }
  }
  // CreateHRUs reports a failure by throwing an int, which becomes the result here; 0 means that
  // nothing was thrown.
  int Run() {
    try {
      setup->CreateHRUs(spinUpSwitch, preSpinUp, repeatCnt, list);
    } catch (int code) {
      return code;
    }
    return 0;
  }
  // Copies a grid indexed from 1 into rows indexed from 0 so that it can be compared with a
  // literal. The name must be registered: FindGrid gives 0 for an unknown one, and entry 0 would
  // be read instead.
  Rows Grid(const std::string& name) const {
    const GridMatrix g = (*table)[setup->FindGrid(name)].grid;
    Rows rows(setup->nrows, std::vector<double>(setup->ncols));
    for (int r = 1; r <= setup->nrows; ++r) {
      for (int c = 1; c <= setup->ncols; ++c) rows[r - 1][c - 1] = g[r][c];
    }
    return rows;
  }
  // Searches all output since the console was last emptied, so a test that wants only the messages
  // of Run empties it after Create.
  bool Logged(const std::string& text) const { return console.str().find(text) != std::string::npos; }

  // Members are destroyed in reverse order, so the set-up object goes before the table and the log
  // it has pointers to, and the scratch directory goes last.
  test::ScratchDir dir{"spin_up"};
  std::string outputDirectory;
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  std::unique_ptr<GridTable> table;
  std::unique_ptr<defaultini> setup;
  int spinUpSwitch = -1, preSpinUp = -1, repeatCnt = -1;
  HydrologicResponseUnitList list;
};

TEST_F(SpinUpTest, WithoutSpinUpThereAreNoUnits) {
  // A missing section and a switch of 0 must give the same result; the 5, 7 and 1 behind the
  // switch must not reach the outputs. The list still holds element 0, so real units start at
  // index 1.
  for (const std::string section : {"", "[SpinUp]\n0 off\n5\n7\n1\n"}) {
    Create(section, {{1}}, {});
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(spinUpSwitch, 0);
    EXPECT_EQ(preSpinUp, 0);
    EXPECT_EQ(repeatCnt, 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].number, 0);
    EXPECT_TRUE(list[0].key.empty());
    EXPECT_EQ(setup->FindGrid("HydrologicResponseUnits"), 0);
  }
}

TEST_F(SpinUpTest, CellsOfTheSameClassesFormOneUnit) {
  // A class is the value divided by the class width and cut to a whole number: 1299 at width 100
  // gives 12, 19.9 at width 5 gives 3. With sqrt the root of the magnitude counts, so -16, 16.5
  // and 24.9 at width 1 all give 4. Each class adds four digits and an apostrophe to the key.
  Create(
      "[SpinUp]\n1 switch\n1 pre-spin-up\n3 repetitions\n3 class grids\nelev 100 lin\n[slope] 5 linear\n"
      "depth 1 sqrt\n",
      {{1, 1, 1, 1}, {1, 1, N, 1}, {1, 1, 1, 1}},
      {{"elev", {{1250, 1299, 1250, 1250}, {1250, N, 1250, 1280}, {1300, 1250, 1250, 1250}}},
       {"[slope]", {{17, 19.9, 17, 17}, {N, 1, 17, N}, {17, 17, 17, 17}}},
       {"depth", {{-16, 16, 16.5, 16}, {1, 1, 1, 1}, {16, 16, 16, 24.9}}}});
  ASSERT_EQ(Run(), 0) << console.str();
  EXPECT_TRUE(Logged("Creating HRUs"));
  EXPECT_EQ(spinUpSwitch, 1);
  EXPECT_EQ(preSpinUp, 1);
  EXPECT_EQ(repeatCnt, 3);
  // The units in order of first appearance; a nodata value ends the key.
  const std::vector<std::string> keys{"0012'0003'0004'", "0012'", "0013'0003'0004'"};
  ASSERT_EQ(list.size(), keys.size() + 1);
  // The master is the first cell of its unit, going row by row from the west.
  const int masters[][2] = {{1, 1}, {2, 1}, {3, 1}};
  for (std::size_t k = 1; k < list.size(); ++k) {
    EXPECT_EQ(list[k].number, static_cast<int>(k));
    EXPECT_EQ(list[k].key, keys[k - 1]);
    EXPECT_EQ(list[k].masterRow, masters[k - 1][0]);
    EXPECT_EQ(list[k].masterColumn, masters[k - 1][1]);
  }
  // (2,2): nodata in the first class grid; (2,3): outside the domain.
  EXPECT_EQ(Grid("HydrologicResponseUnits"), (Rows{{1, 1, 1, 1}, {2, N, N, 2}, {3, 1, 1, 1}}));
  EXPECT_EQ(Grid("MasterHydrologicResponseUnits"), (Rows{{1, N, N, N}, {2, N, N, N}, {3, N, N, N}}));
  // Written per process and whole.
  for (const char* name : {"All_HydrologicResponseUnits", "All_HydrologicResponseUnits_000",
                           "Master_HydrologicResponseUnits", "Master_HydrologicResponseUnits_000"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.File(name))) << name;
  }
  EXPECT_EQ((*table)[setup->FindGrid("HydrologicResponseUnits")].fileName, "All_HydrologicResponseUnits");
  EXPECT_EQ(setup->ownGridCount, 4);  // the two unit grids are the set-up's own
}

TEST_F(SpinUpTest, ClassLimits) {
  // A class has four digits in the key, so 9999 is the largest: 9999.5 at width 1 is cut to 9999
  // and passes, while 10000 fails.
  const struct {
    double value;
    int code;
  } cases[] = {{9999.5, 0}, {10000, 1031}};
  for (const auto& c : cases) {
    Create("[SpinUp]\n1\n0\n1\n1\nelev 1 lin\n", {{1, 1}}, {{"elev", {{5, c.value}}}});
    console.str("");
    EXPECT_EQ(Run(), c.code);
    if (c.code != 0) {
      EXPECT_TRUE(
          Logged("Creating HRUs resulted in a re-classify result of 10000 for grid elev at row=1 and "
                 "col=2. Only 10'000 Classes are allowed for each grid. Choose a larger class width or use "
                 "lg2 spacing to reduce the amount of HRUs."))
          << console.str();
    }
  }
}

TEST_F(SpinUpTest, StandardGridOfUnitsIsRenumbered) {
  // With 0 class grids the units come from the registered grid of that name, and the value itself
  // is the key. Numbers follow first appearance: 70 becomes 1, 12 becomes 2 and the nodata cell
  // (2,1) becomes 3.
  Create("[SpinUp]\n2\n0\n1\n0 class grids\n", {{1, 1, 1}, {1, N, 1}},
         {{"HydrologicResponseUnits", {{70, 12, 70}, {N, 5, 12}}}});
  ASSERT_EQ(Run(), 0) << console.str();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1].key, "70");
  EXPECT_EQ(list[2].key, "12");
  // A nodata cell of the domain is keyed like any other value.
  EXPECT_EQ(list[3].key, "-9999");
  // Cell (2,2) is outside the domain, so it keeps its 5 and adds no unit.
  EXPECT_EQ(Grid("HydrologicResponseUnits"), (Rows{{1, 2, 1}, {3, 5, 2}}));
  EXPECT_EQ(Grid("MasterHydrologicResponseUnits"), (Rows{{1, 2, N}, {3, N, N}}));
  // The renumbered units never overwrite the grid they were read from.
  EXPECT_TRUE(std::filesystem::exists(dir.File("All_HydrologicResponseUnits")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("HydrologicResponseUnits.asc")));
}

TEST_F(SpinUpTest, FaultySections) {
  // Code 17 covers lines that cannot be read, 33 a class grid that is not in the table, and 1030
  // the absent standard grid when 0 class grids are given. In the last case two class grids are
  // announced, but the line after the first is the [end] that Create appends.
  const struct {
    std::string section;
    std::vector<std::pair<std::string, Rows>> grids;
    int code;
    std::string message;
  } cases[] = {
      {"[SpinUp]\n1\n0\n1\n0\n",
       {},
       1030,
       "standard grid with identifier HydrologicResponseUnits not found (Hydrologic Respond Units, HRU; used "
       "for SpinUp mode)"},
      {"[SpinUp]\n1\n0\n1\n1\nmissing 1 lin\n", {}, 33, "missing, [missing] or missing"},
      {"[SpinUp]\n1\nyes\n", {}, 17, "doTemperaturePreSpinUp not found"},
      {"[SpinUp]\n1\n0\nx\n", {}, 17, "repeatCnt not found"},
      {"[SpinUp]\n1\n0\n1\n", {}, 17, "numGrids not found"},
      {"[SpinUp]\nx\n", {}, 17, "SpinUp-switch not found"},
      {"[SpinUp]\n1\n0\n1\n1\nelev lin\n", {{"elev", {{1}}}}, 17, " error reading HRU defintions "},
      {"[SpinUp]\n1\n0\n1\n1\nelev 0 lin\n", {{"elev", {{1}}}}, 17, " error reading HRU defintions "},
      {"[SpinUp]\n1\n0\n1\n2\nelev 1 lin\n", {{"elev", {{1}}}}, 17, " error reading HRU defintions "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Create(c.section, {{1}}, c.grids);
    console.str("");
    EXPECT_EQ(Run(), c.code);
    EXPECT_TRUE(Logged(c.message)) << console.str();
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

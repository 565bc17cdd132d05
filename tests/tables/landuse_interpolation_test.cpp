/*
 * Checks how a land-use table entry turns a day, a cell and an elevation into parameter values by
 * interpolating between fix points. Entries are parsed from text, either a block of keys or one
 * line of the old format, and then queried by Julian day or by date. For simulated phenology a
 * test also hands the entry pointer lists into arrays that the test owns, so these must outlive
 * the queries. Failures are checked through the thrown code and the logged text. The last test
 * repeats a mix of such queries on several threads and expects identical numbers.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tables/landuse_reader_fixture.h"
#include "tables/landuse_block_fixture.h"
#include "tables/landuse_table_entry.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::Block;
using test::CommonKeys;
using test::KeyList;
using test::StartKeys;

// One layer (index 1) of a per-layer grid list over rows and columns 0 .. size.
struct LayerGrid {
  // One flat block holds the values and `rows` points into it, so that a cell is reached as
  // layers[1][row][column]. The pointers refer to this object's own vectors and are valid only
  // while it lives; a copy would still point into the source.
  LayerGrid(int size, double value)
      : values(static_cast<std::size_t>((size + 1) * (size + 1)), value), rows(static_cast<std::size_t>(size + 1)) {
    for (int r = 0; r <= size; ++r) rows[r] = values.data() + r * (size + 1);
    layers[1] = rows.data();
  }
  double& At(int row, int column) { return rows[row][column]; }
  GridMatrix* List() { return layers.data(); }

  std::vector<double> values;
  std::vector<double*> rows;
  // Element 0 stays null because layers count from 1.
  std::array<double**, 2> layers{};
};

// One layer of per-cell fix-point arrays with `levels` values per cell.
struct LayerStack {
  // Three levels of pointers over one flat block. With size 1 and 5 levels there are 4 cells and
  // 20 values; cell (1, 1) is number 1 * 2 + 1 = 3, so its values start at offset 15.
  LayerStack(int size, int levels)
      : values(static_cast<std::size_t>((size + 1) * (size + 1) * levels), 0.0),
        cells(static_cast<std::size_t>((size + 1) * (size + 1))),
        rows(static_cast<std::size_t>(size + 1)) {
    for (int r = 0; r <= size; ++r) {
      for (int c = 0; c <= size; ++c) cells[r * (size + 1) + c] = values.data() + (r * (size + 1) + c) * levels;
      rows[r] = cells.data() + r * (size + 1);
    }
    layers[1] = rows.data();
  }
  // Overwrites the leading values of one cell and leaves the others as they are. `f` must not be
  // longer than `levels`, or it would run on into the next cell.
  void Set(int row, int column, std::vector<double> f) {
    for (std::size_t i = 0; i < f.size(); ++i) rows[row][column][i] = f[i];
  }
  StackMatrix* List() { return layers.data(); }

  std::vector<double> values;
  std::vector<double*> cells;
  std::vector<double**> rows;
  std::array<double***, 2> layers{};
};

// rsc of March 100 and of April 200, December 50, January 10, February 20.
const std::string kMonthlyLine =
    "1 meadow 0.2 10 20 100 200 50 50 50 50 50 50 50 50 110 170 250 280 1 2 3 4 0.1 0.1 0.1 0.1 "
    "0.5 0.5 0.5 0.5 0.2 0.2 0.2 0.2 1 3";

class LanduseInterpolationTest : public test::ControlFileFixture {
 protected:
  LanduseTableEntry Entry(const std::string& keyword, const KeyList& keys, int code = 11) {
    LanduseTableEntry e;
    e.ParseBlock(*log, Block(code, "land", keyword, keys), keyword);
    return e;
  }
  LanduseTableEntry Monthly() {
    LanduseTableEntry e;
    e.ParseOldFormat(*log, kMonthlyLine, 2);
    return e;
  }
  // The Julian-day forms take layer, row, column, elevation, whereas the date forms take layer,
  // elevation, row, column. The 1 after the day is the layer.
  double LAI(const LanduseTableEntry& e, int day, double elevation, int row = 1, int column = 1) {
    return e.LAIAtJulianDay(*log, day, 1, row, column, elevation);
  }
};

// Zero up to day 100, a rise of 0.04 a day to 4 on day 200, then constant.
KeyList LaiKeys() { return CommonKeys().Set("JulDays", "1 100 200 366").Set("LAI", "0 0 4 4"); }

TEST_F(LanduseInterpolationTest, FixPointsAndTheirShiftByElevation) {
  const auto flat = Entry("VariableDayCount", LaiKeys());
  EXPECT_DOUBLE_EQ(LAI(flat, 150, 900), 2.0);
  EXPECT_DOUBLE_EQ(LAI(flat, 366, 900), 4.0);
  EXPECT_DOUBLE_EQ(LAI(flat, 100, 900), 0.0);

  // 0.1 days per metre at fix point 2: 500 m above 400 m move it from day 100 to day 150.
  const auto shifted = Entry("VariableDayCount", LaiKeys().Set("AltDep", "0 0.1 0 0"));
  EXPECT_DOUBLE_EQ(LAI(shifted, 150, 900), 0.0);
  EXPECT_DOUBLE_EQ(LAI(shifted, 175, 900), 2.0);
  // Fix points count from 1, so four of them need five elements; element 0 comes back as 0.
  std::array<int, 5> days{};
  shifted.ShiftFixPointsByAltitude(*log, -1, 900, days);
  EXPECT_EQ(days, (std::array<int, 5>{0, 1, 150, 200, 366}));
  shifted.ShiftFixPointsByAltitude(*log, -1, 95, days);  // -30.5 days, cut toward zero
  EXPECT_EQ(days[2], 70);
  // The result is the first fix point on or after the day: day 150 is still fix point 2, which 900
  // m moved to 150, and day 151 belongs to the section that ends at 3.
  EXPECT_EQ(shifted.FindFixPoint(*log, 150, -1, 900), 2);
  EXPECT_EQ(shifted.FindFixPoint(*log, 151, -1, 900), 3);

  // 400 m never shifts.
  for (int day = 0; day <= 366; ++day) EXPECT_EQ(LAI(shifted, day, 400), LAI(flat, day, 400)) << day;
}

TEST_F(LanduseInterpolationTest, AfterTheLastFixPointTheYearWraps) {
  const auto e = Entry("VariableDayCount", CommonKeys().Set("JulDays", "30 100 200 300").Set("LAI", "1 2 3 4"));
  // From day 300 - 366 (value 4) to day 30 (value 1).
  EXPECT_DOUBLE_EQ(LAI(e, 330, 400), 4.0 - 3.0 * 30.0 / 96.0);
  EXPECT_DOUBLE_EQ(LAI(e, 10, 400), 4.0 - 3.0 * 76.0 / 96.0);
  EXPECT_DOUBLE_EQ(LAI(e, 366, 400), 4.0 - 3.0 * 66.0 / 96.0);
  // One more than the four fix points stands for the section between the last one and the first of
  // the next year.
  EXPECT_EQ(e.FindFixPoint(*log, 330, -1, 400), 5);
}

TEST_F(LanduseInterpolationTest, SimulatedStartHoldsTheValueBeforeIt) {
  // Fix point 2 stands for the start of vegetation, fix point 3 lies 60 days after it.
  auto e = Entry("DynamicPhenology_1", CommonKeys().Add(StartKeys()).Set("LAI", "1 2 5 5"));
  // A start of -1 means that vegetation has not started, so the value of fix point 1 holds all
  // year.
  LayerGrid start(2, -1.0);
  // The entry keeps the pointer, so the later write to `start` takes effect without setting the
  // list again.
  e.SetPhenoStartGrids(start.List());
  for (int day = 1; day <= 366; ++day) EXPECT_DOUBLE_EQ(LAI(e, day, 1200), 1.0) << day;

  start.At(1, 1) = 120.7;  // read as day 120
  const struct {
    int day;
    double lai;
  } cases[] = {{119, 1.0}, {120, 1.0}, {150, 3.5}, {170, 4.5}, {180, 5.0}, {200, 5.0}};
  // The start day itself still gives the old value 1. After it the line runs from 2 to 5 over 60
  // days: day 150 gives 2 + 3 * 30 / 60 = 3.5.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(LAI(e, c.day, 1200), c.lai) << c.day;
  std::array<int, 5> days{};
  // The second argument is the start day: fix point 2 takes it over and fix point 3 becomes 120 +
  // 60 = 180.
  e.ShiftFixPointsByAltitude(*log, 120, 400, days);
  EXPECT_EQ(days, (std::array<int, 5>{0, 1, 120, 180, 366}));
  // The other cell of the grid has not started.
  EXPECT_DOUBLE_EQ(LAI(e, 150, 1200, 2, 2), 1.0);
}

// Each monthly value applies on the 15th. From then on the weight of the next month is (day - 15)
// / length of the month; before the 15th it is (day + length of the previous month - 16) / that
// length. 31 December and 1 January therefore both give 16 / 31 of the way from 50 to 10.
TEST_F(LanduseInterpolationTest, MonthlyResistancesOfTheOldFormat) {
  const auto e = Monthly();
  const struct {
    int day, month, year;
    double rsc;
  } cases[] = {
      {15, 3, 2001, 100.0},
      {30, 3, 2001, 100.0 + 100.0 * 15 / 31},  // 148.387
      {1, 4, 2001, 100.0 + 100.0 * (1 + 31 - 16) / 31},
      {1, 3, 2023, 20.0 + 80.0 * 13 / 28},  // February of the date's year
      {1, 3, 2024, 20.0 + 80.0 * 14 / 29},
      {1, 1, 2001, 50.0 - 40.0 * 16 / 31},  // December of the year before
      {31, 12, 2001, 50.0 - 40.0 * 16 / 31},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(e.RscAtDate(*log, c.day, c.month, c.year, 1, 400, 1, 1), c.rsc) << c.day << "." << c.month;
    // Unlike rsc, the interception and evaporation resistances are the same on each of these
    // dates.
    EXPECT_DOUBLE_EQ(e.RsInterceptionAtDate(*log, c.day, c.month, c.year, 1, 400, 1, 1), 20.0);
    EXPECT_DOUBLE_EQ(e.RsEvaporationAtDate(*log, c.day, c.month, c.year, 1, 400, 1, 1), 200.0);
  }
  EXPECT_NEAR(e.RscAtDate(*log, 30, 3, 2001, 1, 400, 1, 1), 148.387, 5e-4);
  // Julian days of a common year; 366 is 1 January, 0 too.
  EXPECT_DOUBLE_EQ(e.RscAtJulianDay(*log, 89, 1, 1, 1, 400), 100.0 + 100.0 * 15 / 31);
  EXPECT_DOUBLE_EQ(e.RscAtJulianDay(*log, 366, 1, 1, 1, 400), 50.0 - 40.0 * 16 / 31);
  EXPECT_DOUBLE_EQ(e.RscAtJulianDay(*log, 0, 1, 1, 1, 400), 50.0 - 40.0 * 16 / 31);
  EXPECT_DOUBLE_EQ(e.RscAtJulianDay(*log, 60, 1, 1, 1, 400), 20.0 + 80.0 * 13 / 28);

  // A month outside 1 to 12 has its own code, different from that of a negative Julian day below.
  EXPECT_EQ(test::ThrownCode([&] { e.RscAtDate(*log, 1, 13, 2001, 1, 400, 1, 1); }), 154);
  EXPECT_EQ(test::ThrownCode([&] { e.RscAtDate(*log, 1, 0, 2001, 1, 400, 1, 1); }), 154);
  EXPECT_EQ(test::ThrownCode([&] { e.RscAtJulianDay(*log, -1, 1, 1, 1, 400); }), 153);
  // The other parameters of an old entry use its four fix points.
  EXPECT_DOUBLE_EQ(e.LAIAtJulianDay(*log, 140, 1, 1, 1, 400), 1.5);
}

TEST_F(LanduseInterpolationTest, DateFormsCountTheDayOfTheirYear) {
  const auto e = Entry("VariableDayCount", LaiKeys());
  EXPECT_DOUBLE_EQ(e.LAIAtDate(*log, 1, 3, 2024, 1, 400, 1, 1), LAI(e, 61, 400));
  EXPECT_DOUBLE_EQ(e.LAIAtDate(*log, 1, 3, 2023, 1, 400, 1, 1), LAI(e, 60, 400));
  EXPECT_DOUBLE_EQ(e.Z0AtDate(*log, 30, 5, 2023, 1, 400, 1, 1), 0.1);
  // 32 December of a leap year would be day 367, one past the last day an entry knows.
  EXPECT_EQ(test::ThrownCode([&] { e.LAIAtDate(*log, 32, 12, 2024, 1, 400, 1, 1); }), 150);
  EXPECT_EQ(test::ThrownCode([&] { e.AlbedoAtDate(*log, -1, 1, 2024, 1, 400, 1, 1); }), 150);
}

TEST_F(LanduseInterpolationTest, ShiftedFixPointsOutsideTheYearAreFatal) {
  const auto late = Entry("VariableDayCount", LaiKeys().Set("JulDays", "1 100 300 366").Set("AltDep", "0 0 0.1 0"));
  // Day 50 lies well before fix point 3, yet the call fails: the shifted fix points are checked
  // even where the value would not need them.
  EXPECT_EQ(test::ThrownCode([&] { LAI(late, 50, 1070); }), 152);  // 300 + 67
  EXPECT_TRUE(
      Logged("\n---ERROR--\naltitude correction resulted in a Julian day of 367 for fix point 3 "
             "(JD should be between 1 and 366)\n"));
  // 660 m above 400 m give 66 days, and 300 + 66 = 366 is still allowed.
  EXPECT_NO_THROW(LAI(late, 50, 1060));

  // Root depth names the cell as well.
  console.str("");
  EXPECT_EQ(test::ThrownCode([&] { late.RootDepthAtJulianDay(*log, 50, 1, 3, 4, 1070); }), 152);
  EXPECT_TRUE(Logged("Coordinates: i=3, j=4\nLayer=1\nAltitude=1070m\nJulday=50\nLanduse Code=11\nTStart=0\n"))
      << Console();

  const auto early = Entry("VariableDayCount", LaiKeys().Set("AltDep", "0.005 0 0 0"));
  EXPECT_NO_THROW(LAI(early, 50, 0));  // 1 - 2 = -1 marks a start not reached
  // 600 m below 400 m give -3 days, and 1 - 3 = -2 is neither a day nor the mark -1.
  EXPECT_EQ(test::ThrownCode([&] { LAI(early, 50, -200); }), 152);

  // A start late in the year pushes the fix point after it beyond the year.
  auto dynamic = Entry("DynamicPhenology_1", CommonKeys().Add(StartKeys()));
  // The fix point after the start would fall on day 320 + 60 = 380.
  LayerGrid start(1, 320.0);
  dynamic.SetPhenoStartGrids(start.List());
  EXPECT_EQ(test::ThrownCode([&] { LAI(dynamic, 50, 400); }), 152);
}

// A default-constructed entry has no fix points and no monthly values. A query must throw even for
// a valid day, with 154 for the monthly resistance and 151 for the parameters tied to fix points.
TEST_F(LanduseInterpolationTest, EntriesWithoutFixPointsFailInsteadOfReadingOutside) {
  const LanduseTableEntry e;
  EXPECT_EQ(test::ThrownCode([&] { LAI(e, 100, 400); }), 151);
  EXPECT_TRUE(Logged("land use code 0 has no values of LAI at Julian-day fix points 1 to 0"));
  EXPECT_EQ(test::ThrownCode([&] { e.NFactorAtJulianDay(*log, 100, 0, 0); }), 151);
  EXPECT_EQ(test::ThrownCode([&] { e.RscAtJulianDay(*log, 100, 1, 1, 1, 400); }), 154);
  EXPECT_EQ(test::ThrownCode([&] { e.VegetationStopAtJulianDay(*log, 100, 1, 1, 1, 400); }), 151);
}

// These calls take no elevation, so the AltDep values given here have no effect: day 150 lies
// midway between the unshifted days 100 and 200.
TEST_F(LanduseInterpolationTest, NFactorUsesTheUnshiftedFixPoints) {
  const auto e = Entry("VariableDayCount", LaiKeys().Set("AltDep", "0 0.1 0.1 0").Set("n-factor", "1 2 3 4"));
  EXPECT_DOUBLE_EQ(e.NFactorAtJulianDay(*log, 150, 0, 0), 2.5);
  EXPECT_DOUBLE_EQ(e.NFactorAtDate(*log, 30, 5, 2023, 0, 0), 2.5);
  // Day 366 lies on the last fix point; day 0 between the last of the year before and day 1.
  EXPECT_DOUBLE_EQ(e.NFactorAtJulianDay(*log, 366, 0, 0), 4.0);
  EXPECT_DOUBLE_EQ(e.NFactorAtJulianDay(*log, 0, 0, 0), 4.0);
}

// The two keys name fix points by number, here 2 (day 100) and 3 (day 200). Without them both
// queries give 0 on the days tried. With them a query gives the day itself or -1: day 150, between
// two fix points, gives -1 for both. With no stop set, the start query also answers on the later
// fix points 200 and 366, while a stop at 3 makes it -1 there.
TEST_F(LanduseInterpolationTest, VegetationPeriodOfTheBalance) {
  const auto none = Entry("VariableDayCount", LaiKeys());
  for (int day : {0, 1, 100, 366}) {
    EXPECT_EQ(none.VegetationStartAtJulianDay(*log, day, 1, 1, 1, 400), 0.0);
    EXPECT_EQ(none.VegetationStopAtJulianDay(*log, day, 1, 1, 1, 400), 0.0);
  }
  const auto period =
      Entry("VariableDayCount",
            LaiKeys().Set("StartVegetationPeriodForBalance", "2").Set("StopVegetationPeriodForBalance", "3"));
  const auto open = Entry("VariableDayCount", LaiKeys().Set("StartVegetationPeriodForBalance", "2"));
  const struct {
    int day;
    double start, stop, openStart;
  } cases[] = {{1, -1, -1, -1}, {100, 100, -1, 100}, {150, -1, -1, -1}, {200, -1, 200, 200}, {366, -1, -1, 366}};
  for (const auto& c : cases) {
    EXPECT_EQ(period.VegetationStartAtJulianDay(*log, c.day, 1, 1, 1, 400), c.start) << c.day;
    EXPECT_EQ(period.VegetationStopAtJulianDay(*log, c.day, 1, 1, 1, 400), c.stop) << c.day;
    EXPECT_EQ(open.VegetationStartAtJulianDay(*log, c.day, 1, 1, 1, 400), c.openStart) << c.day;
  }
  EXPECT_EQ(period.VegetationStartAtDate(*log, 10, 4, 2023, 1, 400, 1, 1), 100.0);
  EXPECT_EQ(period.VegetationStopAtDate(*log, 19, 7, 2023, 1, 400, 1, 1), 200.0);
}

TEST_F(LanduseInterpolationTest, PerCellFixPoints) {
  // Method 5: fix point 2 is released by a forcing sum of 50; the interval began at 10.
  auto forced = Entry("DynamicPhenology_3", LaiKeys()
                                                .Set("LAI", "0 4 4 0")
                                                .Add({{"DP1_t1_dorm", "32"},
                                                      {"DP1_T_Bf", "5"},
                                                      {"JDReset_TStart", "300"},
                                                      {"maxStartJDforDP1", "140"},
                                                      {"ForcingThreshold", "0 50 0 0"}}));
  LayerStack cells(1, 5);
  // Element 0 is the forcing sum at which the current interval began; elements 1 to 4 are the
  // cell's fix-point days, with -1 for one not yet reached.
  cells.Set(1, 1, {10, 1, 120, -1, 0});
  LayerGrid forcing(1, 30.0);
  // The 4 is the number of fix points per cell, one less than the levels because of element 0.
  forced.SetMultipleStartTimesGrids(cells.List(), 4);
  forced.SetForcingSumGrids(forcing.List());
  // Progress follows the forcing sum and not the day: (30 - 10) / (50 - 10) is half way, so the
  // value is 2.
  EXPECT_DOUBLE_EQ(LAI(forced, 60, 400), 0.0 + 4.0 * (30 - 10) / (50 - 10));
  EXPECT_DOUBLE_EQ(LAI(forced, 150, 400), 4.0);  // on to the fix point not yet reached
  cells.Set(1, 1, {50, 1, 120, -1, 0});          // threshold equals the interval's start
  // The interval has no width, so the fraction would divide by zero; the value of the earlier fix
  // point is kept.
  EXPECT_DOUBLE_EQ(LAI(forced, 60, 400), 0.0);

  // Method 6: linear in the day between the cell's own fix points.
  auto own = Entry("DynamicPhenology_4", CommonKeys()
                                             .Add(StartKeys())
                                             .Set("LAI", "1 2 5 5")
                                             .Set("StartVegetationPeriodForBalance", "2")
                                             .Set("StopVegetationPeriodForBalance", "2")
                                             .Add({{"DP4_t0_dorm", "300"},
                                                   {"DP4_t1_dorm", "60"},
                                                   {"DP4_T0", "5"},
                                                   {"DP4_T1", "6"},
                                                   {"DP4_Par_a", "600"},
                                                   {"DP4_Par_b", "-50"},
                                                   {"DP4_T_xylstop", "8"},
                                                   {"DP4_t_xs1", "200"},
                                                   {"DP4_SPSLF", "3"}}));
  LayerStack ownCells(1, 5);
  ownCells.Set(1, 1, {0, 1, 130, 250, 366});
  own.SetMultipleStartTimesGrids(ownCells.List(), 4);
  // Day 190 is half way from 130 to 250, hence 2 + 3 * 60 / 120.
  EXPECT_DOUBLE_EQ(LAI(own, 190, 400), 3.5);
  EXPECT_EQ(own.VegetationStartAtJulianDay(*log, 140, 1, 1, 1, 400), -1.0);  // stop 2 ends it
  EXPECT_EQ(own.VegetationStopAtJulianDay(*log, 130, 1, 1, 1, 400), 130.0);
  EXPECT_EQ(own.VegetationStopAtJulianDay(*log, 131, 1, 1, 1, 400), -1.0);
  // With the stop removed, the same day 140 counts as vegetation because it lies after the cell's
  // start on day 130; day 100 does not.
  own.StopVegetationPeriodForBalance = 0;
  EXPECT_EQ(own.VegetationStartAtJulianDay(*log, 140, 1, 1, 1, 400), 140.0);
  EXPECT_EQ(own.VegetationStartAtJulianDay(*log, 100, 1, 1, 1, 400), -1.0);

  // Cells holding fewer fix points than the entry would be read beyond their arrays.
  own.SetMultipleStartTimesGrids(ownCells.List(), 3);
  EXPECT_EQ(test::ThrownCode([&] { LAI(own, 190, 400); }), 151);
}

// Cells of different elevation, start day and year, called from many threads at once,
// give exactly what one thread computes.
TEST_F(LanduseInterpolationTest, ConcurrentCallsGiveTheSerialResults) {
  constexpr int kSize = 24;
  // The elevations used below shift fix points 2 and 3 by -15 to +56 days, to 105 .. 176 and 185
  // .. 256, so they keep their order and stay inside the year.
  const auto shifted = Entry("VariableDayCount", CommonKeys()
                                                     .Set("JulDays", "30 120 200 330")
                                                     .Set("AltDep", "0 0.05 0.05 0")
                                                     .Set("LAI", "1 2 3 4")
                                                     .Set("n-factor", "1 2 3 4"));
  // The small factors are cut toward zero. At 1532 m the outer fix points move two days inward, to
  // 3 and 364; at 83 m the shift of 0.6 days vanishes, so neither leaves the year.
  auto dynamic = Entry("DynamicPhenology_1",
                       CommonKeys().Add(StartKeys()).Set("LAI", "1 2 5 5").Set("AltDep", "0.002 0 0 -0.002"));
  const auto monthly = Monthly();
  auto perCell = Entry("DynamicPhenology_3", LaiKeys().Add({{"DP1_t1_dorm", "32"},
                                                            {"DP1_T_Bf", "5"},
                                                            {"JDReset_TStart", "300"},
                                                            {"maxStartJDforDP1", "140"},
                                                            {"ForcingThreshold", "0 50 0 0"}}));
  LayerGrid start(kSize, -1.0);
  LayerGrid forcing(kSize, 0.0);
  LayerStack cells(kSize, 5);
  for (int r = 1; r <= kSize; ++r) {
    for (int c = 1; c <= kSize; ++c) {
      // Every third diagonal has not started. The other starts run from day 64 to 156, so the fix
      // point 60 days later falls on day 216 at the latest.
      start.At(r, c) = (r + c) % 3 == 0 ? -1.0 : 60.0 + 4 * r;
      // The sums reach at most 48 and so stay below the threshold of 50.
      forcing.At(r, c) = 2.0 * c;
      cells.Set(r, c, {5.0, 1.0, 90.0 + r + c, c % 2 ? -1.0 : 250.0, 0.0});
    }
  }
  dynamic.SetPhenoStartGrids(start.List());
  perCell.SetMultipleStartTimesGrids(cells.List(), 4);
  perCell.SetForcingSumGrids(forcing.List());

  // Computes a fixed sequence of values for one cell, so two runs can be compared element by
  // element. It only reads the shared entries and grids and keeps its results in a local vector.
  // Cell 0 is (1, 1), cell 25 is (2, 2).
  auto cellValues = [&](int cell) {
    const int r = cell / kSize + 1;
    const int c = cell % kSize + 1;
    const double elevation = 20.0 + 60.0 * r + 3.0 * c;  // 83 .. 1532 m
    const int year = 2020 + cell % 4;
    std::vector<double> v;
    for (int day = 1; day <= 366; day += 7) {
      v.push_back(shifted.LAIAtJulianDay(*log, day, 1, r, c, elevation));
      v.push_back(shifted.VegetationStartAtJulianDay(*log, day, 1, r, c, elevation));
      v.push_back(shifted.NFactorAtJulianDay(*log, day, 0, 0));
      v.push_back(dynamic.LAIAtJulianDay(*log, day, 1, r, c, elevation));
      v.push_back(dynamic.RootDepthAtJulianDay(*log, day, 1, r, c, elevation));
      v.push_back(monthly.RscAtJulianDay(*log, day, 1, r, c, elevation));
      v.push_back(perCell.LAIAtJulianDay(*log, day, 1, r, c, elevation));
    }
    for (int month = 1; month <= 12; ++month) {
      // Days 14 and 15 lie on either side of the point where the monthly interpolation changes its
      // pair of months.
      for (int day : {1, 14, 15, 28}) {
        v.push_back(monthly.RscAtDate(*log, day, month, year, 1, elevation, r, c));
        v.push_back(shifted.AlbedoAtDate(*log, day, month, year, 1, elevation, r, c));
        v.push_back(dynamic.VCFAtDate(*log, day, month, year, 1, elevation, r, c));
      }
    }
    return v;
  };

  constexpr int kCells = kSize * kSize;
  std::vector<std::vector<double>> serial(kCells);
  for (int cell = 0; cell < kCells; ++cell) serial[cell] = cellValues(cell);
  // Sized before the loop, so each iteration assigns only its own element and no lock is needed.
  // The loop runs backwards and hands out single cells, so the order of calls differs from the
  // serial run.
  std::vector<std::vector<double>> parallel(kCells);
#pragma omp parallel for num_threads(8) schedule(dynamic, 1)
  for (int cell = kCells - 1; cell >= 0; --cell) parallel[cell] = cellValues(cell);
  // Exact equality is intended: the same arithmetic on the same input must not depend on what
  // other threads do.
  for (int cell = 0; cell < kCells; ++cell) ASSERT_EQ(parallel[cell], serial[cell]) << "cell " << cell;
  // Elevations differ enough to give different values.
  EXPECT_NE(serial.front(), serial.back());
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

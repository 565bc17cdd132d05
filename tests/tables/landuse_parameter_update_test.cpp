/*
 * Drives the daily update of the land-use grids over small test domains and checks grid cells, log
 * text and thrown codes. A test makes the domain, fills a table with UseTable(), sets the grids up
 * with Generate() and then calls Step(), which hands the update one day of 2001. Cells that the
 * set-up must already see are changed before Generate(), values meant for the update alone after
 * it. The owner's stored date, the grids and the update object live as long as the test, so later
 * steps build on earlier ones.
 */
#include "tables/landuse_parameter_update.h"

#include <gtest/gtest.h>

#include <vector>

#include "tables/landuse_grid_fixture.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::CommonKeys;
using test::KeyList;
using test::StartKeys;

// Days 100 and 200 bracket the day 150 used in several tests, which lies halfway between them: the
// leaf area index is then 0 + 4 * 50 / 100 = 2.
KeyList PlainKeys() { return CommonKeys().Set("JulDays", "1 100 200 366").Set("LAI", "0 0 4 4"); }

struct Date {
  int day, month;
};

// Day and month of a day of 2001.
Date DateOf(int dayOfYear) {
  static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The argument must lie in 1 .. 365, as the month table ends with December. Day 150 loses 31,
  // 28, 31 and 30 and ends as day 30 of month 5.
  int month = 1;
  while (dayOfYear > lengths[month - 1]) dayOfYear -= lengths[month++ - 1];
  return {dayOfYear, month};
}

class LanduseParameterUpdateTest : public test::LanduseGridFixture {
 protected:
  // One step of `minutes` ending at `hour` of the day of 2001.
  void Step(int dayOfYear, int hour = 24, int minutes = 1440) {
    const Date d = DateOf(dayOfYear);
    // The callback records the index it is handed, so a test can see how often the update called
    // it and with what.
    update.Run(owner(), table, landuse, elevation, grids, hour, d.day, d.month, 2001, minutes,
               [this](int index) { periodicIndices.push_back(index); });
  }
  int Occurrences(const std::string& text) const {
    int count = 0;
    const std::string all = Console();
    // The search resumes one character behind the last hit, on a single copy of the log text, so
    // positions stay valid while counting.
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }

  LanduseParameterUpdate update;
  std::vector<int> periodicIndices;
};

// Hour plus shift need not hit 24 exactly: 23 + 1.5 = 24.5 ends the day, 22 + 1.5 = 23.5 does not.
// The second half of the test sends the same rule through Run().
TEST_F(LanduseParameterUpdateTest, TheDayEndsWhenHourAndShiftMake24) {
  const struct {
    int hour;
    double shift;
    bool end;
  } cases[] = {{24, 0, true}, {23, 0, false}, {23, 1, true}, {23, 1.5, true}, {22, 1.5, false}, {24, 0.5, true}};
  for (const auto& c : cases) EXPECT_EQ(LanduseParameterUpdate::IsEndOfDay(c.hour, c.shift), c.end) << c.hour;

  MakeDomain(2, 2);
  UseTable({Entry("VariableDayCount", PlainKeys())});
  Generate();
  owner().stepEndShift = 1;
  Step(150, 22, 60);
  // 22 + 1 = 23 is not the end of the day, so neither the stored date nor the leaf area index has
  // moved.
  EXPECT_EQ(owner().currentDay, 0);
  EXPECT_EQ(grids.leafAreaIndex[1][1][1], 0.0);
  Step(150, 23, 60);
  EXPECT_EQ(owner().currentDay, 30);
  EXPECT_EQ(owner().currentMonth, 5);
  // The stored hour is the step's own 23, not the shifted 24.
  EXPECT_EQ(owner().currentHour, 23);
  EXPECT_DOUBLE_EQ(grids.leafAreaIndex[1][1][1], 2.0);
}

TEST_F(LanduseParameterUpdateTest, ValuesFromElsewhereKeepTheirValueButNotBeyondTheLimits) {
  MakeDomain(2, 2);
  // Leaf area index and roughness length are not computed from the table.
  UseTable({Entry("VariableDayCount", PlainKeys().Set("useInternalParameters", "01101111"))});
  Generate();
  // These handles refer to the cells of the grids themselves: what is written here is what the
  // update meets, and its corrections are read back through the same names.
  GridMatrix lai = grids.leafAreaIndex[1];
  GridMatrix z0 = grids.roughnessLength[1];
  lai[1][1] = -1.0;
  lai[1][2] = 3.5;
  z0[1][1] = 0.0;
  z0[1][2] = 0.005;  // the daily limit only replaces values not above 0
  // An impossible coverage as a marker: its switch is on, so the update must replace it and not
  // merely limit it.
  grids.vegetationCoverage[1][2][2] = 7.0;
  Step(150);
  EXPECT_EQ(lai[1][1], 0.0);
  EXPECT_EQ(lai[1][2], 3.5);
  EXPECT_EQ(z0[1][1], 0.01);
  EXPECT_EQ(z0[1][2], 0.005);
  // Computed from the table: 0.6 + 0.1 * 50 / 100.
  EXPECT_DOUBLE_EQ(grids.vegetationCoverage[1][2][2], 0.65);
  EXPECT_DOUBLE_EQ(grids.rootDepth[1][1][1], 0.35);
}

TEST_F(LanduseParameterUpdateTest, ALayerWithoutLandUseGetsNodataWhileTheOtherIsComputed) {
  MakeDomain(2, 2, 2);
  // Set before Generate(), so that the set-up as well as the update meets a cell without land use
  // in layer 2.
  landuse[2][1][2] = kNodata;
  UseTable({Entry("VariableDayCount", PlainKeys())});
  Generate();
  Step(150);
  for (LayerGridList* list :
       {&grids.rootDepth, &grids.leafAreaIndex, &grids.vegetationCoverage, &grids.interceptionResistance,
        &grids.canopyResistance, &grids.roughnessLength, &grids.vegetationStart, &grids.vegetationStop}) {
    EXPECT_EQ((*list)[2][1][2], kNodata);
  }
  EXPECT_DOUBLE_EQ(grids.leafAreaIndex[1][1][2], 2.0);
  EXPECT_DOUBLE_EQ(grids.leafAreaIndex[2][1][1], 2.0);
  // The albedo has no layers. The gap in layer 2 therefore must not wipe out the value this cell
  // gets from layer 1.
  EXPECT_DOUBLE_EQ(albedo[1][2], 0.2);
}

TEST_F(LanduseParameterUpdateTest, UpdateIntoTheCallersGridsIsTheSameUpdate) {
  MakeDomain(2, 2, 2);
  landuse[2][1][2] = kNodata;
  // Leaf area index from elsewhere: a negative value still becomes 0.
  UseTable({Entry("VariableDayCount", PlainKeys().Set("useInternalParameters", "01101111"))});
  Generate();
  LayerGridList root, lai, vcf, z0;
  int n = 0;
  // The targets start at -1, so a cell that was never written shows up. For the leaf area index,
  // which is not computed here, the -1 is also the negative value to be limited. The running
  // number gives every grid its own label.
  for (LayerGridList* list : {&root, &lai, &vcf, &z0}) {
    // Layers count from 1, which is why the loop below fills grids[1] and grids[2].
    list->Resize(2);
    for (int k = 1; k <= 2; ++k)
      list->grids[static_cast<std::size_t>(k)] = AddGrid("target" + std::to_string(++n), -1.0);
  }
  // A marker in the model's own grid: it survives if the update writes the root depth to the
  // caller's grid instead.
  grids.rootDepth[1][1][1] = 99.0;
  update.RunForGrids(owner(), table, landuse, elevation, grids, root, lai, vcf, z0, 24, 30, 5, 2001, 1440);
  EXPECT_EQ(grids.rootDepth[1][1][1], 99.0);  // the own grid is not touched
  // The own update on the own grids, for comparison.
  LanduseParameterUpdate own;
  // A second update object does the comparison, so nothing the first one may have kept from its
  // run can influence it.
  own.Run(owner(), table, landuse, elevation, grids, 24, 30, 5, 2001, 1440);
  for (int k = 1; k <= 2; ++k) {
    for (int r = 1; r <= 2; ++r) {
      for (int c = 1; c <= 2; ++c) {
        // Exact comparison is meant, as both runs do the same arithmetic, and it covers the nodata
        // cell too. The leaf area index is left out: with its switch off it depends on what each
        // grid held before.
        EXPECT_EQ(root[k][r][c], grids.rootDepth[k][r][c]) << k << r << c;
        EXPECT_EQ(vcf[k][r][c], grids.vegetationCoverage[k][r][c]) << k << r << c;
        EXPECT_EQ(z0[k][r][c], grids.roughnessLength[k][r][c]) << k << r << c;
      }
    }
  }
  EXPECT_DOUBLE_EQ(root[1][1][1], 0.35);  // 0.3 + 0.1 x 50 / 100 on day 150
  EXPECT_DOUBLE_EQ(vcf[1][2][2], 0.65);
  EXPECT_EQ(lai[1][1][1], 0.0);  // not from the table, but limited
  EXPECT_EQ(root[2][1][2], kNodata);
  EXPECT_EQ(lai[2][1][2], kNodata);
  // Inside a parallel region the update writes no information entry.
  owner().SetLogInterval(1);
#pragma omp parallel num_threads(2)
  {
#pragma omp single
    // One thread of the team makes the call while the region is still parallel.
    update.RunForGrids(owner(), table, landuse, elevation, grids, root, lai, vcf, z0, 24, 31, 5, 2001, 1440);
  }
  EXPECT_FALSE(Logged("31.5.2001")) << Console();
  // The call outside the region uses the following day, so its entry cannot be confused with the
  // one that had to be absent.
  update.RunForGrids(owner(), table, landuse, elevation, grids, root, lai, vcf, z0, 24, 1, 6, 2001, 1440);
  EXPECT_TRUE(Logged("   actual parameters 1.6.2001 24. h\n")) << Console();
}

TEST_F(LanduseParameterUpdateTest, SevenDayMeanTemperature) {
  MakeDomain(2, 2);
  // Dynamic phenology looks this grid up by its label, so it has to exist before the first step.
  GridMatrix temperature = AddGrid("temperature", 0.0);
  UseTable({Entry("DynamicPhenology_1", CommonKeys().Add(StartKeys()))});
  Generate();
  auto setTemperature = [&](double t) {
    for (int r = 1; r <= 2; ++r)
      for (int c = 1; c <= 2; ++c) temperature[r][c] = t;
  };
  // Two half-day steps: the daily mean of 10 and 20 is 15.
  setTemperature(10.0);
  Step(1, 12, 720);
  // A step adds its share of the day: 10 * 720 / 1440 = 5.
  EXPECT_DOUBLE_EQ(grids.temperatureAverage[1][1], 5.0);
  setTemperature(20.0);
  Step(1, 24, 720);
  EXPECT_DOUBLE_EQ(grids.temperatureMovingAverage[1][1], 15.0);
  // The sum for the running day starts again at 0 once the day has been closed.
  EXPECT_EQ(grids.temperatureAverage[1][1], 0.0);
  // Then the daily means 2 .. 8.
  const double expected[] = {0, 0, 17.0 / 2, 20.0 / 3, 24.0 / 4, 29.0 / 5, 35.0 / 6, 42.0 / 7, 35.0 / 7};
  // The array is indexed by the day, so its first two places are fillers. Until seven days are
  // known the sum is divided by the days so far: day 2 gives (15 + 2) / 2, day 7 gives (15 + 2 +
  // ... + 7) / 7 = 42 / 7.
  for (int day = 2; day <= 8; ++day) {
    setTemperature(day);
    Step(day);
    EXPECT_DOUBLE_EQ(grids.temperatureMovingAverage[2][2], expected[day]) << day;
  }
  EXPECT_EQ(update.MovingAverageDays(), 7);
  // Day 8 drops the first day's 15: (2 + ... + 8) / 7.
  EXPECT_DOUBLE_EQ(grids.temperatureMovingAverage[1][2], 5.0);
  // Nine steps ran, but the first half of day 1 closed no day, which leaves eight calls, all with
  // the index of the moving average grid.
  EXPECT_EQ(periodicIndices, std::vector<int>(8, grids.temperatureMovingAverageIndex));
}

TEST_F(LanduseParameterUpdateTest, VegetationPeriodOfTheBalanceAndTheTableWideDays) {
  MakeDomain(1, 2);
  // The land-use grid holds the position in the table, so this cell uses the second entry, the one
  // without start and stop fix points.
  landuse[1][1][2] = 2;
  UseTable({Entry("VariableDayCount",
                  PlainKeys().Set("StartVegetationPeriodForBalance", "2").Set("StopVegetationPeriodForBalance", "3")),
            Entry("VariableDayCount", PlainKeys(), 12)});
  Generate();
  // The duration is counted up step by step, so the whole year has to be run and no day may be
  // skipped.
  for (int day = 1; day <= 365; ++day) {
    Step(day);
    if (day == 1) {
      EXPECT_EQ(gridTable[1].vegetationReset, 1);
      EXPECT_EQ(gridTable[owner().FindGrid("VegetationDuration1")].vegetationReset, 1);
      EXPECT_EQ(gridTable[1].vegetationWrite, 0);
    }
  }
  // The loop ended with day 365, and the write flag that was still 0 on day 1 is now up.
  EXPECT_EQ(gridTable[2].vegetationWrite, 1);
  // From fix point 2 (day 100) to fix point 3 (day 200): the steps of days 100 .. 199.
  EXPECT_EQ(grids.vegetationStart[1][1][1], 100);
  EXPECT_EQ(grids.vegetationStop[1][1][1], 200);
  EXPECT_EQ(grids.vegetationDuration[1][1][1], 100);
  // Without start and stop fix points every step counts.
  EXPECT_EQ(grids.vegetationStart[1][1][2], 0);
  EXPECT_EQ(grids.vegetationStop[1][1][2], 0);
  EXPECT_EQ(grids.vegetationDuration[1][1][2], 365);
}

TEST_F(LanduseParameterUpdateTest, TemperatureIsNeededOnlyForDynamicPhenology) {
  MakeDomain(1, 1);
  UseTable({Entry("VariableDayCount", PlainKeys())});
  Generate();
  EXPECT_NO_THROW(Step(10));
  // The grids of the first table are released before the next table sets up its own.
  grids.Release(owner(), table);

  UseTable({Entry("DynamicPhenology_1", CommonKeys().Add(StartKeys()))});
  Generate();
  // The missing grid is noticed by the step, not by the set-up, which has just passed.
  EXPECT_EQ(test::ThrownCode([&] { Step(10); }), 33);
  EXPECT_TRUE(
      Logged("could not find grid with label \"temperature\". \nThis grid must be present (either by "
             "interpolating or by reading or as standard grid) for using dynamic phenology\n"))
      << Console();
}

TEST_F(LanduseParameterUpdateTest, InformationEntryOfTheDay) {
  MakeDomain(1, 1);
  UseTable({Entry("VariableDayCount", PlainKeys())});
  Generate();
  owner().SetLogInterval(1);
  // Day 64 is 5 March: 31 + 28 = 59 days lie before it.
  Step(64);
  EXPECT_TRUE(Logged("   actual parameters 5.3.2001 24. h\n")) << Console();
  // Another interval: the hour of the stored date (the previous step's) decides.
  owner().SetLogInterval(6);
  // The step before stored its own hour 24, so the hour is put in by hand. 18 is a multiple of 6,
  // and the entry appears.
  owner().currentHour = 18;
  Step(65);
  EXPECT_TRUE(Logged("   actual parameters 6.3.2001 24. h (time of meteo data)\n")) << Console();
  owner().currentHour = 19;
  Step(66);
  EXPECT_FALSE(Logged("7.3.2001")) << Console();
  // With a step-end shift of 1 h the day ends at hour 23 and the shifted hour decides:
  // 17 + 1 is a multiple of 6, 18 + 1 is not.
  owner().stepEndShift = 1;
  owner().currentHour = 17;
  Step(67, 23, 60);
  EXPECT_TRUE(Logged("   actual parameters 8.3.2001 23. h (time of meteo data)\n")) << Console();
  owner().currentHour = 18;
  Step(68, 23, 60);
  EXPECT_FALSE(Logged("9.3.2001")) << Console();
}

TEST_F(LanduseParameterUpdateTest, ACellThatCannotBeComputedStopsTheRunWithOneEntry) {
  MakeDomain(3, 3);
  // Fix point 3 moves 0.1 days per metre above 400 m: at 1070 m to day 367.
  UseTable({Entry("VariableDayCount", PlainKeys().Set("JulDays", "1 100 300 366").Set("AltDep", "0 0 0.1 0"))});
  Generate();
  // Raised after the set-up, so Generate() passes and the step fails: 300 + 0.1 * (1070 - 400) =
  // 367 lies beyond 366.
  elevation[2][3] = 1070;
  // A marker that has to be gone afterwards, which proves that this cell was computed although the
  // run stopped.
  grids.rootDepth[1][1][1] = 9.0;
  EXPECT_EQ(test::ThrownCode([&] { Step(150); }), 152);
  EXPECT_EQ(Occurrences("altitude correction resulted in a Julian day of 367 for fix point 3"), 1) << Console();
  // The cells before it carry the day's values: 0.3 + 0.1 * 50 / 200.
  EXPECT_DOUBLE_EQ(grids.rootDepth[1][1][1], 0.325);
  // The same cell fails the set-up, where the root depth comes first and names the cell.
  grids.Release(owner(), table);
  // The set-up computes day 1, yet the moved fix point stops it as well, and the log then names
  // day 1.
  EXPECT_EQ(test::ThrownCode([&] { Generate(); }), 152);
  EXPECT_TRUE(Logged("Coordinates: i=2, j=3\nLayer=1\nAltitude=1070m\nJulday=1\nLanduse Code=11\n")) << Console();
}

TEST_F(LanduseParameterUpdateTest, Method4LeavesTheStartRuleOfMethod3WhenItsChillingBegins) {
  MakeDomain(2, 2);
  GridMatrix temperature = AddGrid("temperature", 3.0);  // optimal chilling, no forcing
  (void)temperature;
  UseTable({Entry("DynamicPhenology_2", CommonKeys()
                                            .Add(StartKeys())
                                            .Add({{"DP2_t0_dorm", "280"},
                                                  {"DP2_t1_dorm", "40"},
                                                  {"DP2_T_Bf", "5"},
                                                  {"DP2_T_Bc", "3"},
                                                  {"DP2_Par_a", "200"},
                                                  {"DP2_Par_b", "-0.01"}}))});
  Generate();
  EXPECT_TRUE(table[1].UseDP1StartRule);
  // Day 279 is the last before DP2_t0_dorm = 280: no chilling yet, and the start rule stays on.
  Step(279);
  EXPECT_TRUE(table[1].UseDP1StartRule);
  EXPECT_EQ(grids.chillingSum[1][1][1], 0.0);
  Step(280);
  EXPECT_FALSE(table[1].UseDP1StartRule);
  // The flag belongs to the table entry and is shared by its cells. Switching it off must not cost
  // any of the four cells its first chilling day.
  for (int r = 1; r <= 2; ++r)
    for (int c = 1; c <= 2; ++c) EXPECT_DOUBLE_EQ(grids.chillingSum[1][r][c], 1.0) << r << "," << c;
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

#include "tables/dynamic_phenology.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// The state of one cell and layer, with room for six fix points.
struct CellState {
  double forcingSum = 0, start = -1, chillingSum = 0, threshold = 0, leafFall = 0, coldDays = 0;
  std::array<double, 7> f{};
  PhenologyCell Cell(bool withFixPoints = true) {
    return {&forcingSum, &start, &chillingSum, &threshold, withFixPoints ? f.data() : nullptr, &leafFall, &coldDays};
  }
};

LanduseTableEntry Dynamic(int method, std::vector<int> julDays) {
  LanduseTableEntry e;
  e.method = method;
  e.FixPointCount = static_cast<int>(julDays.size());
  e.JulDays.assign(1, julDays.back() - 366);
  e.JulDays.insert(e.JulDays.end(), julDays.begin(), julDays.end());
  return e;
}

// Runs the days first .. last (wrapping after 365) with the temperature of each day.
void RunDays(
    const LanduseTableEntry& e, CellState& s, int first, int last, const std::function<double(int)>& T,
    const std::function<double(int)>& sevenDayMean = [](int) { return 0.0; }, bool withFixPoints = true) {
  for (int d = first;; d = d % 365 + 1) {
    AdvancePhenologyCell(e, d, T(d), sevenDayMean(d), 0.0, s.Cell(withFixPoints));
    if (d == last) break;
  }
}

TEST(DynamicPhenologyUnits, ForcingChillingAndDrynessStress) {
  EXPECT_EQ(ForcingUnit(5.5, 5.5), 0.0);
  EXPECT_EQ(ForcingUnit(-3.0, 5.5), 0.0);
  EXPECT_DOUBLE_EQ(ForcingUnit(5.5 + 18.4, 5.5), 14.2);
  // A logistic curve: symmetric about its midpoint, 28.4 at most.
  for (double x : {0.5, 3.0, 10.0}) {
    EXPECT_NEAR(ForcingUnit(23.9 + x, 5.5) + ForcingUnit(23.9 - x, 5.5), 28.4, 1e-12) << x;
  }
  EXPECT_LT(ForcingUnit(200.0, 0.0), 28.4);

  const struct {
    double T, unit;
  } chilling[] = {{3.0, 1.0}, {-3.4, 0.0}, {-5.0, 0.0}, {12.0, 0.0}, {20.0, 0.0}, {-0.2, 0.5}, {7.5, 0.5}};
  for (const auto& c : chilling) EXPECT_DOUBLE_EQ(ChillingUnit(c.T, 3.0, -3.4, 12.0), c.unit) << c.T;

  const struct {
    double theta, hReduDry, stress;
  } dryness[] = {{10, 50, 0.0}, {50, 50, 0.0}, {100, 50, 0.5}, {250, 50, 2.0}, {400, 150, 0.0}, {400, 200, 0.0}};
  for (const auto& c : dryness) EXPECT_DOUBLE_EQ(DrynessStress(c.theta, c.hReduDry), c.stress) << c.theta;
}

TEST(DynamicPhenologyRules, StartByForcingAndItsReset) {
  auto e = Dynamic(3, {1, -1, 60, 366});
  e.FStar = 150;
  e.DP1_t1_dorm = 32;
  e.DP1_T_Bf = 5.5;
  e.JDReset_TStart = 300;
  // 14.2 units a day from day 32: 142 after ten days, 156.2 after eleven.
  CellState s;
  RunDays(e, s, 1, 41, [](int) { return 23.9; });
  EXPECT_NEAR(s.forcingSum, 142.0, 1e-9);
  EXPECT_EQ(s.start, -1);
  RunDays(e, s, 42, 42, [](int) { return 23.9; });
  EXPECT_EQ(s.start, 42);
  RunDays(e, s, 43, 299, [](int) { return 23.9; });
  EXPECT_NEAR(s.forcingSum, 156.2, 1e-9);  // nothing added once started
  s.leafFall = 250;
  RunDays(e, s, 300, 300, [](int) { return 23.9; });
  EXPECT_EQ(s.forcingSum, 0.0);
  EXPECT_EQ(s.start, -1);
  EXPECT_EQ(s.leafFall, 0.0);

  // Half again as many units under full dryness stress with the weight 0.5: 21.3 a day.
  e.StressFactorDynPhen = 0.5;
  CellState dry;
  for (int d = 1; d <= 40 && dry.start < 0; ++d) AdvancePhenologyCell(e, d, 23.9, 0, 1.0, dry.Cell());
  EXPECT_EQ(dry.start, 39);
  EXPECT_NEAR(dry.forcingSum, 8 * 21.3, 1e-9);
}

TEST(DynamicPhenologyRules, ForcingEqualToTheThresholdDoesNotStartTheVegetation) {
  // The sum must pass F*, not only reach it: F* is set to exactly the sum of ten days.
  auto e = Dynamic(3, {1, -1, 60, 366});
  e.DP1_t1_dorm = 32;
  e.DP1_T_Bf = 5.5;
  e.JDReset_TStart = 300;
  double tenDays = 0;
  for (int d = 0; d < 10; ++d) tenDays += ForcingUnit(23.9, 5.5);
  e.FStar = tenDays;
  CellState s;
  RunDays(e, s, 1, 41, [](int) { return 23.9; });
  EXPECT_EQ(s.forcingSum, e.FStar);
  EXPECT_EQ(s.start, -1);
  RunDays(e, s, 42, 42, [](int) { return 23.9; });
  EXPECT_EQ(s.start, 42);
}

TEST(DynamicPhenologyRules, ChillingSetsTheForcingThresholdOfMethod4) {
  auto e = Dynamic(4, {1, -1, 60, 366});
  e.FStar = 1e9;  // not used by the rule of method 4
  e.DP2_t0_dorm = 280;
  e.DP2_t1_dorm = 40;
  e.DP2_T_Bc = 3.0;
  e.DP2_Offset_1 = -3.4;
  e.DP2_Offset_2 = 12.0;
  e.DP2_T_Bf = 5.0;
  e.DP2_Par_a = 200;
  e.DP2_Par_b = -0.01;
  e.JDReset_TStart = 270;
  CellState s;
  s.chillingSum = 77;  // cleared the day before the chilling period
  // Optimal chilling (one unit a day) from day 280 to day 39: 86 + 39 days.
  auto T = [](int d) { return d >= 40 && d < 279 ? 23.4 : 3.0; };
  RunDays(e, s, 279, 39, T);
  EXPECT_DOUBLE_EQ(s.chillingSum, 125.0);
  EXPECT_DOUBLE_EQ(s.threshold, 200 * std::exp(-1.25));  // 57.3
  EXPECT_EQ(s.forcingSum, 0.0);
  // 14.2 units a day from day 40: the fifth day passes 57.3.
  RunDays(e, s, 40, 43, T);
  EXPECT_EQ(s.start, -1);
  RunDays(e, s, 44, 44, T);
  EXPECT_EQ(s.start, 44);
  EXPECT_DOUBLE_EQ(s.chillingSum, 125.0);  // no chilling between the two periods

  // While the entry still finds its start by the rule of method 3, F* counts.
  e.UseDP1StartRule = true;
  e.FStar = 30;
  e.DP1_t1_dorm = 40;
  e.DP1_T_Bf = 5.5;
  CellState early;
  RunDays(e, early, 30, 45, [](int) { return 23.9; });
  EXPECT_EQ(early.start, 42);
  EXPECT_EQ(early.chillingSum, 0.0);
}

TEST(DynamicPhenologyRules, Method5ReleasesFixPointsByForcingOrOnTheirDay) {
  auto e = Dynamic(5, {1, 100, 200, 366});
  e.ForcingThreshold = {-1, -1, 50, 100, -1};
  e.DP1_T_Bf = 5.0;
  const std::array<double, 7> fresh{0, 1, -1, -1, 366, 0, 0};
  // Ten degree days a day: 50 on day 6, 100 on day 11.
  CellState warm;
  warm.f = fresh;
  RunDays(e, warm, 2, 5, [](int) { return 15.0; });
  EXPECT_EQ(warm.f[2], -1);
  RunDays(e, warm, 6, 6, [](int) { return 15.0; });
  EXPECT_EQ(warm.f[2], 6);
  EXPECT_EQ(warm.f[0], 50);
  RunDays(e, warm, 7, 11, [](int) { return 15.0; });
  EXPECT_EQ(warm.f[3], 11);
  EXPECT_EQ(warm.f[0], 100);

  // Without forcing the fix points come on their own days.
  CellState cold;
  cold.f = fresh;
  RunDays(e, cold, 2, 99, [](int) { return 5.0; });
  EXPECT_EQ(cold.f[2], -1);
  RunDays(e, cold, 100, 100, [](int) { return 5.0; });
  EXPECT_EQ(cold.f[2], 100);
  RunDays(e, cold, 101, 200, [](int) { return 5.0; });
  EXPECT_EQ(cold.f[3], 200);
  EXPECT_EQ(cold.f[0], 100);

  // Day 1 starts the year afresh.
  RunDays(e, warm, 12, 1, [](int) { return 15.0; });
  EXPECT_EQ(warm.f, fresh);
  EXPECT_EQ(warm.forcingSum, 0.0);
}

LanduseTableEntry Method6() {
  auto e = Dynamic(6, {1, -1, 60, 280, 366});
  e.DP4_t0_dorm = 300;
  e.DP4_t1_dorm = 30;
  e.DP4_T0 = 5;
  e.DP4_T1 = 0;
  e.DP4_Par_a = 500;
  e.DP4_Par_b = -50;
  e.DP4_T_xylstop = 10;
  e.DP4_t_xs1 = 200;
  e.DP4_SPSLF = 4;
  e.JDReset_TStart = 298;
  return e;
}

TEST(DynamicPhenologyRules, Method6CountsChillingDaysAndPlacesTheStart) {
  const auto e = Method6();
  CellState s;
  s.f = {0, 1, -1, 60, 280, 366, 0};
  s.chillingSum = 40;
  s.threshold = 7;
  auto T = [](int d) { return d >= 30 && d < 299 ? 10.0 : -2.0; };
  // Chilling days from 300 to 29 (66 + 29), counted on while the start is not reached.
  RunDays(e, s, 299, 29, T);
  EXPECT_DOUBLE_EQ(s.chillingSum, 95.0);
  EXPECT_DOUBLE_EQ(s.threshold, 500 - 50 * std::log(95.0));  // 272.3
  // Ten units a day from day 30: 280 on day 57.
  RunDays(e, s, 30, 56, T);
  EXPECT_EQ(s.start, -1);
  RunDays(e, s, 57, 57, T);
  EXPECT_EQ(s.start, 57);
  EXPECT_EQ(s.f[2], 57);
  EXPECT_EQ(s.f[3], 57 + 60);
}

TEST(DynamicPhenologyRules, Method6EndsTheGrowthPeriod) {
  const auto e = Method6();
  struct Case {
    const char* name;
    std::function<double(int)> sevenDayMean;
    int leafFall;
  };
  const Case cases[] = {
      // The fifth consecutive day below 10 after day 200.
      {"cold", [](int d) { return d >= 210 ? 8.0 : 12.0; }, 214},
      // A warm day restarts the count.
      {"interrupted", [](int d) { return d >= 210 && d != 213 ? 8.0 : 12.0; }, 218},
      // Never cold: the fix point's own day.
      {"warm", [](int) { return 12.0; }, 280},
  };
  for (const Case& c : cases) {
    CellState s;
    s.start = 120;
    s.f = {0, 1, 120, 180, 280, 366, 0};
    RunDays(
        e, s, 190, 297, [](int) { return 15.0; }, c.sevenDayMean);
    EXPECT_EQ(s.leafFall, c.leafFall) << c.name;
    EXPECT_EQ(s.f[4], c.leafFall) << c.name;
    EXPECT_EQ(s.f[5], 366 + c.leafFall - 280) << c.name;  // moved along
    EXPECT_EQ(s.f[3], 180) << c.name;
  }
  // Fix points before the moved one that lie after it are pulled back to the day before.
  CellState late;
  late.start = 120;
  late.f = {0, 1, 120, 250, 280, 366, 0};
  RunDays(
      e, late, 200, 214, [](int) { return 15.0; }, [](int d) { return d >= 210 ? 8.0 : 12.0; });
  EXPECT_EQ(late.f[3], 213);
  EXPECT_EQ(late.f[2], 120);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

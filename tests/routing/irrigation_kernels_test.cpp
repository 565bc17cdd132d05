// The irrigation cell rules and the sharing of river water, against hand-computed amounts.
#include "routing/irrigation_kernels.h"

#include <gtest/gtest.h>

#include <vector>

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

IrrigationTableEntry Entry(int method, int origin, double minRatio = 0.6) {
  IrrigationTableEntry e;
  e.method = method;
  e.origin = origin;
  e.minETRtoETP = minRatio;
  e.months.assign(1, 0);
  e.days.assign(1, 0);
  e.amounts.assign(1, 0.0);
  return e;
}

TEST(IrrigationCellRules, SoilMoistureMethodRefillsToTheUpperLimit) {
  const IrrigationTableEntry e = Entry(3, kFromSurfaceWater);
  IrrigationCellInput in{0.2, 0.25, 0.35, 1.0, 0.5, 0.0, 0.0};
  // (0.35 - 0.2) * 0.5 m * 1000 = 75 mm on a daily step; the next day, still dry, it stays.
  const double first = IrrigationCellAmount(&e, in, 1440, 5, 1);
  EXPECT_DOUBLE_EQ(first, 75.0);
  in.previous = first;
  in.sb1 = 0.21;
  EXPECT_DOUBLE_EQ(IrrigationCellAmount(&e, in, 1440, 5, 2), 75.0);
  // Wet again above the lower limit: a daily step stops at once.
  in.sb1 = 0.3;
  EXPECT_EQ(IrrigationCellAmount(&e, in, 1440, 5, 3), 0.0);
  // An hourly step refills over the hour: 75 / 24.
  in = IrrigationCellInput{0.2, 0.25, 0.35, 1.0, 0.5, 0.0, 0.0};
  EXPECT_DOUBLE_EQ(IrrigationCellAmount(&e, in, 60, 5, 1), 75.0 / 24);
}

TEST(IrrigationCellRules, RatioMethodKeepsAnHourlyAmountUntilTheSoilIsWet) {
  const IrrigationTableEntry e = Entry(4, kFromSurfaceWater, 0.6);
  IrrigationCellInput in{0.2, 0.25, 0.35, 0.4, 0.5, 0.0, 0.0};
  const double first = IrrigationCellAmount(&e, in, 60, 7, 1);
  EXPECT_DOUBLE_EQ(first, 75.0 / 24);
  // The ratio is back above the minimum, the soil still below its upper limit: it goes on.
  in.previous = first;
  in.etr2etp = 0.9;
  in.sb1 = 0.3;
  EXPECT_EQ(IrrigationCellAmount(&e, in, 60, 7, 1), first);
  in.sb1 = 0.35;
  EXPECT_EQ(IrrigationCellAmount(&e, in, 60, 7, 1), 0.0);
  // A daily step does not carry it over.
  in.sb1 = 0.3;
  EXPECT_EQ(IrrigationCellAmount(&e, in, 1440, 7, 1), 0.0);
}

TEST(IrrigationCellRules, DatedEventsPumpingCapAndEntriesWithoutIrrigation) {
  IrrigationTableEntry e = Entry(1, kFromGroundwater);
  e.AddEvent(5, 1, 30.0);
  e.AddEvent(5, 15, 40.0);
  e.tabcnt = 2;
  IrrigationCellInput in{0.3, 0.25, 0.35, 1.0, 0.5, 100.0, 12.0};
  std::vector<double> may(32, 0.0);
  for (int d = 1; d <= 31; ++d) may[static_cast<std::size_t>(d)] = IrrigationCellAmount(&e, in, 1440, 5, d);
  for (int d = 1; d <= 31; ++d)
    EXPECT_EQ(may[static_cast<std::size_t>(d)], d == 1 ? 30.0 : d == 15 ? 40.0 : 0.0) << "day " << d;
  EXPECT_EQ(IrrigationCellAmount(&e, in, 1440, 6, 1), 0.0);
  // Groundwater is capped by the pumping capacity.
  in.maxPumping = 25.0;
  EXPECT_EQ(IrrigationCellAmount(&e, in, 1440, 5, 15), 25.0);

  std::vector<IrrigationTableEntry> table(3);
  table[0].code = 2;
  table[1] = Entry(3, kFromSurfaceWater);
  table[2] = Entry(0, kFromSurfaceWater);
  EXPECT_EQ(IrrigationEntry(table, 1.7), &table[1]);  // codes are truncated
  for (double code : {0.0, -1.0, 3.0, 2.0, -9999.0}) EXPECT_EQ(IrrigationEntry(table, code), nullptr) << code;
  EXPECT_EQ(IrrigationCellAmount(nullptr, in, 1440, 5, 1), 0.0);
}

// A field under snow or on frozen ground is not irrigated by any method, also when its root zone
// is dry or an irrigation is under way; once open again, a dry field starts afresh.
TEST(IrrigationCellRules, NoFieldIsIrrigatedUnderSnowOrOnFrozenGround) {
  IrrigationTableEntry dated = Entry(1, kFromGroundwater);
  dated.AddEvent(12, 14, 24.0);
  dated.tabcnt = 1;
  const IrrigationTableEntry entries[] = {Entry(3, kFromSurfaceWater), Entry(4, kFromSurfaceWater), dated};
  struct Case {
    const char* name;
    double snow, topSoilTemperature, amount;  // the amount of the hour on a dry field
  } cases[] = {
      {"open field", 0.0, 2.0, 1.0},       {"4.7 mm of snow", 4.7, 2.0, 0.0},      {"a trace of snow", 0.01, 0.5, 0.0},
      {"frozen top soil", 0.0, -0.2, 0.0}, {"frozen under snow", 53.0, -1.0, 0.0}, {"soil at 0 °C", 0.0, 0.0, 1.0},
  };
  for (const IrrigationTableEntry& e : entries) {
    for (const Case& k : cases) {
      for (const double previous : {0.0, 2.5}) {
        IrrigationCellInput in{0.2, 0.25, 0.35, 0.4, 0.5, 100.0, previous};
        in.snow = k.snow;
        in.topSoilTemperature = k.topSoilTemperature;
        const double open = e.method == 1 ? 1.0 : previous > 0 ? previous : 75.0 / 24;
        EXPECT_DOUBLE_EQ(IrrigationCellAmount(&e, in, 60, 12, 14), k.amount * open)
            << "method " << e.method << ", " << k.name << ", previous " << previous;
      }
    }
  }
}

TEST(IrrigationSupply, RiverWaterIsSharedDownTheNetwork) {
  // 1 -> 2 -> 3, each a third of 30 km2, a mean demand of 37.5 mm everywhere, river water
  // 100, 20 and 50 mm. Sub-basin 2 gets 20 and 3 what is left of its 50 after 2's 20: 30.
  IrrigationSupply s;
  s.demand = {0, 37.5, 37.5, 37.5};
  s.hasDemand = {0, 1, 1, 1};
  s.river = {0, 100, 20, 50};
  s.reservoir = {0, 0, 0, 0};
  const std::vector<int> target = {0, 2, 3, 0};
  const std::vector<double> f = {30.0, 1.0 / 3, 1.0 / 3, 1.0 / 3};
  std::vector<SubbasinRiverRecord> records(4);
  for (int i = 1; i <= 3; ++i) {
    records[static_cast<std::size_t>(i)].routingIndex = 1;
    records[static_cast<std::size_t>(i)].area = 10;
    records[static_cast<std::size_t>(i)].discharge = 10;
  }
  EXPECT_TRUE(ShareSurfaceWater(s, target, f, 1440, records.data()));
  EXPECT_EQ(s.river[1], 1.0);
  EXPECT_DOUBLE_EQ(s.river[2], 20 / 37.5);
  EXPECT_DOUBLE_EQ(s.river[3], 30 / 37.5);
  EXPECT_DOUBLE_EQ(s.scale[2], 20 / 37.5);
  EXPECT_DOUBLE_EQ(s.scale[3], 0.8);
  // Q -= N * A * f / (dt * 0.06): sub-basin 2 loses its 20 mm, sub-basin 3 its 30 mm and the
  // 20 mm taken upstream (not 2's whole demand of 37.5).
  EXPECT_NEAR(records[2].discharge, 10 - 20 * 10 / 86.4, 1e-12);
  EXPECT_NEAR(records[3].discharge, 10 - 50 * 10 / 86.4, 1e-12);
  EXPECT_NEAR(records[3].flow[0], 1440 * records[3].discharge / 10 * 0.06, 1e-12);
  EXPECT_EQ(records[1].discharge, 10.0);

  // Reservoir water first: sub-basin 1 takes 20 of its 37.5 from a reservoir of 20.
  IrrigationSupply r;
  r.demand = {0, 37.5};
  r.hasDemand = {0, 1};
  r.river = {0, 5};
  r.reservoir = {0, 20};
  EXPECT_TRUE(ShareSurfaceWater(r, {0, 0}, {10.0, 1.0}, 1440, nullptr));
  EXPECT_DOUBLE_EQ(r.reservoir[1], 20.0);
  EXPECT_DOUBLE_EQ(r.river[1], 5 / 17.5);
  // w = 20 / (20 + 5/17.5), g = 1: the factor blends the river ratio and the reservoir share.
  const double w = 20 / (20 + 5 / 17.5);
  EXPECT_DOUBLE_EQ(r.scale[1], 5 / 17.5 * (1 - w) + w);

  // Enough of both and no demand: no shortage, nothing scaled.
  IrrigationSupply none;
  none.demand = {0, 0};
  none.hasDemand = {0, 0};
  none.river = {0, 5};
  none.reservoir = {0, 0};
  EXPECT_FALSE(ShareSurfaceWater(none, {0, 0}, {10.0, 1.0}, 1440, nullptr));
  EXPECT_EQ(none.river[1], 1.0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

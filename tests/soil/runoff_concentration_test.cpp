// The runoff-concentration formulas: flow-travel-time zones, the linear storage, the tracer
// decay factor and the MPI sum of zone weights.

#include <gtest/gtest.h>

#include <cmath>

#include "soil/unsatzon_model.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

TEST(RunoffConcentration, FlowTimeZones) {
  struct Case {
    double seconds, stepMinutes;
    int zone;
  } cases[] = {
      {3600, 60, 1},    {3600.001, 60, 2}, {1, 60, 1},  {7200, 60, 2},  {86400, 1440, 1},
      {86401, 1440, 2}, {0, 60, 0},        {-5, 60, 0}, {10800, 60, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(FlowTimeZone(c.seconds, c.stepMinutes), c.zone) << c.seconds;
}

TEST(RunoffConcentration, LinearStorageWithConstantInflow) {
  // k = 180 min, dt = 60 min, QD = 1: 1 - exp(-t/k) after 1, 2 and 3 steps.
  const double w = StorageRecession(60, 180);
  double q = 0;
  const double expected[] = {0.283469, 0.486583, 0.632121};
  for (double e : expected) {
    q = 1 * (1 - w) + w * q;
    EXPECT_NEAR(q, e, 5e-7);
  }
  EXPECT_LT(StorageRecession(60, 1e-3), 1e-9);
  EXPECT_LT(StorageRecession(60, 1e9), 1.0);
  EXPECT_EQ(StorageRecession(60, 0), 0.0);
}

TEST(RunoffConcentration, DecayFactorOfOneDayHalfLife) {
  EXPECT_NEAR(DecayFactor(1440, 1, 1), 0.5, 1e-9);
  EXPECT_NEAR(DecayFactor(60, 1, 1), std::pow(0.5, 1.0 / 24), 1e-9);
}

TEST(RunoffConcentration, FlowTimeZoneSumOpAddsWeightsOnly) {
  ZoneRecord in[2] = {{1, 5, 7, 0.5, 2}, {3, 5, 8, 0.25, 4}};
  ZoneRecord out[2] = {{10, 9, 1, 0.1, 20}, {30, 9, 2, 0.2, 40}};
  int count = 2;
  FlowTimeZoneSumOp(in, out, &count, nullptr);
  EXPECT_EQ(out[0].n, 11);
  EXPECT_EQ(out[0].sx, 0);
  EXPECT_EQ(out[0].RelCellSum, 22);
  EXPECT_EQ(out[0].zonenwert, 1);
  EXPECT_EQ(out[1].rel, 0.2);
  EXPECT_EQ(out[1].RelCellSum, 44);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

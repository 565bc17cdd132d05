#include "framework/solute_formulas.h"

#include <gtest/gtest.h>

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

TEST(SoluteFormulas, MassMixingAndEnrichment) {
  EXPECT_DOUBLE_EQ(SoluteMass(2.5, 4), 10);

  // 3 mm at 2 mg/l mixed with 1 mm at 6 mg/l: (6 + 6) / 4 = 3 mg/l; the mass is kept.
  EXPECT_DOUBLE_EQ(MixConcentration(2, 6, 3, 1), 3);
  EXPECT_DOUBLE_EQ(SoluteMass(MixConcentration(2, 6, 3, 1), 4), SoluteMass(2, 3) + SoluteMass(6, 1));
  EXPECT_DOUBLE_EQ(MixConcentration(5, 7, 0, 0), 0);
  EXPECT_DOUBLE_EQ(MixConcentration(5, 7, 2, -2), 0);

  // 10 mm at 2 mg/l of which 5 mm evaporate: 4 mg/l in the 5 mm left, the mass is kept.
  EXPECT_DOUBLE_EQ(EnrichConcentration(2, 10, 5), 4);
  EXPECT_DOUBLE_EQ(EnrichConcentration(2, 10, 10), 0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

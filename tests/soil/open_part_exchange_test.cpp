// The groundwater exchange of a cell partly under a glacier: groundwater flow gives or takes the
// whole cell's water, the soil column (the open part) takes it over its own area.

#include "soil/open_part_exchange.h"

#include <gtest/gtest.h>

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

TEST(OpenPartExchange, TheColumnTakesTheWholeCellsWater) {
  struct Case {
    double share, cellRate, columnRate;
  } cases[] = {
      {0.0, 3.0e-8, 3.0e-8},      // no glacier: the column is the cell
      {0.25, 3.0e-8, 4.0e-8},     // 3/4 of the cell takes all of it
      {0.5, -2.0e-8, -4.0e-8},    // giving water back to groundwater flow
      {-9999.0, 3.0e-8, 3.0e-8},  // nodata share: no glacier
      {1.0, 3.0e-8, 0.0},         // all glacier: no column
      {2.0, 3.0e-8, 0.0},         // a share above 1 counts as 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.share);
    EXPECT_DOUBLE_EQ(OpenPartRate(c.cellRate, c.share), c.columnRate);
    // What the column took, back over the whole cell: the water groundwater flow gave.
    if (ClippedGlacierShare(c.share) < 1.0) {
      EXPECT_DOUBLE_EQ(WholeCellRate(c.columnRate, c.share), c.cellRate);
    }
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

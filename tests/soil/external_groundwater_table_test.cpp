// A groundwater table imposed on a soil column: falling through layers drains them to field
// capacity, rising fills them to saturation, and the balance is the water that moved.

#include "soil/external_groundwater_table.h"

#include <gtest/gtest.h>

#include <array>

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// Four layers of 0.5 m below a surface at 10 m; θs 0.4, field capacity 0.25.
struct Column {
  std::array<double, 5> z{10, 9.5, 9, 8.5, 8}, D{0, 0.5, 0.5, 0.5, 0.5}, ts{0, 0.4, 0.4, 0.4, 0.4},
      fc{0, 0.25, 0.25, 0.25, 0.25}, theta{0, 0.3, 0.3, 0.35, 0.4};
  double Water() const {
    double w = 0;
    for (int k = 1; k <= 4; ++k) w += theta[k] * D[k];
    return w * 1000;
  }
  ImposedTableResult Apply(int level, double distance, double table) {
    return ImposeGroundwaterTable(4, z.data(), D.data(), ts.data(), fc.data(), theta.data(), level, distance, table);
  }
};

TEST(ImposedGroundwaterTable, FallingAndRisingTablesBookTheWaterTheyMove) {
  struct Case {
    double table;
    int level;
    double balance;
  };
  // The table starts at 8.8 m in layer 3 (distance -1.2).
  const Case cases[] = {
      {8.8, 3, 0.0},                                            // unchanged height: nothing moves
      {8.7, 3, -1000 * 0.15 * 0.1},                             // falls within layer 3
      {8.3, 4, -1000 * 0.15 * 0.5},                             // into layer 4: 0.3 of layer 3, 0.2 of layer 4
      {7.0, 4, -1000 * 0.15 * 0.8},                             // below the column: clamped to its bottom
      {8.9, 3, 1000 * 0.05 * 0.1},                              // rises within layer 3
      {9.75, 1, 1000 * (0.05 * 0.5 + 0.1 * 0.5 + 0.05 * 0.5)},  // into layer 1
  };
  for (const Case& c : cases) {
    Column col;
    const double before = col.Water();
    const ImposedTableResult r = col.Apply(3, -1.2, c.table);
    EXPECT_EQ(r.level, c.level) << c.table;
    EXPECT_NEAR(r.balanceMm, c.balance, 1e-9) << c.table;
    EXPECT_NEAR(col.Water() - before, r.balanceMm, 1e-9) << c.table;  // the balance is the water moved
    EXPECT_EQ(r.table, c.table < 8 ? 8.0 : c.table);
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

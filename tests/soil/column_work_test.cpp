#include "soil/column_work.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>

#include "soil/column_fixture.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// The look-ups a column loads must be those the types would give for every index, snow ones
// and the levels below the soil's own layers too, and must not be offered for another soil or
// snow type.
class ColumnTablesTest : public testing::Test {
 protected:
  void ExpectTablesOfTheTypes(ColumnWork& w, const SoilTableEntry& soil) {
    for (int i = -w.SnowLayerCount(); i <= w.LayerCount() + 1; ++i) {
      const ColumnWork::LayerTables* t = w.TablesOf(soil, i);
      ASSERT_NE(t, nullptr) << i;
      const SoilTableEntry& type = w.EntryOf(soil, i);
      const int layer = w.EntryLayer(soil, i);
      EXPECT_EQ(t->entry, &type) << i;
      EXPECT_EQ(t->layer, layer) << i;
      EXPECT_EQ(t->retentionFalls, type.RetentionFalls(layer)) << i;
      EXPECT_EQ(t->conductivityFalls, type.ConductivityFalls(layer)) << i;
      EXPECT_EQ(t->suctionFallsWithWater, type.SuctionFallsWithWater(layer)) << i;
      // The tables themselves, where the shapes let the look-ups use them.
      const auto k = static_cast<std::size_t>(layer);
      EXPECT_EQ(t->retention, t->retentionFalls ? &type.RetentionTheta[k] : nullptr) << i;
      EXPECT_EQ(t->heads, t->retentionFalls ? &type.SuctionHeads[k] : nullptr) << i;
      EXPECT_EQ(t->conductivityTheta, t->conductivityFalls ? &type.ConductivityTheta[k] : nullptr) << i;
      EXPECT_EQ(t->relative, t->conductivityFalls ? &type.RelativeConductivity[k] : nullptr) << i;
      EXPECT_EQ(w.TablesBase(soil) + i, t) << i;
    }
  }
  test::SoilFactory soils;
};

TEST_F(ColumnTablesTest, LoadedTablesAreThoseOfTheSoilAndSnowTypes) {
  SoilTableEntry soil = soils.Make(test::kLoam, 4, 0.1, "", &test::kSand, 2);
  // Layer 5 out of order: not its neighbours' shapes.
  std::swap(soil.RetentionTheta[5][7], soil.RetentionTheta[5][8]);
  soil.UpdateTableShapes(5);
  SoilTableEntry other = soils.Make(test::kLoam, 6, 0.1);
  const SoilTableEntry snow = soils.Make(test::SoilKind{"snow", 0.9, 0.0, 5, 2, 1e-3}, 3, 0.1);

  ColumnWork w(8, 3);  // two levels deeper than the soil's own layers
  w.LoadSoil(soil);
  ExpectTablesOfTheTypes(w, soil);
  EXPECT_FALSE(w.TablesOf(soil, 5)->retentionFalls);
  EXPECT_EQ(w.TablesOf(other, 1), nullptr);
  EXPECT_EQ(w.TablesBase(other), nullptr);

  w.LoadSnow(snow);
  ExpectTablesOfTheTypes(w, soil);
  w.snowType = nullptr;  // index 0 holds the snow type's tables: not the soil's level 0
  EXPECT_EQ(w.TablesOf(soil, 0), nullptr);
  EXPECT_EQ(w.TablesBase(soil), nullptr);

  // The next column: soil first, the snow type still set from before.
  w.snowType = &snow;
  w.LoadSoil(other);
  EXPECT_EQ(w.TablesOf(other, 1), nullptr);
  w.snowType = nullptr;
  ExpectTablesOfTheTypes(w, other);
  EXPECT_EQ(w.TablesOf(soil, 1), nullptr);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

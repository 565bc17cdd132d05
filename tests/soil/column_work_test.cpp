#include "soil/column_work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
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

// Clearing the snow layers sets indices -S .. 0 of the column vectors to +0 and leaves the soil
// layers below them, for any number of snow layers: a clear one layer short keeps a piece of the
// pack the thread solved before, one layer long wipes the cell's own first soil layer.
TEST(ColumnWorkClearTest, SnowLayersAreZeroedAndTheSoilKept) {
  for (const int snow : {0, 1, 2, 3, 4, 5, 6, 7, 8, 11}) {
    ColumnWork w(4, snow);
    // The first and the last vector of the work and some between.
    for (LayerVector* v : {&w.dz, &w.theta, &w.q, &w.macroCapacity, &w.temperature, &w.liquidTheta}) {
      std::fill(v->begin(), v->end(), -2.5);
      w.ClearSnowLayers();
      for (int i = -snow; i <= 0; ++i) EXPECT_EQ(std::bit_cast<std::uint64_t>((*v)[i]), 0u) << snow << " " << i;
      for (int i = 1; i <= w.LayerCount() + 1; ++i) EXPECT_EQ((*v)[i], -2.5) << snow << " " << i;
    }
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

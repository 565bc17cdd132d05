#include "snow/column_layer_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "snow/snow_layer_stack.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

constexpr double kEmpty = kSnowLayerEmpty;

// A band of rows 3 .. 4 of 2 columns with 3 snow layers and their temperatures; the snow type
// holds at most 0.2 m a layer at 250 kg/m³ (50 mm) and its dry matter 250 x 2000 J/(m³ K).
struct Band {
  Band() {
    state.ShapeBand(3, 4, 2, 5);
    state.ShapeSnow(3, true);
    type.layers = 3;
    type.maxThickness = maxThickness.data();
    type.density = density.data();
    type.dryHeatCapacity = dry.data();
  }
  ColumnLayerState state;
  SnowLayerType type;
  std::vector<double> maxThickness{0, 0.2, 0.2, 0.2}, density{0, 250, 250, 250}, dry{0, 5e5, 5e5, 5e5};
};

void MakeEmpty(SnowLayers s) {
  for (int k = 1; k <= s.count; ++k) s.thickness[k] = s.density[k] = s.temperature[k] = kEmpty;
  *s.upperIndex = s.count + 1;
}

// The output and state files write the stacks: every [row][column] of a view is the column's own
// storage, level by level, and the halo row (0) is left for the halo's own rows.
TEST(ColumnLayerState, TheStacksAreViewsOfEachColumnsOwnLayers) {
  Band b;
  ColumnLayerState& s = b.state;
  EXPECT_EQ(s.ColumnCount(), 6);
  for (int r = 3; r <= 4; ++r) {
    for (int c = 0; c <= 2; ++c) {
      SnowLayers own = s.Snow(s.Column(r, c));
      for (int k = 0; k <= 3; ++k) {
        const double v = 100 * r + 10 * c + k;
        s.SolidStack()[r][c][k] = v;
        s.LiquidStack()[r][c][k] = -v;
        s.ThicknessStack()[r][c][k] = v + 0.5;
        s.DensityStack()[r][c][k] = v + 0.25;
        s.TemperatureStack()[r][c][k] = v + 0.125;
      }
      s.UpperIndexGrid()[r][c] = 10 * r + c;
      SnowLayers view = s.SnowAt(r, c);
      EXPECT_EQ(view.solid, own.solid);
      EXPECT_EQ(view.upperIndex, own.upperIndex);
    }
  }
  for (int r = 3; r <= 4; ++r) {
    for (int c = 0; c <= 2; ++c) {
      const SnowLayers own = s.Snow(s.Column(r, c));
      for (int k = 0; k <= 3; ++k) {
        const double v = 100 * r + 10 * c + k;
        EXPECT_EQ(own.solid[k], v);
        EXPECT_EQ(own.liquid[k], -v);
        EXPECT_EQ(own.thickness[k], v + 0.5);
        EXPECT_EQ(own.density[k], v + 0.25);
        EXPECT_EQ(own.temperature[k], v + 0.125);
      }
      EXPECT_EQ(*own.upperIndex, 10 * r + c);
    }
  }
  for (double*** v : {s.SolidStack(), s.LiquidStack(), s.ThicknessStack(), s.DensityStack(), s.TemperatureStack()}) {
    EXPECT_EQ(v[0], nullptr);
  }
  EXPECT_EQ(s.UpperIndexGrid()[0], nullptr);

  // The soil levels 0 .. 4 of every cell are its own: no cell's values run into another's.
  s.ShapeSoil(4, true);
  for (double*** v : {s.ThetaStack(), s.SoilTemperatureStack()}) {
    for (int r = 3; r <= 4; ++r) {
      for (int c = 0; c <= 2; ++c) {
        for (int k = 0; k <= 4; ++k) v[r][c][k] = 100 * r + 10 * c + k;
      }
    }
    for (int r = 3; r <= 4; ++r) {
      for (int c = 0; c <= 2; ++c) {
        for (int k = 0; k <= 4; ++k) EXPECT_EQ(v[r][c][k], 100 * r + 10 * c + k);
      }
    }
  }
  EXPECT_EQ(s.Snow(s.Column(4, 2)).solid[3], 423) << "the soil's storage is not the snow's";

  ColumnLayerState cold;
  cold.ShapeBand(1, 2, 2, 3);
  cold.ShapeSnow(2, false);
  cold.ShapeSoil(3, false);
  EXPECT_EQ(cold.TemperatureStack(), nullptr);
  EXPECT_EQ(cold.Snow(0).temperature, nullptr);
  EXPECT_EQ(cold.SoilTemperatureStack(), nullptr);
}

TEST(ColumnLayerState, BrokenSnowLayerNamesTheFirstLayerOutsideTheRules) {
  struct Case {
    const char* what;
    double ice, water, thickness, density;
    int broken;
  };
  // Layer 2 is set as the row says; layers 1 and 3 stay sound (1 empty, 3 60 mm in 0.25 m).
  const Case cases[] = {
      {"sound layer", 40, 5, 0.2, 0.225, 0},
      {"sound empty layer", 0, 0, kEmpty, kEmpty, 0},
      {"water without ice (the percolation's to drain)", 0, 2, kEmpty, kEmpty, 0},
      {"ice frozen from standing water, as dense as ice", 183.4, 0, 0.2, 0.917, 0},
      {"denser than water", 220, 0, 0.2, 1.1, 2},
      {"ice without density", 0.5, 0, 0.2, 0, 2},
      {"density not that of its water", 40, 5, 0.2, 0.2, 2},
      {"ice without thickness", 40, 0, 0, 0.2, 2},
      {"negative water", 40, -1, 0.2, 0.195, 2},
      {"negative ice", -1, 0, kEmpty, kEmpty, 2},
      {"empty but with a thickness", 0, 0, 0.2, kEmpty, 2},
      {"empty but with a density", 0, 0, kEmpty, 0.2, 2},
  };
  for (const Case& k : cases) {
    Band b;
    SnowLayers s = b.state.Snow(1);
    MakeEmpty(s);
    s.solid[3] = 60;
    s.thickness[3] = 0.25;
    s.density[3] = 0.24;
    s.solid[2] = k.ice;
    s.liquid[2] = k.water;
    s.thickness[2] = k.thickness;
    s.density[2] = k.density;
    EXPECT_EQ(b.state.BrokenSnowLayer(1), k.broken) << k.what;
    EXPECT_EQ(b.state.BrokenSnowLayer(0), 1) << "a column never set holds no empty markers";
  }
}

// The snow model's transitions keep the rules, move no water they do not hand on, and book the
// heat they bring and take in the state's book of the column they change, and of no other.
TEST(ColumnLayerState, SnowTransitionsKeepTheRulesAndBookTheirHeat) {
  Band b;
  ColumnLayerState& s = b.state;
  s.KeepSnowHeatBook();
  for (int i = 0; i < s.ColumnCount(); ++i) MakeEmpty(s.Snow(i));
  const int column = s.Column(4, 1);
  SnowLayers pack = s.Snow(column);

  // 70 mm at -4 °C: 50 mm fill the lowest layer, 20 mm the one above it, at 250 kg/m³.
  s.AddSnow(b.type, column, 1.0, 70, -4);
  EXPECT_EQ(s.BrokenSnowLayer(column), 0);
  EXPECT_DOUBLE_EQ(pack.solid[0], 70);
  EXPECT_EQ(*pack.upperIndex, 2);
  EXPECT_DOUBLE_EQ(pack.thickness[3], 0.2);
  EXPECT_DOUBLE_EQ(pack.thickness[2], 0.08);
  // The new snow's heat: its dry matter (0.28 m x 5e5 J/(m³ K)) and its ice at -4 °C.
  const LayerHeatConstants c;
  const double iceHeat = c.cIce0 * -4 + (c.cIce0 - c.cIce20) / 40 * 16;
  const double added = 0.28 * 5e5 * -4 + 70 * iceHeat;
  EXPECT_NEAR(s.SnowHeatAdded(column), added, 1e-6 * std::abs(added));

  // Melt of 30 mm: taken from the top, handed on at the bottom, no water lost.
  s.StartOutflow(column);
  s.MeltSnow(b.type, column, 30, 0);
  EXPECT_EQ(s.BrokenSnowLayer(column), 0);
  EXPECT_DOUBLE_EQ(pack.solid[0] + pack.liquid[0], 70);
  EXPECT_DOUBLE_EQ(pack.liquid[0], 30);
  EXPECT_EQ(*pack.upperIndex, 3);
  // What the melt took: the top layer's 20 mm and 10 mm of the lowest with their dry matter.
  const double removed = 0.08 * 5e5 * -4 + 20 * iceHeat + 0.04 * 5e5 * -4 + 10 * iceHeat;
  EXPECT_NEAR(s.SnowHeatRemoved(column), removed, 1e-6 * std::abs(removed));

  // Removing more than the pack holds empties it and removes no more.
  s.AddSnow(b.type, column, 2.0, -50, 0);
  EXPECT_EQ(s.BrokenSnowLayer(column), 0);
  EXPECT_EQ(pack.solid[0], 0);
  EXPECT_EQ(*pack.upperIndex, 4);
  EXPECT_NEAR(s.SnowHeatRemoved(column), 0.28 * 5e5 * -4 + 70 * iceHeat, 1e-6 * std::abs(added));

  for (int i = 0; i < s.ColumnCount(); ++i) {
    if (i == column) continue;
    EXPECT_EQ(s.SnowHeatAdded(i), 0) << "column " << i;
    EXPECT_EQ(s.SnowHeatRemoved(i), 0) << "column " << i;
    EXPECT_EQ(s.Snow(i).solid[0], 0) << "column " << i;
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

// The liquid interception of one cell: capacities, evaporation against the two demands,
// layers in series, and the water balance over random cells.
#include "evaporation/interception_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

TEST(InterceptionKernels, Capacity) {
  struct Case {
    double intercepCap, lai, thickness, expected;
  };
  const Case cases[] = {
      {-1.0, 5.0, 0.2, 1.0},  // no IntercepCap: LAI x thickness
      {0.3, 5.0, 0.2, 1.5},   // IntercepCap x LAI
      {0.0, 5.0, 0.2, 0.0},   // a given 0 holds nothing
  };
  for (const Case& k : cases) {
    EXPECT_DOUBLE_EQ(InterceptionCapacity(k.intercepCap, k.lai, k.thickness), k.expected) << k.intercepCap;
  }
}

TEST(InterceptionKernels, EvaporationByDemand) {
  struct Case {
    int digit;
    double storage, pt, pie;
    double e, storageAfter, ptAfter;
  };
  const Case cases[] = {
      {1, 2.0, 0.5, 9.0, 0.5, 1.5, 0.0},  // limited by the potential transpiration
      {1, 0.3, 0.5, 9.0, 0.3, 0.0, 0.2},  // limited by the storage
      {2, 3.0, 1.0, 3.0, 3.0, 0.0, 0.0},  // interception demand; PT reduced only by what it has
      {2, 2.0, 1.0, 3.0, 2.0, 0.0, 0.0}, {2, 2.0, 4.0, 0.5, 0.5, 1.5, 3.5},
  };
  for (const Case& k : cases) {
    double s = k.storage, pt = k.pt;
    EXPECT_DOUBLE_EQ(EvaporateFromStorage(k.digit, s, pt, k.pie), k.e);
    EXPECT_DOUBLE_EQ(s, k.storageAfter);
    EXPECT_DOUBLE_EQ(pt, k.ptAfter);
  }
}

TEST(InterceptionKernels, CoverageSplitsTheInput) {
  // No cover: all input passes and the storage keeps its water; full cover: only the
  // overflow above the capacity passes.
  InterceptionLayer bare;
  bare.coverage = 0.0;
  bare.capacity = 1.0;
  bare.storage = 0.4;
  EXPECT_DOUBLE_EQ(InterceptLayer(1, 3.0, bare), 3.0);
  EXPECT_DOUBLE_EQ(bare.storage, 0.4);

  InterceptionLayer full;
  full.coverage = 1.0;
  full.capacity = 1.0;
  full.storage = 0.4;
  EXPECT_DOUBLE_EQ(InterceptLayer(1, 3.0, full), 2.4);
  EXPECT_DOUBLE_EQ(full.storage, 1.0);
}

TEST(InterceptionKernels, TwoLayersInSeries) {
  std::vector<InterceptionLayer> layers(3);
  layers[1] = {true, 1.0, 0.5, 0.0, 0.2, 0.0, 0, 0};
  layers[2] = {true, 2.0, 1.0, 0.5, 0.3, 0.0, 0, 0};
  InterceptionTotals totals;
  totals.potTranspiration = 1.0;
  InterceptLayers(1, 4.0, layers.data(), 2, totals);
  // Layer 1: throughfall 2, storage 2 -> capacity 1 (overflow 1), evaporation 0.2.
  EXPECT_DOUBLE_EQ(layers[1].throughfall, 3.0);
  EXPECT_DOUBLE_EQ(layers[1].storage, 0.8);
  // Layer 2 takes 3: storage 0.5 + 3 -> 2 (overflow 1.5), evaporation 0.3.
  EXPECT_DOUBLE_EQ(layers[2].throughfall, 1.5);
  EXPECT_DOUBLE_EQ(layers[2].storage, 1.7);
  EXPECT_DOUBLE_EQ(totals.throughfall, 1.5);
  EXPECT_DOUBLE_EQ(totals.storage, 2.5);
  EXPECT_DOUBLE_EQ(totals.evaporation, 0.5);
  EXPECT_DOUBLE_EQ(totals.potTranspiration, 0.5);
}

// A layer without vegetation holds nothing; its input goes on to the layer below, where it
// would otherwise be lost.
TEST(InterceptionKernels, LayerWithoutVegetationPassesItsInput) {
  std::vector<InterceptionLayer> layers(3);
  layers[1] = {false, 0.0, 0.0, 0.7, 0.2, 0.0, 0, 0};
  layers[2] = {true, 1.0, 1.0, 0.0, 0.0, 0.0, 0, 0};
  InterceptionTotals totals;
  InterceptLayers(1, 2.0, layers.data(), 2, totals);
  EXPECT_EQ(layers[1].storage, 0.0);
  EXPECT_EQ(layers[1].evaporation, 0.0);
  EXPECT_EQ(layers[1].throughfall, 2.0);
  EXPECT_DOUBLE_EQ(totals.throughfall, 1.0);
  EXPECT_DOUBLE_EQ(totals.storage, 1.0);
}

TEST(InterceptionKernels, SingleLayerGivesLayerZeroItsValues) {
  std::vector<InterceptionLayer> layers(2);
  layers[1] = {true, 1.0, 0.6, 0.1, 0.25, 0.0, 0, 0};
  InterceptionTotals totals;
  totals.potTranspiration = 7.0;  // replaced by the layer's
  InterceptLayers(1, 1.0, layers.data(), 1, totals);
  EXPECT_DOUBLE_EQ(totals.potTranspiration, layers[1].potTranspiration);
  EXPECT_DOUBLE_EQ(totals.storage, layers[1].storage);
  EXPECT_DOUBLE_EQ(totals.throughfall, 0.4);
}

TEST(InterceptionKernels, WaterBalanceOverRandomCells) {
  std::mt19937_64 random(2026);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int n : {1, 2, 3}) {
    for (int trial = 0; trial < 2000; ++trial) {
      std::vector<InterceptionLayer> layers(static_cast<std::size_t>(n) + 1);
      double before = 0.0;
      for (int l = 1; l <= n; ++l) {
        InterceptionLayer& x = layers[static_cast<std::size_t>(l)];
        x.vegetated = unit(random) > 0.15;
        x.capacity = 3.0 * unit(random);
        x.coverage = unit(random);
        x.storage = x.vegetated ? x.capacity * unit(random) : 0.0;
        x.potTranspiration = unit(random);
        x.potInterceptionEvap = 2.0 * unit(random);
        before += x.storage;
      }
      const double p = trial % 5 == 0 ? 0.0 : 10.0 * unit(random);
      InterceptionTotals totals;
      totals.potTranspiration = 3.0;
      InterceptLayers(1 + trial % 2, p, layers.data(), n, totals);
      const double residual = p - (totals.throughfall + totals.evaporation + (totals.storage - before));
      EXPECT_NEAR(residual, 0.0, 1e-12) << "layers " << n << " trial " << trial;
      for (int l = 1; l <= n; ++l) {
        EXPECT_GE(layers[static_cast<std::size_t>(l)].storage, 0.0);
        EXPECT_LE(layers[static_cast<std::size_t>(l)].storage, layers[static_cast<std::size_t>(l)].capacity);
      }
    }
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

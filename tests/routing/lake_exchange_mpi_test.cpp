// A lake whose cells belong to different processes: rank 0 gathers the cells' ponding storage
// and water input before the routing step and sends the new flat water surface back after it.
// The balance on rank 0 and every process's cells must not depend on the process count.
#include <gtest/gtest.h>
#include <mpi.h>

#include <string>
#include <vector>

#include "abfluss_fixture.h"
#include "routing/abflussmodellklasse.h"
#include "routing/routing_reservoir_levels.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::AbflussTest;

class LakeExchangeTest : public AbflussTest {
 protected:
  void SetUp() override {
    AbflussTest::SetUp();
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    context.cellsize = 100;
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 2; ++j) zoneGrid[i][j] = 3;
    const char* names[] = {"lake_codes",          "ponding_storage", "max_ponding_storage", "[elevation_model]",
                           "real_transpiration0", "precipitation",   "MPIRegions"};
    for (const char* name : names) {
      GridMatrix g = registrar.matrix(1, 3, 1, 2, 3);
      for (int i = 1; i <= 3; ++i)
        for (int j = 1; j <= 2; ++j) g[i][j] = 0;
      grids.push_back(g);
      indexes.push_back(registrar.RegisterGridAtFreeIndex(name, g, nullptr, 1, name, 0, 1, 3));
    }
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 2; ++j) {
        Grid(0)[i][j] = 1;                                                  // lake 1
        Grid(2)[i][j] = 2000;                                               // 2 m of capacity
        Grid(3)[i][j] = 100;                                                // flat bottom
        Grid(6)[i][j] = static_cast<double>((2 * (i - 1) + j - 1) % size);  // owners spread over the ranks
      }
  }
  void TearDown() override {
    model.reset();
    for (std::size_t k = 0; k < grids.size(); ++k) {
      registrar.ReleaseGrid(indexes[k]);
      registrar.FreeMatrix(grids[k], 1, 3, 1, 2, 3);
    }
    AbflussTest::TearDown();
  }
  GridMatrix Grid(int k) { return grids[static_cast<std::size_t>(k)]; }
  bool Own(int i, int j) { return static_cast<int>(Grid(6)[i][j]) == rank; }

  int rank = 0, size = 1;
  std::vector<GridMatrix> grids;
  std::vector<int> indexes;
};

TEST_F(LakeExchangeTest, RankZeroBalancesTheCellsOfEveryProcess) {
  const std::string lake = "\n[lake_model]\n1 lakes on\n1 init\n0.08 albedo\n0.001 z0\n0 readgrids\n";
  const std::string text = Head("1 1000 3 4", "0\n") + "TG 3 (AE=100, AErel=1.0)\nSP 1 file = lake.txt V0 = 30000" +
                           " C0 = 0 0 0 0 0 0 0 0 0\n" + Tail(0) + lake +
                           "\n[abstraction_rule_reservoir_1]\n1\n0 0\n";  // releases nothing
  ASSERT_EQ(Build(text), 0) << console.str();
  const FlowArray runoff{{0, 0, 0, 0, 0, 0}};
  if (rank == 0) model->SetDischargeSource(&runoff);
  model->SetupLakes(false);
  ASSERT_EQ(model->lakeCellsPerMPIRank.size(), static_cast<std::size_t>(size) + 1);
  std::int64_t total = 0;
  for (int r = 0; r < size; ++r) total += model->lakeCellsPerMPIRank[static_cast<std::size_t>(r)];
  EXPECT_EQ(total, 6);
  // The 30000 m3 of the start stand 0.5 m deep on every cell, on whichever process holds it.
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 2; ++j)
      if (Own(i, j) || rank == 0) {
        EXPECT_NEAR(Grid(1)[i][j], 500, 1e-9) << i << " " << j;
      }

  model->InitializeRouting();
  // Each process rains 10 mm into its own cells' ponding storage (as the soil model would); the
  // water input of cells it does not hold is left wrong on purpose.
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 2; ++j) {
      Grid(5)[i][j] = Own(i, j) ? 10 : 999;
      Grid(4)[i][j] = Own(i, j) ? 2 : 999;  // 2 mm evaporation
      if (Own(i, j)) Grid(1)[i][j] += 10;
    }
  model->RunTimeStep(1, 1, 1, 2000);
  if (rank == 0) {
    const SP_class& sp = model->routings[1]->reservoirs[1];
    EXPECT_NEAR(sp.prec.m3, 600, 1e-9);  // 6 cells x 1e4 m2 x 10 mm
    EXPECT_NEAR(sp.etr.m3, 120, 1e-9);
    EXPECT_NEAR(sp.content[0], 30600, 1e-6);
    // The ponding storage changed by the rain alone; the evaporation is booked but not taken.
    EXPECT_NEAR(sp.err.m3, 120, 1e-6);
    EXPECT_EQ(sp.area, 60000);
  }
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 2; ++j)
      if (Own(i, j)) {
        EXPECT_NEAR(Grid(1)[i][j], 510, 1e-9) << i << " " << j;
      }
  if (rank == 0) model->FlushBuffers();
  model->DeleteModule();
  MPI_Barrier(MPI_COMM_WORLD);
}

// An observed lake level (data assimilation) sets the lake's volume and its flat surface; a
// lake code the network does not hold is not found.
TEST_F(LakeExchangeTest, ObservedLevelSetsTheLake) {
  const std::string lake = "\n[lake_model]\n1 lakes on\n1 init\n0.08 albedo\n0.001 z0\n0 readgrids\n";
  const std::string text = Head("1 1000 3 4", "0\n") + "TG 3 (AE=100, AErel=1.0)\nSP 1 file = lake.txt V0 = 30000" +
                           " C0 = 0 0 0 0 0 0 0 0 0\n" + Tail(0) + lake +
                           "\n[abstraction_rule_reservoir_1]\n1\n0 0\n";
  ASSERT_EQ(Build(text), 0) << console.str();
  const FlowArray runoff{{0, 0, 0, 0, 0, 0}};
  if (rank == 0) model->SetDischargeSource(&runoff);
  model->SetupLakes(false);
  model->InitializeRouting();
  if (rank == 0) {
    RoutingReservoirLevels levels(*model);
    EXPECT_TRUE(levels.HasReservoir(1));
    EXPECT_FALSE(levels.HasReservoir(2));
    levels.SetLakeLevel(1, 100.25);  // 0.25 m over 6 cells of 1e4 m2
    const SP_class& sp = model->routings[1]->reservoirs[1];
    EXPECT_NEAR(sp.content[0], 15000, 1e-6);
    EXPECT_DOUBLE_EQ(sp.lakeLevel, 100.25);
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 2; ++j) EXPECT_NEAR(Grid(1)[i][j], 250, 1e-9) << i << " " << j;
    levels.SetLakeLevel(2, 101);  // not a lake of the network: nothing changes
    EXPECT_NEAR(sp.content[0], 15000, 1e-6);
  }
  model->DeleteModule();
  MPI_Barrier(MPI_COMM_WORLD);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

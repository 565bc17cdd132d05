// The routing is built on rank 0 only; every other process keeps the switch and gives no
// arrays to the other sub-models.
#include <gtest/gtest.h>
#include <mpi.h>

#include "abfluss_fixture.h"
#include "routing/abflussmodellklasse.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::AbflussTest;

TEST_F(AbflussTest, OnlyRankZeroBuildsTheNetwork) {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const int error = Build(Head() + Network() + Tail());
  EXPECT_EQ(error, 0) << console.str();
  EXPECT_EQ(model->routingActive, 1);
  if (rank == 0) {
    EXPECT_EQ(model->GetModuleFlag(), 1);
    EXPECT_EQ(model->routingCount, 2);
    ASSERT_NE(model->GetRoutingNetwork(), nullptr);
    EXPECT_EQ(model->GetRoutingNetwork()->target, (std::vector<int>{0, 3, 3, 5, 5, 0}));
  } else {
    EXPECT_EQ(model->GetModuleFlag(), 0);
    EXPECT_EQ(model->routingCount, 0);
    EXPECT_EQ(model->GetRoutingNetwork(), nullptr);
    EXPECT_EQ(model->GetRelativeAreas(), nullptr);
    EXPECT_EQ(model->GetAvailableRiverWater(), nullptr);
  }
  // A faulty network fails on rank 0 alone; the others never read it.
  model.reset();
  const int cycle = Build(Head() + "TG 3 (AE=3, AErel=1)\nOL 5 " + test::kChannel + "\nTG 5 (AE=5, AErel=1)\nOL 3 " +
                          test::kChannel + "\n" + Tail());
  EXPECT_EQ(cycle, rank == 0 ? 41 : 0);
  MPI_Barrier(MPI_COMM_WORLD);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

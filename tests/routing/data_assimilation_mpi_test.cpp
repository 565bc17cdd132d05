// Data assimilation over 1 to 4 processes: a grid rule replaces each process's own cells with
// the liquid/solid split, and a reservoir rule applied on rank 0 reaches the lake cells of
// the processes that own them, while the other lake cells keep their owners' values.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routing/data_assimilation_fixture.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

using B = AssimilationBasin;

double Observed(int r, int c) { return 10.0 * r + c; }

std::vector<double> OwnCells(B& basin, GridMatrix grid) {
  return basin.CombineOwnCells(grid, [](int r, int) { return B::Owner(r) == B::Rank(); });
}

TEST(DataAssimilationMpi, GridRuleSplitsEveryOwnCellAsOneProcessDoes) {
  ScratchDir dir("da_mpi_grid");
  B basin(dir);
  basin.WriteGridFile("obs.asc", Observed);
  basin.WriteStationList("list.txt", "2019 03 01 24 " + dir.File("obs.asc") + "\n");
  basin.WriteSection(1, "grid {\n grid-ID = swe_observed;\n listfilename = " + dir.File("list.txt") +
                            ";\n options { split-into-liquid-and-solid = true; default-liquid-percentage = 20; }\n}\n");
  int code = -1;
  auto model = basin.Make(code);
  ASSERT_EQ(code, 0) << basin.log.Text();
  for (int h = 20; h <= 23; ++h) model->RunTimeStep(h, 1, 3, 2019);
  EXPECT_EQ(OwnCells(basin, basin.swe), std::vector<double>(12, 0.0));
  model->RunTimeStep(0, 2, 3, 2019);
  const std::vector<double> swe = OwnCells(basin, basin.swe);
  const std::vector<double> liquid = OwnCells(basin, basin.liquid);
  const std::vector<double> solid = OwnCells(basin, basin.solid);
  for (int r = 1; r <= B::kRows; ++r) {
    for (int c = 1; c <= B::kCols; ++c) {
      const std::size_t i = static_cast<std::size_t>((r - 1) * B::kCols + c - 1);
      const double t = Observed(r, c);
      EXPECT_DOUBLE_EQ(swe[i], t);
      // Outside the zones (cell 1,1) the storages stay; row 2 had no solid storage.
      const double share = (r == 1 && c == 1) ? -1.0 : (r == 2 ? 0.2 : 0.25);
      EXPECT_DOUBLE_EQ(liquid[i], share < 0 ? 10.0 : share * t) << r << "," << c;
      EXPECT_DOUBLE_EQ(solid[i], share < 0 ? 30.0 : (1.0 - share) * t) << r << "," << c;
    }
  }
}

TEST(DataAssimilationMpi, LakeLevelsReachTheOwningProcesses) {
  ScratchDir dir("da_mpi_lake");
  B basin(dir);
  basin.WriteStationList("levels.txt", "2019 03 01 00 425.0\n2019 03 01 01 -9999\n2019 03 01 02 430.0\n");
  basin.WriteSection(
      1, "reservoir {\n lake-ID = 7;\n AverageWaterTable = 420;\n listfilename = " + dir.File("levels.txt") + ";\n}\n");
  int code = -1;
  auto model = basin.Make(code);
  ASSERT_EQ(code, 0) << basin.log.Text();
  for (int h = 0; h <= 2; ++h) {
    // Each process changes its own ponding storage between the steps, as the soil model
    // does; rank 0's copy of the other processes' cells is then out of date.
    for (int r = 1; r <= B::kRows; ++r)
      for (int c = 1; c <= B::kCols; ++c)
        if (B::Owner(r) == B::Rank()) basin.pond[r][c] += 0.5;
    model->RunTimeStep(h, 1, 3, 2019);
    const std::vector<double> pond = OwnCells(basin, basin.pond);
    for (int r = 1; r <= B::kRows; ++r) {
      for (int c = 1; c <= B::kCols; ++c) {
        const double own = 100.0 * r + c + 0.5 * (h + 1);
        // Lake 7 (row 4) after each level set; the nodata entry of hour 1 sets nothing.
        double expected = own;
        if (r == 4) expected = h == 0 ? 25.0 : (h == 1 ? 25.5 : 30.0);
        EXPECT_DOUBLE_EQ(pond[static_cast<std::size_t>((r - 1) * B::kCols + c - 1)], expected)
            << "hour " << h << " cell " << r << "," << c;
      }
    }
  }
  if (B::Rank() == 0) {
    EXPECT_EQ(basin.reservoirs.calls, (std::vector<std::pair<int, double>>{{7, 425.0}, {7, 430.0}}));
  } else {
    EXPECT_TRUE(basin.reservoirs.calls.empty());
    EXPECT_TRUE(model->Rules().empty());
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

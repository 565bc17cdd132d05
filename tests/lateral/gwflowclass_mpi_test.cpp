// The groundwater model over row bands of 1 to 4 processes, the northern row outside the
// model area, against the same model computing the whole grid on one process: SOR (halo exchanged between its red and
// black halves) gives the same heads bit for bit; the line solver, whose rows end at another process's cells, agrees
// within the solver's tolerance.

#include <gtest/gtest.h>
#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "lateral/groundwater_model_fixture.h"
#include "lateral/gwflowclass.h"

namespace kalmo::test {
namespace {

using B = GroundwaterBasin;

std::vector<double> RunModel(GroundwaterBasin& basin, int method, int steps, bool whole) {
  basin.WriteControlFile(basin.Section(basin.Settings(method, "0 0", method == 1 ? 0.0 : 1.0, 9)));
  omp_set_num_threads(1);  // processes, not threads, are under test here
  int code = -1;
  gwflowclass model(code, basin.context);
  EXPECT_EQ(code, 0) << basin.log.Text();
  if (code != 0) return {};
  for (int s = 0; s < steps; ++s) model.RunTimeStep(s + 1, 1, 1, 2001);
  std::vector<double> all;
  for (const char* name : {"gw_head_1", "gw_head_2", "gw_balance2", "gw_flow_x_2", "baseflow"}) {
    GridMatrix g = basin.Grid(name);
    if (whole) {
      for (int r = 1; r <= B::kRows; ++r)
        for (int c = 1; c <= B::kCols; ++c) all.push_back(g[r][c]);
    } else {
      const std::vector<double> combined = basin.Combined(g);
      all.insert(all.end(), combined.begin(), combined.end());
    }
    // Row 1 lies outside the model area (and outside some bands): only rows 2 on are compared.
    std::fill(all.end() - B::kRows * B::kCols, all.end() - (B::kRows - 1) * B::kCols, 0.0);
  }
  model.DeleteModule();
  return all;
}

// Row bands, and for SOR also cells dealt in grid order so that processes share rows: SOR
// gives the whole grid's heads exactly, the line solver (rows whole on one process) agrees
// within 1e-6 m. Rows split between processes are left out for the line solver: its exchange
// across rows is explicit and grows without bound once T dt / (S dy^2) exceeds 1/2, which this
// aquifer's layer 2 does (3.6) as soon as the rows differ.
TEST(GwflowclassMpi, BandsAgreeWithTheWholeGrid) {
  for (bool split : {false, true}) {
    for (int method : {1, 2}) {
      if (split && method == 2) continue;
      SCOPED_TRACE("method " + std::to_string(method) + (split ? ", shared rows" : ", row bands"));
      const int steps = 4;
      std::vector<double> bands, whole;
      {
        ScratchDir dir("gw_mpi_bands");
        GroundwaterBasin basin(dir, 2, 1e-4, false, !split, split);
        bands = RunModel(basin, method, steps, false);
      }
      {
        ScratchDir dir("gw_mpi_whole");
        GroundwaterBasin basin(dir, 2, 1e-4, true, !split);
        whole = RunModel(basin, method, steps, true);
      }
      ASSERT_EQ(bands.size(), whole.size());
      if (method == 1) {
        EXPECT_EQ(bands, whole);
      } else {
        double worst = 0;
        for (std::size_t i = 0; i < bands.size(); ++i) worst = std::max(worst, std::fabs(bands[i] - whole[i]));
        EXPECT_LT(worst, 1e-6);
      }
    }
  }
}

}  // namespace
}  // namespace kalmo::test

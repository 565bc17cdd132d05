// The groundwater model over row bands of 1 to 4 processes, the northern row outside the
// model area, against the same model computing the whole grid on one process: SOR (halo exchanged between its red and
// black halves) gives the same heads bit for bit; the line solver, whose rows end at another process's cells, agrees
// within the solver's tolerance.

#include <gtest/gtest.h>
#include <mpi.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/tracer_record.h"
#include "lateral/groundwater_model_fixture.h"
#include "lateral/gwflowclass.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

using B = GroundwaterBasin;

// With `tracers` one tracer starts with a different concentration in every cell and layer
// and the first layer stores water.
std::vector<double> RunModel(GroundwaterBasin& basin, int method, int steps, bool whole, bool tracers = false) {
  basin.WriteControlFile(basin.Section(basin.Settings(method, "0 0", method == 1 ? 0.0 : 1.0, 9)));
  omp_set_num_threads(1);  // processes, not threads, are under test here
  int code = -1;
  gwflowclass model(code, basin.context);
  EXPECT_EQ(code, 0) << basin.log.Text();
  if (code != 0) return {};
  std::vector<std::string> names = {"gw_head_1", "gw_head_2", "gw_balance2", "gw_flow_x_2", "baseflow"};
  TracerTable table(2);
  if (tracers) {
    table[1].name = "no3";
    table[1].statext = "stat";
    table[1].gridext = "asc";
    table[1].statcode = 2001;
    model.InitTracers(code, 1, &table, nullptr, 0);
    EXPECT_EQ(code, 0) << basin.log.Text();
    GridMatrix s1 = basin.Grid("gw_storage_coeff_1");
    for (int k = 1; k <= 2; ++k) {
      const std::string name = "concstor_tracer_1_layer_" + std::to_string(k) + "_groundwater_flow";
      GridMatrix conc = basin.Grid(name);
      for (int r = 1; r <= B::kRows; ++r) {
        for (int c = 1; c <= B::kCols; ++c) {
          s1[r][c] = 0.1;
          // The layer's grids hold the process's band only.
          if (conc[r] && conc[r][c] != B::kNodata) conc[r][c] = 10.0 * k + r + 0.1 * c * c;
        }
      }
      names.push_back(name);
    }
  }
  for (int s = 0; s < steps; ++s) {
    model.BeginTimeStep(s + 1, 1, 1, 2001);
    model.RunTimeStep(s + 1, 1, 1, 2001);
    model.WriteStepOutput(s + 1, 1, 1, 2001);
  }
  if (!whole) {
    // A process holds the layer grids for its band and one row beyond each end, no more.
    for (const char* name : {"gw_head_1", "gw_head_2", "gw_balance2"}) {
      GridMatrix g = basin.Grid(name);
      for (int r = 1; r <= B::kRows; ++r) {
        const bool held = r >= basin.firstRow - 1 && r <= basin.lastRow + 1;
        EXPECT_EQ(g[r] != nullptr, held) << name << ", row " << r << " of band " << basin.firstRow << ".."
                                         << basin.lastRow;
      }
    }
  }
  std::vector<double> all;
  for (const std::string& name : names) {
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
  if (tracers) {
    // The zone mean of the last step, as rank 0 holds it.
    model.FlushBuffers();
    if (WholeGridBasin::Rank() == 0) {
      std::ifstream in(basin.dir.File("no3grou2.stat"));
      std::string line, last;
      while (std::getline(in, line)) last = line;
      std::istringstream words(last);
      std::vector<double> v;
      for (double x; words >> x;) v.push_back(x);
      all.push_back(v.size() > 4 ? v[4] : -1.0);
    }
    model.FreeTracers();
  }
  model.DeleteModule();
  return all;
}

// Row bands, and for SOR also cells dealt in grid order so that processes share rows: SOR
// gives the whole grid's heads exactly, the line solver (rows whole on one process) agrees
// within 1e-6 m, also with its sub-steps cut into pieces (T dt / (S dy^2) = 3.6 in layer 2),
// which every process cuts alike. Rows split between processes are left out for the line
// solver: in its one sweep a row takes the other process's cell as a known head, so the split
// rows solve other systems than the whole rows.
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

// A tracer moves with the water of the layers: row bands and rows shared between processes
// give the concentrations of the whole grid, and its zone table, exactly.
TEST(GwflowclassMpi, TracerConcentrationsDoNotDependOnTheProcesses) {
  for (bool split : {false, true}) {
    SCOPED_TRACE(split ? "shared rows" : "row bands");
    std::vector<double> bands, whole;
    {
      ScratchDir dir("gw_mpi_tracer_bands");
      GroundwaterBasin basin(dir, 2, 1e-4, false, !split, split);
      bands = RunModel(basin, 1, 3, false, true);
    }
    {
      ScratchDir dir("gw_mpi_tracer_whole");
      GroundwaterBasin basin(dir, 2, 1e-4, true, !split);
      whole = RunModel(basin, 1, 3, true, true);
    }
    ASSERT_EQ(bands.size(), whole.size());
    const std::size_t cells = B::kRows * B::kCols, grids = 7 * cells;
    ASSERT_GE(whole.size(), grids);
    EXPECT_TRUE(std::equal(bands.begin(), bands.begin() + grids, whole.begin()));
    // Rank 0's zone mean: the sums of other divisions of the grid may round differently.
    if (whole.size() > grids) {
      EXPECT_NEAR(bands.back(), whole.back(), 1e-12 * std::fabs(whole.back()));
    }
    // The concentrations of layer 2 did move away from their start values.
    double moved = 0;
    for (int r = 2; r <= B::kRows; ++r)
      for (int c = 1; c <= B::kCols; ++c)
        moved = std::max(moved, std::fabs(whole[6 * cells + (r - 1) * B::kCols + c - 1] - (20.0 + r + 0.1 * c * c)));
    EXPECT_GT(moved, 1e-6);
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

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
// With `changeInputs` the conductivities change after the second step, as a periodic re-reading
// of their grids changes them.
std::vector<double> RunModel(GroundwaterBasin& basin, int method, int steps, bool whole, bool tracers = false,
                             bool changeInputs = false) {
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
    if (changeInputs && s == 2) {
      for (const char* name : {"gw_k_x_1", "gw_k_y_2"}) {
        GridMatrix k = basin.Grid(name);
        for (int r = 1; r <= B::kRows; ++r)
          for (int c = 1; c <= B::kCols; ++c)
            if (k[r]) k[r][c] *= 3.0 + 0.1 * r;
      }
    }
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

// Inputs that change during the run reach the model on every process alike: a process reads
// them in place or, where its band is narrow and they are held whole (rank 0 at 3 and 4
// processes here), from a copy that every step takes again.
TEST(GwflowclassMpi, ChangedInputsReachEveryProcess) {
  std::vector<double> bands, whole, unchanged;
  {
    ScratchDir dir("gw_mpi_changed_bands");
    GroundwaterBasin basin(dir, 2, 1e-4);
    bands = RunModel(basin, 1, 4, false, false, true);
  }
  {
    ScratchDir dir("gw_mpi_changed_whole");
    GroundwaterBasin basin(dir, 2, 1e-4, true);
    whole = RunModel(basin, 1, 4, true, false, true);
  }
  {
    ScratchDir dir("gw_mpi_unchanged_whole");
    GroundwaterBasin basin(dir, 2, 1e-4, true);
    unchanged = RunModel(basin, 1, 4, true);
  }
  ASSERT_EQ(bands.size(), whole.size());
  EXPECT_EQ(bands, whole);
  EXPECT_NE(whole, unchanged);  // the change does show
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

// The model reads its inputs in place: the soil model and the grid table keep reading and
// writing the same grids, and when the model goes the grids are whole again, each row in the
// blocks their owner frees. A grid that holds fewer rows than the model reads (here the band
// without its halo rows, which reads as 0 beyond it) stays where it is and is copied.
TEST(GwflowclassMpi, InputGridsStayWithTheirOwners) {
  // Values of every cell different, so that a row read from the wrong place shows.
  auto ky = [](int r, int c) { return 1e-4 * (1.0 + 0.01 * (10 * r + c)); };
  for (bool bandOnly : {false, true}) {
    SCOPED_TRACE(bandOnly ? "gw_k_y_2 holds the band only" : "whole grids");
    std::vector<double> heads, reference;
    for (bool zerosBeyond : {false, true}) {
      if (zerosBeyond && !bandOnly) continue;
      ScratchDir dir("gw_mpi_inputs");
      GroundwaterBasin basin(dir, 2, 1e-4);
      int entry = 0;
      for (int e = 1; e < GridTable::kFullIndex; ++e)
        if (basin.table[e].name == "gw_k_y_2") entry = e;
      ASSERT_GT(entry, 0);
      GridMatrix whole = basin.table[entry].grid;
      // The band copy is the one the model sees, registered with the band's rows alone.
      GridMatrix band = nullptr;
      int first = 1, last = B::kRows;
      if (bandOnly && !zerosBeyond) {
        first = basin.firstRow;
        last = basin.lastRow;
        band = basin.registrar.matrix(first, last, 1, B::kCols, B::kRows);
        basin.table[entry].grid = band;
        basin.table[entry].firstRow = first;
        basin.table[entry].lastRow = last;
      }
      GridMatrix input = band ? band : whole;
      // The reference: the whole grid with the values of the band and 0 beyond it.
      auto value = [&](int r, int c) {
        return zerosBeyond && (r < basin.firstRow || r > basin.lastRow) ? 0.0 : ky(r, c);
      };
      for (int r = first; r <= last; ++r)
        for (int c = 1; c <= B::kCols; ++c) input[r][c] = value(r, c);

      basin.WriteControlFile(basin.Section(basin.Settings(1, "0 0", 0.0, 9)));
      omp_set_num_threads(1);
      int code = -1;
      auto model = std::make_unique<gwflowclass>(code, basin.context);
      ASSERT_EQ(code, 0) << basin.log.Text();
      // Another holder of the grids reads them as they were.
      for (int r = first; r <= last; ++r)
        for (int c = 1; c <= B::kCols; ++c) ASSERT_EQ(input[r][c], value(r, c)) << "row " << r << ", column " << c;
      for (int s = 0; s < 3; ++s) {
        model->BeginTimeStep(s + 1, 1, 1, 2001);
        model->RunTimeStep(s + 1, 1, 1, 2001);
      }
      GridMatrix h = basin.Grid("gw_head_2");
      for (int r = basin.firstRow; r <= basin.lastRow; ++r)
        for (int c = 1; c <= B::kCols; ++c) (zerosBeyond ? reference : heads).push_back(h[r][c]);
      model->DeleteModule();
      model.reset();

      // Whole again: the values, and the rows in the blocks of their owner's allocation.
      for (const std::string& name :
           {std::string("gw_k_y_2"), std::string("gw_k_x_1"), std::string("gw_storage_coeff_2"),
            std::string("aquifer_thickness_1"), std::string("gw_boundary_fix_h_2"), std::string("zones"),
            std::string("MPIRegions")}) {
        const GridTableEntry* e = nullptr;
        for (int i = 1; i < GridTable::kFullIndex; ++i)
          if (basin.table[i].name == name) e = &basin.table[i];
        ASSERT_NE(e, nullptr) << name;
        const int f = static_cast<int>(e->firstRow), l = static_cast<int>(e->lastRow);
        int r = f;
        for (const int rows : GridBlockRows(nullptr, f, l, B::kCols)) {
          for (int k = 1; k < rows; ++k) {
            EXPECT_EQ(e->grid[r + k], e->grid[r + k - 1] + B::kCols + 1) << name << ", row " << r + k;
          }
          r += rows;
        }
      }
      for (int r = first; r <= last; ++r)
        for (int c = 1; c <= B::kCols; ++c) EXPECT_EQ(input[r][c], value(r, c)) << "row " << r << ", column " << c;
      if (band) {
        basin.registrar.FreeMatrix(band, first, last, 1, B::kCols, B::kRows);
        basin.table[entry].grid = whole;
      }
    }
    if (bandOnly) {
      ASSERT_EQ(heads.size(), reference.size());
      EXPECT_EQ(heads, reference);
    }
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

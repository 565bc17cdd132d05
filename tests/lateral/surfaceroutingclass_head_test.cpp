// Method 6 on a small plane: river cells hold their level at the terrain, cells with river
// data elsewhere are left alone, and a non-finite level in dump mode writes the binary dump
// (55 doubles) for the first files allowed, counts the rest, and stops with 199 on request.

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lateral/surface_routing_fixture.h"
#include "lateral/surfaceroutingclass.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

SurfaceShape Plane() {
  SurfaceShape s;
  s.elevation = [](int r, int c) { return 100.0 + 0.5 * (6 - c) + 0.1 * r; };
  s.river = [](int, int c) { return c == 6; };
  s.riverNodataElsewhere = true;
  return s;
}

struct Method6 {
  Method6(SurfaceBasin& basin, const std::string& maxIter = "20") {
    omp_set_num_threads(1);
    SurfaceBasin::Settings s;
    s.method = 6;
    s.maxIterVelocity = maxIter;
    basin.WriteControlFile(SurfaceBasin::Section(s));
    model = std::make_unique<surfaceroutingclass>(code, basin.context, 1);
    if (code == 0) model->InitTracers(code, 1, &basin.tracers, nullptr, 0);
  }
  ~Method6() {
    if (model && code == 0) {
      model->FreeTracers();
      model->DeleteModule();
    }
  }
  int code = -1;
  std::unique_ptr<surfaceroutingclass> model;
};

TEST(SurfaceRoutingMethod6, RiverCellsDrainAndCellsWithRiverDataStay) {
  ScratchDir dir("surface_m6_river");
  SurfaceBasin basin(dir, Plane());
  basin.Grid("river_depth")[2][2] = 0.0;  // data, but no river
  basin.Grid("river_width")[2][2] = 5.0;
  Method6 m(basin);
  ASSERT_EQ(m.code, 0) << basin.log.Text();
  for (int r = 1; r <= 6; ++r)
    for (int c = 1; c <= 6; ++c) basin.directflow[r][c] = 10.0;
  m.model->BeginTimeStep(1, 1, 6, 2001);
  m.model->RunTimeStep(1, 1, 6, 2001);
  GridMatrix head = basin.Grid("SurfaceRoutingHead");
  GridMatrix z = basin.Grid("elevation");
  for (int r = 1; r <= 6; ++r) {
    EXPECT_EQ(head[r][6], z[r][6]) << r;
    EXPECT_EQ(basin.storage[r][6], 0.0) << r;
    EXPECT_GT(basin.directflow[r][6], 10.0) << "the river takes the plane's water, row " << r;
  }
  EXPECT_EQ(head[2][2], 0.01 + z[2][2]);
  EXPECT_GT(m.model->RoutingStepsOfLastCall(), 1);
  // The water moved down the plane: the upper column lost, the column above the river holds more.
  EXPECT_LT(basin.storage[3][1], 10.0);
}

// What the river cells drain is handed on, all of it: the water of the sub-step on the river
// cells themselves and on the plane (10 mm a cell where wet) ends in the river cells' direct
// runoff or stays on the plane. With water on the river cells only, no flux enters them, and
// the surface's loss went nowhere: in the example's storm the runoff that rose on the outlet's
// river cell left the basin that way.
TEST(SurfaceRoutingMethod6, TheRiverCellsHandOnAllTheWaterTheSurfaceLoses) {
  struct Case {
    const char* name;
    bool planeWet;
  };
  for (const Case k : {Case{"river cells only", false}, Case{"plane and river", true}}) {
    SCOPED_TRACE(k.name);
    ScratchDir dir("surface_m6_conserves");
    SurfaceBasin basin(dir, Plane());
    Method6 m(basin);
    ASSERT_EQ(m.code, 0) << basin.log.Text();
    double given = 0.0;
    for (int r = 1; r <= 6; ++r)
      for (int c = 1; c <= 6; ++c) {
        basin.directflow[r][c] = c == 6 || k.planeWet ? 10.0 : 0.0;
        given += basin.directflow[r][c];
      }
    m.model->BeginTimeStep(1, 1, 6, 2001);
    m.model->RunTimeStep(1, 1, 6, 2001);
    double river = 0.0, standing = 0.0;
    for (int r = 1; r <= 6; ++r) {
      river += basin.directflow[r][6];
      for (int c = 1; c <= 5; ++c) standing += basin.storage[r][c];
    }
    EXPECT_GE(river, 60.0 - 1e-9);
    EXPECT_NEAR(river + standing, given, 1e-9 * given);
  }
}

// The head solution moves water only over cells without river data. River grids that hold 0
// off the river (as methods 1 to 5 take them) leave the plane's water standing where it fell:
// the set-up says so once, with the number of such cells, and the river gets only the rain on
// its own cells. Nodata off the river, or another method, gives no warning.
TEST(SurfaceRoutingMethod6, RiverDataOffTheRiverIsWarnedAtSetUpAndKeepsTheWaterStanding) {
  struct Case {
    int method;
    bool nodataOffRiver;
    bool warned;
  };
  const Case cases[] = {{6, false, true}, {6, true, false}, {1, false, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "method " << k.method << ", nodata off the river " << k.nodataOffRiver);
    ScratchDir dir("surface_m6_warning");
    SurfaceShape shape = Plane();
    shape.riverNodataElsewhere = k.nodataOffRiver;
    SurfaceBasin basin(dir, shape);
    omp_set_num_threads(1);
    SurfaceBasin::Settings settings;
    settings.method = k.method;
    basin.WriteControlFile(SurfaceBasin::Section(settings));
    int code = -1;
    auto model = std::make_unique<surfaceroutingclass>(code, basin.context, 1);
    ASSERT_EQ(code, 0) << basin.log.Text();
    model->InitTracers(code, 1, &basin.tracers, nullptr, 0);
    ASSERT_EQ(code, 0) << basin.log.Text();
    EXPECT_EQ(basin.log.Contains("SurfaceRoutingModel: flow-path method 6 moves surface water only over "
                                 "cells whose \"river_depth\" or \"river_width\" is nodata"),
              k.warned)
        << basin.log.Text();
    // The 30 cells of columns 1 to 5.
    EXPECT_EQ(basin.log.Contains("; 30 cell(s) of the basin hold values in both without being river cells, and the "
                                 "water on them stays where it falls. Write nodata into \"river_depth\" and "
                                 "\"river_width\" off the rivers, with fillcode=0 in [standard_grids]"),
              k.warned);
    if (k.method == 6) {
      for (int r = 1; r <= 6; ++r)
        for (int c = 1; c <= 6; ++c) basin.directflow[r][c] = 10.0;
      model->BeginTimeStep(1, 1, 6, 2001);
      model->RunTimeStep(1, 1, 6, 2001);
      double standing = 0.0, river = 0.0;
      for (int r = 1; r <= 6; ++r) {
        for (int c = 1; c <= 5; ++c) standing += basin.storage[r][c];
        river += basin.directflow[r][6];
      }
      if (k.warned) {
        EXPECT_NEAR(standing, 300.0, 1e-9);  // 10 mm on each of the 30 cells
        EXPECT_NEAR(river, 60.0, 1e-9);      // the rain on the six river cells
      } else {
        EXPECT_LT(standing, 300.0);
        EXPECT_GT(river, 60.0);
      }
    }
    model->FreeTracers();
    model->DeleteModule();
  }
}

// The level grids as a wet, resting plane and a not-a-number in the old level of the corner
// cell (1, 1): the sweep carries it to the corner's neighbours.
void PrepareNonFiniteSweep(SurfaceBasin& basin, surfaceroutingclass& model) {
  GridMatrix head = basin.Grid("SurfaceRoutingHead"), old = basin.Grid("SurfaceRoutingHeadOld");
  GridMatrix z = basin.Grid("elevation");
  for (int r = 1; r <= 6; ++r)
    for (int c = 1; c <= 6; ++c) head[r][c] = old[r][c] = z[r][c] + 0.01;
  model.BeginTimeStep(5, 7, 6, 2001);
  model.ComputeFaceRoughness();
  old[1][1] = std::nan("");
}

std::vector<double> ReadDoubles(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::vector<double> v(100, 0.0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(double)));
  v.resize(static_cast<std::size_t>(in.gcount()) / sizeof(double));
  return v;
}

TEST(SurfaceRoutingMethod6, NonFiniteLevelsAreDumpedUpToTheAllowedNumber) {
  ScratchDir dir("surface_m6_dump");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  {
    SurfaceBasin basin(dir, Plane());
    Method6 m(basin);
    ASSERT_EQ(m.code, 0) << basin.log.Text();
    m.model->SetDumpOptions(true, false, false, 2);
    PrepareNonFiniteSweep(basin, *m.model);
    m.model->IterateHeads(3, 60.0);
    // (1, 1) in the first colour, then its neighbours (1, 2) and (2, 1) in the second.
    EXPECT_EQ(m.model->DumpCount(), 3);
    const std::string first = "surfrout_dump_row_1_col_1_iteration_3_2001060705.dmp";
    const std::string second = "surfrout_dump_row_1_col_2_iteration_3_2001060705.dmp";
    EXPECT_TRUE(std::filesystem::exists(first));
    EXPECT_TRUE(std::filesystem::exists(second));
    EXPECT_FALSE(std::filesystem::exists("surfrout_dump_row_2_col_1_iteration_3_2001060705.dmp"));
    EXPECT_EQ(std::filesystem::file_size(first), 440u);
    const std::vector<double> v = ReadDoubles(first);
    ASSERT_EQ(v.size(), 55u);
    GridMatrix z = basin.Grid("elevation");
    EXPECT_EQ(v[0], 60.0);             // routing-step length
    EXPECT_EQ(v[1], z[1][1]);          // own elevation
    EXPECT_EQ(v[2], -9999.0);          // no north neighbour
    EXPECT_EQ(v[3], z[1][2]);          // east
    EXPECT_EQ(v[4], z[2][1]);          // south
    EXPECT_EQ(v[5], -9999.0);          // no west neighbour
    EXPECT_EQ(v[26], z[1][1] + 0.01);  // level before the update
    EXPECT_TRUE(std::isnan(v[31]));    // the new level
    EXPECT_EQ(v[47], 10.0);            // dx
    EXPECT_EQ(v[48], 10.0);            // dy
    EXPECT_GT(v[50], 0.0);             // coefficient sum
    // A later sweep finds more but writes no more files.
    m.model->IterateHeads(4, 60.0);
    EXPECT_GT(m.model->DumpCount(), 3);
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
      if (e.path().extension() == ".dmp") ++files;
    EXPECT_EQ(files, 2);
  }
  std::filesystem::current_path(before);
}

TEST(SurfaceRoutingMethod6, CloseAfterDumpStopsWith199AfterOneFile) {
  ScratchDir dir("surface_m6_close");
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  {
    SurfaceBasin basin(dir, Plane());
    Method6 m(basin);
    ASSERT_EQ(m.code, 0) << basin.log.Text();
    m.model->SetDumpOptions(true, true, false, 0);
    PrepareNonFiniteSweep(basin, *m.model);
    int thrown = 0;
    try {
      m.model->IterateHeads(1, 60.0);
    } catch (int code) {
      thrown = code;
    }
    EXPECT_EQ(thrown, 199);
    EXPECT_TRUE(basin.log.Contains("\n\n -------- command line option -closeAfterDump active!"));
    EXPECT_TRUE(basin.log.Contains(" a dumpfile has been written and Kalmo aborts now.\n"));
    EXPECT_TRUE(std::filesystem::exists("surfrout_dump_row_1_col_1_iteration_1_2001060705.dmp"));
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
      if (e.path().extension() == ".dmp") ++files;
    EXPECT_EQ(files, 1);
  }
  std::filesystem::current_path(before);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

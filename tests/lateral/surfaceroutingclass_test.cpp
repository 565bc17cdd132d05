#include "lateral/surfaceroutingclass.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "lateral/surface_routing_fixture.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

SurfaceShape Plane() {
  SurfaceShape s;
  s.elevation = [](int r, int c) { return 100.0 + 0.5 * (6 - c) + 0.1 * r; };
  s.river = [](int, int c) { return c == 6; };
  return s;
}

// One thread: these cases are small, and spinning threads on a busy machine only slow them;
// the thread count is the subject of the plane test run under several processes.
struct Model {
  Model(SurfaceBasin& basin, int substeps = 1) {
    omp_set_num_threads(1);
    try {
      model = std::make_unique<surfaceroutingclass>(code, basin.context, substeps);
    } catch (int thrown) {
      code = thrown;
      model.reset();
    }
  }
  ~Model() {
    if (model && code == 0) {
      model->FreeTracers();
      model->DeleteModule();
    }
  }
  int code = -1;
  std::unique_ptr<surfaceroutingclass> model;
};

TEST(SurfaceRoutingSetUp, SubTimeStepBoundsAreWholeFractionsOfTheSubStep) {
  ScratchDir dir("surface_bounds");
  const struct {
    std::string minSub, maxSub;
    int minutes, substeps;
    double expectedMin, expectedMax;
    bool info, warning;
  } cases[] = {
      {"5000", "6000", 120, 1, 7200.0, 7200.0, true, true},
      {"1", "60", 60, 1, 1.0, 60.0, false, false},
      {"7", "4000", 60, 2, 1800.0 / 257, 1800.0, true, true},
      {"0.5", "30", 1, 1, 0.5, 30.0, false, false},
  };
  for (const auto& c : cases) {
    SurfaceBasin basin(dir, Plane());
    SurfaceBasin::Settings s;
    s.minSub = c.minSub;
    s.maxSub = c.maxSub;
    s.minutes = c.minutes;
    basin.WriteControlFile(SurfaceBasin::Section(s));
    Model m(basin, c.substeps);
    ASSERT_EQ(m.code, 0) << basin.log.Text();
    EXPECT_DOUBLE_EQ(m.model->MinSubTimeStep(), c.expectedMin) << c.minSub;
    EXPECT_DOUBLE_EQ(m.model->MaxSubTimeStep(), c.expectedMax) << c.maxSub;
    EXPECT_EQ(basin.log.Contains("longest allowed subtimestep changed from " + c.maxSub + " to "), c.info);
    EXPECT_EQ(basin.log.Contains("shortest allowed subtimestep changed from " + c.minSub + " to "), c.warning);
  }
}

TEST(SurfaceRoutingSetUp, RefusedSectionsEndWithTheirCode) {
  ScratchDir dir("surface_refused");
  SurfaceBasin::Settings base;
  auto with = [&](auto change) {
    SurfaceBasin::Settings s = base;
    change(s);
    return SurfaceBasin::Section(s);
  };
  const struct {
    std::string text;
    int code;
    std::string message;
  } cases[] = {
      {with([](auto& s) { s.method = 0; }), 10, "invalid method (0) read for SurfaceRoutingModel"},
      {with([](auto& s) { s.method = 7; }), 10, "invalid method (7) read for SurfaceRoutingModel"},
      {with([](auto& s) { s.minSub = "0"; }), 17, "minimum sub time step [s] in SurfaceRoutingModel must be"},
      {with([](auto& s) { s.maxSub = "-2"; }), 17, "maximum sub time step [s] in SurfaceRoutingModel must be"},
      {with([](auto& s) { s.maxIterVelocity = "0"; }), 17, "maximum iteration steps for velocity in"},
      {with([](auto& s) { s.minSub = "5000", s.maxSub = "7"; }), 17,
       "section [SurfaceRoutingModel]: minimum sub time step [s] (read 5000) is above the maximum sub time step [s] "
       "(read 7)"},
      {"[SurfaceRoutingModel]\n1\n60\n2\nqdsr.stat 0\nqisr.stat 0\n", 17, "(QBSR)"},
  };
  for (const auto& c : cases) {
    SurfaceBasin basin(dir, Plane());
    basin.WriteControlFile(c.text);
    Model m(basin);
    EXPECT_EQ(m.code, c.code) << c.message << "\n" << basin.log.Text();
    EXPECT_TRUE(basin.log.Contains(c.message)) << basin.log.Text();
  }
}

TEST(SurfaceRoutingSetUp, GridsTheModelMakesOrFinds) {
  ScratchDir dir("surface_grids");
  SurfaceBasin basin(dir, Plane());
  // Another model's grid keeps its values and is bound by its index.
  GridMatrix qIn = basin.AddGrid("SurfaceRoutingQIn", [](int r, int c) { return r * 10.0 + c; });
  basin.landuseGrid[2][3] = SurfaceBasin::kNodata;  // no land use at all: bare ground
  SurfaceBasin::Settings s;
  s.storageLine = "";  // the storage statistics line is optional
  basin.WriteControlFile(SurfaceBasin::Section(s));
  basin.landuse[1].SR_K_ST = 25.0;
  Model m(basin);
  ASSERT_EQ(m.code, 0) << basin.log.Text();
  EXPECT_FALSE(m.model->StorageStatisticOn());
  EXPECT_EQ(m.model->GridIndex(surfaceroutingclass::kQIn), -basin.Index("SurfaceRoutingQIn"));
  EXPECT_EQ(qIn[4][5], 45.0);
  for (const char* name :
       {"SurfaceRoutingVelocity", "SurfaceRoutingFluxes", "SurfaceRoutingWeights", "SurfaceRoutingHead",
        "SurfaceRoutingHeadOld", "SurfaceRoutingRoughnessX", "SurfaceRoutingRoughnessY", "SurfaceRoutingManningCoeff",
        "Plancurvature", "SurfaceRoutingQOut", "CriticalShearStress"})
    EXPECT_GT(basin.Index(name), 0) << name;
  GridMatrix manning = basin.Grid("SurfaceRoutingManningCoeff");
  EXPECT_EQ(manning[1][1], 25.0);
  EXPECT_EQ(manning[2][3], 10.0);
  EXPECT_EQ(basin.Grid("CriticalShearStress")[3][3], 0.9);
  EXPECT_EQ(basin.Grid("SurfaceRoutingRoughnessX")[3][3], 10.0);
  // A tilted plane has no plan curvature; the grid edge takes it from its neighbours.
  GridMatrix curvature = basin.Grid("Plancurvature");
  for (int r = 1; r <= 6; ++r)
    for (int c = 1; c <= 6; ++c) EXPECT_NEAR(curvature[r][c], 0.0, 1e-12) << r << "," << c;
}

TEST(SurfaceRoutingSetUp, UnknownLanduseGlacierAndSwitchedOff) {
  ScratchDir dir("surface_refused_grids");
  {
    SurfaceBasin basin(dir, Plane());
    basin.landuseGrid[4][2] = 5;
    basin.WriteControlFile(SurfaceBasin::Section({}));
    Model m(basin);
    EXPECT_EQ(m.code, 17);
    EXPECT_TRUE(basin.log.Contains("land use 5 of cell (row 4, column 2) is not in the land-use table"));
  }
  {
    SurfaceBasin basin(dir, Plane());
    basin.AddGrid("GlacierCodes", [](int, int) { return 0.0; });
    basin.WriteControlFile(SurfaceBasin::Section({}));
    Model m(basin);
    // A code of its own: 2 says that no argument was given.
    EXPECT_EQ(m.code, kGlacierConflictCode);
    EXPECT_EQ(kGlacierConflictCode, 85);
    EXPECT_TRUE(basin.log.Contains("cannot be used when glacier model is active"));
  }
  {
    SurfaceBasin basin(dir, Plane());
    basin.WriteControlFile(SurfaceBasin::Section({}, 0));
    Model m(basin);
    ASSERT_EQ(m.code, 0);
    EXPECT_EQ(basin.Index("SurfaceRoutingWeights"), 0);
    basin.directflow[3][3] = 5.0;
    EXPECT_EQ(m.model->RunTimeStep(1, 1, 6, 2001), 0);
    EXPECT_EQ(basin.directflow[3][3], 5.0);
  }
}

// Without flowing water the routing step is the whole sub-step, cut to the longest allowed;
// water on a flat surface stays where it is.
TEST(SurfaceRoutingStep, StillWaterTakesTheLongestRoutingStep) {
  ScratchDir dir("surface_still");
  SurfaceShape flat = Plane();
  flat.elevation = [](int, int) { return 100.0; };
  const struct {
    std::string maxSub;
    double water;
    int steps;
  } cases[] = {{"600", 0.0, 6}, {"4000", 0.0, 1}, {"900", 3.0, 4}};
  for (const auto& c : cases) {
    SurfaceBasin basin(dir, flat);
    SurfaceBasin::Settings s;
    s.maxSub = c.maxSub;
    basin.WriteControlFile(SurfaceBasin::Section(s));
    Model m(basin);
    ASSERT_EQ(m.code, 0) << basin.log.Text();
    for (int r = 1; r <= 6; ++r)
      for (int col = 1; col <= 6; ++col) basin.directflow[r][col] = c.water;
    m.model->RunTimeStep(1, 1, 6, 2001);
    EXPECT_EQ(m.model->RoutingStepsOfLastCall(), c.steps) << c.maxSub;
    EXPECT_DOUBLE_EQ(m.model->SubTimeStep(), std::min(3600.0, std::stod(c.maxSub)));
    EXPECT_EQ(basin.storage[3][3], c.water);
    EXPECT_EQ(basin.Grid("SurfaceRoutingHead")[3][3], c.water / 1000.0);
    EXPECT_EQ(basin.directflow[3][6], c.water);  // the river cell keeps what fell on it
    EXPECT_EQ(basin.directflow[3][3], 0.0);
  }
}

// Two planes of 800 m x 1000 m with slope 0.05 toward a 20 m channel of slope 0.02, Manning
// n 0.015, rain of 3e-6 m/s for 90 minutes without infiltration: the outflow reaches the
// equilibrium 3e-6 x 1.62e6 m2 = 4.86 m3/s before the rain ends (5400 s).
TEST(SurfaceRoutingStep, TiltedVCatchmentReachesThePublishedPeak) {
  ScratchDir dir("surface_vcatchment");
  SurfaceShape v;
  v.rows = 50;
  v.cols = 81;
  v.cellsize = 20.0;
  v.elevation = [](int r, int c) { return 0.05 * 20.0 * std::abs(c - 41) + 0.02 * 20.0 * (50 - r) + 10.0; };
  v.river = [](int, int c) { return c == 41; };
  v.strickler = 1.0 / 0.015;
  for (int method : {1, 2}) {
    SurfaceBasin basin(dir, v);
    SurfaceBasin::Settings s;
    s.method = method;
    s.minutes = 60;
    s.minSub = "1";
    s.maxSub = "20";
    basin.WriteControlFile(SurfaceBasin::Section(s));
    const int substeps = 6;  // ten-minute sub-steps
    Model m(basin, substeps);
    ASSERT_EQ(m.code, 0) << basin.log.Text();
    const double T = 600.0, rain = 3e-6 * T * 1000.0;  // mm per sub-step
    const double cellArea = 400.0;
    double peak = 0.0, peakTime = 0.0, rainVolume = 0.0, outVolume = 0.0, atRainEnd = 0.0;
    std::string hydrograph;
    for (int k = 1; k <= 9; ++k) {
      const double input = rain;
      for (int r = 1; r <= v.rows; ++r)
        for (int c = 1; c <= v.cols; ++c) {
          basin.directflow[r][c] = basin.storage[r][c] + input;  // no infiltration
          rainVolume += input * cellArea / 1000.0;
        }
      m.model->RunTimeStep(k, 1, 6, 2001);
      double captured = 0.0;
      for (int r = 1; r <= v.rows; ++r) captured += basin.directflow[r][41] * cellArea / 1000.0;
      outVolume += captured;
      const double q = captured / T;
      hydrograph += " " + std::to_string(q);
      if (k == 9) atRainEnd = q;
      // Rising limb of the kinematic wave before the planes drain wholly (about 1770 s):
      // every plane cell holds i t, the outflow is 2 x 1000 m x K sqrt(S) (i t)^(5/3) plus the
      // rain on the channel. The single-direction method follows it closely.
      if (method == 2 && k <= 2) {
        const double t = k * T, K = 1.0 / 0.015;
        const double kinematic = 2000.0 * K * std::sqrt(0.05) * std::pow(3e-6 * t, 5.0 / 3.0) + 3e-6 * 20.0 * 1000.0;
        EXPECT_NEAR(q, kinematic, 0.05 * kinematic) << t;
      }
      if (q > peak) {
        peak = q;
        peakTime = k * T;
      }
    }
    double left = 0.0;
    for (int r = 1; r <= v.rows; ++r)
      for (int c = 1; c <= v.cols; ++c) left += basin.storage[r][c] * cellArea / 1000.0;
    std::cout << "V-catchment method " << method << ": peak " << peak << " m3/s over the sub-step ending at "
              << peakTime << " s; at the end of the rain (5400 s) " << atRainEnd << " m3/s; rain " << rainVolume
              << " m3, out " << outVolume << " m3, on the surface " << left
              << " m3; m3/s per ten minutes:" << hydrograph << "\n";
    EXPECT_NEAR(rainVolume, 26244.0, 1e-6);
    EXPECT_GT(left, 0.0);
    EXPECT_NEAR(outVolume + left, rainVolume, 1e-9 * rainVolume);
    EXPECT_NEAR(atRainEnd, 4.86, 0.15 * 4.86);
    EXPECT_NEAR(peak, 4.86, 0.15 * 4.86);
    EXPECT_LE(peakTime, 5400.0 + T);
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

// Fluxes kept from an earlier routing step, or a routing step longer than the one the flux
// caps assume, can ask more water of a cell than it holds; what its neighbours receive is
// then cut to what the cell had, so no water is made.
// Water that is not a number (here the soil model's surface runoff of one cell) would flow on
// into the soil model and the routing: the sub-step stops the run naming the cell, whether
// the cell drains to its neighbours or is a river cell, and with the implicit levels too.
TEST(SurfaceRoutingStep, NonFiniteDepthStopsTheRun) {
  ScratchDir dir("surface_nonfinite");
  for (int method : {1, 6}) {
    for (int col : {3, 6}) {
      SCOPED_TRACE("method " + std::to_string(method) + ", column " + std::to_string(col));
      SurfaceBasin basin(dir, Plane());
      SurfaceBasin::Settings s;
      s.method = method;
      basin.WriteControlFile(SurfaceBasin::Section(s));
      Model m(basin);
      ASSERT_EQ(m.code, 0) << basin.log.Text();
      for (int r = 1; r <= 6; ++r)
        for (int c = 1; c <= 6; ++c) basin.directflow[r][c] = r == 4 && c == col ? std::nan("") : 2.0;
      int thrown = 0;
      try {
        m.model->RunTimeStep(1, 1, 6, 2001);
      } catch (int code) {
        thrown = code;
      }
      EXPECT_EQ(thrown, surfaceroutingclass::kNonFiniteDepthCode);
      EXPECT_TRUE(basin.log.Contains("the surface water level or depth is not finite at cell (row ")) << basin.log.Text();
    }
  }
}

TEST(SurfaceRoutingStep, OutflowNeverExceedsTheWaterOfACell) {
  ScratchDir dir("surface_outflow");
  const struct {
    int method;
    std::string minSub, maxSub;
  } cases[] = {{2, "120", "120"}, {1, "300", "300"}, {5, "1", "900"}, {4, "200", "200"}};
  for (const auto& c : cases) {
    SurfaceBasin basin(dir, Plane());
    SurfaceBasin::Settings s;
    s.method = c.method;
    s.minSub = c.minSub;
    s.maxSub = c.maxSub;
    basin.WriteControlFile(SurfaceBasin::Section(s));
    Model m(basin);
    ASSERT_EQ(m.code, 0) << basin.log.Text();
    double captured = 0.0;
    for (int r = 1; r <= 6; ++r)
      for (int col = 1; col <= 6; ++col) basin.directflow[r][col] = 4.0 + r + col;
    const double initial = 6 * 6 * 4.0 + 2 * 6 * 21.0;
    for (int k = 1; k <= 2; ++k) {
      if (k > 1)
        for (int r = 1; r <= 6; ++r)
          for (int col = 1; col <= 6; ++col) basin.directflow[r][col] = basin.storage[r][col];
      m.model->RunTimeStep(k, 1, 6, 2001);
      for (int r = 1; r <= 6; ++r) captured += basin.directflow[r][6];
    }
    double surface = 0.0;
    for (int r = 1; r <= 6; ++r)
      for (int col = 1; col <= 6; ++col) {
        surface += basin.storage[r][col];
        EXPECT_GE(basin.storage[r][col], 0.0);
      }
    EXPECT_NEAR(surface + captured, initial, 1e-9 * initial) << "method " << c.method << ", " << c.minSub;
    EXPECT_GT(captured, 0.0);
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

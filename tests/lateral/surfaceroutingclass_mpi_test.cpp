// A tilted 6 x 6 plane draining east into a river column: the water of the surface and of
// the river cells is conserved, and the surface depths, the river capture and the tracer
// concentrations are the same whether one process holds the whole plane or the rows are
// split among the processes, and whatever the number of threads.

#include <gtest/gtest.h>
#include <mpi.h>
#include <omp.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "lateral/surface_routing_fixture.h"
#include "lateral/surfaceroutingclass.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

SurfaceShape Plane(int method) {
  SurfaceShape s;
  s.riverNodataElsewhere = method == 6;  // the head solution iterates the cells without river data
  s.elevation = [](int r, int c) { return 100.0 + 0.5 * (6 - c) + 0.1 * r + 0.02 * ((r * c) % 3); };
  s.river = [](int, int c) { return c == 6; };
  return s;
}

struct Outcome {
  std::vector<double> surface, captured, riverConcentration;
  double initial = 0.0;
  int routingSteps = 0;
};

Outcome Route(ScratchDir& dir, int method, bool whole, int threads) {
  omp_set_num_threads(threads);
  SurfaceBasin basin(dir, Plane(method), whole);
  SurfaceBasin::Settings s;
  s.method = method;
  s.minSub = "1";
  s.maxSub = "60";
  basin.WriteControlFile(SurfaceBasin::Section(s));
  int code = -1;
  surfaceroutingclass model(code, basin.context, 4);  // sub-steps of 15 minutes
  EXPECT_EQ(code, 0) << basin.log.Text();
  model.InitTracers(code, 1, &basin.tracers, nullptr, 0);
  EXPECT_EQ(code, 0) << basin.log.Text();
  Outcome out;
  out.initial = 36 * 10.0 + 36 * 2.0;
  std::vector<double> captured(36, 0.0), concentration(36, 0.0);
  for (int r = 1; r <= 6; ++r)
    for (int c = 1; c <= 6; ++c) basin.directflow[r][c] = 10.0;
  for (int k = 1; k <= 3; ++k) {
    for (int r = basin.ownFirst; r <= basin.ownLast; ++r)
      for (int c = 1; c <= 6; ++c) {
        // What stayed comes back as runoff, with 2 mm more in the second sub-step: the levels
        // at the band edges then change between the calls.
        if (k > 1) basin.directflow[r][c] = basin.storage[r][c] + (k == 2 ? 2.0 : 0.0);
        basin.concQD[r][c] = 1.0 + 0.1 * r * c;
      }
    model.RunTimeStep(k, 1, 6, 2001);
    out.routingSteps += model.RoutingStepsOfLastCall();
    for (int r = basin.ownFirst; r <= basin.ownLast; ++r) {
      captured[(r - 1) * 6 + 5] += basin.directflow[r][6];
      concentration[(r - 1) * 6 + 5] += basin.concQD[r][6];
      basin.directflow[r][6] = 0.0;
    }
  }
  out.surface = basin.Combined(basin.storage, whole);
  out.captured = captured;
  out.riverConcentration = concentration;
  if (!whole) {
    MPI_Allreduce(MPI_IN_PLACE, out.captured.data(), 36, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    MPI_Allreduce(MPI_IN_PLACE, out.riverConcentration.data(), 36, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  }
  model.FreeTracers();
  model.DeleteModule();
  return out;
}

TEST(SurfaceRoutingPlane, WaterIsConservedAndTheSplitDoesNotMatter) {
  ScratchDir dir("surface_plane");
  for (int method : {1, 2, 5, 6}) {
    const Outcome whole = Route(dir, method, true, 1);
    const double surface = std::accumulate(whole.surface.begin(), whole.surface.end(), 0.0);
    const double river = std::accumulate(whole.captured.begin(), whole.captured.end(), 0.0);
    EXPECT_NEAR(surface + river, whole.initial, 1e-9 * whole.initial) << "method " << method;
    EXPECT_GT(river, 60.0) << "the river takes the plane's water, method " << method;
    EXPECT_GT(surface, 0.0) << method;
    EXPECT_GT(whole.routingSteps, 3) << method;
    for (double v : whole.surface) EXPECT_GE(v, 0.0);
    // The river's water carries the concentrations of the cells it came from (1.1 .. 4.6);
    // the head solution moves water only.
    for (int r = 1; r <= 6 && method != 6; ++r) {
      const double c = whole.riverConcentration[(r - 1) * 6 + 5];
      EXPECT_GT(c, 3 * 1.0) << r;
      EXPECT_LT(c, 3 * 4.6) << r;
    }
    // Four threads per process only where the processes do not outnumber the cores: spinning
    // threads of oversubscribed processes make the run crawl without testing more.
    const std::vector<int> threadCounts = SurfaceBasin::Size() <= 2 ? std::vector<int>{1, 4} : std::vector<int>{1};
    std::vector<double> firstCaptured;
    for (int threads : threadCounts) {
      const Outcome split = Route(dir, method, false, threads);
      EXPECT_EQ(split.surface, whole.surface) << "method " << method << ", threads " << threads;
      EXPECT_EQ(split.riverConcentration, whole.riverConcentration) << "method " << method << ", threads " << threads;
      EXPECT_EQ(split.routingSteps, whole.routingSteps);
      if (method != 6) {
        EXPECT_EQ(split.captured, whole.captured) << "method " << method << ", threads " << threads;
        continue;
      }
      // The head solution shares the water a sub-basin's surface lost among its river cells
      // by sums over all processes, which the whole plane held by every process adds up once
      // per process: the same to rounding. The split runs are the same whatever the threads.
      for (std::size_t k = 0; k < split.captured.size(); ++k)
        EXPECT_NEAR(split.captured[k], whole.captured[k], 1e-12 * whole.initial) << k;
      const double splitSurface = std::accumulate(split.surface.begin(), split.surface.end(), 0.0);
      const double splitRiver = std::accumulate(split.captured.begin(), split.captured.end(), 0.0);
      EXPECT_NEAR(splitSurface + splitRiver, split.initial, 1e-9 * split.initial);
      if (firstCaptured.empty()) firstCaptured = split.captured;
      EXPECT_EQ(split.captured, firstCaptured) << "threads " << threads;
    }
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

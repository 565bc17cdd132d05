// The flow-travel-time zones of a plane split among the processes: the outlet zones summed
// over the processes give the hand-worked interflow of a one-process run, and the tracer
// statistic shows the concentration of the total runoff itself, not a share of it per process.

#include <gtest/gtest.h>
#include <mpi.h>
#include <omp.h>

#include <memory>
#include <string>
#include <vector>

#include "lateral/surface_routing_fixture.h"
#include "lateral/surfaceroutingclass.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

TEST(SurfaceRoutingZonesSplit, OutletZonesAndTracerStatistic) {
  omp_set_num_threads(1);
  ScratchDir dir("surface_zones_split");
  SurfaceShape shape;
  shape.elevation = [](int r, int c) { return 100.0 + 0.5 * (6 - c) + 0.1 * r; };
  shape.river = [](int, int c) { return c == 6; };
  shape.flowTimes = [](int, int c) { return c <= 3 ? 1.0 : 2.0; };
  SurfaceBasin basin(dir, shape);
  basin.tracers[1].statcode = 2001;
  SurfaceBasin::Settings s;
  basin.WriteControlFile(SurfaceBasin::Section(s));
  int code = -1;
  surfaceroutingclass model(code, basin.context, 1);
  ASSERT_EQ(code, 0) << basin.log.Text();
  model.InitTracers(code, 1, &basin.tracers, nullptr, 0);
  ASSERT_EQ(code, 0) << basin.log.Text();
  SurfaceRunoffArray baseflow(2, std::vector<double>(2, 0.0));
  const std::vector<double> passOn = {0.0, 1e-9};  // storages that hand their input on
  model.SetBaseflow(&baseflow);
  model.SetDirectRunoffStorageCoefficients(&passOn);
  model.SetInterflowStorageCoefficients(&passOn);
  // 1 mm of interflow of concentration 3 everywhere in the first step: half of it in the
  // outlet zone at once, the far half a step later, over the weight of the whole sub-basin.
  const double expected[4] = {0.5, 0.5, 0.0, 0.0};
  for (int k = 0; k < 4; ++k) {
    for (int r = basin.ownFirst; r <= basin.ownLast; ++r)
      for (int c = 1; c <= 6; ++c) {
        basin.interflow[r][c] = k == 0 ? 1.0 : 0.0;
        basin.concQI[r][c] = k == 0 ? 3.0 : 0.0;  // no concentration where nothing flows
      }
    model.BeginTimeStep(k + 1, 1, 6, 2001);
    model.RunTimeStep(k + 1, 1, 6, 2001);
    model.EndTimeStep();
    if (SurfaceBasin::Rank() != 0) continue;
    const SurfaceRunoffArray& qg = *model.GetTotalRunoff();
    EXPECT_NEAR(qg[0][1], expected[k], 1e-12) << "step " << k + 1;
    EXPECT_NEAR(qg[1][1], expected[k] > 0.0 ? 3.0 : 0.0, 1e-12) << "step " << k + 1;
    const zonalstatistic& statistic = *model.tracerStates[1].statistic;
    EXPECT_NEAR(statistic.LatestValues()[1], qg[1][1], 1e-12) << "step " << k + 1;
  }
  model.FinishRun(false);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

// Irrigation from groundwater on the soil model's small basin at any process count: the soil
// model's "Max_Pumping" holds the drainable water of each column from its water-table layer
// down to the second-deepest layer, and the irrigation model draws groundwater up to it.

#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "routing/irrigationclass.h"
#include "soil/soil_model_fixture.h"
#include "tables/soil_table_entry.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

using F = SoilModelFixture;

// Rows 1-3 ask for far more than any column holds (1000 mm), rows 4-6 for 5 mm; both from
// groundwater on 1 May.
void GroundwaterIrrigation(std::vector<IrrigationTableEntry>& table) {
  table.resize(3);
  table[0].code = 2;
  for (int k = 1; k <= 2; ++k) {
    table[static_cast<std::size_t>(k)].code = k;
    table[static_cast<std::size_t>(k)].method = 1;
    table[static_cast<std::size_t>(k)].origin = kFromGroundwater;
    table[static_cast<std::size_t>(k)].AddEvent(5, 1, k == 1 ? 1000.0 : 5.0);
  }
}

TEST(SoilIrrigation, GroundwaterIrrigationIsCappedByThePumpingLimitOfItsColumn) {
  // The cold start puts the water table into layer 6 (ini_gw_level 2) or 3 (9); a table that
  // has sunk into the deepest layer leaves nothing to pump.
  const struct {
    double iniGwLevel;
    int sunkTo, layer;
  } cases[] = {{2, 0, 6}, {9, 0, 3}, {2, 10, 10}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.layer);
    F f("soil_irrigation_gw_" + std::to_string(k.layer));
    f.AddBasinGrids(1, false);
    f.AddGrid("irrigation_codes", [](int r, int) { return r <= 3 ? 1.0 : 2.0; });
    const int rainIndex = f.AddGrid("precipitation", [](int r, int c) { return 0.5 * r + c; });
    GroundwaterIrrigation(f.irrigation);
    SoilRun run;
    run.iniGwLevel = k.iniGwLevel;
    run.extraSections = "[irrigation]\n1 switch\n1440 minutes\nirr_gw.stat 0\nirr_sw.stat 0\n";
    ASSERT_EQ(f.Make(run), 0) << f.console.str();
    unsatzonmodellklasse& m = *f.model;
    for (int r = f.firstRow; r <= f.lastRow; ++r) {
      for (int c = 1; c <= F::kCols; ++c) {
        if (k.sunkTo > 0 && m.IsOwnCell(r, c)) m.groundwaterLevel[r][c] = k.sunkTo;
      }
    }
    m.ComputeMaxPumping();
    const int pumpIndex = m.FindGrid("Max_Pumping");
    ASSERT_GT(pumpIndex, 0);
    GridMatrix pump = f.table[pumpIndex].grid;

    // Layers of 0.1 m, θs 0.43: 100 mm · (θs - θ(3.45 m)) from the water-table layer down to
    // layer 9; the deepest layer does not count.
    const SoilTableEntry& soil = f.soilTable[1];
    double expected = 0;
    for (int l = k.layer; l <= 9; ++l) expected += 100.0 * (0.43 - soil.WaterContentFromSuction(l, 3.45));
    for (int r = f.firstRow; r <= f.lastRow; ++r) {
      for (int c = 1; c <= F::kCols; ++c) {
        SCOPED_TRACE(std::to_string(r) + " " + std::to_string(c));
        if (F::Zone(r, c) == F::kNodata) {
          EXPECT_EQ(pump[r][c], F::kNodata);
          continue;
        }
        ASSERT_EQ(static_cast<int>(m.groundwaterLevel[r][c]), k.layer);
        EXPECT_NEAR(pump[r][c], expected, 1e-9);
      }
    }
    if (k.layer < 10) {
      EXPECT_GT(expected, 5.0);
      EXPECT_LT(expected, 1000.0);
    } else {
      EXPECT_EQ(expected, 0.0);
    }

    // The irrigation model on the same grids: a daily step on 1 May.
    std::vector<ZoneRecord> zones(4);
    zones[0].rel = 23.0;
    for (int z = 1; z <= 3; ++z) {
      zones[static_cast<std::size_t>(z)].zonenwert = z;
      zones[static_cast<std::size_t>(z)].rel = 1.0 / 3;
    }
    std::vector<int> ranks{0, 1, 2, 3};
    SubmodelContext c;
    c.log = f.log.get();
    c.controlFileName = f.dir.File("run.ctl");
    c.gridTable = &f.table;
    c.ncols = F::kCols;
    c.nrows = F::kRows;
    c.nodata = F::kNodata;
    c.cellsize = 1000;
    c.firstRow = f.firstRow;
    c.lastRow = f.lastRow;
    c.rowExtents = &f.extents;
    c.zoneTable = &zones;
    c.zoneRankTable = &ranks;
    c.zoneCount = c.maxZoneCode = 3;
    c.inputDirectory = c.outputDirectory = &f.outputDirectory;
    c.endYear = 2001;
    c.endMonth = c.endDay = 1;
    int code = -1;
    irrigationclass irrigation(code, c, &f.irrigation, nullptr, 0);
    ASSERT_EQ(code, 0) << f.console.str();
    FlowArray river{{0, 0, 0, 0}}, reservoirs{{0, 0, 0, 0}};
    RoutingNetwork network;
    network.target = {0, 0, 0, 0};
    RelativeAreaArrays areas;
    areas.areaFraction = {23.0, 1.0 / 3, 1.0 / 3, 1.0 / 3};
    areas.relativeAreaFactor = {1, 1, 1, 1};
    irrigation.SetAvailableWater(&river, &reservoirs);
    irrigation.SetRoutingTargets(&network);
    irrigation.SetRelativeAreas(&areas);
    irrigation.SetInitialized(1);
    irrigation.RunTimeStep(24, 1, 5, 2001);

    const GridMatrix amounts = f.table[m.FindGrid("irrigation_amounts")].grid;
    const GridMatrix rain = f.table[rainIndex].grid;
    for (int r = f.firstRow; r <= f.lastRow; ++r) {
      for (int col = 1; col <= F::kCols; ++col) {
        if (!m.IsOwnCell(r, col)) continue;
        SCOPED_TRACE(std::to_string(r) + " " + std::to_string(col));
        const double wanted = r <= 3 ? 1000.0 : 5.0;
        EXPECT_NEAR(amounts[r][col], std::min(wanted, expected), 1e-9);
        EXPECT_NEAR(rain[r][col], 0.5 * r + col + std::min(wanted, expected), 1e-9);
      }
    }
    irrigation.DeleteModule();
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

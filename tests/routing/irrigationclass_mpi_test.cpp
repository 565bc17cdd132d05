// The irrigation step over row bands of 1 to 4 processes: three sub-basins 1 -> 2 -> 3 of
// eight cells each, every cell 75 mm short of its upper soil moisture limit on a daily step.
// The amounts, the precipitation and the sub-basin demand handed to the routing equal the
// hand-computed values whatever the number of processes.

#include <gtest/gtest.h>
#include <mpi.h>

#include <string>
#include <vector>

#include "routing/irrigationclass.h"
#include "support/thrown_code.h"
#include "support/whole_grid_basin.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

// Runs one irrigation step on a 6 by 4 grid and compares the merged result of the row bands with
// values worked out by hand. The tests share one fixture that registers the input grids, fills the
// context and holds the routing arrays, which the model receives by pointer. Water, routing
// targets and relative areas are handed over before the step runs, and so are the tracers where
// they are used. The step writes its results into the fixture's own grids and river array, so the
// rain has to be copied beforehand.
constexpr int kRows = 6, kCols = 4;

// Rows 1-2 sub-basin 1, 3-4 sub-basin 2, 5-6 sub-basin 3; columns 1-2 surface water (code 2),
// column 3 groundwater (code 1), column 4 no irrigation (code 0).
struct IrrigationBasin : WholeGridBasin {
  explicit IrrigationBasin(ScratchDir& d) : WholeGridBasin(d, kRows, kCols) {
    const int first = BandFirst(Rank(), kRows, Size()), last = BandLast(Rank(), kRows, Size());
    AddGrid("zones", [](int r, int) { return (r + 1) / 2; });
    // Ownership uses the same BandOwner rule as Combined, so the model and the checks agree on
    // which process holds a row.
    AddGrid("MPIRegions", [](int r, int) { return BandOwner(r, kRows, Size()); });
    precipitation = AddGrid("precipitation", [](int r, int c) { return 0.5 * r + c; });
    AddGrid("irrigation_codes", [](int, int c) { return c <= 2 ? 2.0 : c == 3 ? 1.0 : 0.0; });
    // Caps the groundwater cells: they need 75 mm but get at most 20 mm.
    AddGrid("Max_Pumping", [](int, int) { return 20.0; });
    amounts = AddGrid("irrigation_amounts", [](int, int) { return 0.0; });
    // With the upper limit of 0.35 and the 0.5 m root depth below, the deficit is (0.35 - 0.2) x
    // 0.5 m = 75 mm. The start value also lies under the lower limit of 0.25.
    AddGrid("SB_1_grid", [](int, int) { return 0.2; });
    AddGrid("SBLOW_grid", [](int, int) { return 0.25; });
    AddGrid("SBHIGH_grid", [](int, int) { return 0.35; });
    AddGrid("ETR2ETP", [](int, int) { return 1.0; });
    AddGrid("root_depth1", [](int, int) { return 0.5; });
    zoneTable.assign(4, ZoneRecord{});
    zoneTable[0].rel = 30.0;
    zoneRankTable = {0, 1, 2, 3};
    for (int z = 1; z <= 3; ++z) {
      zoneTable[static_cast<std::size_t>(z)].zonenwert = z;
      zoneTable[static_cast<std::size_t>(z)].rel = 1.0 / 3;
    }
    FillContext(1000.0, first, last, 3, 2002);
    context.inputDirectory = &outputDirectory;
    context.rowExtents = nullptr;
    // The cell codes index this table: entry 1 draws from groundwater, entry 2 from surface water.
    table.resize(3);
    table[0].code = 2;
    table[1].method = 3;
    table[1].origin = kFromGroundwater;
    table[2].method = 3;
    table[2].origin = kFromSurfaceWater;
    areas.areaFraction = {30.0, 1.0 / 3, 1.0 / 3, 1.0 / 3};
    areas.relativeAreaFactor = {1, 1, 1, 1};
    // Indexed by sub-basin from 1: 1 drains to 2, 2 to 3, and the 0 of sub-basin 3 ends the chain.
    network.target = {0, 2, 3, 0};
    river = {{0, 100, 20, 50}};
    reservoirs = {{0, 0, 0, 0}};
  }
  // Merges the bands into one vector, row by row, taking a cell from its owner alone, since other
  // processes may hold stale values for it.
  std::vector<double> Combined(GridMatrix g) const {
    return CombineOwnCells(g, [](int r, int) { return BandOwner(r, kRows, Size()) == Rank(); });
  }
  GridMatrix precipitation = nullptr, amounts = nullptr;
  std::vector<IrrigationTableEntry> table;
  RelativeAreaArrays areas;
  RoutingNetwork network;
  FlowArray river, reservoirs;
};

TEST(IrrigationMpi, AmountsAndDemandsDoNotDependOnTheProcessCount) {
  ScratchDir dir("irrigation_mpi");
  IrrigationBasin basin(dir);
  basin.WriteControlFile("[irrigation]\n1 switch\n1440 minutes\nirr_gw.stat 2001\nirr_sw.stat 2001\n");
  // Starts at -1 so that the 0 checked below must have been set by the constructor.
  int code = -1;
  irrigationclass model(code, basin.context, &basin.table, nullptr, 0);
  ASSERT_EQ(code, 0) << basin.log.Text();
  model.SetAvailableWater(&basin.river, &basin.reservoirs);
  model.SetRoutingTargets(&basin.network);
  model.SetRelativeAreas(&basin.areas);
  model.SetInitialized(1);
  // The step adds the irrigation to this grid in place, so the rain must be saved first.
  const std::vector<double> before = basin.Combined(basin.precipitation);
  model.RunTimeStep(24, 1, 5, 2001);

  // Demand 4 x 75 / 8 = 37.5 mm everywhere. Sub-basin 2 gets 20 of it, sub-basin 3 the 30
  // left of its 50 after 2's withdrawal: scaled by 20/37.5 and 0.8, whatever the origin.
  const double scale[4] = {0, 1.0, 20 / 37.5, 0.8};
  const std::vector<double> amounts = basin.Combined(basin.amounts);
  const std::vector<double> after = basin.Combined(basin.precipitation);
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      const auto k = static_cast<std::size_t>((r - 1) * kCols + c - 1);
      const double unscaled = c <= 2 ? 75.0 : c == 3 ? 20.0 : 0.0;
      // (r + 1) / 2 is the sub-basin of the row. In row 3 a surface water cell gets 75 x 20 / 37.5
      // = 40 mm and a groundwater cell 20 x 20 / 37.5 = 10.67 mm.
      EXPECT_DOUBLE_EQ(amounts[k], unscaled * scale[(r + 1) / 2]) << r << " " << c;
      EXPECT_DOUBLE_EQ(after[k], before[k] + amounts[k]) << r << " " << c;
    }
  }
  if (WholeGridBasin::Rank() == 0) {
    const ZoneRecord* demand = model.GetSurfaceWaterIrrigation();
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(demand[i].RelCellSum, 8.0) << i;
      // sx is a sum over the cells, not a mean, and includes groundwater: 340 in sub-basin 1, 340
      // x 0.8 = 272 in sub-basin 3.
      EXPECT_DOUBLE_EQ(demand[i].sx, (4 * 75.0 + 2 * 20.0) * scale[i]) << i;
    }
    // The step has replaced the available water by the share of the demand that was met: 100
    // covers 37.5 in full, 30 / 37.5 gives 0.8.
    EXPECT_EQ(basin.river[0][1], 1.0);
    EXPECT_DOUBLE_EQ(basin.river[0][3], 0.8);
  }
  model.DeleteModule();
}

TEST(IrrigationMpi, TracersOfTheIrrigationWaterAreMixedIntoThePrecipitation) {
  ScratchDir dir("irrigation_mpi_tracer");
  IrrigationBasin basin(dir);
  basin.precipitation[1][4] = 0.0;  // neither rain nor irrigation: no concentration
  basin.AddGrid("concflux_tracer_1_input", [](int, int) { return 2.0; });
  basin.AddGrid("concstor_tracer_1_unsatzon_model", [](int, int) { return 5.0; });
  basin.river.push_back({0, 3.0, 3.0, 3.0});  // the river water's concentration per sub-basin
  basin.reservoirs.push_back({0, 0, 0, 0});
  basin.WriteControlFile("[irrigation]\n1 switch\n1440 minutes\nirr_gw.stat 0\nirr_sw.stat 0\n");
  int code = -1;
  irrigationclass model(code, basin.context, &basin.table, nullptr, 0);
  ASSERT_EQ(code, 0) << basin.log.Text();
  // Tracers count from 1, so one tracer needs two entries.
  TracerTable tracers(2);
  tracers[1].name = "chl";
  model.InitTracers(code, 1, &tracers, nullptr, 0);
  ASSERT_EQ(code, 0) << basin.log.Text();
  model.LinkTracerStorages();
  model.SetAvailableWater(&basin.river, &basin.reservoirs);
  model.SetRoutingTargets(&basin.network);
  model.SetRelativeAreas(&basin.areas);
  const std::vector<double> rain = basin.Combined(basin.precipitation);
  model.RunTimeStep(24, 1, 5, 2001);
  const std::vector<double> amounts = basin.Combined(basin.amounts);
  const std::vector<double> out = basin.Combined(basin.Grid("concflux_tracer_1_irrigation"));
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      const auto k = static_cast<std::size_t>((r - 1) * kCols + c - 1);
      const double p = rain[k], a = amounts[k];
      // Surface water carries the river's 3, groundwater the soil's 5; rain alone its own 2.
      const double irrigated = c <= 2 ? 3.0 : 5.0;
      // Mixing is weighted by amount. In row 1, column 1, 1.5 mm of rain and 75 mm of river water
      // give (2 x 1.5 + 3 x 75) / 76.5 = 2.98. With no water at all the quotient would be 0 / 0,
      // hence the separate zero.
      const double expected = a > 0 ? (2.0 * p + irrigated * a) / (p + a) : p > 0 ? 2.0 : 0.0;
      EXPECT_DOUBLE_EQ(out[k], expected) << r << " " << c;
    }
  }
  // Index 3 is row 1, column 4, the cell whose rain was set to zero above.
  EXPECT_EQ(out[3], 0.0);
  model.FreeTracers();
  model.DeleteModule();
}

TEST(IrrigationMpi, RoutingArraysAreRequired) {
  ScratchDir dir("irrigation_mpi_60");
  IrrigationBasin basin(dir);
  basin.WriteControlFile("[irrigation]\n1 switch\n1440 minutes\nirr_gw.stat 0\nirr_sw.stat 0\n");
  int code = -1;
  irrigationclass model(code, basin.context, &basin.table, nullptr, 0);
  ASSERT_EQ(code, 0) << basin.log.Text();
  // The reservoirs are valid here, so the missing river array alone must raise code 60.
  EXPECT_EQ(ThrownCode([&] { model.SetAvailableWater(nullptr, &basin.reservoirs); }), 60);
  EXPECT_EQ(ThrownCode([&] { model.SetRoutingTargets(nullptr); }), 60);
  EXPECT_EQ(ThrownCode([&] { model.SetRelativeAreas(nullptr); }), 60);
  model.DeleteModule();
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

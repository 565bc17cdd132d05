// Irrigation from groundwater on the soil model's small basin at any process count: the soil
// model's "Max_Pumping" holds the drainable water of each column from its water-table layer
// down to the second-deepest layer, and the irrigation model draws groundwater up to it.

#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/domain_decomposition.h"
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

// The irrigation model on the soil fixture's grids, with its own step of the control file's
// [irrigation] section, and plenty of river water for every sub-basin.
struct IrrigationOnSoil {
  IrrigationOnSoil(F& f, int storageMode) {
    zones.assign(4, ZoneRecord{});
    zones[0].rel = 23.0;
    for (int z = 1; z <= 3; ++z) {
      zones[static_cast<std::size_t>(z)].zonenwert = z;
      zones[static_cast<std::size_t>(z)].rel = 1.0 / 3;
    }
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
    c.doubleOutput = true;  // a state that goes on exactly
    model = std::make_unique<irrigationclass>(code, c, &f.irrigation, nullptr, 0);
    if (code != 0) return;
    network.target = {0, 0, 0, 0};
    areas.areaFraction = {23.0, 1.0 / 3, 1.0 / 3, 1.0 / 3};
    areas.relativeAreaFactor = {1, 1, 1, 1};
    model->SetAvailableWater(&river, &reservoirs);
    model->SetRoutingTargets(&network);
    model->SetRelativeAreas(&areas);
    const std::string storage = "storage.txt";
    model->ReadStorageSection(&storage, storageMode);
    model->SetInitialized(1);
  }
  ~IrrigationOnSoil() {
    if (model) model->DeleteModule();
  }
  std::vector<ZoneRecord> zones;
  std::vector<int> ranks{0, 1, 2, 3};
  SubmodelContext c;
  int code = -1;
  FlowArray river{{0, 1e9, 1e9, 1e9}}, reservoirs{{0, 0, 0, 0}};
  RoutingNetwork network;
  RelativeAreaArrays areas;
  std::unique_ptr<irrigationclass> model;
};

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
    IrrigationOnSoil on(f, 0);
    ASSERT_EQ(on.code, 0) << f.console.str();
    irrigationclass& irrigation = *on.model;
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
  }
}

// Irrigation by demand on an hourly step, driven through the soil model: a field below its dry
// limit gets the daily refill of its deficit spread over the hours, at the rate of the hour it
// began, until the soil model finds its root zone back at the wet limit. The irrigation under
// way is the irrigation model's own state: a warm start from it goes on with the same rate.
// Method 3 from the rivers on land use 1, every cell irrigated: the cold start's root zone (about
// 0.39) lies below the water content at 0.05 m of suction (0.42) and is filled up to that at
// 0.03 m. Returns the control file's irrigation section.
std::string IrrigateFromTheRiversByDemand(F& f) {
  f.AddGrid("irrigation_codes", [](int, int) { return 1.0; });
  f.irrigation.resize(2);
  f.irrigation[0].code = 1;
  f.irrigation[1].code = 1;
  f.irrigation[1].method = 3;
  f.irrigation[1].origin = kFromSurfaceWater;
  f.irrigation[1].psi_dry = 0.05;
  f.irrigation[1].psi_wet = 0.03;
  return "[irrigation]\n1 switch\n60 minutes\nirr_gw.stat 0\nirr_sw.stat 0\n";
}

TEST(SoilIrrigation, IrrigationByDemandLastsUntilTheFieldIsWet) {
  F f("soil_irrigation_demand");
  f.AddBasinGrids(1, false);
  const std::string irrigationSection = IrrigateFromTheRiversByDemand(f);
  // The strips of the processes, which the state grid is gathered and read by.
  const GridMatrix helper = f.table[f.AddGrid("MPIHelper", [](int, int) { return 0.0; })].grid;
  const GridMatrix regions = f.table[f.registrar.FindGrid("MPIRegions")].grid;
  for (int r = 1; r <= F::kRows; ++r) BuildHelperRow(regions[r], helper[r], F::kCols, F::kNodata, f.rank);
  const int rainIndex = f.AddGrid("precipitation", [](int, int) { return 0.0; });
  SoilRun run;
  run.extraSections = irrigationSection;
  ASSERT_EQ(f.Make(run), 0) << f.console.str();
  unsatzonmodellklasse& m = *f.model;
  m.SelectWaterInputGrid(false);
  TracerTable tracers(2);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(f.dir.Path());
  int code = 0;
  m.InitTracers(code, 0, &tracers, f.registry.Entries(), f.registry.Capacity());
  ASSERT_EQ(code, 0);
  auto on = std::make_unique<IrrigationOnSoil>(f, 0);
  ASSERT_EQ(on->code, 0) << f.console.str();
  const GridMatrix amounts = f.table[m.FindGrid("irrigation_amounts")].grid;
  const GridMatrix rain = f.table[rainIndex].grid;
  const GridMatrix sb1 = f.table[m.FindGrid("SB_1_grid")].grid;
  const GridMatrix sbLow = f.table[m.FindGrid("SBLOW_grid")].grid;
  const GridMatrix sbHigh = f.table[m.FindGrid("SBHIGH_grid")].grid;

  // Per own cell: the hours its first irrigation began and ended, and the hourly amount of the
  // irrigation under way (0: none).
  struct Event {
    int begun = -1, ended = -1;
    double amount = 0;
  };
  std::vector<Event> events(static_cast<std::size_t>((F::kRows + 1) * (F::kCols + 1)));
  constexpr int kHours = 96, kSplit = 6;
  for (int hour = 0; hour < kHours; ++hour) {
    if (hour == kSplit) {
      // The run ends here and a warm start goes on from its state.
      on->model->WriteStorageSection();
      on.reset();
      on = std::make_unique<IrrigationOnSoil>(f, 1);
      ASSERT_EQ(on->code, 0) << f.console.str();
    }
    // The routing's water of the step: more than any field asks for.
    on->river = {{0, 1e9, 1e9, 1e9}};
    on->reservoirs = {{0, 0, 0, 0}};
    std::vector<double> moistureBefore;
    for (int r = f.firstRow; r <= f.lastRow; ++r)
      for (int c = 1; c <= F::kCols; ++c)
        if (m.IsOwnCell(r, c)) {
          rain[r][c] = 0.0;
          moistureBefore.push_back(sb1[r][c]);
        }
    const int h = hour % 24 + 1, day = 1 + hour / 24;
    on->model->RunTimeStep(h, day, 7, 2000);
    std::size_t k = 0;
    for (int r = f.firstRow; r <= f.lastRow; ++r) {
      for (int c = 1; c <= F::kCols; ++c) {
        if (!m.IsOwnCell(r, c)) continue;
        SCOPED_TRACE("hour " + std::to_string(hour) + ", cell " + std::to_string(r) + " " + std::to_string(c));
        const double before = moistureBefore[k++];
        Event& e = events[static_cast<std::size_t>(r * (F::kCols + 1) + c)];
        const double a = amounts[r][c];
        EXPECT_EQ(rain[r][c], a);
        if (hour == 0) ASSERT_LT(before, sbLow[r][c]);
        if (e.amount > 0) {
          // Under way: the rate of its first hour until the field is wet again.
          if (before < sbHigh[r][c]) {
            EXPECT_EQ(a, e.amount);
            continue;
          }
          EXPECT_EQ(a, 0.0);
          e.amount = 0;
          if (e.ended < 0) e.ended = hour;
        } else if (before < sbLow[r][c]) {
          // A dry field: the day's refill of its deficit, spread over the hours.
          EXPECT_NEAR(a, (sbHigh[r][c] - before) * 1.0 * 1000 * 60 / 1440, 1e-12);
          e.amount = a;
          if (e.begun < 0) e.begun = hour;
        } else {
          EXPECT_EQ(a, 0.0);
        }
      }
    }
    m.BeginTimeStep(h, day, 7, 2000);
    m.RunTimeStep(h, day, 7, 2000);
    m.EndTimeStep();
  }
  std::filesystem::current_path(previous);
  for (int r = f.firstRow; r <= f.lastRow; ++r) {
    for (int c = 1; c <= F::kCols; ++c) {
      if (!m.IsOwnCell(r, c)) continue;
      const Event& e = events[static_cast<std::size_t>(r * (F::kCols + 1) + c)];
      // The first irrigation refills the field over about a day, beyond the warm start.
      EXPECT_EQ(e.begun, 0) << r << " " << c;
      EXPECT_GT(e.ended, kSplit + 1) << r << " " << c;
      EXPECT_LT(e.ended, kHours) << r << " " << c;
    }
  }
}

// [heat_transfer] of the soil heat tests: lower boundary 10 °C at 0 m and -0.005 K/m, default
// n-factors 0.9 and 0.8, heat of fusion 333000 J/kg.
std::string HeatSection() {
  std::ostringstream s;
  s << "[heat_transfer]\n1 switch\n1 method\n0\n0\n";
  const double values[19] = {10,   -0.005, 850,  1600, 0.6, 2e-10, 0.55, 2.3, 4180, 1900,
                             2000, 333000, 1000, 1.25, 0.5, 60,    1800, 0.9, 0.8};
  for (double v : values) s << v << "\n";
  return s.str() + "temp_cp.txt\nthaw.stat 0\ntemper.stk\n0\nthawdepth.asc\n0\nse.stk\n0\n";
}

// Water that the roots take from a layer, and water that irrigation brings to the surface, carry
// their heat: liquid water holds its latent heat besides its warmth, some 333 kJ/m2 a millimetre.
// Over a day whose air swings around 0 °C, so that the top of the cold-started profile freezes
// and thaws, every cell's heat held changes by exactly what its book says came in and went out.
// Had the water the transpiration took, or the irrigation brought, left or entered its layers
// without its heat in the book, the cell's heat would change by that heat unbooked.
TEST(SoilIrrigation, TheHeatBookClosesWithTheWaterOfTranspirationAndIrrigation) {
  using U = unsatzonmodellklasse;
  struct Case {
    const char* name;
    bool irrigation;  // the irrigation model by demand; else transpiration from a wet column
  };
  for (const Case& k : {Case{"transpiration", false}, Case{"irrigation", true}}) {
    SCOPED_TRACE(k.name);
    F f(std::string("soil_irrigation_heat_book_") + (k.irrigation ? "irrigation" : "transpiration"));
    f.AddBasinGrids(1, false);
    const GridMatrix air = f.table[f.AddGrid("temperature", [](int, int) { return -3.0; })].grid;
    const GridMatrix rain = f.table[f.AddGrid("precipitation", [](int, int) { return 0.0; })].grid;
    SoilRun run;
    run.extraSections = HeatSection();
    if (k.irrigation) {
      // As above: the cold start's root zone lies below the dry limit; the field is refilled
      // from the rivers over the day.
      run.extraSections += IrrigateFromTheRiversByDemand(f);
    } else {
      // Land use 1 takes water; 0.4 mm an hour of potential transpiration and 0.1 mm of soil
      // evaporation.
      f.landuse.resize(2);
      for (int i = 1; i < GridTable::kFullIndex; ++i) {
        if (f.table[i].IsFree()) continue;
        const double demand = f.table[i].name == "pot_transpiration1"      ? 0.4
                              : f.table[i].name == "potential_evaporation" ? 0.1
                                                                           : -1;
        if (demand < 0) continue;
        for (int r = 1; r <= F::kRows; ++r)
          for (int c = 1; c <= F::kCols; ++c)
            if (F::Zone(r, c) != F::kNodata) f.table[i].grid[r][c] = demand;
      }
    }
    ASSERT_EQ(f.Make(run), 0) << f.console.str();
    unsatzonmodellklasse& m = *f.model;
    m.SelectWaterInputGrid(false);
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(f.dir.Path());
    int code = 0;
    m.InitTracers(code, 0, nullptr, f.registry.Entries(), f.registry.Capacity());
    ASSERT_EQ(code, 0);
    std::unique_ptr<IrrigationOnSoil> on;
    if (k.irrigation) {
      on = std::make_unique<IrrigationOnSoil>(f, 0);
      ASSERT_EQ(on->code, 0) << f.console.str();
    }
    m.StartHeatBook();
    struct Book {
      double held = 0, net = 0, size = 0;
    };
    const auto bookOf = [&](int r, int c) {
      Book b;
      b.held = m.HeldHeatJ(r, c);
      for (U::HeatTerm t : {U::kHeatSurface, U::kHeatLower, U::kHeatWaterMoved, U::kHeatStartProfile,
                            U::kHeatUnderGlacier, U::kHeatRefused, U::kHeatPackOutflow}) {
        const double j = m.HeatBookJ(t, r, c);
        b.net += t == U::kHeatRefused || t == U::kHeatPackOutflow ? -j : j;
        b.size = std::max(b.size, std::fabs(j));
      }
      return b;
    };
    const auto index = [](int r, int c) { return static_cast<std::size_t>(r * (F::kCols + 1) + c); };
    std::vector<Book> start(index(F::kRows + 1, 0));
    std::vector<double> water(start.size(), 0.0);  // mm transpired, evaporated or irrigated
    for (int r = f.firstRow; r <= f.lastRow; ++r)
      for (int c = 1; c <= F::kCols; ++c)
        if (m.IsOwnCell(r, c)) start[index(r, c)] = bookOf(r, c);
    const GridMatrix transpired = f.table[m.FindGrid("real_transpiration1")].grid;
    const GridMatrix evaporated = f.table[m.FindGrid("real_evaporation")].grid;
    const GridMatrix irrigated = k.irrigation ? f.table[m.FindGrid("irrigation_amounts")].grid : nullptr;
    for (int hour = 1; hour <= 24; ++hour) {
      // -3 °C at night, +3 °C at noon.
      const double celsius = -3.0 + 6.0 * std::sin(3.14159265358979 * hour / 24.0);
      for (int r = 1; r <= F::kRows; ++r)
        for (int c = 1; c <= F::kCols; ++c)
          if (F::Zone(r, c) != F::kNodata) air[r][c] = celsius;
      if (on) {
        on->river = {{0, 1e9, 1e9, 1e9}};
        on->reservoirs = {{0, 0, 0, 0}};
        for (int r = f.firstRow; r <= f.lastRow; ++r)
          for (int c = 1; c <= F::kCols; ++c)
            if (m.IsOwnCell(r, c)) rain[r][c] = 0.0;
        on->model->RunTimeStep(hour, 1, 7, 2000);
      }
      for (int r = f.firstRow; r <= f.lastRow; ++r) {
        for (int c = 1; c <= F::kCols; ++c) {
          if (!m.IsOwnCell(r, c)) continue;
          // What the irrigation brought (the soil step clears its grid); the evapotranspiration
          // model starts the step's sums at 0.
          if (irrigated) water[index(r, c)] += irrigated[r][c];
          transpired[r][c] = evaporated[r][c] = 0;
        }
      }
      m.BeginTimeStep(hour, 1, 7, 2000);
      m.RunTimeStep(hour, 1, 7, 2000);
      m.EndTimeStep();
      for (int r = f.firstRow; r <= f.lastRow; ++r) {
        for (int c = 1; c <= F::kCols; ++c) {
          if (!m.IsOwnCell(r, c)) continue;
          if (!irrigated) water[index(r, c)] += transpired[r][c] + evaporated[r][c];
        }
      }
    }
    std::filesystem::current_path(previous);
    double least = 1e9, worst = 0;
    for (int r = f.firstRow; r <= f.lastRow; ++r) {
      for (int c = 1; c <= F::kCols; ++c) {
        if (!m.IsOwnCell(r, c)) continue;
        const Book a = start[index(r, c)], e = bookOf(r, c);
        const double held = e.held - a.held, net = e.net - a.net;
        const double size = std::max(std::fabs(held), e.size);
        worst = std::max(worst, std::fabs(held - net) / size);
        EXPECT_NEAR(held, net, 1e-9 * size)
            << "row " << r << ", column " << c << ": held " << a.held << " -> " << e.held << " J/m2, booked " << net;
        least = std::min(least, water[index(r, c)]);
      }
    }
    std::printf("%s: at least %.3f mm of water in every cell, closing error %.3e of the largest term at most\n", k.name,
                least, worst);
    // Every cell moved water enough for its heat to show: 1 mm carries 333 kJ/m2.
    EXPECT_GT(least, 1.0);
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

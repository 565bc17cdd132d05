// Heat transfer in the soil column: the heat step count, the surface boundary, freezing
// temperature and thaw depth, the nearest-cell search for glacier cells, and a frozen column
// thawing from the surface through the column solver.

#include "soil/column_heat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "soil/column_fixture.h"
#include "soil/column_solver.h"
#include "soil/column_work.h"
#include "soil/heat_kernels.h"
#include "soil/unsatzon_model.h"
#include "tables/layer_heat.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

TEST(HeatStepCount, SmallestCountThatKeepsTheTopChangeWithinAQuarter) {
  struct Case {
    const char* name;
    double change, airMinusTop, step, shortest, longest;
    int expected;
  };
  const Case cases[] = {
      {"2 K change, 2 K difference: 0.25 * 2 * 4 = 2", 2, 2, 3600, 60, 3600, 4},
      {"negative signs count by magnitude", -2, -2, 3600, 60, 3600, 4},
      {"shortest step equals the time step", 50, 0.1, 3600, 3600, 3600, 1},
      {"longest step 1800 s halves an hour", 0, 5, 3600, 60, 1800, 2},
      {"longest step 1000 s: four steps of 900 s", 0, 5, 3600, 60, 1000, 4},
      {"shortest step ends the refinement", 100, 1, 3600, 600, 3600, 6},
      // No count satisfies the change test: one-second steps instead of an endless search.
      {"air equal to the top layer, no shortest step", 1, 0, 60, 0, 3600, 60},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseHeatStepCount(c.change, c.airMinusTop, c.step, c.shortest, c.longest), c.expected) << c.name;
  }
}

TEST(SurfaceBoundary, SnowPackAndNFactors) {
  struct Case {
    const char* name;
    double energy, surftemp, air, mean, depth, lambda, first;
    double temperature, nFactor;
  };
  const double nf = 0.7, nt = 1.3;
  const Case cases[] = {
      {"cold pack at 270 K", 0, 270, 5, 0, 0, 1, -1, 270 - 273.16, nf},
      {"cold pack at 250 K: not below air - 13", 0, 250, 5, 0, 0, 1, -1, -8, nf},
      // 0.4 m * 10 W/m2 / (2 * 0.5) + (-1) = 3
      {"melting pack conducts its energy", 10, 273.16, 5, -1, 0.4, 0.5, -1, 3, nt},
      {"melting pack cut at air + 13", 1000, 273.16, 5, -1, 0.4, 0.5, -1, 18, nt},
      {"melting pack never below 0", 1, 273.16, 5, -3, 0.4, 0.5, -1, 0, nt},
      {"losing pack: its lowest layer, n-factor 1", -20, 260, 5, -1, 0.4, 0.5, -2.5, -2.5, 1},
      {"balance 0 at the melting point", 0, 273.16, 5, -1, 0.4, 0.5, -0.5, -0.5, 1},
  };
  for (const Case& c : cases) {
    const SurfaceBoundary b = SnowPackSurface(c.energy, c.surftemp, c.air, c.mean, c.depth, c.lambda, c.first, nf, nt);
    EXPECT_NEAR(b.temperature, c.temperature, 1e-12) << c.name;
    EXPECT_EQ(b.nFactor, c.nFactor) << c.name;
  }
  EXPECT_NEAR(SnowPackSurface(0, 270, 5, 0, 0, 1, 0, nf, nt).temperature, -3.16, 1e-12);

  // Without the energy balance the surface over a pack is the air with its n-factor, but no
  // warmer than melting ice.
  struct Covered {
    const char* name;
    double air, nFactor, surface;
  };
  const Covered covered[] = {
      {"frosty air", -6, nf, -6 * nf}, {"warm air", 12, nt, 0}, {"air at 0 degC", 0, nt, 0}};
  for (const Covered& c : covered) {
    const SurfaceBoundary b = SnowCoveredSurface(c.air, c.nFactor);
    EXPECT_EQ(b.nFactor * b.temperature, c.surface) << c.name;
  }

  struct Factor {
    const char* name;
    double dated, freezing, thawing, air, expected;
  };
  const double missing = -9999.9;
  const Factor factors[] = {
      {"dated value", 0.6, 0.2, 0.3, -5, 0.6},
      {"dated -9999 is a value", -9999, 0.2, 0.3, -5, -9999},
      {"entry freezing below 0 °C", missing, 0.2, 0.3, -5, 0.2},
      {"entry thawing at 0 °C", missing, 0.2, 0.3, 0, 0.3},
      {"section default freezing", missing, missing, 0.3, -5, 0.9},
      {"section default thawing", missing, 0.2, missing, 4, 1.1},
  };
  for (const Factor& f : factors) {
    EXPECT_EQ(ChooseNFactor(f.dated, f.freezing, f.thawing, 0.9, 1.1, f.air), f.expected) << f.name;
  }
}

TEST(ThawDepth, FreezingTemperatureAndFront) {
  // Ten steps down to -10 °C: n / 10 = 1 step per kelvin.
  const std::vector<double> table = {1, 0.9, 0.7, 0.5, 0.3, 0.2, 0.1, 0.05, 0.02, 0.01, 0.0};
  EXPECT_DOUBLE_EQ(FreezingTemperatureOf(table, 0.5), -3);
  EXPECT_DOUBLE_EQ(FreezingTemperatureOf(table, 0.95), -1);  // the first value is already not above
  EXPECT_DOUBLE_EQ(FreezingTemperatureOf(table, -1), -10);   // never reached: the table's end

  // Four layers of 0.5 m below a surface at 100 m; mid-points at 99.75, 99.25, 98.75, 98.25.
  const double heads[] = {100, 99.5, 99, 98.5, 98};
  const double x[] = {-1, -1, -1, -1, -1};
  struct Case {
    const char* name;
    double t[5];
    double lower, expected;
  };
  const Case cases[] = {
      // Between layers 2 (3 °C) and 3 (-5 °C): -1 °C lies half way, at 99.0 m.
      {"one front", {0, 5, 3, -5, -6}, -6, -1.0},
      // Fronts under layers 1 and 3; the deeper one wins: 98.75 - 0.5 * 1/3 ... (2 -> -4)
      {"two fronts, the deeper wins", {0, 2, -3, 2, -4}, -6, 98.75 + (-1 - 2) * (-0.5) / (-6) - 100},
      {"all frozen", {0, -2, -3, -4, -5}, -6, 0},
      {"all thawed over a frozen lower boundary", {0, 2, 2, 2, 2}, -2, -2.0},
      {"all thawed over a warm lower boundary", {0, 2, 2, 2, 2}, 4, 0},
  };
  for (const Case& c : cases) EXPECT_NEAR(ThawDepth(4, c.t, x, heads, c.lower), c.expected, 1e-12) << c.name;
}

// The snow pack on the column as the heat boundary: a melting pack conducts its energy balance
// through half its top layer from that layer's temperature; a single layer takes no more energy
// than melts its liquid water; a cold pack gives its surface.
TEST(SurfaceBoundary, SnowLayersOfTheColumn) {
  ColumnWork w(2, 3);
  ColumnHeatSettings s;
  s.cWater = 4000;
  s.cIce0 = 2000;
  s.nFactorFreezing = 0.7;
  s.nFactorThawing = 0.9;
  // Layers -1 and 0 hold snow (top = -2): 0.1 m at theta 0.3 (30 mm) and 0.2 m at 0.25 (50 mm).
  w.dz[-1] = 0.1, w.theta[-1] = 0.3, w.liquid[-1] = 0.5, w.temperature[-1] = -2, w.lambda[-1] = 0.4;
  w.dz[0] = 0.2, w.theta[0] = 0.25, w.liquid[0] = 0.2, w.temperature[0] = -1;
  double energy = 10;
  SurfaceBoundary b = SnowLayerSurface(s, w, -2, energy, 273.16, 5, 60);
  EXPECT_NEAR(b.temperature, std::max(0.0, 0.1 * 10 / (2 * 0.4) - 2), 1e-12);
  EXPECT_DOUBLE_EQ(b.nFactor, 0.9);
  EXPECT_EQ(energy, 10);  // not limited with two layers
  // A melting top layer of 1 mm over 0.2 m: the upper boundary of the heat step, 2 lambda / dz
  // from the surface to the layer, lets in the energy balance of 60 W/m² (n-factor 1), not the
  // balance times the two layers' thickness over the top one's (6 kW/m²).
  s.nFactorThawing = 1;
  w.dz[-1] = 0.001, w.temperature[-1] = -0.01, w.lambda[-1] = 0.3;
  energy = 60;
  b = SnowLayerSurface(s, w, -2, energy, 273.16, 5, 60);
  EXPECT_NEAR(2 * 0.3 / 0.001 * (b.nFactor * b.temperature - w.temperature[-1]), 60, 1e-9);
  s.nFactorThawing = 0.9;

  // One layer (top = -1, layer 0): 50 mm, 10 mm of it liquid, at -1 °C: at most
  // (10 * 337500 + 1 * (10 * 2100 + 40 * 4187)) / 3600 W/m² over an hour.
  w.lambda[0] = 0.5;
  const double limit = (10 * 337500 + (10 * 2100 + 40 * 4187)) / 3600.0;
  energy = 5000;
  b = SnowLayerSurface(s, w, -1, energy, 273.16, 5, 60);
  EXPECT_NEAR(energy, limit, 1e-9);
  EXPECT_DOUBLE_EQ(b.temperature, 5 + kSnowSurfaceSpread);  // cut to the air plus 13 K
  energy = 50;
  b = SnowLayerSurface(s, w, -1, energy, 273.16, 5, 60);
  EXPECT_EQ(energy, 50);
  EXPECT_NEAR(b.temperature, 0.2 * 50 / (2 * 0.5) - 1, 1e-12);

  energy = 0;  // a cold pack: its surface, not below the air less 13 K
  b = SnowLayerSurface(s, w, -1, energy, 270, 5, 60);
  EXPECT_NEAR(b.temperature, -3.16, 1e-12);
  EXPECT_DOUBLE_EQ(b.nFactor, 0.7);
  energy = -20;  // losing energy: the top layer's temperature with n-factor 1
  b = SnowLayerSurface(s, w, -1, energy, 270, 5, 60);
  EXPECT_DOUBLE_EQ(b.temperature, -1);
  EXPECT_DOUBLE_EQ(b.nFactor, 1);
}

TEST(ThawDepth, FrozenSoilInTheSaturatedZone) {
  // Five layers of 0.2 m under a surface at 10 m, freezing at -0.5 °C.
  const double heads[] = {10, 9.8, 9.6, 9.4, 9.2, 9.0};
  const double x[] = {-0.5, -0.5, -0.5, -0.5, -0.5, -0.5};
  struct Case {
    const char* name;
    double t[6];
    double thaw;
    int groundwaterLayer;
    double expected;
  };
  const Case cases[] = {
      {"thawed above 0.3 m, water table in layer 3", {0, 2, 1, -1, -1, -2}, -0.3, 3, 0.6},
      {"water table in layer 5", {0, 2, 1, -1, -1, -2}, -0.3, 5, 0.2},
      {"a thawed layer below the front does not count", {0, 2, 1, -1, 0, -2}, -0.3, 1, 0.4},
      {"thaw depth below the column's bottom", {0, -1, -1, -1, -1, -1}, -1.5, 1, 0},
      {"no thaw depth: every frozen layer counts", {0, -1, -1, -1, -1, -1}, 0, 2, 0.8},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(FrozenSoilInGroundwater(5, c.t, x, heads, c.thaw, c.groundwaterLayer), c.expected, 1e-12) << c.name;
  }
}

// A map of cells: '.' computed, 'g' glacier, 'o' other region, ' ' outside the zones.
struct CellMap {
  std::vector<std::string> rows;
  bool Region(int r, int c) const { return At(r, c) == '.' || At(r, c) == 'g'; }
  bool Candidate(int r, int c) const { return At(r, c) == '.'; }
  char At(int r, int c) const { return rows[static_cast<std::size_t>(r - 1)][static_cast<std::size_t>(c - 1)]; }
  bool Find(int r, int c, int firstRow, int lastRow, int& fr, int& fc) const {
    const int ncols = static_cast<int>(rows[0].size());
    return FindNearestComputedCell(
        r, c, firstRow, lastRow, ncols, [&](int rr, int cc) { return Candidate(rr, cc); },
        [&](int rr, int cc) { return Region(rr, cc); }, fr, fc);
  }
};

TEST(GlacierCellSearch, ClockwiseFromStraightAbove) {
  struct Case {
    const char* name;
    std::vector<std::string> map;
    int row, column, firstRow, lastRow;
    bool found;
    int foundRow, foundColumn;
  };
  const Case cases[] = {
      {"above before below", {"ggg", "ggg", "g.g", "ggg", "g.g"}, 4, 2, 1, 5, true, 3, 2},
      {"upper right before left", {"ggg", "gg.", ".gg", "ggg"}, 3, 2, 1, 4, true, 2, 3},
      {"right column before bottom row", {"ggg", "gg.", "ggg", ".gg"}, 2, 2, 1, 4, true, 2, 3},
      {"left column up to the corner", {".gg", "ggg", "ggg"}, 2, 2, 1, 3, true, 1, 1},
      {"last: top row left of the cell", {"g.ggg", "ggggg", "ggggg", "ggggg", "ggggg"}, 3, 3, 1, 5, true, 1, 2},
      {"second square", {".gggg", "ggggg", "ggggg", "ggggg", "ggggg"}, 3, 3, 1, 5, true, 1, 1},
      {"surrounded by glacier", {"ggg", "ggg", "ggg"}, 2, 2, 1, 3, false, 0, 0},
      {"first square of another region", {"ooooo", "ooooo", "oogoo", "ooooo", "....."}, 3, 3, 1, 5, false, 0, 0},
      {"candidate outside the band", {"...", "ggg", "ggg", "ggg"}, 3, 2, 2, 4, false, 0, 0},
  };
  for (const Case& c : cases) {
    CellMap m{c.map};
    int fr = 0, fc = 0;
    const bool found = m.Find(c.row, c.column, c.firstRow, c.lastRow, fr, fc);
    EXPECT_EQ(found, c.found) << c.name;
    if (found && c.found) {
      EXPECT_EQ(fr, c.foundRow) << c.name;
      EXPECT_EQ(fc, c.foundColumn) << c.name;
    }
  }
}

// One cell with heat transfer: grids of one row and column hold the cell's inputs.
class HeatCell {
 public:
  HeatCell(const SoilTableEntry& soil, int layers, double theta, double start, double air, double lower, int method)
      : column(soil, layers, theta), temperature(layers + 1, start), se(layers + 1, 1.0) {
    temperature[0] = lower;
    airRow = {0, air};
    lowerRow = {0, lower};
    thawRow = {0, 0};
    airRows = {nullptr, airRow.data()};
    lowerRows = {nullptr, lowerRow.data()};
    thawRows = {nullptr, thawRow.data()};
    tCells = {nullptr, temperature.data()};
    seCells = {nullptr, se.data()};
    tRows = {nullptr, tCells.data()};
    seRows = {nullptr, seCells.data()};
    column.cell.row = column.cell.column = 1;
    h.settings.method = method;
    h.airTemperature = airRows.data();
    h.lowerTemperature = lowerRows.data();
    h.thawDepth = thawRows.data();
    h.soilTemperature = tRows.data();
    h.soilSE = seRows.data();
    h.soilTable = &soil;
    std::vector<double> x(static_cast<std::size_t>(layers) + 1);
    for (int l = 1; l <= layers; ++l)
      x[static_cast<std::size_t>(l)] = FreezingTemperatureOf(soil.LiquidFractionTable[1], 0.5);
    x[0] = x[1];
    h.freezingTemperature = {x};
    settings = test::MakeSettings(layers);
    settings.processes.heat = &h;
  }
  void Run(int hours) {
    ColumnWork work(settings.layerCount);
    for (int k = 0; k < hours; ++k) ASSERT_EQ(SolveColumn(settings, column.cell, work), 0);
  }
  double ThawDepthValue() const { return thawRow[1]; }

  test::TestColumn column;
  std::vector<double> temperature, se;
  std::vector<double> airRow, lowerRow, thawRow;
  std::vector<double*> airRows, lowerRows, thawRows, tCells, seCells;
  std::vector<double**> tRows, seRows;
  ColumnHeatContext h;
  ColumnSettings settings;
};

// A table of `types` loam soils (entries 1 .. types) of four 0.1 m layers, with the default
// thermal parameters.
std::vector<SoilTableEntry> ThermalLoamTable(int types = 1) {
  test::SoilFactory factory;
  std::vector<SoilTableEntry> table(static_cast<std::size_t>(types) + 1);
  for (int t = 1; t <= types; ++t) table[static_cast<std::size_t>(t)] = factory.Make(test::kLoam, 4, 0.1);
  CompleteThermalSoilParameters(table, SoilHeatParameters{});
  return table;
}

TEST(ColumnHeat, ConductivitiesFollowEveryInputFromHeatStepToHeatStep) {
  // One work through successive heat steps, each changing one input of the conductivity: every
  // layer gets what the kernel gives for its inputs of that step.
  const std::vector<SoilTableEntry> table = ThermalLoamTable();
  const SoilTableEntry& soil = table[1];
  ColumnHeatSettings s;
  ColumnWork w(4);
  w.LoadSoil(soil);
  for (int l = 0; l <= 4; ++l) {
    w.theta[l] = 0.3;
    w.temperature[l] = 5;
    w.dryConductivity[l] = 2;
  }
  const auto expectFresh = [&](const char* step) {
    ComputeHeatMaterials(s, soil, w, 0);
    for (int l = 1; l <= 4; ++l) {
      EXPECT_EQ(w.lambda[l], ThermalConductivity(w.thetaS[l], w.dryConductivity[l], w.liquid[l], w.theta[l],
                                                 s.lambdaWater, s.lambdaIce))
          << step << ", layer " << l;
    }
  };
  expectFresh("first");
  expectFresh("unchanged");
  w.theta[2] = 0.25;
  expectFresh("water content");
  w.temperature[3] = -2;
  expectFresh("frozen layer");
  EXPECT_LT(w.liquid[3], 0.99);  // it holds ice
  w.thetaS[1] = 0.4;
  expectFresh("porosity");
  w.dryConductivity[4] = 3;
  expectFresh("dry conductivity");
  s.lambdaWater = 0.6;
  expectFresh("water conductivity");
  s.lambdaIce = 2.2;
  expectFresh("ice conductivity");
}

TEST(ColumnHeat, MaterialsKeptFromStepToStepAreThoseOfAFreshWork) {
  // One work through successive heat steps, each changing one input of the materials: whatever
  // the work keeps from step to step, every layer's liquid share, latent term, conductivity and
  // heat capacity are bit for bit those of a fresh work.
  std::vector<SoilTableEntry> table = ThermalLoamTable(3);
  table[2].DryDensity.assign(table[2].DryDensity.size(), 1300.0);
  {
    // Type 3 is a clay: its freezing curve and freezing-point shift are not the loam's.
    test::SoilFactory factory;
    std::vector<SoilTableEntry> clay(2);
    clay[1] = factory.Make(test::kClay, 4, 0.1);
    CompleteThermalSoilParameters(clay, SoilHeatParameters{});
    table[3] = clay[1];
  }
  ColumnHeatSettings s;
  const SoilTableEntry* soil = &table[1];
  ColumnWork w(4);
  w.LoadSoil(*soil);
  for (int l = 0; l <= 4; ++l) {
    w.theta[l] = 0.3;
    w.temperature[l] = 5;
    w.dryConductivity[l] = 2;
  }
  const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"first", [] {}},
      {"unchanged", [] {}},
      {"warmer", [&] { w.temperature[1] = 15; }},
      {"water content", [&] { w.theta[2] = 0.25; }},
      {"at 0 °C", [&] { w.temperature[3] = 0; }},
      {"frozen", [&] { w.temperature[3] = -2; }},
      {"thawed again", [&] { w.temperature[3] = 0.5; }},
      {"porosity", [&] { w.thetaS[1] = 0.4; }},
      {"residual water", [&] { w.thetaR[4] = 0.2; }},
      {"dry conductivity", [&] { w.dryConductivity[4] = 3; }},
      {"water heat capacity", [&] { s.cWater = 4000; }},
      {"water density", [&] { s.rhoWater = 998; }},
      {"water conductivity", [&] { s.lambdaWater = 0.6; }},
      {"another soil type", [&] { soil = &table[2]; }},
      {"frozen again", [&] { w.temperature[3] = -0.3; }},
      {"wetter while frozen", [&] { w.theta[3] = 0.36; }},
      {"drier while frozen", [&] { w.theta[3] = 0.2; }},
      {"a type with another freezing curve, frozen", [&] { soil = &table[3]; }},
      {"colder", [&] { w.temperature[3] = -4; }},
  };
  for (const Change& c : changes) {
    c.apply();
    ComputeHeatMaterials(s, *soil, w, 0);
    ColumnWork fresh(4);
    fresh.LoadSoil(*soil);
    for (int l = 0; l <= 4; ++l) {
      fresh.theta[l] = w.theta[l];
      fresh.thetaS[l] = w.thetaS[l];
      fresh.thetaR[l] = w.thetaR[l];
      fresh.temperature[l] = w.temperature[l];
      fresh.dryConductivity[l] = w.dryConductivity[l];
    }
    ComputeHeatMaterials(s, *soil, fresh, 0);
    for (int l = 1; l <= 4; ++l) {
      EXPECT_EQ(bits(w.liquid[l]), bits(fresh.liquid[l])) << c.name << ", layer " << l;
      EXPECT_EQ(bits(w.latent[l]), bits(fresh.latent[l])) << c.name << ", layer " << l;
      EXPECT_EQ(bits(w.lambda[l]), bits(fresh.lambda[l])) << c.name << ", layer " << l;
      EXPECT_EQ(bits(w.heatCapacity[l]), bits(fresh.heatCapacity[l])) << c.name << ", layer " << l;
    }
  }
}

TEST(ColumnHeat, MaterialsRefreshedWithinAWaterStepAreThoseComputedAfresh) {
  // The heat steps of one water step change only temperatures and liquid shares: refreshed from
  // one step to the next, with thawed layers kept, every layer's materials are bit for bit those
  // computed afresh, as layers freeze and thaw above, below and between thawed ones.
  const std::vector<SoilTableEntry> table = ThermalLoamTable();
  const SoilTableEntry& soil = table[1];
  const ColumnHeatSettings s;
  const double theta[] = {0, 0.3, 0.25, 0.35, 0.28, 0.32};
  ColumnWork w(5);
  w.LoadSoil(soil);
  for (int l = 0; l <= 5; ++l) {
    w.theta[l] = theta[l];
    w.temperature[l] = 4 + l;
    w.dryConductivity[l] = 2;
  }
  ComputeHeatMaterials(s, soil, w, 0);
  const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  struct Step {
    const char* name;
    std::vector<double> temperature;  // layers 1 .. 5
    double shareLeft;                 // a liquid share the step left on layer 2, or 0
  };
  const std::vector<Step> steps = {
      {"thawed throughout", {3, 4.5, 6, 7, 8}, 0},
      {"a share below 1 left on a thawed layer", {3.5, 4, 6, 7, 8}, 0.97},
      {"the top layer freezes", {-0.4, 1, 6, 7, 8}, 0},
      {"the bottom layer freezes", {-0.6, 1, 6, 7, -0.2}, 0},
      {"a middle layer at 0 °C", {-0.6, 1, 0, 7, -0.3}, 0},
      {"the middle layer frozen", {-0.6, 1, -1.5, 7, -0.3}, 0},
      {"all frozen", {-2, -1, -1.5, -0.1, -0.3}, 0},
      {"the bottom thaws again", {-2, -1, -1.5, 0.2, 0.4}, 0},
      {"thawed again", {0.1, 0.3, 0.2, 0.2, 0.4}, 0},
  };
  for (const Step& step : steps) {
    for (int l = 1; l <= 5; ++l) w.temperature[l] = step.temperature[static_cast<std::size_t>(l - 1)];
    if (step.shareLeft > 0) w.liquid[2] = step.shareLeft;
    RefreshHeatMaterials(s, soil, w, 0);
    ColumnWork fresh(5);
    fresh.LoadSoil(soil);
    for (int l = 0; l <= 5; ++l) {
      fresh.theta[l] = w.theta[l];
      fresh.temperature[l] = w.temperature[l];
      fresh.dryConductivity[l] = 2;
    }
    ComputeHeatMaterials(s, soil, fresh, 0);
    for (int l = 1; l <= 5; ++l) {
      EXPECT_EQ(bits(w.liquid[l]), bits(fresh.liquid[l])) << step.name << ", layer " << l;
      EXPECT_EQ(bits(w.latent[l]), bits(fresh.latent[l])) << step.name << ", layer " << l;
      EXPECT_EQ(bits(w.lambda[l]), bits(fresh.lambda[l])) << step.name << ", layer " << l;
      EXPECT_EQ(bits(w.heatCapacity[l]), bits(fresh.heatCapacity[l])) << step.name << ", layer " << l;
    }
  }
}

TEST(ColumnHeat, ExplicitStepOfAThawedColumnIsTheKernelsStep) {
  // A thawed column stays off its freezing curve: an explicit heat step is, to the bit, the step
  // of the flux, change and bounded-update kernels, and lets in what crosses both boundaries.
  // Layers of unequal thickness; each boundary warmer, then colder, than the layer beside it.
  const std::vector<SoilTableEntry> table = ThermalLoamTable();
  const SoilTableEntry& soil = table[1];
  const ColumnHeatSettings s;  // method 1: explicit
  const double seconds = 600;
  const double dz[] = {0, 0.05, 0.1, 0.2, 0.4};
  const double start[] = {0, 6, 8, 5, 7};
  const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  struct Case {
    const char* name;
    double surface, nFactor, lower;
  };
  for (const Case& c : {Case{"warm surface, cool below", 14, 0.8, 2}, Case{"cool surface, warm below", 1.5, 1.2, 9}}) {
    ColumnWork w(4);
    w.LoadSoil(soil);
    for (int l = 0; l <= 4; ++l) {
      w.dz[l] = dz[l];
      w.theta[l] = 0.3;
      w.temperature[l] = start[l];
      w.dryConductivity[l] = 2;
    }
    ComputeHeatMaterials(s, soil, w, 0);
    const SurfaceBoundary b{c.surface, c.nFactor};
    const double surface = b.nFactor * b.temperature;
    std::vector<double> flux(5), change(5), expected(start, start + 5);
    ComputeHeatFluxes(0, 4, flux.data(), w.lambda.data(), w.dz.data(), start, c.lower, c.surface, b.nFactor, surface);
    ComputeTemperatureChange(0, 4, change.data(), flux.data(), w.dz.data(), w.heatCapacity.data(), seconds);
    ApplyTemperatureChange(0, 4, expected.data(), start, change.data(), flux.data(), c.lower, c.surface, surface, true);
    HeatStep(s, soil, w, 0, seconds, c.surface, b, c.lower, true);
    ASSERT_EQ(w.heatStepPieces, 1) << c.name;
    for (int l = 1; l <= 4; ++l) {
      EXPECT_NE(expected[static_cast<std::size_t>(l)], start[l]) << c.name << ", layer " << l;
      EXPECT_EQ(bits(w.temperature[l]), bits(expected[static_cast<std::size_t>(l)])) << c.name << ", layer " << l;
      EXPECT_EQ(w.liquid[l], 1.0) << c.name << ", layer " << l;
    }
    EXPECT_EQ(bits(w.heatLetIn), bits(seconds * (flux[4] - flux[0]))) << c.name;
  }
}

TEST(ColumnHeat, FrozenColumnThawsFromTheSurface) {
  test::SoilFactory factory;
  std::vector<SoilTableEntry> table(2);
  table[1] = factory.Make(test::kLoam, 8, 0.1);
  CompleteThermalSoilParameters(table, SoilHeatParameters{});
  const int L = 8;
  HeatCell explicitRun(table[1], L, 0.3, -3, 10, -3, 1);
  HeatCell implicitRun(table[1], L, 0.3, -3, 10, -3, 11);
  explicitRun.Run(48);
  implicitRun.Run(48);
  for (HeatCell* c : {&explicitRun, &implicitRun}) {
    const std::vector<double>& t = c->temperature;
    EXPECT_GT(t[1], 0) << c->h.settings.method;
    EXPECT_LT(t[L], 0) << c->h.settings.method;
    for (int l = 1; l < L; ++l) EXPECT_GE(t[l] + 1e-9, t[l + 1]) << c->h.settings.method << " layer " << l;
    EXPECT_DOUBLE_EQ(t[0], -3);  // the lower boundary level is the model's, not the column's
    // The thawed top holds liquid water only, the frozen bottom mostly ice.
    EXPECT_EQ(c->se[1], 1.0);
    EXPECT_LT(c->se[L], 0.5);
    EXPECT_LT(c->ThawDepthValue(), 0);
    EXPECT_GT(c->ThawDepthValue(), -0.8);
  }
  // Two different schemes of the same conduction agree closely.
  for (int l = 1; l <= L; ++l) EXPECT_NEAR(explicitRun.temperature[l], implicitRun.temperature[l], 0.5) << l;
  EXPECT_NEAR(explicitRun.ThawDepthValue(), implicitRun.ThawDepthValue(), 0.1);
}

TEST(ColumnHeat, WithoutHeatTransferTemperaturesStayUntouched) {
  const std::vector<SoilTableEntry> table = ThermalLoamTable();
  HeatCell c(table[1], 4, 0.3, -3, 10, -3, 1);
  c.settings.processes = ColumnProcesses{};
  c.Run(3);
  for (int l = 0; l <= 4; ++l) EXPECT_EQ(c.temperature[static_cast<std::size_t>(l)], -3.0) << l;
  EXPECT_EQ(c.ThawDepthValue(), 0.0);
}

// The effectiveness of the frozen share: at 0 the ice moves like water and a frozen column takes
// its input as an unfrozen one does; at 1 the ice blocks the pores.
TEST(ColumnHeat, FrozenShareEffectivenessDecidesWhetherIceBlocksTheWater) {
  test::SoilFactory factory;
  std::vector<SoilTableEntry> table(2);
  table[1] = factory.Make(test::kLoam, 6, 0.1);
  CompleteThermalSoilParameters(table, SoilHeatParameters{});
  auto run = [&](bool heat, double effectiveness) {
    HeatCell c(table[1], 6, 0.3, -3, -3, -3, 1);
    c.h.settings.longestStep = 3600;  // one heat step: the water steps stay those without heat
    c.h.seEffectiveness = effectiveness;
    if (!heat) c.settings.processes = ColumnProcesses{};
    c.column.cell.waterInput = 10;
    c.Run(2);
    return std::vector<double>(c.column.theta.begin(), c.column.theta.end());
  };
  const std::vector<double> unfrozen = run(false, 1), ignored = run(true, 0), blocking = run(true, 1);
  EXPECT_EQ(ignored, unfrozen);
  EXPECT_NE(blocking, unfrozen);
}

// Heat steps under a pack of snow layers: the heat a step lets in at the surface and at the
// lower boundary (and, from method 12 on, brings with the water) is what the layers gain as
// sensible heat plus the latent heat of the ice they melt (less what they freeze), step by step,
// and no layer leaves the range of the temperatures around it. A trace of snow (0.002 mm on
// frozen soil), 1 mm melting on warm soil under rain, packs of three layers melting and
// refreezing, and water moving through the column.
TEST(ColumnHeat, HeatStepsUnderSnowKeepTheirEnergy) {
  constexpr int S = 3, L = 6;
  test::SoilFactory factory;
  std::vector<SoilTableEntry> soils(2);
  soils[1] = factory.Make(test::kLoam, L, 0.12);
  // A shallow freezing curve, and the steep one of settled snow (all its water frozen within a
  // tenth of a degree).
  std::vector<SoilTableEntry> snows(3);
  snows[1] = factory.Make(test::SoilKind{"snow", 0.9, 0.0, 5, 2, 1e-3}, S, 0.1, " DryDensity = 200;\n");
  snows[2] = factory.Make(test::SoilKind{"snow", 0.9, 0.0, 19, 7, 1e-3}, S, 0.1, " DryDensity = 200;\n");
  CompleteThermalSoilParameters(soils, SoilHeatParameters{});
  CompleteThermalSoilParameters(snows, SoilHeatParameters{});
  const SoilTableEntry& soil = soils[1];
  ColumnHeatSettings s;

  struct Case {
    const char* name;
    double snowMm;
    int snowLayers;
    double snowStart, soilStart, air, lower;
    int method;
    double water;  // downward water flux through the column (m/s), from method 12 on
    bool steep = false;  // the steep curve
    // A layer of the pack ends a step at the edge of its curve even in sixteen pieces: the heat
    // it cannot hold goes to the layer below. Its pieces cannot be taken again one by one (each
    // would be split again); with one heat capacity for ice and water the sensible heat is
    // capacity x temperature whatever the pieces, and the whole step is booked at once.
    bool atEdge = false;
    // The pack's surface above the air (the snow model's energy balance let in): the soil it
    // uncovers holds no more than the warmest of the air, the lower boundary, itself and the
    // pack's start.
    double surfaceAbove = 0;
  };
  const Case cases[] = {
      {"0.002 mm of new snow on frozen soil", 0.002, 1, -8, -4.9, -8, 2, 1, 0},
      {"1 mm of snow melting on +6 degC soil in rain", 1.0, 1, -0.5, 6, 2.7, 8, 1, 0},
      {"0.002 mm of new snow, implicit method", 0.002, 1, -8, -4.9, -8, 2, 11, 0},
      {"a frozen column thawing without snow", 0.0, 0, 0, -3, 10, -3, 1, 0},
      {"30 mm in three layers melting over frozen soil in +8 degC air", 30, 3, -0.3, -1.5, 8, 2, 1, 0},
      {"30 mm in three layers refreezing in -10 degC air", 30, 3, -0.05, 0.5, -10, 2, 11, 0},
      {"0.3 mm in three layers melting out in +12 degC air", 0.3, 3, -0.02, -0.4, 12, 2, 11, 0},
      {"three layers melting, melt water moving through the column", 30, 3, -0.1, -1.5, 8, 2, 12, 3e-7},
      {"1 mm of snow melting on +6 degC soil, rain soaking in", 1.0, 1, -0.5, 6, 2.7, 8, 13, 5e-7},
      {"a frozen column thawing without snow, water moving", 0.0, 0, 0, -3, 10, -3, 12, 2e-7},
      {"0.02 mm at -0.02 degC melting out in +20 degC air over frozen soil", 0.02, 1, -0.02, -2, 20, 2, 1, 0, true,
       true},
      {"0.02 mm at -0.001 degC refreezing in -15 degC air, implicit", 0.02, 1, -0.001, -0.05, -15, 2, 11, 0, true,
       true},
      {"0.3 mm melting out under a surface 10 K above +4 degC air over thawing soil", 0.3, 3, -0.02, -0.4, 4, 2, 11,
       0, false, true, 10},
      {"the same, explicit", 0.3, 3, -0.02, -0.4, 4, 2, 1, 0, false, true, 10},
      // The pack is the warmest thing around the top soil layer: the soil takes its warmth.
      {"10 mm at -0.01 degC on frozen soil in -5 degC air", 10, 1, -0.01, -1, -5, -1, 11, 0},
      {"the same, explicit", 10, 1, -0.01, -1, -5, -1, 1, 0},
  };
  for (const Case& c : cases) {
    s.method = c.method;
    s.cWater = c.atEdge ? 2090 : ColumnHeatSettings{}.cWater;
    s.cIce20 = c.atEdge ? 2090 : ColumnHeatSettings{}.cIce20;
    const SoilTableEntry& snow = snows[c.steep ? 2 : 1];
    ColumnWork w(L, S);
    w.LoadSoil(soil);
    w.LoadSnow(snow);
    for (int l = 1; l <= L; ++l) {
      w.theta[l] = 0.3;
      w.temperature[l] = c.soilStart;
      w.dryConductivity[l] = soil.DryThermalConduct[static_cast<std::size_t>(std::min(l, soil.LayerCount))];
    }
    const int top = c.snowMm > 0 ? -c.snowLayers : 0;
    for (int i = top + 1; i <= 0; ++i) {  // snow layers at the type's dry density
      w.dz[i] = c.snowMm / c.snowLayers / 200.0;
      w.theta[i] = 0.2;
      w.temperature[i] = c.snowStart;
      w.dryConductivity[i] = snow.DryThermalConduct[static_cast<std::size_t>(S + i)];
    }
    // Water moving down through every layer and, in the top soil layer, through macropores.
    for (int i = top; i <= L; ++i) w.q[i] = -c.water;
    w.macroInflow[1] = c.water / 2;
    const double surface = c.air + c.surfaceAbove;
    const double waterTemperature = std::max(0.0, surface);
    const SurfaceBoundary boundary{surface, 1.0};
    double coldest = std::min({surface, c.lower, c.soilStart, c.snowMm > 0 ? c.snowStart : c.soilStart});
    double warmest = std::max({surface, c.lower, c.soilStart, c.snowMm > 0 ? c.snowStart : c.soilStart});
    const double soilWarmest = c.snowMm > 0 ? std::max({c.air, c.lower, c.soilStart, c.snowStart}) : warmest;
    // One heat step of `seconds` from materials computed: the layers' gain of heat (LayerHeat:
    // sensible heat along the capacities of the heat model plus the latent heat of the liquid
    // water), against what the boundaries let in.
    struct Booked {
      double gained = 0, moved = 0, letIn = 0, atStart = 0, implicitIn = 0;
    };
    const auto step = [&](ColumnWork& work, double seconds, int at) {
      std::vector<double> before(L + 1 - top), sensible(before.size()), latent(before.size()), share(before.size());
      for (int i = top + 1; i <= L; ++i) {
        const auto k = static_cast<std::size_t>(i - top);
        before[k] = work.temperature[i];
        sensible[k] = work.heatCapacity[i] - work.latent[i];
        latent[k] = std::max(0.0, work.theta[i] - work.thetaR[i]) * s.latentHeat * s.rhoWater;
        share[k] = work.liquid[i];
      }
      Booked b;
      const int first = top + 1;
      const double gTop = 2 * work.lambda[first] / work.dz[first], gBottom = 2 * work.lambda[L] / work.dz[L];
      if (c.method >= 11) {
        // The implicit system on a copy: the heat that crossed the boundaries at the step's end
        // temperatures, and that the water brought from where it came (the surface, the layer
        // above, the macropores at the water's temperature) to the layer it entered.
        ColumnWork copy = work;
        HeatStepBoundary hb;
        hb.method = c.method;
        hb.stepSeconds = seconds;
        hb.surfaceTemperature = surface;
        hb.lower = c.lower;
        hb.waterTemperature = waterTemperature;
        std::vector<double> next(static_cast<std::size_t>(L + 1 + S));
        double* t = next.data() + S;
        BuildHeatConductionMatrix(
            top, L, copy.lambda.data(), copy.heatCapacity.data(), copy.dz.data(), copy.temperature.data(),
            HeatMatrix{copy.matrixLower.data(), copy.matrixMain.data(), copy.matrixUpper.data(), copy.matrixRhs.data()},
            t, copy.macroInflow.data(), copy.q.data(), hb);
        double water = 0;
        if (c.method >= 12) {
          water += c.water * (surface - t[first]);     // at the surface
          for (int i = first + 1; i <= L; ++i) water += c.water * (t[i - 1] - t[i]);  // from above
          water += c.water / 2 * (waterTemperature - t[1]);  // macropores
        }
        b.implicitIn = seconds * (gTop * (surface - t[first]) + gBottom * (c.lower - t[L]) + kWaterHeatCapacity * water);
      }
      HeatStep(s, soil, work, top, seconds, c.air, boundary, c.lower, true);
      b.letIn = work.heatLetIn - work.heatRefused;  // what soil under the pack could not hold stays out
      for (int i = top + 1; i <= L; ++i) {
        const auto k = static_cast<std::size_t>(i - top);
        double liquid = 0, slope = 0;
        work.EntryOf(soil, i).LiquidFractionAt(work.EntryLayer(soil, i), work.temperature[i], work.theta[i], liquid,
                                               slope);
        const double sensibleHeat = sensible[k] * (work.temperature[i] - before[k]) * work.dz[i];
        const double latentHeat = latent[k] * (liquid - share[k]) * work.dz[i];
        const SoilTableEntry& e = work.EntryOf(soil, i);
        const double dry = e.HeatCapacityAt(work.EntryLayer(soil, i), 0, 1, 0, 0, s.rhoWater, s.cWater, s.cIce0, s.cIce20);
        const double water = s.rhoWater * work.theta[i], freezable = latent[k] / s.latentHeat;
        const LayerHeatConstants constants{s.cWater, s.cIce0, s.cIce20, s.latentHeat};
        const auto held = [&](double t, double f) {
          return LayerHeat(constants, dry, water * (1 - f), water * f, freezable * f, t) * work.dz[i];
        };
        b.gained += held(work.temperature[i], liquid) - held(before[k], share[k]);
        b.moved += std::fabs(sensibleHeat) + std::fabs(latentHeat);
        EXPECT_GE(work.temperature[i], coldest - 1e-9) << c.name << ", step " << at << ", layer " << i;
        EXPECT_LE(work.temperature[i], (i >= 1 ? soilWarmest : warmest) + 1e-9)
            << c.name << ", step " << at << ", layer " << i;
      }
      // The heat let in at the boundaries at the temperatures where the step began.
      b.atStart = seconds * (gTop * (surface - before[1]) + gBottom * (c.lower - before[static_cast<std::size_t>(L - top)]));
      return b;
    };
    int sixteenths = 0, chordSteps = 0;
    for (int at = 0; at < 48; ++at) {
      ComputeHeatMaterials(s, soil, w, top);
      const ColumnWork start = w;
      // Every other step of an odd number of seconds: no split of it falls on whole seconds.
      const double seconds = at % 2 == 0 ? 1799 : 1800;
      Booked b = step(w, seconds, at);
      if (w.heatStepPieces == 16) ++sixteenths;
      if (w.heatStepPieces > 1 && !c.atEdge) {
        // Taken again in pieces, each from its own materials: booked piece by piece, the same way.
        // The explicit pieces end on whole seconds; together they conduct the whole step.
        ColumnWork replay = start;
        const int pieces = w.heatStepPieces;
        b = Booked{};
        double conducted = 0;
        for (int k = 0; k < pieces; ++k) {
          if (k > 0) ComputeHeatMaterials(s, soil, replay, top);
          const double length = c.method < 11 ? std::floor(seconds * (k + 1) / pieces) - std::floor(seconds * k / pieces)
                                              : seconds / pieces;
          conducted += length;
          const Booked piece = step(replay, length, at);
          ASSERT_EQ(replay.heatStepPieces, 1) << c.name << ", step " << at;
          b.gained += piece.gained;
          b.moved += piece.moved;
          b.letIn += piece.letIn;
          b.implicitIn += piece.implicitIn;
        }
        EXPECT_NEAR(conducted, seconds, 1e-9 * seconds) << c.name;
        for (int i = top + 1; i <= L; ++i) ASSERT_EQ(replay.temperature[i], w.temperature[i]) << c.name << " " << i;
        EXPECT_EQ(b.letIn, w.heatLetIn - w.heatRefused) << c.name << ", step " << at;
      } else if (c.method < 11 && c.snowMm == 0) {
        EXPECT_NEAR(w.heatLetIn, b.atStart, 1e-9 * std::fabs(b.atStart)) << c.name;
      }
      const double tolerance = 1e-9 * (b.moved + std::fabs(b.letIn)) + 1e-9;
      EXPECT_NEAR(b.gained, b.letIn, tolerance) << c.name << ", step " << at << ": the layers gained " << b.gained
                                                << " J/m2, the boundaries let in " << b.letIn;
      if (w.heatStepOnChords) ++chordSteps;
      // A step on the slope where it began is the one implicit system; one whose layer ran out of
      // ice or water is solved again on chords (below).
      if (c.method >= 11 && !(c.atEdge && w.heatStepPieces > 1) && !w.heatStepOnChords) {
        EXPECT_NEAR(b.gained, b.implicitIn, tolerance) << c.name << ", step " << at << ": the layers gained "
                                                       << b.gained << " J/m2, the boundaries and the water brought "
                                                       << b.implicitIn;
      }
    }
    // The thin pack runs out of ice (or water) within a step: solved on its enthalpy chord, it
    // no longer needs the step taken in sixteenths. Under a surface above the air the soil it
    // uncovers stops at the air's temperature, and that step is taken in pieces.
    if (c.atEdge && c.surfaceAbove > 0) {
      EXPECT_GT(sixteenths, 0) << c.name;
    } else if (c.atEdge) {
      EXPECT_GT(chordSteps, 0) << c.name;
      EXPECT_EQ(sixteenths, 0) << c.name;
    }
  }
}

// A layer whose ice melts or whose water freezes in a heat step ends on its freezing curve: the
// liquid share it keeps is the curve's at its end temperature, to the rounding of the heats (a
// few 1e-15 here; a solve stopped short of that left 1e-12). The next step takes its share from
// the curve at that temperature and books no latent heat for what the two differ by.
TEST(ColumnHeat, LayersEndTheHeatStepOnTheirFreezingCurve) {
  const std::vector<SoilTableEntry> table = ThermalLoamTable();
  const SoilTableEntry& soil = table[1];
  ColumnHeatSettings s;
  struct Case {
    const char* name;
    double start, air, lower;
    int method;
  };
  const Case cases[] = {
      {"freezing from -0.2 degC in -12 degC air", -0.2, -12, 2, 11},
      {"thawing from -1.5 degC in +9 degC air", -1.5, 9, -1, 11},
      {"freezing, explicit steps", -0.2, -12, 2, 1},
      {"thawing, explicit steps", -1.5, 9, -1, 1},
  };
  for (const Case& c : cases) {
    s.method = c.method;
    ColumnWork w(4);
    w.LoadSoil(soil);
    for (int l = 1; l <= 4; ++l) {
      w.theta[l] = 0.22 + 0.04 * l;
      w.temperature[l] = c.start;
      w.dryConductivity[l] = soil.DryThermalConduct[static_cast<std::size_t>(l)];
    }
    int moved = 0;
    for (int step = 0; step < 12; ++step) {
      ComputeHeatMaterials(s, soil, w, 0);
      double before[5] = {};
      for (int l = 1; l <= 4; ++l) before[l] = w.liquid[l];
      HeatStep(s, soil, w, 0, 1800, c.air, SurfaceBoundary{c.air, 1.0}, c.lower, true);
      for (int l = 1; l <= 4; ++l) {
        double onCurve = 0, slope = 0;
        soil.LiquidFractionAt(l, w.temperature[l], w.theta[l], onCurve, slope);
        if (w.liquid[l] != before[l]) ++moved;
        EXPECT_NEAR(w.liquid[l], onCurve, 1e-13) << c.name << ", step " << step << ", layer " << l << " at "
                                                 << w.temperature[l] << " degC";
      }
    }
    EXPECT_GT(moved, 4) << c.name;  // the shares did move
  }
}

TEST(ColumnHeat, LongHeatStepsFollowShortOnesThroughFreezingAndThawing) {
  constexpr int S = 3, L = 6;
  test::SoilFactory factory;
  std::vector<SoilTableEntry> soils(2), snows(2);
  soils[1] = factory.Make(test::kLoam, L, 0.12);
  snows[1] = factory.Make(test::SoilKind{"snow", 0.9, 0.0, 19, 7, 1e-3}, S, 0.1, " DryDensity = 200;\n");
  CompleteThermalSoilParameters(soils, SoilHeatParameters{});
  CompleteThermalSoilParameters(snows, SoilHeatParameters{});
  struct Case {
    const char* name;
    double snowMm, snowTheta, snowStart, soilStart, surface, lower;
  };
  const Case cases[] = {
      {"a wet 40 mm pack refreezing in -7 degC air", 40, 0.3, -0.02, -0.5, -6.6, 2},
      {"a 2 mm pack at 0 degC over frozen soil in +13 degC air", 2, 0.3, -0.01, -1.75, 14.6, 2},
      {"frozen soil near its curve's end in -7 degC air", 0, 0, 0, -0.3, -6.6, 2},
      {"soil just below its freezing point in -7 degC air", 0, 0, 0, -0.02, -6.6, 2},
      {"1 mm of snow melting on +6 degC soil in rain", 1, 0.2, -0.5, 6, 2.7, 8},
      {"a 1 mm pack at 0 degC over soil just frozen in +13 degC air", 1, 0.2, -0.01, -0.05, 14.6, 2},
  };
  for (const Case& c : cases) {
    const auto run = [&](double seconds, int steps) {
      ColumnWork w(L, S);
      w.LoadSoil(soils[1]);
      w.LoadSnow(snows[1]);
      for (int l = 1; l <= L; ++l) {
        w.theta[l] = 0.25;
        w.temperature[l] = c.soilStart;
        w.dryConductivity[l] = soils[1].DryThermalConduct[static_cast<std::size_t>(std::min(l, soils[1].LayerCount))];
      }
      int top = 0;
      if (c.snowMm > 0) {
        top = -1;
        w.dz[0] = c.snowMm / 1000.0 / c.snowTheta;
        w.theta[0] = c.snowTheta;
        w.temperature[0] = c.snowStart;
        w.dryConductivity[0] = snows[1].DryThermalConduct[static_cast<std::size_t>(S)];
      }
      ColumnHeatSettings s;
      for (int k = 0; k < steps; ++k) {
        ComputeHeatMaterials(s, soils[1], w, top);
        HeatStep(s, soils[1], w, top, seconds, c.surface, SurfaceBoundary{c.surface, 1.0}, c.lower, true);
      }
      return std::vector<double>(w.temperature.data() + top + 1, w.temperature.data() + L + 1);
    };
    const std::vector<double> hourly = run(1800, 4), fine = run(30, 240);
    for (std::size_t k = 0; k < fine.size(); ++k) {
      EXPECT_NEAR(hourly[k], fine[k], 0.5) << c.name << ", layer " << k;
    }
  }
}

// The step a pack melts out: a sub-millimetre layer (0.18 mm of water, a tenth of it liquid)
// under +6.8 degC air conducts 2 lambda / dz = 1.8e4 W/(m2 K) at its surface. It may melt and warm
// towards the air, and the soil below may take what the warm layer conducts, but no layer may end
// beyond everything around it (its start, its neighbours before and after, the air with its
// n-factor), nor far from the same half hour in steps of 30 s. The first case is a cell of the
// spring example with the lower boundary at 8.79 degC, where the top soil layer went from 1.77 to
// 8.58 degC; the last melts out a pack over frozen soil.
TEST(ColumnHeat, ThinLayerMeltingOutKeepsTheSoilBelowWithinItsSurroundings) {
  constexpr int S = 3, L = 6;
  test::SoilFactory factory;
  std::vector<SoilTableEntry> soils(2), snows(2);
  soils[1] = factory.Make(test::kLoam, L, 0.1);
  snows[1] = factory.Make(test::SoilKind{"snow", 0.9, 0.0, 19, 7, 1e-3}, S, 0.1, " DryDensity = 200;\n");
  CompleteThermalSoilParameters(soils, SoilHeatParameters{});
  CompleteThermalSoilParameters(snows, SoilHeatParameters{});
  const SoilTableEntry& soil = soils[1];
  struct Case {
    const char* name;
    double snowDz, snowTheta, snowStart, layer1, layer2, air, nFactor, lower;
    int method;
  };
  const Case cases[] = {
      {"0.18 mm at -0.067 degC over +1.77 degC soil in +6.78 degC air", 0.0002, 0.9, -0.067, 1.77, 3.36, 6.78, 1.1,
       8.79, 1},
      {"the same, implicit method", 0.0002, 0.9, -0.067, 1.77, 3.36, 6.78, 1.1, 8.79, 11},
      {"0.18 mm at -0.01 degC over soil at -0.77 degC in +14.56 degC air", 0.0002, 0.9, -0.01, -0.77, -0.52, 14.56,
       1.1, 2, 1},
  };
  for (const Case& c : cases) {
    // One heat capacity for ice and water: a step taken again in pieces recomputes the materials,
    // and the sensible heat is then capacity x temperature whatever the pieces.
    ColumnHeatSettings s;
    s.method = c.method;
    s.cWater = s.cIce0 = s.cIce20 = 2090;
    const auto run = [&](double seconds, int steps, double& snowEnd, double& layer2End) {
      ColumnWork w(L, S);
      w.LoadSoil(soil);
      w.LoadSnow(snows[1]);
      for (int l = 1; l <= L; ++l) {
        w.theta[l] = 0.4;
        w.temperature[l] = l == 1 ? c.layer1 : c.layer2 + (c.lower - c.layer2) * (l - 2) / (L - 1);
        w.dryConductivity[l] = soil.DryThermalConduct[static_cast<std::size_t>(std::min(l, soil.LayerCount))];
      }
      w.dz[0] = c.snowDz;
      w.theta[0] = c.snowTheta;
      w.temperature[0] = c.snowStart;
      w.dryConductivity[0] = snows[1].DryThermalConduct[static_cast<std::size_t>(S)];
      double gained = 0, letIn = 0;
      for (int k = 0; k < steps; ++k) {
        ComputeHeatMaterials(s, soil, w, -1);
        double before = 0;
        for (int i = 0; i <= L; ++i) {
          const double latent = std::max(0.0, w.theta[i] - w.thetaR[i]) * s.latentHeat * s.rhoWater;
          before += ((w.heatCapacity[i] - w.latent[i]) * w.temperature[i] + latent * w.liquid[i]) * w.dz[i];
        }
        std::vector<double> sensible(L + 1);
        for (int i = 0; i <= L; ++i) sensible[static_cast<std::size_t>(i)] = w.heatCapacity[i] - w.latent[i];
        HeatStep(s, soil, w, -1, seconds, c.air, SurfaceBoundary{c.air, c.nFactor}, c.lower, true);
        double after = 0;
        for (int i = 0; i <= L; ++i) {
          double share = 0, slope = 0;
          w.EntryOf(soil, i).LiquidFractionAt(w.EntryLayer(soil, i), w.temperature[i], w.theta[i], share, slope);
          const double latent = std::max(0.0, w.theta[i] - w.thetaR[i]) * s.latentHeat * s.rhoWater;
          after += (sensible[static_cast<std::size_t>(i)] * w.temperature[i] + latent * share) * w.dz[i];
        }
        gained += after - before;
        letIn += w.heatLetIn - w.heatRefused;
      }
      // The step's book closes: what the layers gained is what the boundaries let in.
      EXPECT_NEAR(gained, letIn, 1e-9 * std::fabs(letIn) + 1e-6) << c.name << ", steps of " << seconds << " s";
      snowEnd = w.temperature[0];
      layer2End = w.temperature[2];
      return w.temperature[1];
    };
    double snowLong = 0, layer2Long = 0, snowFine = 0, layer2Fine = 0;
    const double hourly = run(1800, 1, snowLong, layer2Long), fine = run(30, 60, snowFine, layer2Fine);
    const double surface = c.nFactor * c.air;
    const double warmest = std::max({c.layer1, c.layer2, layer2Long, surface, c.snowStart, snowLong});
    const double coldest = std::min({c.layer1, c.layer2, layer2Long, surface, c.snowStart, snowLong});
    EXPECT_LE(hourly, warmest + 0.5) << c.name << ": layer 1 " << c.layer1 << " -> " << hourly;
    EXPECT_GE(hourly, coldest - 0.5) << c.name << ": layer 1 " << c.layer1 << " -> " << hourly;
    EXPECT_NEAR(hourly, fine, 1.0) << c.name << ": layer 1 after 1800 s in one step and in steps of 30 s";
  }
}

// Water the water step brings into a frozen layer, or takes out of it, moves liquid: the layer
// keeps its ice and sits off its freezing curve at the new water content. It settles on the
// curve with its heat: what it freezes of the water warms it, what it melts of its ice cools it,
// and its heat (LayerHeat) stays as it was.
TEST(ColumnHeat, WaterSoakingIntoAFrozenLayerSettlesOnTheCurveWithItsLatentHeat) {
  const std::vector<SoilTableEntry> table = ThermalLoamTable();
  const SoilTableEntry& soil = table[1];
  const ColumnHeatSettings s;
  struct Case {
    const char* name;
    double temperature, thetaBefore, thetaAfter;
    int direction;  // +1 warms (water froze), -1 cools (ice melted), 0 stays as it was
  };
  const Case cases[] = {
      {"rain soaking into a layer at -0.8 degC", -0.8, 0.25, 0.28, +1},
      {"a dry layer at -1.2 degC holding only liquid water wetted", -1.2, 0.12, 0.25, +1},
      {"liquid water leaving a layer at -0.8 degC", -0.8, 0.28, 0.25, -1},
      // (Down to a hair above the residual content the residual water, which carries no latent
      // heat and holds less as liquid than as ice below 0 degC, would outweigh the freezable.)
      {"more water leaving a layer at -3 degC than it held liquid", -3, 0.3, 0.1, -1},
      {"a thawed layer wetted", 2, 0.25, 0.3, 0},
      {"a frozen layer whose water stayed", -0.8, 0.25, 0.25, 0},
  };
  for (const Case& c : cases) {
    ColumnWork w(4);
    w.LoadSoil(soil);
    for (int l = 1; l <= 4; ++l) {
      w.temperature[l] = c.temperature;
      w.theta[l] = w.liquidTheta[l] = c.thetaBefore;
      double slope = 0;
      soil.LiquidFractionAt(l, c.temperature, c.thetaBefore, w.liquid[l], slope);
    }
    const double shareBefore = w.liquid[2];
    w.theta[2] = c.thetaAfter;
    SettleWaterOnFreezingCurve(s, soil, w);
    // The other layers kept their water: untouched.
    for (int l : {1, 3, 4}) {
      EXPECT_EQ(w.temperature[l], c.temperature) << c.name;
      EXPECT_EQ(w.liquid[l], shareBefore) << c.name;
    }
    EXPECT_EQ(w.liquidTheta[2], c.thetaAfter) << c.name;
    const double t = w.temperature[2], share = w.liquid[2];
    double onCurve = 0, slope = 0;
    soil.LiquidFractionAt(2, t, c.thetaAfter, onCurve, slope);
    EXPECT_NEAR(share, onCurve, 1e-9) << c.name << " at " << t << " degC";
    // The ice stayed, or went with the water where more left than was liquid.
    const double freezable = c.thetaAfter - w.thetaR[2];
    const double ice = std::min(freezable, (c.thetaBefore - w.thetaR[2]) * (1 - shareBefore));
    const double held = 1 - ice / freezable;
    // The layer's heat (LayerHeat, J/m3) as the water left it, at its start temperature with the
    // ice it kept, and as it settled.
    const LayerHeatConstants k{s.cWater, s.cIce0, s.cIce20, s.latentHeat};
    const double dry = soil.DryHeatCapacityAt(2), water = s.rhoWater * c.thetaAfter;
    const double latentWater = s.rhoWater * std::max(0.0, freezable);
    const double left = LayerHeat(k, dry, water * (1 - held), water * held, latentWater * held, c.temperature);
    const double settled = LayerHeat(k, dry, water * (1 - share), water * share, latentWater * share, t);
    EXPECT_NEAR(settled, left, 1e-12 * (std::fabs(left) + s.latentHeat * latentWater))
        << c.name << ": " << left << " J/m3 as the water left it, " << settled << " settled";
    if (c.direction > 0) {
      EXPECT_GT(t, c.temperature + 0.01) << c.name;
      EXPECT_LT(share, held) << c.name;
    } else if (c.direction < 0) {
      EXPECT_LT(t, c.temperature - 0.01) << c.name;
      EXPECT_GT(share, held) << c.name;
    } else {
      EXPECT_EQ(t, c.temperature) << c.name;
    }
  }
}

// A frozen column of thin layers under rain for a few hours, with the heat steps' floor at 1800 s
// and at 30 s: the water soaking into its frozen layers settles on their curve whatever the
// steps, so that both end alike, and the stored liquid shares lie on the curve at the stored
// temperatures and water contents. Without the rain the same column gives the difference the
// step length alone makes (0.015 K after four hours); the 0.02 K beyond it allow for the
// steps' share in when the rain's water froze.
TEST(ColumnHeat, RainOnAFrozenColumnEndsAlikeWithLongAndShortHeatSteps) {
  constexpr int L = 6;
  test::SoilFactory factory;
  std::vector<SoilTableEntry> table(2);
  // Layers of 0.03 m: the floor of 600 s then takes fewer heat steps than the accuracy asks for.
  table[1] = factory.Make(test::kLoam, L, 0.03);
  CompleteThermalSoilParameters(table, SoilHeatParameters{});
  const SoilTableEntry& soil = table[1];
  struct Run {
    std::vector<double> temperature, se, theta;
  };
  const auto run = [&](double shortest, double rainMm, int hours) {
    HeatCell c(soil, L, 0.2, -0.8, 1.5, -0.8, 1);
    c.h.settings.shortestStep = shortest;
    c.column.cell.waterInput = rainMm;
    c.Run(hours);
    for (int l = 1; l <= L; ++l) {
      double onCurve = 0, slope = 0;
      soil.LiquidFractionAt(l, c.temperature[l], c.column.theta[l], onCurve, slope);
      EXPECT_NEAR(c.se[l], onCurve, 1e-9) << "steps of at least " << shortest << " s, " << rainMm << " mm/h, layer "
                                           << l << " at " << c.temperature[l] << " degC";
    }
    return Run{c.temperature, c.se, c.column.theta};
  };
  for (int hours : {1, 2, 4}) {
    const Run dryLong = run(1800, 0, hours), dryShort = run(30, 0, hours);
    const Run wetLong = run(1800, 2, hours), wetShort = run(30, 2, hours);
    double dryApart = 0;
    for (int l = 1; l <= L; ++l) dryApart = std::max(dryApart, std::fabs(dryLong.temperature[l] - dryShort.temperature[l]));
    EXPECT_GT(wetShort.theta[1], dryShort.theta[1] + 0.005) << hours << " h: the rain soaked in";
    for (int l = 1; l <= L; ++l) {
      EXPECT_NEAR(wetLong.temperature[l], wetShort.temperature[l], dryApart + 0.02) << hours << " h, layer " << l;
      EXPECT_NEAR(wetLong.se[l], wetShort.se[l], 0.05) << hours << " h, layer " << l;
    }
  }
}

TEST(ColumnHeat, UniformColumnAtItsBoundariesStaysPut) {
  // Air, soil and lower boundary at 4 °C: no method may move any layer.
  test::SoilFactory factory;
  std::vector<SoilTableEntry> table(2);
  table[1] = factory.Make(test::kLoam, 6, 0.15);
  CompleteThermalSoilParameters(table, SoilHeatParameters{});
  for (int method : {1, 11, 12}) {
    HeatCell c(table[1], 6, 0.25, 4, 4, 4, method);
    c.Run(24);
    for (int l = 1; l <= 6; ++l) EXPECT_NEAR(c.temperature[static_cast<std::size_t>(l)], 4.0, 1e-9) << method;
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

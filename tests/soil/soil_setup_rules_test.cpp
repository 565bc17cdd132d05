// The rules of the soil model set-up that need no grid: the sub-basin table, the tuning
// section, the control-point buffer size, the redistribution statistics name and the start
// state of one soil column.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diagnostics_log.h"
#include "soil/control_point_buffer.h"
#include "soil/soil_initial_state.h"
#include "soil/subbasin_parameters.h"
#include "soil/tuning_section.h"
#include "soil/unsatzon_model.h"
#include "support/test_files.h"
#include "support/thrown_code.h"
#include "tables/soil_table_entry.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

class SoilSetupRules : public testing::Test {
 protected:
  SoilSetupRules() : dir("soil_setup_rules") {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
  }

  SubbasinParameters Read(const std::string& table, const std::vector<int>& codes) {
    std::istringstream in(table);
    return ReadSubbasinTable(in, *log, codes, "run.ctl", "unsatzon_model", "zones.asc");
  }

  // Ten layers of 0.1 m of one loam.
  SoilTableEntry Loam(int layers = 10) {
    SoilTableEntry e(1);
    e.ParseBlock(*log,
                 "1 loam {\n  method = MultipleHorizons;\n  layers = " + std::to_string(layers) +
                     ";\n  ksat = 1e-5; theta_sat = 0.43; theta_res = 0.078;\n  alpha = 3.6; Par_n = 1.56; "
                     "thickness = 0.1;\n}\n",
                 "MultipleHorizons");
    return e;
  }

  test::ScratchDir dir;
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
};

const std::vector<int> kCodes1To8 = {0, 1, 2, 3, 4, 5, 6, 7, 8};

TEST_F(SoilSetupRules, SubbasinTableGroupsAndConvertsValues) {
  // Codes 1 and 8 listed: 2..7 take the values of 1.
  const SubbasinParameters p =
      Read("1 8   codes\n3 0.0005  kelsqd\n2 1\n0.5 0.7\n0.4 -1 kelsqlat\n0.9 1\n0.2 0.3\n", kCodes1To8);
  struct Row {
    int place;
    double kelsqd, kelsqi, density, kelsqlat, qb, snow;
  };
  const Row rows[] = {{1, 180, 120, 0.5, 2.5, 0.9, 0.2},
                      {2, 180, 120, 0.5, 2.5, 0.9, 0.2},
                      {7, 180, 120, 0.5, 2.5, 0.9, 0.2},
                      {8, 0.06, 60, 0.7, 0, 1, 0.3}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.place);
    const auto i = static_cast<std::size_t>(r.place);
    EXPECT_EQ(p.code[i], r.place);
    EXPECT_DOUBLE_EQ(p.kelsqd[i], r.kelsqd);
    EXPECT_DOUBLE_EQ(p.kelsqi[i], r.kelsqi);
    EXPECT_DOUBLE_EQ(p.channelDensity[i], r.density);
    EXPECT_DOUBLE_EQ(p.kelsqlatReciprocal[i], r.kelsqlat);
    EXPECT_DOUBLE_EQ(p.baseflowReduction[i], r.qb);
    EXPECT_DOUBLE_EQ(p.snowRunoffFraction[i], r.snow);
  }
}

TEST_F(SoilSetupRules, SubbasinTableSpecialLayouts) {
  // A code row that runs on over the line end; codes 10, 20, 30.
  const std::vector<int> codes = {0, 10, 20, 30};
  SubbasinParameters p = Read("10 20\n30\n1 2 3\n1 1 1\n1 1 1\n1 1 1\n1 1 1\n1 1 1\n", codes);
  EXPECT_DOUBLE_EQ(p.kelsqd[3], 180);
  // The first listed code two places after the smallest: the smallest takes the first column.
  p = Read("3 8\n1 2 3\n1 1 1\n1 1 1\n1 1 1\n1 1 1\n1 1 1\n", kCodes1To8);
  const double expected[9] = {0, 60, 60, 120, 120, 120, 120, 120, 180};
  for (int i = 1; i <= 8; ++i) EXPECT_DOUBLE_EQ(p.kelsqd[static_cast<std::size_t>(i)], expected[i]) << i;
}

TEST_F(SoilSetupRules, SubbasinTableErrors) {
  struct Case {
    const char* table;
    const char* message;
    std::vector<int> codes = kCodes1To8;
  };
  const Case cases[] = {
      {"1 9\n",
       "error! there is no code 9 (from run.ctl) for a subbasin in unsatzon_model: the zone grid zones.asc "
       "has no cell of code 9, which the code line of [unsatzon_model] lists (the grid's codes: 1 2 3 4 5 6 "
       "7 8)"},
      // a code of the list without cells in the grid (1 2 4 in the grid, 3 listed)
      {"1 2 3 4\n",
       "there is no code 3 (from run.ctl) for a subbasin in unsatzon_model: the zone grid zones.asc "
       "has no cell of code 3, which the code line of [unsatzon_model] lists (the grid's codes: 1 2 4)",
       {0, 1, 2, 4}},
      // a code of the grid the list leaves out: the next line's value is no code
      {"1 2 3 4\n1 1 1 1 1\n",
       "the zone grid zones.asc has cells of code 5, which the code line of "
       "[unsatzon_model] does not list: the line ends with code 4 (1 on the next line follows it)",
       {0, 1, 2, 3, 4, 5}},
      // the same with free text after the codes
      {"1 3   codes of the sub-basins\n",
       "error reading code[3] for unsatzon_model (from run.ctl): the zone grid zones.asc has cells of code 4, which "
       "the "
       "code line of [unsatzon_model] does not list: the line ends with code 3 (\"codes\" follows it)",
       {0, 1, 3, 4}},
      // a one-cell grid of code 3 against the list of the whole basin
      {"1 2 3 4\n",
       "the zone grid zones.asc has no cell of code 1, which the code line of [unsatzon_model] lists "
       "(the grid's codes: 3)",
       {0, 3}},
      {"1 x\n", "error reading code[1] for unsatzon_model"},
      {"1 8\n3 x\n", "error reading kelsqd[8] for unsatzon_model"},
      {"1 8\n3 3\n3 3\n1 1\n0.4 0\n1 1\n1 1\n", "error! kelsqlat[8] is 0"},
      {"2 8\n3 3\n", "no parameters for the smallest code 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    console.str("");
    EXPECT_EQ(test::ThrownCode([&] { Read(c.table, c.codes); }), 10);
    EXPECT_NE(console.str().find(c.message), std::string::npos) << console.str();
  }
}

TEST_F(SoilSetupRules, TuningLinesWithAnyLineEnd) {
  for (const std::string end : {"\n", "\r\n"}) {
    std::istringstream in("  max_error = 1e-4" + end + "\tmax_iterations = 250" + end + "junk" + end + "[permafrost]" +
                          end + "max_error = 7" + end);
    double maxError = 1e-5, maxIterations = 100;
    EXPECT_EQ(ReadTuningLines(in, maxError, maxIterations), 2);
    EXPECT_DOUBLE_EQ(maxError, 1e-4);
    EXPECT_DOUBLE_EQ(maxIterations, 250);
  }
  std::istringstream unreadable("max_error = none\n");
  double maxError = 1e-5, maxIterations = 100;
  EXPECT_EQ(ReadTuningLines(unreadable, maxError, maxIterations), 0);
  EXPECT_DOUBLE_EQ(maxError, 1e-5);
}

TEST(SoilSetupNames, BufferCapacityAndRedistributionName) {
  EXPECT_EQ(ControlPointBuffer::CapacityFor(11), 17476u);  // L + 1 values for L = 10
  EXPECT_EQ(ControlPointBuffer::CapacityFor(100000000), 1u);
  EXPECT_EQ(ImmobilisedWaterStatisticsName("sb2.stat"), "sb2_immo.stat");
  EXPECT_EQ(ImmobilisedWaterStatisticsName("out/a.b/sb2.x.stat"), "out/a.b/sb2.x_immo.stat");
  EXPECT_EQ(ImmobilisedWaterStatisticsName("sb2"), "sb2_immo");
  EXPECT_EQ(ImmobilisedWaterStatisticsName("./out/sb2"), "./out/sb2_immo");
}

TEST_F(SoilSetupRules, ColdStartWithTenLayers) {
  const SoilTableEntry soil = Loam();
  ASSERT_EQ(soil.LayerCount, 10);
  const int L = 10;
  const int g = ColdStartGroundwaterLayer(L, 2.0);
  EXPECT_EQ(g, 5);
  double geo[11], theta[11], hh[11];
  FillGeodeticHeads(soil, L, 500.0, geo);
  EXPECT_DOUBLE_EQ(geo[0], 500.0);
  EXPECT_NEAR(geo[10], 499.0, 1e-12);
  FillHydrostaticWaterContent(soil, L, g, geo, theta);
  EXPECT_DOUBLE_EQ(theta[0], 0.43);
  for (int k = 6; k <= 10; ++k) EXPECT_DOUBLE_EQ(theta[k], 0.43) << k;
  for (int k = 1; k <= 5; ++k) {
    // Suction = height of the layer centre above the centre of layer 6.
    const double suction = (6 - k) * 0.1;
    EXPECT_NEAR(theta[k], soil.WaterContentFromSuction(k, suction), 1e-12) << k;
    EXPECT_LT(theta[k], 0.43 * 0.9995) << k;
  }
  FillHydraulicHeads(soil, L, geo, theta, hh);
  EXPECT_DOUBLE_EQ(hh[0], 500.0);
  for (int k = 1; k <= L; ++k) {
    const double centre = 500.0 - (k - 0.5) * 0.1;
    EXPECT_NEAR(hh[k], centre - soil.SuctionFromWaterContent(k, theta[k]), 1e-9) << k;
  }
  const GroundwaterScan scan = ScanGroundwaterLevel(soil, L, geo, theta);
  EXPECT_EQ(scan.level, 6);
  EXPECT_NEAR(scan.distance, -0.5, 1e-12);
  EXPECT_DOUBLE_EQ(scan.thetaAbove, theta[5]);
}

TEST_F(SoilSetupRules, ColdStartEdges) {
  const SoilTableEntry soil = Loam();
  const int L = 10;
  double geo[11], theta[11];
  FillGeodeticHeads(soil, L, 0.0, geo);
  // A stored groundwater distance of -0.05 lies inside the first layer: all saturated.
  const int g = GroundwaterLayerFromDepth(geo, L, 0.05);
  EXPECT_EQ(g, 0);
  FillHydrostaticWaterContent(soil, L, g, geo, theta);
  for (int k = 1; k <= L; ++k) EXPECT_DOUBLE_EQ(theta[k], 0.43) << k;
  EXPECT_EQ(GroundwaterLayerFromDepth(geo, L, 0.35), 3);
  EXPECT_EQ(GroundwaterLayerFromDepth(geo, L, 9999), L);
  // A water table below the profile: it is taken at the profile bottom, no layer beyond L is read.
  EXPECT_EQ(ColdStartGroundwaterLayer(L, 1.0), L);
  EXPECT_EQ(ColdStartGroundwaterLayer(L, 0.5), L);
  FillHydrostaticWaterContent(soil, L, L, geo, theta);
  EXPECT_NEAR(theta[L], soil.WaterContentFromSuction(L, 0.05), 1e-12);
  EXPECT_NEAR(theta[1], soil.WaterContentFromSuction(1, 0.95), 1e-12);
}

TEST_F(SoilSetupRules, RootZoneAndDrainageLayer) {
  const SoilTableEntry soil = Loam();
  const int L = 10;
  double geo[11], theta[11];
  FillGeodeticHeads(soil, L, 0.0, geo);
  for (int k = 0; k <= L; ++k) theta[k] = 0.1 + 0.01 * k;
  EXPECT_DOUBLE_EQ(RootZoneMeanWaterContent(soil, L, theta, 0.0), theta[1]);
  // 0.25 m: layers 1 and 2 whole, half of layer 3.
  EXPECT_NEAR(RootZoneMeanWaterContent(soil, L, theta, 0.25), (0.1 * 0.11 + 0.1 * 0.12 + 0.05 * 0.13) / 0.25, 1e-12);
  // 9999 on a 1 m profile: the whole profile (to 1e-8 above its bottom) divided by 9999.
  double whole = 0;
  for (int k = 1; k <= L; ++k) whole += 0.1 * theta[k];
  EXPECT_NEAR(RootZoneMeanWaterContent(soil, L, theta, 9999.0), (whole - 1e-8 * theta[L]) / 9999.0, 1e-12);
  EXPECT_EQ(DrainageLayer(geo, L, 0.01), 0);
  EXPECT_EQ(DrainageLayer(geo, L, 0.31), 3);
  EXPECT_EQ(DrainageLayer(geo, L, 0.35), 4);
  EXPECT_EQ(DrainageLayer(geo, L, 5.0), 0);
}

TEST_F(SoilSetupRules, ThermalCompletionFillsMissingValues) {
  std::vector<SoilTableEntry> table(2);
  table[1] = Loam(3);
  table[1].DryDensity.assign(4, -1.0);
  table[1].DryHeatCapacity = {-1, -1, 700, -1};
  table[1].KMinFrozenSoil = -1;
  SoilHeatParameters heat;
  heat.dTModRhoDrySoil = 1500;
  heat.dTModKmin = 3e-10;
  CompleteThermalSoilParameters(table, heat);
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(table[1].DryDensity[static_cast<std::size_t>(k)], 1500) << k;
  EXPECT_EQ(table[1].DryHeatCapacity[2], 700);
  EXPECT_EQ(table[1].DryHeatCapacity[3], 800);
  EXPECT_EQ(table[1].KMinFrozenSoil, 3e-10);
  EXPECT_FALSE(table[1].LiquidFractionTable.empty());
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

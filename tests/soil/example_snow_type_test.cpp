// The example's snow type, read from the control file the example's generator writes, conducts
// and stores heat as snow does: its conductivity in the heat model against the published
// measurements of seasonal snow, its dry matter against the heat capacity of its ice.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "framework/diagnostics_log.h"
#include "soil/heat_kernels.h"
#include "support/test_files.h"
#include "tables/soil_table_entry.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// Sturm et al. (1997), J. Glaciol. 43(143): the effective conductivity (W/(m K)) of seasonal
// snow of density rho (g/cm³), the regression through their 488 measurements.
double SturmConductivity(double rho) {
  return rho < 0.156 ? 0.023 + 0.234 * rho : 0.138 - 1.01 * rho + 3.233 * rho * rho;
}

struct ExampleSnow {
  SoilTableEntry type;
  double lambdaWater = 0, lambdaIce = 0, cIce0 = 0;
};

// The value in front of `key` on a line of the control file's "value key" lines.
double ValueBefore(const std::string& ctl, const std::string& key) {
  std::istringstream in(ctl);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string value, name;
    if (words >> value >> name && name == key) return std::stod(value);
  }
  ADD_FAILURE() << "no " << key << " in the example's control file";
  return 0;
}

class ExampleSnowType : public testing::Test {
 protected:
  void SetUp() override {
    const std::string command = std::string(KALMO_PYTHON) + " " + KALMO_EXAMPLE_GENERATOR + " " + dir.File("basin") +
                                " --days 1 > " + dir.File("generator.log") + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << test::ReadFile(dir.File("generator.log"));
    ctl = test::ReadFile(dir.File("basin/example.ctl"));
    const std::size_t section = ctl.find("[LayeredSnowProperties]");
    ASSERT_NE(section, std::string::npos);
    const std::size_t open = ctl.find("1 snow {", section), close = ctl.find('}', section);
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    snow.type.ParseBlock(*log, ctl.substr(open, close + 1 - open) + "\n", "MultipleHorizons");
    snow.lambdaWater = ValueBefore(ctl, "dTModLamWat");
    snow.lambdaIce = ValueBefore(ctl, "dTModLamIce");
    snow.cIce0 = ValueBefore(ctl, "dTModCIce0");
  }
  test::ScratchDir dir{"example_snow_type"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  std::string ctl;
  ExampleSnow snow;
};

TEST_F(ExampleSnowType, ConductsAsSeasonalSnow) {
  const SoilTableEntry& t = snow.type;
  ASSERT_EQ(t.LayerCount, 6);
  // Without its own values the type would take the soil's (negative: none given).
  ASSERT_GT(t.DryThermalConduct[1], 0);
  // Dry snow (no liquid water, all ice) whose water content is its density: within a quarter of
  // the regression over the densities of a season's packs, the type's own among them.
  for (const double rho : {150.0, 200.0, 250.0, 300.0, 400.0, 500.0, t.DryDensity[1]}) {
    const double lambda =
        ThermalConductivity(t.theta_sat[1], t.DryThermalConduct[1], 0.0, rho / 1000, snow.lambdaWater, snow.lambdaIce);
    const double sturm = SturmConductivity(rho / 1000);
    EXPECT_NEAR(lambda, sturm, 0.25 * sturm) << rho << " kg/m3";
  }
}

// Every layer takes the type's density at the start of every step: the mean density of a
// winter's settled packs, not fresh snow's. The layers below the top one hold the example's year
// at its peak in the basin's mean (455 mm) and the spring's largest pack (230 mm); the top one
// is the thinnest.
TEST_F(ExampleSnowType, LayersHoldThePeakBelowTheTopLayer) {
  const SoilTableEntry& t = snow.type;
  EXPECT_GE(t.DryDensity[1], 250);
  EXPECT_LE(t.DryDensity[1], 350);
  double below = 0;
  for (int layer = 2; layer <= t.LayerCount; ++layer) {
    EXPECT_EQ(t.DryDensity[layer], t.DryDensity[1]) << "layer " << layer;
    EXPECT_LT(t.thickness[1], t.thickness[layer]) << "layer " << layer;
    below += t.thickness[layer] * t.DryDensity[layer];  // mm of water
  }
  EXPECT_GE(below, 455);
}

TEST_F(ExampleSnowType, StoresHeatInItsIce) {
  const SoilTableEntry& t = snow.type;
  ASSERT_GT(t.DryHeatCapacity[1], 0);
  // The dry matter of snow is the air in its pores: about 1 kJ/(m³ K), under 1 % of what the
  // ice of the layer stores per kelvin.
  const double dry = t.DryDensity[1] * t.DryHeatCapacity[1];
  const double ice = t.DryDensity[1] * snow.cIce0;
  EXPECT_LT(dry, 0.01 * ice);
  EXPECT_GT(dry, 500);
  EXPECT_LT(dry, 2000);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

// The layered snow of the soil model: its two sections, the snow types and the snow-layer
// stacks each process makes for the cells of its band.

#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "app/setup_fixture.h"
#include "soil/soil_model_fixture.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::SoilModelFixture;
using test::SoilRun;

std::string HeatSection(int heatSwitch = 1) {
  std::ostringstream s;
  s << "[heat_transfer]\n" << heatSwitch << " switch\n1 method of heat transfer modelling\n0\n0\n";
  // dTModRhoDrySoil (the fourth) is the density a snow type without its own takes: one snow can have.
  const double values[19] = {10,   -0.005, 850,  300,  0.6, 2e-10, 0.55, 2.3, 4180, 1900,
                             2000, 333000, 1000, 1.25, 0.5, 60,    1800, 0.9, 0.8};
  for (double v : values) s << v << "\n";
  return s.str() + "temp_cp.txt\nthaw.stat 0\ntemper.stk\n0\nthawdepth.asc\n0\nse.stk\n0\n";
}

std::string SnowModelSection(int layeredSwitch = 1, const std::string& frozenEntry = "") {
  std::ostringstream s;
  s << "[LayeredSnowModel]\n" << layeredSwitch << "\n";
  if (layeredSwitch <= 0) return s.str();
  s << "2 method\n0.5\n0.6\n-1.5 fresh snow offset\n2.5\n0.08 holding capacity\n0.7\n0.9\n";
  for (const char* name : {"swes", "swel", "temperSnow", "thetaSnow", "hhydSnow", "hgeoSnow", "quSnow", "thickSnow",
                           "densSnow", "upperIndexSnow"}) {
    s << name << ".stk\n0\n";
  }
  return s.str() + frozenEntry;
}

std::string SnowType(int number, int layers, const std::string& extra = "") {
  return std::to_string(number) + " snow {\n  method = MultipleHorizons;\n  layers = " + std::to_string(layers) +
         ";\n  ksat = 1e-3; theta_sat = 0.9; theta_res = 0.02;\n  alpha = 5; Par_n = 2; thickness = 0.1;" + extra +
         "\n}\n";
}

std::string NegativeKsat(std::string type) {
  return type.replace(type.find("ksat = 1e-3"), 11, "ksat = -1e-3");
}

std::string PropertiesSection(const std::string& types, int count = 1) {
  return "[LayeredSnowProperties]\n" + std::to_string(count) + " snow types\n" + types;
}

struct Basin {
  explicit Basin(const std::string& name) : f(name) {
    f.AddBasinGrids(1, false);
    f.AddGrid("temperature", [](int, int) { return -2.0; });
  }
  int Make(const std::string& sections, int storageMode = 0) {
    SoilRun run;
    run.controlPoint = "1 1";
    run.storageMode = storageMode;
    run.extraSections = sections;
    return f.Make(run);
  }
  SoilModelFixture f;
};

// A snow layer's water content is its density: "theta_Snow" is the density stack under the
// water content's own file name and write code, so that no path can write one and not the other.
// Returns that stack.
StackMatrix OneStoreOfDensityAndWaterContent(SoilModelFixture& f, const std::string& thetaFile) {
  const unsatzonmodellklasse& m = *f.model;
  const GridTableEntry& theta = f.table[m.FindGrid("theta_Snow")];
  const GridTableEntry& density = f.table[m.FindGrid("SnowDensity")];
  EXPECT_EQ(theta.stack, m.snowDensity);
  EXPECT_EQ(density.stack, m.snowDensity);
  EXPECT_EQ(theta.fileName, thetaFile);
  EXPECT_EQ(theta.levels, density.levels);
  return theta.stack;
}

TEST(LayeredSnowSetup, SectionAbsentOrSwitchedOff) {
  for (const std::string& sections : {HeatSection(), HeatSection() + SnowModelSection(0)}) {
    Basin b("layered_snow_off");
    ASSERT_EQ(b.Make(sections), 0) << b.f.console.str();
    const unsatzonmodellklasse& m = *b.f.model;
    EXPECT_FALSE(m.IsLayeredSnowActive());
    EXPECT_EQ(m.layeredSnowSwitch, 0);
    EXPECT_EQ(m.dSEeffectivenessSoil, 1.0);
    EXPECT_EQ(m.dWaterHoldingCapacity, 0.1);
    EXPECT_EQ(m.FindGrid("theta_Snow"), 0);
    EXPECT_EQ(m.FindGrid("upperIndexSnow"), 0);
  }
}

TEST(LayeredSnowSetup, FailuresWithTheirCodes) {
  struct Case {
    const char* name;
    std::string sections;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"no heat transfer", SnowModelSection() + PropertiesSection(SnowType(1, 3)), 1041,
       "when using [LayeredSnowModel], [heat_transfer] must be used as well."},
      {"heat switched off", HeatSection(0) + SnowModelSection() + PropertiesSection(SnowType(1, 3)), 1041,
       "either switch heat_transfer on or LayeredSnowModel off"},
      {"5 against 6 layers", HeatSection() + SnowModelSection() + PropertiesSection(SnowType(1, 5) + SnowType(2, 6), 2),
       30, "(here: snow type 2: 6 layers, but snow type 1: 5 layers)"},
      {"old one-line entry", HeatSection() + SnowModelSection() + PropertiesSection("1 0.1 0.2 0.3 0.4\n"), 30,
       "must use the MultipleHorizons syntax"},
      {"properties missing", HeatSection() + SnowModelSection(), 0, "[LayeredSnowProperties]"},
      {"frozen standing water's grid without its write code",
       HeatSection() + SnowModelSection(1, "frozen.asc\n") + PropertiesSection(SnowType(1, 3)), 0,
       "Writecode standing_water_frozen grid"},
      {"denser than snow can be",
       HeatSection() + SnowModelSection() + PropertiesSection(SnowType(1, 3) + SnowType(2, 3, " DryDensity = 600;"), 2),
       30, "snow type 2 of [LayeredSnowProperties], layer 1: DryDensity 600 kg/m3 lies outside 50 .. 550 kg/m3"},
      {"lighter than snow can be",
       HeatSection() + SnowModelSection() + PropertiesSection(SnowType(1, 3, " DryDensity = 40;")), 30,
       "snow type 1 of [LayeredSnowProperties], layer 1: DryDensity 40 kg/m3 lies outside 50 .. 550 kg/m3"},
      {"negative conductivity",
       HeatSection() + SnowModelSection() + PropertiesSection(SnowType(1, 3) + NegativeKsat(SnowType(2, 3)), 2), 29,
       // the entry names the line its block begins on
       "run.ctl, line 161): layer 1: ksat (-0.001) must not be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Basin b("layered_snow_failures");
    const int code = b.Make(c.sections);
    if (c.code != 0) {
      EXPECT_EQ(code, c.code);
    } else {
      EXPECT_NE(code, 0);
    }
    if (b.f.rank == 0) {
      EXPECT_TRUE(b.f.Logged(c.message)) << b.f.console.str();
    }
  }
}

TEST(LayeredSnowSetup, SnowTypesAndStartStacks) {
  Basin b("layered_snow_start");
  ASSERT_EQ(b.Make(HeatSection() + SnowModelSection() +
                   PropertiesSection(SnowType(1, 3) + SnowType(2, 3, " DryDensity = 350;"), 2)),
            0)
      << b.f.console.str();
  const unsatzonmodellklasse& m = *b.f.model;
  EXPECT_TRUE(m.IsLayeredSnowActive());
  EXPECT_EQ(m.layeredSnowMethod, 2);
  EXPECT_EQ(m.dLayeredSnowMaxDensity[1], 0.6);
  EXPECT_EQ(m.dTOffsetFreshSnow, -1.5);
  EXPECT_EQ(m.dDrainageDensitiySnow, 2.5);
  EXPECT_EQ(m.dWaterHoldingCapacity, 0.08);
  EXPECT_EQ(m.dSEeffectiveness, 0.7);
  EXPECT_EQ(m.dSEeffectivenessSoil, 0.9);
  EXPECT_EQ(m.snowGridFiles[unsatzonmodellklasse::kDensSnowStack].name, "densSnow.stk");
  const std::vector<SoilTableEntry>& types = *b.f.model->GetSnowTypes();
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types[0].code, 2);
  EXPECT_EQ(types[0].LayerCount, 3);
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(types[1].DryDensity[static_cast<std::size_t>(k)], 300) << "section value where the type has none";
    EXPECT_EQ(types[2].DryDensity[static_cast<std::size_t>(k)], 350);
  }
  EXPECT_EQ(types[1].KMinFrozenSoil, 2e-10);
  EXPECT_FALSE(types[1].LiquidFractionTable.empty());

  const int n = 3;
  const SoilTableEntry& t = types[1];
  const StackMatrix waterContent = OneStoreOfDensityAndWaterContent(b.f, "thetaSnow.stk");
  for (int r = b.f.firstRow; r <= b.f.lastRow; ++r) {
    for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
      SCOPED_TRACE(std::to_string(r) + "," + std::to_string(c));
      if (SoilModelFixture::Zone(r, c) == SoilModelFixture::kNodata) {
        for (StackMatrix s : {m.geodeticSnow, m.hydraulicSnow, m.snowSolid, m.snowLiquid, m.snowThickness,
                              m.snowDensity, m.snowTemperature, m.qDownSnow}) {
          for (int k = 0; k <= n; ++k) EXPECT_EQ(s[r][c][k], SoilModelFixture::kNodata);
        }
        EXPECT_EQ(m.upperIndexSnow[r][c], SoilModelFixture::kNodata);
        continue;
      }
      const double z = SoilModelFixture::Elevation(r, c);
      const double* geo = m.geodeticSnow[r][c];
      for (int k = 0; k <= n; ++k) EXPECT_NEAR(geo[k], z + 0.1 * (n - k), 1e-9) << k;
      // No layer holds snow, so none has a water content; the heads stand as over layers at the
      // residual water content 0.02.
      for (int k = 1; k <= n; ++k) {
        EXPECT_EQ(waterContent[r][c][k], -9999.0);
        EXPECT_NEAR(m.hydraulicSnow[r][c][k], z + 0.1 * (n - k) + 0.05 - t.SuctionFromWaterContent(k, 0.02), 1e-9);
        EXPECT_EQ(m.qDownSnow[r][c][k], 0.0);
      }
      EXPECT_NEAR(m.hydraulicSnow[r][c][0], m.hydraulicSnow[r][c][1] + 0.05, 1e-12);
      for (int k = 0; k <= n; ++k) {
        EXPECT_EQ(m.snowSolid[r][c][k], 0.0);
        EXPECT_EQ(m.snowLiquid[r][c][k], 0.0);
        EXPECT_EQ(m.snowThickness[r][c][k], -9999.0);
        EXPECT_EQ(m.snowDensity[r][c][k], -9999.0);
        EXPECT_EQ(m.snowTemperature[r][c][k], SoilModelFixture::kNodata);
      }
      EXPECT_EQ(m.upperIndexSnow[r][c], n);
    }
  }
  EXPECT_TRUE(m.snowTemperaturePending);
  for (const char* name : {"theta_Snow", "geodetic_height_Snow", "hydraulic_heads_Snow", "SnowWaterEquivalentSolid",
                           "SnowWaterEquivalentLiquid", "SnowLayerThickness", "SnowDensity", "upperIndexSnow",
                           "Temperature_Stack_Snow", "q_down_Snow"}) {
    EXPECT_GT(m.FindGrid(name), 0) << name;
  }
  EXPECT_EQ(m.nextFreeGridIndex, b.f.table.FirstFreeIndex());
}

// The grid of the standing water that froze into a pack's base is the section's optional last
// entry: without it nothing is written and the next section still reads; with it the grid goes to
// the output under its file name and write code. Cells outside the basin hold nodata.
TEST(LayeredSnowSetup, FrozenStandingWaterGridIsAnOptionalLastEntry) {
  struct Case {
    const char* name;
    std::string entry;
    const char* file;
    int code;
  };
  const Case cases[] = {
      {"absent", "", "standing_water_frozen", 0},
      {"absent, blank lines before the next section", "\n  \n", "standing_water_frozen", 0},
      {"hourly", "frozen.asc   the pond ice of the hour\n2 write code\n", "frozen.asc", 2},
      {"daily sums", "\nfrozen.asc\n40\n", "frozen.asc", 40},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Basin b("layered_snow_frozen_entry");
    ASSERT_EQ(b.Make(HeatSection() + SnowModelSection(1, k.entry) + PropertiesSection(SnowType(1, 3))), 0)
        << b.f.console.str();
    unsatzonmodellklasse& m = *b.f.model;
    ASSERT_EQ(m.GetSnowTypes()->size(), 2u) << "the properties section after the entry";
    const int index = m.FindGrid("standing_water_frozen");
    ASSERT_GT(index, 0);
    const GridTableEntry& e = b.f.table[index];
    EXPECT_EQ(e.fileName, k.file);
    EXPECT_EQ(e.outputMode, k.code % 10);
    EXPECT_EQ(e.periodStatistics, k.code / 10 % 10);
    for (int r = b.f.firstRow; r <= b.f.lastRow; ++r) {
      for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
        const bool outside = SoilModelFixture::Zone(r, c) == SoilModelFixture::kNodata;
        EXPECT_EQ(e.grid[r][c], outside ? SoilModelFixture::kNodata : 0.0) << r << "," << c;
      }
    }
  }
}

TEST(LayeredSnowSetup, StoredSnowStacksAreReadAndChecked) {
  for (const int thetaLevels : {3, 4}) {
    Basin b("layered_snow_stored");
    SoilModelFixture& f = b.f;
    f.WriteStackFile("grid3.asc", 10, [](int, int, int) { return 0.3; });
    f.WriteStackFile("grid4.asc", 10, [](int, int, int k) { return 300.0 - k; });
    auto grid = [&](const std::string& name, double v) {
      test::Rows rows(SoilModelFixture::kRows, std::vector<double>(SoilModelFixture::kCols, v));
      if (f.rank == 0) test::WriteFile(f.dir.File(name), test::AsciiGrid(rows, 1000.0));
    };
    grid("grid7.asc", -1.5);
    grid("grid8.asc", 0.33);
    grid("grid10.asc", 4);
    grid("grid16.asc", 0.25);
    f.WriteStackFile("temper.stk", 10, [](int, int, int) { return 1.0; });
    f.WriteStackFile("thetaSnow.stk", thetaLevels, [](int, int, int k) { return 0.1 * k; });
    for (const char* name : {"hgeoSnow.stk", "hhydSnow.stk", "swel.stk", "thickSnow.stk", "densSnow.stk"}) {
      f.WriteStackFile(name, 3, [](int r, int, int k) { return r + 0.5 * k; });
    }
    f.WriteStackFile("swes.stk", 3, [](int, int, int k) { return 10.0 * k; });
    f.WriteStackFile("temperSnow.stk", 3, [](int, int, int k) { return -1.0 * k; });
    grid("upperIndexSnow.stk", 2);
    const int code = b.Make(HeatSection() + SnowModelSection() + PropertiesSection(SnowType(1, 3)), 3);
    if (thetaLevels == 4) {
      EXPECT_EQ(code, 13);
      if (f.rank == 0) {
        EXPECT_TRUE(f.Logged("wrong number of snow levels in stack thetaSnow.stk (there are 4 level, it must be 3"))
            << f.console.str();
      }
      continue;
    }
    ASSERT_EQ(code, 0) << f.console.str();
    const unsatzonmodellklasse& m = *f.model;
    EXPECT_FALSE(m.snowTemperaturePending);
    const StackMatrix waterContent = OneStoreOfDensityAndWaterContent(f, "thetaSnow.stk");
    for (int r = f.firstRow; r <= f.lastRow; ++r) {
      EXPECT_EQ(m.snowSolid[r][2][3], 30.0);
      // The densities are the state: stored water contents that differ from them (as a state
      // written while the two were kept apart could) are dropped.
      EXPECT_EQ(waterContent[r][2][2], r + 1.0);
      EXPECT_EQ(m.snowThickness[r][2][1], r + 0.5);
      EXPECT_EQ(m.snowTemperature[r][2][3], -3.0);
      EXPECT_EQ(m.upperIndexSnow[r][2], 2);
      EXPECT_EQ(m.qDownSnow[r][2][2], 0.0);
    }
  }
}

// The first step of a run that did not read its snow layers: the upper snow index follows the
// layers' ice, and the layers of the pack take temperatures between the air (-2 °C) at the snow
// surface and the top soil layer at its bottom, never above 0 °C.
TEST(LayeredSnowSetup, FirstStepSetsUpperIndexAndSnowTemperatures) {
  Basin b("layered_snow_first_step");
  b.f.AddGrid("precipitation", [](int, int) { return 0.0; });
  ASSERT_EQ(b.Make(HeatSection() + SnowModelSection() + PropertiesSection(SnowType(1, 3))), 0) << b.f.console.str();
  unsatzonmodellklasse& m = *b.f.model;
  const double nodata = SoilModelFixture::kNodata;
  // Column 2: ice in layers 2 and 3, layer 2 half a standard layer thick; column 3: ice in
  // layers 1 and 3 over and under an empty layer 2; column 4: no snow.
  for (int r = b.f.firstRow; r <= b.f.lastRow; ++r) {
    if (!m.IsOwnCell(r, 2) || !m.IsOwnCell(r, 3) || !m.IsOwnCell(r, 4)) continue;
    m.snowSolid[r][2][2] = 5;
    m.snowSolid[r][2][3] = 10;
    m.snowThickness[r][2][2] = 0.05;
    m.snowThickness[r][2][3] = 0.1;
    m.snowSolid[r][3][1] = 4;
    m.snowSolid[r][3][3] = 8;
    m.snowThickness[r][3][3] = 0.08;
    m.snowTemperature[r][3][1] = -7;  // left by the cell step: the layer lies above a gap
  }
  m.SelectWaterInputGrid(false);
  int code = 0;
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(b.f.dir.Path());
  m.InitTracers(code, 0, nullptr, b.f.registry.Entries(), b.f.registry.Capacity());
  ASSERT_EQ(code, 0) << b.f.console.str();
  m.BeginTimeStep(1, 1, 5, 2000);
  std::filesystem::current_path(previous);
  EXPECT_FALSE(m.snowTemperaturePending);
  int checked = 0;
  for (int r = b.f.firstRow; r <= b.f.lastRow; ++r) {
    if (!m.IsOwnCell(r, 2) || !m.IsOwnCell(r, 3) || !m.IsOwnCell(r, 4)) continue;
    SCOPED_TRACE(r);
    // The snow layers' heights stay those of the set-up: layer k's lower bound 0.1 (3 - k) m
    // above the soil. Column 2: pack depth 0.1 + 0.05 = 0.15 m; layer 2's middle 0.025 m and
    // layer 3's 0.1 m below its surface.
    const double soil = m.soilTemperature[r][2][1];
    EXPECT_EQ(m.upperIndexSnow[r][2], 2);
    EXPECT_EQ(m.snowTemperature[r][2][0], nodata);
    EXPECT_EQ(m.snowTemperature[r][2][1], nodata);
    EXPECT_NEAR(m.snowTemperature[r][2][2], std::min(0.0, (1.0 / 6) * soil + (5.0 / 6) * -2.0), 1e-12);
    EXPECT_NEAR(m.snowTemperature[r][2][3], std::min(0.0, (2.0 / 3) * soil + (1.0 / 3) * -2.0), 1e-12);
    // Column 3: only layer 3 counts; its middle lies halfway down the 0.08 m pack.
    const double soil3 = m.soilTemperature[r][3][1];
    EXPECT_EQ(m.upperIndexSnow[r][3], 3);
    EXPECT_EQ(m.snowTemperature[r][3][1], nodata);
    EXPECT_EQ(m.snowTemperature[r][3][2], nodata);
    EXPECT_NEAR(m.snowTemperature[r][3][3], std::min(0.0, 0.5 * soil3 + 0.5 * -2.0), 1e-12);
    // Column 4: no pack.
    EXPECT_EQ(m.upperIndexSnow[r][4], 4);
    for (int k = 0; k <= 3; ++k) EXPECT_EQ(m.snowTemperature[r][4][k], nodata);
    ++checked;
  }
  // Cells outside the process's domain keep nodata.
  for (int r = b.f.firstRow; r <= b.f.lastRow; ++r) {
    for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
      if (!m.IsOwnCell(r, c)) {
        EXPECT_EQ(m.upperIndexSnow[r][c], nodata);
      }
    }
  }
  int total = 0;
  MPI_Allreduce(&checked, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  EXPECT_GT(total, 0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

/*
 * Exercises how one soil table entry is parsed from text, both from the keyed block format and
 * from the old one-line format. Nearly all inputs come from one valid three-horizon block: a test
 * swaps a piece of its text, parses the result into a fresh entry and checks either the stored
 * fields or the thrown code. A fixture owns the diagnostics log that the parser writes to, so
 * failures are judged by code, by console text and by the number of level 0 entries in the log
 * file. Code 29 stands for a rejected block or an out-of-range value, while 30 stands for an
 * old-format line that cannot be read or is not supported.
 */
#include "tables/soil_table_entry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>

#include "framework/diagnostics_log.h"
#include "support/test_files.h"
#include "support/thrown_code.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// A three-horizon soil; every required key present, everything else at its default.
const std::string kThreeHorizons =
    "7 loess {\n"
    "  method = MultipleHorizons;\n"
    "  layers = 2 3 5;\n"
    "  ksat = 4e-5 2e-5 1e-5;\n"
    "  theta_sat = 0.45 0.42 0.40;\n"
    "  theta_res = 0.05 0.06 0.07;\n"
    "  alpha = 2.0 1.5 1.0;\n"
    "  Par_n = 1.4 1.3 1.2;\n"
    "  thickness = 0.1 0.2 0.5;\n"
    "}\n";

// Changes the first occurrence only. Replacing "}" therefore appends keys at the end of the block,
// since the base text holds a single brace. A pattern that is not found is recorded as a test
// failure, but the text comes back unchanged and the test runs on with it.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// GoogleTest builds a new fixture for each test, so log and console start empty per test, but the
// cases looped over inside one test share them.
class SoilTableEntryTest : public testing::Test {
 protected:
  void SetUp() override {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
  }
  // Returns the code thrown while parsing, with 0 meaning that the block was accepted. The method
  // name is fixed here, so a block that names another method is an unknown one to the parser.
  int Block(SoilTableEntry& entry, const std::string& text) {
    return test::ThrownCode([&] { entry.ParseBlock(*log, text, "MultipleHorizons"); });
  }
  int OldLine(SoilTableEntry& entry, const std::string& line) {
    return test::ThrownCode([&] { entry.ParseOldFormat(*log, line, 2); });
  }
  // Counts the level 0 entries written since the test began. The flush comes first so that entries
  // still held by the log are in the file when it is read. The file is never reset between cases,
  // which is why callers compare the count before and after a parse.
  int FatalEntries() {
    log->Flush();
    const std::string xml = test::ReadFile(log->FileName());
    int count = 0;
    for (auto at = xml.find("level=\"0\""); at != std::string::npos; at = xml.find("level=\"0\"", at + 1)) ++count;
    return count;
  }
  // Searches everything printed since the console was last cleared. A loop over cases has to call
  // console.str("") first, or a message from an earlier case would satisfy the check.
  bool Logged(const std::string& text) const { return console.str().find(text) != std::string::npos; }

  // Declaration order matters: members are destroyed in reverse, so the log goes first, while the
  // console stream it points to and the directory holding its file still exist.
  test::ScratchDir dir{"soil_entry"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
};

TEST_F(SoilTableEntryTest, HorizonsSpreadPerLayerValuesAndDefaultsFillTheRest) {
  SoilTableEntry e;
  ASSERT_EQ(Block(e, kThreeHorizons), 0) << console.str();
  EXPECT_EQ(e.code, 7);
  EXPECT_EQ(e.name, "loess");
  EXPECT_EQ(e.HorizonCount, 3);
  EXPECT_EQ(e.LayerCount, 10);
  // Index 0 holds the total, 2 + 3 + 5 = 10, and the horizons follow from index 1.
  EXPECT_EQ(e.LayersPerHorizon, (std::vector<int>{10, 2, 3, 5}));
  // k_recession 1: no reduction with depth.
  const std::vector<double> ksat{4e-5, 4e-5, 4e-5, 2e-5, 2e-5, 2e-5, 1e-5, 1e-5, 1e-5, 1e-5, 1e-5};
  // Eleven values for ten layers, because index 0 is an extra slot ahead of layer 1. Exact
  // comparison works since a recession factor of 1 raised to any depth is exactly 1.
  EXPECT_EQ(e.ksat, ksat);
  // Layers 1-2, 3-5 and 6-10 form the three horizons, so layer 5 is the last of the second and
  // layer 6 the first of the third.
  EXPECT_EQ(e.theta_sat[5], 0.42);
  EXPECT_EQ(e.Par_n[6], 1.2);
  // 0.2 + 0.6 + 2.5 = 3.3 m; the extra slot at index 0 is not counted.
  EXPECT_DOUBLE_EQ(e.TotalDepth, 2 * 0.1 + 3 * 0.2 + 5 * 0.5);
  EXPECT_EQ(e.thickness[0], 0.1);  // index 0 copies layer 1
  // Equals the first layer's thickness only by coincidence: the old-format test has a 0.05 m top
  // layer and still expects 0.1.
  EXPECT_EQ(e.EvapMaxDepth, 0.1);
  for (int i = 0; i <= 10; ++i) {
    // Without a Par_m key, m is derived from n layer by layer, for example 1 - 1/1.4 = 0.2857 in
    // the first horizon.
    EXPECT_DOUBLE_EQ(e.Par_m[i], 1 - 1 / e.Par_n[i]);
    EXPECT_EQ(e.Par_tau[i], 0.5);
    EXPECT_EQ(e.k_recession[i], 1);
    EXPECT_EQ(e.DryHeatCapacity[i], -1);
    EXPECT_EQ(e.DryDensity[i], -1);
    EXPECT_EQ(e.DryThermalConduct[i], -1);
  }
  EXPECT_EQ(e.FCap, 25);
  EXPECT_EQ(e.mSB, 35);
  // The difference of mSB and FCap, turned from percent into a fraction: (35 - 25) / 100.
  EXPECT_DOUBLE_EQ(e.StorageRange, 0.1);
  EXPECT_EQ(e.ksat_topmodel, 0.00001);
  EXPECT_EQ(e.suction, 300);
  EXPECT_EQ(e.maxratio, 1000);
  // The default is 1000 mm/h, stored in m/s: dividing by 1000 for the millimetres and by 3600 for
  // the seconds gives the 3600000.
  EXPECT_EQ(e.PMacroThresh, 1000 / 3600000.0);
  EXPECT_EQ(e.MacroCapacity, 0);
  EXPECT_EQ(e.MacroDepth, 1);
  EXPECT_EQ(e.CapacityRedu, 1);
  EXPECT_EQ(e.MaxInterflowDepth, 2);
  EXPECT_EQ(e.ThicknessScaling, 1);
  EXPECT_EQ(e.KMinFrozenSoil, -1);
  EXPECT_EQ(e.LogKMinFrozenSoil, -20);
  EXPECT_EQ(e.sand, 0.3333);
  EXPECT_EQ(e.clay, 0.3334);
  EXPECT_EQ(e.stones4, 0);
  for (int k = 0; k <= 10; ++k) EXPECT_EQ(e.GetSuPar(k), 0);
  EXPECT_EQ(e.method, 0);
  EXPECT_EQ(e.ConductivityTableSize, 30);
  EXPECT_EQ(e.RetentionTableSize, 30);
  // These two size checks are ASSERTs because the lines below index into the tables; a short table
  // must end the test rather than be read past its end.
  ASSERT_EQ(e.RetentionTheta.size(), 11u);
  ASSERT_EQ(e.FreezingShiftTable.size(), 11u);
  EXPECT_EQ(e.LiquidFractionTable[10].size(), 1001u);
  // Layer 4 lies in the second horizon. Its retention table runs from theta_sat at index 0 down to
  // theta_res at index 30, so a table size of 30 means 30 steps and at least 31 points.
  EXPECT_EQ(e.RetentionTheta[4][0], 0.42);
  EXPECT_EQ(e.RetentionTheta[4][30], 0.06);
  // Equal addresses show that the getter hands out the stored vector itself and not a copy.
  EXPECT_EQ(e.GetKsat().data(), e.ksat.data());
}

TEST_F(SoilTableEntryTest, GivenValuesReplaceTheDefaults) {
  // Adding ksat_topmodel after the ksat key also changes the per-layer ksat, because that key is
  // taken at its last occurrence. That makes the per-layer ksat 2e-6 here instead of the three
  // values of the base block.
  const std::string block =
      Replace(kThreeHorizons, "}",
              "  FCap = 20; mSB = 40; ksat_topmodel = 2e-6; suction = 250; maxratio = 500;\n"
              "  PMacroThresh = 3600; MacroCapacity = 7200; MacroDepth = 0.6; CapacityRedu = 0.8;\n"
              "  Par_tau = 1.0 0.7; k_recession = 1 1 1; Par_m = 0.3 0.25 0.2;\n"
              "  DryHeatCapacity = 800; DryDensity = 1500 1600 1700; DryThermalConduct = 2.5;\n"
              "  KMinFrozenSoil = 1e-8; EvapMaxDepth = 0.25; MaxInterflowDepth = 1.5;\n"
              "  SU_PAR03 = 4.5; SU_PAR10 = 2;\n"
              "  GrainSizeDist = 0.5 0.3 0.2;\n}");
  SoilTableEntry e;
  ASSERT_EQ(Block(e, block), 0) << console.str();
  EXPECT_EQ(e.FCap, 20);
  EXPECT_EQ(e.mSB, 40);
  EXPECT_DOUBLE_EQ(e.StorageRange, 0.2);
  EXPECT_EQ(e.ksat_topmodel, 2e-6);
  EXPECT_EQ(e.suction, 250);
  EXPECT_EQ(e.maxratio, 500);
  // Rates are given in mm/h and stored in m/s: 3600 / 3600000 = 0.001, and MacroCapacity likewise
  // 7200 / 3600000 = 0.002.
  EXPECT_DOUBLE_EQ(e.PMacroThresh, 0.001);
  EXPECT_DOUBLE_EQ(e.MacroCapacity, 0.002);
  EXPECT_EQ(e.MacroDepth, 0.6);
  EXPECT_EQ(e.CapacityRedu, 0.8);
  EXPECT_EQ(e.Par_tau[1], 1.0);
  EXPECT_EQ(e.Par_tau[3], 0.7);
  EXPECT_EQ(e.Par_tau[10], 0.7);  // the last number serves the third horizon too
  EXPECT_EQ(e.Par_m[0], 0.3);
  EXPECT_EQ(e.Par_m[4], 0.25);
  EXPECT_EQ(e.DryHeatCapacity[9], 800);
  EXPECT_EQ(e.DryDensity[9], 1700);
  EXPECT_EQ(e.DryThermalConduct[2], 2.5);
  EXPECT_EQ(e.KMinFrozenSoil, 1e-8);
  EXPECT_DOUBLE_EQ(e.LogKMinFrozenSoil, std::log(1e-8));
  EXPECT_EQ(e.EvapMaxDepth, 0.25);
  EXPECT_EQ(e.MaxInterflowDepth, 1.5);
  // The numbered getter and the named field must show the same value; a number without a key, such
  // as 4 below, reads as 0.
  EXPECT_EQ(e.GetSuPar(3), 4.5);
  EXPECT_EQ(e.SU_PAR03, 4.5);
  EXPECT_EQ(e.GetSuPar(10), 2);
  EXPECT_EQ(e.GetSuPar(4), 0);
  // Fractions are taken in the order sand, silt, clay, stones1 to stones4, and those left out at
  // the end stay 0.
  EXPECT_EQ(e.sand, 0.5);
  EXPECT_EQ(e.silt, 0.3);
  EXPECT_EQ(e.clay, 0.2);
  EXPECT_EQ(e.stones1, 0);
}

TEST_F(SoilTableEntryTest, OneNumberServesEveryHorizonAndKeysAreTakenWhereTheyStand) {
  SoilTableEntry one;
  ASSERT_EQ(Block(one, Replace(kThreeHorizons, "4e-5 2e-5 1e-5", "3e-6")), 0);
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(one.ksat[i], 3e-6);

  // The per-layer "ksat" is found at its last occurrence, inside the "ksat_topmodel" item.
  SoilTableEntry after;
  ASSERT_EQ(Block(after, Replace(kThreeHorizons, "}", "  ksat_topmodel = 7e-6;\n}")), 0);
  EXPECT_EQ(after.ksat_topmodel, 7e-6);
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(after.ksat[i], 7e-6);

  SoilTableEntry before;
  // With the two keys in the other order, the last "ksat" is the real per-layer one, so layer 10
  // keeps the third horizon's 1e-5.
  ASSERT_EQ(Block(before, Replace(kThreeHorizons, "  ksat =", "  ksat_topmodel = 7e-6;\n  ksat =")), 0);
  EXPECT_EQ(before.ksat_topmodel, 7e-6);
  EXPECT_EQ(before.ksat[10], 1e-5);

  // Everything on one line, items separated only by ";".
  SoilTableEntry flat;
  // One number under "layers" means a single horizon of four layers. The last item has no ";" and
  // is ended by the closing brace.
  ASSERT_EQ(Block(flat,
                  "3 sand { method = MultipleHorizons; layers = 4; ksat = 1e-4; theta_sat = 0.43; "
                  "theta_res = 0.045; alpha = 14.5; Par_n = 2.68; thickness = 0.2 }"),
            0)
      << console.str();
  EXPECT_EQ(flat.LayerCount, 4);
  EXPECT_EQ(flat.thickness[4], 0.2);
}

TEST_F(SoilTableEntryTest, ThicknessScalingScalesLayersButNotTheDefaultEvaporationDepth) {
  SoilTableEntry e;
  ASSERT_EQ(Block(e, Replace(kThreeHorizons, "}", "  ThicknessScaling = 2;\n}")), 0);
  EXPECT_TRUE(Logged("Soil layers for soil type 7 will be scaled by a factor of 2")) << console.str();
  EXPECT_EQ(e.thickness[0], 0.2);
  EXPECT_EQ(e.thickness[1], 0.2);
  EXPECT_EQ(e.thickness[10], 1.0);
  // Twice the unscaled 3.3 m, so the total is formed from the scaled layers.
  EXPECT_DOUBLE_EQ(e.TotalDepth, 2 * (2 * 0.1 + 3 * 0.2 + 5 * 0.5));
  EXPECT_EQ(e.EvapMaxDepth, 0.1);
  EXPECT_EQ(e.ThicknessScaling, 2);
}

TEST_F(SoilTableEntryTest, FrozenSoilMinimumConductivity) {
  SoilTableEntry zero;
  // The logarithm of 0 would be minus infinity, so a zero minimum gets a finite floor of -27.631,
  // close to ln(1e-12). The default of -1 leads to -20 instead, as the defaults test shows.
  ASSERT_EQ(Block(zero, Replace(kThreeHorizons, "}", "KMinFrozenSoil = 0;}")), 0);
  EXPECT_EQ(zero.KMinFrozenSoil, 0);
  EXPECT_EQ(zero.LogKMinFrozenSoil, -27.631);
}

TEST_F(SoilTableEntryTest, ConductivityRecedesWithinHorizonsDownToTheInterflowDepth) {
  // Two depths are at work. The exponent is the layer centre's depth below the top of its own
  // horizon, while the MaxInterflowDepth limit applies to the depth below the soil surface. Layer
  // 5 has its centre 0.15 m into its horizon but 0.45 m below the surface, just inside the limit
  // of 0.5 m.
  const std::string block =
      "5 till { method = MultipleHorizons; layers = 3 3;\n"
      "  ksat = 1e-5 2e-5; theta_sat = 0.4; theta_res = 0.05; alpha = 2; Par_n = 1.5;\n"
      "  thickness = 0.1; k_recession = 0.5 0.25; MaxInterflowDepth = 0.5; }\n";
  SoilTableEntry e;
  ASSERT_EQ(Block(e, block), 0) << console.str();
  // Centres at 0.05, 0.15, 0.25 m in the first horizon; the second horizon starts again at its top.
  EXPECT_NEAR(e.ksat[1] / 1e-5, 0.96594, 5e-6);
  // Literal results to five decimals, independent of the pow() calls that the next checks share
  // with the formula: 0.5^0.15 = 0.90125.
  EXPECT_NEAR(e.ksat[2] / 1e-5, 0.90125, 5e-6);
  EXPECT_DOUBLE_EQ(e.ksat[1], 1e-5 * std::pow(0.5, 0.05));
  EXPECT_DOUBLE_EQ(e.ksat[2], 1e-5 * std::pow(0.5, 0.15));
  EXPECT_DOUBLE_EQ(e.ksat[3], 1e-5 * std::pow(0.5, 0.25));
  EXPECT_DOUBLE_EQ(e.ksat[4], 2e-5 * std::pow(0.25, 0.05));
  EXPECT_DOUBLE_EQ(e.ksat[5], 2e-5 * std::pow(0.25, 0.15));
  // Layer 6 has its centre at 0.55 m, below MaxInterflowDepth: it keeps the value read.
  EXPECT_EQ(e.ksat[6], 2e-5);
  // Index 0 keeps the conductivity as read, although layer 1 itself has been reduced.
  EXPECT_EQ(e.ksat[0], 1e-5);
}

TEST_F(SoilTableEntryTest, GrainSizeChecks) {
  // Each bad set breaks one rule alone: 0.5 + 0.3 + 0.3 is 1.1, whereas the sets with zero sand
  // and with a negative clay both add up to 1.0 and so pass the sum check. A null message means
  // that only the code and the closing summary are checked.
  const struct {
    std::string fractions;
    int code;
    const char* message;
  } cases[] = {
      {"0.5 0.3 0.2", 0, nullptr},
      {"0.5 0.3 0.1 0.05 0.05", 0, nullptr},
      {"0.5 0.3 0.3", 29,
       "Grainsize distribution: sum of all fractions (sand, silt, clay, stones1..4) must be 1.0\n "
       "soil type: 7\n{"},
      {"0 0.5 0.5", 29, "Grainsize distribution: fraction of sand must be > 0 \nsoil type: 7\n{"},
      {"0.6 0.5 -0.1", 29,
       "Grainsize distribution: all grain size fractions must be >= 0 (sand must be >0)\nsoil type: 7\n{"},
      {"0.5 x 0.5", 29, nullptr},
  };
  for (const auto& c : cases) {
    console.str("");
    const int fatalBefore = FatalEntries();
    SoilTableEntry e;
    EXPECT_EQ(Block(e, Replace(kThreeHorizons, "}", "GrainSizeDist = " + c.fractions + ";\n}")), c.code) << c.fractions;
    if (c.code == 0) continue;
    EXPECT_TRUE(Logged("Soil table code 7: some values could not be read\n{")) << console.str();
    if (c.message) {
      EXPECT_TRUE(Logged(c.message)) << console.str();
      // One entry gives the reason and one the summary that shows the block.
      EXPECT_EQ(FatalEntries() - fatalBefore, 2) << c.fractions;
    }
  }
}

TEST_F(SoilTableEntryTest, UnreadableBlocksFailWithCode29) {
  SoilTableEntry unknown;
  const std::string noMethod = Replace(kThreeHorizons, "MultipleHorizons", "SingleHorizon");
  // An unknown method is reported with the header line included, unlike the summary of the other
  // failures, which shows the block from its brace on.
  EXPECT_EQ(Block(unknown, noMethod), 29);
  EXPECT_TRUE(Logged("soil table definition method unknown 7 loess {\n  method = SingleHorizon;"));

  // Covers required keys that are missing, layer counts that are zero, negative, fractional or too
  // large, and text that is no number. An optional key such as FCap or Par_tau must fail too when
  // its value is unreadable, and must not quietly fall back to its default.
  const struct {
    std::string from, to;
  } cases[] = {
      {"  ksat = 4e-5 2e-5 1e-5;\n", ""},
      {"  theta_sat = 0.45 0.42 0.40;\n", ""},
      {"  theta_res = 0.05 0.06 0.07;\n", ""},
      {"  alpha = 2.0 1.5 1.0;\n", ""},
      {"  Par_n = 1.4 1.3 1.2;\n", ""},
      {"  thickness = 0.1 0.2 0.5;\n", ""},
      {"  layers = 2 3 5;\n", ""},
      {"layers = 2 3 5", "layers = 0 0"},
      {"layers = 2 3 5", "layers = 2 -3 5"},
      {"layers = 2 3 5", "layers = 2 3.5"},
      {"layers = 2 3 5", "layers = 20000"},
      {"alpha = 2.0 1.5 1.0", "alpha = 2.0 abc"},
      {"alpha = 2.0 1.5 1.0", "alpha = ;"},
      {"alpha = 2.0 1.5 1.0", "alpha = nan"},
      {"}", "FCap = many;}"},
      {"}", "Par_tau = ;}"},
      {"7 loess", "seven loess"},
  };
  for (const auto& c : cases) {
    console.str("");
    SoilTableEntry e;
    EXPECT_EQ(Block(e, Replace(kThreeHorizons, c.from, c.to)), 29) << c.from << " -> " << c.to;
    // The match starts after the soil code because the last case, "seven loess", has no readable
    // code to expect.
    EXPECT_TRUE(Logged(": some values could not be read\n{\n  method = MultipleHorizons;")) << console.str();
  }
}

// A value that cannot be read names its key and what it holds before the block is shown.
TEST_F(SoilTableEntryTest, UnreadableValuesNameTheirKey) {
  // The message quotes the whole value, "2.0 abc" and not just the bad word. Infinity and nan
  // count as unreadable even though they can be parsed as floating-point numbers.
  const struct {
    std::string from, to, why;
  } cases[] = {
      {"ksat = 4e-5 2e-5 1e-5", "ksat = nan",
       "the value of the key \"ksat\" (\"nan\") is not a list of finite numbers, one per horizon"},
      {"alpha = 2.0 1.5 1.0", "alpha = 2.0 abc",
       "the value of the key \"alpha\" (\"2.0 abc\") is not a list of finite numbers, one per horizon"},
      {"  theta_res = 0.05 0.06 0.07;\n", "", "the required key \"theta_res\" is missing"},
      {"}", "FCap = many;}", "the value of the key \"FCap\" (\"many\") is not one finite number"},
      {"}", "ThicknessScaling = inf;}", "the value of the key \"ThicknessScaling\" (\"inf\") is not one finite number"},
  };
  for (const auto& c : cases) {
    console.str("");
    SoilTableEntry e;
    EXPECT_EQ(Block(e, Replace(kThreeHorizons, c.from, c.to)), 29) << c.to;
    EXPECT_TRUE(Logged("Soil table code 7: " + c.why)) << console.str();
    EXPECT_TRUE(Logged("Soil table code 7: some values could not be read\n{")) << console.str();
  }
}

// Numbers are read whole ("0,43" is no 0, nor 0 and 43), every
// value lies within the range a soil can have, and a key stands once; the messages name the
// key, what it holds and the block's lines (here counted from line 10).
TEST_F(SoilTableEntryTest, NumbersAreReadWholeWithinTheirRangesAndKeysStandOnce) {
  // A value of 1e308 is finite and passes the reading step, so only the range check stops it.
  // Layer numbers name the first layer of the offending horizon: the second number belongs to
  // layer 3, the third to layer 6. The PMacroThresh message shows -1 mm/h, the unit of the table,
  // not the converted value.
  const struct {
    std::string from, to, why;
  } cases[] = {
      {"theta_sat = 0.45 0.42 0.40", "theta_sat = 0,43",
       "the value of the key \"theta_sat\" (\"0,43\") holds a decimal comma: write a decimal point (t.ctl, line 14)"},
      {"}", "FCap = 25,5;}", "the value of the key \"FCap\" (\"25,5\") holds a decimal comma"},
      {"}", "mSB = 35 40;}", "the value of the key \"mSB\" (\"35 40\") is not one finite number"},
      {"ksat = 4e-5 2e-5 1e-5", "ksat = 1e308",
       "(t.ctl, line 10): layer 1: ksat 1e+308 lies outside the range of ksat, 0 .. 1 m/s"},
      {"theta_sat = 0.45 0.42 0.40", "theta_sat = 0.45 1.5",
       "layer 3: theta_sat 1.5 lies outside the range of theta_sat, 0.01 .. 1"},
      {"theta_sat = 0.45 0.42 0.40", "theta_sat = 1e308", "layer 1: theta_sat 1e+308 lies outside the range"},
      {"alpha = 2.0 1.5 1.0", "alpha = 2.0 1.5 5e5",
       "layer 6: alpha 500000 lies outside the range of alpha, 0 .. 100000 1/m"},
      {"}", "mSB = 350;}", "mSB 350 lies outside the range of mSB, 0 .. 100 %"},
      {"}", "PMacroThresh = -1;}", "PMacroThresh -1 lies outside the range of PMacroThresh, 0 .. 1e+06 mm/h"},
      {"}", "alpha = 3;}", "the key \"alpha\" is given twice (t.ctl, line 16) and (t.ctl, line 19)"},
  };
  for (const auto& c : cases) {
    console.str("");
    SoilTableEntry e;
    e.blockLineName = [](int line) { return "t.ctl, line " + std::to_string(10 + line); };
    EXPECT_EQ(Block(e, Replace(kThreeHorizons, c.from, c.to)), 29) << c.to;
    EXPECT_TRUE(Logged("Soil table code 7")) << console.str();
    EXPECT_TRUE(Logged(c.why)) << console.str();
    EXPECT_TRUE(Logged("Soil table code 7: some values could not be read\n{")) << console.str();
  }
  // The old one-line format keeps to the same ranges: a storage of 350 % of the pore volume.
  console.str("");
  SoilTableEntry old;
  // Same code as for a block: the line itself is readable, so this is 29 and not 30.
  EXPECT_EQ(OldLine(old, "3 loam 25 350 1e-5 300 1 0.45 0.05 2.0 1.4 10 0.2 1000 0.5"), 29);
  EXPECT_TRUE(Logged("soil table code 3: mSB 350 lies outside the range of mSB, 0 .. 100 %")) << console.str();
}

TEST_F(SoilTableEntryTest, ParametersThatWouldDivideByZeroAreRejected) {
  // Equal water contents leave a range theta_sat - theta_res of 0, and Par_n = 1 gives m = 1 - 1/1
  // = 0; both are rejected at equality, not just beyond it. Alpha, k_recession and the
  // conductivities may be 0 but not negative.
  const struct {
    std::string from, to, why;
  } cases[] = {
      {"theta_res = 0.05 0.06 0.07", "theta_res = 0.05 0.42 0.07",
       "layer 3: theta_sat (0.42) must be above theta_res (0.42)"},
      {"theta_res = 0.05 0.06 0.07", "theta_res = 0.05 0.06 0.5", "layer 6: theta_sat (0.4) must be above theta_res"},
      {"Par_n = 1.4 1.3 1.2", "Par_n = 1.4 1", "layer 3: Par_n (1) must be above 1"},
      {"Par_n = 1.4 1.3 1.2", "Par_n = 0", "layer 1: Par_n (0) must be above 1"},
      {"Par_n = 1.4 1.3 1.2", "Par_n = 1.4 1.3 0.8", "layer 6: Par_n (0.8) must be above 1"},
      {"}", "Par_m = 0.3 0;}", "layer 3: Par_m (0) must be above 0"},
      {"alpha = 2.0 1.5 1.0", "alpha = -2", "layer 1: alpha (-2) must not be negative"},
      {"}", "k_recession = 1 -0.5;}", "layer 3: k_recession (-0.5) must not be negative"},
      // a negative conductivity would pump water up against the gradient
      {"ksat = 4e-5 2e-5 1e-5", "ksat = 4e-5 -2e-5", "layer 3: ksat (-2e-05) must not be negative"},
      // before "ksat": the per-layer key is taken at its last occurrence, even inside another key
      {"  ksat = ", "  ksat_topmodel = -1e-5;\n  ksat = ", "ksat_topmodel (-1e-05) must not be negative"},
      {"layers = 2 3 5", "layers = 0", "the key \"layers\" must be at least 1 (here 0)"},
      // a layer without depth holds no water, and a negative one takes it from the balance
      {"thickness = 0.1 0.2 0.5", "thickness = 0.1 -0.1", "layer 3: thickness (-0.1 m) must be finite and above 0"},
      {"thickness = 0.1 0.2 0.5", "thickness = 0.1 0.2 0", "layer 6: thickness (0 m) must be finite and above 0"},
  };
  for (const auto& c : cases) {
    console.str("");
    const int fatalBefore = FatalEntries();
    SoilTableEntry e;
    EXPECT_EQ(Block(e, Replace(kThreeHorizons, c.from, c.to)), 29) << c.to;
    EXPECT_TRUE(Logged("Soil table code 7: " + c.why)) << console.str();
    EXPECT_TRUE(Logged("Soil table code 7: some values could not be read\n{")) << console.str();
    // Par_n = 0 is wrong in all three horizons, yet just one reason is logged before the summary:
    // checking ends at the first fault.
    EXPECT_EQ(FatalEntries() - fatalBefore, 2) << c.to;
  }
}

TEST_F(SoilTableEntryTest, OldOneLineEntry) {
  // code name FCap mSB ksat_topmodel suction method theta_sat theta_res alpha Par_n n d maxratio k-reduction
  SoilTableEntry e;
  // The conductivity, water contents and van Genuchten values are single numbers here and serve
  // all layers. n = 7 and d = 0.5 describe the layering.
  ASSERT_EQ(OldLine(e, "12 loam 20 30 2e-5 250 1 0.43 0.078 3.6 1.56 7 0.5 800 0.4"), 0) << console.str();
  EXPECT_EQ(e.code, 12);
  EXPECT_EQ(e.name, "loam");
  EXPECT_EQ(e.FCap, 20);
  EXPECT_EQ(e.mSB, 30);
  EXPECT_DOUBLE_EQ(e.StorageRange, 0.1);
  EXPECT_EQ(e.ksat_topmodel, 2e-5);
  EXPECT_EQ(e.suction, 250);
  EXPECT_EQ(e.method, 1);
  EXPECT_EQ(e.maxratio, 800);
  EXPECT_EQ(e.KReduction, 0.4);
  EXPECT_EQ(e.LayerCount, 7);
  // The first layer of thickness d is split into 0.05 m and the remaining 0.45 m, and five layers
  // of 0.5 m follow. Index 0 holds d, not a copy of layer 1 as in the block format. Total: 0.05 +
  // 0.45 + 2.5 = 3.0 m.
  const std::vector<double> thickness{0.5, 0.05, 0.45, 0.5, 0.5, 0.5, 0.5, 0.5};
  EXPECT_EQ(e.thickness, thickness);
  EXPECT_DOUBLE_EQ(e.TotalDepth, 3.0);
  EXPECT_DOUBLE_EQ(e.ksat[1], 2e-5 * std::pow(0.4, 0.025));
  // The centre of layer 2 lies at 0.05 + 0.2 = 0.25 m. Depth is counted from the surface
  // throughout, as this format has no horizons.
  EXPECT_DOUBLE_EQ(e.ksat[2], 2e-5 * std::pow(0.4, 0.05 + (0.45 - 0.05) / 2));
  EXPECT_DOUBLE_EQ(e.ksat[3], 2e-5 * std::pow(0.4, 0.75));
  EXPECT_DOUBLE_EQ(e.ksat[4], 2e-5 * std::pow(0.4, 1.25));
  EXPECT_DOUBLE_EQ(e.ksat[5], 2e-5 * std::pow(0.4, 1.75));
  // Centres at 2.25 and 2.75 m lie deeper than 2 m: the layer above's value.
  EXPECT_EQ(e.ksat[6], e.ksat[5]);
  // Here the deep layers repeat the last reduced value, whereas a block's layers below the limit
  // go back to the value read.
  EXPECT_EQ(e.ksat[7], e.ksat[5]);
  for (int i = 0; i <= 7; ++i) {
    EXPECT_EQ(e.theta_sat[i], 0.43);
    EXPECT_EQ(e.theta_res[i], 0.078);
    EXPECT_EQ(e.alpha[i], 3.6);
    EXPECT_EQ(e.Par_n[i], 1.56);
    EXPECT_DOUBLE_EQ(e.Par_m[i], 1 - 1 / 1.56);
    EXPECT_EQ(e.Par_tau[i], 0.5);
    EXPECT_EQ(e.DryDensity[i], -1);
  }
  EXPECT_EQ(e.EvapMaxDepth, 0.1);
  EXPECT_EQ(e.sand, 0.3333);
  // The old format leaves this at 1, unlike the block default of 1000 mm/h converted to m/s.
  EXPECT_EQ(e.PMacroThresh, 1);
  EXPECT_EQ(e.ConductivityTableSize, 30);
  EXPECT_EQ(e.RetentionTheta.size(), 8u);
  EXPECT_EQ(e.RetentionTheta[7][30], 0.078);
  EXPECT_EQ(e.LiquidFractionTable.size(), 8u);

  SoilTableEntry twoLayers;
  ASSERT_EQ(OldLine(twoLayers, "1 s 25 35 1e-5 300 1 0.4 0.05 2 1.5 2 0.1 1000 0.5"), 0);
  // d = 0.1 is exactly twice the 0.05 m top layer, the thinnest layering still accepted.
  EXPECT_EQ(twoLayers.thickness, (std::vector<double>{0.1, 0.05, 0.1 - 0.05}));
}

TEST_F(SoilTableEntryTest, OldOneLineEntryFailures) {
  const std::string methodText =
      "error reading soil parameters for soil type 12: only old method 1 (van-Genuchten Parameter) is supported in "
      "this version of Kalmo.\nUse the new soil type table format instead.";
  const std::string thinText =
      "\nerror soil type 12:\nthickness of single layers (here 0.08 m)\nhas to be at minimum twice as thick as the\n"
      "thickness of the top layer (here 0.05 m)";
  // Code 30 covers another method, layers that are too thin, a missing field, a zero layer count
  // and text in place of a number. Code 29 covers lines that read well but hold values breaking
  // the same rules as in a block.
  const struct {
    std::string line;
    int code;
    std::string first;  // the entry before the summary, empty when there is none
  } cases[] = {
      {"12 loam 20 30 2e-5 250 2 0.43 0.078 3.6 1.56 7 0.5 800 0.4", 30, methodText},
      {"12 loam 20 30 2e-5 250 1 0.43 0.078 3.6 1.56 7 0.08 800 0.4", 30, thinText},
      {"12 loam 20 30 2e-5 250 1 0.43 0.078 3.6 1.56 7 0.5 800", 30, ""},
      {"12 loam 20 30 2e-5 250 1 0.43 0.078 3.6 1.56 0 0.5 800 0.4", 30, ""},
      {"12 loam 20 30 2e-5 250 1 0.43 0.078 3.6 x 7 0.5 800 0.4", 30, ""},
      {"12 loam 20 30 2e-5 250 1 0.43 0.5 3.6 1.56 7 0.5 800 0.4", 29,
       "soil table code 12: layer 1: theta_sat (0.43) must be above theta_res (0.5)"},
      {"12 loam 20 30 2e-5 250 1 0.43 0.078 3.6 1 7 0.5 800 0.4", 29, "soil table code 12: layer 1: Par_n (1)"},
      {"12 loam 20 30 2e-5 250 1 0.43 0.078 3.6 1.56 7 0.5 800 -0.4", 29,
       "soil table code 12: the k reduction must not be negative"},
      {"12 loam 20 30 -2e-5 250 1 0.43 0.078 3.6 1.56 7 0.5 800 0.4", 29,
       "soil table code 12: ksat_topmodel must not be negative"},
  };
  for (const auto& c : cases) {
    console.str("");
    const int fatalBefore = FatalEntries();
    SoilTableEntry e;
    EXPECT_EQ(OldLine(e, c.line), c.code) << c.line;
    EXPECT_TRUE(Logged("soil table code 12: some values could not be read\n" + c.line)) << console.str();
    if (!c.first.empty()) {
      EXPECT_TRUE(Logged(c.first)) << console.str();
    }
    // Lines that simply cannot be read log the summary alone; those with a specific reason log one
    // entry more.
    EXPECT_EQ(FatalEntries() - fatalBefore, c.first.empty() ? 1 : 2) << c.line;
  }

  // An empty line reads no method 1; its code stays the one the reader preset.
  console.str("");
  SoilTableEntry blank(4);
  EXPECT_EQ(OldLine(blank, ""), 30);
  EXPECT_TRUE(Logged("error reading soil parameters for soil type 4: only old method 1")) << console.str();
  EXPECT_TRUE(Logged("soil table code 4: some values could not be read\n")) << console.str();
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

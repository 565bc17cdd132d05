/*
 * Feeds control file texts to the land-use table reader and compares the entries, the thrown codes
 * and the log. Entries come as one old-style line of positional values or as a block of named keys
 * in braces, and both end in the same entry type. Read() returns the whole table, whose element 0
 * is a header, so the first entry is at index 1. FailureCode() runs the same path for texts that
 * must be refused. The log text gathers over a test, so loops clear it before each case that looks
 * for a message.
 */
#include "tables/landuse_table_reader.h"

#include <gtest/gtest.h>

#include "tables/landuse_block_fixture.h"
#include "tables/landuse_reader_fixture.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::Block;
using test::CommonKeys;
using test::KeyList;
using test::LanduseTable;
using test::StartKeys;

// 37 items: code, name, albedo, rsc of January .. December, four fix points, LAI, Z0, VCF
// and root depth at them, RootDist and HReduDry; then free text.
const std::string kOldLine =
    "5 meadow 0.25 81 82 83 84 85 86 87 88 89 90 91 92 110 170 250 280 1 2 3 4 0.01 0.02 0.03 0.04 "
    "0.5 0.6 0.7 0.8 0.1 0.2 0.3 0.4 1.5 3.45 free text";

class LanduseTableReaderTest : public test::ControlFileFixture {
 protected:
  // Variant 2 expects the two values behind the root depths of an old line; other tests rely on it
  // as the default.
  std::vector<LanduseTableEntry> Read(const std::vector<std::string>& entries, int variant = 2) {
    UseControlFile(LanduseTable(entries));
    return ReadLanduseTable(*reader, variant);
  }
  // The file is prepared outside the checked call, so a thrown code can come only from reading the
  // table.
  int FailureCode(const std::vector<std::string>& entries) {
    UseControlFile(LanduseTable(entries));
    return test::ThrownCode([&] { ReadLanduseTable(*reader, 2); });
  }
};

TEST_F(LanduseTableReaderTest, MixedFormatsBuildTheTableWithItsHeader) {
  // A whole block squeezed into one line: the line breaks between the keys become blanks, and the
  // semicolons are left to separate them.
  const std::string oneLine = "12 field method = VariableDayCount { " + [] {
    std::string text = CommonKeys().Text();
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
  }() + "}";
  const auto table = Read({kOldLine, Block(11, "grassland", "VariableDayCount", CommonKeys()), oneLine});
  // Three entries and the header.
  ASSERT_EQ(table.size(), 4u);
  // The header carries the number of entries in its code. The entries follow in file order,
  // whatever their own codes are.
  EXPECT_EQ(table[0].code, 3);
  EXPECT_EQ(table[1].code, 5);
  EXPECT_EQ(table[1].name, "meadow");
  EXPECT_EQ(table[1].method, 1);
  EXPECT_EQ(table[2].code, 11);
  EXPECT_EQ(table[2].name, "grassland");
  EXPECT_EQ(table[2].method, 2);
  EXPECT_EQ(table[3].code, 12);
  EXPECT_EQ(table[3].method, 2);
  // Slot 0 repeats the value of the last fix point, so that a day before the first fix point has a
  // left neighbour to interpolate from.
  EXPECT_EQ(table[3].rsc, (std::vector<double>{80, 50, 60, 70, 80}));
  // The old entry's constructor days count (reset 1, write 0); the blocks leave both out.
  EXPECT_EQ(table[0].JDVegetationResetForBalance, 1);
  // Neither the 0 of the old entry nor the -1 of the blocks is taken as a day for writing, so the
  // header falls back to 365.
  EXPECT_EQ(table[0].JDVegetationWriteForBalance, 365);
}

TEST_F(LanduseTableReaderTest, OldOneLineFormat) {
  const auto e = Read({kOldLine})[1];
  EXPECT_EQ(e.FixPointCount, 4);
  // Slot 0 is the last fix point moved back by a year: 280 - 366 = -86. Days 1 .. 109 thus lie
  // between two fix points.
  EXPECT_EQ(e.JulDays, (std::vector<int>{280 - 366, 110, 170, 250, 280}));
  // The line has one albedo, which is spread over the four fix points and slot 0.
  EXPECT_EQ(e.Albedo, std::vector<double>(5, 0.25));
  // Twelve months need 14 slots: December in front of January and January again behind December,
  // so that both ends of the year have neighbours.
  EXPECT_EQ(e.rsc, (std::vector<double>{92, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 81}));
  EXPECT_EQ(e.LAI, (std::vector<double>{4, 1, 2, 3, 4}));
  EXPECT_EQ(e.Z0, (std::vector<double>{0.04, 0.01, 0.02, 0.03, 0.04}));
  EXPECT_EQ(e.VCF, (std::vector<double>{0.8, 0.5, 0.6, 0.7, 0.8}));
  EXPECT_EQ(e.RootDepth, (std::vector<double>{0.4, 0.1, 0.2, 0.3, 0.4}));
  // The line has no altitude dependence either; these are fixed values with slot 0 again equal to
  // the last.
  EXPECT_EQ(e.AltDep, (std::vector<double>{-0.025, 0.025, 0.025, -0.025, -0.025}));
  EXPECT_EQ(e.RootDist, 1.5);
  EXPECT_EQ(e.HReduDry, 3.45);
  EXPECT_EQ(e.TReduWet, 0.95);
  EXPECT_EQ(e.LimitReduWet, 0.0);
  // The line has no resistances of the interception store and the soil: block defaults,
  // not the canopy resistance and not unset values.
  EXPECT_EQ(e.rs_interception, std::vector<double>(14, 20.0));
  EXPECT_EQ(e.rs_evaporation, std::vector<double>(14, 200.0));
  EXPECT_EQ(e.ETPHamonFactor, 1.0);
  EXPECT_EQ(e.nf_freezing, -9999.9);
  EXPECT_EQ(e.nf_thawing, -9999.9);
  EXPECT_EQ(e.SR_StemDiameter, std::vector<double>(5, 0.01));
  EXPECT_EQ(e.SR_ResidCovrg, std::vector<double>(5, 0.01));
  EXPECT_EQ(e.nFactor, std::vector<double>(5, -9999.9));
  int tillageCount = -1;
  const int* tillage = nullptr;
  e.GetSoilTillageDays(tillageCount, tillage);
  // With a count of 0 the list still holds one element, so the pointer can be read.
  EXPECT_EQ(tillageCount, 0);
  EXPECT_EQ(tillage[0], -9999);
  EXPECT_EQ(e.StopVegetationPeriodForBalance, 1000);
  EXPECT_EQ(e.useInternalParameters, 255);

  // Another variant stops after the root depths: items 36 and 37 are free text.
  const auto other = Read({kOldLine}, 1)[1];
  // The line is the same as before, but the reading ends after item 35, and both values stay 0.
  EXPECT_EQ(other.RootDist, 0.0);
  EXPECT_EQ(other.HReduDry, 0.0);
}

TEST_F(LanduseTableReaderTest, OldFormatFailures) {
  const struct {
    std::string line;
    // The code the message shows: the one already read, or 1 for the first case, where the code
    // itself is unreadable.
    std::string shownCode;
  } cases[] = {
      {"x meadow 0.25", "landuse table code 1: "},                             // code
      {"5", "landuse table code 5: "},                                         // no name
      {"5 meadow albedo 81", "landuse table code 5: "},                        // albedo
      {kOldLine.substr(0, kOldLine.find(" 3.45")), "landuse table code 5: "},  // short line with variant 2
      {"5 meadow 0.25 81 82 83 84 85 86 87 88 89 90 91 92 110 170 250 280 1 2 3 4 0.01 0.02 0.03 0.04 "
       "0.5 0.6 0.7 0.8 0.1 0.2 0.3 x 1.5 3.45",
       "landuse table code 5: "},  // unreadable root depth
      // "DynamicPhenology_1" and "{" without the text "method": an old line.
      {"7 forest DynamicPhenology_1 { RootDist = 1;", "landuse table code 7: "},
  };
  for (const auto& c : cases) {
    console.str("");
    EXPECT_EQ(FailureCode({c.line}), 29) << c.line;
    // The refused line follows the message unchanged, so a user can find it in the control file.
    EXPECT_TRUE(Logged(c.shownCode + "some values could not be read\n" + c.line)) << Console();
  }
}

// The defaults of a block differ in places from those of a newly constructed entry: the stop fix
// point is 0 instead of 1000, and the reset and write days are -1 instead of 1 and 0.
TEST_F(LanduseTableReaderTest, BlockDefaultsOfOptionalKeys) {
  const auto e = Read({Block(11, "grassland", "VariableDayCount", CommonKeys())})[1];
  EXPECT_EQ(e.FixPointCount, 4);
  // The last fix point is day 366, so slot 0 becomes 366 - 366 = 0.
  EXPECT_EQ(e.JulDays, (std::vector<int>{0, 1, 120, 200, 366}));
  EXPECT_EQ(e.LimitReduWet, 0.0);
  EXPECT_EQ(e.ETPHamonFactor, 1.0);
  EXPECT_EQ(e.StartVegetationPeriodForBalance, 0);
  EXPECT_EQ(e.StopVegetationPeriodForBalance, 0);
  EXPECT_EQ(e.JDVegetationResetForBalance, -1);
  EXPECT_EQ(e.JDVegetationWriteForBalance, -1);
  EXPECT_EQ(e.IntercepCap, -1.0);
  EXPECT_EQ(e.StressFactorDynPhen, 0.0);
  EXPECT_EQ(e.useInternalParameters, 255);
  EXPECT_EQ(e.GetUseInternalParametersText(), "11111111");
  // A block has resistances per fix point, hence 4 + 1 slots, where the old line has 14 for the
  // months.
  EXPECT_EQ(e.rs_interception, std::vector<double>(5, 20.0));
  EXPECT_EQ(e.rs_evaporation, std::vector<double>(5, 200.0));
  EXPECT_EQ(e.SoilTillageCount, 0);
  EXPECT_EQ(e.SoilTillage, std::vector<int>{-9999});
  EXPECT_EQ(e.SR_cultivation, 3);
  EXPECT_EQ(e.SR_CropDistX, 0.3);
  EXPECT_EQ(e.SR_CropDistY, 0.3);
  EXPECT_EQ(e.SR_K_ST, 10.0);
  EXPECT_EQ(e.SR_C_WR, 1.5);
  // The three coefficients sit in slots 1 .. 3; slot 0 is a filler.
  EXPECT_EQ(e.SR_rough_coeff1, (std::array<double, 4>{0, 0.0198, 0.712, 0.142}));
  EXPECT_EQ(e.SR_rough_coeff2, (std::array<double, 4>{0, 0.0198, 0.712, 0.142}));
  EXPECT_EQ(e.SR_StemDiameter, std::vector<double>(5, 0.01));
  EXPECT_EQ(e.SR_ResidCovrg, std::vector<double>(5, 0.01));
  EXPECT_EQ(e.nFactor, std::vector<double>(5, -9999.9));
  EXPECT_EQ(e.nf_freezing, -9999.9);
  EXPECT_EQ(e.nf_thawing, -9999.9);
  // Forcing thresholds belong to DynamicPhenology_3; other methods leave the list empty.
  EXPECT_TRUE(e.ForcingThreshold.empty());
}

TEST_F(LanduseTableReaderTest, BlockWithEveryOptionalKey) {
  KeyList keys = CommonKeys();
  // The values all differ from the defaults, so a key that was skipped would show. Some also test
  // the format: a tab between numbers, and four numbers where three are wanted.
  keys.Set("LimitReduWet", "0.5")
      .Set("ETPHamonFactor", "1.2")
      .Set("useInternalParameters", "10000001")
      .Set("StartVegetationPeriodForBalance", "2")
      .Set("StopVegetationPeriodForBalance", "3")
      .Set("JDVegetationResetForBalance", "32")
      .Set("JDVegetationWriteForBalance", "300")
      .Set("IntercepCap", "0.7")
      .Set("StressFactorDynPhen", "0.3")
      .Set("rs_interception", "11 12 13 14")
      .Set("rs_evaporation", "21\t22 23 24")
      .Set("SoilTillage", "100")
      .Set("SR_cultivation", "nonconserving")
      .Set("SR_CropDistX", "0.4")
      .Set("SR_CropDistY", "0.5")
      .Set("SR_K_ST", "7")
      .Set("SR_C_WR", "2.5")
      .Set("SR_rough_coeff1", "1 2 3 4")
      .Set("SR_rough_coeff2", "5 6 7")
      .Set("SR_StemDiameter", "0.1 0.2 0.3 0.4")
      .Set("SR_ResidCovrg", "0.5 0.6 0.7 0.8")
      .Set("n-factor", "0.9 1.0 1.1 1.2")
      .Set("nf_freezing", "0.8")
      .Set("nf_thawing", "1.3")
      // Read by no key of this method.
      .Set("F*", "99")
      .Set("DP2_T_Bf", "7");
  const auto table = Read({Block(11, "grassland", "VariableDayCount", keys)});
  const auto& e = table[1];
  EXPECT_EQ(e.LimitReduWet, 0.5);
  EXPECT_EQ(e.ETPHamonFactor, 1.2);
  // The text is read from the highest bit down: the first 1 is 128 and the last is 1, together
  // 129.
  EXPECT_EQ(e.useInternalParameters, 129);
  EXPECT_EQ(e.GetUseInternalParametersText(), "10000001");
  // Two bits are asked for and one is set, so the answer is that one bit, 128.
  EXPECT_EQ(e.TestUseInternalParameters(LanduseTableEntry::kZ0Bit | LanduseTableEntry::kLAIBit), 128);
  EXPECT_EQ(e.StartVegetationPeriodForBalance, 2);
  EXPECT_EQ(e.StopVegetationPeriodForBalance, 3);
  EXPECT_EQ(e.IntercepCap, 0.7);
  EXPECT_EQ(e.StressFactorDynPhen, 0.3);
  EXPECT_EQ(e.rs_interception, (std::vector<double>{14, 11, 12, 13, 14}));
  EXPECT_EQ(e.rs_evaporation, (std::vector<double>{24, 21, 22, 23, 24}));
  EXPECT_EQ(e.SoilTillageCount, 1);
  // Tillage days get the same slot 0 as the fix points: 100 - 366 = -266.
  EXPECT_EQ(e.SoilTillage, (std::vector<int>{-266, 100}));
  EXPECT_EQ(e.SR_cultivation, 2);
  EXPECT_EQ(e.SR_CropDistX, 0.4);
  EXPECT_EQ(e.SR_CropDistY, 0.5);
  EXPECT_EQ(e.SR_K_ST, 7.0);
  EXPECT_EQ(e.SR_C_WR, 2.5);
  double a = 0, b = 0, c = 0;
  e.GetSR_rough_coeff1(a, b, c);
  // The fourth number of the text is ignored.
  EXPECT_EQ((std::array<double, 3>{a, b, c}), (std::array<double, 3>{1, 2, 3}));
  e.GetSR_rough_coeff2(a, b, c);
  EXPECT_EQ((std::array<double, 3>{a, b, c}), (std::array<double, 3>{5, 6, 7}));
  EXPECT_EQ(e.SR_StemDiameter, (std::vector<double>{0.4, 0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(e.SR_ResidCovrg, (std::vector<double>{0.8, 0.5, 0.6, 0.7, 0.8}));
  EXPECT_EQ(e.nFactor, (std::vector<double>{1.2, 0.9, 1.0, 1.1, 1.2}));
  EXPECT_EQ(e.nf_freezing, 0.8);
  EXPECT_EQ(e.nf_thawing, 1.3);
  // Keys of another method are passed over without a failure, and their members keep 0.
  EXPECT_EQ(e.FStar, 0.0);
  EXPECT_EQ(e.DP2_T_Bf, 0.0);
  // Days named by an entry reach the header and replace its 1 and 365.
  EXPECT_EQ(table[0].JDVegetationResetForBalance, 32);
  EXPECT_EQ(table[0].JDVegetationWriteForBalance, 300);
}

TEST_F(LanduseTableReaderTest, KeyLookupAndValueTexts) {
  // Keys in any order, several on one line, one spread over lines; a comment naming "rsc"
  // right above the key; text behind "}" on the last line belongs to the block.
  const std::string block =
      "11 grassland method = VariableDayCount { AltDep = 0 0 0 0; RootDist = 1.0;\n"
      "  TReduWet = 0.95; HReduDry = 3.45; JulDays = 1 120\n 200 366;\n"
      "  # the canopy resistance rsc\n"
      "  rsc = 50 60 70 80; Albedo = 0.2 0.2 0.2 0.2; LAI = 1 2 3 4; Z0 = 0.1 0.1 0.1 0.1;\n"
      "  VCF = 0.5 0.6 0.7 0.8; RootDepth = 0.2 0.3 0.4 0.5;\n"
      "} SR_K_ST = 4;";
  const auto e = Read({block})[1];
  // The value runs on over the line break up to its semicolon.
  EXPECT_EQ(e.JulDays, (std::vector<int>{0, 1, 120, 200, 366}));
  // The word in the comment line is not mistaken for the key, although it stands before it.
  EXPECT_EQ(e.rsc, (std::vector<double>{80, 50, 60, 70, 80}));
  EXPECT_EQ(e.SR_K_ST, 4.0);

  // The first keyword in the order of the methods wins; a misspelt optional key is its default.
  const auto mixed = Read(
      {"13 x method = VariableDayCount DynamicPhenology_2 {\n" + CommonKeys().Set("SR_K_st", "7").Text() + "}"})[1];
  // The line names two methods. VariableDayCount is tried first, so the entry gets method 2 and
  // needs no phenology keys.
  EXPECT_EQ(mixed.method, 2);
  // Key names are case-sensitive: SR_K_st is not SR_K_ST, so its 7 is not used.
  EXPECT_EQ(mixed.SR_K_ST, 10.0);
}

TEST_F(LanduseTableReaderTest, SwitchTextsAndCultivationWords) {
  const struct {
    std::string mask;
    int bits;
  } masks[] = {{"10000001", 129}, {"1", 128}, {"01111111", 127}, {" x 11", 192}, {"11111111 extra", 255}};
  for (const auto& m : masks) {
    const auto e = Read({Block(1, "a", "VariableDayCount", CommonKeys().Set("useInternalParameters", m.mask))})[1];
    EXPECT_EQ(e.useInternalParameters, m.bits) << m.mask;
  }
  const struct {
    std::string word;
    int kind;
  } words[] = {{"nonconserving", 2}, {"conserving", 1}, {"other", 3}, {" other ", 3}};
  for (const auto& w : words) {
    const auto e = Read({Block(1, "a", "VariableDayCount", CommonKeys().Set("SR_cultivation", w.word))})[1];
    EXPECT_EQ(e.SR_cultivation, w.kind) << w.word;
  }
  console.str("");
  // The capital letter alone makes the word invalid, and this failure names the key before the
  // general message follows.
  EXPECT_EQ(FailureCode({Block(4, "a", "VariableDayCount", CommonKeys().Set("SR_cultivation", "Other"))}), 29);
  EXPECT_TRUE(Logged("no valid value for parameter \"SR_cultivation\" for land use 4\n"));
  EXPECT_TRUE(Logged("landuse table code 4: some values could not be read\n{"));
  // A text without a single 0 or 1 is no switch text at all and is refused, not read as all off.
  EXPECT_EQ(FailureCode({Block(4, "a", "VariableDayCount", CommonKeys().Set("useInternalParameters", "yes"))}), 29);
}

// The keys that every method needs have no message "not found" of their own; a missing one is
// reported by the general failure with the text of the block.
TEST_F(LanduseTableReaderTest, MissingOrUnreadableValuesEndWithTheGeneralFailure) {
  for (const char* key :
       {"RootDist", "TReduWet", "HReduDry", "JulDays", "Albedo", "rsc", "LAI", "Z0", "VCF", "RootDepth", "AltDep"}) {
    console.str("");
    EXPECT_EQ(FailureCode({Block(21, "a", "VariableDayCount", CommonKeys().Drop(key))}), 29) << key;
    EXPECT_TRUE(Logged("landuse table code 21: some values could not be read\n{\n")) << key;
    EXPECT_FALSE(Logged("not found for land use")) << key;
  }
  // Values that do not read as numbers, lists shorter than the fix points, no fix point at all.
  const KeyList bad[] = {
      CommonKeys().Set("RootDist", "dry"),
      CommonKeys().Set("TReduWet", ""),
      CommonKeys().Set("LAI", "1 2 3"),
      CommonKeys().Set("Albedo", "0.2, 0.2, 0.2, 0.2"),
      CommonKeys().Set("JulDays", ""),
      CommonKeys().Set("JulDays", "1 120.5 200 366"),
      CommonKeys().Set("SoilTillage", "1 x"),
      CommonKeys().Set("SR_C_WR", "fast"),
      CommonKeys().Set("SR_rough_coeff1", "1 2"),
      CommonKeys().Set("rsc", "50 60 70 80").Drop("rsc").Set("Rsc", "1 2 3 4"),
  };
  // The last case shows that a required key is case-sensitive too: "Rsc" does not stand in for the
  // dropped "rsc".
  for (const auto& keys : bad) {
    EXPECT_EQ(FailureCode({Block(22, "a", "VariableDayCount", keys)}), 29) << keys.Text();
  }
  console.str("");
  // A blank value passes as text but yields no day. It gets its own message, since the other lists
  // take their length from the fix points.
  EXPECT_EQ(FailureCode({Block(23, "a", "VariableDayCount", CommonKeys().Set("JulDays", " "))}), 29);
  EXPECT_TRUE(Logged("parameter \"JulDays\" holds no Julian day for land use 23"));
}

// A value is one number of its kind within the range a land use can have, and a key stands
// once in a block: each failure names the entry, the key, what it holds and its line (the
// block opens on line 4, its keys follow one per line from line 5).
TEST_F(LanduseTableReaderTest, ValuesAreWholeNumbersWithinTheirRangesAndKeysStandOnce) {
  std::string twice = Block(24, "a", "VariableDayCount", CommonKeys());
  twice.insert(twice.rfind('}'), "  RootDist = 2.0;\n");
  // The messages quote the path, which differs with the scratch directory, so the expected texts
  // are put together here.
  const std::string file = dir.File("run.ctl");
  const struct {
    std::string block, why;
  } cases[] = {
      {Block(24, "a", "VariableDayCount", CommonKeys().Set("RootDist", "1,5")),
       "code 24: the value of \"RootDist\" (\"1,5\") is not one finite number"},
      {Block(24, "a", "VariableDayCount", CommonKeys().Set("TReduWet", "0.95 wet")),
       "the value of \"TReduWet\" (\"0.95 wet\") is not one finite number"},
      {Block(24, "a", "VariableDayCount", CommonKeys().Set("JDVegetationResetForBalance", "1.9")),
       "the value of \"JDVegetationResetForBalance\" (\"1.9\") is not one whole number"},
      {Block(24, "a", "VariableDayCount", CommonKeys().Set("JDVegetationWriteForBalance", "2020abc")),
       "the value of \"JDVegetationWriteForBalance\" (\"2020abc\") is not one whole number"},
      {Block(24, "a", "VariableDayCount", CommonKeys().Set("LAI", "1 2 1,5 4")),
       "the key \"LAI\" needs 4 numbers separated by blanks (one per fix point), not \" 1 2 1,5 4\" (" + file +
           ", line 11)"},
      // a decimal comma in the last value must not leave its whole part as the value
      {Block(24, "a", "VariableDayCount", CommonKeys().Set("LAI", "1 2 3 4,5")),
       "the key \"LAI\" needs 4 numbers separated by blanks (one per fix point), not \" 1 2 3 4,5\" (" + file +
           ", line 11)"},
      {Block(24, "a", "VariableDayCount", CommonKeys().Set("LAI", "1 2 1e308 4")),
       "code 24 (" + file + ", line 4): LAI at fix point 3: 1e+308 lies outside the range of LAI, 0 .. 100 m2/m2"},
      {Block(24, "a", "VariableDayCount", CommonKeys().Set("Albedo", "-0.5 0.2 0.2 0.2")),
       "Albedo at fix point 1: -0.5 lies outside the range of Albedo, 0 .. 1"},
      {Block(24, "a", "VariableDayCount", CommonKeys().Set("VCF", "0.5 0.6 0.7 80")),
       "VCF at fix point 4: 80 lies outside the range of VCF, 0 .. 1"},
      {Block(24, "a", "VariableDayCount", CommonKeys().Set("HReduDry", "-3.45")),
       "HReduDry: -3.45 lies outside the range of HReduDry, 0 .. 10000 m"},
      {Block(24, "a", "VariableDayCount", CommonKeys().Set("rs_evaporation", "200 200 1e308 200")),
       "rs_evaporation at fix point 3: 1e+308 lies outside the range"},
      {twice, "code 24: the key \"RootDist\" is given twice (" + file + ", line 5) and (" + file + ", line 16)"},
  };
  for (const auto& c : cases) {
    console.str("");
    EXPECT_EQ(FailureCode({c.block}), 29) << c.block;
    // The exact reason has to be logged as well as the general failure, and both under the same
    // thrown code.
    EXPECT_TRUE(Logged(c.why)) << Console();
    EXPECT_TRUE(Logged("landuse table code 24: some values could not be read\n{")) << Console();
  }
  // The old one-line format keeps to the same ranges: an LAI of 1e308 at the third fix point.
  std::string oldLine = kOldLine;
  // The blanks at both ends belong to the nine replaced characters. They tie the match to the four
  // LAI values, the first place where 1 2 3 4 stand as whole numbers.
  oldLine.replace(oldLine.find(" 1 2 3 4 "), 9, " 1 2 1e308 4 ");
  console.str("");
  EXPECT_EQ(FailureCode({oldLine}), 29);
  EXPECT_TRUE(Logged("landuse table code 5: LAI at fix point 3: 1e+308 lies outside the range of LAI")) << Console();
}

TEST_F(LanduseTableReaderTest, DynamicPhenologyOne) {
  const auto e = Read({Block(31, "beech", "DynamicPhenology_1", CommonKeys().Add(StartKeys()))})[1];
  EXPECT_EQ(e.method, 3);
  // The start fix point is the one whose day is given as negative; its real day is found while the
  // model runs.
  EXPECT_EQ(e.StartFixPointIndex, 2);
  EXPECT_EQ(e.FStar, 150.0);
  EXPECT_EQ(e.DP1_t1_dorm, 32);
  EXPECT_EQ(e.DP1_T_Bf, 5.5);
  EXPECT_EQ(e.JDReset_TStart, 300);
  EXPECT_EQ(e.maxStartJDforDP1, 140);
  // Reading leaves the rule off; PrepareDynamicStart() is what turns it on.
  EXPECT_FALSE(e.UseDP1StartRule);

  // Only the last fix point negative: no start fix point, which the interpolation needs.
  console.str("");
  // This puts the negative day at the end of the list, where no later fix point could follow the
  // start.
  EXPECT_EQ(FailureCode({Block(32, "beech", "DynamicPhenology_1",
                               CommonKeys().Add(StartKeys()).Set("JulDays", "1 100 200 -1"))}),
            29);
  EXPECT_TRUE(Logged("Error in Landuse Table (Code: 32): for Method DynamicPhenology_1 one of the sample days"));
  EXPECT_TRUE(Logged("landuse table code 32: some values could not be read\n{"));
}

TEST_F(LanduseTableReaderTest, MissingPhenologyKeysAreNamedInReadingOrder) {
  // Some cases lack several keys; the named one is the first the reader asks for, not the first in
  // the text. Without DP1_T_Bf and maxStartJDforDP1, for instance, DP1_T_Bf is reported.
  const struct {
    std::string keyword;
    KeyList keys;
    std::string named;
  } cases[] = {
      {"DynamicPhenology_1", CommonKeys().Add(StartKeys()).Drop("F*"), "F*"},
      {"DynamicPhenology_1", CommonKeys().Add(StartKeys()).Drop("maxStartJDforDP1").Drop("DP1_T_Bf"), "DP1_T_Bf"},
      {"DynamicPhenology_2",
       CommonKeys()
           .Add(StartKeys())
           .Add({{"DP2_t0_dorm", "1"}, {"DP2_t1_dorm", "2"}, {"DP2_T_Bc", "3"}, {"DP2_Par_b", "4"}}),
       "DP2_T_Bf"},
      {"DynamicPhenology_4", CommonKeys().Add(StartKeys()).Add({{"DP4_t0_dorm", "1"}, {"DP4_t1_dorm", "2"}}), "DP4_T0"},
      {"DynamicPhenology_3", CommonKeys().Set("ForcingThreshold", "0 0 0 0").Set("JulDays", "1 120 200 366"),
       "DP1_t1_dorm"},
  };
  for (const auto& c : cases) {
    console.str("");
    EXPECT_EQ(FailureCode({Block(41, "a", c.keyword, c.keys)}), 29) << c.named;
    EXPECT_TRUE(Logged("parameter \"" + c.named + "\" not found for land use 41\n")) << Console();
    EXPECT_TRUE(Logged("landuse table code 41: some values could not be read\n{")) << c.named;
    // First and last hit are at the same place, so the message was written exactly once: reading
    // stops at the first missing key.
    EXPECT_EQ(Console().find("not found for land use"), Console().rfind("not found for land use")) << c.named;
  }
}

TEST_F(LanduseTableReaderTest, DynamicPhenologyTwoWithAnnouncedDefaults) {
  // The six keys this method cannot do without. The two offsets are absent here and get defaults,
  // which the log must announce.
  const KeyList dp2 = {{"DP2_t0_dorm", "305"}, {"DP2_t1_dorm", "59"}, {"DP2_T_Bf", "5"},
                       {"DP2_T_Bc", "4.5"},    {"DP2_Par_a", "2000"}, {"DP2_Par_b", "-0.015"}};
  const auto e = Read({Block(51, "oak", "DynamicPhenology_2", CommonKeys().Add(StartKeys()).Add(dp2))})[1];
  EXPECT_EQ(e.method, 4);
  EXPECT_EQ(e.DP2_t0_dorm, 305);
  EXPECT_EQ(e.DP2_t1_dorm, 59);
  EXPECT_EQ(e.DP2_T_Bf, 5.0);
  EXPECT_EQ(e.DP2_T_Bc, 4.5);
  EXPECT_EQ(e.DP2_Par_a, 2000.0);
  EXPECT_EQ(e.DP2_Par_b, -0.015);
  EXPECT_EQ(e.DP2_Offset_1, -3.4);
  EXPECT_EQ(e.DP2_Offset_2, 12.0);
  EXPECT_TRUE(Logged("parameter \"DP2_Offset_1\" not found for land use 51; Using default of -3.4\n"));
  EXPECT_TRUE(Logged("parameter \"DP2_Offset_2\" not found for land use 51; Using default of 12\n"));

  // The same entry with both offsets given: they have to win over -3.4 and 12.
  const auto given =
      Read({Block(52, "oak", "DynamicPhenology_2",
                  CommonKeys().Add(StartKeys()).Add(dp2).Set("DP2_Offset_1", "-2").Set("DP2_Offset_2", "10"))})[1];
  EXPECT_EQ(given.DP2_Offset_1, -2.0);
  EXPECT_EQ(given.DP2_Offset_2, 10.0);
}

TEST_F(LanduseTableReaderTest, DynamicPhenologyThree) {
  const KeyList keys = CommonKeys()
                           .Add({{"DP1_t1_dorm", "32"},
                                 {"DP1_T_Bf", "5"},
                                 {"JDReset_TStart", "300"},
                                 {"maxStartJDforDP1", "140"},
                                 {"ForcingThreshold", "0 80 0 0"}})
                           .Set("JulDays", "1 120 200 366");
  const auto e = Read({Block(61, "maize", "DynamicPhenology_3", keys)})[1];  // valid without "F*"
  EXPECT_EQ(e.method, 5);
  // The list gets its slot 0 like the others, so the 80 of the second fix point is found at index
  // 2.
  EXPECT_EQ(e.ForcingThreshold, (std::vector<double>{0, 0, 80, 0, 0}));
  // This method has no start fix point. Its days must run from 1 to 366, as the failures below
  // show.
  EXPECT_EQ(e.StartFixPointIndex, 0);
  EXPECT_EQ(e.GetForcingThreshold(2), 80.0);

  const struct {
    KeyList keys;
    // An empty text marks the case that has no message of its own and ends with the general one.
    std::string message;
  } failures[] = {
      {KeyList(keys).Drop("ForcingThreshold"), ""},
      {KeyList(keys).Set("JulDays", "2 120 200 366"),
       "Error in Landuse Table (Code: 62): for Method DynamicPhenology_3 the first sample day (JulDay) must be 1 "
       "and not 2\n"},
      {KeyList(keys).Set("JulDays", "2 120 200 365"), "the first sample day (JulDay) must be 1 and not 2\n"},
      {KeyList(keys).Set("JulDays", "1 120 200 365"),
       "Error in Landuse Table (Code: 62): for Method DynamicPhenology_3 the last sample day (JulDay) must be 366 "
       "and not 365\n"},
  };
  for (const auto& f : failures) {
    console.str("");
    EXPECT_EQ(FailureCode({Block(62, "maize", "DynamicPhenology_3", f.keys)}), 29);
    // The list of thresholds is treated like the common keys: its absence is not reported as "not
    // found", unlike that of the phenology numbers.
    if (f.message.empty()) {
      EXPECT_FALSE(Logged("not found for land use"));
    } else {
      EXPECT_TRUE(Logged(f.message)) << Console();
    }
    EXPECT_TRUE(Logged("landuse table code 62: some values could not be read\n{"));
  }
}

TEST_F(LanduseTableReaderTest, DynamicPhenologyFour) {
  // Every key of this method is given, because DP4_T0 and its companions have no announced
  // defaults to fall back on.
  const KeyList dp4 = {{"DP4_t0_dorm", "300"}, {"DP4_t1_dorm", "60"}, {"DP4_T0", "5"},
                       {"DP4_T1", "6"},        {"DP4_Par_a", "600"},  {"DP4_Par_b", "-50"},
                       {"DP4_T_xylstop", "8"}, {"DP4_t_xs1", "200"},  {"DP4_SPSLF", "3"}};
  const auto e = Read({Block(71, "larch", "DynamicPhenology_4", CommonKeys().Add(StartKeys()).Add(dp4))})[1];
  EXPECT_EQ(e.method, 6);
  EXPECT_EQ(e.StartFixPointIndex, 2);
  EXPECT_EQ(e.DP4_t0_dorm, 300);
  EXPECT_EQ(e.DP4_t1_dorm, 60);
  EXPECT_EQ(e.DP4_T0, 5.0);
  EXPECT_EQ(e.DP4_T1, 6.0);
  EXPECT_EQ(e.DP4_Par_a, 600.0);
  EXPECT_EQ(e.DP4_Par_b, -50.0);
  EXPECT_EQ(e.DP4_T_xylstop, 8.0);
  EXPECT_EQ(e.DP4_t_xs1, 200);
  EXPECT_EQ(e.DP4_SPSLF, 3);
  // Thresholds are not used by method 6, so the accessor answers -1 even for a valid fix point.
  EXPECT_EQ(e.GetForcingThreshold(1), -1.0);
}

TEST_F(LanduseTableReaderTest, SectionAndFileFailures) {
  // A control file with another section only: the search for the table runs to the end of the file
  // and fails with 17.
  UseControlFile("[soil_table]\n0\n");
  EXPECT_EQ(test::ThrownCode([&] { ReadLanduseTable(*reader, 2); }), 17);
  EXPECT_TRUE(Logged("error in control file, [landuse_table]; (EOF) not found!"));

  // A count that cannot be read gives 17, like a missing section. From then on, with a negative
  // count or too few entries, the code is 29.
  const struct {
    std::string text;
    int code;
    std::string message;
  } cases[] = {
      {"[landuse_table]\nmany\n", 17,
       "error in control file, number of landuse table entries ; defaultini: \"many\" is not a whole number"},
      {"[landuse_table]\n-1\n", 29, "landuse table: negative number of entries (-1)"},
      {"[landuse_table]\n2\n" + kOldLine + "\n", 29, "landuse table: the control file ends after 1 of 2 entries"},
      {"[landuse_table]\n1\n11 grassland method = VariableDayCount {\n RootDist = 1;\n", 29,
       "landuse table: the control file ends inside the block of entry 1 (no \"}\"):\n11 grassland method"},
  };
  for (const auto& c : cases) {
    console.str("");
    UseControlFile(c.text);
    EXPECT_EQ(test::ThrownCode([&] { ReadLanduseTable(*reader, 2); }), c.code) << c.text;
    // The messages tell a file that ends between entries from one that ends within a block, where
    // the closing brace is missing.
    EXPECT_TRUE(Logged(c.message)) << Console();
  }

  // A count followed by words, and an empty table.
  UseControlFile("[landuse_table]\n  1 entry follows\n" + kOldLine + "\n");
  // The words behind the count are ignored: one entry and the header.
  EXPECT_EQ(ReadLanduseTable(*reader, 2).size(), 2u);
  UseControlFile("[landuse_table]\n0\n");
  const auto empty = ReadLanduseTable(*reader, 2);
  // A table without entries still has its header, with code 0 and the fallback days 1 and 365, so
  // element 0 can be relied on.
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].code, 0);
  EXPECT_EQ(empty[0].JDVegetationResetForBalance, 1);
  EXPECT_EQ(empty[0].JDVegetationWriteForBalance, 365);
}

// Calls the block parser directly on a fresh entry with a keyword it does not know. It must refuse
// with the code of the other table failures and quote the text, instead of leaving an entry
// without a method.
TEST_F(LanduseTableReaderTest, UnknownKeywordReachingTheBlockParser) {
  LanduseTableEntry e;
  EXPECT_EQ(test::ThrownCode([&] { e.ParseBlock(*log, "1 a method = Static {", "Static"); }), 29);
  EXPECT_TRUE(Logged("landuse table method unknown 1 a method = Static {"));
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

/*
 * Runs ReadSoilTable on small control files written to a scratch directory and checks the table it
 * returns, the int it throws and the text it logs. The fixture ties a modelobject to a log whose
 * console output is captured in a string stream. Its Read helper writes the file and turns a
 * thrown int into a return value, and Logged searches the captured text. The tests cover a section
 * that mixes block and one-line entries, a count of zero, and a list of failing inputs.
 */
#include "tables/soil_table_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>

#include "framework/diagnostics_log.h"
#include "framework/modelobject.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// Yields exactly six lines, newline included; the line numbers expected in Failures depend on
// that. Each number in layers is one horizon's layer count, so "2 3" means two horizons and five
// layers.
std::string Block(int code, const std::string& name, const std::string& layers) {
  return std::to_string(code) + " " + name + " {\n  method = MultipleHorizons;\n  layers = " + layers +
         ";\n  ksat = 1e-5; theta_sat = 0.43; theta_res = 0.078;\n  alpha = 3.6; Par_n = 1.56; thickness = 0.1;\n}\n";
}

class SoilTableReaderTest : public testing::Test {
 protected:
  void SetUp() override {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    object = std::make_unique<modelobject>(log.get(), dir.File("run.ctl"), 0, false, false, false, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, 0, nullptr);
    // This name reappears in the expected message for the count "two".
    object->moduleName = "defaultini";
  }
  // Returns 0 when nothing is thrown. On a thrown int the assignment is skipped, so table keeps
  // its old content; any other exception type passes through and fails the test.
  int Read(const std::string& controlText, std::vector<SoilTableEntry>& table) {
    test::WriteFile(dir.File("run.ctl"), controlText);
    try {
      table = ReadSoilTable(*object, 2);
    } catch (int code) {
      return code;
    }
    return 0;
  }
  bool Logged(const std::string& text) const { return console.str().find(text) != std::string::npos; }

  // Members are destroyed in reverse order, so object goes before the log it points to, and log
  // before the console stream and directory it was given.
  test::ScratchDir dir{"soil_reader"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  std::unique_ptr<modelobject> object;
};

TEST_F(SoilTableReaderTest, BlocksAndOldLinesInOneSection) {
  const std::string text =
      "[model_time]\n0 1 1 2000\n"
      "[soil_table]   the soil types\n"
      "3   number of soil types\n" +
      Block(11, "loam", "2 3") +
      "12 sand 25 35 1e-4 300 1 0.43 0.045 14.5 2.68 5 0.2 1000 0.9\n"
      "13 clay { method = MultipleHorizons; layers = 5; ksat = 1e-7; theta_sat = 0.38; "
      "theta_res = 0.068; alpha = 0.8; Par_n = 1.09; thickness = 0.1 }\n"
      "[next_section]\n";
  std::vector<SoilTableEntry> table;
  ASSERT_EQ(Read(text, table), 0) << console.str();
  // Three soil types plus the header entry at index 0, whose code holds the count. A fatal check,
  // because the loop below indexes up to 3.
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0].code, 3);
  EXPECT_EQ(table[0].LayerCount, 0);
  const struct {
    int code;
    const char* name;
    int horizons;
    double ksat1;
  } expected[] = {{11, "loam", 2, 1e-5}, {12, "sand", 1, 1e-4 * 0.99737}, {13, "clay", 1, 1e-7}};
  for (int j = 1; j <= 3; ++j) {
    EXPECT_EQ(table[j].code, expected[j - 1].code);
    EXPECT_EQ(table[j].name, expected[j - 1].name);
    // All three forms must agree on five layers: loam by 2 + 3, clay by a single 5, sand by the
    // tenth number after its name.
    EXPECT_EQ(table[j].LayerCount, 5);
    EXPECT_EQ(table[j].HorizonCount, expected[j - 1].horizons);
    // The tolerance is relative, since the values differ by orders of magnitude: for loam it is
    // 1e-5 * 1e-5 = 1e-10.
    EXPECT_NEAR(table[j].ksat[1], expected[j - 1].ksat1, 1e-5 * expected[j - 1].ksat1);
    EXPECT_EQ(table[j].RetentionTheta.size(), 6u);
  }
  EXPECT_EQ(table[2].method, 1);
  EXPECT_FALSE(object->controlFile.is_open());  // closed again, as it was found
}

TEST_F(SoilTableReaderTest, CountZeroGivesTheHeaderOnly) {
  std::vector<SoilTableEntry> table;
  ASSERT_EQ(Read("[soil_table]\n0\n", table), 0);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].code, 0);
}

TEST_F(SoilTableReaderTest, Failures) {
  const std::string ctl = dir.File("run.ctl");
  const struct {
    std::string text;
    int code;
    std::string message;
  } cases[] = {
      {"[landuse_table]\n0\n", 17, "error in control file, [soil_table]; (EOF) not found!"},
      {"[soil_table]\ntwo\n", 17,
       "error in control file, number of soil types in ; defaultini: \"two\" is not a whole number"},
      {"[soil_table]\n-1\n", 29, "the number of soil types in [soil_table] must not be negative (here -1)"},
      {"[soil_table]\n3\n" + Block(1, "a", "10") + Block(2, "b", "10"), 29,
       "the section [soil_table] ends after 2 of 3 soil types"},
      {"[soil_table]\n2\n" + Block(1, "a", "10") + "2 b {\n method = MultipleHorizons;\n layers = 10;\n", 29,
       "soil type number 2 of [soil_table]: the block of code 2 opened at " + ctl +
           ", line 9 is not closed by \"}\" before the end of the file"},
      // a block left open is not read on into the next block, whose "}" would close both
      {"[soil_table]\n2\n1 a {\n method = MultipleHorizons;\n layers = 10;\n" + Block(2, "b", "10"), 29,
       "soil type number 1 of [soil_table]: the block of code 1 opened at " + ctl +
           ", line 3 is not closed by \"}\" before the block that opens at " + ctl + ", line 6"},
      {"[soil_table]\n1\n1 a {\n method = MultipleHorizons;\n layers = 10;\n[next]\nx { y }\n", 29,
       "soil type number 1 of [soil_table]: the block of code 1 opened at " + ctl +
           ", line 3 is not closed by \"}\" before the section [next] at " + ctl + ", line 6"},
      {"[soil_table]\n2\n" + Block(21, "a", "4 6") + Block(22, "b", "4 8"), 30,
       "the numbers of soil layers has to be equal for all soil types\n(here: soil type 22: 12 layers, but soil "
       "type 21: 10 layers)\n\n"},
      {"[soil_table]\n2\n" + Block(21, "a", "3") + "22 b 25 35 1e-5 300 1 0.4 0.05 2 1.5 4 0.3 1000 0.5\n", 30,
       "(here: soil type 22: 4 layers, but soil type 21: 3 layers)"},
      {"[soil_table]\n2\n" + Block(1, "a", "3") + "\n" + Block(2, "b", "3"), 30,
       "error reading soil parameters for soil type 2: only old method 1"},
      {"[soil_table]\n1\n5 a {\n method = MultipleHorizons;\n layers = 2;\n}\n", 29,
       "Soil table code 5: some values could not be read\n{\n method = MultipleHorizons;\n layers = 2;\n}"},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so a message logged by an earlier one cannot satisfy the check.
    console.str("");
    std::vector<SoilTableEntry> table;
    EXPECT_EQ(Read(c.text, table), c.code) << c.text;
    EXPECT_TRUE(Logged(c.message)) << c.message << "\n--- logged:\n" << console.str();
    // The object is shared by all cases and the next Read rewrites the same path, so the file must
    // not stay open after a throw.
    object->CloseControlFile();
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

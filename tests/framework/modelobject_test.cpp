/*
 * Exercises modelobject in two areas: reading a control file word by word, and keeping grids in a
 * GridTable. The reading tests write a control file, open it, move to a section with FindSection
 * and then read values in file order, each read continuing where the last one stopped. Errors
 * surface as a thrown int code together with a console message, so both are checked. The remaining
 * tests cover range checks, running statistics, date keys, interpolation and the registration,
 * search and release of table entries.
 */
#include "framework/modelobject.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "framework/parameter_ranges.h"
#include "support/test_files.h"
#include "support/thrown_code.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// Holds one object with its own log, console stream, table and scratch directory, so table entries
// and messages do not carry over between tests.
class ModelObjectTest : public testing::Test {
 protected:
  void SetUp() override {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    // The object gets plain pointers to the log and the table, so the log must exist before it.
    object = std::make_unique<modelobject>(log.get(), dir.File("run.ctl"), 0, false, false, false, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, 0, nullptr);
    object->moduleName = "test_module";
    object->gridTable = &table;
    object->ncols = 4;
    object->nrows = 3;
  }
  // Reuses one path: a test can call this repeatedly, and reading starts again at the top of the
  // new text.
  void UseControlFile(const std::string& text) {
    test::WriteFile(dir.File("run.ctl"), text);
    object->OpenControlFile();
  }

  // Members are destroyed in reverse order: the object goes before the table and log it points to,
  // the log before its console stream, and the directory last.
  test::ScratchDir dir{"modelobject"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  GridTable table;
  std::unique_ptr<modelobject> object;
};

TEST_F(ModelObjectTest, FindSectionMatchesOnlyTheFirstWordOfALine) {
  // In the first line [a] is the second word and must not match; leading blanks before it, as in
  // the second line, do no harm. Had the first line matched, the next value read would have been
  // the word [a] instead of 12.
  UseControlFile("x [a]\n  [a]  free text\n12 first value\n[last]");
  EXPECT_TRUE(object->FindSection("[a]", false));
  int v = 0;
  object->ReadValue(v, "value in ");
  EXPECT_EQ(v, 12);
  EXPECT_FALSE(object->FindSection("[b]", false));
  EXPECT_FALSE(object->FindSection("[last]", false));  // last line without a line end
  // The second argument decides what a missing section means: false returns false, true is fatal
  // with code 17.
  EXPECT_EQ(test::ThrownCode([&] { object->FindSection("[b]", true); }), 17);
  EXPECT_NE(console.str().find("error in control file, [b]; (EOF) not found!"), std::string::npos);
  EXPECT_NE(console.str().find("(control file " + dir.File("run.ctl") + ")"), std::string::npos);
}

TEST_F(ModelObjectTest, ReadValueKindsAndFreeText) {
  // Each read takes the first word of the next line that has one and drops the rest of that line.
  // The blank line before 3.5e2 is skipped, and "# a comment" needs no special treatment.
  UseControlFile("[s]\n12 # a comment\n\n  3.5e2 metres\nriver.asc  the file\n7 trailing\nname 5 code\n");
  ASSERT_TRUE(object->FindSection("[s]", true));
  int i = 0;
  double d = 0;
  std::string s;
  long l = 0;
  object->ReadValue(i, "i ");
  object->ReadValue(d, "d ");
  object->ReadValue(s, "s ");
  object->ReadValue(l, "l ");
  EXPECT_EQ(i, 12);
  EXPECT_EQ(d, 350.0);
  EXPECT_EQ(s, "river.asc");
  EXPECT_EQ(l, 7);
  std::string name;
  int code = 0;
  // Both words come from the same line; the text after them is again ignored.
  object->ReadTwoValues(name, code, "pair ");
  EXPECT_EQ(name, "name");
  EXPECT_EQ(code, 5);
}

TEST_F(ModelObjectTest, UnreadableValuesAreControlFileErrors) {
  const struct {
    std::string text;
    std::string word;
  } cases[] = {{"[s]\nabc 1\n", "abc"},
               {"[s]\n", ""},
               {"[s]\n99999999999\n", "99999999999"},
               {"[s]\n" + std::string(3000, 'z') + "\n", "zzzz"}};
  for (const auto& c : cases) {
    // The stream collects messages across cases, so it is emptied to keep an earlier case from
    // satisfying a later check.
    console.str("");
    UseControlFile(c.text);
    ASSERT_TRUE(object->FindSection("[s]", true));
    int v = 0;
    EXPECT_EQ(test::ThrownCode([&] { object->ReadValue(v, "starting hour in "); }), 17) << c.text.substr(0, 20);
    EXPECT_NE(console.str().find("Next line in Kalmo control file: "), std::string::npos);
    EXPECT_NE(console.str().find(c.word), std::string::npos);
    // Nothing to read is "not found"; a word that is there is named with what is wrong with it.
    const bool found = !c.word.empty() && c.text.size() < 100;
    // The flag is false for the empty section and for the word of 3000 letters: both are reported
    // as not found, although the long word's first letters do appear in the echoed next line.
    EXPECT_NE(
        console.str().find(found ? "error in control file, starting hour in ; test_module: \"" + c.word + "\" "
                                 : std::string("error in control file, starting hour in ; test_module not found!")),
        std::string::npos)
        << console.str();
  }
}

// A value is read as the whole word, of its kind: its leading digits are no value ("3,5" is
// not 3, "0.9" no switch 0). The message names what was found and the line.
TEST_F(ModelObjectTest, NumbersAreWholeWordsOfTheirKind) {
  const struct {
    std::string word;
    bool integer;
    std::string why;
  } cases[] = {
      {"3,5", false, "is not a number (write a decimal point, not a comma"},
      {"1.0e", false, "is not a number"},
      {"nan", false, "is not a finite number"},
      {"inf", false, "is not a finite number"},
      {"1e400", false, "is beyond the range of numbers"},
      {"1.9", true, "is not a whole number"},
      {"0.9", true, "is not a whole number"},
      {"2020abc", true, "is not a whole number"},
      {"99999999999", true, "is out of the range of whole numbers"},
  };
  for (const auto& c : cases) {
    console.str("");
    UseControlFile("[s]\n1 first\n" + c.word + "  C0: the value\n");
    ASSERT_TRUE(object->FindSection("[s]", true));
    double d = 0;
    int i = 0;
    object->ReadValue(i, "first ");
    EXPECT_EQ(test::ThrownCode([&] {
                if (c.integer) {
                  object->ReadValue(i, "C0 for ");
                } else {
                  object->ReadValue(d, "C0 for ");
                }
              }),
              17)
        << c.word;
    EXPECT_NE(console.str().find("error in control file, C0 for ; test_module: \"" + c.word + "\" " + c.why),
              std::string::npos)
        << console.str();
    EXPECT_NE(console.str().find("(control file " + dir.File("run.ctl") + ", line 3)"), std::string::npos)
        << console.str();
  }
  // The code after a file name is a whole number too.
  UseControlFile("[s]\nrain.stat 2001x\n");
  ASSERT_TRUE(object->FindSection("[s]", true));
  std::string name;
  int code = 0;
  EXPECT_EQ(test::ThrownCode([&] { object->ReadTwoValues(name, code, "rain statistics "); }), 17);
  EXPECT_NE(console.str().find("\"2001x\" is not a whole number"), std::string::npos) << console.str();
}

// Lines of several numbers take each as a whole word of its kind, as single values are read:
// sscanf's "%d%lf%lf" read "2.5 1200 0.1" as 2, .5 and 1200.
TEST_F(ModelObjectTest, NumbersOnALineAreWholeWordsOfTheirKinds) {
  // One letter in kinds stands for one number: d for a whole number, f for any finite one. Reading
  // stops at the first bad word and returns how many came before it, so "10 1200 0,1" gives 2. A
  // line that merely ends early also returns a smaller count but names no bad word, so a caller
  // has to look at the count as well. Text beyond the last kind is ignored.
  const struct {
    std::string line;
    std::string kinds;
    int read;
    std::vector<double> values;  // the first `read`
    std::string bad, why;
  } cases[] = {
      {"10 1200 0.1   firn levels, base, gradient", "dff", 3, {10, 1200, 0.1}, "", ""},
      {"2.5 1200 0.1", "dff", 0, {}, "2.5", "is not a whole number"},
      {"10 1200 0,1", "dff", 2, {10, 1200}, "0,1", "is not a number (write a decimal point"},
      {"10 1200", "dff", 2, {10, 1200}, "", ""},
      {"", "ff", 0, {}, "", ""},
      {"30 9x", "dd", 1, {30}, "9x", "is not a whole number"},
      {"0.23 0.41 nan -0.02", "ffff", 2, {0.23, 0.41}, "nan", "is not a finite number"},
      {"-3 4e2", "df", 2, {-3, 400}, "", ""},
  };
  for (const auto& c : cases) {
    std::vector<double> values;
    // The old text shows that bad is cleared when no word is at fault.
    std::string bad = "old", why = "old";
    EXPECT_EQ(modelobject::NumbersOnLine(c.line, c.kinds, values, bad, why), c.read) << c.line;
    // The vector has one element per kind however many were read; elements past the returned count
    // are not checked.
    ASSERT_EQ(values.size(), c.kinds.size()) << c.line;
    for (std::size_t k = 0; k < c.values.size(); ++k) EXPECT_EQ(values[k], c.values[k]) << c.line;
    EXPECT_EQ(bad, c.bad) << c.line;
    EXPECT_EQ(why.substr(0, c.why.size()), c.why) << c.line;
  }
}

// An optional number is read when its word is one, left for the next reader when the word is
// no number at all, and refused when it begins as one but is none ("1,5" was 1).
TEST_F(ModelObjectTest, OptionalValuesAreReadWholeOrLeft) {
  const struct {
    std::string word;
    int code;  // -1: read, 0: left unread
    double value;
  } cases[] = {
      {"1.5", -1, 1.5}, {"[next]", 0, 1.0}, {"", 0, 1.0},     {"scaling", 0, 1.0},
      {"1,5", 17, 1.0}, {"2x", 17, 1.0},    {"nan", 17, 1.0}, {"-0.5e1", -1, -5},
  };
  for (const auto& c : cases) {
    console.str("");
    UseControlFile("[s]\n" + c.word + "  EnBalScaling\nafter\n");
    ASSERT_TRUE(object->FindSection("[s]", true));
    // The starting value doubles as the default: it has to survive both an unread and a refused
    // word.
    double v = 1.0;
    bool read = false;
    // ThrownCode gives 0 when nothing is thrown, which covers both the read and the left cases;
    // the returned flag tells those two apart below.
    EXPECT_EQ(test::ThrownCode([&] { read = object->ReadOptionalValue(v, "EnBalScaling for [s]"); }),
              c.code < 0 ? 0 : c.code)
        << c.word;
    EXPECT_EQ(v, c.value) << c.word;
    if (c.code > 0) {
      EXPECT_NE(console.str().find("EnBalScaling for [s]; test_module: \"" + c.word + "\" is not"), std::string::npos)
          << console.str();
      EXPECT_NE(console.str().find(", line 2)"), std::string::npos) << console.str();
      continue;
    }
    EXPECT_EQ(read, c.code < 0) << c.word;
    // What follows is read from where the value ended (its line) or from the unread word.
    std::string next;
    object->ReadValue(next, "next ");
    // After a successful read the rest of the line is dropped, so "after" comes next. A word left
    // unread comes back unchanged.
    EXPECT_EQ(next, c.code < 0 ? "after" : (c.word.empty() ? "EnBalScaling" : c.word)) << c.word;
  }
  // The kind of the variable decides: 2.5 would be fine for a double, but for an int it begins as
  // a number without being a whole one, so it is refused and not left.
  UseControlFile("[s]\n2.5 switch\n");
  ASSERT_TRUE(object->FindSection("[s]", true));
  int i = 0;
  EXPECT_EQ(test::ThrownCode([&] { object->ReadOptionalValue(i, "irrigation switch in [s]"); }), 17);
  EXPECT_NE(console.str().find("\"2.5\" is not a whole number"), std::string::npos) << console.str();
}

// A section's value outside the range a basin can have stops the set-up where it is read,
// naming the section, the key, the value and the line.
TEST_F(ModelObjectTest, SectionValuesOutsideTheirRangesAreControlFileErrors) {
  const struct {
    const char* where;
    const char* key;
    std::string word;
    std::string why;  // empty: accepted
  } cases[] = {
      {"[coordinates]", "latitude", "47.0", ""},
      {"[coordinates]", "latitude", "-90", ""},
      {"[coordinates]", "latitude", "95",
       "[coordinates] latitude: 95 lies outside the range of latitude, -90 .. 90 degrees"},
      {"[coordinates]", "latitude", "1e308", "1e+308 lies outside the range of latitude"},
      {"[snow_model]", "C0", "3.0", ""},
      {"[snow_model]", "C0", "1e308", "[snow_model] C0: 1e+308 lies outside the range of C0, 0 .. 100 mm/(°C day)"},
      {"[snow_model]", "C0", "-3", "[snow_model] C0: -3 lies outside the range of C0"},
      {"[snow_model]", "ALBsnow_min", "-0.5", "-0.5 lies outside the range of ALBsnow_min, 0 .. 1"},
  };
  for (const auto& c : cases) {
    console.str("");
    UseControlFile("[s]\n" + c.word + "  the value\n0 next\n");
    ASSERT_TRUE(object->FindSection("[s]", true));
    double v = 0;
    object->ReadValue(v, "value ");
    const int code = test::ThrownCode([&] { object->CheckReadValue(c.where, c.key, v); });
    EXPECT_EQ(code, c.why.empty() ? 0 : 17) << c.word;
    if (c.why.empty()) continue;
    EXPECT_NE(console.str().find("error in control file, "), std::string::npos) << console.str();
    EXPECT_NE(console.str().find(c.why), std::string::npos) << console.str();
    EXPECT_NE(console.str().find("(control file " + dir.File("run.ctl") + ", line 2)"), std::string::npos)
        << console.str();
  }
  // Parameter grids find their range by name, a layer number standing for k.
  EXPECT_EQ(std::string(GridRange("gw_k_x_2")->key), "gw_k_x_k");
  EXPECT_EQ(GridRange("aquifer_thickness_12")->highest, 10000.0);
  EXPECT_EQ(std::string(GridRange("river_depth")->key), "river_depth");
  EXPECT_EQ(GridRange("gw_boundary_fix_h_1"), nullptr);
  EXPECT_EQ(GridRange("gw_k_x_"), nullptr);
}

TEST_F(ModelObjectTest, RunStatistics) {
  object->ResetStatistics(-9999);
  // Values close to nodata are skipped too: -9998.5 is not counted and -9997 is, which leaves a
  // weight of 1.
  for (double v : {-9999.0, -9998.5, -9997.0}) object->AddToStatistics(v, 1);
  double w, mn, mx, sum, mean, sd;
  object->GetStatistics(w, mn, mx, sum, mean, sd);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(mn, -9997);
  // The reset has to clear the extremes as well, or -9997 would remain the minimum of the values
  // that follow.
  object->ResetStatistics(-9999);
  object->AddToStatistics(1, 1);
  object->AddToStatistics(3, 1);
  object->GetStatistics(w, mn, mx, sum, mean, sd);
  // Two values of weight 1 give a mean but no standard deviation, so nodata is returned for it.
  EXPECT_EQ(sd, -9999);
  EXPECT_EQ(mean, 2);
  // Reading the statistics does not end the accumulation: 5 joins 1 and 3, the squared deviations
  // 4 + 0 + 4 = 8 are divided by 2, and the root of 4 is 2.
  object->AddToStatistics(5, 1);
  object->GetStatistics(w, mn, mx, sum, mean, sd);
  EXPECT_DOUBLE_EQ(sd, 2.0);  // sample standard deviation of 1, 3, 5
  EXPECT_EQ(mn, 1);
  EXPECT_EQ(mx, 5);
}

TEST_F(ModelObjectTest, EndDateKeysAndInterpolation) {
  object->SetEndDate(2000, 12, 31, 24);
  // The keys equal year * 93000 + month * 7750 + day * 250 + hour: 186000000 + 93000 + 7750 + 24 =
  // 186100774. Hour 24 of a day sorts before hour 0 of the next, which has a key of its own. Keys
  // serve for comparing; their differences are not hours.
  EXPECT_EQ(object->endDateKey, 186100774);
  EXPECT_LT(object->endDateKey, DateKey(2001, 1, 1, 0));
  EXPECT_EQ(DateKey(2001, 1, 1, 0), 186101000);
  EXPECT_EQ(DateKey(2000, 1, 31, 24), 186015524);
  EXPECT_LT(DateKey(2000, 1, 31, 24), DateKey(2000, 2, 1, 0));
  // The first two arguments bound the position, the next two the values, and the last is the
  // position: halfway from 0 to 10 gives 10 between 0 and 20, and 15 between 10 and 20.
  EXPECT_EQ(modelobject::Interpolate(0, 10, 0, 20, 5), 10);
  EXPECT_EQ(modelobject::Interpolate(0, 10, 10, 20, 5), 15);
}

TEST_F(ModelObjectTest, GridTableRegistrationAndWriteCodes) {
  GridMatrix g = object->matrix(1, 3, 1, 4, 3);
  // Several entries share the one grid g, and indices start at 1, since FindGrid uses 0 for not
  // found.
  for (int i = 1; i <= 3; ++i)
    object->RegisterGrid(i, "f" + std::to_string(i), g, nullptr, 1, "g" + std::to_string(i), 0, 1, 3);
  EXPECT_EQ(table.FirstFreeIndex(), 4);
  // The last digit of 1213 becomes outputMode 3. The other three together switch on period
  // statistics, the maximum and vegetation statistics, but not the minimum, and accumulator grids
  // are allocated to match.
  object->RegisterGrid(4, "x.asc", g, nullptr, 1, "x", 1213, 1, 3);
  const GridTableEntry& e = table[4];
  EXPECT_EQ(e.outputMode, 3);
  EXPECT_EQ(e.periodStatistics, 1);
  EXPECT_EQ(e.writeMin, 0);
  EXPECT_EQ(e.writeMax, 1);
  EXPECT_EQ(e.vegetationStatistics, 1);
  EXPECT_NE(e.sumGrid, nullptr);
  EXPECT_EQ(e.minGrid, nullptr);
  EXPECT_NE(e.maxGrid, nullptr);
  EXPECT_NE(e.vegetationGrid, nullptr);
  // Re-registration keeps the output name.
  object->RegisterGrid(4, "y.asc", g, nullptr, 1, "y", 0, 1, 3);
  EXPECT_EQ(table[4].writeName, "x.asc");
  EXPECT_EQ(table[4].fileName, "y.asc");
  // The search uses the new name, so the name and the file name were replaced while the output
  // name stayed.
  EXPECT_EQ(object->FindGrid("y"), 4);
  EXPECT_EQ(table[4].sumGrid, nullptr);  // the old accumulators went with the old write code
  // A stack entry hides what follows it from FindGrid unless grid-less entries are accepted.
  object->RegisterGrid(5, "s", nullptr, nullptr, 2, "stack", 0, 1, 3);
  object->RegisterGrid(6, "r", g, nullptr, 1, "river_links", 0, 1, 3);
  EXPECT_EQ(object->FindGrid("river_links"), 0);
  EXPECT_EQ(object->FindGrid("river_links", true), 6);
  // RequireGrid gets past the grid-less entry 5, as FindGrid does with its second argument true.
  EXPECT_EQ(object->RequireGrid("river_links"), 6);
  EXPECT_EQ(object->RequireOneOfThreeGrids("a", "b", "g2"), 2);
  // The order of the arguments decides, not the table index: g3 is named before g2 and wins with
  // index 3.
  EXPECT_EQ(object->RequireOneOfFourGrids("a", "g3", "g2", "d"), 3);
  EXPECT_EQ(test::ThrownCode([&] { object->RequireGrid("missing"); }), 33);
  EXPECT_NE(console.str().find("missing not found in memory,\nThese data are needed within test_module"),
            std::string::npos);
  EXPECT_EQ(test::ThrownCode([&] { object->RequireOneOfThreeGrids("a", "b", "c"); }), 33);
  EXPECT_NE(console.str().find("Wether a, b or c \nwhere found in memory,"), std::string::npos);
  object->ReleaseGrid(4);
  // Releasing an entry twice, or an index beyond the table, has no effect. The release leaves g
  // itself alone, which is registered again below and freed once at the end.
  object->ReleaseGrid(4);
  object->ReleaseGrid(1001);
  EXPECT_EQ(table[4].sumGrid, nullptr);
  // Released in the middle: the next registration fills the gap, never a live entry.
  EXPECT_EQ(object->RegisterGridAtFreeIndex("n", g, nullptr, 1, "new", 0, 1, 3), 4);
  // The next gap is 7: entry 5 has no grid but still counts as taken.
  EXPECT_EQ(object->RegisterGridAtFreeIndex("m", g, nullptr, 1, "next", 0, 1, 3), 7);
  EXPECT_EQ(table[6].name, "river_links");
  // The grid belongs to the test, not to the table, and is freed with the bounds it was allocated
  // with.
  object->FreeMatrix(g, 1, 3, 1, 4, 3);
}

TEST_F(ModelObjectTest, FullTableIsFatal) {
  // Null grids are enough to occupy indices 1 to 999, and a repeated name is accepted.
  for (int i = 1; i <= 999; ++i) object->RegisterGrid(i, "f", nullptr, nullptr, 1, "g", 0, 1, 3);
  // When no index is free the result is 1000, one past the last usable index, which
  // RegisterGridAtFreeIndex turns into fatal code 12.
  EXPECT_EQ(table.FirstFreeIndex(), 1000);
  EXPECT_EQ(test::ThrownCode([&] { object->RegisterGridAtFreeIndex("f", nullptr, nullptr, 1, "h", 0, 1, 3); }), 12);
  EXPECT_NE(console.str().find("no free grid in memory,(max. 1000)!"), std::string::npos);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

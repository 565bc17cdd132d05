// The abstraction element: its text, the amounts of its modes, its series and output table.
#include "routing/al_class.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "framework/diagnostics_log.h"
#include "support/test_files.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

class AbstractionTest : public testing::Test {
 protected:
  void SetUp() override {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    outputDir = dir.Path().string() + "/";
    discharge.assign(1, std::vector<double>(5, 0.0));
  }

  // An element of a 100 km2 routing with hourly steps read from `text` ("AL <number> ...").
  std::unique_ptr<AL_class> Read(const std::string& text, RoutingDate start = {2020, 1, 1, 0}) {
    auto e = std::make_unique<AL_class>();
    e->InitElement(log.get(), nullptr, 0, 100.0, 1.0, 60.0, &outputDir);
    std::size_t position = text.find("AL") + 2;
    int number = 0;
    std::istringstream(text.substr(position)) >> number;
    position = text.find_first_of("0123456789", position);
    position = text.find_first_not_of("0123456789", position);
    e->ReadElement(number, text, position, start);
    return e;
  }

  template <typename F>
  static int CodeOf(F&& f) {
    try {
      f();
    } catch (int code) {
      return code;
    }
    return 0;
  }

  ScratchDir dir{"abstraction"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  std::string outputDir;
  FlowArray discharge;
};

TEST_F(AbstractionTest, ThreeParameterRuleKeepsTheMinimumFlow) {
  auto e = Read("AL 1 (modus = intern 2 0.5 3 mm)");
  EXPECT_EQ(e->mode, AL_class::kIntern);
  struct Case {
    double available, expected;
  };
  for (const Case& c : {Case{6, 2}, Case{2.5, 0.25}, Case{1, 0}, Case{20, 3}}) {
    double taken = 0;
    EXPECT_DOUBLE_EQ(e->AbstractionOfStep(discharge, taken, c.available, {2020, 1, 1, 1}), c.expected) << c.available;
    EXPECT_DOUBLE_EQ(taken, c.expected);
  }
  // A second element sees what the first took: its fraction applies to the whole discharge
  // above the minimum, its limit to the rest. 6 mm: the first takes 2, the second
  // min(2, 4 - 2) = 2; 4.5 mm: 1.25, then min(1.25, 3.25 - 2) = 1.25; 3 mm: 0.5, then 0.5.
  for (const Case& c : {Case{6, 2}, Case{4.5, 1.25}, Case{3, 0.5}}) {
    double taken = 0;
    e->AbstractionOfStep(discharge, taken, c.available, {2020, 1, 1, 1});
    EXPECT_DOUBLE_EQ(e->AbstractionOfStep(discharge, taken, c.available, {2020, 1, 1, 1}), c.expected);
    EXPECT_GE(c.available - taken, 2.0 - 1e-12);
  }
  // A second element with a larger fraction: its own share of the discharge above the minimum
  // would leave less than the minimum after the first one's, so it takes only what is left
  // above the minimum. 6 mm: 2, then min(0.8 * 4, 4 - 2) = 2; 3.5 mm: 0.75, then 2.75 - 2.
  auto f = Read("AL 2 (modus = intern 2 0.8 10 mm)");
  for (const Case& c : {Case{6, 2}, Case{3.5, 0.75}}) {
    double taken = 0;
    e->AbstractionOfStep(discharge, taken, c.available, {2020, 1, 1, 1});
    EXPECT_DOUBLE_EQ(f->AbstractionOfStep(discharge, taken, c.available, {2020, 1, 1, 1}), c.expected) << c.available;
    EXPECT_NEAR(c.available - taken, 2.0, 1e-12);
  }
}

TEST_F(AbstractionTest, UnitWordSelectsCubicMetresPerSecond) {
  // 1 m3/s over 100 km2 in 60 minutes is 0.036 mm.
  for (const char* unit : {"m3/s)", "m^3/s", "m3s"}) {
    auto e = Read(std::string("AL 2 (modus = extern al2.txt 1 0.5 2 ") + unit);
    EXPECT_NEAR(e->minimumFlow, 0.036, 1e-12) << unit;
    EXPECT_NEAR(e->maximumAbstraction, 0.072, 1e-12) << unit;
    EXPECT_EQ(e->outputFileName, outputDir + "al2.txt");
  }
  auto mm = Read("AL 2 (modus = intern 1 0.5 2 mm)");
  EXPECT_DOUBLE_EQ(mm->minimumFlow, 1.0);
}

TEST_F(AbstractionTest, BadElementsAreRejected) {
  struct Case {
    const char* text;
    int code;
    const char* message;
  };
  for (const Case& c : {Case{"AL 4 (modus = internal 1 1 1 mm)", 44,
                             "the modus \"internal\" is not supported for "
                             "abstraction 4"},
                        Case{"AL 4 (modus = intern 1 x 1 mm)", 44, "abstraction 4"},
                        Case{"AL 4 (modus = from_file input_file = missing.txt column = 0 output = a.txt)", 37,
                             "missing.txt for abstraction 4"}}) {
    console.str("");
    EXPECT_EQ(CodeOf([&] { Read(c.text); }), c.code) << c.text;
    EXPECT_NE(console.str().find(c.message), std::string::npos) << console.str();
  }
}

TEST_F(AbstractionTest, SeriesFromFileTreatsMissingAndNegativeValuesAsNothing) {
  WriteFile(dir.File("series.txt"),
            "abstraction series\nYY MM DD HH Q\n2019 12 31 23 7\n2020 1 1 0 1\n2020 1 1 1 -9999\n"
            "2020 1 1 2 -3\n2020 1 1 3 2\n");
  const std::string text =
      "AL 3 (modus = from_file input_file = " + dir.File("series.txt") + " column = 0 output = al3.txt)";
  auto e = Read(text);
  EXPECT_EQ(e->mode, AL_class::kFromFile);
  struct Case {
    RoutingDate date;
    double expected;  // 1 m3/s = 0.036 mm
  };
  for (const Case& c : {Case{{}, 0.036}, Case{{2020, 1, 1, 0}, 0.036}, Case{{2020, 1, 1, 1}, 0},
                        Case{{2020, 1, 1, 2}, 0}, Case{{2020, 1, 1, 3}, 0.072}, Case{{2020, 1, 1, 4}, 0.072}}) {
    double taken = 0.5;
    EXPECT_NEAR(e->AbstractionOfStep(discharge, taken, 10.0, c.date), c.expected, 1e-12) << c.date.hour;
    EXPECT_NEAR(taken, 0.5 + c.expected, 1e-12);
  }
  double taken = 9.99;  // no more than what is left
  EXPECT_NEAR(e->AbstractionOfStep(discharge, taken, 10.0, {2020, 1, 1, 5}), 0.01, 1e-12);

  console.str("");
  EXPECT_EQ(CodeOf([&] { Read(text, {2020, 1, 3, 0}); }), 38);
  EXPECT_NE(console.str().find("starting date 3.1.2020, 0. h in "), std::string::npos) << console.str();
}

// One row per step: a row missing, repeated or out of order would shift every later amount, so
// the row whose date is not the step's stops the run naming the line.
TEST_F(AbstractionTest, SeriesRowsOutOfStepAreRefused) {
  const struct {
    const char* what;
    const char* rows;
    int line;
  } cases[] = {
      {"a row missing", "2020 1 1 0 1\n2020 1 1 1 1\n2020 1 1 3 1\n2020 1 1 4 1\n", 5},
      {"a row repeated", "2020 1 1 0 1\n2020 1 1 1 1\n2020 1 1 1 1\n2020 1 1 2 1\n", 5},
      {"two rows swapped", "2020 1 1 0 1\n2020 1 1 1 1\n2020 1 1 3 1\n2020 1 1 2 1\n", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir.File("gaps.txt"), std::string("abstraction series\nYY MM DD HH Q\n") + c.rows);
    auto e = Read("AL 3 (modus = from_file input_file = " + dir.File("gaps.txt") + " column = 0 output = al3.txt)");
    console.str("");
    const int code = CodeOf([&] {
      for (int h = 0; h <= 3; ++h) {
        double taken = 0;
        e->AbstractionOfStep(discharge, taken, 10.0, {2020, 1, 1, h});
      }
    });
    EXPECT_EQ(code, 38);
    EXPECT_NE(console.str().find(dir.File("gaps.txt") + " at line " + std::to_string(c.line)), std::string::npos)
        << console.str();
  }
}

TEST_F(AbstractionTest, OutputTableRowsAreAppendedWhenFlushed) {
  auto e = Read("AL 5 (modus = extern al5.txt 0 1 100 mm)");
  const std::string header = "YY\tMM\tDD\tHH\tm^3/s\n";
  EXPECT_EQ(ReadFile(dir.File("al5.txt")), header + "abstraction_5\n" + header);
  e->BufferOutputRow(2020, 1, 2, 3, {0.5});
  e->BufferOutputRow(2020, 1, 2, 4, {1.25});
  e->FlushOutput(0);  // a flag of 0 writes nothing
  EXPECT_EQ(e->rowCount, 2u);
  e->FlushOutput(1);
  EXPECT_EQ(ReadFile(dir.File("al5.txt")),
            header + "abstraction_5\n" + header + "2020\t 1\t 2\t 3\t0.5\n2020\t 1\t 2\t 4\t1.25\n");
  EXPECT_EQ(e->rowCount, 0u);

  auto internal = Read("AL 6 (modus = intern 0 1 100 mm)");
  internal->BufferOutputRow(2020, 1, 2, 3, {0.5});
  EXPECT_EQ(internal->rowCount, 0u);
}

TEST_F(AbstractionTest, OutputPathPrefix) {
  struct Case {
    const char* directory;
    const char* name;
    const char* expected;
  };
  for (const Case& c :
       {Case{"out/", "a.txt", "out/a.txt"}, Case{"out/", "/abs/a.txt", "/abs/a.txt"},
        Case{"out/", "~/a.txt", "~/a.txt"}, Case{"out/", "sub/a.txt", "out/sub/a.txt"}, Case{"", "a.txt", "a.txt"}}) {
    std::string name = c.name;
    AL_class::PrefixOutputPath(c.directory, name);
    EXPECT_EQ(name, c.expected);
  }
}

TEST_F(AbstractionTest, DischargeIndexedRule) {
  auto e = Read("AL 7 (modus = extern_with_rule al7.txt)");
  std::istringstream control(
      "[abstraction_rule_abstraction_7]\n3 1 182\n1 0 0\n2 1 3\n4 2 5\nTargetCap = 2.5 -1\n[next]\n");
  e->ReadRuleSection(control);
  ASSERT_EQ(e->rule.tableDayCount, 2);
  const double toMm = 0.036;  // per m3/s
  struct Case {
    RoutingDate date;
    double Q, expected;  // Q and the rule's value in m3/s
  };
  for (const Case& c : {Case{{2020, 1, 1, 1}, 1.0, 0}, Case{{2020, 1, 1, 1}, 0.5, 0}, Case{{2020, 1, 1, 1}, 3.0, 1.5},
                        Case{{2020, 6, 30, 1}, 3.0, 4.0},  // day 182 of the leap year: column 2
                        Case{{2020, 4, 1, 1}, 9.0, 5.0},   // above the table: last value of column 2, unblended
                        Case{{2020, 1, 1, 1}, 9.0, 2.0}}) {
    EXPECT_NEAR(e->RuleAbstraction(discharge, c.date, c.Q), c.expected * toMm, 1e-12) << c.Q;
  }
  // The amount of the step is limited by the available discharge.
  double taken = 0;
  EXPECT_NEAR(e->AbstractionOfStep(discharge, taken, 9.0 * toMm, {2020, 1, 1, 1}), 2.0 * toMm, 1e-12);
  EXPECT_NEAR(e->AbstractionOfStep(discharge, taken, 2.0 * toMm, {2020, 1, 1, 1}), 0.0, 1e-12);

  // Connected to a description with a channel: with 1 m3/s upstream the cap 2.5 leaves 1.5; a
  // column without cap (-1) leaves nothing.
  e->SetConnection(2, 3, 100.0, 1.0);
  discharge[0][3] = toMm;
  EXPECT_NEAR(e->RuleAbstraction(discharge, {2020, 1, 1, 1}, 9.0), 1.5 * toMm, 1e-9);
  EXPECT_NEAR(e->RuleAbstraction(discharge, {2020, 7, 1, 1}, 9.0), 0.0, 1e-12);
}

TEST_F(AbstractionTest, RuleModesNeedTheirSection) {
  auto e = Read("AL 8 (modus = intern_with_rule)");
  std::istringstream control("[abstraction_rule_abstraction_9]\n1\n0 0\n");
  EXPECT_EQ(CodeOf([&] { e->ReadRuleSection(control); }), kRuleSectionCode);
  EXPECT_NE(console.str().find("section [abstraction_rule_abstraction_8] not found"), std::string::npos);
  auto plain = Read("AL 9 (modus = intern 0 1 1 mm)");
  EXPECT_EQ(CodeOf([&] { plain->ReadRuleSection(control); }), 0);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

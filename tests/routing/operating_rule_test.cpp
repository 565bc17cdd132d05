// Operating-rule tables and the reservoir release rule, worked on plain inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>

#include "framework/diagnostics_log.h"
#include "routing/al_class.h"
#include "routing/operating_rule_table.h"
#include "routing/reservoir_operating_rule.h"
#include "support/test_files.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

class OperatingRuleTest : public testing::Test {
 protected:
  void SetUp() override {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
  }

  // The code thrown by `f`, 0 when it returns.
  template <typename F>
  static int CodeOf(F&& f) {
    try {
      f();
    } catch (int code) {
      return code;
    }
    return 0;
  }

  OperatingRuleTable ReadTable(const std::string& text, const std::string& name = "[rule_1]") {
    std::istringstream in(text);
    OperatingRuleTable::FindSection(in, name, *log);
    std::string head;
    std::getline(in, head);
    OperatingRuleTable t;
    t.Read(in, head, name, *log);
    return t;
  }

  ReservoirOperatingRule ReadReservoir(const std::string& text, int code = 5) {
    std::istringstream in(text);
    ReservoirOperatingRule r;
    r.ReadSection(in, code, *log);
    return r;
  }

  // A release table R = c * V (one column), active every day.
  static ReservoirOperatingRule Linear(double c, double dTmin) {
    ReservoirOperatingRule r;
    std::istringstream in("[x]\n2\n0 0\n1e12 " + std::to_string(c * 1e12) + "\n");
    DiagnosticsLog quiet("/dev/null", 0);
    std::string head;
    std::getline(in, head);
    std::getline(in, head);
    r.table.Read(in, head, "[x]", quiet);
    r.dTmin = dTmin;
    return r;
  }

  ScratchDir dir{"operating_rule"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
};

const char* kThreeDays =
    "[other]\n1\n"
    "[rule_1]\n"
    "3 1 182 365\n"
    "0 0 0 0\n"
    "10 10 20 30\n"
    "20 40 80 120\n"
    "TargetCap = 50 60 70\n"
    "WeekDays = 12345 67 1234567\n"
    "start_hour = 6 0 0\n"
    "stop_hour = 18 24\n"
    "\n"
    "[next]\n";

TEST_F(OperatingRuleTest, ReadsTableKeysAndBlendsBetweenTableDays) {
  const OperatingRuleTable t = ReadTable(kThreeDays);
  ASSERT_EQ(t.pointCount, 3);
  ASSERT_EQ(t.tableDayCount, 3);
  EXPECT_EQ(t.tableDays[3], 365);
  EXPECT_DOUBLE_EQ(t.targetCap[2], 60);
  EXPECT_EQ(t.weekDays[2], 67);
  EXPECT_EQ(t.stopHours[2], 24);
  EXPECT_EQ(t.stopHours[3], -1);  // a short key line leaves the rest at -1
  EXPECT_DOUBLE_EQ(t.slopeTables[1][1], 1.0);
  EXPECT_DOUBLE_EQ(t.slopeTables[3][2], 9.0);
  EXPECT_DOUBLE_EQ(t.slopeTables[3][3], 0.0);

  struct Case {
    int year, month, day;
    double expected;  // value at index 10
  };
  // Day 91 (1 April): 90/181 of column 2 and 91/181 of column 1; day 300 (27 October): 118/183
  // of column 3 and 65/183 of column 2; day 1 and days before the first table day: column 1.
  // A leap year counts its own days: 29 February is day 60, 1 March day 61 (60/181 of column 2)
  // and 31 December day 366, one day past the last column (weight 184/183).
  for (const Case& c : {Case{2021, 4, 1, 90.0 / 181 * 20 + 91.0 / 181 * 10},
                        Case{2021, 10, 27, 118.0 / 183 * 30 + 65.0 / 183 * 20}, Case{2021, 1, 1, 10.0},
                        Case{2021, 7, 1, 20.0}, Case{2021, 12, 31, 30.0}, Case{2021, 3, 1, 10.0 + 59.0 / 181 * 10},
                        Case{2020, 2, 29, 10.0 + 59.0 / 181 * 10}, Case{2020, 3, 1, 10.0 + 60.0 / 181 * 10},
                        Case{2020, 4, 1, 10.0 + 91.0 / 181 * 10}, Case{2020, 12, 31, 30.0 + 1.0 / 183 * 10}}) {
    const auto b = t.Blend(c.year, c.month, c.day);
    EXPECT_NEAR(t.Lookup(10.0 + 1e-12, b), c.expected, 1e-9) << c.day << "." << c.month << "." << c.year;
  }
  EXPECT_DOUBLE_EQ(t.Lookup(0.0, t.Blend(2021, 5, 5)), 0.0);  // at the first index point: nothing
  EXPECT_DOUBLE_EQ(t.Lookup(15.0, t.Blend(2021, 1, 1)), 25.0);
}

TEST_F(OperatingRuleTest, HeadLineWithRowCountOnlyIsOneColumnForTheYear) {
  for (const char* head : {"2", "2 180"}) {
    const OperatingRuleTable t = ReadTable(std::string("[rule_1]\n") + head + "\n0 0\n10 5\n");
    EXPECT_EQ(t.tableDayCount, 1);
    EXPECT_EQ(t.tableDays[1], 1);
    EXPECT_DOUBLE_EQ(t.Lookup(4.0, t.Blend(2021, 8, 15)), 2.0);
  }
}

TEST_F(OperatingRuleTest, FlowIndexedTableIsReadInReverse) {
  // Index column: amounts; value column: volumes. Volume 150 lies halfway between 100 and 200.
  const OperatingRuleTable t = ReadTable("[rule_1]\n3\n0 0\n2 100\n6 200\nTableIndex = Flow\n");
  EXPECT_TRUE(t.flowIndexed);
  EXPECT_DOUBLE_EQ(t.Lookup(150.0, t.Blend(2021, 3, 3)), 4.0);
  EXPECT_DOUBLE_EQ(t.Lookup(0.0, t.Blend(2021, 3, 3)), 0.0);
}

TEST_F(OperatingRuleTest, MalformedSectionsAreRejectedNamingTheSection) {
  struct Case {
    const char* text;
    int code;
  };
  for (const Case& c : {Case{"[rule_1]\n2 1 200\n0 0 0\n10 5\n", kRuleSectionCode},  // row without its last value
                        Case{"[rule_1]\n0\n", kRuleSectionCode},                     // no rows
                        Case{"[rule_1]\nrows\n", kRuleSectionCode},                  // no row count
                        Case{"[rule_1]\n3\n0 0\n1 1\n", kRuleSectionCode},           // a row missing
                        Case{"[rule_2]\n1\n0 0\n", kRuleSectionCode},                // no section
                        // a decimal comma, whose whole part a stream read would take
                        Case{"[rule_1]\n2 1 200\n0 0 0\n10 5 7,5\n", kRuleSectionCode},
                        Case{"[rule_1]\n2 1 200\n0 0 0\n10 5 7\nTargetCap = 60 1,5\n", kRuleSectionCode},
                        Case{"[rule_1]\n2 1 200\n0 0 0\n10 5 7\nstart_hour = 6 7.5\n", kRuleSectionCode}}) {
    console.str("");
    EXPECT_EQ(CodeOf([&] { ReadTable(c.text); }), c.code) << c.text;
    EXPECT_NE(console.str().find("[rule_1]"), std::string::npos) << console.str();
  }
}

// The look-up walks the rows as a rising index (the amounts of every day column when read in
// reverse): rows that fall would take the amount of the wrong row.
TEST_F(OperatingRuleTest, RowsThatDoNotRiseAreRejected) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"[rule_1]\n3\n0 0\n10 5\n5 8\n", "[rule_1]: row 3: the index value 5 is below the row before (10)"},
      {"[rule_1]\n3 1 200\n0 0 0\n2 100 50\n6 200 40\nTableIndex = Flow\n",
       "[rule_1]: row 3: the value of day column 2 (TableIndex = Flow) 40 is below the row before (50)"},
  };
  for (const auto& c : cases) {
    console.str("");
    EXPECT_EQ(CodeOf([&] { ReadTable(c.text); }), kRuleSectionCode) << c.text;
    EXPECT_NE(console.str().find(c.message), std::string::npos) << console.str();
  }
  // Equal rows are a step, not a fall.
  EXPECT_EQ(CodeOf([&] { ReadTable("[rule_1]\n3\n0 0\n10 5\n10 8\n"); }), 0) << console.str();
}

TEST_F(OperatingRuleTest, WeekDaysComeFromTheCalendarDateWithHourZeroOnThePreviousDay) {
  struct Case {
    int year, month, day, hour, weekDay;
  };
  for (const Case& c : {Case{2024, 1, 1, 12, 1}, Case{2024, 1, 1, 0, 7}, Case{2024, 1, 1, 1, 1}, Case{2000, 3, 1, 0, 2},
                        Case{2000, 3, 1, 24, 3}, Case{1900, 1, 1, 6, 1}, Case{2026, 12, 13, 5, 7}})
    EXPECT_EQ(OperatingRuleTable::WeekDay(c.year, c.month, c.day, c.hour), c.weekDay)
        << c.year << "-" << c.month << "-" << c.day << " " << c.hour;
}

TEST_F(OperatingRuleTest, ActivityByWeekDayAndHour) {
  const OperatingRuleTable t = ReadTable(kThreeDays);
  EXPECT_TRUE(t.Active(1, 3, 6, false));
  EXPECT_TRUE(t.Active(1, 5, 18, false));
  EXPECT_FALSE(t.Active(1, 5, 19, false));
  EXPECT_FALSE(t.Active(1, 6, 12, false));  // Saturday not listed
  EXPECT_TRUE(t.Active(2, 7, 24, false));
  EXPECT_FALSE(t.Active(3, 2, 0, false));  // stop hour left at -1

  OperatingRuleTable plain = ReadTable("[rule_1]\n1\n0 0\n");
  // Without WeekDays: a reservoir table is always active, a timed abstraction rule never.
  EXPECT_TRUE(plain.Active(1, 1, 12, true));
  EXPECT_FALSE(plain.Active(1, 1, 12, false));
}

TEST_F(OperatingRuleTest, HydraulicConnectionBlockOnOneOrSeveralLines) {
  const std::string spread =
      "[abstraction_rule_reservoir_5]\n0\nHydraulicConnection {\n  ChannelWidth = 10;\n"
      "TargetReservoir = 7.9 ; RoughnessCoeff = 30\nChannelBottom=400.5; ChannelLength = 2000\n}\n";
  const std::string oneLine =
      "[abstraction_rule_reservoir_5]\n-1\nHydraulicConnection { RoughnessCoeff = 30; ChannelLength = 2000; "
      "ChannelBottom=400.5; TargetReservoir = 7; ChannelWidth = 10 }\n[next]\n";
  for (const std::string& text : {spread, oneLine}) {
    const ReservoirOperatingRule r = ReadReservoir(text);
    EXPECT_TRUE(r.hasHydraulicConnection);
    EXPECT_EQ(r.targetReservoir, 7);
    EXPECT_DOUBLE_EQ(r.channelWidth, 10);
    EXPECT_DOUBLE_EQ(r.channelBottom, 400.5);
    EXPECT_DOUBLE_EQ(r.channelLength, 2000);
    EXPECT_DOUBLE_EQ(r.roughnessCoeff, 30);
  }
  struct Case {
    std::string text;
    int code;
  };
  for (const Case& c :
       {Case{"[abstraction_rule_reservoir_5]\n0\nHydraulicConnection { TargetReservoir = 7; ChannelWidth = 10; "
             "ChannelBottom = 1; ChannelLength = 100 }\n",
             kHydraulicConnectionCode},
        Case{"[abstraction_rule_reservoir_5]\n0\n1 2\n", kRuleSectionCode},  // neither table nor connection
        Case{"[abstraction_rule_reservoir_6]\n1\n0 0\n", kRuleSectionCode}}) {
    console.str("");
    EXPECT_EQ(CodeOf([&] { ReadReservoir(c.text); }), c.code) << c.text;
    EXPECT_NE(console.str().find("5"), std::string::npos);
  }
  const ReservoirOperatingRule r = ReadReservoir(oneLine);
  EXPECT_EQ(CodeOf([&] { r.RequireTarget(true, 5, *log); }), 0);
  EXPECT_EQ(CodeOf([&] { r.RequireTarget(false, 5, *log); }), kHydraulicConnectionCode);
  EXPECT_NE(console.str().find("[abstraction_rule_reservoir_5]"), std::string::npos);
}

TEST_F(OperatingRuleTest, ReleaseAskingMoreThanTheContentReleasesTheContent) {
  ReservoirOperatingRule r = ReadReservoir("[abstraction_rule_reservoir_5]\n2\n0 500\n1e9 500\n");
  r.dTmin = 3600;  // one sub-step of an hourly step
  ReservoirRuleInputs in;
  in.content = 36000;  // m3: 10 m3/s for one hour
  in.dt = 60;
  in.date = {2024, 5, 6, 12};
  in.lakeModelOn = true;
  EXPECT_DOUBLE_EQ(r.Apply(in, {}, nullptr), in.content / (in.dt * 60));
  // The released water leaves 0: a second call on the rest releases nothing.
  in.content = 0;
  EXPECT_DOUBLE_EQ(r.Apply(in, {}, nullptr), 0.0);
}

TEST_F(OperatingRuleTest, SubStepsOfDTminAndADTminLongerThanTheStep) {
  // R = c * V drained in N sub-steps: V0 (1 - (1 - c dTmin)^N) / step seconds, with N = 1440.
  ReservoirOperatingRule r = Linear(1e-5, 60);
  ReservoirRuleInputs in;
  in.content = 1000;
  in.dt = 1440;
  in.date = {2024, 5, 6, 12};
  in.lakeModelOn = true;
  EXPECT_NEAR(r.Apply(in, {}, nullptr), 0.006697181256103192, 1e-15);

  AL_class from;
  from.mode = AL_class::kInternWithRuleFromReservoir;
  from.transfer = 5;
  ReservoirOperatingRule late = Linear(1e-5, 86401);
  EXPECT_DOUBLE_EQ(late.Apply(in, {&from}, nullptr), 0.0);
  EXPECT_DOUBLE_EQ(from.transfer, 0.0);
}

TEST_F(OperatingRuleTest, AbstractionFromTheReservoirBooksAtMostTenPercentOfTheSubStepVolume) {
  ReservoirOperatingRule r = ReadReservoir("[abstraction_rule_reservoir_5]\n1\n0 0\n");
  r.dTmin = 3600;
  AL_class from;
  from.mode = AL_class::kInternWithRuleFromReservoir;
  from.timeStep = 60;
  std::istringstream rule(
      "[abstraction_rule_abstraction_1]\n2\n0 100\n1e9 100\nWeekDays = 1234567\nstart_hour = 0\nstop_hour = 24\n");
  from.log = log.get();
  from.number = 1;
  from.ReadRuleSection(rule);
  ReservoirRuleInputs in;
  in.content = 50000;
  in.dt = 60;
  in.date = {2024, 5, 6, 12};
  in.lakeModelOn = true;
  for (double avg : {0.0, 1.0}) {
    r.useRunningAvg = avg;
    EXPECT_DOUBLE_EQ(r.Apply(in, {&from}, nullptr), 0.0);
    EXPECT_DOUBLE_EQ(from.transfer, 0.1 * in.content / 3600) << avg;
  }
  // Asking little: the rule's amount, 100 m3/s below 10 % of a large volume.
  in.content = 5e9;
  r.Apply(in, {&from}, nullptr);
  EXPECT_DOUBLE_EQ(from.transfer, 100.0);
  // In a spin-up step the timed rule takes nothing.
  in.date = {};
  r.Apply(in, {&from}, nullptr);
  EXPECT_DOUBLE_EQ(from.transfer, 0.0);
}

TEST_F(OperatingRuleTest, AboveTheTableTheReleaseIsExtrapolatedOnAnyDay) {
  // Active only on Mondays 6..18 h; 6 May 2024 is a Monday, 7 May a Tuesday.
  ReservoirOperatingRule r = ReadReservoir(
      "[abstraction_rule_reservoir_5]\n2\n0 0\n100000 10\nWeekDays = 1\nstart_hour = 6\nstop_hour = 18\n");
  r.dTmin = 60;
  ReservoirRuleInputs in;
  in.dt = 1;  // one sub-step
  in.lakeModelOn = true;
  in.content = 50000;
  in.date = {2024, 5, 6, 12};
  EXPECT_DOUBLE_EQ(r.Apply(in, {}, nullptr), 5.0);
  in.date = {2024, 5, 7, 12};
  EXPECT_DOUBLE_EQ(r.Apply(in, {}, nullptr), 0.0);  // inactive inside the table
  in.content = 120000;                              // above: 10 + 1e-4 * 20000, also when inactive
  EXPECT_DOUBLE_EQ(r.Apply(in, {}, nullptr), 12.0);
  in.content = 118200;  // V1 = 120000 with the inflow
  in.inflow = 30;
  in.levelOfVolume = [](double V) { return V / 100000; };
  in.overflowLevel = 1.0;  // level 1.2 is not more than 0.5 m above
  EXPECT_DOUBLE_EQ(r.Apply(in, {}, nullptr), 12.0);
  in.overflowLevel = 0.6;
  EXPECT_DOUBLE_EQ(r.Apply(in, {}, nullptr), 30.0);
  // Without a lake the last row is the capacity: the rule's release there, or a larger inflow.
  in.lakeModelOn = false;
  in.inflow = 3;
  EXPECT_DOUBLE_EQ(r.Apply(in, {}, nullptr), 10 + 1e-4 * (118200 + 3 * 60 - 100000));
  in.inflow = 30;
  EXPECT_DOUBLE_EQ(r.Apply(in, {}, nullptr), 30.0);
}

// A reservoir without a lake, filled to just below its last row (2e7 m3, 22 m3/s) as a flood
// leaves it, hour by hour: the flood of 299 m3/s passes, but once the inflow falls to 5 m3/s
// the rule's 22 m3/s draws it down, instead of passing the small inflow while it stays full.
TEST_F(OperatingRuleTest, AFullReservoirWithoutLakeSpillsItsInflowAndFollowsItsRuleBelow) {
  ReservoirOperatingRule r =
      ReadReservoir("[abstraction_rule_reservoir_1]\n4\n0 0\n1000000 0\n2000000 1.157\n20000000 22.0\n", 1);
  r.dTmin = 60;
  ReservoirRuleInputs in;
  in.dt = 60;
  in.lakeModelOn = false;
  in.date = {2021, 2, 3, 12};
  double V = 2e7 - 100;
  for (int hour = 1; hour <= 12; ++hour) {
    in.inflow = hour <= 2 ? 299.0 : 5.0;
    in.content = V;
    const double release = r.Apply(in, {}, nullptr);
    V += (in.inflow - release) * 3600;
    if (hour <= 2) {
      EXPECT_NEAR(release, 299.0, 1e-9) << hour;
    } else if (hour == 3) {
      EXPECT_NEAR(release, 22.0, 0.05) << hour;  // the volume falls within the hour
    } else {
      EXPECT_GT(release, 21.0) << hour;
    }
    EXPECT_LE(V, 2e7) << hour;
  }
  EXPECT_LT(V, 2e7 - 9 * 16 * 3600);  // ten hours of about 17 m3/s more out than in
}

TEST_F(OperatingRuleTest, RunningAverageOfTheStartVolumes) {
  ReservoirOperatingRule r = Linear(1e-6, 3600);
  ReservoirRuleInputs in;
  in.dt = 60;
  in.date = {2024, 5, 6, 12};
  in.lakeModelOn = true;
  r.useRunningAvg = 2;  // the last two hourly volumes
  struct Case {
    double content, expected;
  };
  for (const Case& c : {Case{1000, 1e-3}, Case{3000, 2e-3}, Case{5000, 4e-3}}) {
    in.content = c.content;
    EXPECT_NEAR(r.Apply(in, {}, nullptr), c.expected, 1e-15) << c.content;
  }
  EXPECT_EQ(r.volumeHistory.size(), 2u);
  r.useRunningAvg = 1;  // no average
  EXPECT_NEAR(r.Apply(in, {}, nullptr), 5e-3, 1e-15);
}

TEST_F(OperatingRuleTest, HydraulicConnectionFollowsManningStrickler) {
  // k = 30, width 10 m, depth 2 m, slope 0.001: 30 * 20 * (20/14)^(2/3) * sqrt(0.001).
  EXPECT_NEAR(ReservoirOperatingRule::ChannelFlow(30, 10, 2, 0.001), 24.06684847786913, 1e-10);
  ReservoirOperatingRule r;
  r.hasHydraulicConnection = true;
  r.roughnessCoeff = 30;
  r.channelWidth = 10;
  r.channelBottom = 100;
  r.channelLength = 1000;
  r.dTmin = 60;
  ReservoirRuleInputs in;
  in.dt = 1;  // one sub-step; no area: the levels stay fixed
  in.content = 1e9;
  in.date = {2024, 5, 6, 12};
  struct Case {
    double level, target, expected;
  };
  for (const Case& c : {Case{102, 101, ReservoirOperatingRule::ChannelFlow(30, 10, 2, 0.001)},
                        Case{101, 102, -ReservoirOperatingRule::ChannelFlow(30, 10, 2, 0.001)},
                        Case{102, 99, ReservoirOperatingRule::ChannelFlow(30, 10, 2, 0.002)},
                        Case{99, 102, -ReservoirOperatingRule::ChannelFlow(30, 10, 2, 0.002)}, Case{101.5, 101.5, 0},
                        Case{100, 99, 0}}) {
    in.lakeLevel = c.level;
    in.targetLevel = c.target;
    EXPECT_NEAR(r.Apply(in, {}, nullptr), c.expected, 1e-12) << c.level << " " << c.target;
  }
  // An outflow that would drop the level below the channel bottom stops at the bottom.
  r.dTmin = 86400;
  in.dt = 1440;
  in.lakeLevel = 100.001;
  in.targetLevel = 0;
  in.area = 100;
  in.content = 1e6;
  EXPECT_NEAR(r.Apply(in, {}, nullptr), 0.001 * 100 / 86400, 1e-15);
  EXPECT_TRUE(r.volumeHistory.empty());
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

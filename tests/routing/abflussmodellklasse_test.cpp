/*
 * Builds abflussmodellklasse models from control-file text and checks what the set-up derives from
 * it: element counts, tributary-to-target links, area fractions, observed-discharge windows and
 * the links to borrowed arrays. The fixture's Head, Network and Tail supply pieces of the text,
 * Build returns 0 or an error code, and messages land in console. The faulty inputs change one
 * piece of a text that otherwise builds, so the code and message point at that piece. Where a test
 * builds repeatedly, the model is reset before the next Build.
 */
#include "routing/abflussmodellklasse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "abfluss_fixture.h"
#include "framework/diagnostics_log.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::AbflussTest;
using test::kChannel;

// The search advances by one character after a hit, so "aaaa" holds "aa" at offsets 0, 1 and 2. It
// also matches inside words: "TOTAL" counts as one "AL", which is why a stray comment in a network
// section can be taken for an abstraction.
TEST_F(AbflussTest, CountOccurrencesCountsOverlaps) {
  struct Case {
    const char* text;
    const char* pattern;
    int count;
  };
  const Case cases[] = {{"OL 1 OL 2", "OL", 2}, {"aaaa", "aa", 3}, {"TOTAL", "AL", 1},
                        {"", "OL", 0},          {"3&4&5", "&", 2}, {"SUMTRIB", "OL", 0}};
  for (const Case& c : cases) EXPECT_EQ(abflussmodellklasse::CountOccurrences(c.text, c.pattern), c.count) << c.text;
}

TEST_F(AbflussTest, BuildsTheNetwork) {
  test::WriteFile(dir.File("observed.txt"), "date Q1 Q2\n2000 1 1 0 1 10\n2000 1 1 1 2 20\n2000 1 1 2 3 30\n");
  std::string text = Head() + Network() + Tail();
  // The 12 characters of "observed.txt" give way to the full path in the scratch directory,
  // because the bare name would not be found from the working directory.
  text.replace(text.find("observed.txt"), 12, dir.File("observed.txt"));
  ASSERT_EQ(Build(text), 0) << console.str();
  const abflussmodellklasse& m = *model;
  EXPECT_EQ(m.routingCount, 2);
  EXPECT_EQ(m.olTotal, 2);
  EXPECT_EQ(m.sumtribTotal, 1);
  EXPECT_EQ(m.ampersandTotal, 1);
  EXPECT_EQ(m.zlTotal, 1);
  // Entry 0 is unused since sub-basin codes start at 1. The two OL lines name 1 and 2, and the
  // SUMTRIB adds 3 and 4: 2 OL + 1 SUMTRIB + 1 ampersand gives the 4 tributaries reported on the
  // console.
  EXPECT_EQ(m.network.tributaries, (std::vector<int>{0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0}));
  // Indexed by sub-basin code: 1 and 2 drain to 3, 3 and 4 drain to 5, and the outlet 5 has target
  // 0.
  EXPECT_EQ(m.network.target, (std::vector<int>{0, 3, 3, 5, 5, 0}));
  // Only codes that are the TG of a routing description get a number here: 3 belongs to
  // description 1 and 5 to description 2.
  EXPECT_EQ(m.network.routingOf, (std::vector<int>{0, 0, 0, 1, 0, 2}));
  EXPECT_EQ(m.observedColumn, (std::vector<int>{0, 1, 0, 2, 0, 0}));
  // Area fractions of whole routings: 3 holds 1, 2 and 3; 5 holds all.
  EXPECT_NEAR(m.abfrel.areaFraction[3], 0.6, 1e-12);
  EXPECT_NEAR(m.abfrel.areaFraction[5], 1.0, 1e-12);
  // The first entry counts the codes joined after the leading one, so {1, 4} means that one
  // further sub-basin, 4, shares the channel of 3.
  EXPECT_EQ(m.routings[2]->memberLists[1], (std::vector<int>{1, 4}));
  EXPECT_EQ(m.routings[2]->inflowConstants[1], 2.5);
  EXPECT_EQ(m.unitFlag, 1);
  EXPECT_EQ(m.subIntervals, 4);
  EXPECT_EQ(m.tracerQueue[0].size(), 7u);  // sub-basins + inflows + 1
  for (const char* f : {"wq_table.001", "wq_table.002", "wq_table.003", "wq_tabZL.001"})
    EXPECT_TRUE(std::filesystem::exists(f)) << f;
  // The observed window starts at the model date: rows 0..10 hold the row of 1 o'clock.
  EXPECT_EQ(m.observedColumnCount, 2);
  // Row 10 still holds the table's second row (2 and 20); the third row (3 and 30) starts at index
  // 11.
  EXPECT_EQ(m.observedWindow[10][2], 20.0);
  EXPECT_EQ(m.observedWindow[0][1], 2.0);
  EXPECT_EQ(m.observedWindow[11][1], 3.0);
  // Rows 12..20 lie past the end of the table and repeat its last row.
  EXPECT_EQ(m.pastEndCount, 9);
  EXPECT_EQ(m.observedWindow[20][2], 30.0);
  EXPECT_NE(console.str().find("number tributaries  total      (OL)  : 4"), std::string::npos);
  EXPECT_EQ(console.str().find("Basin "), std::string::npos);  // both areas agree with the zones

  // Borrowed arrays: the runoff array sizes the shared discharge arrays, the river records
  // learn their routing and channel.
  FlowArray runoff(1, std::vector<double>(6, 0.0));
  // The model keeps the pointer itself, so runoff has to outlive its use by the model. Its six
  // entries are the unused index 0 and sub-basins 1 to 5.
  model->SetDischargeSource(&runoff);
  EXPECT_EQ(model->dischargeSource, &runoff);
  EXPECT_EQ(model->outletDischarge[0].size(), 9u);  // sub-basins + inflows + abstractions + 3
  model->InitializeRouting();
  // Address equality matters here: the routing must work on the model's own array, as a copy would
  // hide its results from the other routings.
  EXPECT_EQ(model->routings[1]->outletDischarge, &model->outletDischarge);
  std::vector<SubbasinRiverRecord> records(6);
  model->SetRiverRecords(records.data());
  // Expected values by sub-basin code. Sub-basins 3 and 4 are joined by SUMTRIB and so both get
  // element 1 of routing 2, while the outlet 5 flows into no channel and keeps 0 for both.
  const int routingOf[] = {0, 1, 1, 2, 2, 0}, elementOf[] = {0, 1, 2, 1, 1, 0};
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(records[i].routingIndex, routingOf[i]) << i;
    EXPECT_EQ(records[i].elementIndex, elementOf[i]) << i;
  }
  EXPECT_EQ(records[4].area, 100.0);
}

// With blanks around the ampersand only the leading code 3 is linked to 5; sub-basin 4 keeps
// target 0 and the member count is 0. The ampersand is still counted, because that count looks at
// the text and not at the joined codes. The unresolved observed.txt is reported, yet the build
// returns 0.
TEST_F(AbflussTest, SumtribJoinsOnlyWithoutBlanks) {
  const std::string spaced = "TG 5 (AE=500, AErel=1.0)\nSUMTRIB 3 & 4 " + kChannel + "\n";
  ASSERT_EQ(Build(Head() + spaced + Tail()), 0) << console.str();
  EXPECT_EQ(model->network.target, (std::vector<int>{0, 0, 0, 5, 0, 0}));
  EXPECT_EQ(model->routings[1]->memberLists[1], (std::vector<int>{0}));
  EXPECT_EQ(model->ampersandTotal, 1);
  EXPECT_NE(console.str().find("error opening observed.txt"), std::string::npos);
}

// The highest permitted inflow number is the number of ZL lines, here 3. Repeated numbers pass, as
// in 1, 1, 3, whereas 4 exceeds the count and 0 lies below the first valid number; both end with
// code 42.
TEST_F(AbflussTest, InflowNumbersAreCheckedAgainstTheSection) {
  auto zl = [](int a, int b, int c) {
    std::string t = "TG 5 (AE=500, AErel=1.0)\n";
    for (int k : {a, b, c}) t += "ZL " + std::to_string(k) + " (mode = intern) " + kChannel + "\n";
    return t;
  };
  EXPECT_EQ(Build(Head() + zl(1, 1, 3) + Tail()), 0) << console.str();
  model.reset();
  EXPECT_EQ(Build(Head() + zl(1, 2, 4) + Tail()), 42);
  EXPECT_NE(console.str().find("there is/are only 3 inflow(s) for the entire basin,\n but the codes ranges from 1 to "
                               "at least 4!"),
            std::string::npos);
  model.reset();
  EXPECT_EQ(Build(Head() + zl(0, 1, 2) + Tail()), 42);
}

// Codes group the faults: 41 for the network's structure, 42 for an inflow mode, 40 for text
// length, 17 for the area factor and 44 for an abstraction. The cycle case lets 5 drain to 3 and 3
// to 5. The last entry fails because the "AL" inside "TOTAL" is read as an abstraction without a
// number.
TEST_F(AbflussTest, FaultyNetworksEndWithTheirCode) {
  struct Case {
    std::string description;
    int code;
    std::string message;
  };
  const std::string tg3 = "TG 3 (AE=300, AErel=1.0)\n", tg5 = "TG 5 (AE=500, AErel=1.0)\n";
  std::string longDescription = tg5;
  // Each line has 2306 characters and stays under the 2400 limit, but twelve of them make 27672
  // and pass the 24000 limit, so the description check is the one that fires.
  for (int k = 0; k < 12; ++k) longDescription += "ZL 1 " + std::string(2300, ' ') + "\n";
  const Case cases[] = {
      {tg3 + "OL 5 " + kChannel + "\n" + tg5 + "OL 3 " + kChannel + "\n", 41, "closes a cycle"},
      {tg3 + "OL 9 " + kChannel + "\n", 41, "there cant be a tributary with code 9 for no subbasin"},
      {tg3 + "OL 3 " + kChannel + "\n", 41, "is equal to subbasin code!"},
      {tg3 + "OL 1 " + kChannel + "\n" + tg5 + "OL 1 " + kChannel + "\n", 41, "subbasin 1 is a tributary twice"},
      {tg5 + "OL 3 " + kChannel + "\n" + tg3 + "OL 1 " + kChannel + "\n", 41,
       "routing description 1 (TG 5) must come after routing description 2 (TG 3)"},
      {tg3 + "OL 1 " + kChannel + "\n" + tg3 + "OL 2 " + kChannel + "\n", 41, "is the routing sub-basin (TG) of"},
      {"TG 9 (AE=1, AErel=1)\nOL 1 " + kChannel + "\n", 41, "there is no subbasin with code 9"},
      {tg5 + "SUMTRIB 1&2&3&4&1&2&3&4&1&2&3 " + kChannel + "\n", 41, "more than 9 codes are joined"},
      {tg5 + "ZL 1 (mode = pumped) " + kChannel + "\n", 42, "the modus \"pumped\" is not supported for inflow 1"},
      {tg5 + "OL 1 " + std::string(2400, 'x') + "\n", 40, "string is too long (max. 2400 chars)"},
      {longDescription, 40, "routing description 1 is too long (max. 24000 chars)"},
      {"TG 5 (AE=500, AErel=0)\nOL 1 " + kChannel + "\n", 17, "relative-area factor of TG must be above 0"},
      {tg5 + "OL 1 " + kChannel + "\n# TOTAL of the basin\n", 44, "no abstraction number after \"AL\""},
  };
  for (const Case& c : cases) {
    // Clearing the console keeps a message of an earlier case from satisfying the search for this
    // one.
    console.str("");
    EXPECT_EQ(Build(Head() + c.description + Tail()), c.code) << c.description.substr(0, 120);
    EXPECT_NE(console.str().find(c.message), std::string::npos) << c.message << "\n" << console.str();
    model.reset();
  }
  // The last line of the section without a following line.
  EXPECT_EQ(Build(Head() + "TG 5 (AE=500, AErel=1)\nOL 1 " + kChannel), 38);
}

// The first line needs four values, with the first above 0 and below the second, and the third
// above 0; three different violations share one message. The descriptors start with a count,
// followed by that many pairs of sub-basin code and column number.
TEST_F(AbflussTest, HeadLinesAreChecked) {
  struct Case {
    std::string head;
    std::string descriptors;
    std::string message;
  };
  const Case cases[] = {
      {"1 1000 3", "0\n", "not found in control file"},
      {"0 1000 3 4", "0\n", "needs min. specific discharge > 0"},
      {"10 5 3 4", "0\n", "needs min. specific discharge > 0"},
      {"1 1000 0 4", "0\n", "needs min. specific discharge > 0"},
      {"1 1000 3 4", "1\n9 1\n", "there is no subbasin with code 9"},
      {"1 1000 3 4", "1\n1 -2\n", "error reading a column number"},
      {"1 1000 3 4", "1\nx 1\n", "error reading a subbasin index"},
      // Whole words: 4.5 sub-intervals were 4, a column "2x" column 2.
      {"1 1000 3 4.5", "0\n", "not found in control file: \"4.5\" is not a whole number (control file "},
      {"1 1000 3 4", "1\n1 2x\n", "error reading a column number for column indexing in routing model: \"2x\""},
  };
  for (const Case& c : cases) {
    console.str("");
    // Network() is the one that builds without error elsewhere, so code 17 can only stem from the
    // head lines.
    EXPECT_EQ(Build(Head(c.head, c.descriptors) + Network() + Tail()), 17) << c.head;
    EXPECT_NE(console.str().find(c.message), std::string::npos) << c.message << "\n" << console.str();
    model.reset();
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

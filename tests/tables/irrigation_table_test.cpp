// Irrigation types: reading the table, expanding schedule rules into dated events, and the
// check and replacement of the codes of the "irrigation_codes" grid.
#include "tables/irrigation_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>

#include "app/defaultini.h"
#include "app/setup_fixture.h"
#include "support/test_files.h"
#include "support/thrown_code.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// A common year: February has 28 days.
constexpr std::int64_t kCommonYear = 2001;

struct Event {
  std::int64_t month, day;
  double amount;
  // Months and days must match exactly, but amounts may differ by less than 1e-12 mm, because the
  // amounts between the first and the last are calculated. A rule from 6 mm to 9 mm over 21 days
  // in steps of 7 must give 7 and 8 for the two events between.
  bool operator==(const Event& o) const {
    return month == o.month && day == o.day && std::abs(amount - o.amount) < 1e-12;
  }
};

// Lets a failed comparison print an event in readable form, such as 5/11:20 for 20 mm on 11 May.
std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << e.month << "/" << e.day << ":" << e.amount;
}

// Copies the events of an entry out of its three parallel arrays, which count from 1, so each must
// hold at least tabcnt + 1 elements. With tabcnt 0 the loop does not run and the arrays may be
// empty, as they are for an entry of method 3.
std::vector<Event> Events(const IrrigationTableEntry& e) {
  std::vector<Event> events;
  for (int k = 1; k <= e.tabcnt; ++k) events.push_back({e.months[k], e.days[k], e.amounts[k]});
  return events;
}

// Gives each test its own directory, log and captured console text. The member order matters:
// members die in reverse order, so the log goes before the console stream whose address it was
// given and before the directory that holds its file.
class IrrigationTableTest : public testing::Test {
 protected:
  void SetUp() override {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
  }
  // Looks for a part of the text in all that was logged since the console was last emptied. A test
  // that loops over cases must therefore clear the console first, or a message of an earlier case
  // could satisfy the check.
  bool Logged(const std::string& text) const { return console.str().find(text) != std::string::npos; }

  test::ScratchDir dir{"irrigation_table"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
};

// Amounts run linearly with the days from the first to the last: 10 mm to 40 mm over the 30 days
// from 1 to 31 May is 10 mm more at each 10-day step. The form with "times" repeats a single
// amount.
TEST_F(IrrigationTableTest, ScheduleRulesBecomeDatedEvents) {
  const struct {
    std::string rules;
    std::vector<Event> events;
    // The one year sets the month lengths for the whole schedule, also for the part after 31
    // December. Sixty days after 31 December is 1 March with 2001 (31 + 28 + 1) but 29 February
    // with 2020.
    std::int64_t year = kCommonYear;  // whose months the calendar counts
  } cases[] = {
      {"starting from 5 1 with 10 mm to 5 31 with 40 mm every 10 day",
       {{5, 1, 10}, {5, 11, 20}, {5, 21, 30}, {5, 31, 40}}},
      // the next step would be 4 February, past the end: one event, with the last amount
      {"starting from 1 25 with 5 mm to 2 3 with 5 mm every 10 day", {{1, 25, 5}}},
      {"starting from 1 25 with 4 mm to 2 3 with 6 mm every 10 day", {{1, 25, 6}}},
      {"starting from 12 20 with 8 mm 3 times every 7 days", {{12, 20, 8}, {12, 27, 8}, {1, 3, 8}}},
      // steps of more than a month carry over whole months
      {"starting from 1 15 with 2 mm 3 times every 45 days", {{1, 15, 2}, {3, 1, 2}, {4, 15, 2}}},
      {"starting from 11 1 with 2 mm 2 times every 100 days", {{11, 1, 2}, {2, 9, 2}}},
      // an end date earlier in the year than the start lies in the next year
      {"starting from 12 20 with 6 mm to 1 10 with 9 mm every 7 day",
       {{12, 20, 6}, {12, 27, 7}, {1, 3, 8}, {1, 10, 9}}},
      // clamped dates: 31 April is 30 April, month 13 is December
      {"starting from 4 31 with 1 mm 1 times every 1 days", {{4, 30, 1}}},
      {"starting from 13 40 with 1 mm to 13 31 with 3 mm every 30 day", {{12, 31, 3}}},
      // two rules on one line number their events on
      {"starting from 6 1 with 3 mm 2 times every 5 days; starting from 7 1 with 4 mm 2 times every 2 days",
       {{6, 1, 3}, {6, 6, 3}, {7, 1, 4}, {7, 3, 4}}},
      // a leap year's February has its 29th day
      {"starting from 2 20 with 1 mm 2 times every 10 days", {{2, 20, 1}, {3, 2, 1}}},
      {"starting from 2 20 with 1 mm 2 times every 10 days", {{2, 20, 1}, {3, 1, 1}}, 2020},
      {"starting from 2 29 with 1 mm to 3 1 with 2 mm every 1 day", {{2, 28, 1}, {3, 1, 2}}},
      {"starting from 2 29 with 1 mm to 3 1 with 2 mm every 1 day", {{2, 29, 1}, {3, 1, 2}}, 2020},
      {"starting from 12 31 with 1 mm to 3 1 with 1 mm every 60 day", {{12, 31, 1}, {3, 1, 1}}},
      {"starting from 12 31 with 1 mm to 3 1 with 1 mm every 60 day", {{12, 31, 1}, {2, 29, 1}}, 2020},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules + " in " + std::to_string(c.year));
    // Needs a fresh entry for each case, since a further rule numbers its events on after those
    // already there.
    IrrigationTableEntry e;
    // An assertion rather than an expectation: after a throw the entry may be half filled, and
    // comparing its events would only hide the logged reason.
    ASSERT_EQ(test::ThrownCode([&] { ExpandIrrigationRules(c.rules, 1, c.year, e, *log); }), 0) << console.str();
    EXPECT_EQ(Events(e), c.events);
    EXPECT_EQ(e.tabcnt, static_cast<int>(c.events.size()));
  }
}

TEST_F(IrrigationTableTest, RulesThatCannotBeParsed) {
  // The common beginning of the message for a rule of the wrong form. The 3 in it is the type
  // number that the loop below passes in, so the cases also check that the message names the right
  // type.
  const std::string format = "irrigation description for irrigation type 3 is wrong there are 4 possible ways";
  const struct {
    std::string rules;
    std::string message;
  } cases[] = {
      {"", format},
      {"from 5 1 with 10 mm to 5 31 with 40 mm every 10 day", format},
      {"starting from 5 1 with 10 mm every 10 day", format},
      {"starting from 5 with 10 mm 3 times every 10 day", format},
      {"starting from 5 1 10 mm 3 times every 10 day", format},
      {"starting from 5 1 with 10 mm to 5 with 40 mm every 10 day", format},
      {"starting from 5 1 with 10 mm 3 times each 10 day", format},
      // the keyword stands before "with": found by the first test, not after the amount
      {"starting from 5 1 to 5 31 with 10 mm every 10 day", "none of the keywords \"to\" or \"times\""},
      // a step or a repeat counter of 0 or less would never end or mean nothing
      {"starting from 5 1 with 10 mm to 5 31 with 40 mm every 0 day",
       "irrigation type 3: the step \"every 0\" must be at least one day"},
      {"starting from 5 1 with 10 mm 3 times every -2 days", "the step \"every -2\" must be at least one day"},
      {"starting from 5 1 with 10 mm 0 times every 2 days", "the repeat counter \"0 times\" must be at least 1"},
      // numbers are whole words: neither 10 mm nor every 1 day
      {"starting from 5 1 with 10,5 mm 3 times every 2 days",
       "irrigation type 3: \"10,5\" holds a decimal comma: write a decimal point"},
      {"starting from 5 1 with 10 mm to 5 31 with 40 mm every 1.5 day", format},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    console.str("");
    IrrigationTableEntry e;
    // All these failures throw the same code, 29, so only the logged text tells which rule was
    // broken.
    EXPECT_EQ(test::ThrownCode([&] { ExpandIrrigationRules(c.rules, 3, kCommonYear, e, *log); }), 29);
    EXPECT_TRUE(Logged(c.message)) << console.str();
  }
}

TEST_F(IrrigationTableTest, EntriesOfAllFourMethods) {
  // The entries are laid out unevenly on purpose: leading blanks, double blanks and the events of
  // the first entry spread over three lines. Fields are separated by any white space, so a line
  // end does not end an entry.
  std::istringstream in(
      "  4 ploughed_field 1 2  30 5 3\n"
      "   5 1 12.5  5 15 10\n  6 1 7\n"
      "9 meadow_with_a_very_long_name_that_goes_on_and_on_past_fifty_characters 2 1 40 10 "
      "starting from 5 1 with 10 mm to 5 31 with 40 mm every 10 day\n"
      "12 demand 3 0 50 20\n"
      "13 ratio 4 1 0.7\n");
  std::vector<IrrigationTableEntry> table;
  ASSERT_EQ(test::ThrownCode([&] { table = ReadIrrigationEntries(in, 4, kCommonYear, *log); }), 0) << console.str();
  // Four entries give five elements, because the types count from 1. Element 0 is extra and here
  // carries the code of the first entry, 4.
  ASSERT_EQ(table.size(), 5u);
  EXPECT_EQ(table[0].code, 4);
  const IrrigationTableEntry& e1 = table[1];
  EXPECT_EQ(e1.code, 4);
  EXPECT_EQ(e1.name, "ploughed_field");
  EXPECT_EQ(e1.method, 1);
  EXPECT_EQ(e1.origin, 2);
  EXPECT_EQ(e1.psi_dry, 30.0);
  EXPECT_EQ(e1.psi_wet, 5.0);
  EXPECT_EQ(Events(e1), (std::vector<Event>{{5, 1, 12.5}, {5, 15, 10}, {6, 1, 7}}));
  const IrrigationTableEntry& e2 = table[2];
  // Only the first 50 characters of the name are kept, but the whole word must be consumed.
  // Otherwise its rest would be read as the method, the next field.
  EXPECT_EQ(e2.name, "meadow_with_a_very_long_name_that_goes_on_and_on_p");
  EXPECT_EQ(e2.name.size(), 50u);
  // Method 2 gets its count from the rule instead of the text: 1, 11, 21 and 31 May, the last with
  // the full 40 mm.
  EXPECT_EQ(e2.tabcnt, 4);
  EXPECT_EQ(e2.amounts[4], 40.0);
  const IrrigationTableEntry& e3 = table[3];
  EXPECT_EQ(e3.method, 3);
  EXPECT_EQ(e3.psi_dry, 50.0);
  EXPECT_EQ(e3.psi_wet, 20.0);
  // Method 3 has no dates, so the arrays stay empty, without even the unused element 0.
  EXPECT_EQ(e3.tabcnt, 0);
  EXPECT_TRUE(e3.months.empty());
  const IrrigationTableEntry& e4 = table[4];
  // The text of a method 4 entry gives only the ratio, 0.7. The two suctions checked next are
  // therefore not from the input, and a change of these values in the program shows up here.
  EXPECT_EQ(e4.minETRtoETP, 0.7);
  EXPECT_EQ(e4.psi_dry, 20.0);
  EXPECT_EQ(e4.psi_wet, 3.45);
}

TEST_F(IrrigationTableTest, EntryValuesThatCannotBeRead) {
  // Two kinds of message are told apart. Where a field cannot be read, the number cannot always
  // come from the text: the entry that begins with "one" is still reported as 1. Where a value is
  // read but out of range, the entry's own code is named, such as 3, 4 or 5, although it is the
  // first entry. A negative tabcnt counts as unreadable.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"1 a x 0 1 2\n", "for irrigation code 1: code, name, method, or origin could not be read correctly\n"},
      {"one a 1 0 1 2\n", "for irrigation code 1: code, name, method, or origin could not be read correctly"},
      {"1 a 4 0 much\n", "for irrigation code 1: min(ETR/ETP) could not be read correctly\n"},
      {"1 a 3 0 10\n", "for irrigation code 1: psi_dry or psi_wet could not be read correctly\n"},
      {"1 a 1 0 10 5 x\n", "for irrigation code 1: tabcnt could not be read correctly\n"},
      {"1 a 1 0 10 5 -1\n", "for irrigation code 1: tabcnt could not be read correctly\n"},
      {"1 a 1 0 10 5 2 5 1 10 5\n", "for irrigation code 1 month[2] or day[2] or amount[2] could not be read\n"},
      {"1 a 2 0 10 5\nstarting from 5 1 with 10 mm 3 times every 10 day\n",
       "irrigation description for irrigation type 1 is wrong"},
      // negative amounts would take water out of the soil
      {"3 a 1 0 10 5 2 5 1 10 6 1 -5\n",
       "[irrigation_table]: irrigation code 3: the amount[2] (-5 mm) must be finite and not negative\n"},
      {"4 a 2 0 10 5 starting from 5 1 with -10 mm 3 times every 10 day\n",
       "[irrigation_table]: irrigation code 4: the first amount (-10 mm) must be finite and not negative\n"},
      {"4 a 2 0 10 5 starting from 5 1 with 10 mm to 5 31 with -40 mm every 10 day\n",
       "[irrigation_table]: irrigation code 4: the last amount (-40 mm) must be finite and not negative\n"},
      // irrigation by demand starts and stops at suctions, which are never negative
      {"5 a 3 0 -20 5\n",
       "[irrigation_table]: irrigation code 5: the psi_dry (-20 m) must be finite and not negative\n"},
      {"5 a 3 0 20 -5\n",
       "[irrigation_table]: irrigation code 5: the psi_wet (-5 m) must be finite and not negative\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    console.str("");
    std::istringstream in(c.text);
    EXPECT_EQ(test::ThrownCode([&] { ReadIrrigationEntries(in, 1, kCommonYear, *log); }), 29);
    EXPECT_TRUE(Logged(c.message)) << console.str();
  }
}

TEST_F(IrrigationTableTest, ACountBeyondTheEntriesNamesTheSection) {
  // Two billion types announced, one written: no allocation for the count, and the entry says
  // where the table ends.
  std::istringstream in("1 a 4 0 0.5\n");
  // The single entry is valid, so the failure comes from looking for the second one, and the
  // message can say 1 of 2000000000.
  EXPECT_EQ(test::ThrownCode([&] { ReadIrrigationEntries(in, 2000000000, kCommonYear, *log); }), 29);
  EXPECT_TRUE(Logged("the section [irrigation_table] ends after 1 of 2000000000 irrigation types")) << console.str();
}

// --- the sections and the code check through the set-up object --------------------------------

class IrrigationSetupTest : public IrrigationTableTest {
 protected:
  // Runs before the members are destroyed, while the log and the grid table that the set-up object
  // points to still exist. The pointer is null if a test ends before Create has built the object.
  void TearDown() override {
    if (setup) setup->DeleteModule();
  }
  // Writes the text as the control file, builds the set-up object on it and opens the file, ready
  // for reading sections. It replaces an earlier object without calling DeleteModule, so the
  // caller must do that first. A failed assertion in here leaves only this method, not the test
  // that called it.
  void Create(const std::string& controlText) {
    test::WriteFile(dir.File("run.ctl"), controlText);
    int errorCode = 0;
    setup = std::make_unique<defaultini>(errorCode, log.get(), dir.File("run.ctl"), nullptr, 200, 2, &table);
    ASSERT_EQ(errorCode, 0);
    setup->OpenControlFile();
  }
  GridTable table;
  std::unique_ptr<defaultini> setup;
};

TEST_F(IrrigationSetupTest, SectionsAreReadFromVariantTwoOn) {
  const std::string text =
      "[irrigation]\n1  on\n[irrigation_table]\n2 types\n7 drip 3 0 60 30\n5 sprinkler 2 0 40 10 "
      "starting from 12 20 with 8 mm 3 times every 7 days\n";
  Create(text);
  // Both sections are present and the switch is on, yet the argument 1 must leave switch and table
  // untouched. The same object then reads them with the argument 2.
  setup->ReadIrrigationSections(1);
  EXPECT_EQ(setup->irrigationSwitch, 0);
  EXPECT_TRUE(setup->irrigationTable.empty());
  setup->ReadIrrigationSections(2);
  EXPECT_EQ(setup->irrigationSwitch, 1);
  ASSERT_EQ(setup->irrigationTable.size(), 3u);
  EXPECT_EQ(setup->irrigationTable[2].code, 5);
  EXPECT_EQ(Events(setup->irrigationTable[2]), (std::vector<Event>{{12, 20, 8}, {12, 27, 8}, {1, 3, 8}}));

  const struct {
    std::string text;
    int code;
    // The switch as it stands after the call, also after a throw. It is set before the table is
    // read, so a missing or unreadable table leaves it at 1, while an unreadable switch leaves the
    // 0 of the new object.
    int switchValue;
  } cases[] = {
      {"[irrigation]\n0\n", 0, 0},
      {"[irrigation]\noff\n[irrigation_table]\nbroken\n", 0, 0},  // no number: off
      // A switch that begins as a number is one whole number: "0.9" switched irrigation off.
      {"[irrigation]\n0.9\n", 17, 0},
      {"[irrigation]\n1x on\n[irrigation_table]\n1\n7 drip 3 0 60 30\n", 17, 0},
      {"[other]\n", 17, 0},
      {"[irrigation]\n1\n", 17, 1},
      {"[irrigation]\n1\n[irrigation_table]\nmany\n", 17, 1},
      {"[irrigation]\n1\n[irrigation_table]\n-2\n", 29, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The object of the previous case must be shut down here, because Create only replaces it.
    setup->DeleteModule();
    Create(c.text);
    EXPECT_EQ(test::ThrownCode([&] { setup->ReadIrrigationSections(2); }), c.code);
    EXPECT_EQ(setup->irrigationSwitch, c.switchValue);
  }
}

TEST_F(IrrigationSetupTest, GridCodesBecomeTableIndices) {
  Create("[irrigation]\n1\n[irrigation_table]\n3\n9 a 3 0 1 2\n4 b 3 0 1 2\n3 c 3 0 1 2\n");
  setup->ReadIrrigationSections(2);
  const double N = test::kNodata;
  // The control text describes no grid, so size and nodata value are set by hand before the grids
  // are made and registered.
  setup->nrows = 2;
  setup->ncols = 4;
  setup->nodata = N;
  setup->zoneGrid = test::MakeGrid(*setup, {{1, 1, 1, N}, {1, 1, 1, 1}});
  setup->RegisterGrid(1, "zones", setup->zoneGrid, nullptr, 1, "[zone_grid]", 0, 1, 2);
  // 0 and below are not tested; a nodata zone cell is not tested but replaced.
  GridMatrix codes = test::MakeGrid(*setup, {{9, 0, 4, 9}, {-3, 3, 3, 4}});
  // The check takes no grid as argument and works on what is registered. The file name and the
  // internal name given here both come back in the message about an unknown type.
  setup->RegisterGrid(2, "irrig.asc", codes, nullptr, 1, "irrigation_codes", 0, 1, 2);
  // With the argument 0 the grid is neither taken over nor changed. Had the 9s already become 1,
  // the next call would meet type 1, which the table does not have.
  setup->check_irrig_Codes(0);
  EXPECT_EQ(setup->irrigationCodeGrid, nullptr);
  setup->check_irrig_Codes(2);
  // The codes are replaced in place: the same matrix is taken over and its cells now hold table
  // indices.
  EXPECT_EQ(setup->irrigationCodeGrid, codes);
  // The table lists 9, 4 and 3 in this order, so 9 becomes 1, 4 becomes 2 and 3 stays 3. The cells
  // with 0 and -3 keep their values, and the 9 in the cell without a zone becomes 1 too.
  const double expected[2][4] = {{1, 0, 2, 1}, {-3, 3, 3, 2}};
  for (int r = 1; r <= 2; ++r) {
    for (int c = 1; c <= 4; ++c) EXPECT_EQ(codes[r][c], expected[r - 1][c - 1]) << r << "," << c;
  }
  EXPECT_TRUE(Logged("1.: checking codes in irrigation grid"));
  EXPECT_TRUE(Logged("2.:replacing codes in irrigation grid irrig.asc"));
  EXPECT_TRUE(Logged("9 replaced by 1 ..."));
  EXPECT_TRUE(Logged("4 replaced by 2 ..."));
  // Code 3 is also the third entry, so nothing changes and no replacement is reported.
  EXPECT_FALSE(Logged("3 replaced by 3"));

  // The grid holds indices after the first run, so real codes are written back before checking
  // again. The unknown 7 lies in a cell with a valid zone, since cells without one are not tested.
  const double withUnknown[2][4] = {{9, 0, 4, 9}, {-3, 7, 4, 4}};
  for (int r = 1; r <= 2; ++r) {
    for (int c = 1; c <= 4; ++c) codes[r][c] = withUnknown[r - 1][c - 1];
  }
  console.str("");
  EXPECT_EQ(test::ThrownCode([&] { setup->check_irrig_Codes(2); }), 31);
  EXPECT_TRUE(
      Logged("\n-----------------------------------------------------------------------\nirrigation "
             "type 7 in grid irrig.asc (irrigation_codes)\nis not present in the irrigation table in the "
             "control file \n-----------------------------------------------------------------------\n\n"))
      << console.str();
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

/*
 * Checks how a grid list is stepped through in time. Each test writes a small station-format file
 * to a scratch directory, lets the list read the header and find the start date, then steps from
 * record to record and compares name, date and open state. Bad records and an absent start date
 * must end in a thrown code plus a text in the captured log.
 */
#include "meteo/grid_list_file.h"

#include <gtest/gtest.h>

#include "framework/modelobject.h"
#include "meteo/meteo_file_fixture.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::CapturedLog;

// Lies after all records used here, so only the end of the list can stop the stepping.
constexpr std::int64_t kFarEnd = DateKey(2100, 1, 1, 0);

class GridListFileTest : public testing::Test {
 protected:
  // The file and the list must get the same k, since it shifts the name column. The header is read
  // before the start date is searched, and the altitude line carries the cell size, here 1000. On
  // return the start record is already current.
  std::unique_ptr<GridListFile> Open(const std::vector<std::string>& records, RecordDate start, int k = 0) {
    test::WriteFile(dir.File("list.txt"), test::StationFileText({1000}, {255000}, {-160000}, records, k));
    auto list = std::make_unique<GridListFile>(*log, dir.File("list.txt"), k);
    list->ReadHeader("precipitation");
    list->FindStartDate(start, "precipitation");
    return list;
  }

  test::ScratchDir dir{"grid_list_file"};
  // Declared after dir because its constructor puts the log file in that directory.
  CapturedLog log{dir};
};

TEST_F(GridListFileTest, ListedNamesOneStepAfterTheOther) {
  const std::string longName = "radar/" + std::string(3000, 'r') + ".gif";
  // With k = 1 the x fills the additional column. The name -9999 must come back as ordinary text.
  auto list = Open({"2000 1 1 0 x a.asc", "2000 1 1 1 x -9999", "2000 1 1 2 x " + longName, "2000 1 1 3 x d.asc"},
                   {2000, 1, 1, 0}, 1);
  EXPECT_EQ(list->CellSize(), 1000);
  EXPECT_EQ(list->OriginX(), 255000);
  EXPECT_EQ(list->OriginY(), -160000);
  EXPECT_EQ(list->currentName, "a.asc");
  EXPECT_FALSE(list->IsOpen());
  const std::int64_t end = DateKey(2000, 1, 1, 2);
  ASSERT_TRUE(list->NextGridName(end));
  EXPECT_EQ(list->currentName, "-9999");
  EXPECT_TRUE(list->IsOpen());  // stays open between steps
  ASSERT_TRUE(list->NextGridName(end));
  EXPECT_EQ(list->currentName, longName);
  EXPECT_EQ(list->date, (RecordDate{2000, 1, 1, 2}));
  // The record of hour 3 exists but lies past the end at hour 2, so the step fails, closes the
  // list and keeps the last name.
  EXPECT_FALSE(list->NextGridName(end));
  EXPECT_FALSE(list->IsOpen());
  EXPECT_EQ(list->currentName, longName);

  // After a rewind the next step yields the start record itself, whereas after Open it yields the
  // second one.
  list->Rewind({2000, 1, 1, 0});
  ASSERT_TRUE(list->NextGridName(kFarEnd));
  EXPECT_EQ(list->currentName, "a.asc");
  EXPECT_EQ(list->date.hour, 0);
  // A rewind while the list is open also goes back to the start record.
  ASSERT_TRUE(list->NextGridName(kFarEnd));
  ASSERT_TRUE(list->IsOpen());
  list->Rewind({2000, 1, 1, 0});
  ASSERT_TRUE(list->NextGridName(kFarEnd));
  EXPECT_EQ(list->currentName, "a.asc");
}

TEST_F(GridListFileTest, ListEndingBeforeTheEndDateEndsTheDataAndIsClosed) {
  // The two-digit year 99 has to match the start year 1999, and 2000 must count as later.
  auto list = Open({"99 12 31 23 a.asc", "2000 1 1 0 b.asc"}, {1999, 12, 31, 23});
  ASSERT_TRUE(list->NextGridName(kFarEnd));
  EXPECT_EQ(list->date, (RecordDate{2000, 1, 1, 0}));
  EXPECT_EQ(list->currentName, "b.asc");
  EXPECT_FALSE(list->NextGridName(kFarEnd));
  EXPECT_FALSE(list->IsOpen());
}

// Asking whether a further grid comes reads its record ahead: the current record stays, the
// next step gets the record read ahead, and the end of the list or the end date is known
// before the step that would read it.
TEST_F(GridListFileTest, AFurtherGridIsKnownBeforeItIsRead) {
  auto list = Open({"2000 1 1 0 a.asc", "2000 1 1 1 b.asc", "2000 1 1 2 c.asc"}, {2000, 1, 1, 0});
  ASSERT_TRUE(list->HasNextGridName(kFarEnd));
  // Asking twice must not skip a record: b.asc still comes next.
  ASSERT_TRUE(list->HasNextGridName(kFarEnd));
  EXPECT_EQ(list->currentName, "a.asc");
  EXPECT_EQ(list->date.hour, 0);
  ASSERT_TRUE(list->NextGridName(kFarEnd));
  EXPECT_EQ(list->currentName, "b.asc");
  ASSERT_TRUE(list->NextGridName(kFarEnd));  // without asking first
  EXPECT_EQ(list->currentName, "c.asc");
  EXPECT_FALSE(list->HasNextGridName(kFarEnd));
  EXPECT_FALSE(list->NextGridName(kFarEnd));
  EXPECT_EQ(list->currentName, "c.asc");
  // A rewind forgets the record read ahead.
  list->Rewind({2000, 1, 1, 0});
  ASSERT_TRUE(list->NextGridName(kFarEnd));
  ASSERT_TRUE(list->HasNextGridName(kFarEnd));
  list->Rewind({2000, 1, 1, 0});
  ASSERT_TRUE(list->NextGridName(kFarEnd));
  EXPECT_EQ(list->currentName, "a.asc");
  // b.asc at hour 1 exists, but the end date is hour 0.
  EXPECT_FALSE(list->HasNextGridName(DateKey(2000, 1, 1, 0)));
}

TEST_F(GridListFileTest, RecordsThatDoNotFitTheLayoutAreFatal) {
  const struct {
    const char* what;
    std::string record;
    std::string expected;
  } cases[] = {
      {"name missing", "2000 1 1 1", "line 7: the record holds 4 columns, too few for 5"},
      {"name with a blank", "2000 1 1 1 my grid.asc", "line 7: the record holds 6 columns, too many for 5"},
      {"date out of order", "1999 1 1 1 b.asc", "line 7: the date 1.1.1999 1 h does not follow"},
  };
  for (const auto& c : cases) {
    // Drops the previous case's messages, which could otherwise satisfy the checks below.
    log.Clear();
    const int code = test::ThrownCode([&] {
      auto list = Open({"2000 1 1 0 a.asc", c.record}, {2000, 1, 1, 0});
      list->NextGridName(kFarEnd);
    });
    EXPECT_EQ(code, 49) << c.what;
    EXPECT_TRUE(log.Contains("error in grid list file " + dir.File("list.txt"))) << c.what;
    EXPECT_TRUE(log.Contains(c.expected)) << c.what << "\n" << log.Text();
  }
  log.Clear();
  // The only record is hour 0, so the search for hour 5 reaches the end of the file.
  EXPECT_EQ(test::ThrownCode([&] { Open({"2000 1 1 0 a.asc"}, {2000, 1, 1, 5}); }), 51);
  EXPECT_TRUE(log.Contains("file " + dir.File("list.txt") + " dosnt contain date 1.1.2000, hour 5(feof)!"));
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

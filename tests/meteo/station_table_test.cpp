/*
 * Checks how StationTable reads a text file with a header of five lines followed by dated records
 * of one value per station. The calls build on each other: ReadHeader fixes the number of
 * stations, FindStartDate looks for the start record, AllocateBlock provides the block, and after
 * that NextRecord steps, HasNextRecord asks ahead and Rewind returns to the start. The tests look
 * at date, values and uniform of the current record; the station arrays are indexed from 1, with
 * element 0 as filler. Failures are expected as thrown codes together with matching text in the
 * log.
 */
#include "meteo/station_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "framework/modelobject.h"
#include "meteo/meteo_file_fixture.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::CapturedLog;
using test::Record;
using test::StationFileText;

// Station i is element i - 1 here but element i in the table.
const std::vector<double> kAltitude{400, 800, 1200};
const std::vector<double> kX{1000, 2000, 3000};
const std::vector<double> kY{5000, 6000, 7000};
constexpr std::int64_t kFarEnd = DateKey(2100, 1, 1, 0);

class StationTableTest : public testing::Test {
 protected:
  std::string Write(const std::string& text, const std::string& name = "stations.txt") {
    test::WriteFile(dir.File(name), text);
    return dir.File(name);
  }
  // Header, start search and block of a file of the three test stations.
  std::unique_ptr<StationTable> Open(const std::vector<std::string>& records, RecordDate start, int k = 0,
                                     double nodata = 9999) {
    // k goes in twice: the file gets that many additional columns and the table has to skip as
    // many. Different numbers would shift the station columns.
    auto table = std::make_unique<StationTable>(*log, Write(StationFileText(kAltitude, kX, kY, records, k)), k, nodata);
    table->ReadHeader("temperature");
    table->FindStartDate(start, "temperature");
    table->AllocateBlock();
    return table;
  }

  test::ScratchDir dir{"station_table"};
  CapturedLog log{dir};
};

// The figures equal 2097152 bytes divided by 8 * (stations + 5), rounded down: 50 stations take
// 440 bytes a record, giving 4766, and 3 take 64, giving exactly 32768. With 262143 stations a
// record needs 2097184 bytes, more than the block size, and the capacity is held at 1 so that a
// record still fits.
TEST(StationTableCapacity, TwoMebibytesOfRecordsPerBlock) {
  const struct {
    int stations;
    int capacity;
  } cases[] = {{50, 4766}, {1, 43690}, {0, 52428}, {3, 32768}, {262143, 1}, {1000000, 1}};
  for (const auto& c : cases) EXPECT_EQ(StationTable::BlockCapacity(c.stations), c.capacity) << c.stations;
}

TEST_F(StationTableTest, HeaderGivesStationsAfterTheDateAndAdditionalColumns) {
  // Built without Open, because a file without records has no start date to find.
  StationTable table(*log, Write(StationFileText(kAltitude, kX, kY, {}, 2)), 2, 9999);
  table.ReadHeader("temperature");
  ASSERT_EQ(table.stationCount, 3);
  EXPECT_EQ(table.altitude, (std::vector<double>{0, 400, 800, 1200}));
  EXPECT_EQ(table.x, (std::vector<double>{0, 1000, 2000, 3000}));
  EXPECT_EQ(table.y, (std::vector<double>{0, 5000, 6000, 7000}));
  // Until a record is read the values are missing, marked by -nodata - 1 = -10000; the filler
  // element 0 holds the marker too.
  EXPECT_EQ(table.values, (std::vector<double>(4, -10000.0)));
  EXPECT_EQ(table.rotatedX, table.x);
  EXPECT_TRUE(log.Contains("reading station description for temperature from " + table.fileName));
  EXPECT_TRUE(log.Contains(" (3) Stationen "));
}

TEST_F(StationTableTest, StepsToTheRecordOfTheEndDateAndNoFurther) {
  std::vector<std::string> records;
  // The stations get different functions of the hour, so a mixed-up column or record shows: 3 h
  // gives 3.5, 30 and -3.
  for (int h = 0; h <= 5; ++h) records.push_back(Record(2000, 1, 1, h, {h + 0.5, 10.0 * h, -1.0 * h}));
  auto table = Open(records, {2000, 1, 1, 1});
  EXPECT_EQ(table->date, (RecordDate{2000, 1, 1, 1}));
  EXPECT_EQ(table->values[1], 1.5);
  const std::int64_t end = DateKey(2000, 1, 1, 3);
  ASSERT_TRUE(table->NextRecord(end));
  EXPECT_EQ(table->date.hour, 2);
  EXPECT_EQ(table->values[2], 20.0);
  ASSERT_TRUE(table->NextRecord(end));
  EXPECT_EQ(table->date.hour, 3);
  EXPECT_EQ(table->values[3], -3.0);
  EXPECT_FALSE(table->NextRecord(end));
  // Asked again, since a second try must not slip past the end date to the record of 4 h.
  EXPECT_FALSE(table->NextRecord(end));
  EXPECT_EQ(table->date.hour, 3);  // the record of the end date stays current
  EXPECT_EQ(table->values[3], -3.0);
}

TEST_F(StationTableTest, YearRulesOfStationFiles) {
  // Years 0 to 99 get 1900 added, so 5 becomes 1905 and 99 becomes 1999, while 100 stays the year
  // 100. Regression files add 1900 up to 999, so the two readers cannot share one rule.
  const struct {
    std::int64_t year, month, day;
    RecordDate expected;
  } cases[] = {
      {0, 5, 1, {1900, 5, 1, 0}},    {99, 1, 1, {1999, 1, 1, 0}},    {100, 1, 1, {100, 1, 1, 0}},
      {1999, 1, 1, {1999, 1, 1, 0}}, {5, 12, 31, {1905, 12, 31, 0}},
  };
  for (const auto& c : cases) {
    auto table =
        Open({Record(c.year, c.month, c.day, 0, {1, 2, 3}), Record(c.year, c.month, c.day, 6, {4, 5, 6})}, c.expected);
    EXPECT_EQ(table->date, c.expected) << c.year;
    ASSERT_TRUE(table->NextRecord(kFarEnd));
    EXPECT_EQ(table->date, (RecordDate{c.expected.year, c.expected.month, c.expected.day, 6})) << c.year;
  }
}

// The marker line has just its four date columns, so it has to be recognised before the columns
// are counted against the seven of a full record.
TEST_F(StationTableTest, RecordOfZeroYearMonthAndDayEndsTheData) {
  auto table = Open(
      {Record(2000, 1, 1, 0, {1, 2, 3}), Record(2000, 1, 1, 1, {4, 5, 6}), "0 0 0 7", "whatever follows is not read"},
      {2000, 1, 1, 0});
  ASSERT_TRUE(table->NextRecord(kFarEnd));
  // The line behind the marker would cause a fatal entry if it were parsed.
  EXPECT_FALSE(table->NextRecord(kFarEnd));
  EXPECT_FALSE(table->NextRecord(kFarEnd));
  EXPECT_EQ(table->date, (RecordDate{2000, 1, 1, 1}));
  EXPECT_EQ(table->values[1], 4.0);
}

// The limits themselves are valid: with nodata 9999 both 9999 and -9999 are kept, while 10000
// becomes the marker -10000. The marker lies just outside the range and so cannot be mistaken for
// a valid value.
TEST_F(StationTableTest, ValuesOutsideTheNodataRangeAreMissing) {
  // "NA" is missing as "nan" is.
  auto table = Open({Record(2000, 1, 1, 0, {5, 5, 5}), "2000 1 1 1 9999 -9999 10000", "2000 1 1 2 NA nan 3.5",
                     "2000 1 1 3 7 -20000 7", "2000 1 1 4 na 1e6 -inf"},
                    {2000, 1, 1, 0});
  EXPECT_EQ(table->uniform, 0);  // the start record, although its values are equal
  ASSERT_TRUE(table->NextRecord(kFarEnd));
  EXPECT_EQ(table->values, (std::vector<double>{-10000, 9999, -9999, -10000}));
  // 9999 and -9999 are both valid and differ.
  EXPECT_EQ(table->uniform, 0);
  ASSERT_TRUE(table->NextRecord(kFarEnd));
  EXPECT_EQ(table->values, (std::vector<double>{-10000, -10000, -10000, 3.5}));
  EXPECT_EQ(table->uniform, 1);  // one valid value
  // Reads 7, -20000, 7: the middle value is missing and does not count against equality.
  ASSERT_TRUE(table->NextRecord(kFarEnd));
  EXPECT_EQ(table->uniform, 1);  // the valid values are equal
  ASSERT_TRUE(table->NextRecord(kFarEnd));
  EXPECT_EQ(table->uniform, 1);  // none valid
  EXPECT_EQ(table->MissingMarker(), -10000.0);
}

// Hourly dates of months of 28 days: enough to cross a block without a calendar.
RecordDate NthHour(int n) { return {2000 + n / (24 * 28 * 12), 1 + (n / (24 * 28)) % 12, 1 + (n / 24) % 28, n % 24}; }

TEST_F(StationTableTest, FileEndingAfterSeveralBlocksEndsAtItsLastRecord) {
  const int stations = 50;
  const int capacity = StationTable::BlockCapacity(stations);
  ASSERT_EQ(capacity, 4766);
  const std::vector<double> heights(stations, 100.0);
  // 2 * 4766 + 3 = 9535 records, so the last block is filled with only a few records and the file
  // ends inside it.
  const int total = 2 * capacity + 3;
  std::ostringstream records;
  for (int i = 0; i < total; ++i) {
    const RecordDate d = NthHour(i);
    records << d.year << " " << d.month << " " << d.day << " " << d.hour;
    // The first station carries the record number and the others their own number, so a read that
    // is off by a record or by a column gives a mismatch.
    for (int s = 1; s <= stations; ++s) records << " " << (s == 1 ? i : s);
    records << "\n";
  }
  // The header is built without records and the long record text is appended to it. The nodata of
  // 1e9 keeps the record numbers, which run up to 9534, far inside the valid range.
  StationTable table(*log, Write(StationFileText(heights, heights, heights, {}) + records.str()), 0, 1e9);
  table.ReadHeader("precipitation");
  table.FindStartDate(NthHour(0), "precipitation");
  table.AllocateBlock();
  ASSERT_EQ(table.Capacity(), capacity);
  int steps = 0;
  while (table.NextRecord(kFarEnd)) {
    ++steps;
    ASSERT_EQ(table.values[1], steps) << "record " << steps << " read shifted";
    ASSERT_EQ(table.date, NthHour(steps));
    ASSERT_EQ(table.values[stations], stations);
  }
  // One less than the records in the file, because record 0 was current before the first step.
  EXPECT_EQ(steps, total - 1);
  EXPECT_FALSE(table.NextRecord(kFarEnd));
  // Record 9534 is 6.3.2001, 6 h, and stays current after the refused step.
  EXPECT_EQ(table.date, NthHour(total - 1));
}

// Whether a further record comes is known before the step that reads it, also where the next
// record lies in the next block, and asking leaves the current record and the order alone.
TEST_F(StationTableTest, AFurtherRecordIsKnownBeforeItIsRead) {
  const int stations = 50;
  const int capacity = StationTable::BlockCapacity(stations);
  const std::vector<double> heights(stations, 100.0);
  // Two records more than a block holds, 4768, so that the question is also asked where the answer
  // lies in the next block.
  const int total = capacity + 2;
  std::ostringstream records;
  for (int i = 0; i < total; ++i) {
    const RecordDate d = NthHour(i);
    records << d.year << " " << d.month << " " << d.day << " " << d.hour;
    // All stations carry the record number: the first is compared before the step and the last
    // after it, so a record replaced too early or only in part is noticed.
    for (int s = 1; s <= stations; ++s) records << " " << i;
    records << "\n";
  }
  StationTable table(*log, Write(StationFileText(heights, heights, heights, {}) + records.str()), 0, 1e9);
  table.ReadHeader("precipitation");
  table.FindStartDate(NthHour(0), "precipitation");
  table.AllocateBlock();
  int steps = 0;
  while (table.HasNextRecord(kFarEnd)) {
    ASSERT_TRUE(table.HasNextRecord(kFarEnd));  // asking twice reads nothing twice
    ASSERT_EQ(table.values[1], steps) << "the current record changed by asking";
    ASSERT_TRUE(table.NextRecord(kFarEnd));
    ++steps;
    ASSERT_EQ(table.values[stations], steps);
  }
  EXPECT_EQ(steps, total - 1);
  // The last use of table, because Open writes the next file under the same name.
  EXPECT_FALSE(table.NextRecord(kFarEnd));
  // The end date ends the records as NextRecord does.
  auto shorter = Open({Record(2000, 1, 1, 0, {1, 1, 1}), Record(2000, 1, 1, 1, {2, 2, 2}),
                       Record(2000, 1, 1, 2, {3, 3, 3})},
                      {2000, 1, 1, 0});
  const std::int64_t end = DateKey(2000, 1, 1, 1);
  EXPECT_TRUE(shorter->HasNextRecord(end));
  ASSERT_TRUE(shorter->NextRecord(end));
  EXPECT_FALSE(shorter->HasNextRecord(end));
  EXPECT_FALSE(shorter->NextRecord(end));
}

TEST_F(StationTableTest, RewindDeliversTheStartRecordAgain) {
  auto table = Open({Record(2000, 1, 1, 0, {1, 1, 1}), Record(2000, 1, 1, 1, {2, 2, 2}),
                     Record(2000, 1, 1, 2, {3, 3, 3}), Record(2000, 1, 1, 3, {4, 4, 4})},
                    {2000, 1, 1, 1});
  ASSERT_TRUE(table->NextRecord(kFarEnd));
  ASSERT_TRUE(table->NextRecord(kFarEnd));
  ASSERT_FALSE(table->NextRecord(kFarEnd));
  // Called with the records used up, so Rewind also has to lift the end state reached above.
  table->Rewind({2000, 1, 1, 1});
  // Reading resumes at the start record, and the next step therefore delivers 1 h again, not 2 h.
  EXPECT_EQ(table->StartPosition(), table->ReadPosition());
  ASSERT_TRUE(table->NextRecord(kFarEnd));
  EXPECT_EQ(table->date, (RecordDate{2000, 1, 1, 1}));
  EXPECT_EQ(table->values[2], 2.0);
  ASSERT_TRUE(table->NextRecord(kFarEnd));
  EXPECT_EQ(table->values[2], 3.0);
}

TEST_F(StationTableTest, LinesAndWordsOfAnyLengthAreReadWhole) {
  // Fills the one additional column of each record. It has to count as a single column, or the
  // station values would shift.
  const std::string longWord(10000, 'w');
  std::vector<std::string> records{Record(2000, 1, 1, 0, {1.0 / 3, 2.0 / 3, 1e-300}, longWord),
                                   Record(2000, 1, 1, 1, {0.123456789012345678, -4, 5}, longWord)};
  std::string text = StationFileText(kAltitude, kX, kY, records, 1);
  // A header heading far longer than any fixed buffer.
  text.replace(text.find("add0"), 4, std::string(9000, 'h'));
  // The steps of Open are done by hand, since Open would write its own text without the lengthened
  // heading.
  auto table = std::make_unique<StationTable>(*log, Write(text), 1, 9999);
  table->ReadHeader("temperature");
  ASSERT_EQ(table->stationCount, 3);
  EXPECT_EQ(table->altitude[3], 1200);
  table->FindStartDate({2000, 1, 1, 0}, "temperature");
  table->AllocateBlock();
  // Compared exactly: the text must carry enough digits for a double to come back bit for bit,
  // even for one as small as 1e-300.
  EXPECT_EQ(table->values[1], 1.0 / 3);
  EXPECT_EQ(table->values[3], 1e-300);
  ASSERT_TRUE(table->NextRecord(kFarEnd));
  EXPECT_EQ(table->values[1], 0.123456789012345678);
  EXPECT_EQ(table->values[3], 5.0);
  EXPECT_FALSE(table->NextRecord(kFarEnd));
}

TEST_F(StationTableTest, MalformedRecordsGiveTheirFatalEntry) {
  const std::string good0 = Record(2000, 1, 1, 0, {1, 2, 3});
  const std::string good1 = Record(2000, 1, 1, 1, {1, 2, 3});
  const struct {
    const char* what;
    std::vector<std::string> records;
    std::vector<std::string> expected;
  } cases[] = {
      {"missing value", {good0, "2000 1 1 1 1 2"}, {"line 7", "holds 6 columns, too few for 7"}},
      {"letter in a number", {good0, "2000 1 1 1 1 2.5x 3"}, {"line 7", "column 6 (\"2.5x\") is not a number"}},
      {"line too long", {good0, "2000 1 1 1 1 2 3 4"}, {"line 7", "holds 8 columns, too many for 7"}},
      {"date out of order",
       {good0, Record(2000, 1, 1, 2, {1, 2, 3}), good1},
       {"line 8", "the date 1.1.2000 1 h does not follow"}},
      {"date repeated", {good0, good1, good1}, {"line 8", "does not follow"}},
      {"letter in the date", {good0, "2000 1 1 1h 1 2 3"}, {"line 7", "column 4 (\"1h\") is not a whole number"}},
      {"month out of range", {good0, "2000 13 1 1 1 2 3"}, {"line 7", "month 13 is not within 1..12"}},
      // Such a year would overflow the order key of the dates.
      {"year far beyond", {good0, "99999999999999999 1 1 1 1 2 3"}, {"line 7", "year 99999999999999999 is not"}},
      {"year far beyond before the start",
       {"99999999999999999 1 1 0 1 2 3", good1},
       {"line 6", "year 99999999999999999 is not within 1..9999"}},
      {"date cut short", {good0, "2000 1"}, {"line 7", "fewer than the four date columns"}},
      {"bad start record", {"2000 1 1 0 1 x 3"}, {"line 6", "column 6 (\"x\") is not a number"}},
  };
  for (const auto& c : cases) {
    log.Clear();
    const int code = test::ThrownCode([&] {
      // Open belongs inside the lambda, because a faulty line can already be met while the start
      // record is looked for.
      auto table = Open(c.records, {2000, 1, 1, 0});
      while (table->NextRecord(kFarEnd)) {
      }
    });
    EXPECT_EQ(code, 49) << c.what;
    EXPECT_TRUE(log.Contains("error in station file " + dir.File("stations.txt"))) << c.what;
    for (const std::string& e : c.expected) EXPECT_TRUE(log.Contains(e)) << c.what << ": " << e << "\n" << log.Text();
  }
}

TEST_F(StationTableTest, HeaderThatDoesNotFitItsLayoutIsFatal) {
  const std::string body = "names\n2000 1 1 0 1 2 3\n";
  // A header line begins with four words that need not be numbers, here Y M D H, and the stations
  // follow. After three altitudes the stray m is therefore column 8. The altitude line sets the
  // number of stations that the x and y lines have to match.
  const struct {
    const char* what;
    std::string header;
    std::string expected;
  } cases[] = {
      {"word after the altitudes", "free\nY M D H 400 800 1200 m\nY M D H 1 2 3\nY M D H 5 6 7\n",
       "line 2: column 8 (\"m\") is not a number"},
      {"x line short", "free\nY M D H 400 800 1200\nY M D H 1 2\nY M D H 5 6 7\n",
       "line 3: the x line holds 2 station values, the altitude line 3"},
      {"y line long", "free\nY M D H 400 800 1200\nY M D H 1 2 3\nY M D H 5 6 7 8\n",
       "line 4: the y line holds 4 station values, the altitude line 3"},
      {"no station", "free\nY M D H\nY M D H\nY M D H\n", "line 2: the altitude line holds 4 words"},
      {"header cut short", "free\nY M D H 400 800 1200\n", "the header ends before its x line"},
  };
  for (const auto& c : cases) {
    log.Clear();
    const bool cutShort = c.header.find("H 1 2") == std::string::npos;
    StationTable table(*log, Write(cutShort ? c.header : c.header + body), 0, 9999);
    EXPECT_EQ(test::ThrownCode([&] { table.ReadHeader("temperature"); }), 49) << c.what;
    EXPECT_TRUE(log.Contains(c.expected)) << c.what << "\n" << log.Text();
  }
}

TEST_F(StationTableTest, MissingFileAndMissingStartDate) {
  // The constructor accepts a missing file, and ReadHeader, the first call to read, reports it.
  StationTable absent(*log, dir.File("absent.txt"), 0, 9999);
  EXPECT_EQ(test::ThrownCode([&] { absent.ReadHeader("temperature"); }), 49);
  EXPECT_TRUE(log.Contains("error opening " + dir.File("absent.txt")));

  log.Clear();
  std::filesystem::create_directories(dir.File("folder.txt"));
  StationTable folder(*log, dir.File("folder.txt"), 0, 9999);
  EXPECT_EQ(test::ThrownCode([&] { folder.ReadHeader("temperature"); }), 49);
  EXPECT_TRUE(log.Contains("station file " + dir.File("folder.txt") + ": it is a directory")) << log.Text();

  log.Clear();
  // The header is in order and the search runs to the end of the file, which gives 51 in place of
  // the 49 for an unusable file. Both the entry announcing the search and the one giving it up are
  // expected.
  const int code = test::ThrownCode([&] { Open({Record(2000, 1, 1, 0, {1, 2, 3})}, {2001, 1, 1, 0}); });
  EXPECT_EQ(code, 51);
  EXPECT_TRUE(log.Contains("looking for starting date 1.1.2001 for temperature in " + dir.File("stations.txt")));
  EXPECT_TRUE(log.Contains("file " + dir.File("stations.txt") + " dosnt contain date 1.1.2001, hour 0(feof)!"));
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

#include "routing/time_series_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "framework/diagnostics_log.h"
#include "support/test_files.h"
#include "support/thrown_code.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

class TimeSeriesTableTest : public testing::Test {
 protected:
  std::string Write(const std::string& text) {
    const std::string name = dir.File("series" + std::to_string(++files) + ".txt");
    test::WriteFile(name, text);
    return name;
  }
  // Dates and first values of every row, advancing from before the first row to the end.
  static std::string Walk(TimeSeriesTable& t) {
    std::ostringstream out;
    t.SetRecordIndex(-1);
    for (int guard = 0; guard < 1000; ++guard) {
      t.NextRecord();
      if (t.Status == TimeSeriesTable::kPastEnd || t.Status == TimeSeriesTable::kBadFormat) break;
      int y, m, d, h;
      t.GetDate(y, m, d, h);
      out << y << "-" << m << "-" << d << "-" << h << ":" << t.GetValue(0) << " ";
    }
    return out.str();
  }

  test::ScratchDir dir{"time_series"};
  int files = 0;
};

TEST_F(TimeSeriesTableTest, BlockSizeFollowsCapacity) {
  EXPECT_EQ(TimeSeriesTable::RowsPerBlock(1000000, 1), 41666);
  EXPECT_EQ(TimeSeriesTable::RowsPerBlock(100000, 2), 3125);
  EXPECT_EQ(TimeSeriesTable::RowsPerBlock(10, 3), 1);  // never a block without a row
}

TEST_F(TimeSeriesTableTest, HeaderLinesColumnsAndFirstRow) {
  TimeSeriesTable t;
  const int headers = t.Open(Write("observed\ncodes 1 2\n  2000 comment\n"
                                   "2000 1 1 0 1.5 2.5\n2000 1 1 1 3.5 4.5\n"),
                             1000000);
  EXPECT_EQ(headers, 3);
  EXPECT_EQ(t.ColumnCount, 2);
  EXPECT_EQ(t.Status, TimeSeriesTable::kLastBlock);
  t.MoveRecordIndex(-1);
  t.NextRecord();
  int y, m, d, h;
  t.GetDate(y, m, d, h);
  EXPECT_EQ(y * 1000000 + m * 10000 + d * 100 + h, 2000010100);
  EXPECT_EQ(t.GetValue(0), 1.5);
  EXPECT_EQ(t.GetValue(1), 2.5);
  EXPECT_EQ(t.GetValue(-1), -9999.0);
  EXPECT_EQ(t.GetValue(2), -9999.0);
  // Already open: nothing happens.
  EXPECT_EQ(t.Open("elsewhere", 10), 0);
  EXPECT_NE(t.FileName, "elsewhere");
}

TEST_F(TimeSeriesTableTest, EndOfDataCases) {
  struct Case {
    const char* text;
    const char* rows;
    int columns;
  };
  const Case cases[] = {
      // no header, short last row without line end is still read
      {"2000 1 1 0 5\n2000 1 1 1 6", "2000-1-1-0:5 2000-1-1-1:6 ", 1},
      // a long tail of white space and blank lines is no row
      {"2000 1 1 0 5\n2000 1 1 1 6\n\n\n    \t\n\r\n          \n", "2000-1-1-0:5 2000-1-1-1:6 ", 1},
      // blank lines between rows, CR LF line ends, a comment after the values
      {"x\r\n2000 1 1 0 5 note\r\n\r\n2000 1 1 1 6 more text\r\n", "2000-1-1-0:5 2000-1-1-1:6 ", 1},
      {"1 2 3 4\n", "1-2-3-4:-9999 ", 0},
  };
  for (const Case& c : cases) {
    TimeSeriesTable t(Write(c.text), 1000000);
    EXPECT_EQ(t.ColumnCount, c.columns) << c.text;
    EXPECT_EQ(Walk(t), c.rows) << c.text;
    EXPECT_EQ(t.Status, TimeSeriesTable::kPastEnd) << c.text;
    // Past the end the last row stays current.
    EXPECT_EQ(t.CurrentIndex, t.RecordCount - 1);
  }
}

TEST_F(TimeSeriesTableTest, RowsAcrossBlocks) {
  // Two values per row: 32 bytes per row, so 64 bytes hold 2 rows per block.
  std::string text = "head\n";
  for (int i = 1; i <= 5; ++i) text += "2001 2 " + std::to_string(i) + " 0 " + std::to_string(i) + " 0\n";
  TimeSeriesTable t(Write(text), 64);
  EXPECT_EQ(t.Status, TimeSeriesTable::kBlockFull);
  EXPECT_EQ(t.RecordCount, 2);
  EXPECT_EQ(Walk(t), "2001-2-1-0:1 2001-2-2-0:2 2001-2-3-0:3 2001-2-4-0:4 2001-2-5-0:5 ");
  EXPECT_EQ(t.GetValue(0), 5.0);

  // Exactly one block of rows: the end is met without another block.
  TimeSeriesTable full(Write("2001 2 1 0 1 0\n2001 2 2 0 2 0\n\n"), 64);
  EXPECT_EQ(full.Status, TimeSeriesTable::kLastBlock);
  EXPECT_EQ(Walk(full), "2001-2-1-0:1 2001-2-2-0:2 ");
  EXPECT_EQ(full.CurrentIndex, 1);
}

// Line ends carry no meaning inside a row: a row whose values go on on the next lines is read
// whole, and the rows after it keep their places.
TEST_F(TimeSeriesTableTest, RowContinuedOnTheNextLines) {
  TimeSeriesTable t(Write("h\n2000 1 1 0 1 2 3\n2000 1 1 1 4\n  5\n\n6\n2000 1 1 2 7 8 9\n"), 1000000);
  ASSERT_EQ(t.Status, TimeSeriesTable::kLastBlock);
  EXPECT_EQ(t.ColumnCount, 3);
  std::ostringstream rows;
  t.SetRecordIndex(-1);
  for (t.NextRecord(); t.Status != TimeSeriesTable::kPastEnd; t.NextRecord())
    rows << t.GetLine() << ":" << t.GetValue(0) << "," << t.GetValue(1) << "," << t.GetValue(2) << " ";
  EXPECT_EQ(rows.str(), "2:1,2,3 3:4,5,6 7:7,8,9 ");
}

TEST_F(TimeSeriesTableTest, RecordIndexBounds) {
  TimeSeriesTable t(Write("2000 1 1 0 5\n2000 1 1 1 6\n"), 1000000);
  t.SetRecordIndex(1);
  t.SetRecordIndex(-2);
  EXPECT_EQ(t.CurrentIndex, 1);
  t.SetRecordIndex(t.RecordCount + 1);
  EXPECT_EQ(t.CurrentIndex, 1);
  t.SetRecordIndex(t.RecordCount);  // no current row: harmless
  int y, m, d, h;
  t.GetDate(y, m, d, h);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(t.GetValue(0), -9999.0);
}

TEST_F(TimeSeriesTableTest, OpeningFailures) {
  TimeSeriesTable missing(dir.File("none.txt"), 1000);
  EXPECT_EQ(missing.Status, TimeSeriesTable::kCannotOpen);
  TimeSeriesTable t;
  EXPECT_EQ(t.Open(dir.File("none.txt"), 1000), 3);
  TimeSeriesTable empty;
  EXPECT_EQ(empty.Open(Write(""), 1000), 5);
  TimeSeriesTable onlyHeader;
  EXPECT_EQ(onlyHeader.Open(Write("a\nb\n"), 1000), 5);
  TimeSeriesTable badDate;
  EXPECT_EQ(badDate.Open(Write("2000-01-01 5\n"), 1000), 5);
}

TEST_F(TimeSeriesTableTest, RowsWithOtherValueCountsAreRejected) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"h\n2000 1 1 0 1 2\n2000 1 1 1 1 2 3\n2000 1 1 2 1 2\n", "the row holds 3 values, the table 2"},
      // a row goes on on the next line: this one takes the next row's six numbers
      {"h\n2000 1 1 0 1 2\n2000 1 1 1 1\n2000 1 1 2 1 2\n", "the row holds 7 values, the table 2"},
      {"h\n2000 1 1 0 1 2\n2000 1 x 1 1 2\n", "the four date fields cannot be read"},
      // A word where a value belongs is named, not counted as a short row.
      {"h\n2000 1 1 0 1 2\n2000 1 1 1 1 abc\n", "value 2 of the row, \"abc\", is not a number (the table has 2"},
  };
  for (const auto& [text, reason] : cases) {
    const std::string name = Write(text);
    TimeSeriesTable quiet(name, 1000000);
    EXPECT_EQ(quiet.Status, TimeSeriesTable::kBadFormat) << text;
    EXPECT_EQ(quiet.BadLine, 3) << text;
    EXPECT_EQ(quiet.RecordCount, 1);

    std::ostringstream console;
    DiagnosticsLog log(dir.File("diag.xml"), 4);
    log.SetConsole(&console);
    EXPECT_EQ(test::ThrownCode([&] { TimeSeriesTable loud(name, 1000000, &log); }), 203);
    EXPECT_NE(console.str().find("error reading time-series table " + name + " at line 3: " + reason),
              std::string::npos)
        << console.str();
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

/*
 * Checks that RegressionFile reads dated records of eleven parameters from a text or a binary
 * file. A test builds the contents in memory, Open writes them and runs the constructor,
 * FindStartDate and AllocateBlock in that order, and the test steps with NextRecord and looks at
 * date and parameters, which hold the current record. After Open the start record is already
 * current, so the first NextRecord gives the one after it. Failures are checked by the thrown code
 * and by the text collected in the log.
 */
#include "meteo/regression_file.h"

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

// Lies after the valid dates of the tests that pass it, so there the file's own end or an end
// marker stops the stepping, not this date.
constexpr std::int64_t kFarEnd = DateKey(2100, 1, 1, 0);

// Parameters that need all 17 digits to be written exactly.
std::vector<double> Parameters(int record) {
  // Parameter k goes to index k - 1, so the ninth, e, is element 8. Its offset puts it far below
  // -9999: record 4 holds 4 + 9/7 - 1e6, about -999994.71. The first test expects that back
  // unchanged, so the nodata limit must not be applied to finite parameters.
  std::vector<double> p;
  for (int k = 1; k <= 11; ++k) p.push_back(record + k / 7.0 - (k == 9 ? 1e6 : 0.0));
  return p;
}

std::string TextRecord(std::int64_t y, std::int64_t m, std::int64_t d, std::int64_t h, const std::vector<double>& p) {
  return test::Record(y, m, d, h, p) + "\n";
}

class RegressionFileTest : public testing::Test {
 protected:
  std::unique_ptr<RegressionFile> Open(const std::string& contents, RecordDate start, double nodata = 9999) {
    // The name is fixed, so a second Open in the same test replaces the file of the first object;
    // finish stepping with that object before.
    test::WriteFile(dir.File("regression.dat"), contents);
    auto file = std::make_unique<RegressionFile>(*log, dir.File("regression.dat"), nodata);
    file->FindStartDate(start, "temperature");
    file->AllocateBlock();
    return file;
  }

  // Declared before log, which is built from it: members are constructed in this order and
  // destroyed in the reverse one.
  test::ScratchDir dir{"regression_file"};
  CapturedLog log{dir};
};

TEST_F(RegressionFileTest, TextAndBinaryFormsGiveIdenticalParameters) {
  std::string text = "jr mo dd hh a1 b1 zl a2 b2 zh a3 b3 e fx gy\n";
  std::string binary;
  for (int r = 0; r < 5; ++r) {
    text += TextRecord(2000, 3, 1, r * 6, Parameters(r));
    test::AppendBinaryRegression(binary, 2000, 3, 1, r * 6, Parameters(r));
  }
  auto fromText = Open(text, {2000, 3, 1, 6});
  // Copied, since NextRecord overwrites parameters.
  const RegressionParameters textStart = fromText->parameters;
  std::vector<RegressionRecord> textRecords;
  while (fromText->NextRecord(kFarEnd)) textRecords.push_back({fromText->date, fromText->parameters});
  auto fromBinary = Open(binary, {2000, 3, 1, 6});
  EXPECT_EQ(fromText->FileKind(), RegressionFile::Kind::kText);
  EXPECT_EQ(fromBinary->FileKind(), RegressionFile::Kind::kBinary);
  for (int k = 1; k <= 11; ++k) {
    EXPECT_EQ(textStart.At(k), fromBinary->parameters.At(k));
    EXPECT_EQ(textStart.At(k), Parameters(1)[static_cast<std::size_t>(k - 1)]);
  }
  std::size_t n = 0;
  while (fromBinary->NextRecord(kFarEnd)) {
    ASSERT_LT(n, textRecords.size());
    EXPECT_EQ(fromBinary->date, textRecords[n].date);
    for (int k = 1; k <= 11; ++k) EXPECT_EQ(fromBinary->parameters.At(k), textRecords[n].parameters.At(k)) << k;
    ++n;
  }
  // The records lie at 0, 6, 12, 18 and 24 h and the start at 6 h is compared before the loop,
  // which leaves three.
  EXPECT_EQ(n, 3u);
  // Hour 24 stays as written and does not become 0 h of the next day.
  EXPECT_EQ(textRecords.back().date, (RecordDate{2000, 3, 1, 24}));
  EXPECT_EQ(fromBinary->parameters.gy, Parameters(4)[10]);
  EXPECT_EQ(fromBinary->parameters.e, Parameters(4)[8]);
}

TEST_F(RegressionFileTest, HeadingLettersDecideTheKind) {
  const std::string body = TextRecord(2000, 1, 1, 0, Parameters(0));
  // The letters j, r and m, o must stand at places 1, 2 and 4, 5; a blank, a tab or an X may stand
  // between them. A missing separator, a leading blank or capitals make the file binary.
  const struct {
    const char* heading;
    bool text;
  } cases[] = {{"jr mo\n", true},   {"jr\tmo\n", true},  {"jrXmo and more\n", true},
               {"jrmo x\n", false}, {" jr mo\n", false}, {"JR MO\n", false}};
  for (const auto& c : cases) {
    log.Clear();
    test::WriteFile(dir.File("regression.dat"), c.heading + body);
    // Built without Open, because FileKind is asked even after FindStartDate has thrown.
    RegressionFile file(*log, dir.File("regression.dat"), 9999);
    const int code = test::ThrownCode([&] { file.FindStartDate({2000, 1, 1, 0}, "temperature"); });
    EXPECT_EQ(file.FileKind() == RegressionFile::Kind::kText, c.text) << c.heading;
    // A text file without its heading is read as binary records, which do not fit.
    EXPECT_EQ(code, c.text ? 0 : 49) << c.heading << log.Text();
  }
}

TEST_F(RegressionFileTest, YearsOfNineHundredNinetyNineOrLessCountFrom1900) {
  // Years 0 to 999 get 1900 added: 100 becomes 2000, 999 becomes 2899, and 1000 is the first taken
  // as written. Year 0 with month 5 is an ordinary date and not the end marker.
  const struct {
    std::int64_t year, month, day;
    RecordDate expected;
  } cases[] = {{100, 1, 1, {2000, 1, 1, 0}},
               {999, 1, 1, {2899, 1, 1, 0}},
               {1000, 1, 1, {1000, 1, 1, 0}},
               {0, 5, 1, {1900, 5, 1, 0}}};
  for (const auto& c : cases) {
    auto file = Open("jr mo\n" + TextRecord(c.year, c.month, c.day, 0, Parameters(0)) +
                         TextRecord(c.year, c.month, c.day, 1, Parameters(1)),
                     c.expected);
    EXPECT_EQ(file->date, c.expected) << c.year;
    // No end date is given, because 2899 lies beyond kFarEnd. The first record went through the
    // start search and this one through the stepping, so both paths have to convert the year.
    ASSERT_TRUE(file->NextRecord(std::nullopt));
    EXPECT_EQ(file->date.year, c.expected.year) << c.year;
  }
}

TEST_F(RegressionFileTest, EndDateEndMarkerAndEndOfFile) {
  std::string binary;
  for (int h = 0; h < 4; ++h) test::AppendBinaryRegression(binary, 2000, 1, 1, h, Parameters(h));
  auto file = Open(binary, {2000, 1, 1, 0});
  // With the end date checked the record of the end date is the last one; that a further
  // record comes is known, asked before the step, without reading it.
  EXPECT_TRUE(file->HasNextRecord(DateKey(2000, 1, 1, 1)));
  EXPECT_EQ(file->date.hour, 0);
  ASSERT_TRUE(file->NextRecord(DateKey(2000, 1, 1, 1)));
  EXPECT_FALSE(file->HasNextRecord(DateKey(2000, 1, 1, 1)));
  // A refused step consumes nothing: the record of 1 h stays current, and the next call without an
  // end date still delivers 2 h.
  EXPECT_FALSE(file->NextRecord(DateKey(2000, 1, 1, 1)));
  EXPECT_EQ(file->date.hour, 1);
  // Without it (method 3) the file's own end decides.
  ASSERT_TRUE(file->NextRecord(std::nullopt));
  EXPECT_TRUE(file->HasNextRecord(std::nullopt));
  ASSERT_TRUE(file->NextRecord(std::nullopt));
  EXPECT_FALSE(file->HasNextRecord(std::nullopt));
  EXPECT_FALSE(file->NextRecord(std::nullopt));
  EXPECT_EQ(file->date.hour, 3);
  EXPECT_EQ(file->parameters.a1, Parameters(3)[0]);

  std::string marked;
  test::AppendBinaryRegression(marked, 2000, 1, 1, 0, Parameters(0));
  test::AppendBinaryRegression(marked, 2000, 1, 1, 1, Parameters(1));
  // Zero year, month and day close the data, whatever the hour. The record of 3 h behind it must
  // not be delivered.
  test::AppendBinaryRegression(marked, 0, 0, 0, 5, Parameters(2));
  test::AppendBinaryRegression(marked, 2000, 1, 1, 3, Parameters(3));
  auto closed = Open(marked, {2000, 1, 1, 0});
  ASSERT_TRUE(closed->NextRecord(kFarEnd));
  EXPECT_FALSE(closed->NextRecord(kFarEnd));
  EXPECT_EQ(closed->date.hour, 1);
}

TEST_F(RegressionFileTest, RewindDeliversTheStartRecordAgain) {
  std::string text = "jr mo\n";
  for (int h = 0; h < 4; ++h) text += TextRecord(2000, 1, 1, h, Parameters(h));
  auto file = Open(text, {2000, 1, 1, 1});
  while (file->NextRecord(kFarEnd)) {
  }
  EXPECT_EQ(file->date.hour, 3);
  file->Rewind({2000, 1, 1, 1});
  // Rewind goes back to before the start record, so this step delivers 1 h itself, not 2 h as the
  // first step after Open does.
  ASSERT_TRUE(file->NextRecord(kFarEnd));
  EXPECT_EQ(file->date, (RecordDate{2000, 1, 1, 1}));
  EXPECT_EQ(file->parameters.b3, Parameters(1)[7]);
}

TEST_F(RegressionFileTest, ParametersThatAreNoNumbersAreMissing) {
  std::string binary;
  std::vector<double> p = Parameters(0);
  p[0] = std::numeric_limits<double>::quiet_NaN();
  p[8] = std::numeric_limits<double>::infinity();
  test::AppendBinaryRegression(binary, 2000, 1, 1, 0, p);
  // The marker for a missing parameter is -nodata - 1, here -500 - 1 = -501. It replaces single
  // parameters; the finite b1 beside them keeps its value.
  auto file = Open(binary, {2000, 1, 1, 0}, 500);
  EXPECT_EQ(file->parameters.a1, -501.0);
  EXPECT_EQ(file->parameters.e, -501.0);
  EXPECT_EQ(file->parameters.b1, p[1]);
}

TEST_F(RegressionFileTest, MalformedRecordsGiveTheirFatalEntry) {
  std::string cut;
  test::AppendBinaryRegression(cut, 2000, 1, 1, 0, Parameters(0));
  test::AppendBinaryRegression(cut, 2000, 1, 1, 1, Parameters(1));
  // A binary record is 4 date values and 11 parameters of 8 bytes each, 120 bytes in all. Of 240
  // bytes 233 remain, so the second record starts at byte 120 and breaks off after 113.
  cut.resize(cut.size() - 7);
  std::string backwards;
  test::AppendBinaryRegression(backwards, 2000, 1, 1, 0, Parameters(0));
  test::AppendBinaryRegression(backwards, 2000, 1, 1, 2, Parameters(1));
  test::AppendBinaryRegression(backwards, 2000, 1, 1, 1, Parameters(2));
  std::string farYear;
  test::AppendBinaryRegression(farYear, 2000, 1, 1, 0, Parameters(0));
  test::AppendBinaryRegression(farYear, 99999999999999999, 1, 1, 1, Parameters(1));
  const std::string good = TextRecord(2000, 1, 1, 0, Parameters(0));
  const struct {
    const char* what;
    std::string contents;
    std::string expected;
  } cases[] = {
      {"binary record cut short", cut, "record 2 (byte 120): the file ends 113 bytes into the record"},
      {"binary dates backwards", backwards, "record 3 (byte 240): the date 1.1.2000 1 h does not follow"},
      {"letter in a parameter", "jr mo\n" + good + "2000 1 1 1 1 2 3 4 5 6 7 8 9 1O 11\n",
       "line 3: column 14 (\"1O\") is not a number"},
      {"parameter missing", "jr mo\n" + good + "2000 1 1 1 1 2 3 4 5 6 7 8 9 10\n",
       "line 3: the record holds 14 columns, too few for 15"},
      // Years that would overflow the order key of the dates.
      {"binary year far beyond", farYear, "record 2 (byte 120): the date 1.1.99999999999999999 1 h is invalid: year"},
      {"text year far beyond", "jr mo\n" + good + TextRecord(99999999999999999, 1, 1, 1, Parameters(1)),
       "line 3: the date 1.1.99999999999999999 1 h is invalid: year 99999999999999999 is not within 1..9999"},
  };
  for (const auto& c : cases) {
    // Otherwise the entry of the previous case could satisfy the checks below.
    log.Clear();
    const int code = test::ThrownCode([&] {
      auto file = Open(c.contents, {2000, 1, 1, 0});
      while (file->NextRecord(kFarEnd)) {
      }
    });
    EXPECT_EQ(code, 49) << c.what;
    EXPECT_TRUE(log.Contains("error in regression file " + dir.File("regression.dat"))) << c.what;
    EXPECT_TRUE(log.Contains(c.expected)) << c.what << "\n" << log.Text();
  }
}

TEST_F(RegressionFileTest, MissingStartDate) {
  const int code = test::ThrownCode([&] {
    Open("jr mo\n" + TextRecord(2000, 1, 1, 0, Parameters(0)), {2001, 1, 1, 6});
  });
  EXPECT_EQ(code, 51);
  EXPECT_TRUE(log.Contains("EOF reached: " + dir.File("regression.dat") + ", date 1.1.2001, 6. h not found!"));
  log.Clear();
  // Constructing on a missing file does not throw; the failure comes out in FindStartDate, so only
  // that call is wrapped.
  RegressionFile absent(*log, dir.File("absent.dat"), 9999);
  EXPECT_EQ(test::ThrownCode([&] { absent.FindStartDate({2000, 1, 1, 0}, "temperature"); }), 49);
  EXPECT_TRUE(log.Contains("error opening file " + dir.File("absent.dat")));
  log.Clear();
  // On POSIX systems opening a directory for reading can succeed, so it needs a message of its
  // own.
  std::filesystem::create_directories(dir.File("folder.dat"));
  RegressionFile folder(*log, dir.File("folder.dat"), 9999);
  EXPECT_EQ(test::ThrownCode([&] { folder.FindStartDate({2000, 1, 1, 0}, "temperature"); }), 49);
  EXPECT_TRUE(log.Contains("regression file " + dir.File("folder.dat") + ": it is a directory")) << log.Text();
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

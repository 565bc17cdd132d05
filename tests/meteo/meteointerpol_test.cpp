/*
 * Exercises meteointerpol from reading its control section to stepping through dated records and
 * giving back its grid table entries. The fixture writes common input files into a scratch
 * directory; each test then writes a control section, has the model construct an interpolator from
 * it, and inspects its fields, the grid table or the log. Construction problems come back as an
 * error code, while date conflicts met during stepping are thrown. The start record is already
 * current after construction, so the stepping loops use a record first, then call ReadNextDataSet
 * and test EndOfData.
 */
#include "meteo/meteointerpol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "meteo/meteo_input_fixture.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::Record;
using test::Section;

// Three stations; the three vectors run in parallel, and their length must match the number of
// values in each record built by HourlyRecords.
const std::vector<double> kAltitude{400, 800, 1200};
const std::vector<double> kX{500, 1500, 2500};
const std::vector<double> kY{500, 1500, 3500};

// Gives each station its own pattern so a mixed-up column or hour shows: at hour 3 with no offset
// the values are 3, 6 and 3. They are read back counted from 1, so values[1] is then 3 and
// values[2] is 6. The offset shifts the first station only, which tells two otherwise equal files
// apart. All hours lie on 1 January 2000, so hours must stay at 24 or below to give valid dates.
std::vector<std::string> HourlyRecords(int hours, double offset = 0.0) {
  std::vector<std::string> records;
  for (int h = 0; h < hours; ++h) records.push_back(Record(2000, 1, 1, h, {h + offset, 2.0 * h, 3.0}));
  return records;
}

// Writes one header line and then one record per hour from firstHour on. The first value column is
// 10 + h, so a1 reveals which record is current: 10 at hour 0, 12 at hour 2. The other columns are
// constant.
std::string RegressionText(int hours, int firstHour = 0) {
  std::string text = "jr mo\n";
  for (int h = firstHour; h < firstHour + hours; ++h) {
    text += Record(2000, 1, 1, h, {10.0 + h, -0.0065, 500, 11, -0.005, 1500, 12, -0.004, -10000, 0, 0}) + "\n";
  }
  return text;
}

class MeteointerpolTest : public testing::Test {
 protected:
  // Both files cover hours 0 to 5 of 1 January 2000; tests needing a gap, an early end or another
  // station layout write files of their own.
  void SetUp() override {
    model.Write("stations.txt", test::StationFileText(kAltitude, kX, kY, HourlyRecords(6)));
    model.Write("regression.dat", RegressionText(6));
  }
  // Rewrites the one control file and empties the log before constructing, so later log checks see
  // only messages from this construction onwards. The outcome arrives in code; a test that expects
  // failure can drop the returned pointer.
  std::unique_ptr<meteointerpol> Make(const std::string& control, int& code, const std::string& name = "temperature") {
    model.Write("run.ctl.intern", control);
    model.log.Clear();
    return model.Make(name, code);
  }
  // The check on the code does not stop the test, so callers still have to assert the pointer
  // before using it.
  std::unique_ptr<meteointerpol> MakeOk(const std::string& control, const std::string& name = "temperature") {
    int code = 0;
    auto input = Make(control, code, name);
    EXPECT_EQ(code, 0) << model.log.Text();
    return input;
  }
  // GetCurrentDate fills hour first and year last, the reverse of the year, month, day, hour order
  // in which RecordDate is written in these tests.
  RecordDate Current(const meteointerpol& m) const {
    RecordDate d;
    m.GetCurrentDate(d.hour, d.day, d.month, d.year);
    return d;
  }

  // Must stay declared before model: members are initialised in declaration order and model is
  // constructed from dir.
  test::ScratchDir dir{"meteointerpol"};
  test::MeteoModel model{dir};
};

TEST_F(MeteointerpolTest, SectionResultGridAndStatisticsHeader) {
  const std::string control =
      "[other]\n3\n" +
      Section("temperature", 1, {dir.File("stations.txt") + "  the stations", "unused.dat"}, "0   SzenUse\n", 1001) +
      "[next]\n";
  auto input = MakeOk(control);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->method, 1);
  // Only the first word of the line is the file name; the complete line, trailing remark included,
  // is kept separately in stationFileLines.
  EXPECT_EQ(input->stationFileNames[0], dir.File("stations.txt"));
  EXPECT_EQ(input->stationFileLines[0], dir.File("stations.txt") + "  the stations");
  EXPECT_EQ(input->regressionFileName, "unused.dat");
  EXPECT_EQ(input->scalingFactor, 1.5);
  EXPECT_EQ(input->statisticsCode, 1001);
  // Three different markers are in play: 9999 is the nodata value from the control section, -10000
  // the missing marker, and -9999 below fills the result grid.
  EXPECT_EQ(input->NodataValue(), 9999);
  EXPECT_EQ(input->MissingMarker(), -10000);
  EXPECT_EQ(input->idwWeight, 2);
  EXPECT_EQ(input->idwFraction, 0.25);
  EXPECT_EQ(input->maximumDistance, 50000);
  EXPECT_EQ(input->lowerLimit, -60);
  EXPECT_EQ(input->lowerReplacement, -61);
  EXPECT_EQ(input->upperLimit, 60);
  EXPECT_EQ(input->upperReplacement, 61);
  EXPECT_EQ(input->szenUse, 0);

  // The result grid is the variable's grid, nodata on the band's rows.
  const int index = input->ResultGridIndex();
  // With the fixture's table untouched the result grid takes entry 6, which is why other tests
  // look at entry 6 to see whether it was given back.
  EXPECT_EQ(index, 6);
  EXPECT_EQ(model.table[index].name, "temperature");
  EXPECT_EQ(model.table[index].fileName, "temperature.asc");
  EXPECT_EQ(model.table[index].grid, input->ResultGrid());
  EXPECT_EQ(model.table[index].firstRow, model.firstRow);
  EXPECT_EQ(input->ResultGrid()[model.lastRow][4], -9999);
  // b/a = 1: no rotated grids, the kernels use the plain coordinates.
  EXPECT_EQ(input->coordXRotIndex, -1);
  EXPECT_EQ(input->distanceX, model.table[4].grid);
  EXPECT_TRUE(model.table[7].IsFree());

  // The start record is current.
  EXPECT_EQ(Current(*input), (RecordDate{2000, 1, 1, 0}));
  EXPECT_EQ(input->Stations(0).values[2], 0.0);
  // Method 1 reads no regression file, so the parameters still hold the missing marker -10000
  // instead of zeros.
  RegressionParameters p;
  input->GetRegressionParameters(p);
  EXPECT_EQ(p.a1, -10000);
  EXPECT_EQ(p.gy, -10000);

  // The spacing is part of the expected text: the numbers are padded to a fixed width. The same
  // string must also appear in the statistics file as a line of its own, with the submodel suffix
  // appended.
  const std::string expected = "temperature interpolated with idw from " + dir.File("stations.txt") +
                               ", zones from zones.asc, weighting =  2.0,  maxentf =    50000, control file " +
                               dir.File("run.ctl.intern") + ", additional columns: 0";
  EXPECT_EQ(input->Description(), expected);
  const std::string header = test::ReadFile(dir.File("stat_temperature.txt"));
  EXPECT_NE(header.find("\n" + expected + "_submodel:temperature\n"), std::string::npos) << header;
  EXPECT_TRUE(model.log.Contains("file meteoint, compiled at "));
  EXPECT_TRUE(model.log.Contains("initializing interpolator for temperature"));
  input->DeleteModule();
}

TEST_F(MeteointerpolTest, MethodLinesOfTheMethodsNineToTwelve) {
  model.Write("list.txt", test::StationFileText({1000}, {255000}, {-160000}, {"2000 1 1 0 a.asc", "2000 1 1 1 b.asc"}));
  const std::string stations = dir.File("stations.txt");
  const std::string list = dir.File("list.txt");
  // Each case gives the method, its first file, the method line and the expected code. Cases
  // expecting 0 need a check function, since calling an empty std::function throws; failing cases
  // pass nullptr because theirs is never called.
  const struct {
    int method;
    std::string file;
    std::string line;
    int code;
    std::function<void(const meteointerpol&)> check;
  } cases[] = {
      {10, stations, "200 1500 100 1 50", 0,
       [](const meteointerpol& m) {
         EXPECT_EQ(m.lowerInversion, 200);
         EXPECT_EQ(m.upperInversion, 1500);
         EXPECT_EQ(m.tolerance, 100);
         EXPECT_EQ(m.overlap, 1);
         EXPECT_EQ(m.clusterRange, 50);
         EXPECT_EQ(m.lapseRate, -9999);
       }},
      {11, stations, "200 1500 100 0 50 -0.004 rest", 0,
       [](const meteointerpol& m) { EXPECT_EQ(m.lapseRate, -0.004); }},
      {10, stations, "200 1500 100 1", 49, nullptr},
      {11, stations, "200 1500 100 1.5 50", 49, nullptr},  // the overlap is a whole number
      {12, stations, "-0.0065", 0,
       [](const meteointerpol& m) {
         EXPECT_EQ(m.lapseRate, -0.0065);
         EXPECT_EQ(m.upperInversion, -9999);
         EXPECT_EQ(m.fixedUpperLapseRate, -9999);
         EXPECT_EQ(m.pTypeSwitch, 0);
       }},
      {12, stations, "-0.0065 800", 49, nullptr},
      {12, stations, "-0.0065 800 0.002", 0,
       [](const meteointerpol& m) {
         EXPECT_EQ(m.upperInversion, 800);
         EXPECT_EQ(m.fixedUpperLapseRate, 0.002);
         EXPECT_EQ(m.pTypeSwitch, 0);
       }},
      {12, stations, "-0.0065 800 0.002 use-P-type-form", 0,
       [](const meteointerpol& m) {
         EXPECT_EQ(m.method12Option, "use-P-type-form");
         EXPECT_EQ(m.pTypeSwitch, 1);
       }},
      {12, stations, "lapse", 49, nullptr},
      {9, list, "8.9e-5 0.07 120 6e-6 0.098", 0,
       [](const meteointerpol& m) {
         EXPECT_EQ(m.lowClassFactor, 8.9e-5);
         EXPECT_EQ(m.lowClassExponent, 0.07);
         EXPECT_EQ(m.lowClassLimit, 120);
         EXPECT_EQ(m.highClassFactor, 6e-6);
         EXPECT_EQ(m.highClassExponent, 0.098);
       }},
      {9, list, "8.9e-5 0.07 120 6e-6", 49, nullptr},
  };
  // All cases share one model, so a table entry left over from one case would show up in the next.
  // The test for a free entry 6 after a failure therefore also covers the successful cases that
  // ran before it.
  for (const auto& c : cases) {
    int code = 0;
    auto input = Make(Section("temperature", c.method, {c.file, c.line}), code);
    EXPECT_EQ(code, c.code) << c.method << " " << c.line << "\n" << model.log.Text();
    // Testing the pointer as well keeps a construction that fails unexpectedly from being
    // dereferenced; the code comparison above has already reported it.
    if (c.code == 0 && input) {
      c.check(*input);
    } else if (c.code != 0) {
      EXPECT_TRUE(model.log.Contains("for interpolation of temperature")) << c.line;
    }
    // A failed construction leaves no entry of its own behind.
    if (c.code != 0) {
      EXPECT_TRUE(model.table[6].IsFree()) << c.line;
    }
  }
}

TEST_F(MeteointerpolTest, ScenarioSettings) {
  const std::string stations = dir.File("stations.txt");
  // SzenMeth 3 with SzenNum 2 reads two rows of 14 numbers: two coordinates and twelve monthly
  // percentages. A row may run over several lines, as the first does with 7 + 7 numbers, and text
  // after its 14th number is ignored.
  auto percent = MakeOk(Section("temperature", 1, {stations, "r.dat"},
                                "1 SzenUse\n3 SzenMeth\n2 SzenNum\n"
                                "100 200 10 20 30 40 50\n60 70 80 90 -10 -20 -30 the rest of the row\n"
                                "300 400 0 0 0 0 0 0 0 0 0 0 0 100\n"));
  ASSERT_TRUE(percent);
  // Rows and columns count from 1, so two rows give a size of 3 with index 0 unused.
  ASSERT_EQ(percent->scenarioRows.size(), 3u);
  EXPECT_EQ(percent->scenarioRows[1][1], 100);  // coordinates stay
  EXPECT_EQ(percent->scenarioRows[1][2], 200);
  EXPECT_DOUBLE_EQ(percent->scenarioRows[1][3], 1.1);  // January +10 %
  // Percentages become factors, 1 + p / 100. December is column 2 + 12 = 14, where -30 gives 0.7;
  // in the second row 100 gives 2.0.
  EXPECT_DOUBLE_EQ(percent->scenarioRows[1][14], 0.7);
  EXPECT_DOUBLE_EQ(percent->scenarioRows[2][14], 2.0);

  // SzenUse 0: the next line belongs to no value of this input.
  auto off = MakeOk(Section("temperature", 1, {stations, "r.dat"}, "0 SzenUse\nnot a number at all\n"));
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->scenarioRows.empty());

  int code = 0;
  // The second row breaks off at its fourth value. The message counts columns from 1 with the two
  // coordinates included, so this is column 4 although it is the second monthly value.
  Make(Section("temperature", 1, {stations, "r.dat"}, "1\n0\n2\n1 2 3 4 5 6 7 8 9 10 11 12 13 14\n1 2 3 x\n"), code);
  EXPECT_EQ(code, 48);
  EXPECT_TRUE(model.log.Contains("error! scenario-data row 2, column 4 in temperature: read error!"));

  std::string names;
  // Eleven names for twelve months: the following section header must not be taken as the December
  // file, so the error names month 12.
  for (int m = 1; m <= 11; ++m) names += "scenario_" + std::to_string(m) + ".asc\n";
  Make(Section("temperature", 1, {stations, "r.dat"}, "1\n5\n" + names) + "[next_section]\n", code);
  EXPECT_EQ(code, 17);
  EXPECT_TRUE(model.log.Contains("scenario grid for month 12 in temperature not found!"));
}

TEST_F(MeteointerpolTest, MonthlyScenarioGridOfTheStartMonth) {
  // The first column holds the row number and the others their column number, so a swapped or
  // shifted index shows. Row 3, for example, reads 3 2 3 4.
  std::string grid = "ncols 4\nnrows 4\nxllcorner 0\nyllcorner 0\ncellsize 1000\nnodata_value -9999\n";
  for (int r = 1; r <= 4; ++r) grid += std::to_string(r) + " 2 3 4\n";
  model.Write("january.asc", grid);
  std::string names = dir.File("january.asc") + "\n";
  // These eleven files are never written. Construction still succeeds because only the grid of the
  // start month, January, is loaded.
  for (int m = 2; m <= 12; ++m) names += "absent_" + std::to_string(m) + ".asc\n";
  auto input = MakeOk(Section("temperature", 1, {dir.File("stations.txt"), "r.dat"}, "1\n6\n" + names));
  ASSERT_TRUE(input);
  ASSERT_GT(input->scenarioGridIndex, 0);
  const GridTableEntry& entry = model.table[input->scenarioGridIndex];
  EXPECT_EQ(entry.name, "scenariogrid_temperature");
  EXPECT_EQ(entry.fileName, dir.File("january.asc"));
  EXPECT_EQ(input->scenarioMonth, 1);
  // Rows are compared through firstRow and lastRow because a process may hold just a band of the
  // grid; the row number stored in column 1 makes the check work for whatever band it is.
  EXPECT_EQ(input->scenarioGrid[model.lastRow][1], model.lastRow);
  EXPECT_EQ(input->scenarioGrid[model.firstRow][4], 4);
  input->DeleteModule();
  EXPECT_TRUE(model.table[6].IsFree());
  EXPECT_TRUE(model.table[7].IsFree());
}

// The section with another nodata value.
std::string NodataChanged(std::string section, const std::string& nodata) {
  const std::string line = "\n9999   nodata\n";
  section.replace(section.find(line), line.size(), "\n" + nodata + "   nodata\n");
  return section;
}

TEST_F(MeteointerpolTest, SectionErrors) {
  const std::string stations = dir.File("stations.txt");
  // Each case pairs a broken section with its code and a piece of the message. Station file
  // numbers in the messages count from 0, so the missing second line of method 6 is reported as
  // nr. 1.
  const struct {
    const char* what;
    std::string control;
    int code;
    std::string expected;
  } cases[] = {
      {"method 13", Section("temperature", 13, {stations}), 53,
       "interpolation method has to range from 1..12 (here: 13)"},
      {"method 0", Section("temperature", 0, {stations}), 53, "(here: 0)"},
      // The whole section is read before the method is judged.
      {"method 13, nodata unreadable", "[temperature]\n13\n" + stations + "\nr.asc\n0\n1\ns.txt 0\nnine\n", 17,
       "nodata value in "},
      // A nodata value beyond what the dates can hold is named with its value, not as missing.
      {"nodata too large", NodataChanged(Section("temperature", 1, {stations, "r.dat"}), "1e308"), 17,
       "error in control file, [temperature]: the nodata value 1e+308 lies outside -2147483647 .. 2147483647"},
      {"no station line", "[temperature]\n1\n", 49, "error reading station data file name nr. 0 for interpolation of "},
      {"second station line missing", "[temperature]\n6\n" + stations + "\n", 49, "file name nr. 1"},
      {"additional columns unreadable", Section("temperature", 1, {stations + " AdditionalColumns=two", "r.dat"}), 49,
       "AdditionalColumns="},
      {"no section", "[rain]\n1\n", 17, "[temperature]"},
      {"start date missing", Section("temperature", 1, {stations, "r.dat"}), 51, "dosnt contain date 2.1.2000"},
  };
  for (const auto& c : cases) {
    // The changed start date stays in the shared settings for all later constructions, so this
    // case has to remain the last one. The station file covers 1 January only, hence 2.1.2000, day
    // first, is not found.
    if (std::string(c.what) == "start date missing") model.settings.start = {2000, 1, 2, 0};
    int code = 0;
    auto input = Make(c.control, code);
    EXPECT_EQ(code, c.code) << c.what << "\n" << model.log.Text();
    EXPECT_TRUE(model.log.Contains(c.expected)) << c.what << "\n" << model.log.Text();
    EXPECT_TRUE(model.table[6].IsFree()) << c.what;
  }
}

TEST_F(MeteointerpolTest, RelCellAreaAndCoordinatesAreRequired) {
  model.table[3].name = "something else";
  int code = 0;
  Make(Section("temperature", 1, {dir.File("stations.txt"), "r.dat"}), code);
  EXPECT_EQ(code, 74);
  EXPECT_TRUE(model.log.Contains("no longer works without a RelCellArea-Grid."));
  // Putting the name back makes the second construction get past the cell area check, so that code
  // 33 can come only from the renamed CoordY entry.
  model.table[3].name = "RelCellArea";
  model.table[5].name = "CoordY_";
  Make(Section("temperature", 1, {dir.File("stations.txt"), "r.dat"}), code);
  EXPECT_EQ(code, 33);
  EXPECT_TRUE(model.log.Contains("CoordY not found in memory"));
}

TEST_F(MeteointerpolTest, RotatedCoordinatesTakeFreeEntriesOnly) {
  // Entries 6 and 8 are free between live ones: a grid put at "the entry after the first
  // free one" would overwrite entry 9.
  for (int i = 6; i <= 9; ++i) {
    model.registrar.RegisterGrid(i, "g" + std::to_string(i), model.grids[0], nullptr, 1, "g" + std::to_string(i), 0, 1,
                                 4);
  }
  model.registrar.ReleaseGrid(6);
  model.registrar.ReleaseGrid(8);
  // Slope 30 and ratio 0.5 ask for rotated coordinates, so three entries are needed. With 7 and 9
  // occupied, the result grid goes to 6, the rotated x grid to 8 and the rotated y grid to 10.
  auto input =
      MakeOk(Section("temperature", 1, {dir.File("stations.txt"), "r.dat"}, "0\n", 0, "30 slope\n0.5 ratio\n"));
  ASSERT_TRUE(input);
  EXPECT_EQ(input->ResultGridIndex(), 6);
  EXPECT_EQ(input->coordXRotIndex, 8);
  EXPECT_EQ(input->coordYRotIndex, 10);
  EXPECT_EQ(model.table[9].name, "g9");
  EXPECT_EQ(model.table[8].name, "CoordXRot_temperature");
  EXPECT_EQ(model.table[10].name, "CoordYRot_temperature");
  EXPECT_EQ(input->distanceX, model.table[8].grid);
  // The control file gives the slope in degrees; it is stored in radians, about 0.5236 for 30.
  EXPECT_NEAR(input->anisotropySlope, 30 * M_PI / 180, 1e-12);
  // Cell (4, 1) lies at (500, 500): turned by -30 degrees about the corner (0, 0).
  if (model.lastRow == 4) {
    const double s = std::sin(M_PI / 6), k = std::cos(M_PI / 6);
    EXPECT_NEAR(input->coordXRot[4][1], 500 * (k + s), 1e-9);
    EXPECT_NEAR(input->coordYRot[4][1], 500 * (k - s), 1e-9);
  }
  input->DeleteModule();
  EXPECT_TRUE(model.table[6].IsFree());
  EXPECT_TRUE(model.table[8].IsFree());
  EXPECT_TRUE(model.table[10].IsFree());
  // Deletion must release just the entries this interpolator took; the foreign grid between them
  // keeps its place.
  EXPECT_EQ(model.table[9].name, "g9");
  EXPECT_TRUE(model.log.Contains("deleting interpolator for temperature"));
}

TEST_F(MeteointerpolTest, StepsToTheEndDateThenRewinds) {
  model.SetEnd({2000, 1, 1, 3});
  auto input = MakeOk(Section("temperature", 1, {dir.File("stations.txt"), "r.dat"}));
  ASSERT_TRUE(input);
  std::vector<RecordDate> steps;
  // The end date is inclusive: hours 0 to 3 give four steps. The fourth read finds nothing more to
  // deliver, sets EndOfData and leaves hour 3 current.
  do {
    steps.push_back(Current(*input));
    input->ReadNextDataSet();
  } while (!input->EndOfData());
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps.back(), (RecordDate{2000, 1, 1, 3}));
  EXPECT_EQ(Current(*input), (RecordDate{2000, 1, 1, 3}));
  input->ReadNextDataSet();  // nothing moves after the end
  EXPECT_EQ(input->Stations(0).values[1], 3.0);

  input->RewindToStart();
  EXPECT_FALSE(input->EndOfData());
  // After a rewind the first read delivers the start record itself, not hour 1. That differs from
  // a fresh construction, where the start record is current and the first read moves on.
  input->ReadNextDataSet();
  EXPECT_EQ(Current(*input), (RecordDate{2000, 1, 1, 0}));
  EXPECT_EQ(input->Stations(0).values[1], 0.0);
  input->ReadNextDataSet();
  EXPECT_EQ(input->Stations(0).values[2], 2.0);
  // Ctrl-C "cancel with next interval": the data end after the current record.
  input->SetEndDateToCurrent();
  EXPECT_EQ(input->endDateKey, DateKey(2000, 1, 1, 1));
  input->ReadNextDataSet();
  EXPECT_TRUE(input->EndOfData());
  EXPECT_EQ(Current(*input), (RecordDate{2000, 1, 1, 1}));
}

TEST_F(MeteointerpolTest, StationFileEndingEarlyEndsTheData) {
  model.Write("short.txt", test::StationFileText(kAltitude, kX, kY, HourlyRecords(3)));
  // No end date is set here; the file holds hours 0 to 2 only, so running out of records is what
  // ends the loop after three steps, with the last record still current.
  auto input = MakeOk(Section("temperature", 4, {dir.File("short.txt"), "r.dat"}));
  ASSERT_TRUE(input);
  int steps = 0;
  do {
    ++steps;
    input->ReadNextDataSet();
  } while (!input->EndOfData());
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(Current(*input), (RecordDate{2000, 1, 1, 2}));
}

TEST_F(MeteointerpolTest, TwoStationFilesMustAgree) {
  const std::string first = dir.File("stations.txt");
  model.Write("two.txt", test::StationFileText({400, 800}, {500, 1500}, {500, 1500}, HourlyRecords(6)));
  model.Write("moved.txt", test::StationFileText(kAltitude, {500, 1600, 2500}, kY, HourlyRecords(6)));
  std::vector<std::string> gap = HourlyRecords(2);
  gap.push_back(Record(2000, 1, 1, 3, {1, 1, 1}));
  model.Write("gap.txt", test::StationFileText(kAltitude, kX, kY, gap));
  model.Write("same.txt", test::StationFileText(kAltitude, kX, kY, HourlyRecords(6, 100)));

  int code = 0;
  Make(Section("temperature", 6, {first, dir.File("two.txt"), "r.dat"}), code);
  // The message puts the second file's count first: two.txt has 2 stations, stations.txt has 3.
  EXPECT_EQ(code, 73);
  EXPECT_TRUE(model.log.Contains("contain a different number of stations \n(2 and 3, resp.)"));
  Make(Section("temperature", 8, {first, dir.File("moved.txt"), "r.dat"}), code);
  // Only the x coordinate of the second station differs, 1600 against 1500, and the message counts
  // stations from 1.
  EXPECT_EQ(code, 73);
  EXPECT_TRUE(model.log.Contains("Altitude and/or coordinates of station 2 are different in"));

  auto input = MakeOk(Section("temperature", 6, {first, dir.File("gap.txt"), "r.dat"}));
  ASSERT_TRUE(input);
  // Both files have hours 0 and 1, so construction and this step succeed. The next read meets hour
  // 2 in one file and hour 3 in the other, and that conflict is thrown with code 73.
  input->ReadNextDataSet();
  EXPECT_EQ(test::ThrownCode([&] { input->ReadNextDataSet(); }), 73);
  EXPECT_TRUE(model.log.Contains("error reading date from stationfiles:"));
  EXPECT_TRUE(model.log.Contains("file " + dir.File("gap.txt") + ": YYYY=2000, MM=1, DD=1, HH=3"));

  // Both files closed by a record of zeros: the data end at the last record, without a
  // quarrel over the dates of the closing records.
  std::vector<std::string> closed = HourlyRecords(3);
  closed.push_back("0 0 0 0 0 0 0");
  model.Write("closed_a.txt", test::StationFileText(kAltitude, kX, kY, closed));
  model.Write("closed_b.txt", test::StationFileText(kAltitude, kX, kY, closed));
  auto ending = MakeOk(Section("temperature", 8, {dir.File("closed_a.txt"), dir.File("closed_b.txt"), "r.dat"}));
  ASSERT_TRUE(ending);
  int steps = 0;
  do {
    ++steps;
    ending->ReadNextDataSet();
  } while (!ending->EndOfData());
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(Current(*ending), (RecordDate{2000, 1, 1, 2}));
  EXPECT_EQ(ending->Stations(1).date, (RecordDate{2000, 1, 1, 2}));

  auto pair = MakeOk(Section("temperature", 6, {first, dir.File("same.txt"), "r.dat"}));
  ASSERT_TRUE(pair);
  pair->ReadNextDataSet();
  // The offset of 100 shows which file each index refers to: at hour 1 the second file gives 101
  // and the first gives 1. In the description the second file supplies the gradients and the first
  // the residuals.
  EXPECT_EQ(pair->Stations(1).values[1], 101.0);
  EXPECT_EQ(pair->Stations(0).values[1], 1.0);
  EXPECT_NE(pair->Description().find("gradients (" + dir.File("same.txt") + ", add. col.: 0) and residuals (" + first),
            std::string::npos);
}

TEST_F(MeteointerpolTest, RegressionInputsStepWithTheirFile) {
  model.SetEnd({2000, 1, 1, 2});
  // Method 2 takes its dates and values from the regression file alone. The station line must
  // still be present, but the file it names does not exist and is not needed.
  auto regress = MakeOk(Section("temperature", 2, {"never_opened.txt", dir.File("regression.dat")}));
  ASSERT_TRUE(regress);
  EXPECT_EQ(regress->CurrentRegression().a1, 10);
  int steps = 0;
  do {
    ++steps;
    regress->ReadNextDataSet();
  } while (!regress->EndOfData());
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(regress->CurrentRegression().a1, 12);
  regress->RewindToStart();
  EXPECT_EQ(Current(*regress), (RecordDate{2000, 1, 1, 0}));
  // As with station files, the first read after a rewind delivers the start record, so a1 is 10
  // again and not 11.
  regress->ReadNextDataSet();
  EXPECT_EQ(Current(*regress), (RecordDate{2000, 1, 1, 0}));
  EXPECT_EQ(regress->CurrentRegression().a1, 10);
  RegressionParameters copy;
  regress->GetRegressionParameters(copy);
  EXPECT_EQ(copy.zHigh, 1500);
  EXPECT_EQ(copy.e, -10000);

  // Moves the end date past the records of both files, so it plays no part in the remaining steps.
  model.SetEnd({2000, 12, 31, 23});
  auto combined = MakeOk(Section("temperature", 3, {dir.File("stations.txt"), dir.File("regression.dat")}));
  ASSERT_TRUE(combined);
  combined->ReadNextDataSet();
  EXPECT_EQ(Current(*combined), (RecordDate{2000, 1, 1, 1}));
  EXPECT_EQ(combined->CurrentRegression().a1, 11);

  // The header line "jr mo" with its line break is 6 characters long, so substr(6) removes the
  // second header. The file then runs through hours 0, 2, 3 and 4.
  std::string skipping = RegressionText(1) + RegressionText(3, 2).substr(6);
  model.Write("skipping.dat", skipping);
  auto outOfStep = MakeOk(Section("temperature", 3, {dir.File("stations.txt"), dir.File("skipping.dat")}));
  ASSERT_TRUE(outOfStep);
  // Method 3 steps both files together: the stations arrive at hour 1, the regression file at hour
  // 2. Construction passes because both contain hour 0; the mismatch is thrown only by this read.
  EXPECT_EQ(test::ThrownCode([&] { outOfStep->ReadNextDataSet(); }), 52);
  EXPECT_TRUE(
      model.log.Contains("error in date column of temperature for IDW*Regress \n\nDate from station/regress file " +
                         dir.File("stations.txt") + ":\n1.1.2000 1 h\n\nbut date from regres file " +
                         dir.File("skipping.dat") + ":\n1.1.2000 2 h"))
      << model.log.Text();
}

TEST_F(MeteointerpolTest, GridListInputStepsThroughItsNames) {
  // For a grid list the station header describes the raster: the altitude field holds the pixel
  // size, 1000, and the coordinates its origin. Each record carries a file name in place of
  // station values.
  model.Write("list.txt", test::StationFileText({1000}, {255000}, {-160000},
                                                {"2000 1 1 0 a.asc", "2000 1 1 1 -9999", "2000 1 1 2 c.asc"}));
  auto input =
      MakeOk(Section("precipitation", 9, {dir.File("list.txt"), "8.9e-5 0.07 120 6e-6 0.098"}), "precipitation");
  ASSERT_TRUE(input);
  EXPECT_EQ(input->rasterOriginX, 255000);
  EXPECT_EQ(input->rasterOriginY, -160000);
  EXPECT_EQ(input->rasterPixelSize, 1000);
  EXPECT_EQ(input->rasterMask, model.table[1].grid);
  // Rank 0 starts its result at row 1, the other ranks at the first row of their own band.
  EXPECT_EQ(input->ResultFirstRow(), model.registrar.mpiRank == 0 ? 1 : model.firstRow);
  std::vector<std::string> names;
  do {
    names.push_back(input->GridList()->currentName);
    input->ReadNextDataSet();
  } while (!input->EndOfData());
  // A name of -9999 counts as an ordinary step and is passed on as text, so the hour is not
  // skipped. The .asc files are never written here: stepping only reads their names.
  EXPECT_EQ(names, (std::vector<std::string>{"a.asc", "-9999", "c.asc"}));
  EXPECT_EQ(Current(*input), (RecordDate{2000, 1, 1, 2}));
  input->RewindToStart();
  input->ReadNextDataSet();
  EXPECT_EQ(input->GridList()->currentName, "a.asc");
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

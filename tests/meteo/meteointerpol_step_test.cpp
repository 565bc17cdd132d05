// One step of a meteorological input on the small 4 x 4 model: date check, step log line,
// limits and scaling, scenarios, the blend of inverse distance and regression, ready grids
// and response units.

#include <gtest/gtest.h>
#include <omp.h>

#include <array>
#include <cmath>
#include <sstream>

#include "meteo/meteo_input_dates.h"
#include "meteo/meteo_input_fixture.h"
#include "meteo/meteointerpol.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::Record;

// Marks an empty cell in the model's grids. It is not the nodata setting below: with 9999 there, a
// station value is missing only outside -9999 .. 9999, so a station's -9999 still counts as a
// value.
constexpr double kNodata = -9999;

// Settings of one control section. The defaults leave station values as they are (scaling 1, wide
// limits, no scenario, no statistics), so a test sets just what it examines. A missing marker that
// reaches the limits lies below -1000 and ends as the lower replacement.
struct Values {
  int method = 4;
  std::vector<std::string> lines;
  double scaling = 1.0;
  double maxDistance = 50000;
  double lower = -1000, lowerReplacement = -1000, upper = 1000, upperReplacement = 1000;
  std::string tail = "0   SzenUse\n";
  int statisticsCode = 0;
  double nodata = 9999;
};

// The four limit lines carry no label, so their order alone tells them apart: each limit comes
// before its replacement, and the lower pair before the upper. The fraction 0.25 is fixed here,
// and the blend expected for method 3 rests on it. Slope 0 and ratio 1 keep distances the same in
// all directions.
std::string SectionText(const std::string& variable, const Values& v) {
  std::ostringstream s;
  s << "[" << variable << "]\n" << v.method << "   method\n";
  for (const std::string& l : v.lines) s << l << "\n";
  s << variable << ".asc   result grid\n0   write code\n"
    << v.scaling << "   scaling\nstat_" << variable << ".txt " << v.statisticsCode << "\n"
    << v.nodata << "   nodata\n2   idw weight\n0.25   idw fraction\n"
    << v.maxDistance << "   maximum distance\n0   slope\n1   ratio\n"
    << v.lower << "\n"
    << v.lowerReplacement << "\n"
    << v.upper << "\n"
    << v.upperReplacement << "\n"
    << v.tail;
  return s.str();
}

// Shared set-up: a scratch directory and the small model built in it. The directory is declared
// first because the model is constructed from it, which also means that it is destroyed last. Each
// input is built from a freshly written control file, so one test can build several inputs in turn
// as long as it releases each with DeleteModule.
class InterpolateStep : public testing::Test {
 protected:
  std::unique_ptr<meteointerpol> Make(const std::string& control, int& code, const std::string& name = "temperature") {
    model.Write("run.ctl.intern", control);
    return model.Make(name, code);
  }
  // The check is an EXPECT because a function that returns a value cannot use ASSERT. A failed
  // build therefore comes back as a null pointer or with a recorded failure, and callers test the
  // pointer before they use it.
  std::unique_ptr<meteointerpol> MakeOk(const Values& v, const std::string& name = "temperature") {
    int code = 0;
    auto input = Make(SectionText(name, v), code, name);
    EXPECT_EQ(code, 0) << model.log.Text();
    return input;
  }
  // Interpolates the current record.
  void Step(meteointerpol& input) {
    // The date comes from the input itself, so it agrees with the current record and the date
    // check inside Interpolate is satisfied. A test that wants the check to fail calls Interpolate
    // directly.
    RecordDate d;
    input.GetCurrentDate(d.hour, d.day, d.month, d.year);
    input.Interpolate(d.hour, d.day, d.month, d.year);
  }
  // Rows and columns count from 1, and row 1 is the northern edge: with cells of 1000, cell (4, 1)
  // has its centre at x 500, y 500 and cell (1, 1) at x 500, y 3500.
  double Cell(const meteointerpol& input, int r, int c) const { return input.ResultGrid()[r][c]; }

  test::ScratchDir dir{"interpolate_step"};
  test::MeteoModel model{dir};
};

TEST_F(InterpolateStep, DateOtherThanTheCurrentRecordEndsTheRun) {
  model.Write("one.txt", test::StationFileText({400}, {500}, {500}, {Record(2000, 1, 1, 1, {3})}));
  model.settings.start = {2000, 1, 1, 1};
  Values v;
  v.lines = {dir.File("one.txt"), "r.dat"};
  auto input = MakeOk(v);
  ASSERT_TRUE(input);
  // The file's single record is for 1 h while the step asks for 0 h. ThrownCode turns the thrown
  // code into a number and gives 0 when nothing is thrown.
  EXPECT_EQ(test::ThrownCode([&] { input->Interpolate(0, 1, 1, 2000); }), 52);
  EXPECT_TRUE(
      model.log.Contains("error in date columns of temperature\n\nfirst Meteo data set (this is the set from "
                         "which data is get:\n1.1.2000 0. h\n\nbut in temperature:\n1.1.2000 1. h"))
      << model.log.Text();
}

// Two inputs read their records side by side. A record missing from one station file, or a
// file that ends before the other, is blamed on that file and its line whichever input comes
// first, not on the input whose date is checked next.
TEST_F(InterpolateStep, InputsOutOfStepNameTheFileAndLine) {
  const std::string t = dir.File("t.txt"), p = dir.File("p.txt");
  const struct {
    const char* what;
    std::vector<int> temperatureHours;
    bool temperatureFirst;
    std::string message;
  } cases[] = {
      {"an hour missing",
       {0, 1, 3},
       true,
       "error in date columns of temperature: the station file " + t +
           " has no record of 1.1.2000 2 h, which "
           "precipitation reads from station file " +
           p + ", line 8; it goes on with 1.1.2000 3 h (station file " + t + ", line 8)"},
      {"an hour missing, the file read second",
       {0, 1, 3},
       false,
       "error in date columns of temperature: the station file " + t + " has no record of 1.1.2000 2 h"},
      {"an early end",
       {0, 1},
       true,
       "error in date columns of temperature: the station file " + t +
           " ends with its record of 1.1.2000 1 h "
           "(station file " +
           t + ", line 7), while precipitation goes on with 1.1.2000 2 h (station file " + p + ", line 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> temperature, precipitation;
    for (int h : c.temperatureHours) temperature.push_back(Record(2000, 1, 1, h, {1}));
    for (int h = 0; h < 4; ++h) precipitation.push_back(Record(2000, 1, 1, h, {1}));
    model.Write("t.txt", test::StationFileText({400}, {500}, {500}, temperature));
    model.Write("p.txt", test::StationFileText({400}, {500}, {500}, precipitation));
    Values vt, vp;
    vt.lines = {t, "r.dat"};
    vp.lines = {p, "r.dat"};
    // Both inputs are built from the same control file, so it has to hold both sections before the
    // first one is made.
    model.Write("run.ctl.intern", SectionText("temperature", vt) + SectionText("precipitation", vp));
    model.log.Clear();
    int code = 0;
    auto ti = model.Make("temperature", code);
    auto pi = model.Make("precipitation", code);
    ASSERT_TRUE(ti && pi) << model.log.Text();
    std::vector<const meteointerpol*> inputs = {ti.get(), pi.get()};
    // Only the order handed to the check changes. The message must still blame the temperature
    // file, because that is the one with the gap.
    if (!c.temperatureFirst) std::swap(inputs[0], inputs[1]);
    const int thrown = test::ThrownCode([&] {
      // Both inputs start at 0 h. The first pass brings both to 1 h and passes the check; in the
      // second, temperature has jumped to 3 h or has ended while precipitation stands at 2 h, and
      // the check throws.
      for (int step = 0; step < 3; ++step) {
        ti->ReadNextDataSet();
        pi->ReadNextDataSet();
        CheckInputsAtOneDate(*model.log, inputs);
      }
    });
    EXPECT_EQ(thrown, 52);
    EXPECT_TRUE(model.log.Contains(c.message)) << model.log.Text();
  }
}

// The run's time axis follows the calendar: after each step the input must stand one step
// later, whatever the files skip; dates the calendar does not have stop the reading at their line.
TEST_F(InterpolateStep, NextRecordIsOneStepLaterByTheCalendar) {
  using Date = std::array<int, 4>;
  const std::string f = dir.File("one.txt");
  // Hour 24 of a day is the same moment as hour 0 of the next. After 1.5.2020 24 h an hourly run
  // therefore needs 2.5.2020 1 h, and a record for 0 h would repeat the hour before. February has
  // 29 days in 2020 and 28 in 2021, which decides the cases around its end.
  const struct {
    const char* what;
    // Year, month, day and hour, in the order in which Record takes them.
    std::vector<Date> dates;
    int stepHours;
    int code;  // 0: every step follows
    std::string message;
  } cases[] = {
      {"a whole day missing",
       {{2020, 5, 1, 22}, {2020, 5, 1, 23}, {2020, 5, 3, 0}},
       1,
       52,
       "error in date columns of temperature: station file " + f +
           ", line 8 holds the record of 3.5.2020 0 h where the run needs 2.5.2020 0 h, one step of 1 h after "
           "1.5.2020 23 h"},
      {"six hours missing", {{2020, 5, 2, 5}, {2020, 5, 2, 12}}, 1, 52, "where the run needs 2.5.2020 6 h"},
      {"a leap day left out, hours 1 .. 24",
       {{2020, 2, 28, 24}, {2020, 3, 1, 24}},
       24,
       52,
       "holds the record of 1.3.2020 24 h where the run needs 29.2.2020 24 h"},
      {"24 h and 0 h of the next day, the same hour",
       {{2020, 5, 1, 23}, {2020, 5, 1, 24}, {2020, 5, 2, 0}},
       1,
       52,
       "holds the record of 2.5.2020 0 h where the run needs 2.5.2020 1 h"},
      {"a leap day kept", {{2020, 2, 28, 24}, {2020, 2, 29, 24}, {2020, 3, 1, 24}}, 24, 0, ""},
      {"hours 1 .. 24 across midnight", {{2020, 5, 1, 23}, {2020, 5, 1, 24}, {2020, 5, 2, 1}}, 1, 0, ""},
      {"the end of a common February", {{2021, 2, 28, 23}, {2021, 3, 1, 0}}, 1, 0, ""},
      {"29 February of a common year",
       {{2021, 2, 28, 24}, {2021, 2, 29, 24}, {2021, 3, 1, 24}},
       24,
       49,
       "error in station file " + f +
           ", line 7: the date 29.2.2021 24 h is invalid: day 29 is not a day of 2.2021 (1..28)"},
      {"30 February", {{2020, 2, 29, 0}, {2020, 2, 30, 0}}, 24, 49, "day 30 is not a day of 2.2020 (1..29)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> records;
    for (const Date& d : c.dates) records.push_back(Record(d[0], d[1], d[2], d[3], {1}));
    model.Write("one.txt", test::StationFileText({400}, {500}, {500}, records));
    const Date& first = c.dates.front();
    model.settings.start = {first[0], first[1], first[2], first[3]};
    // The end of the run lies beyond the dates of all cases, so the loop below ends with the file
    // and not with the run.
    model.SetEnd({2030, 1, 1, 0});
    Values v;
    v.lines = {f, "r.dat"};
    model.log.Clear();
    auto input = MakeOk(v);
    ASSERT_TRUE(input);
    const int thrown = test::ThrownCode([&] {
      // The date is saved before reading, because the check compares the new record with that date
      // plus the step. An impossible date stops ReadNextDataSet with 49, a gap stops the check
      // with 52. In the cases without an error the last pass reads beyond the final record, so the
      // check also has to accept an input that has ended.
      while (!input->EndOfData()) {
        RecordDate done;
        input->GetCurrentDate(done.hour, done.day, done.month, done.year);
        input->ReadNextDataSet();
        CheckInputsAtNextStep(*model.log, {input.get()}, done, c.stepHours);
      }
    });
    EXPECT_EQ(thrown, c.code) << model.log.Text();
    if (!c.message.empty()) {
      EXPECT_TRUE(model.log.Contains(c.message)) << model.log.Text();
    }
    input->DeleteModule();
  }
}

// The model grid spans 0 .. 4000 in x and y. A station farther outside it than the grid is wide
// or high is most likely a coordinate mistake: used, but told (a WARNING) with its distance.
TEST_F(InterpolateStep, StationsFarOutsideTheGridAreTold) {
  const std::string f = dir.File("far.txt");
  // Station 4 lies 104000 - 4000 = 100000 east of the grid, far more than its width of 4000.
  // Stations 2 and 3 are outside in one direction each, x and y, so both axes are tried just below
  // the threshold. The log is read without any step, since the warning belongs to the set-up.
  model.Write("far.txt", test::StationFileText({400, 400, 400, 400}, {500, -3500, 2000, 104000},
                                               {500, 2000, 7000, 2000}, {Record(2000, 1, 1, 0, {1, 2, 3, 4})}));
  model.settings.start = {2000, 1, 1, 0};
  Values v;
  v.lines = {f, "r.dat"};
  auto input = MakeOk(v);
  ASSERT_TRUE(input);
  const std::string text = model.log.Text();
  EXPECT_TRUE(model.log.Contains("station 4 of " + f +
                                 " (x 104000, y 2000) lies 100000 outside the model "
                                 "grid (x 0 .. 4000, y 0 .. 4000), farther than the grid is wide or high"))
      << text;
  // Inside, 3500 to the west and 3000 to the north: within the grid's 4000 of width.
  for (const char* near : {"station 1 of", "station 2 of", "station 3 of"}) {
    EXPECT_EQ(text.find(near), std::string::npos) << near << "\n" << text;
  }
  input->DeleteModule();
}

TEST_F(InterpolateStep, StepLineFollowsTheLogInterval) {
  std::vector<std::string> records;
  for (int h = 0; h < 3; ++h) records.push_back(Record(2000, 1, 2, h, {1}));
  model.Write("one.txt", test::StationFileText({400}, {500}, {500}, records));
  model.settings.start = {2000, 1, 2, 0};
  Values v;
  v.lines = {dir.File("one.txt"), "r.dat"};
  // The line for 0 h appears with either interval. The line for 1 h tells them apart: it is
  // written with an interval of 1 and left out with 24.
  for (int interval : {24, 1}) {
    model.settings.context.logInterval = interval;
    model.log.Clear();
    auto input = MakeOk(v);
    ASSERT_TRUE(input);
    for (int h = 0; h < 3; ++h) {
      Step(*input);
      input->ReadNextDataSet();
    }
    EXPECT_TRUE(model.log.Contains("         temperature 2.1.2000 0. h ")) << model.log.Text();
    EXPECT_EQ(model.log.Contains("temperature 2.1.2000 1. h"), interval == 1);
    input->DeleteModule();
  }
}

TEST_F(InterpolateStep, ScalingComesBeforeTheLimits) {
  // The nearest station (Thiessen) gives every cell the station's value.
  model.Write("one.txt",
              test::StationFileText({400}, {500}, {500}, {Record(2000, 1, 1, 0, {-0.3}), Record(2000, 1, 1, 1, {63})}));
  // The second pair shows the order. 63 x 0.1 = 6.3 lies within the limits and stays, whereas
  // limiting first would cut 63 to 50 and then scale it to 5. With scaling 1 the same value is cut
  // to 50, and -0.3 becomes 0 either way.
  const struct { double scaling, first, second; } cases[] = {{1.0, 0.0, 50.0}, {0.1, 0.0, 6.3}};
  for (const auto& c : cases) {
    Values v;
    v.lines = {dir.File("one.txt"), "r.dat"};
    v.scaling = c.scaling;
    v.lower = v.lowerReplacement = 0;
    v.upper = v.upperReplacement = 50;
    auto input = MakeOk(v);
    ASSERT_TRUE(input);
    Step(*input);
    EXPECT_EQ(Cell(*input, model.lastRow, 2), c.first);
    input->ReadNextDataSet();
    Step(*input);
    EXPECT_DOUBLE_EQ(Cell(*input, model.lastRow, 2), c.second);
    input->DeleteModule();
  }
}

// The limits replace what lies beyond them, but the run says so: the first station value
// outside them as a WARNING naming the station, the file and the value, then a count at the
// end. Missing values (below -N) are not counted.
TEST_F(InterpolateStep, StationValuesOutsideTheLimitsAreToldOnceAndCounted) {
  // The count of three comes from station 1 at 1 h and both stations at 2 h. The value -9999 is
  // just within the valid range and so counts as lying below -60, while -10000 at 3 h is missing
  // and is not counted.
  model.Write("two.txt",
              test::StationFileText({400, 500}, {500, 2500}, {500, 500},
                                    {Record(2000, 1, 1, 0, {4, 5}), Record(2000, 1, 1, 1, {-9999, 5}),
                                     Record(2000, 1, 1, 2, {-9999, 70}), Record(2000, 1, 1, 3, {-10000, 3})}));
  Values v;
  v.lines = {dir.File("two.txt"), "r.dat"};
  v.lower = v.lowerReplacement = -60;
  v.upper = v.upperReplacement = 60;
  auto input = MakeOk(v);
  ASSERT_TRUE(input);
  for (int h = 0; h < 4; ++h) {
    Step(*input);
    if (h == 1) {
      EXPECT_EQ(Cell(*input, model.lastRow, 1), -60);  // the nearest station's -9999, replaced
    }
    input->ReadNextDataSet();
  }
  const std::string text = model.log.Text();
  const std::string first = "temperature: station 1 of " + dir.File("two.txt") +
                            " holds -9999 on 1.1.2000 1. h, below the lower limit -60 of [temperature]; the result "
                            "takes the replacement -60";
  EXPECT_NE(text.find(first), std::string::npos) << text;
  // Station 2 passes the upper limit with 70 only after the first warning has been given, so it
  // adds to the count but is never named.
  EXPECT_EQ(text.find("station 2 of"), std::string::npos) << text;
  input->DeleteModule();
  // The count is written when the input is released, so the log has to be read again here; the
  // text taken above does not hold it yet.
  EXPECT_TRUE(model.log.Contains("temperature: 3 station values of " + dir.File("two.txt") +
                                 " lay outside the limits of results (-60 .. 60) in this run and were replaced"))
      << model.log.Text();
}

// With no valid station value at the first step there is no step before to keep: the run
// stops naming the variable, the file and the nodata line. Later steps keep the step before.
TEST_F(InterpolateStep, NoValidStationValueAtTheFirstStepEndsTheRun) {
  // Valid values lie between -N and N. A setting of -9999 turns this into 9999 .. -9999, which no
  // number can meet, so even 5 and 6 are missing. With 9999 both -10000 and 12000 fall outside,
  // and in the last case the 3 is enough to go on.
  const struct {
    const char* what;
    double nodata;
    std::vector<double> first;
    int code;
  } cases[] = {
      {"a negative nodata line makes every value missing", -9999, {5, 6}, 49},
      {"every value beyond the nodata line", 9999, {-10000, 12000}, 49},
      {"one value left", 9999, {-10000, 3}, 0},
  };
  for (const auto& c : cases) {
    model.log.Clear();
    model.Write("two.txt",
                test::StationFileText({400, 500}, {500, 2500}, {500, 500},
                                      {Record(2000, 1, 1, 0, c.first), Record(2000, 1, 1, 1, {-10000, -10000})}));
    Values v;
    v.lines = {dir.File("two.txt"), "r.dat"};
    v.nodata = c.nodata;
    auto input = MakeOk(v);
    ASSERT_TRUE(input);
    EXPECT_EQ(test::ThrownCode([&] { Step(*input); }), c.code) << c.what;
    if (c.code != 0) {
      // The stream prints the setting without trailing zeros, as the message does; std::to_string
      // would give -9999.000000 and the search would fail.
      std::ostringstream nodata;
      nodata << c.nodata;
      EXPECT_TRUE(model.log.Contains("temperature: no station of " + dir.File("two.txt") +
                                     " has a valid value on 1.1.2000 0. h, the first step"))
          << model.log.Text();
      EXPECT_TRUE(model.log.Contains("The nodata line of [temperature] reads " + nodata.str())) << model.log.Text();
    } else {
      input->ReadNextDataSet();
      // All stations are missing in the second record too, but now the first step has left a grid
      // to keep, so nothing is thrown.
      EXPECT_EQ(test::ThrownCode([&] { Step(*input); }), 0) << c.what;
      EXPECT_TRUE(
          model.log.Contains("no valid station value on 1.1.2000 1. h; the grid keeps the values of the step "
                             "before"))
          << model.log.Text();
    }
    input->DeleteModule();
  }
}

TEST_F(InterpolateStep, ScenarioValuesOfTheDay) {
  model.Write("one.txt",
              test::StationFileText({400}, {500}, {500}, {Record(2000, 1, 15, 0, {10}), Record(2000, 1, 31, 0, {10})}));
  model.settings.start = {2000, 1, 15, 0};
  // SzenMeth 1 adds: January 2, February 4, December 6.
  Values v;
  v.lines = {dir.File("one.txt"), "r.dat"};
  // A scenario point is its x and y followed by twelve monthly changes, so the first two zeros are
  // the position and the 2 after them is January.
  v.tail = "1 SzenUse\n1 SzenMeth\n1 SzenNum\n0 0 2 4 0 0 0 0 0 0 0 0 0 6\n";
  auto input = MakeOk(v);
  ASSERT_TRUE(input);
  Step(*input);
  // The change is blended between neighbouring months in parts of 31. On the 15th January weighs
  // 30 and December 1, which gives 10 + 66 / 31, about 12.13. The value at a point must include
  // the same change as the cell.
  EXPECT_DOUBLE_EQ(Cell(*input, model.lastRow, 1), 10 + ((15 + 31 - 16) * 2.0 + (16 - 15) * 6.0) / 31);
  EXPECT_DOUBLE_EQ(input->ValueAtPoint(nullptr, 100, 100, 0), 10 + ((15 + 31 - 16) * 2.0 + (16 - 15) * 6.0) / 31);
  input->ReadNextDataSet();
  Step(*input);
  // In the second half of the month the neighbour is February: 16 parts of 4 and 15 parts of 2
  // give 10 + 94 / 31, about 13.03.
  EXPECT_DOUBLE_EQ(Cell(*input, model.lastRow, 1), 10 + (16 * 4.0 + 15 * 2.0) / 31);
  EXPECT_TRUE(model.log.Contains("using scenarios!"));
  input->DeleteModule();

  // SzenMeth 3: changes in percent; of two points at the same distance the later applies.
  v.tail =
      "1 SzenUse\n3 SzenMeth\n2 SzenNum\n0 2000 10 10 10 10 10 10 10 10 10 10 10 10\n"
      "4000 2000 20 20 20 20 20 20 20 20 20 20 20 20\n";
  // The new input is built before the assignment destroys the old one, so the old one must already
  // have given back its grids through DeleteModule.
  input = MakeOk(v);
  ASSERT_TRUE(input);
  Step(*input);
  const int r = model.lastRow;
  // The scenario points lie at x 0 with 10 percent and at x 4000 with 20 percent, both at y 2000.
  // The centres of columns 1 and 2 (500 and 1500) are nearer to the first, that of column 3 (2500)
  // to the second.
  EXPECT_DOUBLE_EQ(Cell(*input, r, 1), 10 * 1.1);
  EXPECT_DOUBLE_EQ(Cell(*input, r, 2), 10 * 1.1);
  EXPECT_DOUBLE_EQ(Cell(*input, r, 3), 10 * 1.2);
  // At x 2000 both points are equally far away, so this is the tie in which the later point wins.
  EXPECT_DOUBLE_EQ(input->ValueAtPoint(nullptr, 2000, 500, 0), 10 * 1.2);
  input->DeleteModule();
}

TEST_F(InterpolateStep, InverseDistanceAndRegressionStandInForEachOther) {
  // The regression profile 10 - 0.01 z (no inversion effect).
  // Two stations 3000 m apart, each the only one within reach of its corner of the grid.
  model.Write("two.txt", test::StationFileText({400, 400}, {500, 3500}, {500, 500},
                                               {Record(2000, 1, 1, 0, {20, 30}), Record(2000, 1, 1, 1, {20, 30})}));
  // All three layers hold the same line, and their bounds of 5000 and 6000 lie far above the
  // model's elevations, so the layer chosen does not matter. The leading -10000 in the second
  // record says that there is no profile for that hour.
  model.Write("regression.txt", "jr mo\n" +
                                    Record(2000, 1, 1, 0, {10, -0.01, 5000, 10, -0.01, 6000, 10, -0.01, -10000, 0, 0}) +
                                    "\n" + Record(2000, 1, 1, 1, {-10000, 0, 0, 0, 0, 0, 0, 0, -10000, 0, 0}) + "\n");
  Values v;
  v.method = 3;
  v.maxDistance = 1500;  // the cells of the first row are farther from the station
  v.lines = {dir.File("two.txt"), dir.File("regression.txt")};
  auto input = MakeOk(v);
  ASSERT_TRUE(input);
  Step(*input);
  // Row 4 is looked at only where it belongs to this process. The cell's centre is station 1
  // itself, so inverse distance gives 20; the profile gives 6 at 400 m, and the blend is 5 + 4.5 =
  // 9.5.
  if (model.lastRow == 4) {
    EXPECT_DOUBLE_EQ(Cell(*input, 4, 1), 0.25 * 20 + 0.75 * (10 - 0.01 * 400));
  }
  // No station in range: the profile alone, not a blend with the missing marker.
  if (model.firstRow == 1) {
    EXPECT_DOUBLE_EQ(Cell(*input, 1, 4), 10 - 0.01 * 100);
  }
  // Without a profile: inverse distance alone; where no station is in range the missing
  // marker is scaled and limited like a value, so the cell holds the lower replacement.
  input->ReadNextDataSet();
  Step(*input);
  if (model.lastRow == 4) {
    EXPECT_EQ(Cell(*input, 4, 1), 20);
  }
  if (model.firstRow == 1) {
    EXPECT_EQ(Cell(*input, 1, 4), v.lowerReplacement);
  }
  // The message names the first cell out of reach in grid order, which is the north-west corner:
  // it lies 3000 from the nearest station and the radius is 1500.
  EXPECT_TRUE(model.log.Contains("at x=500, y=3500 no station within the specified search radius!"))
      << model.log.Text();
  input->DeleteModule();
}

TEST_F(InterpolateStep, ZoneTableIsTheSameForAnyThreadCount) {
  // Three stations, inverse distance; the zone sums are made per row inside the parallel
  // loop. With 1, 2 and 3 threads dealing out single rows the table is the same.
  model.Write("three.txt", test::StationFileText({400, 500, 600}, {700, 3100, 2200}, {900, 1300, 3600},
                                                 {Record(2000, 1, 1, 0, {1.7, 9.3, 4.1})}));
  Values v;
  v.method = 1;
  v.lines = {dir.File("three.txt"), "r.dat"};
  v.statisticsCode = 1001;
  const int threadsBefore = omp_get_max_threads();
  omp_sched_t kind;
  int chunk = 0;
  // Thread count and schedule hold beyond this test, so they are saved here and put back at the
  // end; otherwise later tests in the same program would run with the values of the last pass.
  omp_get_schedule(&kind, &chunk);
  std::string first;
  for (const int threads : {1, 2, 3}) {
    omp_set_num_threads(threads);
    // This schedule acts on loops that leave the choice to run time. A chunk of one deals the rows
    // out in turn, so with two threads neighbouring rows go to different threads.
    omp_set_schedule(omp_sched_static, 1);
    auto input = MakeOk(v);
    ASSERT_TRUE(input);
    Step(*input);
    // Table rows may still be held in a buffer, so they must be flushed before the file is read.
    input->FlushBuffers();
    const std::string table = test::ReadFile(dir.File("stat_temperature.txt"));
    // Without this check, tables that lack the step's row would be equal to each other and the
    // comparison would pass without proving anything.
    ASSERT_NE(table.find("2000\t 1\t 1\t 0"), std::string::npos) << table;
    // The table of the single thread is the reference. The text is compared as a whole, and
    // floating-point sums depend on the order of adding, so the row sums have to be joined in an
    // order that does not vary with the threads.
    if (first.empty()) first = table;
    EXPECT_EQ(table, first) << threads << " threads";
    input->DeleteModule();
  }
  omp_set_num_threads(threadsBefore);
  omp_set_schedule(kind, chunk);
}

TEST_F(InterpolateStep, EqualResidualsStillTakeTheGradients) {
  // A 2 x 2 mesh around the grid; residuals equal at every station in the second record.
  const std::vector<double> h{400, 400, 400, 400}, x{500, 3500, 500, 3500}, y{500, 500, 3500, 3500};
  model.Write(
      "residuals.txt",
      test::StationFileText(h, x, y, {Record(2000, 1, 1, 0, {1, 2, 3, 4}), Record(2000, 1, 1, 1, {5, 5, 5, 5})}));
  model.Write("gradients.txt", test::StationFileText(h, x, y,
                                                     {Record(2000, 1, 1, 0, {0.01, 0.01, 0.01, 0.01}),
                                                      Record(2000, 1, 1, 1, {0.01, 0.01, 0.01, 0.01})}));
  Values v;
  v.method = 6;
  // Method 6 takes two station files, first the residuals and then their gradients with elevation.
  v.lines = {dir.File("residuals.txt"), dir.File("gradients.txt"), "r.dat"};
  auto input = MakeOk(v);
  ASSERT_TRUE(input);
  input->ReadNextDataSet();
  // The test has a point only if the input has recognised the equal values. A step may then use
  // the one value for the whole grid, but with method 6 it still has to add the gradient: 5 + 0.01
  // x 200 = 7 in row 2.
  ASSERT_EQ(input->Stations(0).uniform, 1);
  Step(*input);
  EXPECT_NEAR(Cell(*input, 2, 2), 5 + 0.01 * 200, 1e-12);  // not the residual 5 alone
  input->DeleteModule();
}

TEST_F(InterpolateStep, StationSetUpChecksAndMeshOrientation) {
  model.Write("two.txt", test::StationFileText({400, 400}, {500, 3500}, {500, 500}, {Record(2000, 1, 1, 0, {1, 2})}));
  // Each line breaks one bound: the slope just above 90, the ratio above 1, and the ratio of
  // exactly 0, which is excluded as well.
  const struct {
    const char* slopeAndRatio;
    const char* message;
  } bad[] = {{"91 slope\n1 ratio\n", "anisotropy slope has to range from -90 to +90 degree"},
             {"0 slope\n1.2 ratio\n", "ratio of anisotropy has to range from +1 to >0 liegen"},
             {"0 slope\n0 ratio\n", "ratio of anisotropy has to range from +1 to >0 liegen"}};
  for (const auto& b : bad) {
    // Two cases expect the same message, so the log has to be emptied or the earlier one would
    // satisfy the later check.
    model.log.Clear();
    int code = 0;
    Make(test::Section("temperature", 1, {dir.File("two.txt"), "r.dat"}, "0 SzenUse\n", 0, b.slopeAndRatio), code);
    EXPECT_EQ(code, 54) << b.slopeAndRatio;
    EXPECT_TRUE(model.log.Contains(b.message)) << model.log.Text();
    EXPECT_TRUE(model.table[6].IsFree());  // the rotated grids of ratio 0 are released again
    EXPECT_TRUE(model.table[7].IsFree());
  }

  // A 3 x 3 mesh turned by 20 degrees: the section's slope and ratio give way to the mesh's.
  std::vector<double> h, x, y, values;
  // Station (i, j) is moved 1000 i and 1000 j along axes turned anticlockwise about (500, 500).
  // For i = 1, j = 0 that gives about x 1439.7, y 842.0.
  const double a = 20 * M_PI / 180;
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 3; ++i) {
      h.push_back(400);
      x.push_back(500 + 1000 * i * std::cos(a) - 1000 * j * std::sin(a));
      y.push_back(500 + 1000 * i * std::sin(a) + 1000 * j * std::cos(a));
      values.push_back(i + 10 * j);
    }
  }
  model.Write("mesh.txt", test::StationFileText(h, x, y, {Record(2000, 1, 1, 0, values)}));
  for (int method : {5, 7}) {
    model.log.Clear();
    int code = 0;
    // Both values are allowed ones, so set-up does not reject them; the checks below show that the
    // mesh has overruled them.
    auto input = Make(test::Section("temperature", method, {dir.File("mesh.txt"), "r.dat"}, "0 SzenUse\n", 0,
                                    "-40 slope\n0.3 ratio\n"),
                      code);
    ASSERT_EQ(code, 0) << model.log.Text();
    // The slope is kept in radians, about 0.349 here, although the section gives it in degrees.
    EXPECT_NEAR(input->anisotropySlope, a, 1e-6);  // coordinates written with six digits
    EXPECT_EQ(input->anisotropyRatio, 0.995);
    EXPECT_GT(input->coordXRotIndex, 0);
    EXPECT_NEAR(input->spacing.horizontal, 1000, 0.01);
    EXPECT_NEAR(input->spacing.vertical, 1000, 0.01);
    if (method == 7) {
      ASSERT_TRUE(input->splineMesh);
      EXPECT_EQ(input->splineMesh->Rows(), 3);
      EXPECT_EQ(input->splineMesh->Columns(), 3);
    }
    input->DeleteModule();
  }
  // A tenth station alone in a fourth column: no mesh.
  h.push_back(400);
  // Entry 2 is the end of the first mesh row (i = 2, j = 0), so one more step along that row opens
  // a fourth column with a single station. A full mesh of four by three would need twelve
  // stations, and there are ten.
  x.push_back(x[2] + 1000 * std::cos(a));
  y.push_back(y[2] + 1000 * std::sin(a));
  values.push_back(0);
  model.Write("ragged.txt", test::StationFileText(h, x, y, {Record(2000, 1, 1, 0, values)}));
  int code = 0;
  Make(test::Section("temperature", 7, {dir.File("ragged.txt"), "r.dat"}), code);
  EXPECT_EQ(code, 70);
  EXPECT_TRUE(model.log.Contains("Error converting the station coordinates into a grid"));
}

TEST_F(InterpolateStep, ReadyGridsAreScaledOnceAndRepeatedForMissingNames) {
  // Values depend on the column alone, so the expected number is the same in whichever row is
  // checked. Cell (2, 2) is left empty.
  auto grid = [](double base) {
    std::string text = "ncols 4\nnrows 4\nxllcorner 0\nyllcorner 0\ncellsize 1000\nNODATA_value -9999\n";
    for (int r = 1; r <= 4; ++r) {
      for (int c = 1; c <= 4; ++c) text += (r == 2 && c == 2 ? std::string("-9999") : std::to_string(base + c)) + " ";
      text += "\n";
    }
    return text;
  };
  model.Write("g1.asc", grid(10));
  model.Write("g2.asc", grid(20));
  // In this kind of station file a record holds the name of a grid instead of a value, and -9999
  // stands for no name.
  model.Write("list.txt", test::StationFileText({1000}, {0}, {0},
                                                {"2000 1 1 0 " + dir.File("g1.asc"), "2000 1 1 1 -9999",
                                                 "2000 1 1 2 " + dir.File("g2.asc")}));
  model.Write("empty.txt", test::StationFileText({1000}, {0}, {0}, {"2000 1 1 0 -9999"}));
  Values v;
  v.method = 9;
  v.scaling = 2;
  v.lines = {dir.File("list.txt"), "8.9e-5 0.07 120 6e-6 0.098"};
  auto input = MakeOk(v, "precipitation");
  ASSERT_TRUE(input);
  const int r = model.lastRow;
  // The second hour has no grid name and repeats the first grid, which is already scaled: it must
  // stay at 26 and not become 52. The third hour loads a new grid and scales it, 2 x 23 = 46.
  for (double expected : {2 * 13.0, 2 * 13.0, 2 * 23.0}) {
    Step(*input);
    EXPECT_EQ(Cell(*input, r, 3), expected);
    input->ReadNextDataSet();
  }
  if (model.firstRow <= 2) {
    // An empty cell passes through untouched. Treated as a value it would be doubled and then
    // raised to the lower replacement of -1000.
    EXPECT_EQ(Cell(*input, 2, 2), kNodata);
  }
  // The grid's value as it stands: already scaled.
  EXPECT_EQ(input->ValueAtPoint(nullptr, 2500, 500, 0), 2 * 23.0);
  input->DeleteModule();

  v.lines[0] = dir.File("empty.txt");
  auto empty = MakeOk(v, "precipitation");
  ASSERT_TRUE(empty);
  // The very first record has no grid name, so there is no earlier grid to repeat and the step
  // throws.
  EXPECT_EQ(test::ThrownCode([&] { Step(*empty); }), 1050);
  EXPECT_TRUE(model.log.Contains("no valid grid name was found (-9999 as input) and no last valid grid name present"));
  empty->DeleteModule();
}

TEST_F(InterpolateStep, ResponseUnitOutsideTheListEndsTheRun) {
  GridMatrix units = model.registrar.matrix(1, 4, 1, 4, 4);
  GridMatrix masters = model.registrar.matrix(1, 4, 1, 4, 4);
  for (int r = 1; r <= 4; ++r) {
    for (int c = 1; c <= 4; ++c) {
      // Cell (4, 4) names unit 5, while the list below knows only unit 1; this is the one cell the
      // message counts.
      units[r][c] = r == 4 && c == 4 ? 5 : 1;
      masters[r][c] = r == 1 && c == 1 ? 1 : kNodata;
    }
  }
  // Both grids must be registered before the input is built, so that they hold entries 6 and 7 and
  // the input's own grids come after them.
  model.registrar.RegisterGrid(6, "u.asc", units, nullptr, 1, "HydrologicResponseUnits", 0, 1, 4);
  model.registrar.RegisterGrid(7, "m.asc", masters, nullptr, 1, "MasterHydrologicResponseUnits", 0, 1, 4);
  // Units are numbered from 1 and serve as the index, so entry 0 stays unused and a size of 2
  // holds a single unit.
  HydrologicResponseUnitList list(2);
  list[1].number = 1;
  list[1].masterRow = 1;
  list[1].masterColumn = 1;
  model.settings.context.hruMode = 1;
  model.settings.context.hruList = &list;
  model.Write("one.txt", test::StationFileText({400}, {500}, {500}, {Record(2000, 1, 1, 0, {3})}));
  Values v;
  v.lines = {dir.File("one.txt"), "r.dat"};
  auto input = MakeOk(v);
  ASSERT_TRUE(input);
  EXPECT_EQ(test::ThrownCode([&] { Step(*input); }), 1032);
  EXPECT_TRUE(model.log.Contains("1 cells of temperature name a hydrologic response unit that is not in the list"));
  // The order matters: the input goes first because it works with the two grids, then their table
  // entries, and last the matrices, so that no entry refers to freed memory. The test allocated
  // the matrices and frees them with the same bounds.
  input->DeleteModule();
  model.registrar.ReleaseGrid(6);
  model.registrar.ReleaseGrid(7);
  model.registrar.FreeMatrix(units, 1, 4, 1, 4, 4);
  model.registrar.FreeMatrix(masters, 1, 4, 1, 4, 4);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

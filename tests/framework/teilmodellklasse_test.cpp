/*
 * Builds teilmodellklasse objects from a small control file and a shared context, and checks their
 * start, time step, solar geometry, zone ranking and tracers. SetGeometry lays a zone grid into
 * the grid table and fills the context; Make then constructs a model from both, so a test changes
 * the context before it calls Make. Failures arrive as a thrown int or through an error argument,
 * and their messages are looked up in the console stream. Models are dropped before the grids they
 * point to.
 */
#include "framework/teilmodellklasse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

#include "support/test_files.h"
#include "support/thrown_code.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

constexpr double kNodata = -9999.0;

// A section starts with the switch and the time step in minutes; text after the number is ignored.
// What follows, such as the 42, is left for the model itself to read.
const char* const kControlFile =
    "[snow_model]\n"
    "1    flow control\n"
    "60   time step in minutes\n"
    "42   the model's own first value\n"
    "[off_model]\n"
    "0\n"
    "1440\n"
    "[zero_step]\n"
    "1\n"
    "0\n"
    "[negative_step]\n"
    "0\n"
    "-60\n"
    "[odd_step]\n"
    "1\n"
    "90.7\n"
    "[bad_switch]\n"
    "on\n"
    "60\n";

class SubmodelBase : public testing::Test {
 protected:
  void SetUp() override {
    inDir = dir.File("in") + "/";
    outDir = dir.File("out") + "/";
    std::filesystem::create_directories(inDir);
    std::filesystem::create_directories(outDir);
    test::WriteFile(dir.File("run.ctl"), kControlFile);
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    // Row r holds code 10 r, with one nodata cell at row 2, column 3 that the tracer grids have to
    // reproduce.
    SetGeometry(4, 3, [](int r, int c) { return r == 2 && c == 3 ? kNodata : 10.0 * r; });
  }

  void TearDown() override {
    // The models hold pointers to the zone grid, so they go before it is freed.
    models.clear();
    ClearTable();
  }

  void ClearTable() {
    for (int i = GridTable::kFullIndex - 1; i >= 1; --i) {
      // An entry counts as used when it holds a grid or still has a name.
      if (!table[i].IsFree() || !table[i].name.empty()) helper().ReleaseGrid(i);
    }
    // The matrix is freed with the bounds in the context, so the context must still describe the
    // old geometry at this point.
    if (zone) helper().FreeMatrix(zone, 1, context.nrows, 1, context.ncols, context.nrows);
    // TearDown and SetGeometry both come through here; the null keeps a second call from freeing
    // the matrix again.
    zone = nullptr;
  }

  // A zone grid of the given size in entry 1 (also as "zonegrid_soilmodel"), and the
  // context of a model that covers it on one process.
  void SetGeometry(int ncols, int nrows, const std::function<double(int, int)>& value) {
    // Has to come before the context is reset, because it reads the old row and column counts from
    // it.
    ClearTable();
    context = SubmodelContext{};
    context.log = log.get();
    context.controlFileName = dir.File("run.ctl");
    context.inputDirectory = &inDir;
    context.outputDirectory = &outDir;
    context.asciiOutput = true;
    context.ncols = ncols;
    context.nrows = nrows;
    context.cellsize = 1000;
    context.nodata = kNodata;
    context.firstRow = 1;
    context.lastRow = nrows;
    context.gridTable = &table;
    context.endYear = 2010;
    context.endMonth = 12;
    context.endDay = 31;
    context.endHour = 24;
    context.latitude = 47.5;
    context.longitude = 8.5;
    context.referenceMeridian = 15;
    // Entry 0 stands for the whole domain. The zones follow by rank: codes 10 and 20, each with
    // half of the area.
    zoneRecords = {ZoneRecord{0, 0, 1, 1, 0}, ZoneRecord{0, 0, 10, 0.5, 0}, ZoneRecord{0, 0, 20, 0.5, 0}};
    // The index is the zone code and the value its rank: entry 10 holds 1, entry 20 holds 2, and 0
    // means that the code has no zone.
    zoneRanks = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    context.zoneTable = &zoneRecords;
    context.zoneRankTable = &zoneRanks;
    context.zoneCount = 2;
    context.maxZoneCode = 20;
    context.rowExtents = &extents;
    // Rows count from 1, so there is one entry more than rows and entry 0 is cleared below.
    extents.assign(static_cast<std::size_t>(nrows) + 1, RowExtent{1, ncols});
    extents[0] = RowExtent{};
    zone = helper().matrix(1, nrows, 1, ncols, nrows);
    for (int r = 1; r <= nrows; ++r) {
      for (int c = 1; c <= ncols; ++c) zone[r][c] = value(r, c);
    }
    helper().ncols = ncols;
    helper().nrows = nrows;
    helper().RegisterGrid(1, "zones.asc", zone, nullptr, 1, "zonegrid_soilmodel", 0, 1, nrows);
  }

  // A plain object for the table work of the tests themselves.
  modelobject& helper() {
    // Created at the first call and not as a plain member, since SetUp has to make the log first.
    if (!tableOwner) {
      tableOwner = std::make_unique<modelobject>(log.get(), "", 0, false, false, false, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, 0, nullptr);
      tableOwner->gridTable = &table;
    }
    return *tableOwner;
  }

  teilmodellklasse& Make(const std::string& name, bool required = false) {
    // Starts at -1 so that the check for 0 proves that the constructor has set it.
    int error = -1;
    models.push_back(std::make_unique<teilmodellklasse>(error, name, context, 1, required));
    EXPECT_EQ(error, 0);
    // The reference stays valid when more models are added, because the vector moves the pointers
    // and not the objects. It ends with models.clear().
    return *models.back();
  }

  bool Logged(const std::string& text) const { return console.str().find(text) != std::string::npos; }

  test::ScratchDir dir{"submodel"};
  std::string inDir, outDir;
  // Declared before the log that writes to it: members are destroyed in reverse order, so the
  // stream outlives the log.
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  GridTable table;
  std::unique_ptr<modelobject> tableOwner;
  SubmodelContext context;
  std::vector<ZoneRecord> zoneRecords;
  std::vector<int> zoneRanks;
  std::vector<RowExtent> extents;
  GridMatrix zone = nullptr;
  std::vector<std::unique_ptr<teilmodellklasse>> models;
};

TEST_F(SubmodelBase, ReadsSwitchAndTimeStepAndLeavesTheSectionOpen) {
  teilmodellklasse& m = Make("snow_model", true);
  EXPECT_EQ(m.GetModuleFlag(), 1);
  EXPECT_EQ(m.GetTimeStepMinutes(), 60);
  // 1440 minutes / 60 = 24.
  EXPECT_EQ(m.stepsPerDay, 24);
  EXPECT_TRUE(Logged("initializing module snow_model"));
  int own = 0;
  // Reading goes on behind the two values that the constructor took, which shows that the file is
  // still open in the right section.
  m.ReadValue(own, "own value ");
  EXPECT_EQ(own, 42);
  EXPECT_EQ(m.zoneGrid, zone);
  EXPECT_EQ(m.endDateKey, DateKey(2010, 12, 31, 24));
  EXPECT_EQ(m.GetTimeStepMinutes(), 60);
  // 90.7 is cut to 90, not rounded to 91.
  EXPECT_EQ(Make("odd_step").GetTimeStepMinutes(), 90);
}

TEST_F(SubmodelBase, MissingSectionSwitchesTheModuleOffUnlessRequired) {
  teilmodellklasse& absent = Make("no_such_model");
  EXPECT_EQ(absent.GetModuleFlag(), 0);
  // A model that is off has no values left to read, so its control file is closed again, whether
  // the section is absent or its switch is 0.
  EXPECT_FALSE(absent.controlFile.is_open());
  teilmodellklasse& off = Make("off_model");
  EXPECT_EQ(off.GetModuleFlag(), 0);
  EXPECT_FALSE(off.controlFile.is_open());

  int error = 0;
  EXPECT_EQ(test::ThrownCode([&] { teilmodellklasse m(error, "no_such_model", context, 1, true); }), 17);
  EXPECT_TRUE(Logged("error in control file, [no_such_model]; (EOF) not found!"));
  // A switch that is no number is an error and is not taken as "off".
  EXPECT_EQ(test::ThrownCode([&] { teilmodellklasse m(error, "bad_switch", context, 1, true); }), 17);
  EXPECT_TRUE(Logged("error in control file, flow control parameter for [bad_switch]; bad_switch: \"on\" is not a whole number"));
  context.controlFileName = dir.File("missing.ctl");
  EXPECT_EQ(test::ThrownCode([&] { teilmodellklasse m(error, "snow_model", context, 1, true); }), 28);

  // Without zone data no section is read at all.
  context.zoneRankTable = nullptr;
  // The context still names the missing control file, so an attempt to open it would throw 28
  // here, as above.
  teilmodellklasse& bare = Make("snow_model", true);
  EXPECT_EQ(bare.GetModuleFlag(), 0);
}

TEST_F(SubmodelBase, StepEndShiftMustFitIntoTheTimeStep) {
  context.stepEndShiftMinutes = 60;
  // The shift is kept as a share of the step: 60 / 60 = 1.
  EXPECT_EQ(Make("snow_model").stepEndShift, 1.0);  // equal is accepted
  context.stepEndShiftMinutes = 1440;
  int error = 0;
  EXPECT_EQ(test::ThrownCode([&] { teilmodellklasse m(error, "snow_model", context, 1, false); }), 63);
  EXPECT_TRUE(
      Logged("the time step 60 minutes as given in the section for the module snow_model \nis shorter than "
             "the parameter min_to_int_end with 1440 minutes"));
  // A running module needs a time step to divide by; a switched-off one does not.
  context.stepEndShiftMinutes = 0;
  EXPECT_EQ(test::ThrownCode([&] { teilmodellklasse m(error, "zero_step", context, 1, false); }), 63);
  EXPECT_TRUE(Logged("must be a positive number of minutes"));
  // A negative step is named as such, not as one shorter than the shift of [output_interval].
  console.str("");
  // This section is switched off, and still a negative step is refused.
  EXPECT_EQ(test::ThrownCode([&] { teilmodellklasse m(error, "negative_step", context, 1, false); }), 63);
  EXPECT_TRUE(Logged("the time step -60 minutes as given in the section [negative_step] must be a positive number"))
      << console.str();
  // With a shift of 0 the step of -60 is also shorter than the shift, so the sign has to be tested
  // first for the right message to appear.
  EXPECT_FALSE(Logged("min_to_int_end")) << console.str();
}

TEST_F(SubmodelBase, SwitchedOffModelAnswersEveryCallWithoutWork) {
  teilmodellklasse& off = Make("off_model");
  // Taken after the constructor has written its own lines; from here on the log must not grow.
  const std::string before = console.str();
  EXPECT_EQ(off.RunTimeStep(24, 1, 1, 2010), 0);
  // RunTimeStep returns before it stores the date.
  EXPECT_EQ(off.currentYear, 0);
  TracerTable tracers(2);
  tracers[1].name = "no3";
  int error = -1;
  // Neither a statistics table nor room in it is given: a model that is off has to report success
  // without needing them.
  off.InitTracers(error, 1, &tracers, nullptr, 0);
  EXPECT_EQ(error, 0);
  // Entry 1 is the zone grid, so entry 2 would be the first one a tracer grid takes.
  EXPECT_TRUE(table[2].IsFree());
  EXPECT_EQ(off.FreeTracers(), 0);
  EXPECT_EQ(console.str(), before);
}

TEST_F(SubmodelBase, StepLogLineEveryLogIntervalHours) {
  context.logInterval = 24;
  teilmodellklasse& m = Make("snow_model");
  // Hours 0, 6, 12, 18 and 24: just 0 and 24 are multiples of the interval and get a line.
  for (int hour = 0; hour <= 24; hour += 6) EXPECT_EQ(m.RunTimeStep(hour, 5, 6, 2010), 1);
  EXPECT_EQ(m.currentHour, 24);
  EXPECT_EQ(m.currentDay, 5);
  EXPECT_EQ(m.currentMonth, 6);
  EXPECT_EQ(m.currentYear, 2010);
  const std::string text = console.str();
  EXPECT_NE(text.find("          snow_model 5.6.2010 0. h (time of meteo data)"), std::string::npos);
  EXPECT_NE(text.find("          snow_model 5.6.2010 24. h (time of meteo data)"), std::string::npos);
  EXPECT_EQ(text.find("5.6.2010 6. h"), std::string::npos);
  EXPECT_EQ(text.find("5.6.2010 12. h"), std::string::npos);
  // A log interval of 0 writes no step lines instead of dividing by zero.
  m.SetLogInterval(0);
  // Uses a new day, the 6th, so that a line written now could not be confused with those of the
  // loop above.
  m.RunTimeStep(1, 6, 6, 2010);
  EXPECT_EQ(console.str().find("6.6.2010"), std::string::npos);
}

TEST_F(SubmodelBase, FloatingPointExceptionIsReportedOncePerSignal) {
  teilmodellklasse& m = Make("snow_model");
  // fpeFlag is still 0, no signal has come, so the call stays silent.
  m.ReportFpeOnce(1, 2, 3, 4, 0.5, 1.5, 2.5, 3.5, 4.5);
  EXPECT_FALSE(Logged("fpe in"));
  m.fpeFlag = 1;  // as the signal handler leaves it
  m.ReportFpeOnce(1, 2, 3, 4, 0.5, 1.5, 2.5, 3.5, 4.5);
  EXPECT_TRUE(Logged("fpe in i1: 1, i2: 2, i3: 3, i4: 4\na1: 0.5 a2: 1.5 a3: 2.5 a4: 3.5 a5: 4.5 "));
  // 2 means reported: the next call writes nothing and sets the flag back to 0, ready for another
  // signal.
  EXPECT_EQ(m.fpeFlag, 2);
  const std::string once = console.str();
  m.ReportFpeOnce(5, 6, 7, 8, 0, 0, 0, 0, 0);
  EXPECT_EQ(m.fpeFlag, 0);
  m.ReportFpeOnce(5, 6, 7, 8, 0, 0, 0, 0, 0);
  EXPECT_EQ(console.str(), once);
}

TEST_F(SubmodelBase, SolarMembersUseTheModelsTablesAndPlace) {
  teilmodellklasse& m = Make("snow_model");
  // Makes the year a leap year in the model's own table, so the comparison shows that this table
  // is the one used.
  m.daysPerMonth[2] = 29;
  EXPECT_DOUBLE_EQ(m.SolarDeclination(1, 3), kalmo::SolarDeclination(1, 3, m.daysPerMonth));
  // On 16 January the value lies between those for January, -3.2, and February, -13.6 minutes,
  // weighted 16 to 15 over the 31 days. Dividing by 60 turns minutes into hours.
  EXPECT_NEAR(m.EquationOfTime(16, 1), (16 * -3.2 + 15 * -13.6) / (31 * 60), 1e-12);
  double rise = 0, set = 0;
  m.SunriseSunset(1, 1, rise, set, 0, 8.5);
  // Sunrise and sunset lie at 6 and 18 h on the equator. The place is 6.5 degrees west of the
  // reference meridian, and at 15 degrees an hour everything comes 0.433 h later.
  const double tc = (15 - 8.5) / 15.0;
  EXPECT_NEAR(rise, 6 + tc - m.EquationOfTime(1, 1), 1e-9);
  EXPECT_NEAR(set, 18 + tc - m.EquationOfTime(1, 1), 1e-9);
  double azimuth = 0, elevation = 0;
  // The azimuth comes back twice, as the result and through its argument; the elevation comes
  // through its argument alone.
  EXPECT_EQ(m.SunPosition(21, 6, azimuth, elevation, 47.5, 8.5, 13), azimuth);
  const SunAngles expected = kalmo::SunPosition(21, 6, 47.5, 8.5, 13, 15, m.daysPerMonth, m.equationOfTime);
  EXPECT_EQ(azimuth, expected.azimuth);
  EXPECT_EQ(elevation, expected.elevation);
  // DaylightFraction takes no arguments: it works with the date and hour stored by this call and
  // with the time step set below.
  m.RunTimeStep(24, 21, 6, 2010);
  m.timeStepMinutes = 1440;
  m.DaylightFraction();
  const DaylightShares shares =
      kalmo::DaylightFraction(21, 6, 24, 0, 1440, 47.5, 8.5, 15, m.daysPerMonth, m.equationOfTime);
  EXPECT_EQ(m.nightShare, shares.nightShare);
  EXPECT_EQ(m.dayShare, shares.dayShare);
  EXPECT_NEAR(m.nightShare + m.dayShare, 1.0, 1e-12);
  EXPECT_GT(m.dayShare, 0.5);  // midsummer at 47.5 degrees north
  // Without water the result is 0 instead of a division by zero. The next line mixes (2 x 1 + 4 x
  // 3) / 4 = 3.5.
  EXPECT_EQ(teilmodellklasse::MixConcentration(2, 4, 0, 0), 0);
  EXPECT_EQ(teilmodellklasse::MixConcentration(2, 4, 1, 3), 3.5);
}

TEST_F(SubmodelBase, TheStepsYearGivesTheSolarGeometryItsFebruary) {
  teilmodellklasse& m = Make("snow_model");
  // 1900 can be divided by 100 but not by 400 and has 28 days in February; 2000 can be divided by
  // 400 and has 29.
  const struct {
    int year, dayOfYearOfFirstMarch, februaryLength;
  } cases[] = {{2019, 60, 28}, {2020, 61, 29}, {2021, 60, 28}, {1900, 60, 28}, {2000, 61, 29}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.year);
    // Sets the length of February from the year, so it must come before the solar calls. The years
    // alternate between 28 and 29 days so that a length left from the case before is noticed.
    m.RunTimeStep(24, 1, 3, c.year);
    // In 2020 1 March is day 61, so 71 enters the cosine; with a February of 28 days it would be
    // 70.
    EXPECT_NEAR(m.SolarDeclination(1, 3), -23.4 * std::cos((c.dayOfYearOfFirstMarch + 10) / 58.09155423), 1e-12);
    // February's last day: the equation of time has reached all but one day's share of March's value.
    const double n = c.februaryLength;
    EXPECT_NEAR(m.EquationOfTime(c.februaryLength, 2), (1 / n * -13.6 + (n - 1) / n * -12.6) / 60, 1e-12);
  }
}

// --- zone ranking -------------------------------------------------------------------------------

TEST_F(SubmodelBase, RankZonesOrdersCodesAndCountsCells) {
  // Nine valid cells: code 3 twice, 9 twice, and 5 four times, or five with the 4.7.
  const double codes[3][4] = {{5, 3, 5, 9}, {kNodata, 9, 4.7, 3}, {5, 5, kNodata, kNodata}};
  SetGeometry(4, 3, [&](int r, int c) { return codes[r - 1][c - 1]; });
  teilmodellklasse& m = Make("snow_model");
  GridMatrix grid = nullptr;
  std::vector<ZoneRecord> zones;
  std::vector<int> ranks;
  int count = 0, highest = 0;
  m.RankZones(grid, zones, ranks, count, highest);
  // The model hands out the registered grid itself, not a copy.
  EXPECT_EQ(grid, zone);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(highest, 9);
  // Indexed by code from 0 to the highest, 9. Ranks follow ascending codes, and the unused code 4
  // has rank 0.
  ASSERT_EQ(ranks.size(), 10u);
  EXPECT_EQ(ranks[3], 1);
  EXPECT_EQ(ranks[5], 2);
  EXPECT_EQ(ranks[9], 3);
  EXPECT_EQ(ranks[4], 0);
  ASSERT_EQ(zones.size(), 4u);
  // Zone 5 holds five cells: 4.7 rounds to 5 in both passes.
  const double cells[4] = {0, 2, 5, 2};
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(zones[k].sx, cells[k]) << k;
    EXPECT_EQ(zones[k].n, cells[k]) << k;
    EXPECT_EQ(zones[k].RelCellSum, cells[k]) << k;
    // rel is the zone's share of the domain: zone 2 has 5 of 9 cells.
    EXPECT_DOUBLE_EQ(zones[k].rel, cells[k] / 9) << k;
  }
  EXPECT_EQ(zones[1].zonenwert, 3);
  EXPECT_EQ(zones[3].zonenwert, 9);
  EXPECT_EQ(zones[0].zonenwert, 1);
  EXPECT_DOUBLE_EQ(zones[0].rel, 1000.0 * 1000.0 * 9 / 1e6);  // 9 km²
  EXPECT_TRUE(Logged("ranking zones from zones.asc for snow_model"));
}

TEST_F(SubmodelBase, RankZonesWeightsCellsWithTheirRelativeArea) {
  SetGeometry(2, 1, [](int, int c) { return c == 1 ? 1.0 : kNodata; });
  GridMatrix relative = helper().matrix(1, 1, 1, 2, 1);
  relative[1][1] = 0.5;
  // Must be registered before Make: the model finds the grid by this name when it is constructed.
  helper().RegisterGrid(2, "rel.asc", relative, nullptr, 1, "RelCellArea", 0, 1, 1);
  teilmodellklasse& m = Make("snow_model");
  ASSERT_EQ(m.relCellArea, relative);
  GridMatrix grid = nullptr;
  std::vector<ZoneRecord> zones;
  std::vector<int> ranks;
  int count = 0, highest = 0;
  // Half a cell of area is a domain, not "all NODATA".
  m.RankZones(grid, zones, ranks, count, highest);
  EXPECT_EQ(zones[1].n, 0.5);
  // The zone is the whole domain, so its share is 0.5 / 0.5 = 1, while entry 0 gives the area,
  // half a km².
  EXPECT_EQ(zones[1].rel, 1.0);
  EXPECT_DOUBLE_EQ(zones[0].rel, 0.5);
  // Released here, because ClearTable would otherwise meet an entry whose matrix is already freed.
  helper().ReleaseGrid(2);
  helper().FreeMatrix(relative, 1, 1, 1, 2, 1);
}

TEST_F(SubmodelBase, RankZonesRejectsBadZoneGrids) {
  // The last two grids number their cells from 0, so each cell is a zone of its own: 100 x 101 =
  // 10100 exceeds the 10000 subbasins, 200 x 81 = 16200 the 16000 zones. Their codes stay below
  // 32767, so the index check lets them through.
  const struct {
    int ncols, nrows;
    std::function<double(int, int)> value;
    int code;
    std::string message;
  } cases[] = {
      {2, 1, [](int, int c) { return c == 1 ? 32768.0 : 1.0; }, 3,
       "wrong zone index in zones.asc!\n Zones have to range from 0 to 32767!"},
      {2, 1, [](int, int) { return -1.0; }, 3, "wrong zone index in zones.asc!"},
      {2, 1, [](int, int) { return kNodata; }, 7, "all cells in zones.asc are NODATA!"},
      {100, 101, [](int r, int c) { return (r - 1) * 100.0 + c - 1; }, 4,
       "too much subbasins (10100) in snow_model (max. 10000). Ende!"},
      {200, 81, [](int r, int c) { return (r - 1) * 200.0 + c - 1; }, 4, "too much zones in zones.asc, (max. 16000!)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    SetGeometry(k.ncols, k.nrows, k.value);
    teilmodellklasse& m = Make("snow_model");
    GridMatrix grid = nullptr;
    std::vector<ZoneRecord> zones;
    std::vector<int> ranks;
    int count = 0, highest = 0;
    EXPECT_EQ(test::ThrownCode([&] { m.RankZones(grid, zones, ranks, count, highest); }), k.code);
    EXPECT_TRUE(Logged(k.message));
    // The next SetGeometry frees the zone grid that this model points to.
    models.clear();
  }
}

// --- tracers ------------------------------------------------------------------------------------

class SubmodelTracers : public SubmodelBase {
 protected:
  void SetUp() override {
    SubmodelBase::SetUp();
    // Tracers count from 1, so two of them need three entries.
    tracers.resize(3);
    tracers[1].name = "no3";
    tracers[1].statext = "stat";
    tracers[1].gridext = "asc";
    tracers[1].statcode = 2001;
    tracers[1].gridcode = 0;
    tracers[2].name = "tri";
    tracers[2].radioactive = 1;
    tracers[2].half_time = 2;
    tracers[2].statext = "sta";
    tracers[2].gridext = "grd";
    tracers[2].statcode = 0;
    tracers[2].gridcode = 0;
    // Entries 2 and 3 are taken by others.
    others = helper().matrix(1, 3, 1, 4, 3);
    helper().RegisterGrid(2, "a.asc", others, nullptr, 1, "a", 0, 1, 3);
    helper().RegisterGrid(3, "b.asc", others, nullptr, 1, "b", 0, 1, 3);
  }
  void TearDown() override {
    // The base class releases the entries that point to this matrix, so it has to run before the
    // matrix is freed.
    SubmodelBase::TearDown();
    helper().FreeMatrix(others, 1, 3, 1, 4, 3);
  }

  TracerTable tracers;
  StatisticsRegistry registry;
  GridMatrix others = nullptr;
};

TEST_F(SubmodelTracers, InitTracersSetsUpGridsStatisticsAndDecay) {
  teilmodellklasse& m = Make("snow_model");
  int error = -1;
  m.InitTracers(error, 2, &tracers, registry.Entries(), registry.Capacity());
  ASSERT_EQ(error, 0);
  EXPECT_EQ(m.tracerCount, 2);
  // A step of 60 minutes is 1/24 day and the half-life is 2 days, which gives about 0.98566 per
  // step. After 48 steps 0.5 is left.
  EXPECT_DOUBLE_EQ(tracers[2].decayFactor, std::exp(-(1.0 / 24) / (1.442695041111 * 2)));
  EXPECT_EQ(tracers[1].decayFactor, 0.0);

  // Entries 1 to 3 are taken, so the grids start at 4, with storage and then flux for each tracer.
  EXPECT_EQ(table[4].name, "concstor_tracer_1_snow_model");
  EXPECT_EQ(table[5].name, "concflux_tracer_1_snow_model");
  EXPECT_EQ(table[6].name, "concstor_tracer_2_snow_model");
  EXPECT_EQ(table[7].name, "concflux_tracer_2_snow_model");
  // Made of the tracer's name, the first five letters of the model's name and the tracer's grid
  // extension.
  EXPECT_EQ(table[4].fileName, "no3snow_.asc");
  EXPECT_EQ(table[5].fileName, "no3snow_.asc");
  EXPECT_EQ(table[6].fileName, "trisnow_.grd");
  const TracerState& s = m.tracerStates[1];
  EXPECT_EQ(s.storageGrid, table[4].grid);
  EXPECT_EQ(s.fluxGrid, table[5].grid);
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) {
      // The storage grid takes over the nodata cell of the zone grid, while the flux grid is 0
      // there too.
      EXPECT_EQ(s.storageGrid[r][c], r == 2 && c == 3 ? kNodata : 0.0);
      EXPECT_EQ(s.fluxGrid[r][c], 0.0);
    }
  }
  // The tracer gets the zones of the context: entry 0 and the two ranked zones.
  ASSERT_EQ(s.zones.size(), 3u);
  EXPECT_EQ(s.zones[2].zonenwert, 20);
  EXPECT_EQ(s.zones[2].rel, 0.5);
  EXPECT_EQ(s.statisticsFileName, outDir + "no3snow_.sta");
  const std::string header = test::ReadFile(outDir + "no3snow_.sta");
  EXPECT_NE(header.find("tracer concentration for tracer 1 (no3) _submodel:snow_model"), std::string::npos);
  EXPECT_STREQ(registry[0].title, "tracer concentration for tracer 1 (no3) _submodel:snow_model");

  // Returns the number of tracers freed. Their grids and statistics entries are free afterwards,
  // and a second call finds nothing and returns 0.
  EXPECT_EQ(m.FreeTracers(), 2);
  for (int i = 4; i <= 7; ++i) EXPECT_TRUE(table[i].name.empty()) << i;
  EXPECT_TRUE(registry[0].IsFree());
  EXPECT_EQ(m.FindGrid("concstor_tracer_1_snow_model"), 0);
  EXPECT_EQ(m.FreeTracers(), 0);
}

TEST_F(SubmodelTracers, StorageGridIsReadWhenTheModelStartsFromState) {
  // The file carries the name that InitTracers builds for the storage grid of tracer 1.
  test::WriteFile(inDir + "no3snow_.asc",
                  "ncols 4\nnrows 3\nxllcorner 0\nyllcorner 0\ncellsize 1000\nnodata_value -9999\n"
                  "1 2 3 4\n5 6 -9999 8\n9 10 11 12\n");
  teilmodellklasse& m = Make("snow_model");
  // Has to be set before InitTracers, which otherwise fills the storage grid with zeros as in the
  // test above.
  m.initialStateFlag = 1;
  int error = -1;
  m.InitTracers(error, 1, &tracers, registry.Entries(), registry.Capacity());
  ASSERT_EQ(error, 0);
  EXPECT_EQ(m.tracerStates[1].storageGrid[1][1], 1);
  EXPECT_EQ(m.tracerStates[1].storageGrid[3][4], 12);
  m.FreeTracers();
}

TEST_F(SubmodelTracers, FailuresComeBackThroughTheErrorCode) {
  teilmodellklasse& m = Make("snow_model");
  // Only entry 999 is free: the storage grid fits, its flux grid does not.
  for (int i = 4; i <= 998; ++i)
    helper().RegisterGrid(i, "f.asc", others, nullptr, 1, "f" + std::to_string(i), 0, 1, 3);
  int error = -1;
  m.InitTracers(error, 2, &tracers, registry.Entries(), registry.Capacity());
  EXPECT_EQ(error, 12);
  EXPECT_TRUE(
      Logged("no free grid left. Please contact the author to set the number of available grids to a larger "
             "value 1000"));
  // The grid registered before the failure stays in the table, so FreeTracers has to be called
  // after an error as well.
  EXPECT_EQ(table[999].name, "concstor_tracer_1_snow_model");
  m.FreeTracers();
  EXPECT_TRUE(table[999].name.empty());

  // A statistics code the table cannot have.
  tracers[1].statcode = 9001;
  // Entry 999 is again the one free entry, so the statistics code has to be refused before the
  // missing flux grid leads to 12.
  m.InitTracers(error, 1, &tracers, registry.Entries(), registry.Capacity());
  EXPECT_EQ(error, 1);
  m.FreeTracers();
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

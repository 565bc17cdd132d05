/*
 * Runs the set-up of a model run on small control files and checks the settings it reads, the
 * messages and codes of its refusals, and what it releases. Sections supplies a valid text in
 * which a test changes a field; RunSetup writes it, makes a new defaultini and calls RunInitStep
 * until done, returning the code thrown or 0. The grid table belongs to the fixture and outlives
 * the defaultini, so DeleteModule has to free its entries before the next RunSetup. Most refusals
 * give 17; a wrong order in the output list, a missing folder and a missing file have codes of
 * their own.
 */
#include "app/defaultini.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

#include "setup_fixture.h"
#include "support/test_files.h"
#include "support/thrown_code.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// The fields hold section bodies without their headings, except radiation and extra, which carry
// their own so that a test can drop the one and add sections with the other. The defaults give a
// run that passes, and a test changes what it is about.
struct Sections {
  // Log interval, search radius warning, discharge unit switch and step end shift in minutes, in
  // this order; optional keys may follow directly.
  std::string outputInterval = "24  log interval\n0\n0\n0\n";
  std::string outputList = "0\n";
  std::string coordinates = "50.5 latitude\n8.25\n15.0\n1.0\n";
  std::string meteoCount = "2\n";
  std::string meteoNames = "precipitation  the first\ntemperature\n";
  // Hour, day, month and year of the start, then of the end: 0 h on 1.1.2000 to 23 h on
  // 31.12.2000.
  std::string modelTime = "0\n1\n1\n2000\n23\n31\n12\n2000\n";
  std::string radiation = "[radiation_correction]\n1\n";
  std::string extra;

  std::string Text() const {
    return "# general sections\n[output_interval]\n" + outputInterval + "\n[output_list]\n" + outputList +
           "\n[coordinates]\n" + coordinates + "\n[meteo_data_count]\n" + meteoCount + "\n[meteo_names]\n" +
           meteoNames + "\n[model_time]\n" + modelTime + "\n" + radiation + "\n" + extra + "\n[end]\n";
  }
};

class SetupTest : public testing::Test {
 protected:
  void SetUp() override {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    // Relative output directories and the module log land in the scratch directory.
    workingDirectory = std::filesystem::current_path();
    // The current directory belongs to the whole process, so TearDown has to put it back, or later
    // tests would run from the scratch directory.
    std::filesystem::current_path(dir.Path());
    // A set-up with DefaultOutputDirectory=out/ would be refused with 26 if the folder did not
    // exist.
    std::filesystem::create_directories(dir.Path() / "out");
  }
  void TearDown() override {
    // A test may end before it has made a setup.
    if (setup) setup->DeleteModule();
    std::filesystem::current_path(workingDirectory);
  }

  // The domain and the tables every run needs: two zones, no land use or soil grid.
  std::string DomainSections() const {
    // The zones give a domain of three columns and two zones, which the sequence test checks as
    // ncols and zoneCount.
    test::WriteFile(dir.File("zones.asc"), test::AsciiGrid({{1, 1, 2}, {1, 2, 2}}));
    test::WriteFile(dir.File("dem.asc"), test::AsciiGrid({{500, 510, 520}, {490, 500, 505}}));
    test::WriteFile(dir.File("speed.dat"), "1\n");
    return "\n[zone_grid]\n" + dir.File("zones.asc") + "\n[elevation_model]\n" + dir.File("dem.asc") +
           "\n[standard_grids]\n0\n[landuse_table]\n0\n[soil_table]\n0\n[irrigation]\n0\n"
           "[variable_grids]\n0\n[region_transition_distance]\n0\n";
  }

  // Runs every set-up step on a control file with `text` (and the domain sections); returns
  // the code thrown, or 0.
  int RunSetup(const std::string& text, bool domainFirst = false) {
    // domainFirst puts the domain sections in front, for a text that has to end the file.
    test::WriteFile(dir.File("run.ctl"), domainFirst ? DomainSections() + text : text + DomainSections());
    int errorCode = 0;
    setup = std::make_unique<defaultini>(errorCode, log.get(), dir.File("run.ctl"), nullptr, 200, 2, &table);
    // Set between construction and the first step, since the steps carry out the decomposition
    // that these options belong to.
    setup->decompositionOptions.speedFileName = dir.File("speed.dat");
    setup->gridOpenRetryWait = [](int) {};  // a missing grid file fails at once
    EXPECT_EQ(errorCode, 0);
    try {
      // Each call does one step, and done is set after the last. A fault leaves as an int and
      // setup stays alive, so that a test can look at it before DeleteModule.
      bool done = false;
      while (!done) setup->RunInitStep(done);
    } catch (int code) {
      return code;
    }
    return 0;
  }
  bool Logged(const std::string& text) const { return console.str().find(text) != std::string::npos; }

  // setup is declared after the log and the table whose pointers it was given, and so is destroyed
  // before them.
  test::ScratchDir dir{"defaultini"};
  std::filesystem::path workingDirectory;
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  GridTable table;
  std::unique_ptr<defaultini> setup;
};

TEST_F(SetupTest, FullSequenceReadsTheGeneralSettingsAndEndsAfterTheLastStep) {
  Sections s;
  s.outputInterval = "6\n1\n1\n30.0 min_to_int_end\n";
  // The first number is the count; the codes follow, and outputListCodes keeps them from index 1
  // with a 0 in front.
  s.outputList = "3\n1\n5\n9\n";
  s.extra = "[soil_surface_groundwater_substeps]\n4 sub-steps\n";
  ASSERT_EQ(RunSetup("$set $dir = /data/\n" + s.Text()), 0);
  EXPECT_EQ(setup->StepCounter(), defaultini::kFinalStep + 1);
  EXPECT_EQ(setup->controlFileName, dir.File("run.ctl") + ".intern");
  EXPECT_EQ(setup->logInterval, 1);  // the set-up's own log interval after the last step
  EXPECT_EQ(setup->moduleName, "defaults");

  const GeneralSettings& g = setup->General();
  EXPECT_EQ(g.logInterval, 6);
  EXPECT_EQ(g.searchRadiusWarning, 1);
  EXPECT_EQ(g.dischargeUnitSwitch, 1);
  EXPECT_EQ(g.stepEndShiftMinutes, 30.0);
  EXPECT_EQ(setup->stepEndShiftMinutes, 30.0);
  // The shift is given in minutes and returned in hours: 30 / 60 = 0.5.
  EXPECT_EQ(setup->GetStepEndShift(), 0.5);
  EXPECT_EQ(g.outputListCount, 3);
  EXPECT_EQ(g.outputListCodes, (std::vector<int>{0, 1, 5, 9}));
  EXPECT_EQ(g.latitude, 50.5);
  EXPECT_EQ(g.longitude, 8.25);
  EXPECT_EQ(g.referenceMeridian, 15.0);
  EXPECT_EQ(g.timeShift, 1.0);
  EXPECT_EQ(g.meteoCount, 2);
  EXPECT_EQ(g.meteoNames, (std::vector<std::string>{"", "precipitation", "temperature"}));
  EXPECT_EQ(setup->RadiationCorrectionSwitch(), 1);
  EXPECT_EQ(setup->endDateKey, DateKey(2000, 12, 31, 23));
  // The sub-steps are read on request from the compiled file, after the set-up steps are over.
  EXPECT_EQ(setup->ReadSubstepCount(), 4);

  // The domain: without irrigation, land use and "RelCellArea" their references stay empty.
  EXPECT_EQ(setup->ncols, 3);
  EXPECT_EQ(setup->zoneCount, 2);
  EXPECT_EQ(setup->zoneGrid, table[1].grid);
  EXPECT_EQ(setup->elevationGrid, table[2].grid);
  EXPECT_EQ(setup->relCellArea, nullptr);
  EXPECT_TRUE(setup->irrigationTable.empty());
  EXPECT_EQ(setup->irrigationCodeGrid, nullptr);
  EXPECT_FALSE(Logged("check_irrig_Codes"));
  EXPECT_TRUE(setup->landuseLayers.empty());
  EXPECT_EQ(setup->landuseLayerCount, 0);
  EXPECT_TRUE(Logged("check_SOIL_Codes..."));
  EXPECT_TRUE(Logged("...ok"));
  // The decomposition grids, the cell sizes, the coordinates, slope and aspect, the made
  // region grid and its weights.
  EXPECT_EQ(setup->ownGridCount, 3 + 3 + 2 + 2 + 2);
  EXPECT_EQ(setup->firstVariableGridIndex, 0);
  EXPECT_TRUE(Logged("make_Slope_and_Aspect..."));
  EXPECT_TRUE(Logged("MakeRegionWeightGrids..."));
  EXPECT_TRUE(Logged("GetCouplingParameters..."));
  EXPECT_TRUE(Logged("ice-grid not found in memory (at position 13)"));
  EXPECT_FALSE(Logged("generateMultiLayerParameterGrids..."));
  EXPECT_FALSE(Logged("make_nFK_kWert_and_Na..."));
  EXPECT_FALSE(setup->IsCouplingOn());

  RunSettings exported;
  setup->ExportSettings(exported);
  EXPECT_EQ(exported.compiledControlFileName, dir.File("run.ctl") + ".intern");
  EXPECT_EQ(exported.general.outputListCodes, g.outputListCodes);
  EXPECT_EQ(exported.general.meteoNames, g.meteoNames);
  EXPECT_EQ(exported.startYear, 2000);
  EXPECT_EQ(exported.endDay, 31);
  // Without an InitialStateDirectory line there is no directory to export.
  EXPECT_FALSE(exported.inputDirectory);
  RunSettings again;
  setup->ExportSettings(again);
  EXPECT_TRUE(again.compiledControlFileName.empty());  // handed over once

  // The release leaves the grid table as the run found it.
  setup->DeleteModule();
  // Grids are registered from entry 1 on, so 1 must be free again. The loop goes past the 12 grids
  // counted above to entry 16, since a leftover further up would not change the first free index.
  EXPECT_EQ(table.FirstFreeIndex(), 1);
  for (int e = 1; e <= 16; ++e) {
    EXPECT_TRUE(table[e].name.empty()) << e;
    EXPECT_EQ(table[e].grid, nullptr) << e;
  }
  EXPECT_EQ(setup->mpiRegions, nullptr);
  EXPECT_TRUE(setup->rowExtents.empty());
  EXPECT_TRUE(setup->ZoneTable.empty());
}

TEST_F(SetupTest, ModelTimeCalendarRules) {
  // Years below 1000 have 1900 added: 95 becomes 1995 and 999 becomes 2899. Both dates are listed
  // as hour, day, month, year, the order of the section, whereas DateKey takes the year first.
  const struct {
    std::string modelTime;
    std::int64_t start[4];  // hour, day, month, year
    std::int64_t end[4];
  } cases[] = {
      // two-digit years are years of the 1900s; 999 too, 1000 stays
      {"0 1 1 95 23 31 12 99", {0, 1, 1, 1995}, {23, 31, 12, 1999}},
      {"0 1 1 999 0 1 1 3000", {0, 1, 1, 2899}, {0, 1, 1, 3000}},
      // February takes its length from the year of the date
      {"0 1 1 2000 24 29 2 2000", {0, 1, 1, 2000}, {24, 29, 2, 2000}},
      {"0 29 2 2004 0 1 1 2005", {0, 29, 2, 2004}, {0, 1, 1, 2005}},
      {"0 1 4 2000 0 30 4 2000", {0, 1, 4, 2000}, {0, 30, 4, 2000}},
      // hours of the day are not changed (those outside 0 .. 24 are refused, see the failures)
      {"24 1 1 2000 0 2 1 2000", {24, 1, 1, 2000}, {0, 2, 1, 2000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modelTime);
    Sections s;
    s.modelTime = c.modelTime;
    // The section holds one value per line; the cases write them in one line for reading.
    for (char& ch : s.modelTime) {
      if (ch == ' ') ch = '\n';
    }
    s.modelTime += "\n";
    ASSERT_EQ(RunSetup(s.Text()), 0);
    EXPECT_EQ(setup->startHour, c.start[0]);
    EXPECT_EQ(setup->startDay, c.start[1]);
    EXPECT_EQ(setup->startMonth, c.start[2]);
    EXPECT_EQ(setup->startYear, c.start[3]);
    EXPECT_EQ(setup->endHour, c.end[0]);
    EXPECT_EQ(setup->endDay, c.end[1]);
    EXPECT_EQ(setup->endMonth, c.end[2]);
    EXPECT_EQ(setup->endYear, c.end[3]);
    EXPECT_EQ(setup->endDateKey, DateKey(c.end[3], c.end[2], c.end[1], c.end[0]));
    setup->DeleteModule();
  }
  // The month table starts with the February of the start year, not of the end year.
  Sections leap;
  leap.modelTime = "0\n1\n1\n2020\n0\n1\n1\n2021\n";
  ASSERT_EQ(RunSetup(leap.Text()), 0);
  // 2020 is a leap year and 2021 is not, so 29 shows which of the two filled the table.
  EXPECT_EQ(setup->daysPerMonth[2], 29);
  setup->DeleteModule();
  // The end of a year at hour 24 keeps its key below the next year's first hour.
  Sections s;
  s.modelTime = "0\n1\n1\n2000\n24\n31\n12\n2000\n";
  ASSERT_EQ(RunSetup(s.Text()), 0);
  // A fixed number, unlike the keys above, which come from DateKey itself and would follow a
  // change in it unnoticed.
  EXPECT_EQ(setup->endDateKey, 186100774);
}

TEST_F(SetupTest, OutputIntervalValuesAndOptionalSettings) {
  // Some odd values are not refused here: a warning of 5 counts as 1, a unit switch of 7 as 0 and
  // a shift of -60 as 0.0. Keys may be indented, may lack the blanks around the = and may have
  // notes between them, but they have to follow the numbers directly: after an empty line
  // WriteNetcdfGrids is no longer read.
  const struct {
    std::string section;
    int logInterval, warning, unit;
    double shift;
    bool ascii, dbl, netcdf;
    const char* input;
    const char* output;
  } cases[] = {
      {"1\n5\n7\n-60\n", 1, 1, 0, 0.0, false, false, false, nullptr, nullptr},
      {"24\n1 warn\n1 m3/s\n15.5\n", 24, 1, 1, 15.5, false, false, false, nullptr, nullptr},
      // an unreadable value stays 0 and so do the ones after it; the word is then passed over
      {"6\nnone\n", 6, 0, 0, 0.0, false, false, false, nullptr, nullptr},
      {"24\n0\n0\n0\nWriteNetcdfGrids = 1\n", 24, 0, 0, 0.0, false, false, true, nullptr, nullptr},
      {"24\n0\n0\n0\n\nWriteNetcdfGrids = 1\n", 24, 0, 0, 0.0, false, false, false, nullptr, nullptr},
      {"24\n0\n0\n0\n  InitialStateDirectory = /data/in/\n\tDefaultOutputDirectory=out/\nWriteAsciiGrids=1\n"
       "some note\nWriteDoubleGrids =1\n",
       24, 0, 0, 0.0, true, true, false, "/data/in/", "out/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    Sections s;
    s.outputInterval = c.section;
    ASSERT_EQ(RunSetup(s.Text()), 0);
    const GeneralSettings& g = setup->General();
    EXPECT_EQ(g.logInterval, c.logInterval);
    EXPECT_EQ(g.searchRadiusWarning, c.warning);
    EXPECT_EQ(g.dischargeUnitSwitch, c.unit);
    EXPECT_EQ(g.stepEndShiftMinutes, c.shift);
    EXPECT_EQ(setup->asciiOutput, c.ascii);
    EXPECT_EQ(setup->doubleOutput, c.dbl);
    EXPECT_EQ(setup->netcdfOutput, c.netcdf);
    // "-" stands for a directory that was not given, so that a null value is not dereferenced and
    // both cases share one comparison.
    EXPECT_EQ(setup->inputDirectory ? *setup->inputDirectory : "-", c.input ? c.input : "-");
    EXPECT_EQ(setup->outputDirectory ? *setup->outputDirectory : "-", c.output ? c.output : "-");
    RunSettings exported;
    setup->ExportSettings(exported);
    EXPECT_EQ(exported.InputDirectory() ? *exported.InputDirectory() : "-", c.input ? c.input : "-");
    EXPECT_EQ(exported.netcdfOutput, c.netcdf);
    setup->DeleteModule();
  }
}

TEST_F(SetupTest, PeriodicStateSettingReachesTheRun) {
  // The forms exclude one another: a number sets the days, while month and year set their flag and
  // leave the days at 0. A value of 0 means no periodic state, the same as leaving the line out.
  const struct {
    const char* line;
    int days;
    bool monthEnd, yearEnd;
  } cases[] = {
      {"", 0, false, false},
      {"PeriodicState = 0\n", 0, false, false},
      {"PeriodicState = 30\n", 30, false, false},
      {"  PeriodicState=1 \n", 1, false, false},
      {"PeriodicState = month\n", 0, true, false},
      {"PeriodicState = year\n", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Sections s;
    // The output directory is needed here, because the dated state folders go there; PeriodicState
    // = month without it is refused.
    s.outputInterval = std::string("24\n0\n0\n0\nDefaultOutputDirectory = ./\n") + c.line;
    ASSERT_EQ(RunSetup(s.Text()), 0);
    RunSettings exported;
    setup->ExportSettings(exported);
    EXPECT_EQ(exported.stateEveryDays, c.days);
    EXPECT_EQ(exported.stateAtMonthEnd, c.monthEnd);
    EXPECT_EQ(exported.stateAtYearEnd, c.yearEnd);
    setup->DeleteModule();
  }
}

TEST_F(SetupTest, SymbolsOfTheControlFileReachTheSettings) {
  Sections s;
  s.outputInterval = "24\n0\n0\n0\nInitialStateDirectory = $dir//in/\n";
  s.meteoNames = "$p\ntemperature\n";
  // Symbols are replaced while the file is compiled, before a section is read, so they work in the
  // value of a key and in a variable name alike.
  ASSERT_EQ(RunSetup("$set $dir = /data/\n$set $p = precipitation\n" + s.Text()), 0);
  EXPECT_EQ(*setup->inputDirectory, "/data/in/");
  EXPECT_EQ(setup->General().meteoNames[1], "precipitation");
}

TEST_F(SetupTest, BadGeneralSectionsAreFatal) {
  // Long enough to be refused as a variable name, which the case expects to be reported as name
  // #2.
  const std::string longName(200, 'x');
  // A case changes one field of a valid text and expects a code and a part of the message. Codes
  // in the output list must ascend strictly, so 3 3 is refused like 1 9 5, both with 97. A count
  // larger than the list runs into the next heading and gives 17. The messages name the line in
  // run.ctl, although the set-up reads the compiled copy.
  const struct {
    std::function<void(Sections&)> change;
    int code;
    std::string message;
  } cases[] = {
      {[](Sections& s) { s.outputInterval = "hourly\n"; }, 17,
       "error in control file, output control; defaults: \"hourly\" is not a whole number"},
      {[](Sections& s) { s.outputList = "2\n3\n3\n"; }, 97, "order of subbasin codes in output_list!"},
      {[](Sections& s) { s.outputList = "3\n1\n9\n5\n"; }, 97, "ascendend order\n.look in [output_list]"},
      {[](Sections& s) { s.outputList = "2\n3\n"; }, 17, "codes in output-list; defaults not found!"},
      {[](Sections& s) { s.outputList = "many\n"; }, 17, "number of subbasins in output list; defaults"},
      {[](Sections& s) { s.coordinates = "50\n8\nx\n"; }, 17, "error in control file, reference meridian; defaults"},
      {[](Sections& s) { s.coordinates = "50\n8\n15\n"; }, 17, "time shift of data time to lokal time; defaults"},
      {[](Sections& s) { s.meteoCount = "two\n"; }, 17, "number of meteorological variables; defaults"},
      {[&](Sections& s) { s.meteoNames = "precipitation\n" + longName + "\n"; }, 17, "variable name #2"},
      {[](Sections& s) { s.modelTime = "0\n1\n1\n2000\n0\n1\nDec\n2000\n"; }, 17, "end month in ; defaults: \"Dec\" is not a whole number"},
      {[](Sections& s) { s.modelTime = "0\n1\n1\n2000\n0\n1\n12\n99999999999\n"; }, 17, "end year in ; defaults"},
      // a month outside the calendar and an end before the start name the section and the value
      {[](Sections& s) { s.modelTime = "0\n1\n13\n2000\n0\n1\n12\n2001\n"; }, 17,
       "[model_time]: the starting month 13 is not a month (1 .. 12)"},
      {[](Sections& s) { s.modelTime = "0\n1\n1\n2000\n0\n1\n0\n2001\n"; }, 17,
       "[model_time]: the end month 0 is not a month"},
      // an hour past the day is refused, not carried into the next day's key
      {[](Sections& s) { s.modelTime = "25\n1\n5\n2020\n24\n1\n5\n2020\n"; }, 17,
       "[model_time]: the starting hour 25 is not an hour of the day (0 .. 24)"},
      {[](Sections& s) { s.modelTime = "0\n1\n5\n2020\n-1\n2\n5\n2020\n"; }, 17,
       "[model_time]: the end hour -1 is not an hour of the day (0 .. 24)"},
      {[](Sections& s) { s.modelTime = "0\n2\n5\n2020\n23\n1\n5\n2020\n"; }, 17,
       "[model_time]: the end 23 h 1.5.2020 lies before the start 0 h 2.5.2020"},
      // a day the month does not have is refused with its line, not moved to the month's last day
      {[](Sections& s) { s.modelTime = "0\n1\n1\n2021\n24\n29\n2\n2021\n"; }, 17,
       "[model_time]: the end day 29 is not a day of 2.2021 (1 .. 28) (control file " + dir.File("run.ctl") + ", line 30)"},
      {[](Sections& s) { s.modelTime = "0\n1\n1\n1900\n24\n29\n2\n1900\n"; }, 17,
       "the end day 29 is not a day of 2.1900 (1 .. 28)"},
      {[](Sections& s) { s.modelTime = "0\n1\n4\n2000\n0\n31\n4\n2000\n"; }, 17,
       "the end day 31 is not a day of 4.2000 (1 .. 30)"},
      {[](Sections& s) { s.modelTime = "0\n32\n5\n2000\n0\n1\n6\n2000\n"; }, 17,
       "the starting day 32 is not a day of 5.2000 (1 .. 31) (control file " + dir.File("run.ctl") + ", line 26)"},
      {[](Sections& s) { s.modelTime = "0\n29\n2\n2003\n0\n1\n1\n2004\n"; }, 17,
       "the starting day 29 is not a day of 2.2003 (1 .. 28)"},
      {[](Sections& s) { s.modelTime = "0\n0\n1\n2000\n0\n1\n2\n2000\n"; }, 17,
       "the starting day 0 is not a day of 1.2000 (1 .. 31)"},
      {[](Sections& s) { s.radiation = ""; }, 17, "[radiation_correction]; (EOF) not found!"},
      {[](Sections& s) { s.outputInterval = "24\n0\n0\n0\nWriteAsciiGrids 1\n"; }, 17, "WriteAsciiGrids = ; defaults"},
      // the first key of the table that the line holds decides, and "a" is no flag value
      {[](Sections& s) { s.outputInterval = "24\n0\n0\n0\nDefaultOutputDirectory = a WriteAsciiGrids\n"; }, 17,
       "WriteAsciiGrids = ; defaults"},
      {[](Sections& s) { s.outputInterval = "24\n0\n0\n0\nDefaultOutputDirectory = \n"; }, 17,
       "[output_interval]: DefaultOutputDirectory gives no directory after \"=\" (control file "},
      // the directory is put in front of every output name: without "/" the files land beside it
      {[](Sections& s) { s.outputInterval = "24\n0\n0\n0\nDefaultOutputDirectory = output\n"; }, 17,
       "the directory of DefaultOutputDirectory \"output\" does not end in \"/\""},
      {[](Sections& s) { s.outputInterval = "24\n0\n0\n0\nDefaultOutputDirectory = output\\\n"; }, 17,
       "the directory of DefaultOutputDirectory \"output\\\" does not end in \"/\""},
      {[](Sections& s) { s.outputInterval = "24\n0\n0\n0\nDefaultOutputDirectory = " + std::string(3029, 'd') + "/\n"; },
       17,
       "the directory of DefaultOutputDirectory is 3030 characters long, longer than the 2399 a directory may have "
       "(control file "},
      // a missing output folder is named as such, before any file is written into it
      {[](Sections& s) { s.outputInterval = "24\n0\n0\n0\nDefaultOutputDirectory = missing/\n"; }, 26,
       "the output directory \"missing/\" of DefaultOutputDirectory (control file "},
      // a key given twice would silently replace the first
      {[](Sections& s) { s.outputInterval = "24\n0\n0\n0\nWriteAsciiGrids = 1\nDefaultOutputDirectory = o/\nWriteAsciiGrids = 0\n"; },
       17, "[output_interval]: WriteAsciiGrids is given twice (control file "},
      // a periodic state is a number of days, month or year, and needs the output folder
      {[](Sections& s) { s.outputInterval = "24\n0\n0\n0\nDefaultOutputDirectory = ./\nPeriodicState = weekly\n"; },
       17, "[output_interval]: PeriodicState = \"weekly\" is none of a number of days"},
      {[](Sections& s) { s.outputInterval = "24\n0\n0\n0\nDefaultOutputDirectory = ./\nPeriodicState = -5\n"; }, 17,
       "PeriodicState = \"-5\" is none of"},
      {[](Sections& s) { s.outputInterval = "24\n0\n0\n0\nDefaultOutputDirectory = ./\nPeriodicState = 10 days\n"; },
       17, "PeriodicState = \"10 days\" is none of"},
      {[](Sections& s) { s.outputInterval = "24\n0\n0\n0\nDefaultOutputDirectory = ./\nPeriodicState = 2.5\n"; }, 17,
       "PeriodicState = \"2.5\" is none of"},
      {[](Sections& s) { s.outputInterval = "24\n0\n0\n0\nPeriodicState = month\n"; }, 17,
       ") needs DefaultOutputDirectory, the folder its dated state folders go to"},
      {[](Sections& s) { s.outputInterval = "24\n0\n0\n0\nDefaultOutputDirectory = ./\nPeriodicState = 1\nPeriodicState = 2\n"; },
       17, "[output_interval]: PeriodicState is given twice (control file "},
      {[](Sections& s) { s.coordinates = "50\n8\n$undefined\n"; }, 17, "undefined symbol at line "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Sections s;
    c.change(s);
    // Without this the message of an earlier case could satisfy the check.
    console.str("");
    EXPECT_EQ(RunSetup(s.Text()), c.code);
    EXPECT_TRUE(Logged(c.message)) << console.str();
    setup->DeleteModule();
  }
  // A heading that differs only in case is named with its line.
  {
    std::string text = Sections().Text();
    // 12 is the length of [model_time]; the new heading has the same length and stays on its line.
    // The search goes by exact spelling, so it runs to the end of the file, and the near match is
    // merely named in the message.
    text.replace(text.find("[model_time]"), 12, "[Model_Time]");
    console.str("");
    EXPECT_EQ(RunSetup(text), 17);
    EXPECT_TRUE(Logged("error in control file, [model_time]; (EOF) not found! The heading [Model_Time] (control file " +
                       dir.File("run.ctl") + ", line 24) differs from it only in upper and lower case"))
        << console.str();
    setup->DeleteModule();
  }
  // Sections that are missing altogether.
  for (const char* section :
       {"[output_interval]", "[output_list]", "[coordinates]", "[meteo_data_count]", "[meteo_names]", "[model_time]"}) {
    SCOPED_TRACE(section);
    std::string text = Sections().Text();
    // The body stays in place under another heading, so the section counts as missing while the
    // rest of the text is unchanged.
    text.replace(text.find(section), std::string(section).size(), "[renamed]");
    console.str("");
    EXPECT_EQ(RunSetup(text), 17);
    EXPECT_TRUE(Logged(std::string("error in control file, ") + section + "; (EOF) not found!"));
    setup->DeleteModule();
  }
}

TEST_F(SetupTest, MeteoNamesCountsAndMissingNames) {
  Sections s;
  s.meteoCount = "0\n";
  s.meteoNames = "";
  ASSERT_EQ(RunSetup(s.Text()), 0);
  EXPECT_EQ(setup->General().meteoCount, 0);
  // With no variables the list is empty altogether, without the unused element 0 that it has
  // otherwise.
  EXPECT_TRUE(setup->General().meteoNames.empty());
  setup->DeleteModule();

  // A name missing at the end of the file names no interpolator.
  s = Sections();
  s.meteoCount = "3\n";
  std::string text = s.Text();
  // Cuts off the sections behind the names; with the domain sections in front, the file ends after
  // the second of three names. [model_time] is gone too, but the missing name is what gets
  // reported.
  text = text.substr(0, text.find("[meteo_names]")) + "[meteo_names]\nprecipitation\ntemperature\n";
  console.str("");
  EXPECT_EQ(RunSetup(text, true), 17);
  EXPECT_TRUE(Logged("meteorological variable name #3 in [meteo_names]; defaults not found!"));
  setup->DeleteModule();

  // A count above the names given: the next section's heading is no variable (it would be
  // looked for as a section "[[model_time]]").
  s = Sections();
  s.meteoCount = "3\n";
  console.str("");
  EXPECT_EQ(RunSetup(s.Text()), 17);
  EXPECT_TRUE(
      Logged("[meteo_data_count] gives 3 meteorological variables, but [meteo_names] names only 2: the "
             "word [model_time] after them is a section heading (control file "))
      << console.str();
}

// The general sections' values are read as whole words of their kind and within the ranges a
// basin can have; each refusal names what it found and the line.
TEST_F(SetupTest, GeneralValuesAreWholeWordsWithinTheirRanges) {
  // Each case builds its text in a lambda that is called on the spot. A word must not be read by
  // half: 1.9 may not become day 1, nor 50,5 a latitude of 50. In [output_interval] a word such as
  // none is passed over as a note, but 0,5 and 7x begin like numbers and are refused.
  const struct {
    Sections sections;
    std::string why;
  } cases[] = {
      {[] {
         Sections s;
         s.coordinates = "95 latitude\n8.25\n15.0\n1.0\n";
         return s;
       }(),
       "[coordinates] latitude: 95 lies outside the range of latitude, -90 .. 90 degrees (control file "},
      {[] {
         Sections s;
         s.coordinates = "1e308 latitude\n8.25\n15.0\n1.0\n";
         return s;
       }(),
       "latitude: 1e+308 lies outside the range of latitude"},
      {[] {
         Sections s;
         s.coordinates = "50,5 latitude\n8.25\n15.0\n1.0\n";
         return s;
       }(),
       "\"50,5\" is not a number"},
      {[] {
         Sections s;
         s.modelTime = "0\n1.9 starting day\n1\n2000\n23\n31\n12\n2000\n";
         return s;
       }(),
       "\"1.9\" is not a whole number"},
      {[] {
         Sections s;
         s.modelTime = "0\n1\n1\n2000abc\n23\n31\n12\n2000\n";
         return s;
       }(),
       "\"2000abc\" is not a whole number"},
      // An optional value of [output_interval] may be left out, but not written half.
      {[] {
         Sections s;
         s.outputInterval = "24  log interval\n0\n0,5 routed discharge in m3/s\n0\n";
         return s;
       }(),
       "\"0,5\" is not a whole number"},
      {[] {
         Sections s;
         s.outputInterval = "6\n1\n  7x\n";
         return s;
       }(),
       "\"7x\" is not a whole number"},
  };
  for (const auto& c : cases) {
    console.str("");
    EXPECT_EQ(RunSetup(c.sections.Text()), 17) << c.why;
    EXPECT_TRUE(Logged(c.why)) << console.str();
    setup->DeleteModule();
  }
}

TEST_F(SetupTest, SubstepCount) {
  // A missing section gives 1 sub-step. A word and a count of 0 are both refused with 17 and the
  // same message.
  const struct {
    std::string extra;
    int code;
    int count;
  } cases[] = {
      {"", 0, 1},
      {"[soil_surface_groundwater_substeps]\n12 per step\n", 0, 12},
      {"[soil_surface_groundwater_substeps]\nmany\n", 17, 0},
      {"[soil_surface_groundwater_substeps]\n0\n", 17, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    Sections s;
    s.extra = c.extra;
    // The set-up passes even with a faulty section, since the sub-steps are not read before
    // ReadSubstepCount.
    ASSERT_EQ(RunSetup(s.Text()), 0);
    console.str("");
    int count = 0;
    EXPECT_EQ(test::ThrownCode([&] { count = setup->ReadSubstepCount(); }), c.code);
    if (c.code == 0) {
      EXPECT_EQ(count, c.count);
      EXPECT_EQ(setup->SubstepCount(), c.count);
    } else {
      EXPECT_TRUE(Logged("sub step counter from [soil_surface_groundwater_substeps] not found"));
    }
    setup->DeleteModule();
  }
}

TEST_F(SetupTest, FaultyVariableGridSections) {
  test::WriteFile(dir.File("vg.asc"), test::AsciiGrid({{1, 2, 3}, {4, 5, 6}}));
  // An entry needs a file name or none, an identifier, a fill code and a default value, then the
  // write and the read switch. The first four cases break at one of these, the second of them in
  // its second grid. The last asks for a file that does not exist and gives 21.
  const struct {
    std::string section;
    int code;
    std::string message;
  } cases[] = {
      {"[variable_grids]\n1\nnone albedo 0\n0\n0\n", 17,
       "file for vargrid 1 or the identifier or the fillcode or the defaultvalue (which is new in this version) in "},
      {"[variable_grids]\n2\nnone albedo 0 0.2\n0\n0\nnone lai x 0.2\n0\n0\n", 17, "file for vargrid 2 or"},
      {"[variable_grids]\n1\nnone albedo 0 0.2\nx\n0\n", 17, "Writegrid for a variable grid "},
      {"[variable_grids]\n1\nnone albedo 0 0.2\n0\n", 17, "Readgrid for a variable grid "},
      {"[variable_grids]\n1\n" + dir.File("absent.asc") + " lai 0 0.2\n0\n1\n", 21, dir.File("absent.asc")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    console.str("");
    Sections s;
    // extra comes before the domain sections with their empty [variable_grids], so this section is
    // the one found.
    s.extra = c.section;
    EXPECT_EQ(RunSetup(s.Text()), c.code);
    EXPECT_TRUE(Logged(c.message)) << console.str();
    setup->DeleteModule();
    // Whatever was registered before the fault is released with the rest.
    EXPECT_EQ(table.FirstFreeIndex(), 1);
  }
}

TEST_F(SetupTest, FilesThatCannotBeOpened) {
  // The control file itself is missing: the compilation fails on it.
  int errorCode = 0;
  // RunSetup would write the file, so the object is made here by hand. The fault shows in the
  // first step, which compiles the control file.
  setup = std::make_unique<defaultini>(errorCode, log.get(), dir.File("absent.ctl"), nullptr, 200, 2, &table);
  bool done = false;
  EXPECT_EQ(test::ThrownCode([&] { setup->RunInitStep(done); }), 28);
  // A step that throws leaves done unset, so the fault cannot be mistaken for the end of the
  // sequence.
  EXPECT_FALSE(done);

  console.str("");
  GeneralSettings g;
  EXPECT_EQ(test::ThrownCode([&] { setup->ReadGeneralSections(dir.File("absent.ctl.intern"), g); }), 28);
  EXPECT_TRUE(Logged("Error opening " + dir.File("absent.ctl.intern")));
  // ReadSubstepCount takes the file from controlFileName, which is pointed here at a copy that
  // does not exist.
  setup->controlFileName = dir.File("absent.ctl.intern");
  EXPECT_EQ(test::ThrownCode([&] { setup->ReadSubstepCount(); }), 28);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

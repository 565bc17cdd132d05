// The set-up under several processes: rank 0 compiles the control file, every rank reads the
// compiled copy and must end with the same settings; a fault ends the set-up on every rank
// with the same code.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

#include "app/defaultini.h"
#include "app/modell_application.h"
#include "setup_fixture.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

const char* const kControlFile =
    "# test run\n"
    "$set $in = /data/state/\n"
    "$set $first = precipitation\n"
    "[output_interval]\n"
    "6     log interval\n"
    "3     search radius warning (becomes 1)\n"
    "1     m3/s\n"
    "-10   min_to_int_end (becomes 0)\n"
    "WriteDoubleGrids = 1\n"
    "InitialStateDirectory = $in//grids/\n"
    "\n"
    "[output_list]\n"
    "2\n"
    "17\n"
    "40\n"
    "\n"
    "[coordinates]\n"
    "47.25\n"
    "8.5\n"
    "15\n"
    "1\n"
    "\n"
    "[meteo_data_count]\n"
    "3\n"
    "[meteo_names]\n"
    "$first\n"
    "temperature # air\n"
    "irrigation_amounts\n"
    "\n"
    "[model_time]\n"
    "0\n31\n1\n96\n"
    "24\n29\n2\n2000\n"
    "\n"
    "[radiation_correction]\n"
    "0\n60\n";

std::string Describe(const RunSettings& s) {
  std::ostringstream out;
  out.precision(17);
  const GeneralSettings& g = s.general;
  out << s.compiledControlFileName << '|' << g.logInterval << ' ' << g.searchRadiusWarning << ' '
      << g.dischargeUnitSwitch << ' ' << g.stepEndShiftMinutes << '|' << g.latitude << ' ' << g.longitude << ' '
      << g.referenceMeridian << ' ' << g.timeShift << '|' << g.meteoCount << ':';
  for (const auto& n : g.meteoNames) out << n << ',';
  out << '|' << g.outputListCount << ':';
  for (const int c : g.outputListCodes) out << c << ',';
  out << '|' << s.startHour << ' ' << s.startDay << ' ' << s.startMonth << ' ' << s.startYear << ' ' << s.endHour << ' '
      << s.endDay << ' ' << s.endMonth << ' ' << s.endYear << '|' << s.asciiOutput << s.doubleOutput << s.netcdfOutput
      << '|' << (s.inputDirectory ? *s.inputDirectory : "-") << '|' << (s.outputDirectory ? *s.outputDirectory : "-");
  return out.str();
}

// Rank 0's text on every rank.
std::string FromRankZero(const std::string& text) {
  std::string result = text;
  long size = static_cast<long>(result.size());
  MPI_Bcast(&size, 1, MPI_LONG, 0, MPI_COMM_WORLD);
  result.resize(static_cast<std::size_t>(size));
  MPI_Bcast(result.data(), static_cast<int>(size), MPI_CHAR, 0, MPI_COMM_WORLD);
  return result;
}

class SetupMpiTest : public testing::Test {
 protected:
  void SetUp() override {
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    // The run reads "MpiSpeedFactor.dat" and writes its module log in the working directory.
    workingDirectory = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    if (rank == 0) {
      test::WriteFile(dir.File("MpiSpeedFactor.dat"), "1\n");
      test::WriteFile(dir.File("zones.asc"), test::AsciiGrid({{1, 1, 2, 2}, {1, 1, 2, 2}, {3, 3, 3, 3}}));
      test::WriteFile(dir.File("dem.asc"), test::AsciiGrid({{9, 8, 7, 6}, {5, 4, 3, 2}, {1, 2, 3, 4}}));
    }
    MPI_Barrier(MPI_COMM_WORLD);
  }
  void TearDown() override {
    app.reset();
    std::filesystem::current_path(workingDirectory);
  }
  // The control file, with the domain and the tables every run needs.
  void WriteControlFile(const std::string& text) {
    if (rank == 0) {
      test::WriteFile(dir.File("run.ctl"), text + "\n[zone_grid]\n" + dir.File("zones.asc") + "\n[elevation_model]\n" +
                                               dir.File("dem.asc") +
                                               "\n[standard_grids]\n0\n[landuse_table]\n0\n[soil_table]\n0\n"
                                               "[irrigation]\n0\n[variable_grids]\n0\n"
                                               "[region_transition_distance]\n0\n");
    }
    MPI_Barrier(MPI_COMM_WORLD);
  }
  // Creates the application for run.ctl; returns the code it threw, or 0.
  int CreateApplication() {
    std::string program = "kalmo";
    std::string control = dir.File("run.ctl");
    char* argv[] = {program.data(), control.data(), nullptr};
    try {
      app = std::make_unique<ModellApplication>(log.get(), 2, argv, 1);
    } catch (int code) {
      return code;
    }
    return 0;
  }

  int rank = 0;
  test::ScratchDir dir{"setup_mpi"};
  std::filesystem::path workingDirectory;
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  std::unique_ptr<ModellApplication> app;
};

TEST_F(SetupMpiTest, EveryRankGetsTheSameSettings) {
  // The set-up object alone: a whole application would also need the inputs' sections.
  WriteControlFile(kControlFile);
  GridTable table;
  int error = 0;
  defaultini setup(error, log.get(), dir.File("run.ctl"), nullptr, 200, 2, &table);
  ASSERT_EQ(error, 0);
  bool done = false;
  while (!done) setup.RunInitStep(done);
  RunSettings s;
  setup.ExportSettings(s);
  const std::string mine = Describe(s);
  EXPECT_EQ(mine, FromRankZero(mine));

  // And the settings are the ones the file asks for.
  EXPECT_EQ(s.compiledControlFileName, dir.File("run.ctl") + ".intern");
  EXPECT_EQ(s.general.logInterval, 6);
  EXPECT_EQ(s.general.searchRadiusWarning, 1);
  EXPECT_EQ(s.general.dischargeUnitSwitch, 1);
  EXPECT_EQ(s.general.stepEndShiftMinutes, 0.0);
  EXPECT_EQ(s.general.outputListCodes, (std::vector<int>{0, 17, 40}));
  EXPECT_EQ(s.general.latitude, 47.25);
  EXPECT_EQ(s.general.meteoNames, (std::vector<std::string>{"", "precipitation", "temperature", "irrigation_amounts"}));
  EXPECT_FALSE(s.asciiOutput);
  EXPECT_TRUE(s.doubleOutput);
  EXPECT_FALSE(s.netcdfOutput);
  ASSERT_TRUE(s.inputDirectory);
  EXPECT_EQ(*s.inputDirectory, "/data/state/grids/");
  EXPECT_FALSE(s.outputDirectory);
  // 31 January 1996 (a two-digit year is one of the 1900s) to 29 February 2000, hour 24.
  EXPECT_EQ(s.startDay, 31);
  EXPECT_EQ(s.startMonth, 1);
  EXPECT_EQ(s.startYear, 1996);
  EXPECT_EQ(s.endDay, 29);
  EXPECT_EQ(s.endHour, 24);
  EXPECT_EQ(setup.endDateKey, DateKey(2000, 2, 29, 24));
  setup.DeleteModule();
}

TEST_F(SetupMpiTest, AFaultEndsTheSetUpOnEveryRankWithTheSameCode) {
  const struct {
    std::string text;
    int code;
    std::string message;
  } cases[] = {
      // found by rank 0 alone, while it compiles
      {std::string(kControlFile) + "[extra]\n$nowhere\n", 17, "undefined symbol at line "},
      // found by every rank in the compiled copy
      {std::string(kControlFile).replace(std::string(kControlFile).find("2\n17\n40"), 7, "2\n40\n17"), 97,
       "order of subbasin codes in output_list!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    WriteControlFile(c.text);
    console.str("");
    EXPECT_EQ(CreateApplication(), c.code);
    EXPECT_EQ(app, nullptr);
    if (rank == 0) {
      EXPECT_NE(console.str().find(c.message), std::string::npos) << console.str();
      EXPECT_NE(console.str().find("exceptions in ModellApplication::init() caught!"), std::string::npos);
    }
  }
  // No control file at all.
  if (rank == 0) std::remove(dir.File("run.ctl").c_str());
  MPI_Barrier(MPI_COMM_WORLD);
  EXPECT_EQ(CreateApplication(), 28);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

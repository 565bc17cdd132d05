// An external model scripted by the test drives a coupled run through semaphore files:
// Continue, SaveAndContinue, Finish and StopWithoutSaving; an inform file that cannot be
// moved to its name stops the run instead of leaving the external model waiting.

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "app/model_run_fixture.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::CountOf;
using test::DatedTemperatureGrids;
using test::Diagnostics;
using test::Exists;
using test::KalmoProcess;
using test::Lines;
using test::PointRows;
using test::ReadFile;
using test::RunToEnd;
using test::ScratchDir;
using test::SmallRun;
using test::WriteFile;

// Every step the external model hands over an albedo grid, which the model reads and deletes,
// and the model hands back the temperature of the step. Coupling files are named in full: the
// external model knows nothing of the model's default folders.
std::string CouplingSection(const std::string& d, const std::string& inform = "inform.file") {
  return "[ExternalCoupling]\n1 coupling on\nsync.file semaphore file\n5 wait interval in ms\nI every step\n"
         "60 its step\n1 grid to read\n" +
         d + "/ext_albedo.asc albedo 0 0\n1 grid to write\n" + d +
         "/exchange_temperature.asc temperature Mean\n0 statistics\n" + inform + "\nCommand=Continue;\n";
}

// The albedo grid of the external model: 0.31 on every cell.
std::string AlbedoGrid() {
  test::Rows rows(5, std::vector<double>(6, 0.31));
  return test::AsciiGrid(rows, 1000.0);
}

// The external model: hands over `commands` one per step and waits for the model's inform file
// after each; returns the inform file contents it saw.
std::vector<std::string> DriveExternalModel(KalmoProcess& kalmo, const std::string& d,
                                            const std::vector<std::string>& commands) {
  std::vector<std::string> seen;
  for (const std::string& command : commands) {
    WriteFile(d + "/ext_albedo.asc", AlbedoGrid());
    WriteFile(d + "/sync.tmp", "Command=" + command + ";\n");
    std::filesystem::rename(d + "/sync.tmp", d + "/sync.file");
    if (!kalmo.WaitFor([&] { return Exists(d + "/inform.file"); })) break;
    seen.push_back(ReadFile(d + "/inform.file"));
    std::filesystem::remove(d + "/inform.file");
    // Its grid was read and deleted, the model's grid of the step written.
    EXPECT_FALSE(Exists(d + "/ext_albedo.asc"));
    EXPECT_TRUE(Exists(d + "/exchange_temperature.asc"));
    std::filesystem::remove(d + "/exchange_temperature.asc");
  }
  return seen;
}

TEST(ExternalModel, ContinueSaveAndContinueAndFinish) {
  ScratchDir dir("run_coupled");
  const std::string d = dir.Path().string();
  SmallRun run;
  run.extraSections = CouplingSection(d);
  test::WriteSmallRun(d, run);
  KalmoProcess kalmo(d, {"run.ctl", "-diagfile:output/kalmo.xml"});
  kalmo.CloseInput();
  const auto seen = DriveExternalModel(kalmo, d, {"Continue", "SaveAndContinue", "Continue", "Finish"});
  ASSERT_EQ(kalmo.Wait(), 99) << kalmo.Console();
  // Three inform files after the first three steps, then the finish under both names.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "Command=Continue;");
  EXPECT_EQ(seen[2], "Command=Continue;");
  EXPECT_EQ(seen[3], "Command=Finish;");
  EXPECT_EQ(ReadFile(d + "/inform.file_Done"), "Command=Finish;");
  EXPECT_FALSE(Exists(d + "/sync.file"));
  EXPECT_FALSE(Exists(d + "/Kalmo_ZUX_temporary_semaphore.file"));
  // Four steps; SaveAndContinue wrote the rows of the first step before the second.
  EXPECT_EQ(PointRows(d).size(), 4u);
  const std::string xml = Diagnostics(d);
  EXPECT_EQ(CountOf(xml, "write output/points.txt"), 2);
  EXPECT_EQ(CountOf(xml, "waiting for external synchronisation file sync.file...found it! "), 4);
  EXPECT_NE(xml.find("exitcode 99"), std::string::npos);
}

TEST(ExternalModel, FinishEndsTheRemainingSpinUpPassesToo) {
  ScratchDir dir("run_coupled_spinup");
  const std::string d = dir.Path().string();
  SmallRun run;
  run.days = 1;
  run.extraSections = CouplingSection(d) + "[SpinUp]\n1\n0\n3\n1\nelevation_model 200 linear\n";
  test::WriteSmallRun(d, run);
  KalmoProcess kalmo(d, {"run.ctl", "-diagfile:output/kalmo.xml"});
  kalmo.CloseInput();
  DriveExternalModel(kalmo, d, {"Continue", "Finish"});
  ASSERT_EQ(kalmo.Wait(), 99) << kalmo.Console();
  EXPECT_EQ(PointRows(d).size(), 2u);
  EXPECT_EQ(ReadFile(d + "/inform.file_Done"), "Command=Finish;");
  EXPECT_EQ(Diagnostics(d).find("SpinUp reached end of defined time range"), std::string::npos);
}

TEST(ExternalModel, StopWithoutSavingEndsAtOnce) {
  ScratchDir dir("run_coupled_stop");
  const std::string d = dir.Path().string();
  SmallRun run;
  run.extraSections = CouplingSection(d);
  test::WriteSmallRun(d, run);
  KalmoProcess kalmo(d, {"run.ctl", "-diagfile:output/kalmo.xml"});
  kalmo.CloseInput();
  const auto seen = DriveExternalModel(kalmo, d, {"Continue", "StopWithoutSaving"});
  ASSERT_EQ(kalmo.Wait(), 98) << kalmo.Console();
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(PointRows(d).empty());
  EXPECT_FALSE(Exists(d + "/inform.file_Done"));
  EXPECT_EQ(Diagnostics(d).find("exitcode"), std::string::npos);
}

TEST(ExternalModel, InformFileThatCannotBeRenamedIsFatal) {
  ScratchDir dir("run_coupled_rename");
  const std::string d = dir.Path().string();
  SmallRun run;
  run.extraSections = CouplingSection(d, "missing_folder/inform.file");
  test::WriteSmallRun(d, run);
  KalmoProcess kalmo(d, {"run.ctl", "-diagfile:output/kalmo.xml"});
  kalmo.CloseInput();
  WriteFile(d + "/ext_albedo.asc", AlbedoGrid());
  WriteFile(d + "/sync.file", "Command=Continue;\n");
  EXPECT_NE(kalmo.Wait(), 0);
  const std::string xml = Diagnostics(d);
  EXPECT_NE(xml.find("cannot rename the semaphore file Kalmo_ZUX_temporary_semaphore.file to "
                     "missing_folder/inform.file"),
            std::string::npos);
  EXPECT_NE(xml.find("Exception 1012 caught at top level!"), std::string::npos);
  EXPECT_FALSE(Exists(d + "/Kalmo_ZUX_temporary_semaphore.file"));
  // The run is abandoned on a fatal end, but the table rows of the steps it completed are its
  // record: they are written, whole, the point series' as the statistics tables'.
  EXPECT_EQ(static_cast<int>(PointRows(d).size()), DatedTemperatureGrids(d));
  EXPECT_EQ(Lines(ReadFile(d + "/output/temperature.stat")).size(), static_cast<std::size_t>(3 + DatedTemperatureGrids(d)));
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

// The soil model switched on in a whole run of the program: constructed in its place among
// the sub-models on 1, 2 and 3 processes, with the same start-of-run soil-water lines each time.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/model_run_fixture.h"
#include "soil/column_dump.h"
#include "support/test_files.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

const char* const kEvaporationGrids[] = {"pot_transpiration0",  "pot_transpiration1",    "real_transpiration0",
                                         "real_transpiration1", "potential_evaporation", "real_evaporation"};

// The small basin with the soil model on; its sub-basin grid and the grids of the
// evapotranspiration model it reads are standard grids here.
void WriteSoilRun(const std::string& dir) {
  SmallRun run;
  run.days = 1;
  run.extraSections =
      "[unsatzon_model]\n1\n60\n2 method\n0\n0\n0\n0\n1e-6\n2 ini_gw_level\n"
      "qdrain.stat 0\ngwstand.stat 2001\ngwn.stat 0\nsb1.stat 0\nsb2.stat 0\nroot.stat 0\ninfex.stat 0\n"
      "pond.stat 0\nqd.stat 0\nqi.stat 0\nqb.stat 0\nqg.stat 0\ngwin.stat 0\ngwex.stat 0\nmacro.stat 0\n"
      "infilt.stat 0\n";
  for (int i = 0; i < 24; ++i) run.extraSections += "g" + std::to_string(i) + ".asc\n0\n";
  run.extraSections +=
      "3 4 control point\nqbottom.txt\ntheta.txt\nhhyd.txt\nother.txt\netr.txt\ninterflow.txt\n"
      "1 2\n3 3\n2 2\n0.5 0.5\n0.4 0.4\n1 1\n0.1 0.1\n0 storage mode\nstorage.txt\n";
  WriteSmallRun(dir, run);
  std::string control = ReadFile(dir + "/run.ctl");
  std::string grids = "[standard_grids]\n9\nzones.asc zonegrid_soilmodel fillcode=1 readcode=1 writecode=0\n";
  for (const char* name : kEvaporationGrids) {
    grids += std::string("landuse.asc ") + name + " fillcode=1 readcode=1 writecode=0\n";
  }
  const std::string old = "[standard_grids]\n2\n";
  control.replace(control.find(old), old.size(), grids);
  WriteFile(dir + "/run.ctl", control);
}

std::vector<std::string> MeanLines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(text)) {
    // The start-of-run lines (the end of the run adds its own).
    if (line.rfind("mean soil water content", 0) == 0 && line.find("at model-start") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST(SoilModelRun, StartOfRunSoilWaterSameForOneTwoThreeProcesses) {
  std::vector<std::string> first;
  for (int np : {1, 2, 3}) {
    SCOPED_TRACE(np);
    ScratchDir dir("soil_model_run_np" + std::to_string(np));
    const std::string d = dir.Path().string();
    WriteSoilRun(d);
    KalmoProcess kalmo(d, {"run.ctl", "-diagfile:output/kalmo.xml"},
                       {MPIEXEC_EXECUTABLE, "--oversubscribe", "-np", std::to_string(np)});
    kalmo.CloseInput();
    ASSERT_EQ(kalmo.Wait(), 0) << kalmo.Console();
    const std::vector<std::string> lines = MeanLines(ReadFile(d + "/modell_0.log"));
    ASSERT_EQ(lines.size(), 3u) << ReadFile(d + "/modell_0.log");
    for (const std::string& line : lines) EXPECT_EQ(line.find("nan"), std::string::npos) << line;
    if (first.empty()) first = lines;
    EXPECT_EQ(lines, first);
    // The control cell's line from whichever process holds it.
    int controlLines = 0;
    for (int rank = 0; rank < np; ++rank) {
      const std::string log = d + "/modell_" + std::to_string(rank) + ".log";
      if (!Exists(log)) continue;  // a process that had nothing to write
      controlLines += CountOf(ReadFile(log), "soil water content (for control point r=3 c=4) at model-start: ");
    }
    EXPECT_EQ(controlLines, 1);
    EXPECT_TRUE(Exists(d + "/output/gwstand.stat"));
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

// Dump mode with close-after-dump on four threads: an inflow from below far beyond any
// plausible base flow (a negative "max. baseflow") fails the groundwater check in every
// column at once; the run writes the first column's dump file, one FATAL entry of the stop,
// and ends with code 199 after the column pass.
// The small soil run with an implausible inflow from below in every column.
void WriteImplausibleSoilRun(const std::string& d) {
  WriteSoilRun(d);
  std::string control = ReadFile(d + "/run.ctl");
  const std::string q0 = "0.4 0.4\n1 1\n0.1 0.1\n0 storage mode";
  control.replace(control.find(q0), q0.size(), "0.4 0.4\n-1e9 -1e9\n0.1 0.1\n0 storage mode");
  WriteFile(d + "/run.ctl", control);
}

std::vector<std::string> DumpFilesIn(const std::string& d) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(d)) {
    const std::string name = e.path().filename().string();
    if (name.find(".dmp") != std::string::npos) names.push_back(name);
  }
  return names;
}

TEST(SoilModelRun, WithoutDumpModeNoCheckRunsWhateverTheOtherOptionsSay) {
  ScratchDir dir("soil_model_run_no_dump_mode");
  const std::string d = dir.Path().string();
  WriteImplausibleSoilRun(d);
  KalmoProcess kalmo(d, {"run.ctl", "-diagfile:output/kalmo.xml", "-closeAfterDump", "-repairAfterDump"});
  kalmo.CloseInput();
  EXPECT_EQ(kalmo.Wait(), 0) << kalmo.Console();
  EXPECT_TRUE(DumpFilesIn(d).empty());
  EXPECT_EQ(CountOf(ReadFile(d + "/output/kalmo_0.xml"), "AfterDump active!"), 0);
}

TEST(SoilModelRun, CloseAfterDumpOnFourThreadsEndsWith199) {
  ScratchDir dir("soil_model_run_close_after_dump");
  const std::string d = dir.Path().string();
  WriteImplausibleSoilRun(d);
  const char* before = std::getenv("OMP_NUM_THREADS");
  const std::string saved = before ? before : "";
  setenv("OMP_NUM_THREADS", "4", 1);
  KalmoProcess kalmo(d, {"run.ctl", "-diagfile:output/kalmo.xml", "-dumpmode:3", "-closeAfterDump"});
  if (before) {
    setenv("OMP_NUM_THREADS", saved.c_str(), 1);
  } else {
    unsetenv("OMP_NUM_THREADS");
  }
  kalmo.CloseInput();
  EXPECT_EQ(kalmo.Wait(), 199) << kalmo.Console();
  const std::string diag = ReadFile(d + "/output/kalmo_0.xml");
  EXPECT_EQ(CountOf(diag, "command line option -closeAfterDump active!"), 1) << diag;
  std::vector<std::string> dumps;
  for (const auto& e : std::filesystem::directory_iterator(d)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".dmp")) {
      dumps.push_back(name);
      // No heat transfer and no snow layers: the file has the plain layout for four soil layers.
      EXPECT_EQ(std::filesystem::file_size(e.path()), DumpFileSize(4, 1)) << name;
    }
    EXPECT_FALSE(name.ends_with(".dmp_asc")) << name;
  }
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(dumps[0].starts_with("MPI_0_dgw_dump_row_")) << dumps[0];
  EXPECT_NE(dumps[0].find("_substep_1_2020050100"), std::string::npos) << dumps[0];
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

// What a run leaves in its output folder however it ends: a lock it cannot take stops it, a set-up
// that fails keeps the diagnostics file of the run before, the files of an earlier run move aside
// before the run writes its own, and a terminate signal at the very end of the set-up either
// leaves the folder as it was or lets the run go on to its first step.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/model_run_fixture.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

namespace fs = std::filesystem;
using test::DatedTemperatureGrids;
using test::Exists;
using test::KalmoProcess;
using test::Lines;
using test::ReadFile;
using test::RunToEnd;
using test::ScratchDir;
using test::SmallRun;
using test::WriteFile;

// Name and content of every file directly in `folder`.
std::map<std::string, std::string> FilesIn(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.is_regular_file()) files[e.path().filename().string()] = ReadFile(e.path().string());
  }
  return files;
}

// The names of the files that differ between two FilesIn listings, one text.
std::string ChangedFiles(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string names;
  for (const auto& [name, text] : a) {
    if (!b.contains(name) || b.at(name) != text) names += name + " ";
  }
  for (const auto& [name, text] : b) {
    if (!a.contains(name)) names += name + " ";
  }
  return names;
}

void ReplaceInFile(const std::string& name, const std::string& from, const std::string& to) {
  std::string text = ReadFile(name);
  ASSERT_NE(text.find(from), std::string::npos) << from;
  text.replace(text.find(from), from.size(), to);
  WriteFile(name, text);
}

// Without the lock a second run could write into the folder beside this one: a lock file that
// cannot be made or locked stops the run before it writes anything, naming the file and why.
TEST(RunFolder, ALockThatCannotBeTakenStopsTheRun) {
  struct Case {
    std::string name;
    void (*make)(const std::string& lockFile);
    std::string reason;
  };
  // A link is never followed: the run would write its text into the file it points at, and
  // remove that file at its end.
  const std::string linked = "it is a symbolic link, and the lock is never taken through one";
  const std::vector<Case> cases{
      {"a directory of that name", [](const std::string& f) { fs::create_directory(f); }, "Is a directory"},
      {"a link into a missing folder", [](const std::string& f) { fs::create_symlink("../missing/kalmo.lock", f); },
       linked},
      {"a link to a file of the user", [](const std::string& f) { fs::create_symlink("../precious.txt", f); }, linked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("run_folder_lock_" + std::to_string(&c - cases.data()));
    const std::string d = dir.Path().string();
    test::WriteSmallRun(d, SmallRun{});
    const std::string lockFile = d + "/output/kalmo.lock";
    WriteFile(d + "/precious.txt", "the user's\n");
    c.make(lockFile);
    EXPECT_EQ(RunToEnd(d, {}, true), 18);
    EXPECT_EQ(ReadFile(d + "/precious.txt"), "the user's\n");
    EXPECT_TRUE(fs::is_symlink(lockFile) || fs::is_directory(lockFile));
    const std::string console = ReadFile(d + "/console.txt");
    EXPECT_NE(console.find("cannot take the lock file " + fs::absolute(lockFile).lexically_normal().string() +
                           " of the output folder: " + c.reason),
              std::string::npos)
        << console;
    EXPECT_FALSE(Exists(d + "/output/temperature.stat"));
    EXPECT_EQ(DatedTemperatureGrids(d), 0);
  }
}

// A mistyped rerun must not cost the good run's log: the failed set-up's entries go beside it,
// where the next failed set-up's replace them. The next good run writes its set-up's entries
// there in turn, and moves the good run's log aside with the rest of that run's files.
TEST(RunFolder, AFailedSetUpKeepsTheDiagnosticsFileOfTheRunBefore) {
  ScratchDir dir("run_folder_diagnostics");
  const std::string d = dir.Path().string();
  test::WriteSmallRun(d, SmallRun{});
  ASSERT_EQ(RunToEnd(d), 0);
  const std::string good = ReadFile(d + "/output/kalmo_0.xml");
  ASSERT_NE(good.find("exitcode 0"), std::string::npos);

  fs::rename(d + "/meteo/temperature.dat", d + "/meteo/temperature.moved");
  EXPECT_NE(RunToEnd(d, {}, true), 0);
  EXPECT_EQ(ReadFile(d + "/output/kalmo_0.xml"), good);
  const std::string failed = ReadFile(d + "/output/kalmo_0.setup.xml");
  EXPECT_NE(failed.find("level=\"0\""), std::string::npos) << failed;
  EXPECT_NE(failed.find("temperature.dat"), std::string::npos) << failed;
  EXPECT_TRUE(failed.ends_with("</Diag>\n")) << failed;
  EXPECT_NE(ReadFile(d + "/console.txt").find("output/kalmo_0.xml of the run before is kept"), std::string::npos);

  // A second failed set-up: its log takes the place of the first one's; the good run's stays.
  fs::rename(d + "/meteo/temperature.moved", d + "/meteo/temperature.dat");
  fs::rename(d + "/meteo/precipitation.dat", d + "/meteo/precipitation.moved");
  EXPECT_NE(RunToEnd(d, {}, true), 0);
  EXPECT_EQ(ReadFile(d + "/output/kalmo_0.xml"), good);
  const std::string second = ReadFile(d + "/output/kalmo_0.setup.xml");
  const std::size_t fatal = second.find("level=\"0\"");
  ASSERT_NE(fatal, std::string::npos) << second;
  const std::string entry = second.substr(fatal, second.find('\n', fatal) - fatal);
  EXPECT_NE(entry.find("precipitation.dat"), std::string::npos) << entry;
  fs::rename(d + "/meteo/precipitation.moved", d + "/meteo/precipitation.dat");

  ASSERT_EQ(RunToEnd(d), 0);
  const std::string next = ReadFile(d + "/output/kalmo_0.xml");
  EXPECT_NE(next.find("exitcode 0"), std::string::npos);
  EXPECT_NE(next, good);
  EXPECT_FALSE(Exists(d + "/output/kalmo_0.setup.xml"));
  EXPECT_EQ(ReadFile(d + "/output/kalmo_previous_run/kalmo_0.xml"), good);
}

// A shorter run after a longer one: the output folder holds only the files the shorter run
// wrote (its 24 hourly grids, not 48), the longer run's files lie in kalmo_previous_run, and a
// third run replaces them there. A folder the run also reads from is left as it is.
TEST(RunFolder, TheFilesOfAnEarlierRunMoveAsideBeforeTheRunWritesItsOwn) {
  ScratchDir dir("run_folder_aside");
  const std::string d = dir.Path().string();
  const std::string aside = d + "/output/kalmo_previous_run";
  test::WriteSmallRun(d, SmallRun{});
  ASSERT_EQ(RunToEnd(d), 0);
  WriteFile(d + "/output/notes.txt", "a file of an earlier run\n");
  const auto first = FilesIn(d + "/output");
  ASSERT_EQ(DatedTemperatureGrids(d), 48);

  SmallRun shorter;
  shorter.modelEndDay = 1;
  WriteFile(d + "/run.ctl", test::SmallRunControlFile(shorter));
  ASSERT_EQ(RunToEnd(d), 0);
  EXPECT_EQ(DatedTemperatureGrids(d), 24);
  EXPECT_EQ(Lines(ReadFile(d + "/output/temperature.stat")).size(), 3u + 24u);
  const std::string xml = test::Diagnostics(d);
  EXPECT_NE(xml.find("files an earlier run left in the output folder into "), std::string::npos) << xml;
  // A file no run wrote is the user's: it stays, named once.
  EXPECT_EQ(ReadFile(d + "/output/notes.txt"), "a file of an earlier run\n");
  EXPECT_NE(xml.find("1 files that no recorded Kalmo run wrote there; they stay where they are: notes.txt"),
            std::string::npos)
      << xml;
  auto moved = FilesIn(aside);
  auto firstRuns = first;
  firstRuns.erase("notes.txt");
  EXPECT_EQ(moved, firstRuns);
  auto second = FilesIn(d + "/output");
  second.erase("notes.txt");

  ASSERT_EQ(RunToEnd(d), 0);
  moved = FilesIn(aside);
  EXPECT_EQ(moved.size(), second.size());
  EXPECT_EQ(moved["temperature.stat"], second.at("temperature.stat"));
  EXPECT_FALSE(moved.contains("notes.txt"));
  EXPECT_TRUE(Exists(d + "/output/notes.txt"));
  // What the first run left aside goes with a trace: every name in the log.
  const std::string third = test::Diagnostics(d);
  EXPECT_NE(third.find("of an older run (the run of " + fs::absolute(d + "/run.ctl").lexically_normal().string()),
            std::string::npos)
      << third;
  EXPECT_NE(third.find("temperature_20200502.023"), std::string::npos) << third;

  // Read from and written into one folder: nothing moves.
  ScratchDir same("run_folder_aside_inputs");
  const std::string s = same.Path().string();
  test::WriteSmallRun(s, SmallRun{});
  ReplaceInFile(s + "/run.ctl", "InitialStateDirectory = grids/", "InitialStateDirectory = output/");
  for (const auto& e : fs::directory_iterator(s + "/grids"))
    fs::copy(e.path(), fs::path(s) / "output" / e.path().filename());
  WriteFile(s + "/output/notes.txt", "beside the inputs\n");
  ASSERT_EQ(RunToEnd(s), 0);
  ASSERT_EQ(RunToEnd(s), 0);
  EXPECT_TRUE(Exists(s + "/output/notes.txt"));
  EXPECT_FALSE(Exists(s + "/output/kalmo_previous_run"));
  EXPECT_NE(test::Diagnostics(s).find("is also a folder this run reads from"), std::string::npos);
}

// A station file kept in the output folder, or station files in the folder named as the output
// folder: the run reads them, so nothing there moves, twice over; the user's files stay whole.
TEST(RunFolder, AFolderThatHoldsTheRunsInputsIsLeftAlone) {
  struct Case {
    std::string name;
    std::string from, to;  // a change of the control file
    std::string stationFile;
  };
  const std::vector<Case> cases{
      {"a station file in the output folder", "meteo/temperature.dat", "output/temperature.dat",
       "output/temperature.dat"},
      {"the station folder as the output folder", "DefaultOutputDirectory = output/", "DefaultOutputDirectory = meteo/",
       "meteo/temperature.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("run_folder_inputs_" + std::to_string(&c - cases.data()));
    const std::string d = dir.Path().string();
    test::WriteSmallRun(d, SmallRun{});
    if (!Exists(d + "/" + c.stationFile)) fs::copy_file(d + "/meteo/temperature.dat", d + "/" + c.stationFile);
    const std::string stations = ReadFile(d + "/" + c.stationFile);
    ReplaceInFile(d + "/run.ctl", c.from, c.to);
    const std::vector<std::string> args{"-diagfile:kalmo.xml"};
    for (int run = 0; run < 2; ++run) {
      ASSERT_EQ(RunToEnd(d, args), 0);
      EXPECT_EQ(ReadFile(d + "/" + c.stationFile), stations);
      EXPECT_NE(ReadFile(d + "/kalmo_0.xml").find("is also a folder this run reads from"), std::string::npos);
    }
  }
}

// An output name that leaves the output folder would write where the folder's lock does not
// reach (two runs into one table): refused at set-up, naming the line, before anything is written.
TEST(RunFolder, AnOutputNameOutsideTheOutputFolderIsRefused) {
  const std::string absolute = (fs::temp_directory_path() / "kalmo_outside.stat").string();
  struct Case {
    std::string from, to;
  };
  const std::vector<Case> cases{
      {"temperature.stat 2001", "../temperature.stat 2001"},
      {"temperature.stat 2001", "sub/../../temperature.stat 2001"},
      {"temperature.stat 2001", absolute + " 2001"},
      {"temperature.asc\n2\n", "../../temperature.asc\n2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    ScratchDir dir("run_folder_outside_" + std::to_string(&c - cases.data()));
    const std::string d = dir.Path().string();
    test::WriteSmallRun(d, SmallRun{});
    ReplaceInFile(d + "/run.ctl", c.from, c.to);
    const std::string control = ReadFile(d + "/run.ctl");
    const std::string name = c.to.substr(0, c.to.find_first_of(" \n"));
    const auto line = 1 + std::count(control.begin(), control.begin() + static_cast<long>(control.find(c.to)), '\n');
    fs::remove(absolute);
    EXPECT_EQ(RunToEnd(d, {}, true), 17);
    const std::string console = ReadFile(d + "/console.txt");
    EXPECT_NE(console.find("the output name \"" + name + "\""), std::string::npos) << console;
    EXPECT_NE(
        console.find("leaves the output folder output/ (control file run.ctl, line " + std::to_string(line) + ")"),
        std::string::npos)
        << console;
    EXPECT_FALSE(Exists(d + "/temperature.stat"));
    EXPECT_FALSE(Exists(absolute));
    EXPECT_FALSE(Exists(dir.Path().parent_path().string() + "/temperature_2020050101"));
  }
}

// An output folder that is a file is said to be one, not to be missing.
TEST(RunFolder, AnOutputFolderThatIsAFileIsNamedSo) {
  ScratchDir dir("run_folder_output_file");
  const std::string d = dir.Path().string();
  test::WriteSmallRun(d, SmallRun{});
  fs::remove_all(d + "/output");
  WriteFile(d + "/output", "a file\n");
  EXPECT_EQ(RunToEnd(d, {"-diagfile:kalmo.xml"}, true), 26);
  const std::string console = ReadFile(d + "/console.txt");
  EXPECT_NE(console.find("\"output/\" of DefaultOutputDirectory (control file "), std::string::npos) << console;
  EXPECT_NE(console.find(") is not a directory but a file (" + d + "/output)"), std::string::npos) << console;
  EXPECT_EQ(ReadFile(d + "/output"), "a file\n");
}

// A terminate signal just as the set-up ends: either nothing of the set-up took its name (exit
// 98, every file of the run before as it was) or the run goes on to its first step and finishes
// there (exit 99, its tables with the rows of that step). Never the last run's tables emptied to
// their headers by a run that then ends without output. The signal follows the set-up's last
// console line after a few delays, to meet the moment of the commit.
TEST(RunFolder, ATerminateSignalAsTheSetUpEndsKeepsTheFolderWholeOrRunsTheFirstStep) {
  ScratchDir dir("run_folder_setup_end");
  const std::string d = dir.Path().string();
  // A first run of two days; then twenty, so that a signal that came too late for the set-up
  // (the test's thread held up on a loaded machine) still meets the running steps.
  SmallRun run;
  run.days = 20;
  run.modelEndDay = 2;
  test::WriteSmallRun(d, run);
  // The diagnostics file outside the output folder: the folder holds the tables only.
  const std::vector<std::string> args{"run.ctl", "-diagfile:kalmo.xml"};
  {
    KalmoProcess first(d, args);
    first.CloseInput();
    ASSERT_EQ(first.Wait(), 0) << first.Console();
  }
  run.modelEndDay = 0;
  WriteFile(d + "/run.ctl", test::SmallRunControlFile(run));
  for (const int delayMs : {0, 1, 2, 3, 5, 8}) {
    SCOPED_TRACE("delay " + std::to_string(delayMs) + " ms");
    fs::remove_all(d + "/output/kalmo_previous_run");
    const auto before = FilesIn(d + "/output");
    // Not the last run's console, before this one's replaces it.
    fs::remove(d + "/console.txt");
    KalmoProcess kalmo(d, args);
    kalmo.CloseInput();
    // The set-up's last line: the processes then meet to commit its files.
    ASSERT_TRUE(kalmo.WaitFor([&] {
      return Exists(d + "/console.txt") && kalmo.Console().find("end of initialization reached") != std::string::npos;
    })) << kalmo.Console();
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    kalmo.Signal(SIGTERM);
    const int status = kalmo.Wait();
    EXPECT_FALSE(Exists(d + "/output/kalmo.lock"));
    if (status == 98) {
      EXPECT_EQ(ChangedFiles(before, FilesIn(d + "/output")), "");
    } else {
      ASSERT_EQ(status, 99) << kalmo.Console();
      // The first step's row in every table.
      EXPECT_GE(Lines(ReadFile(d + "/output/temperature.stat")).size(), 3u + 1u);
      EXPECT_GE(test::PointRows(d).size(), 1u);
    }
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

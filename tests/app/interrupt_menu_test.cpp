// The Ctrl-C menu of a running program: SIGINT sent to it, the answer read from its standard
// input; what each answer leaves in the output files and which exit status it gives.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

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

constexpr int kDays = 30;
constexpr int kSteps = kDays * 24;

// The rows the routine flushes have written after `steps` steps from 0 h on 1 May: each flush
// comes at the end of a day's first step (0 h), the first one on 2 May, after 25 steps.
int RowsOfDailyFlushes(int steps) { return steps < 25 ? 0 : 25 + (steps - 25) / 24 * 24; }

struct MenuCase {
  const char* answer;
  int exitStatus;
};

class CtrlCMenu : public testing::TestWithParam<MenuCase> {};

TEST_P(CtrlCMenu, AnswerOnStandardInput) {
  const MenuCase c = GetParam();
  ScratchDir dir(std::string("run_ctrlc_") + c.answer);
  const std::string d = dir.Path().string();
  SmallRun run;
  run.days = kDays;
  test::WriteSmallRun(d, run);
  KalmoProcess kalmo(d, {"run.ctl", "-diagfile:output/kalmo.xml"});
  // The answer waits on standard input; after it the input ends, so that a menu shown once
  // more would read the end of the input (answer 0) rather than wait.
  kalmo.WriteInput(std::string(c.answer) + "\n");
  kalmo.CloseInput();
  // The handler is in place once the time loop writes its first grid. A Ctrl-C that comes
  // while a file is written is ignored, as it should be (and files are written most of the
  // time here): it is sent again until one counts.
  ASSERT_TRUE(kalmo.WaitFor([&] { return Exists(d + "/output/temperature_20200501.002"); })) << kalmo.Console();
  bool pressed = false;
  for (int attempt = 0; attempt < 20000 && !pressed && kalmo.Running(); ++attempt) {
    kalmo.Signal(SIGINT);
    pressed = kalmo.WaitFor([&] { return kalmo.Console().find("Cntr-C pressed!") != std::string::npos; },
                            std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(pressed) << "the run ended before a Ctrl-C reached it";
  ASSERT_EQ(kalmo.Wait(), c.exitStatus) << kalmo.Console();
  EXPECT_NE(kalmo.Console().find("choose one of the above options: "), std::string::npos);
  const std::string xml = Diagnostics(d);
  const int steps = DatedTemperatureGrids(d);
  const auto rows = PointRows(d);
  const auto statRows = Lines(ReadFile(d + "/output/temperature.stat")).size() - 3;
  switch (c.exitStatus) {
    case 99:
      // The step of the answer is completed and every buffer written whole.
      EXPECT_LT(steps, kSteps);
      EXPECT_EQ(static_cast<int>(rows.size()), steps);
      EXPECT_EQ(static_cast<int>(statRows), steps);
      EXPECT_NE(xml.find("exitcode 99"), std::string::npos);
      // The last period grid is written with the finishing step.
      EXPECT_TRUE(Exists(d + "/output/temperature.asc"));
      break;
    case 98:
      // Stopped at once: the rows buffered since the last routine flush are not written, the
      // headers stay whole. A press that lands late, on a loaded machine, comes after the
      // flush of a new day: what that flush wrote stays.
      EXPECT_LT(steps, kSteps);
      EXPECT_EQ(static_cast<int>(rows.size()), RowsOfDailyFlushes(steps));
      EXPECT_EQ(static_cast<int>(statRows), RowsOfDailyFlushes(steps));
      EXPECT_NE(xml.find("program manually killed by pressing Ctrl-C and selecting 2!"), std::string::npos);
      EXPECT_EQ(xml.find("exitcode"), std::string::npos);
      break;
    default:
      EXPECT_EQ(steps, kSteps);
      EXPECT_EQ(static_cast<int>(rows.size()), kSteps);
      EXPECT_NE(xml.find("exitcode 0"), std::string::npos);
      break;
  }
  if (c.answer[0] == '3') {
    // Flushed on the answer and again at the end.
    EXPECT_EQ(CountOf(xml, "write output/points.txt"), 2);
  } else if (c.exitStatus == 0) {
    EXPECT_EQ(CountOf(xml, "write output/points.txt"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, CtrlCMenu,
                         testing::Values(MenuCase{"1", 99}, MenuCase{"2", 98}, MenuCase{"3", 0}, MenuCase{"7", 0},
                                         MenuCase{"x", 0}),
                         [](const auto& info) {
                           return std::string(info.param.answer[0] == 'x' ? "letter" : info.param.answer);
                         });

// A Ctrl-C that reaches only another process than rank 0 (say, from a batch system): the
// states of all processes are combined, rank 0 shows the menu and reads the answer, which
// mpirun hands on from its own standard input.
TEST(CtrlCMenuMpi, PressOnAnotherProcessReachesTheMenu) {
  ScratchDir dir("run_ctrlc_rank1");
  const std::string d = dir.Path().string();
  SmallRun run;
  run.days = kDays;
  test::WriteSmallRun(d, run);
  KalmoProcess kalmo(d, {"run.ctl", "-diagfile:output/kalmo.xml"}, {MPIEXEC_EXECUTABLE, "--oversubscribe", "-np", "2"});
  kalmo.WriteInput("1\n");
  kalmo.CloseInput();
  ASSERT_TRUE(kalmo.WaitFor([&] { return Exists(d + "/output/temperature_20200501.002"); })) << kalmo.Console();
  pid_t rank1 = -1;
  ASSERT_TRUE(kalmo.WaitFor([&] { return (rank1 = kalmo.RankProcess(1)) > 0; }));
  bool pressed = false;
  for (int attempt = 0; attempt < 20000 && !pressed && kalmo.Running(); ++attempt) {
    kill(rank1, SIGINT);
    pressed = kalmo.WaitFor([&] { return kalmo.Console().find("Cntr-C pressed!") != std::string::npos; },
                            std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(pressed) << "the run ended before a Ctrl-C reached it";
  ASSERT_EQ(kalmo.Wait(), 99) << kalmo.Console();
  EXPECT_NE(kalmo.Console().find("choose one of the above options: "), std::string::npos);
  const std::string xml = Diagnostics(d);
  EXPECT_NE(xml.find("exitcode 99"), std::string::npos);
  EXPECT_EQ(static_cast<int>(PointRows(d).size()), DatedTemperatureGrids(d));
  EXPECT_LT(DatedTemperatureGrids(d), kSteps);
}

// A terminate signal finishes the run as the answer 1 does, without the menu: the step under
// way is completed, every buffered row written, the log closed, and the processes end with 99.
// Under mpirun a Ctrl-C at the terminal reaches mpirun's process group only; mpirun sends its
// processes SIGTERM only after its kill timeout and kills them as long again later (and reports
// 1 itself, as for every job it ends on a signal). The program learns of the Ctrl-C at once all
// the same: the run ends within a step or two of it, and its files are complete while mpirun
// still waits, whatever the timeout. Without mpirun the SIGTERM goes to the program itself.
struct TerminateCase {
  const char* name;
  bool underMpirun;
  int killTimeout;  // mpirun's odls_base_sigkill_timeout in s; 0 for its default of 1 s
};

class TerminateSignal : public testing::TestWithParam<TerminateCase> {};

TEST_P(TerminateSignal, FinishesWithTheRowsComputedSoFar) {
  const TerminateCase c = GetParam();
  ScratchDir dir(std::string("run_terminate_") + c.name);
  const std::string d = dir.Path().string();
  // Long enough not to end on its own before mpirun, slow to react on a busy machine, passes
  // the signal on.
  constexpr int kLongSteps = 4 * kSteps;
  SmallRun run;
  run.days = 4 * kDays;
  test::WriteSmallRun(d, run);
  std::vector<std::string> launcher;
  if (c.underMpirun) launcher = {MPIEXEC_EXECUTABLE, "--oversubscribe", "-np", "2"};
  if (c.killTimeout > 0) {
    for (const std::string& a :
         {std::string("--mca"), std::string("odls_base_sigkill_timeout"), std::to_string(c.killTimeout)})
      launcher.push_back(a);
  }
  KalmoProcess kalmo(d, {"run.ctl", "-diagfile:output/kalmo.xml"}, launcher, true);
  kalmo.CloseInput();
  // A few steps into the run (the handler is in place from the first step on).
  ASSERT_TRUE(kalmo.WaitFor([&] { return DatedTemperatureGrids(d) >= 3; })) << kalmo.Console();
  const int before = DatedTemperatureGrids(d);
  if (c.underMpirun) {
    kalmo.SignalGroup(SIGINT);
  } else {
    kalmo.Signal(SIGTERM);
  }
  // Counted again once the signal is sent: on a busy machine the run may write several fast
  // steps between the first count and the signal, but none it has not been told of afterwards.
  const int atSignal = DatedTemperatureGrids(d);
  if (c.killTimeout > 0) {
    // Done long before mpirun's SIGTERM: the log is closed while mpirun still waits.
    EXPECT_TRUE(
        kalmo.WaitFor([&] { return Diagnostics(d).ends_with("</Diag>\n"); }, std::chrono::seconds(c.killTimeout - 2)))
        << kalmo.Console();
  }
  const int status = kalmo.Wait();
  EXPECT_EQ(status, c.underMpirun ? 1 : 99) << kalmo.Console();
  const std::string xml = Diagnostics(d);
  EXPECT_NE(xml.find("terminate signal"), std::string::npos) << xml;
  EXPECT_NE(xml.find("exitcode 99"), std::string::npos) << kalmo.Console();
  EXPECT_TRUE(xml.ends_with("</Diag>\n")) << xml;
  EXPECT_EQ(xml.find("choose one of the above options"), std::string::npos);
  const int steps = DatedTemperatureGrids(d);
  // The step under way when the signal came and the one that ends the run; through mpirun's
  // watcher the signal may take a few fast steps more to arrive (before, mpirun's SIGTERM came a
  // second or a kill timeout later: dozens or hundreds of steps).
  EXPECT_GE(steps, before + 1);
  EXPECT_LE(steps, atSignal + (c.underMpirun ? 10 : 3));
  EXPECT_LT(steps, kLongSteps);
  EXPECT_EQ(static_cast<int>(Lines(ReadFile(d + "/output/temperature.stat")).size()) - 3, steps);
  EXPECT_EQ(static_cast<int>(PointRows(d).size()), steps);
  EXPECT_TRUE(Exists(d + "/output/temperature.asc"));
}

INSTANTIATE_TEST_SUITE_P(Launch, TerminateSignal,
                         testing::Values(TerminateCase{"ctrl_c_at_mpiruns_terminal", true, 0},
                                         TerminateCase{"ctrl_c_at_mpiruns_terminal_long_kill_timeout", true, 6},
                                         TerminateCase{"sigterm_without_mpirun", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A Ctrl-C or a terminate signal during the set-up, before the time loop takes them over, ends
// the program at once with a message, the log closed, and 98. The set-up here waits for its
// control file, a named pipe that nobody writes.
class SetupSignal : public testing::TestWithParam<int> {};

TEST_P(SetupSignal, EndsTheProgramWithAMessageAndAClosedLog) {
  const int number = GetParam();
  ScratchDir dir(std::string("run_setup_signal_") + std::to_string(number));
  const std::string d = dir.Path().string();
  std::filesystem::create_directories(d + "/output");
  ASSERT_EQ(mkfifo((d + "/run.ctl").c_str(), 0644), 0);
  KalmoProcess kalmo(d, {"run.ctl", "-diagfile:output/kalmo.xml"});
  kalmo.CloseInput();
  // The program has set its signal handling up once it reads the control file. (The
  // diagnostics file waits for the output folder, which the control file names.)
  ASSERT_TRUE(kalmo.WaitFor([&] {
    return Exists(d + "/console.txt") && kalmo.Console().find("compiling symbols in control file") != std::string::npos;
  }))
      << kalmo.Console();
  kalmo.Signal(number);
  ASSERT_EQ(kalmo.Wait(30), 98) << kalmo.Console();
  const std::string text = "Ctrl-C or terminate signal during the set-up: the run ends before its first step";
  const std::string xml = Diagnostics(d);
  EXPECT_NE(xml.find("<line level=\"2\" description= \"" + text), std::string::npos) << xml;
  EXPECT_TRUE(xml.ends_with("</Diag>\n")) << xml;
  EXPECT_NE(kalmo.Console().find(text), std::string::npos) << kalmo.Console();
}

// A terminate signal while the program is still loading, before its own code has run (held
// there by a preloaded library): the set-up takes it as it takes one during the set-up, instead
// of the program being ended by the signal.
TEST(SetupSignalLoading, TerminateSignalWhileTheProgramLoadsEndsItAsInTheSetUp) {
  ScratchDir dir("run_loading_signal");
  const std::string d = dir.Path().string();
  SmallRun run;
  test::WriteSmallRun(d, run);
  const std::string base = d + "/start";
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanBefore = asan ? asan : "";
  // The sanitizers' runtime would ask to come first in the preload.
  setenv("ASAN_OPTIONS", (asanBefore + (asanBefore.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
  setenv("LD_PRELOAD", KALMO_SLOW_START_LIBRARY, 1);
  setenv("KALMO_SLOW_START", base.c_str(), 1);
  KalmoProcess kalmo(d, {"run.ctl", "-diagfile:output/kalmo.xml"});
  unsetenv("LD_PRELOAD");
  unsetenv("KALMO_SLOW_START");
  if (asan) {
    setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  kalmo.CloseInput();
  ASSERT_TRUE(kalmo.WaitFor([&] { return Exists(base + ".loading"); })) << kalmo.Console();
  kalmo.Signal(SIGTERM);
  WriteFile(base + ".go", "");
  ASSERT_EQ(kalmo.Wait(120), 98) << kalmo.Console();
  const std::string text = "Ctrl-C or terminate signal during the set-up: the run ends before its first step";
  EXPECT_NE(kalmo.Console().find(text), std::string::npos) << kalmo.Console();
  const std::string xml = Diagnostics(d);
  EXPECT_NE(xml.find(text), std::string::npos) << xml;
  EXPECT_TRUE(xml.ends_with("</Diag>\n")) << xml;
  EXPECT_EQ(DatedTemperatureGrids(d), 0);
}

// The same under mpirun, Ctrl-C at its terminal: the program ends at once, not only when mpirun
// sends its SIGTERM after its kill timeout.
TEST(SetupSignalMpi, CtrlCAtMpirunsTerminalEndsTheSetUpAtOnce) {
  ScratchDir dir("run_setup_signal_mpirun");
  const std::string d = dir.Path().string();
  std::filesystem::create_directories(d + "/output");
  ASSERT_EQ(mkfifo((d + "/run.ctl").c_str(), 0644), 0);
  constexpr int kKillTimeout = 6;
  KalmoProcess kalmo(d, {"run.ctl", "-diagfile:output/kalmo.xml"},
                     {MPIEXEC_EXECUTABLE, "--oversubscribe", "-np", "2", "--mca", "odls_base_sigkill_timeout",
                      std::to_string(kKillTimeout)},
                     true);
  kalmo.CloseInput();
  ASSERT_TRUE(kalmo.WaitFor([&] {
    return Exists(d + "/console.txt") && kalmo.Console().find("compiling symbols in control file") != std::string::npos;
  }))
      << kalmo.Console();
  kalmo.SignalGroup(SIGINT);
  EXPECT_TRUE(
      kalmo.WaitFor([&] { return Diagnostics(d).ends_with("</Diag>\n"); }, std::chrono::seconds(kKillTimeout - 2)))
      << kalmo.Console();
  kalmo.Wait(30);
  const std::string xml = Diagnostics(d);
  EXPECT_NE(xml.find("Ctrl-C or terminate signal during the set-up"), std::string::npos) << xml;
  EXPECT_TRUE(xml.ends_with("</Diag>\n")) << xml;
}

// mpirun killed with SIGKILL while its processes set the run up: left on their own, they end
// without output, as after a Ctrl-C in the set-up, instead of a run of one step with an end
// state. The set-up waits for its control file, a named pipe, until mpirun is dead.
TEST(SetupSignalMpi, LauncherKilledInTheSetUpEndsTheRunWithoutOutput) {
  ScratchDir dir("run_setup_launcher_killed");
  const std::string d = dir.Path().string();
  SmallRun run;
  test::WriteSmallRun(d, run);
  const std::string control = ReadFile(d + "/run.ctl");
  std::filesystem::remove(d + "/run.ctl");
  ASSERT_EQ(mkfifo((d + "/run.ctl").c_str(), 0644), 0);
  KalmoProcess kalmo(d, {"run.ctl", "-diagfile:output/kalmo.xml"}, {MPIEXEC_EXECUTABLE, "--oversubscribe", "-np", "2"},
                     true);
  kalmo.CloseInput();
  pid_t ranks[2] = {-1, -1};
  ASSERT_TRUE(kalmo.WaitFor([&] {
    ranks[0] = kalmo.RankProcess(0);
    ranks[1] = kalmo.RankProcess(1);
    return ranks[0] > 0 && ranks[1] > 0 &&
           kalmo.Console().find("compiling symbols in control file") != std::string::npos;
  })) << kalmo.Console();
  kalmo.Signal(SIGKILL);
  kalmo.Wait(30);
  // Now the control file comes (once rank 0 has the pipe open for reading).
  int fd = -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((fd = open((d + "/run.ctl").c_str(), O_WRONLY | O_NONBLOCK)) < 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(fd, 0) << "rank 0 does not read its control file";
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  EXPECT_EQ(write(fd, control.data(), control.size()), static_cast<ssize_t>(control.size()));
  close(fd);
  // Both processes end; the orphans are no children of this one.
  const auto gone = [](pid_t pid) {
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    return !Exists(status) || ReadFile(status).find("\nState:\tZ") != std::string::npos;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!(gone(ranks[0]) && gone(ranks[1])) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(gone(ranks[0]) && gone(ranks[1])) << "the processes outlived their launcher by two minutes";
  const std::string xml = Diagnostics(d);
  EXPECT_NE(xml.find("the launcher of the run (mpirun) is gone during the set-up"), std::string::npos) << xml;
  EXPECT_TRUE(xml.ends_with("</Diag>\n")) << xml;
  EXPECT_EQ(DatedTemperatureGrids(d), 0);
  EXPECT_FALSE(Exists(d + "/output/temperature.asc"));
  EXPECT_FALSE(Exists(d + "/output/kalmo.lock"));
}

// Whether `pid` has `number` pending (sent, not yet handled: the process is stopped).
bool SignalPending(pid_t pid, int number) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const unsigned long long bit = 1ULL << (number - 1);
  for (const char* key : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
    const auto at = status.find(key);
    if (at != std::string::npos && (std::stoull(status.substr(at + std::strlen(key), 16), nullptr, 16) & bit) != 0) {
      return true;
    }
  }
  return false;
}

// A Ctrl-C at mpirun's terminal while the run writes its end and deletes its models: the run
// ends as it would have, its log closed and well-formed. Rank 0 is held in its teardown (stopped
// once its log says the simulation has ended) until the terminate signal of the Ctrl-C waits on
// it; mpirun's own signals come only after its long kill timeout.
TEST(TeardownSignalMpi, CtrlCAtMpirunsTerminalWhileTheRunEndsKeepsItsEnd) {
  ScratchDir dir("run_teardown_signal_mpirun");
  const std::string d = dir.Path().string();
  SmallRun run;
  run.days = 2;
  test::WriteSmallRun(d, run);
  constexpr int kKillTimeout = 15;
  KalmoProcess kalmo(d, {"run.ctl", "-diagfile:output/kalmo.xml"},
                     {MPIEXEC_EXECUTABLE, "--oversubscribe", "-np", "2", "--mca", "odls_base_sigkill_timeout",
                      std::to_string(kKillTimeout)},
                     true);
  kalmo.CloseInput();
  pid_t rank0 = -1;
  ASSERT_TRUE(kalmo.WaitFor([&] { return (rank0 = kalmo.RankProcess(0)) > 0; })) << kalmo.Console();
  ASSERT_TRUE(kalmo.WaitFor([&] {
    return Exists(d + "/output/kalmo_0.xml") &&
           Diagnostics(d).find("reached end of simulation sucessfully") != std::string::npos;
  }, std::chrono::milliseconds(240000))) << kalmo.Console();
  kill(rank0, SIGSTOP);
  if (Diagnostics(d).ends_with("</Diag>\n")) {
    kill(rank0, SIGCONT);
    GTEST_SKIP() << "the teardown was over before rank 0 could be held in it";
  }
  kalmo.SignalGroup(SIGINT);
  // The terminate signal waits on the held process (unless mpirun lets it go on at once).
  const bool reached = kalmo.WaitFor(
      [&] {
        return SignalPending(rank0, SIGTERM) ||
               ReadFile("/proc/" + std::to_string(rank0) + "/status").find("\nState:\tT") == std::string::npos;
      },
      std::chrono::seconds(10));
  kill(rank0, SIGCONT);
  ASSERT_TRUE(reached) << "the Ctrl-C did not reach rank 0 as a terminate signal:\n" << kalmo.Console();
  EXPECT_TRUE(kalmo.WaitFor([&] { return Diagnostics(d).ends_with("</Diag>\n"); },
                            std::chrono::seconds(kKillTimeout - 5)))
      << kalmo.Console();
  kalmo.Wait(60);
  const std::string xml = Diagnostics(d);
  EXPECT_TRUE(xml.ends_with("\"/>\n</Diag>\n")) << xml;
  EXPECT_NE(xml.find("exitcode 0"), std::string::npos) << xml;
  const int steps = DatedTemperatureGrids(d);
  EXPECT_EQ(steps, run.days * 24);
  EXPECT_EQ(static_cast<int>(PointRows(d).size()), steps);
  EXPECT_EQ(static_cast<int>(Lines(ReadFile(d + "/output/temperature.stat")).size()) - 3, steps);
}

INSTANTIATE_TEST_SUITE_P(Signals, SetupSignal, testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "ctrl_c" : "sigterm"); });

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

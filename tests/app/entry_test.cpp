#include <gtest/gtest.h>

#include <cfenv>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "app/kalmo_main.h"
#include "framework/signal_control.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

CommandLine Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kalmo");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, OptionsAndControlFiles) {
  const struct {
    std::vector<std::string> args;
    std::string diagFile;
    int level;
    std::vector<int> controlFiles;
  } cases[] = {
      {{"run.ctl"}, "", 4, {1}},
      {{"-diaglevel:warning", "a.ctl"}, "", 2, {2}},
      {{"-diaglevel:Fatal"}, "", 0, {}},
      {{"-diaglevel:verbose"}, "", 4, {}},
      {{"-diagfile:", "a.ctl", "b.ctl"}, "", 4, {2, 3}},
      {{"-diagfile:out/d.xml", "-diaglevel:INFO", "x.ctl"}, "out/d.xml", 3, {3}},
      {{"-dumpmode:5"}, "", 4, {}},
      {{"my-dumpmode-run.ctl", "-closeAfterDump", "-repairAfterDump", "b.ctl"}, "", 4, {4}},
      {{"-diagfile:a.xml", "-diagfile:b.xml"}, "b.xml", 4, {}},
  };
  for (const auto& c : cases) {
    const CommandLine cl = Parse(c.args);
    EXPECT_EQ(cl.diagFile, c.diagFile);
    EXPECT_EQ(cl.diagLevel, c.level);
    EXPECT_EQ(cl.controlFileArgs, c.controlFiles);
    EXPECT_FALSE(cl.noArguments);
  }
  EXPECT_TRUE(Parse({}).noArguments);
  // A word that names no level is kept to be told; the level words in any case are not.
  EXPECT_EQ(Parse({"-diaglevel:FOO", "a.ctl"}).unknownDiagLevel, "FOO");
  EXPECT_EQ(Parse({"-diaglevel:debug"}).unknownDiagLevel, "");
  EXPECT_EQ(Parse({"-diaglevel:Warning"}).unknownDiagLevel, "");
}

TEST(SignalHandlers, CtrlCRaisesCommandStateOnceAndIgnoresTheSecond) {
  volatile std::sig_atomic_t state = 0;
  SetCommandStateTarget(&state);
  ArmCtrlCHandler();
  std::raise(SIGINT);
  EXPECT_EQ(state, 1);
  state = 3;
  std::raise(SIGINT);  // ignored until re-armed: the process lives on
  EXPECT_EQ(state, 3);
  SetCommandStateTarget(nullptr);
  DisarmCtrlCHandler();
}

TEST(SignalHandlers, CtrlCWithoutRunDoesNothing) {
  SetCommandStateTarget(nullptr);
  ArmCtrlCHandler();
  std::raise(SIGINT);
  DisarmCtrlCHandler();
}

TEST(SignalHandlers, SetUpKeepsItsCtrlCHandlerThroughFileWork) {
  // File work in the set-up re-arms or disarms the Ctrl-C handler when it is done; a Ctrl-C
  // after it must still reach the set-up's watcher rather than end the process by the
  // default action or be taken by the time loop's handler, which has no run yet.
  ClearSetupInterrupt();
  ArmSetupInterruptHandlers();
  for (const bool rearm : {false, true}) {
    { const SigintIgnoredScope fileWork(rearm); }
    std::raise(SIGINT);
    EXPECT_TRUE(SetupInterrupted()) << rearm;
    ClearSetupInterrupt();
  }
  // From the time loop on, the documented handlers again.
  InstallRunSignalHandlers();
  { const SigintIgnoredScope fileWork(true); }
  std::raise(SIGINT);
  EXPECT_FALSE(SetupInterrupted());
  DisarmCtrlCHandler();
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGFPE, SIG_DFL);
}

TEST(SignalHandlersDeathTest, FloatingPointExceptionEndsTheProcessInsteadOfSpinning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        volatile std::sig_atomic_t flag = 0;
        RegisterFpeFlag(&flag);
        InstallRunSignalHandlers();
        feenableexcept(FE_DIVBYZERO);
        volatile double zero = 0.0;
        volatile double result = 1.0 / zero;  // a real processor trap, not a raised signal
        (void)result;
      },
      testing::ExitedWithCode(kFloatingPointAbortCode), "");
}

// A terminate signal in the last moments of a run, after its teardown, while the program
// closes its diagnostics file: the program ends as it would have, the request kept (so that no
// further control file runs), instead of being killed with its file unclosed.
TEST(SignalHandlersDeathTest, TerminateSignalAfterTheRunLetsTheProgramEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ArmTerminationHandler();
        SetRunUnderWay(true);
        LeaveRun();
        std::raise(SIGTERM);
        std::exit(TerminationRequested() ? 7 : 8);
      },
      testing::ExitedWithCode(7), "as the run ends");
}

TEST(SignalHandlersDeathTest, DisarmedCtrlCEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        DisarmCtrlCHandler();
        std::raise(SIGINT);
      },
      testing::KilledBySignal(SIGINT), "");
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

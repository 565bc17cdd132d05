#include "framework/signal_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// The line the terminate handler writes to standard error for one SIGTERM.
std::string TerminateMessage(const std::string& file) {
  ClearTerminationRequest();
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int savedError = ::dup(STDERR_FILENO);
  const int outFlags = ::fcntl(STDOUT_FILENO, F_GETFL);
  ::dup2(out, STDERR_FILENO);
  std::raise(SIGTERM);
  ::dup2(savedError, STDERR_FILENO);
  ::close(savedError);
  ::close(out);
  // The handler makes a pipe on standard output non-blocking, for mpirun's sake.
  if (outFlags != -1) ::fcntl(STDOUT_FILENO, F_SETFL, outFlags);
  EXPECT_TRUE(TerminationRequested());
  ClearTerminationRequest();
  return test::ReadFile(file);
}

// Until every process has begun its steps, another one may still be in its set-up, which a
// terminate signal ends at once without output: the message then promises nothing more.
TEST(TerminateSignal, MessagePromisesTheFinishOnlyOnceTheRunIsUnderWay) {
  test::ScratchDir dir("terminate_message");
  ArmTerminationHandler();
  SetRunUnderWay(false);
  const std::string early = TerminateMessage(dir.File("early.txt"));
  EXPECT_NE(early.find("if every process has completed its set-up; if one has not, the run ends without output"),
            std::string::npos)
      << early;
  EXPECT_EQ(early.find("the run finishes with the current step"), std::string::npos) << early;
  SetRunUnderWay(true);
  const std::string later = TerminateMessage(dir.File("later.txt"));
  EXPECT_NE(later.find("the run finishes with the current step"), std::string::npos) << later;
  SetRunUnderWay(false);
  DisarmTerminationHandler();
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

#include "framework/signal_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <ctime>


namespace kalmo {

namespace {

constexpr std::size_t kMaxFpeFlags = 16;
std::array<volatile std::sig_atomic_t*, kMaxFpeFlags> fpeFlags{};
volatile std::sig_atomic_t fpeSignalled = 0;
volatile std::sig_atomic_t* volatile commandStateTarget = nullptr;
volatile std::sig_atomic_t terminationRequested = 0;
timespec terminationTime{};
volatile std::sig_atomic_t outputForwardedByLauncher = 0;
volatile std::sig_atomic_t setupInterrupted = 0;
constexpr double kSameTerminationSeconds = 0.5;

void WriteRaw(const char* text, std::size_t length, int fd = STDOUT_FILENO) {
  // The result is ignored on purpose: nothing more can be done from a handler.
  [[maybe_unused]] const ssize_t written = ::write(fd, text, length);
}

}  // namespace

extern "C" void CtrlCSignalHandler(int signalNumber) {
  std::signal(signalNumber, SIG_IGN);
  volatile std::sig_atomic_t* state = commandStateTarget;
  if (state && *state == 0) {
    *state = 1;
    static constexpr char kMessage[] = "\nCntr-C pressed! please wait...\n\n";
    WriteRaw(kMessage, sizeof kMessage - 1);
  }
}

extern "C" void FloatingPointSignalHandler(int signalNumber) {
  // Returning would re-execute a faulting instruction for ever: mark, report, end.
  if (!fpeSignalled) {
    fpeSignalled = 1;
    for (volatile std::sig_atomic_t* flag : fpeFlags) {
      if (flag) *flag = 1;
    }
    static constexpr char kMessage[] = "floating point error\n";
    WriteRaw(kMessage, sizeof kMessage - 1);
  }
  (void)signalNumber;
  ::_exit(kFloatingPointAbortCode);
}

extern "C" void TerminationSignalHandler(int signalNumber) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  if (terminationRequested) {
    // mpirun signals each process and its process group, which may arrive as two signals: a
    // second one soon after the first is the same request. One that comes later says that the
    // run is stuck or that the user insists.
    const double waited = static_cast<double>(now.tv_sec - terminationTime.tv_sec) +
                          1e-9 * static_cast<double>(now.tv_nsec - terminationTime.tv_nsec);
    if (waited > kSameTerminationSeconds) {
      std::signal(signalNumber, SIG_DFL);
      std::raise(signalNumber);
    }
    return;
  }
  terminationTime = now;
  terminationRequested = 1;
  // mpirun, which sent the signal, reads the processes' output no more while it waits to kill
  // them: a write to its full pipe or terminal would block the run for good. Such output is
  // dropped from now on instead (a terminal of the user's own, or a file, is left as it is).
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat s {};
    if (::fstat(fd, &s) == 0 && (S_ISFIFO(s.st_mode) || (outputForwardedByLauncher && S_ISCHR(s.st_mode)))) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags != -1) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
  }
  static constexpr char kMessage[] = "\nterminate signal received: the run finishes with the current step...\n";
  WriteRaw(kMessage, sizeof kMessage - 1, STDERR_FILENO);
}

extern "C" void SetupInterruptHandler(int signalNumber) {
  (void)signalNumber;
  setupInterrupted = 1;
}

void ArmSetupInterruptHandlers() {
  std::signal(SIGINT, SetupInterruptHandler);
  std::signal(SIGTERM, SetupInterruptHandler);
}
bool SetupInterrupted() { return setupInterrupted != 0; }
void ClearSetupInterrupt() { setupInterrupted = 0; }

void ArmTerminationHandler() {
  // Started by mpirun: standard output and error are its forwarding channels.
  outputForwardedByLauncher = std::getenv("OMPI_COMM_WORLD_SIZE") != nullptr;
  std::signal(SIGTERM, TerminationSignalHandler);
}
void DisarmTerminationHandler() { std::signal(SIGTERM, SIG_DFL); }
bool TerminationRequested() { return terminationRequested != 0; }
void ClearTerminationRequest() { terminationRequested = 0; }

void ArmCtrlCHandler() { std::signal(SIGINT, CtrlCSignalHandler); }
void DisarmCtrlCHandler() { std::signal(SIGINT, SIG_DFL); }

void InstallRunSignalHandlers() {
  std::signal(SIGINT, CtrlCSignalHandler);
  std::signal(SIGFPE, FloatingPointSignalHandler);
}

void SetCommandStateTarget(volatile std::sig_atomic_t* commandState) { commandStateTarget = commandState; }

void RegisterFpeFlag(volatile std::sig_atomic_t* flag) {
  for (auto& slot : fpeFlags) {
    if (!slot) {
      slot = flag;
      return;
    }
  }
}

void UnregisterFpeFlags() { fpeFlags.fill(nullptr); }

SigintIgnoredScope::SigintIgnoredScope(bool rearmIn) : rearm(rearmIn) { std::signal(SIGINT, SIG_IGN); }

SigintIgnoredScope::~SigintIgnoredScope() {
  if (rearm) {
    ArmCtrlCHandler();
  } else {
    DisarmCtrlCHandler();
  }
}

}  // namespace kalmo

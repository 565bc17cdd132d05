#include "framework/signal_control.h"

#include <unistd.h>

#include <array>


namespace kalmo {

namespace {

constexpr std::size_t kMaxFpeFlags = 16;
std::array<volatile std::sig_atomic_t*, kMaxFpeFlags> fpeFlags{};
volatile std::sig_atomic_t fpeSignalled = 0;
volatile std::sig_atomic_t* volatile commandStateTarget = nullptr;

void WriteRaw(const char* text, std::size_t length) {
  // The result is ignored on purpose: nothing more can be done from a handler.
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text, length);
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

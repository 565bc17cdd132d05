#pragma once
// Interrupt and floating-point signal handling. Handlers only store flags and use
// async-signal-safe writes; every decision on the command state is taken later, in
// the time loop, after the state is combined over all processes.

#include <csignal>

namespace kalmo {

// Exit status of a process stopped by a floating-point exception.
inline constexpr int kFloatingPointAbortCode = 136;

extern "C" void CtrlCSignalHandler(int signalNumber);
extern "C" void FloatingPointSignalHandler(int signalNumber);
void ArmCtrlCHandler();
void DisarmCtrlCHandler();
void InstallRunSignalHandlers();

// A request to end the run, by SIGTERM: mpirun hands a Ctrl-C at its terminal on to every
// process as SIGTERM (and kills them a moment later). The time loop finishes the run with the
// current step, as after the menu answer 1. A second SIGTERM (not the twin mpirun may send at
// once) ends the process at once.
extern "C" void TerminationSignalHandler(int signalNumber);
void ArmTerminationHandler();
void DisarmTerminationHandler();
bool TerminationRequested();
// For tests: forgets a request.
void ClearTerminationRequest();

// During the set-up, before the time loop takes Ctrl-C and SIGTERM over: either signal is only
// recorded, for a watcher that ends the program (SetupInterrupted).
extern "C" void SetupInterruptHandler(int signalNumber);
void ArmSetupInterruptHandlers();
bool SetupInterrupted();
// For tests: forgets a request.
void ClearSetupInterrupt();

// The command state of the run under way (null between runs): Ctrl-C raises it from 0 to 1.
void SetCommandStateTarget(volatile std::sig_atomic_t* commandState);

// A sub-model's floating-point-error flag, set to 1 by the SIGFPE handler.
void RegisterFpeFlag(volatile std::sig_atomic_t* flag);
void UnregisterFpeFlags();

// While alive, SIGINT is ignored; afterwards the Ctrl-C handler is armed again
// (or the default action restored) so that file work is never cut in half.
class SigintIgnoredScope {
 public:
  explicit SigintIgnoredScope(bool rearm = true);
  ~SigintIgnoredScope();
  SigintIgnoredScope(const SigintIgnoredScope&) = delete;
  SigintIgnoredScope& operator=(const SigintIgnoredScope&) = delete;

 private:
  bool rearm;
};

}  // namespace kalmo

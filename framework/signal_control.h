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

// A request to end the run, by SIGTERM: mpirun answers a Ctrl-C at its terminal, which reaches
// only its own process group, by SIGTERM to every process, but only after its kill timeout
// (`odls_base_sigkill_timeout`), and by SIGKILL after as long again. The time loop finishes the
// run with the current step, as after the menu answer 1. SIGTERM from the launcher or from the
// interrupt watcher never ends the process early; a second one from anyone else, sent later
// than its twin, ends the process at once.
void ArmTerminationHandler();
void DisarmTerminationHandler();
bool TerminationRequested();
// Set once every process has begun its time loop (after the first exchange of the command
// state), cleared at the end of the run: before it, the handler's message promises nothing a
// process still in its set-up would not keep.
void SetRunUnderWay(bool underWay);
// The run's steps and teardown are over: what is left is closing the diagnostics file and
// ending. The handler stays, so that a SIGTERM now lets that finish (the request is kept, and
// ends the remaining control files) instead of ending the process with its file unclosed; a
// second one, later, still ends the process at once.
void LeaveRun();
// For tests: forgets a request.
void ClearTerminationRequest();
// Under mpirun: whether the launcher that started this process is gone (killed with SIGKILL, or
// lost). Its SIGTERM will never come, and the output channels it read are closed: the run is
// to finish with the current step as on SIGTERM. Output written to the closed channels from
// then on is dropped.
bool LauncherGone();
// The launcher is gone: the MPI library's end of this process (which follows the loss of the
// launcher a second later) waits long enough for the run to finish its step. Called by the
// thread that watches the launcher; idempotent.
void HoldOffMpiEndOnLostLauncher();
// Before MPI_Abort once the launcher is gone: the abort ends this process at once.
void EndOnMpiAbortAtOnce();
// The MPI library's abort delay in seconds (FindOpenMpiAbortDelay), which the two functions above
// set; without it (nullptr, the default) the library ends a process that lost its launcher as
// it does on its own.
void UseMpiAbortDelay(int* delay);

// Under mpirun the processes sit in process groups of their own, which a Ctrl-C at the terminal
// does not reach. Before MPI starts, a small watcher process joins the launcher's process group
// and hands each Ctrl-C on to this process at once as SIGTERM, so that the run has the whole
// kill timeout for its last step and its end-of-run output. It ends with this process. Nothing
// is started outside mpirun or when this process already shares the launcher's group.
void StartLauncherInterruptWatcher();

// During the set-up, before the time loop takes Ctrl-C and SIGTERM over: either signal is only
// recorded, for a watcher that ends the program (SetupInterrupted). File work in the set-up that
// re-arms or disarms the Ctrl-C handler keeps this handler in place.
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

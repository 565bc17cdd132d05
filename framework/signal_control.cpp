#include "framework/signal_control.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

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
// Every process has begun its steps: a termination request now finishes the run everywhere.
volatile std::sig_atomic_t runUnderWay = 0;
// The run is over, the program closing its files.
volatile std::sig_atomic_t runOver = 0;
// While a run is set up, re-arming or disarming the Ctrl-C handler keeps the set-up's handler.
volatile std::sig_atomic_t inSetup = 0;
// The interrupt watcher and the launcher (mpirun or its daemon): their SIGTERMs are one request.
volatile pid_t watcherPid = 0;
volatile pid_t launcherPid = 0;
// The parent at the start under mpirun (the launcher); 0 outside mpirun.
pid_t startingLauncherPid = 0;
bool launcherGoneSeen = false;
constexpr double kSameTerminationSeconds = 0.5;
// Open MPI ends a process about a second after the process has lost its launcher, through its
// abort, which first waits the library's abort delay (UseMpiAbortDelay). Once the launcher is
// gone that delay is set to this grace, so that the run can finish its step and write its end
// however long the step takes; a process that could not finish by then is still ended by the
// library. A step (and the end of a run) of a large basin on a loaded machine may take minutes.
constexpr int kLostLauncherGraceSeconds = 300;
std::atomic<int*> mpiAbortDelay{nullptr};
std::atomic<bool> launcherLost{false};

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

extern "C" void TerminationSignalHandler(int signalNumber, siginfo_t* info, void*) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const pid_t sender = info ? info->si_pid : 0;
  const bool fromWatcher = sender != 0 && sender == watcherPid;
  // A hang-up under mpirun comes from the kernel: the launcher is gone (the process's group lost
  // its last parent in the session while one of its processes was stopped) or its terminal.
  const bool fromLauncher =
      fromWatcher || (sender != 0 && sender == launcherPid) || (signalNumber == SIGHUP && outputForwardedByLauncher);
  if (terminationRequested) {
    // mpirun follows a Ctrl-C with SIGTERM and, later, SIGKILL: the finishing run goes on until
    // then. A SIGTERM from elsewhere soon after the first is the same request (sent to the
    // process and its group); one that comes later says that the run is stuck or that the user
    // insists.
    const double waited = static_cast<double>(now.tv_sec - terminationTime.tv_sec) +
                          1e-9 * static_cast<double>(now.tv_nsec - terminationTime.tv_nsec);
    if (!fromLauncher && waited > kSameTerminationSeconds) {
      std::signal(signalNumber, SIG_DFL);
      std::raise(signalNumber);
    }
    return;
  }
  terminationTime = now;
  terminationRequested = 1;
  // mpirun, busy ending the job, reads the processes' output no more: a write to its full pipe
  // or terminal would block the run for good. Such output is dropped from now on instead (a
  // terminal of the user's own, or a file, is left as it is).
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat s {};
    if (::fstat(fd, &s) == 0 && (S_ISFIFO(s.st_mode) || (outputForwardedByLauncher && S_ISCHR(s.st_mode)))) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags != -1) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
  }
  static constexpr char kMessage[] = "\nterminate signal received: the run finishes with the current step...\n";
  static constexpr char kCtrlCMessage[] =
      "\nCtrl-C at mpirun's terminal: the run finishes with the current step (a second Ctrl-C makes mpirun kill "
      "it at once, without its end state)...\n";
  // Until every process has begun its steps, another one may still be in its set-up, which a
  // request ends at once and without output: then no process can finish the run.
  static constexpr char kEarlyMessage[] =
      "\nterminate signal received before the first step: the run finishes with its first step if every process "
      "has completed its set-up; if one has not, the run ends without output...\n";
  static constexpr char kOverMessage[] = "\nterminate signal received as the run ends: it ends as it would have...\n";
  if (runOver) {
    WriteRaw(kOverMessage, sizeof kOverMessage - 1, STDERR_FILENO);
  } else if (!runUnderWay) {
    WriteRaw(kEarlyMessage, sizeof kEarlyMessage - 1, STDERR_FILENO);
  } else if (fromWatcher) {
    WriteRaw(kCtrlCMessage, sizeof kCtrlCMessage - 1, STDERR_FILENO);
  } else {
    WriteRaw(kMessage, sizeof kMessage - 1, STDERR_FILENO);
  }
}

extern "C" void SetupInterruptHandler(int signalNumber) {
  (void)signalNumber;
  setupInterrupted = 1;
}

void ArmSetupInterruptHandlers() {
  inSetup = 1;
  runOver = 0;
  std::signal(SIGINT, SetupInterruptHandler);
  std::signal(SIGTERM, SetupInterruptHandler);
  if (startingLauncherPid != 0) std::signal(SIGHUP, SetupInterruptHandler);
}
bool SetupInterrupted() { return setupInterrupted != 0; }
void ClearSetupInterrupt() { setupInterrupted = 0; }

void ArmTerminationHandler() {
  // Started by mpirun: standard output and error are its forwarding channels.
  outputForwardedByLauncher = std::getenv("OMPI_COMM_WORLD_SIZE") != nullptr;
  launcherPid = outputForwardedByLauncher ? ::getppid() : 0;
  struct sigaction action {};
  action.sa_sigaction = TerminationSignalHandler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  if (outputForwardedByLauncher) ::sigaction(SIGHUP, &action, nullptr);
}
void DisarmTerminationHandler() {
  std::signal(SIGTERM, SIG_DFL);
  if (outputForwardedByLauncher) std::signal(SIGHUP, SIG_DFL);
}
bool TerminationRequested() { return terminationRequested != 0; }
void SetRunUnderWay(bool underWay) {
  runUnderWay = underWay ? 1 : 0;
  if (underWay) runOver = 0;
}
void LeaveRun() {
  runUnderWay = 0;
  runOver = 1;
}
void ClearTerminationRequest() { terminationRequested = 0; }

bool LauncherGone() {
  if (startingLauncherPid == 0) return false;
  if (!launcherGoneSeen && !launcherLost && ::getppid() == startingLauncherPid) return false;
  if (!launcherGoneSeen) {
    launcherGoneSeen = true;
    // Nobody reads the launcher's channels any more: a write to them must neither block nor
    // end the process that is writing its last rows.
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      struct stat s {};
      if (::fstat(fd, &s) == 0 && (S_ISFIFO(s.st_mode) || S_ISSOCK(s.st_mode) || S_ISCHR(s.st_mode))) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags != -1) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      }
    }
  }
  return true;
}

void HoldOffMpiEndOnLostLauncher() {
  launcherLost = true;
  if (int* delay = mpiAbortDelay) *delay = kLostLauncherGraceSeconds;
}

void EndOnMpiAbortAtOnce() {
  if (int* delay = mpiAbortDelay) *delay = 0;
}

void UseMpiAbortDelay(int* delay) {
  mpiAbortDelay = delay;
  // Lost before MPI started: the grace applies from now on.
  if (launcherLost) HoldOffMpiEndOnLostLauncher();
}

void StartLauncherInterruptWatcher() {
  if (std::getenv("OMPI_COMM_WORLD_SIZE") == nullptr) return;
  if (startingLauncherPid == 0) {
    startingLauncherPid = ::getppid();
    // The launcher reads this process's output through pipes: when it is killed, a write to
    // them must fail, not end the process before it has written its tables (LauncherGone).
    std::signal(SIGPIPE, SIG_IGN);
    // The step may be long, and the library's end comes a second after the loss: the loss is
    // watched for beside the run, not only at the steps.
    std::thread([] {
      while (::getppid() == startingLauncherPid) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      HoldOffMpiEndOnLostLauncher();
    }).detach();
  }
  if (watcherPid != 0) return;
  const pid_t self = ::getpid();
  const pid_t group = ::getpgid(::getppid());
  if (group <= 0 || group == ::getpgrp()) return;
  const pid_t child = ::fork();
  if (child != 0) {
    if (child > 0) watcherPid = child;
    return;
  }
  // The watcher: only system calls from here on. It dies with this process, holds none of its
  // files (mpirun waits for the end of the output channels) and sits in no folder of the run.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != self) ::_exit(0);
  const int null = ::open("/dev/null", O_RDWR);
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    if (null >= 0) ::dup2(null, fd);
  const long open = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (open > 0 && open < 65536 ? open : 65536); ++fd) ::close(fd);
  [[maybe_unused]] const int moved = ::chdir("/");
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGINT);
  ::sigprocmask(SIG_BLOCK, &wanted, nullptr);
  for (const int s : {SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, SIG_DFL);
  if (::setpgid(0, group) != 0) ::_exit(0);
  for (;;) {
    int number = 0;
    if (::sigwait(&wanted, &number) == 0 && ::kill(self, SIGTERM) != 0) ::_exit(0);
  }
}

void ArmCtrlCHandler() { std::signal(SIGINT, inSetup ? SetupInterruptHandler : CtrlCSignalHandler); }
void DisarmCtrlCHandler() { std::signal(SIGINT, inSetup ? SetupInterruptHandler : SIG_DFL); }

void InstallRunSignalHandlers() {
  inSetup = 0;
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

// In the set-up the handler only records a Ctrl-C, which cuts no file work short: it stays, so
// that a Ctrl-C during file work is not lost.
SigintIgnoredScope::SigintIgnoredScope(bool rearmIn) : rearm(rearmIn) {
  if (!inSetup) std::signal(SIGINT, SIG_IGN);
}

SigintIgnoredScope::~SigintIgnoredScope() {
  if (rearm) {
    ArmCtrlCHandler();
  } else {
    DisarmCtrlCHandler();
  }
}

}  // namespace kalmo

#include "app/kalmo_main.h"

#include <mpi.h>
#include <omp.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/collective_failure.h"
#include "app/modell_application.h"
#include "app/output_folder_lock.h"
#include "app/process_placement.h"
#include "app/special_output_file.h"
#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
#include "framework/failure_relay.h"
#include "framework/open_mpi_abort_delay.h"
#include "framework/signal_control.h"
#include "framework/zonalstatistic.h"

namespace kalmo {

namespace {

bool IsDumpOption(std::string_view arg) {
  return arg.find("-dumpmode") != std::string_view::npos || arg.find("-closeAfterDump") != std::string_view::npos ||
         arg.find("-repairAfterDump") != std::string_view::npos;
}

void WriteBanner(DiagnosticsLog& log) {
  log << std::string(76, '-').c_str() << "[end-entry]";
  log << "Kalmo-ZUX (MPI) "
      << "[end-entry]";
  log << "64-bit Version on Linux "
      << "[end-entry]";
  log << "Version: " << KALMO_VERSION << "[end-entry]";
  log << "Grid-based Hydrological Simulation Model\n"
         "distributed water balance of river basins, cell by cell and sub-basin by sub-basin\n"
      << std::string(75, '-').c_str() << "[end-entry]";
  log.Console().flush();
}

void WriteInstanceReport(DiagnosticsLog& log) {
  if (log.Rank() == 0) {
    log << "\n this is the MPI-Version of Kalmo, here is instance " << 1 << " of " << log.ProcessCount()
        << "[end-entry]";
  } else {
    std::printf("\n this is the MPI-Version of Kalmo, here is instance %d of %d\n", log.Rank() + 1, log.ProcessCount());
  }
#pragma omp parallel
  {
    std::printf("This is OpenMP thread %d\n", omp_get_thread_num());
#pragma omp barrier
    if (omp_get_thread_num() == 0) {
      std::printf("*** There are %d OpenMP threads total for MPI process %d\n", omp_get_num_threads(), log.Rank());
    }
  }
  std::fflush(nullptr);
  std::cout.flush();
  log.Console().flush();
}

[[noreturn]] void Usage(DiagnosticsLog& log) {
  log << "FATAL: \nusage: kalmovz[o]<32|64>|zarereru64 <1-st cntrl-file> [<2-nd cntrl-file> ... [n-th cntrl-file]] "
         "[-diagfile:<diagnostics_file> [-diaglevel:<FATAL|ERROR|WARNING|INFO|DEBUG>]] [-dumpmode "
         "[-closeAfterDump|-repairAfterDump]]\n"
      << "[end-entry]";
  log << "INFO: \n-dumpmode: if soil moisture or soil temperatures or hydraulic head (all in Richards approach only) "
         "leave the expected range, a dumpfile is written containing the actual internal registers (can be used for "
         "debugging) "
      << "\n-closeAfterDump: Kalmo stops the program execution immediately (usefull to prevent the hard disk from "
         "being filled up with dumpfiles)"
      << "\n-repairAfterDump: let Kalmo try to repair the unexpected results, e.g. a soil temperature that is higher "
         "or lower than that of both neighboring soil layers will be set to the maxumum/minimum of the neighboring "
         "layers etc. Although the error is repaired it may well happen that the hard disk is flooded with other dump "
         "files."
      << "[end-entry]";
  throw 2;
}

[[noreturn]] void AbortAll(std::unique_ptr<DiagnosticsLog>& log, std::unique_ptr<FailureRelay>& relay, int code) {
  const int rank = log->Rank();
  if (rank != 0) {
    // Rank 0 holds the diagnostics: when every process fails at once, let it report and
    // abort first rather than be killed mid-message by another rank's abort. Otherwise it
    // is waiting for this process: it gets this process's FATAL entries for its file.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    relay->Report(code);
  }
  relay.reset();
  log.reset();
  std::fflush(nullptr);
  // Without the launcher the abort reaches no other process: it only ends this one.
  if (LauncherGone()) EndOnMpiAbortAtOnce();
  // The whole code stands in Open MPI's abort message; the status keeps its low byte.
  MPI_Abort(MPI_COMM_WORLD, ExitStatusOfCode(code) == (code & 0xff) ? code : ExitStatusOfCode(code));
  std::_Exit(ExitStatusOfCode(code));  // MPI_Abort does not return; this only satisfies [[noreturn]]
}

constexpr const char* kSetupInterruptedText =
    "Ctrl-C or terminate signal during the set-up: the run ends before its first step, without output";
// mpirun killed while its processes set the run up: nobody waits for the run any more, and a
// run begun now would be one step long with an end state nobody asked for.
constexpr const char* kLauncherGoneInSetupText =
    "the launcher of the run (mpirun) is gone during the set-up: the run ends before its first step, without output";

// A Ctrl-C or SIGTERM during the set-up ends the program at once: the set-up may wait long (a
// large grid, a file that does not come) and holds nothing worth saving, and mpirun kills its
// processes a second after its SIGTERM. Rank 0 closes its log first.
[[noreturn]] void EndInSetup(DiagnosticsLog& log, const char* text = kSetupInterruptedText) {
  RemoveTemporaryOutputs();
  // The folder is free again at once, not only once the lock dies with the process.
  OutputFolderLock::ReleaseHeldLock();
  log.CloseWithWarning(text);
  std::fflush(nullptr);
  std::_Exit(ModellApplication::kStopWithoutSavingStatus);
}

// Watches for a set-up interrupt while the main thread sets a run up, until the main thread
// takes the decision over (TakeOver): from then on only the main thread ends the set-up.
class SetupInterruptWatch {
 public:
  explicit SetupInterruptWatch(DiagnosticsLog& log) : log(log), watcher([this] { Watch(); }) {}
  ~SetupInterruptWatch() {
    done = true;
    watcher.join();
  }
  SetupInterruptWatch(const SetupInterruptWatch&) = delete;
  SetupInterruptWatch& operator=(const SetupInterruptWatch&) = delete;

  // Returns once the watcher can no longer end the program; when it is ending it already, never.
  void TakeOver() {
    int expected = kWatching;
    if (phase.compare_exchange_strong(expected, kTakenOver)) return;
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }

 private:
  static constexpr int kWatching = 0, kTakenOver = 1, kEnding = 2;
  void Watch() {
    while (!done) {
      if (SetupInterrupted()) {
        int expected = kWatching;
        if (phase.compare_exchange_strong(expected, kEnding)) EndInSetup(log);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  DiagnosticsLog& log;
  std::atomic<bool> done{false};
  std::atomic<int> phase{kWatching};
  std::thread watcher;
};

// Code for a set-up file that cannot take its name.
constexpr int kCommitFailureCode = 15;

// Code for an unexpected C++ exception (out of memory, a library failure) at the top.
constexpr int kUnexpectedExceptionCode = 103;

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine cl;
  cl.noArguments = argc <= 1;
  int diagFileArg = -1;
  int diagLevelArg = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, 10) == "-diagfile:") {
      cl.diagFile = std::string(arg.substr(10));
      diagFileArg = i;
    } else if (arg.substr(0, 11) == "-diaglevel:") {
      const std::string word(arg.substr(11));
      cl.diagLevel = DiagLevelFromWord(word);
      // A misspelt level still logs everything; it is told, so that it is not taken for the level asked for.
      std::string upper = word;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      const bool known =
          upper == "FATAL" || upper == "ERROR" || upper == "WARNING" || upper == "INFO" || upper == "DEBUG";
      cl.unknownDiagLevel = known ? std::string() : word;
      diagLevelArg = i;
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (i == diagFileArg || i == diagLevelArg || IsDumpOption(argv[i])) continue;
    const std::string_view arg = argv[i];
    // An earlier repeat of a diagnostics option is an option too, never a control file.
    if (arg.substr(0, 10) == "-diagfile:" || arg.substr(0, 11) == "-diaglevel:") continue;
    cl.controlFileArgs.push_back(i);
  }
  return cl;
}

int ExitStatusOfCode(int code) {
  const int status = code & 0xff;
  return status != 0 ? status : 1;
}

void KeepOutputOnPeerFailure(DiagnosticsLog& log) {
  // A set-up that failed on another process leaves the output folder as it was: rank 0's
  // staged files go, and nothing it completes afterwards takes its name.
  RemoveTemporaryOutputs();
  {
    const DiagnosticsLog::QuietScope quiet(log);
    zonalstatistic::FlushLiveTables();
    SpecialOutputFile::FlushLiveFiles();
  }
  OutputFolderLock::ReleaseHeldLock();
}

int KalmoMain(int argc, char** argv) {
  // Before MPI starts threads: a Ctrl-C at mpirun's terminal reaches the run at once.
  StartLauncherInterruptWatcher();
  ArmSetupInterruptHandlers();
  PreferYieldingMpi();
  // Several threads call MPI: rank 0 listens for the failures of other processes beside the
  // model's work (FailureRelay).
  int threadLevel = MPI_THREAD_SINGLE;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &threadLevel);
  UseMpiAbortDelay(FindOpenMpiAbortDelay());
  MPI_Barrier(MPI_COMM_WORLD);
  const CommandLine cl = ParseCommandLine(argc, argv);
  const ThreadPlacement placement = PlaceThreads();

  std::unique_ptr<DiagnosticsLog> log;
  try {
    // The file waits until the run holds its output folder (ModellApplication::init): a run
    // refused there must not truncate the log of the run that holds it.
    log = std::make_unique<DiagnosticsLog>(cl.diagFile, cl.diagLevel, true);
  } catch (int code) {
    DiscardStagedOutputs();
    std::fflush(nullptr);
    MPI_Abort(MPI_COMM_WORLD, code);
    return code;
  }
  CurrentApplication = nullptr;
  auto relay = std::make_unique<FailureRelay>(*log, threadLevel >= MPI_THREAD_MULTIPLE);
  // Rank 0 mostly waits for the failed process in a collective operation, its tables whole:
  // their rows are the run's record up to the failure.
  relay->SetOnPeerFailure([&log] { KeepOutputOnPeerFailure(*log); });

  int exitCode = 0;
  bool terminated = false;
  // Outside the try block: on a fatal end the run is abandoned, not destroyed, so that no
  // model writes buffered output (or waits for the other processes) while the program aborts.
  std::unique_ptr<ModellApplication> app;
  try {
    WriteBanner(*log);
    WriteInstanceReport(*log);
    const std::string warning = OversubscriptionWarning(placement);
    if (!warning.empty()) *log << warning.c_str() << "[end-entry]";
    if (!cl.unknownDiagLevel.empty()) {
      LogEntry(*log, "WARNING: ", "-diaglevel:", cl.unknownDiagLevel,
               " names no level (FATAL, ERROR, WARNING, INFO or DEBUG); the diagnostics are written at level DEBUG");
    }
    if (cl.noArguments) Usage(*log);
    for (const int argIndex : cl.controlFileArgs) {
      ArmSetupInterruptHandlers();
      {
        SetupInterruptWatch watch(*log);
        // A run that fails in its set-up leaves the output folder as it was: what the set-up
        // writes appears under its names only once the set-up has completed.
        BeginStagedOutputs();
        app = std::make_unique<ModellApplication>(log.get(), argc, argv, argIndex);
        // Only once every process has completed its set-up: one that fails alone (a fault in
        // the cells of its band) never meets the others here.
        MPI_Barrier(MPI_COMM_WORLD);
        // Ending the set-up and committing its files are one decision, taken by every process
        // together: a request that came before the run's handlers took over ends the run without
        // output on every process, and nothing is committed; one that comes later finishes the
        // run with its first step, its files committed. A commit followed by an end without
        // output would leave the last run's tables as bare headers.
        watch.TakeOver();
        CurrentApplication = app.get();
        SetCommandStateTarget(&app->interruptRequest);
        InstallRunSignalHandlers();
        ArmTerminationHandler();
        int interrupted = SetupInterrupted() ? 1 : LauncherGone() ? 2 : 0;
        MPI_Allreduce(MPI_IN_PLACE, &interrupted, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
        if (interrupted == 1) EndInSetup(*log);
        if (interrupted == 2) EndInSetup(*log, kLauncherGoneInSetupText);
        // A file one process cannot commit stops every process before any of them moves or
        // commits a file: else the others would take the folder and begin the run.
        const std::vector<std::string> blocked = StagedOutputsBlockedByFolders();
        ThrowFirstFailure(
            *log, blocked.empty() ? 0 : kCommitFailureCode,
            blocked.empty() ? std::string()
                            : "error moving the set-up's output file into place: " + blocked.front() + " is a folder");
        // Before any process renames its files into place: a file of the earlier run that
        // moved after that would take this run's file with it.
        app->MoveEarlierRunAside();
        MPI_Barrier(MPI_COMM_WORLD);
        const std::vector<std::string> failed = CommitStagedOutputs();
        if (!failed.empty()) {
          Fatal(*log, kCommitFailureCode, "error moving the set-up's output file into place: ", failed.front());
        }
        log->SetupCompleted();
      }
      exitCode = app->run();
      app->ClearMemory();
      LeaveRun();
      // A terminate signal that came with the last step or the teardown, on any process: no
      // further control file is run. Decided together, as the end below differs with it.
      int lateRequest = TerminationRequested() ? 1 : 0;
      MPI_Allreduce(MPI_IN_PLACE, &lateRequest, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
      terminated = app->terminatedBySignal || lateRequest != 0;
      SetCommandStateTarget(nullptr);
      CurrentApplication = nullptr;
      app.reset();
      // Asked to terminate: the remaining control files are not run.
      if (terminated) break;
    }
  } catch (int code) {
    RemoveTemporaryOutputs();
    SetCommandStateTarget(nullptr);
    CurrentApplication = nullptr;
    // The rows of the steps done so far are the run's record: a fault found in month 11 of a
    // year's run keeps the ten months before it.
    if (app) app->FlushTablesAfterFailure();
    if (app) app->ReleaseOutputFolder();
    static_cast<void>(app.release());
    *log << "FATAL: Exception " << code << " caught at top level!"
         << "[end-entry]";
    *log << "FATAL: Program aborted with exit code " << code << "[end-entry]";
    AbortAll(log, relay, code);
  } catch (const StopWithoutSavingRequest&) {
    RemoveTemporaryOutputs();
    // Ctrl-C answer 2 or StopWithoutSaving: the log is closed and the process ends at once,
    // without writing buffers and without MPI shutdown.
    SetCommandStateTarget(nullptr);
    CurrentApplication = nullptr;
    if (app) app->ReleaseOutputFolder();
    static_cast<void>(app.release());
    relay.reset();
    log.reset();
    std::cout.flush();
    std::fflush(stdout);
    std::_Exit(ModellApplication::kStopWithoutSavingStatus);
  } catch (const std::exception& e) {
    RemoveTemporaryOutputs();
    SetCommandStateTarget(nullptr);
    CurrentApplication = nullptr;
    if (app) app->FlushTablesAfterFailure();
    if (app) app->ReleaseOutputFolder();
    static_cast<void>(app.release());
    *log << "FATAL: Exception '" << std::string(e.what()) << "' caught at top level!"
         << "[end-entry]";
    *log << "FATAL: Program aborted with exit code " << kUnexpectedExceptionCode << "[end-entry]";
    AbortAll(log, relay, kUnexpectedExceptionCode);
  }

  *log << "exitcode " << exitCode << "[end-entry]";
  *log << "o.k.\n\nthe end."
       << "[end-entry]";
  relay.reset();
  if (terminated) {
    // mpirun, ending the job after a Ctrl-C or its SIGTERM, kills the processes a moment later
    // and takes part in no MPI shutdown: close the log and end without it, once every process
    // has written its files.
    MPI_Barrier(MPI_COMM_WORLD);
    log.reset();
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(exitCode);
  }
  // The log is complete before the MPI shutdown: mpirun, ending the job after a Ctrl-C that
  // came while the run was deleting its models, may kill the process inside it.
  log.reset();
  // Without the launcher the shutdown would wait for it until the MPI library ends the process.
  if (LauncherGone()) {
    std::fflush(nullptr);
    std::_Exit(exitCode);
  }
  MPI_Finalize();
  return exitCode;
}

}  // namespace kalmo

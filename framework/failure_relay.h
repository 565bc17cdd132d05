#pragma once
// The failure of a process other than rank 0 reaches rank 0's diagnostics file. When another
// process fails, rank 0 is mostly waiting in a collective operation that the failed process
// will never join, so a thread of rank 0 listens for failure reports beside the model's work.
// That needs MPI initialised with MPI_THREAD_MULTIPLE; without it the reports stay on the
// failing processes' standard error.

#include <mpi.h>

#include <atomic>
#include <functional>
#include <thread>

namespace kalmo {

class DiagnosticsLog;

class FailureRelay {
 public:
  // Collective. `threadsAllowed`: MPI was initialised with MPI_THREAD_MULTIPLE. Rank 0 starts
  // its listener when there are several processes.
  FailureRelay(DiagnosticsLog& log, bool threadsAllowed);
  ~FailureRelay();
  FailureRelay(const FailureRelay&) = delete;
  FailureRelay& operator=(const FailureRelay&) = delete;

  // Rank 0: ends the listener (at most one polling interval later). Not collective.
  void Stop();
  // A process other than rank 0 that is about to end the program with `code`: hands its
  // FATAL entries to rank 0 and waits, at most `patienceMilliseconds`, until rank 0 has
  // written them and closed its file. True when rank 0 confirmed.
  bool Report(int code, int patienceMilliseconds = 5000);
  // Rank 0: run by the listener when another process reports its failure, before rank 0's
  // file is closed (the program ends a moment later). Set before the runs start.
  void SetOnPeerFailure(std::function<void()> work) { onPeerFailure = std::move(work); }

 private:
  void Listen();

  DiagnosticsLog& log;
  bool active = false;  // reports are sent and received
  MPI_Comm comm = MPI_COMM_NULL;
  std::atomic<bool> stopping{false};
  std::thread listener;
  std::function<void()> onPeerFailure;
};

}  // namespace kalmo

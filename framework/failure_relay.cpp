#include "framework/failure_relay.h"

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diagnostics_log.h"

namespace kalmo {

namespace {

constexpr int kReportTag = 1;
constexpr int kReceiptTag = 2;
// Short enough for a failure to be written long before mpirun ends the job, long enough to
// cost nothing beside the model's work.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

}  // namespace

FailureRelay::FailureRelay(DiagnosticsLog& logIn, bool threadsAllowed) : log(logIn) {
  active = threadsAllowed && log.ProcessCount() > 1;
  if (!active) return;
  // A communicator of its own: a report can never be taken for a model message.
  MPI_Comm_dup(MPI_COMM_WORLD, &comm);
  if (log.Rank() == 0) listener = std::thread([this] { Listen(); });
}

FailureRelay::~FailureRelay() { Stop(); }

void FailureRelay::Stop() {
  stopping = true;
  if (listener.joinable()) listener.join();
}

void FailureRelay::Listen() {
  bool written = false;
  while (!stopping) {
    int waiting = 0;
    MPI_Status status;
    MPI_Iprobe(MPI_ANY_SOURCE, kReportTag, comm, &waiting, &status);
    if (!waiting) {
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    int length = 0;
    MPI_Get_count(&status, MPI_CHAR, &length);
    std::string message(static_cast<std::size_t>(length), '\0');
    MPI_Recv(message.data(), length, MPI_CHAR, status.MPI_SOURCE, kReportTag, comm, MPI_STATUS_IGNORE);
    // The code on the first line, then one FATAL text per line.
    std::istringstream in(message);
    int code = 0;
    in >> code;
    std::vector<std::string> texts;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) texts.push_back(line);
    }
    // The first failure ends the program; a second one is on its process's standard error.
    if (!written && onPeerFailure) onPeerFailure();
    if (!written) log.CloseWithFailureOf(status.MPI_SOURCE, code, texts);
    written = true;
    int receipt = 1;
    MPI_Send(&receipt, 1, MPI_INT, status.MPI_SOURCE, kReceiptTag, comm);
  }
}

bool FailureRelay::Report(int code, int patienceMilliseconds) {
  if (!active || log.Rank() == 0) return false;
  std::string message = std::to_string(code) + "\n";
  for (const std::string& text : log.TakeFatalTexts()) message += text + "\n";
  MPI_Request sent = MPI_REQUEST_NULL, received = MPI_REQUEST_NULL;
  int receipt = 0;
  MPI_Irecv(&receipt, 1, MPI_INT, 0, kReceiptTag, comm, &received);
  MPI_Isend(message.data(), static_cast<int>(message.size()), MPI_CHAR, 0, kReportTag, comm, &sent);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMilliseconds);
  while (std::chrono::steady_clock::now() < until) {
    int done = 0;
    MPI_Test(&received, &done, MPI_STATUS_IGNORE);
    if (done) {
      MPI_Wait(&sent, MPI_STATUS_IGNORE);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Rank 0 is gone or stuck: the program ends anyway, and the text is on standard error.
  return false;
}

}  // namespace kalmo

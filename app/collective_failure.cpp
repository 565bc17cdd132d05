#include "app/collective_failure.h"

#include <mpi.h>

#include <vector>

#include "framework/diagnostics_log.h"

namespace kalmo {

void RunOnRankZero(int rank, int size, const std::function<void()>& work) {
  if (size < 2) {
    work();
    return;
  }
  int code = 0;
  if (rank == 0) {
    try {
      work();
    } catch (int thrown) {
      // A code of 0 would read as success on the other processes.
      code = thrown != 0 ? thrown : 1;
    }
  }
  MPI_Bcast(&code, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if (code != 0) throw code;
}

void ThrowFirstFailure(DiagnosticsLog& log, int code, const std::string& message) {
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  std::vector<int> codes(static_cast<std::size_t>(size), 0);
  MPI_Allgather(&code, 1, MPI_INT, codes.data(), 1, MPI_INT, MPI_COMM_WORLD);
  int failing = -1;
  for (int p = 0; p < size && failing < 0; ++p) {
    if (codes[static_cast<std::size_t>(p)] != 0) failing = p;
  }
  if (failing < 0) return;
  std::string text = message;
  if (failing != 0) {
    // The log writes on rank 0 only: the failing process's entry travels there.
    if (rank == failing) {
      int length = static_cast<int>(text.size());
      MPI_Send(&length, 1, MPI_INT, 0, failing, MPI_COMM_WORLD);
      MPI_Send(text.data(), length, MPI_CHAR, 0, failing, MPI_COMM_WORLD);
    } else if (rank == 0) {
      int length = 0;
      MPI_Recv(&length, 1, MPI_INT, failing, failing, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      text.assign(static_cast<std::size_t>(length), '\0');
      MPI_Recv(text.data(), length, MPI_CHAR, failing, failing, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }
  }
  const int failingCode = codes[static_cast<std::size_t>(failing)];
  // Rank 0 logs the entry, the failing process repeats it on its standard error; the others
  // stop without a word of their own.
  if (rank == 0 || rank == failing) Fatal(log, failingCode, text);
  throw failingCode;
}

}  // namespace kalmo

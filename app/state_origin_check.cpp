// Before a warm start reads its storage files: each says the date of its state and the run that
// wrote it. A file without its date cannot be placed in time, and files of two runs (or of two
// dates of one run) would start the processes' parts of the grid from different states.

#include <mpi.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/collective_failure.h"
#include "app/modell_application.h"
#include "app/run_record.h"
#include "framework/diagnostics_log.h"

namespace kalmo {

namespace {

constexpr int kStorageContentCode = 71;

struct StateOrigin {
  bool dated = false;
  std::string date;  // the line after [state_date]
  bool recorded = false;
  RunIdentity run;
};

StateOrigin ReadStateOrigin(const std::string& path) {
  StateOrigin origin;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line == ModellApplication::kStateDateHeader) {
      origin.dated = static_cast<bool>(std::getline(in, line)) && !line.empty();
      origin.date = line;
    } else if (line == ModellApplication::kStateRunHeader) {
      std::vector<std::string> lines;
      while (std::getline(in, line) && !line.empty()) lines.push_back(line);
      origin.recorded = ParseRunIdentity(lines, origin.run);
    }
  }
  return origin;
}

}  // namespace

std::string ModellApplication::StateRunSection() const {
  return std::string(kStateRunHeader) + "\n" + RunIdentityLines(runIdentity) + "\n";
}

void ModellApplication::CheckStateOrigin(const std::string& path) {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const StateOrigin origin = ReadStateOrigin(path);
  ThrowFirstFailure(*log, origin.dated ? 0 : kStorageContentCode,
                    origin.dated ? std::string()
                                 : "the storage file " + path + " holds no " + kStateDateHeader +
                                       " section, which every state a run writes ends with: it is cut short or "
                                       "was changed by hand, and the warm start cannot tell which state it holds");
  // Every process's file must come from the state rank 0's comes from.
  std::string key = origin.date + "\n" + (origin.recorded ? RunIdentityLines(origin.run) : std::string());
  std::string first = key;
  int length = static_cast<int>(first.size());
  MPI_Bcast(&length, 1, MPI_INT, 0, MPI_COMM_WORLD);
  first.resize(static_cast<std::size_t>(length));
  MPI_Bcast(first.data(), length, MPI_CHAR, 0, MPI_COMM_WORLD);
  const bool same = key == first;
  ThrowFirstFailure(
      *log, same ? 0 : kStorageContentCode,
      same ? std::string()
           : "the storage file " + path + " holds another state than the storage file of process 0 (" +
                 path.substr(0, path.rfind('_') + 1) + "0): its state date \"" + origin.date + "\" and run (" +
                 (origin.recorded ? DescribeRun(origin.run) : std::string("not recorded")) + ") against \"" +
                 first.substr(0, first.find('\n')) + "\"; the storage files of a warm start all come from one state");
  if (rank == 0) {
    LogEntry(*log, "INFO: ", "the warm start goes on from the state of ", origin.date.substr(0, origin.date.find(" (")),
             " (hour, day, month, year) in ", path, ", written by ",
             origin.recorded ? DescribeRun(origin.run) : std::string("a run that did not record itself"));
  }
}

}  // namespace kalmo

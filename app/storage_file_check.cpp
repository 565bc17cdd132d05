// Before a warm start reads the storage files: one file per process, written by a run with the
// same number of processes. A file holds the state of its process's part of the grid, so files
// of another process count cannot be read at all, or would be read as wrong state. Each file
// records the number of processes that wrote the set; files of older runs, which do not, are
// judged by how many of them there are.

#include <mpi.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/collective_failure.h"
#include "app/modell_application.h"
#include "framework/diagnostics_log.h"
#include "soil/unsatzon_model.h"

namespace kalmo {

namespace {

// Storage-file error: cannot be opened.
constexpr int kStorageFileCode = 64;

// The storage file's sections hold no date: the date of the state goes in a section of its
// own after them, which the readers of the other sections pass over; so does the number of
// processes that wrote the set of files.
constexpr const char* kStateProcessesHeader = "[state_processes]";

// The number of processes of the run that wrote the storage file at `path`; 0 when the file
// does not say (a file of an older run).
long long WritingProcesses(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line) && line != kStateProcessesHeader) {
  }
  long long count = 0;
  if (!in || !std::getline(in, line) || !(std::istringstream(line) >> count) || count < 1) return 0;
  return count;
}

bool Readable(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// The number of files <base>_0, <base>_1, ... that exist one after the other.
int ConsecutiveFiles(const std::string& base) {
  int n = 0;
  while (n < 100000 && Readable(base + "_" + std::to_string(n))) ++n;
  return n;
}

}  // namespace

void ModellApplication::CheckStorageFilesFitProcesses() {
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const std::string path = soilModel->StorageFilePath(false);
  std::string suffix = std::to_string(rank);
  suffix.insert(suffix.begin(), '_');
  const std::string base = path.ends_with(suffix) ? path.substr(0, path.size() - suffix.size()) : path;

  int found = Readable(path) ? 1 : 0;
  std::vector<int> all(static_cast<std::size_t>(size), 0);
  MPI_Allgather(&found, 1, MPI_INT, all.data(), 1, MPI_INT, MPI_COMM_WORLD);
  int present = 0;
  for (const int f : all) present += f;

  if (present == size) {
    // A file beyond the last process: a run of more processes wrote the set, and this run
    // would go on from the state of only part of the grid. A file left over from an older run
    // looks the same; it has to go before a run of fewer processes may start here.
    const std::string next = base + "_" + std::to_string(size);
    int code = 0;
    std::string message;
    if (rank == 0 && Readable(next)) {
      code = kStorageFileCode;
      const int written = ConsecutiveFiles(base);
      message = "the storage files do not fit the number of processes: " + base + "_0 to " + base + "_" +
                std::to_string(written - 1) + " exist, written by a run of " + std::to_string(written) +
                " processes, and this run of " + std::to_string(size) + (size == 1 ? " process" : " processes") +
                " would read only " + base + "_0" + (size == 1 ? "" : " to " + base + "_" + std::to_string(size - 1)) +
                ". A warm start must use the number of processes of the run that wrote its storage files "
                "(remove the files from " +
                next + " on only if they are an older run's and the others were written by a run of " +
                std::to_string(size) + (size == 1 ? " process" : " processes") + ")";
    }
    ThrowFirstFailure(*log, code, message);
    // Each file says how many processes wrote the set: whatever files lie beside it, a file of
    // another process count holds another share of the grid and would start the run wrong.
    const long long writers = WritingProcesses(path);
    if (writers > 0 && writers != size) {
      const std::string processes = std::to_string(writers) + (writers == 1 ? " process" : " processes");
      code = kStorageFileCode;
      message = "the storage file " + path + " was written by a run of " + processes + ", and this run has " +
                std::to_string(size) + ": each storage file holds the state of its process's share of the grid, " +
                "so this state can only be continued by a run of " + processes + " reading all of " + base + "_0" +
                (writers == 1 ? "" : " to " + base + "_" + std::to_string(writers - 1));
    }
    ThrowFirstFailure(*log, code, message);
    CheckStateOrigin(path);
    if (rank == 0) WarnAboutStateDate(path);
    return;
  }
  // No file at all: every process reports its missing file as it tries to read it.
  if (present == 0) return;

  int code = 0;
  std::string message;
  // A file missing below one that is present was lost from a complete set: the process count
  // is not the fault, the missing file is.
  int lastPresent = -1;
  for (int p = 0; p < size; ++p) {
    if (all[static_cast<std::size_t>(p)]) lastPresent = p;
  }
  if (!found && rank < lastPresent) {
    code = kStorageFileCode;
    std::string others;
    for (int p = 0; p < size; ++p) {
      if (!all[static_cast<std::size_t>(p)]) continue;
      others += (others.empty() ? "" : ", ") + base + "_" + std::to_string(p);
    }
    message = "the storage file " + path + " (the storage file of process " + std::to_string(rank) +
              ") is missing, while " + std::to_string(present) + " of the " + std::to_string(size) +
              " storage files of this run exist (" + others +
              "): the warm start needs every storage file of the run that wrote them";
  } else if (!found) {
    code = kStorageFileCode;
    const int written = ConsecutiveFiles(base);
    message = "the storage files do not fit the number of processes: " + path + " (the storage file of process " +
              std::to_string(rank) + ") is missing, while " + std::to_string(present) + " of the " +
              std::to_string(size) + " storage files of this run exist";
    if (written > 0) {
      // The files alone cannot tell a run of fewer processes from a lost last file: say both.
      message += " (" + base + "_0 to " + base + "_" + std::to_string(written - 1) + "): either a run of " +
                 std::to_string(written) + (written == 1 ? " process" : " processes") +
                 " wrote them, and a warm start must use the number of processes of the run that wrote its storage "
                 "files (this run has " +
                 std::to_string(size) + "), or " + path + " was lost and must be copied from the run that wrote it";
    }
  }
  ThrowFirstFailure(*log, code, message);
}

// The storage file's sections hold no date: the date of the state, and the run that wrote it,
// go in sections of their own after them, which the readers of the other sections pass over.

void ModellApplication::AppendStateDate() {
  const StepDate& d = previousStepDate;
  if (d.year < 0) return;  // no step was made
  const std::string path = soilModel->StorageFilePath(true);
  std::FILE* file = std::fopen(path.c_str(), "a");
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  int error = file ? 0 : errno;
  const bool written =
      file &&
      std::fprintf(file, "%s\n%lld %lld %lld %lld (hour, day, month, year of the state)\n\n", kStateDateHeader,
                   static_cast<long long>(d.hour), static_cast<long long>(d.day), static_cast<long long>(d.month),
                   static_cast<long long>(d.year)) > 0 &&
      std::fprintf(file, "%s\n%d (processes of the run that wrote the state)\n\n", kStateProcessesHeader, size) > 0 &&
      std::fprintf(file, "%s", StateRunSection().c_str()) > 0;
  if (file && !written) error = errno;
  errno = 0;
  if (file && std::fclose(file) != 0 && error == 0) error = errno;
  if (!file || error != 0 || !written) {
    // The system's reason (a full disk) says what to mend.
    Fatal(*log, kStorageFileCode, "error opening storage content file ", path,
          " for writing: ", std::strerror(error != 0 ? error : EIO));
  }
}

void ModellApplication::WarnAboutStateDate(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line) && line.rfind(kStateDateHeader, 0) != 0) {
  }
  StepDate state;
  if (!in || !std::getline(in, line) ||
      !(std::istringstream(line) >> state.hour >> state.day >> state.month >> state.year)) {
    return;  // a file of an older run: its date is not known
  }
  const StepDate start{settings.startHour, settings.startDay, settings.startMonth, settings.startYear};
  const std::int64_t hours = HoursSinceEpoch(start) - HoursSinceEpoch(state);
  // The run goes on one step after the state's last step.
  const std::int64_t stepHours = std::max(1, ModelStepMinutes() / 60);
  if (hours == stepHours) return;
  LogEntry(*log, "WARNING: ", "the warm start reads the state of ", state.hour, " h ", state.day, ".", state.month,
           ".", state.year, " (", path, "), but the run starts at ", start.hour, " h ", start.day, ".", start.month,
           ".", start.year, ", not one step (", stepHours, " h) after it: the state is that of another date");
}

}  // namespace kalmo

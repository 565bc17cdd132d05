#include "app/output_folder_lock.h"

#include <fcntl.h>
#include <mpi.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#include "app/collective_failure.h"
#include "app/run_record.h"
#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"

namespace kalmo {

namespace {

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "unknown host";
  return name;
}

std::string Absolute(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[1024];
  if (lseek(fd, 0, SEEK_SET) < 0) return text;
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// The holder's lines on one line, for the message.
std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ';';
  }
  for (std::size_t at = text.find(';'); at != std::string::npos; at = text.find(';', at + 2)) text.insert(at + 1, " ");
  return text.empty() ? "a run that has not yet written its name" : text;
}

// Opens the lock file and locks it; -1 with `holder` filled when another process holds it,
// -1 with `reason` filled when the lock cannot be taken at all (no file can be made or opened
// there, the name is a directory, the file system refuses the lock).
int OpenLocked(const std::string& path, std::string& holder, std::string& reason) {
  holder.clear();
  reason.clear();
  // A holder may remove the file between our open and our lock: then the lock is on a file
  // that is gone, and the open is tried again on the new one.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Never through a link: the run would write its text into, and later remove, whatever the
    // link points at.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      const int error = errno;
      struct stat named {};
      reason = error == ELOOP && lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode)
                   ? "it is a symbolic link, and the lock is never taken through one"
                   : std::strerror(error);
      return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK) {
        // The holder writes its name just after taking the lock.
        for (int wait = 0; wait < 50 && holder.empty(); ++wait) {
          holder = ReadAll(fd);
          if (holder.empty()) usleep(10000);
        }
        holder = OneLine(holder);
      } else {
        reason = std::strerror(error);
      }
      close(fd);
      return -1;
    }
    struct stat opened {}, named {};
    if (fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino) {
      return fd;
    }
    close(fd);
  }
  reason = "the file was replaced by another process at each of 20 attempts";
  return -1;
}

}  // namespace

std::string OutputFolderLockPath(const std::string* outputDirectory) {
  std::string path = OutputFolderLock::kFileName;
  if (outputDirectory && !outputDirectory->empty()) path = *outputDirectory + path;
  return path;
}

std::unique_ptr<OutputFolderLock> OutputFolderLock::Take(DiagnosticsLog& log, const std::string* outputDirectory,
                                                         const std::string& controlFileName) {
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const std::string path = OutputFolderLockPath(outputDirectory);
  int fd = -1;
  RunOnRankZero(rank, size, [&] {
    std::string holder, reason;
    fd = OpenLocked(path, holder, reason);
    if (fd < 0 && !holder.empty()) {
      const std::string folder = outputDirectory && !outputDirectory->empty() ? *outputDirectory : std::string("./");
      log.WithholdFileInside(folder);
      Fatal(log, kOutputFolderInUseCode, "the output folder ", Absolute(folder), " is in use by another run (", holder,
            "; lock file ", Absolute(path),
            "). Two runs writing into one folder would mix their tables: wait until that run has ended, "
            "or give this run another DefaultOutputDirectory.");
    }
    if (fd < 0) {
      // Without the lock a second run could write into this folder beside this one and mix
      // their tables row by row.
      Fatal(log, kOutputFolderInUseCode, "cannot take the lock file ", Absolute(path),
            " of the output folder: ", reason,
            ". Without it a second run could write into the folder beside this one; remove what stands "
            "under that name, or give this run another DefaultOutputDirectory.");
    }
    const std::time_t now = std::time(nullptr);
    char date[32] = {};
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", std::localtime(&now));
    const std::string text = "host " + HostName() + "\npid " + std::to_string(getpid()) + "\ncontrol file " +
                             Absolute(controlFileName) + "\nstarted " + date + "\n";
    // A file left by a killed run holds its text: this run's replaces it.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      // The lock holds without its text; the refused run then names no holder.
    }
    // Temporary files of an earlier run whose process was killed before it could remove them:
    // no run writes here but this one, which has written nothing yet.
    const std::string folder = outputDirectory && !outputDirectory->empty() ? *outputDirectory : std::string("./");
    for (const std::string& name : RemoveStaleTemporaryOutputs(folder)) {
      LogEntry(log, "WARNING: ", "removed the temporary file ", name,
               " that an earlier run left behind (its process ended before it could complete the file)");
    }
  });
  return std::unique_ptr<OutputFolderLock>(new OutputFolderLock(path, fd));
}

namespace {

// The lock this process holds, for ReleaseHeldLock; guarded by heldMutex.
std::mutex heldMutex;
OutputFolderLock* held = nullptr;

}  // namespace

OutputFolderLock::OutputFolderLock(std::string pathIn, int fdIn) : path(std::move(pathIn)), fd(fdIn) {
  const std::lock_guard<std::mutex> lock(heldMutex);
  if (fd >= 0) held = this;
}

void OutputFolderLock::ReleaseHeldLock() noexcept {
  const std::lock_guard<std::mutex> lock(heldMutex);
  if (held) held->ReleaseLocked();
}

void OutputFolderLock::Release() {
  const std::lock_guard<std::mutex> lock(heldMutex);
  ReleaseLocked();
}

void OutputFolderLock::ReleaseLocked() {
  if (held == this) held = nullptr;
  if (fd < 0) return;
  if (!recordPath.empty()) AppendRunEnd(recordPath);
  // Removed while still locked, so that no other run takes the lock of a file about to go.
  unlink(path.c_str());
  close(fd);
  fd = -1;
}

OutputFolderLock::~OutputFolderLock() { Release(); }

namespace {

bool SameFolder(const std::filesystem::path& a, const std::string& b) {
  std::error_code error;
  const std::filesystem::path other = std::filesystem::weakly_canonical(b.empty() ? "." : b, error);
  return !error && other == a;
}

std::int64_t Nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// "state_YYYYMMDD.HHH" and what a run killed while writing one left ("....part").
bool IsStateFolderName(const std::string& name) {
  std::string rest = name;
  if (rest.ends_with(".part")) rest.resize(rest.size() - 5);
  if (rest.size() != 18 || rest.rfind("state_", 0) != 0 || rest[14] != '.') return false;
  for (std::size_t i = 6; i < rest.size(); ++i) {
    if (i != 14 && (rest[i] < '0' || rest[i] > '9')) return false;
  }
  return true;
}

bool Inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
  const std::string f = file.string(), d = folder.string() + "/";
  return f.rfind(d, 0) == 0;
}

// The names for a log entry; a long list ends with the count of the rest.
std::string NameList(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 100;
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) text += (i ? ", " : "") + names[i];
  if (names.size() > kShown) text += " and " + std::to_string(names.size() - kShown) + " more";
  return text;
}

}  // namespace

void OutputFolderLock::MoveEarlierRunAside(DiagnosticsLog& log, const RunIdentity& run,
                                           const std::vector<std::string>& inputFolders,
                                           const std::vector<std::string>& inputFiles,
                                           const std::vector<std::string>& keep,
                                           const std::vector<std::string>& writtenAfterEnd) const {
  namespace fs = std::filesystem;
  if (fd < 0) return;
  std::error_code error;
  const fs::path folder = fs::weakly_canonical(fs::absolute(path, error).parent_path(), error);
  if (error) return;
  // Everything this run writes comes after its lock, whose text it wrote on taking it.
  struct stat lockStat {};
  if (fstat(fd, &lockStat) != 0) return;
  const std::int64_t lockTime = Nanoseconds(lockStat.st_mtim);

  bool readsHere = false;
  for (const std::string& input : inputFolders) {
    if (SameFolder(folder, input)) readsHere = true;
  }
  if (readsHere) {
    LogEntry(log, "WARNING: ", "the output folder ", folder.string(),
             " is also a folder this run reads from: files an earlier run left there stay beside this run's");
  }
  std::vector<fs::path> inputs;
  for (const std::string& name : inputFiles) inputs.push_back(fs::weakly_canonical(fs::absolute(name, error), error));
  for (const std::string& name : keep) inputs.push_back(fs::weakly_canonical(fs::absolute(name, error), error));
  auto isInput = [&](const fs::path& p) { return std::find(inputs.begin(), inputs.end(), p) != inputs.end(); };

  // The run before says what it found here: everything else that came after its start is its own.
  RunRecord earlier;
  const bool recorded = ReadRunRecord((folder / kRunRecordName).string(), earlier);
  RunRecord record;
  record.run = run;
  record.startedNs = lockTime;
  std::vector<fs::path> move;
  std::vector<std::string> foreign;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_symlink(error)) continue;
    if (entry.is_directory(error)) {
      // A state of an earlier run would stand beside this run's states as if it were one of them.
      bool read = false;
      for (const fs::path& input : inputs) read = read || Inside(input, entry.path());
      for (const std::string& input : inputFolders) {
        const fs::path p = fs::weakly_canonical(fs::absolute(input, error), error);
        read = read || p == entry.path() || Inside(p, entry.path());
      }
      if (IsStateFolderName(name) && !readsHere && !read) move.push_back(entry.path());
      continue;
    }
    if (!entry.is_regular_file(error)) continue;
    if (name == kFileName || name == kRunRecordName || IsTemporaryOutputName(name)) continue;
    struct stat fileStat {};
    if (lstat(entry.path().c_str(), &fileStat) != 0) continue;
    const std::int64_t written = Nanoseconds(fileStat.st_mtim);
    if (written > lockTime) continue;  // this run's own
    const bool earlierOwn = recorded && std::find(earlier.own.begin(), earlier.own.end(), name) != earlier.own.end();
    if (isInput(entry.path()) && !earlierOwn) {
      record.kept.push_back(name);
      continue;
    }
    // Written while the run before held the folder, and not found there by it.
    const bool earlierRuns =
        earlierOwn ||
        (recorded && written >= earlier.startedNs && (earlier.endedNs == 0 || written <= earlier.endedNs) &&
         std::find(earlier.kept.begin(), earlier.kept.end(), name) == earlier.kept.end());
    if (earlierRuns && !readsHere) {
      move.push_back(entry.path());
      continue;
    }
    record.kept.push_back(name);
    if (!recorded || std::find(earlier.kept.begin(), earlier.kept.end(), name) == earlier.kept.end()) {
      foreign.push_back(name);
    }
  }
  if (!foreign.empty() && !readsHere) {
    std::sort(foreign.begin(), foreign.end());
    LogEntry(log, "WARNING: ", "the output folder ", folder.string(), " holds ", foreign.size(),
             " files that no recorded Kalmo run wrote there; they stay where they are: ", NameList(foreign));
  }

  if (!move.empty()) {
    const fs::path aside = folder / kPreviousRunFolder;
    bool readInside = false;
    for (const fs::path& input : inputs) readInside = readInside || Inside(input, aside);
    if (readInside) {
      LogEntry(log, "WARNING: ", "this run reads a file in ", aside.string(),
               ": the files of the earlier run stay beside this run's, and that folder as it is");
      for (const fs::path& p : move) {
        if (!fs::is_directory(p, error)) record.kept.push_back(p.filename().string());
      }
      move.clear();
    } else {
      // What an older run had left there goes, named in the log.
      std::vector<std::string> removed;
      for (auto it = fs::recursive_directory_iterator(aside, error); !error && it != fs::recursive_directory_iterator();
           it.increment(error)) {
        if (!it->is_directory(error)) removed.push_back(fs::relative(it->path(), aside, error).string());
      }
      error.clear();
      if (!removed.empty()) {
        RunRecord older;
        const bool olderRecorded = ReadRunRecord((aside / kRunRecordName).string(), older);
        std::sort(removed.begin(), removed.end());
        LogEntry(log, "INFO: ", "removed the ", removed.size(), " files in ", aside.string(), "/ of an older run (",
                 olderRecorded ? DescribeRun(older.run) : std::string("a run that left no record"),
                 "): ", NameList(removed));
      }
      fs::remove_all(aside, error);
      error.clear();
      fs::create_directory(aside, error);
      if (error) {
        LogEntry(log, "WARNING: ", "cannot make the folder ", aside.string(), " for the files of an earlier run (",
                 error.message(), "): they stay beside this run's");
        move.clear();
      } else {
        if (recorded) move.push_back(folder / kRunRecordName);
        std::vector<std::string> moved;
        for (const fs::path& file : move) {
          fs::rename(file, aside / file.filename(), error);
          if (error) {
            LogEntry(log, "WARNING: ", "cannot move ", file.string(), " of an earlier run into ", aside.string(), " (",
                     error.message(), ")");
            error.clear();
          } else {
            moved.push_back(file.filename().string());
          }
        }
        std::sort(moved.begin(), moved.end());
        LogEntry(log, "INFO: ", "moved the ", moved.size(), " files an earlier run left in the output folder into ",
                 aside.string(), "/ (", recorded ? DescribeRun(earlier.run) : std::string("its states"),
                 "): the folder holds this run's files only: ", NameList(moved));
      }
    }
  }
  std::sort(record.kept.begin(), record.kept.end());
  for (const std::string& name : writtenAfterEnd) {
    const fs::path p = fs::weakly_canonical(fs::absolute(name, error), error);
    if (p.parent_path() == folder) record.own.push_back(p.filename().string());
  }
  if (WriteWholeFile((folder / kRunRecordName).string(), RunRecordText(record))) {
    recordPath = (folder / kRunRecordName).string();
  } else {
    LogEntry(log, "WARNING: ", "cannot write ", (folder / kRunRecordName).string(),
             ": the next run into this folder will leave this run's files where they are");
  }
}

}  // namespace kalmo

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
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      reason = std::strerror(errno);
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
    if (fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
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

bool NotLater(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

}  // namespace

void OutputFolderLock::MoveEarlierRunAside(DiagnosticsLog& log, const std::vector<std::string>& inputFolders,
                                           const std::vector<std::string>& keep) const {
  namespace fs = std::filesystem;
  if (fd < 0) return;
  std::error_code error;
  const fs::path folder = fs::weakly_canonical(fs::absolute(path, error).parent_path(), error);
  if (error) return;
  for (const std::string& input : inputFolders) {
    if (SameFolder(folder, input)) {
      LogEntry(log, "WARNING: ", "the output folder ", folder.string(),
               " is also a folder this run reads from: files an earlier run left there stay beside this run's");
      return;
    }
  }
  // Everything this run writes comes after its lock, whose text it wrote on taking it.
  struct stat lockStat {};
  if (fstat(fd, &lockStat) != 0) return;
  std::vector<fs::path> kept;
  for (const std::string& name : keep) kept.push_back(fs::weakly_canonical(fs::absolute(name, error), error));
  std::vector<fs::path> earlier;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file(error) || entry.is_symlink(error)) continue;
    if (name == kFileName || IsTemporaryOutputName(name)) continue;
    if (std::find(kept.begin(), kept.end(), entry.path()) != kept.end()) continue;
    struct stat fileStat {};
    if (lstat(entry.path().c_str(), &fileStat) != 0 || !NotLater(fileStat.st_mtim, lockStat.st_mtim)) continue;
    earlier.push_back(entry.path());
  }
  if (earlier.empty()) return;
  const fs::path aside = folder / kPreviousRunFolder;
  fs::remove_all(aside, error);
  fs::create_directory(aside, error);
  if (error) {
    LogEntry(log, "WARNING: ", "cannot make the folder ", aside.string(), " for the files of an earlier run (",
             error.message(), "): they stay beside this run's");
    return;
  }
  std::size_t moved = 0;
  for (const fs::path& file : earlier) {
    fs::rename(file, aside / file.filename(), error);
    if (error) {
      LogEntry(log, "WARNING: ", "cannot move ", file.string(), " of an earlier run into ", aside.string(), " (",
               error.message(), ")");
    } else {
      ++moved;
    }
  }
  LogEntry(log, "INFO: ", "moved the ", moved, " files an earlier run left in the output folder into ", aside.string(),
           "/: the folder holds this run's files only");
}

}  // namespace kalmo

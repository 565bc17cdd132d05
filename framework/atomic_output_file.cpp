#include "framework/atomic_output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

namespace kalmo {

namespace {

struct StagedFile {
  std::string temporaryName;
  std::string finalName;
};
// The staging state is shared with the thread that removes this process's temporary files when
// another process fails (RemoveTemporaryOutputs).
std::mutex stagingMutex;
bool staging = false;
// Set when the temporary files were removed while staging: the set-up has failed, and a file
// completed after that is removed at once instead of waiting for a commit.
bool abandoned = false;
std::vector<StagedFile> staged;
// Temporary files open for writing.
std::set<std::string> writing;
// RemoveTemporaryOutputs has run: the program is ending on a failure.
bool removedOnFailure = false;

}  // namespace

std::string TemporaryOutputName(const std::string& finalName) {
  // The process id keeps two programs, or two processes of one run, writing the same name from
  // sharing a temporary file; a later run recognises the name of one that was left behind.
  std::string name = finalName + kTemporarySuffix + std::to_string(static_cast<long>(::getpid()));
  const std::lock_guard<std::mutex> lock(stagingMutex);
  writing.insert(name);
  return name;
}

void ForgetTemporaryOutput(const std::string& temporaryName) {
  const std::lock_guard<std::mutex> lock(stagingMutex);
  writing.erase(temporaryName);
}

void BeginStagedOutputs() {
  const std::lock_guard<std::mutex> lock(stagingMutex);
  staged.clear();
  removedOnFailure = false;
  staging = true;
  abandoned = false;
}

bool StagingOutputs() {
  const std::lock_guard<std::mutex> lock(stagingMutex);
  return staging;
}

void StageOutput(const std::string& temporaryName, const std::string& finalName) {
  const std::lock_guard<std::mutex> lock(stagingMutex);
  writing.erase(temporaryName);
  if (abandoned) {
    std::remove(temporaryName.c_str());
    return;
  }
  for (StagedFile& f : staged) {
    if (f.finalName == finalName) {
      if (f.temporaryName != temporaryName) std::remove(f.temporaryName.c_str());
      f.temporaryName = temporaryName;
      return;
    }
  }
  staged.push_back(StagedFile{temporaryName, finalName});
}

std::vector<std::string> CommitStagedOutputs() {
  const std::lock_guard<std::mutex> lock(stagingMutex);
  std::vector<std::string> failed;
  for (const StagedFile& f : staged) {
    if (std::rename(f.temporaryName.c_str(), f.finalName.c_str()) != 0) {
      std::remove(f.temporaryName.c_str());
      failed.push_back(f.finalName);
    }
  }
  staged.clear();
  staging = false;
  return failed;
}

std::vector<std::string> StagedOutputsBlockedByFolders() {
  const std::lock_guard<std::mutex> lock(stagingMutex);
  std::vector<std::string> blocked;
  for (const StagedFile& f : staged) {
    std::error_code error;
    if (std::filesystem::is_directory(f.finalName, error)) blocked.push_back(f.finalName);
  }
  return blocked;
}

void DiscardStagedOutputs() {
  const std::lock_guard<std::mutex> lock(stagingMutex);
  for (const StagedFile& f : staged) std::remove(f.temporaryName.c_str());
  staged.clear();
  staging = false;
}

void RemoveTemporaryOutputs() noexcept {
  try {
    const std::lock_guard<std::mutex> lock(stagingMutex);
    for (const StagedFile& f : staged) std::remove(f.temporaryName.c_str());
    staged.clear();
    for (const std::string& name : writing) std::remove(name.c_str());
    writing.clear();
    removedOnFailure = true;
    if (staging) abandoned = true;
  } catch (...) {
  }
}

bool IsTemporaryOutputName(const std::string& fileName) {
  const std::size_t at = fileName.rfind(kTemporarySuffix);
  if (at == std::string::npos || at == 0) return false;
  const std::size_t digits = at + std::char_traits<char>::length(kTemporarySuffix);
  return digits < fileName.size() &&
         fileName.find_first_not_of("0123456789", digits) == std::string::npos;
}

std::vector<std::string> RemoveStaleTemporaryOutputs(const std::string& folder) {
  std::vector<std::string> removed;
  std::error_code error;
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : std::filesystem::path(folder);
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!IsTemporaryOutputName(name) || !it->is_regular_file(error)) continue;
    // A process that still lives may be writing it (a program that does not take the folder's
    // lock, or this very process): only the files of processes that are gone are removed.
    const std::size_t at = name.rfind(kTemporarySuffix);
    const long pid = std::strtol(name.c_str() + at + std::char_traits<char>::length(kTemporarySuffix), nullptr, 10);
    if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) continue;
    if (std::filesystem::remove(it->path(), error)) removed.push_back(it->path().string());
  }
  return removed;
}

std::string SystemReason(int error) { return error != 0 ? ": " + std::string(std::strerror(error)) : std::string(); }

bool WriteWholeFile(const std::string& name, const std::string& text) {
  AtomicOutputFile out;
  if (!out.Open(name, false)) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), out.Stream()) == text.size();
  return out.Commit() && written;
}

AtomicOutputFile::~AtomicOutputFile() { Discard(); }

bool AtomicOutputFile::Open(const std::string& name, bool binary, bool temporaryOnlyToReplace) {
  Discard();
  finalName = name;
  error = 0;
  // While staging, even a new file waits under its temporary name.
  if (temporaryOnlyToReplace && !StagingOutputs()) {
    // Exclusive creation: a file that appears meanwhile is replaced through a temporary name.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      stream = ::fdopen(fd, binary ? "wb" : "w");
      if (!stream) {
        ::close(fd);
        std::remove(name.c_str());
        return false;
      }
      direct = true;
      return true;
    }
    if (errno != EEXIST) {
      error = errno;
      return false;
    }
  }
  temporaryName = TemporaryOutputName(name);
  stream = std::fopen(temporaryName.c_str(), binary ? "wb" : "w");
  if (!stream) {
    error = errno;
    ForgetTemporaryOutput(temporaryName);
    temporaryName.clear();
  }
  return stream != nullptr;
}

bool AtomicOutputFile::Commit() {
  if (!stream) return false;
  // The system's reason of the first failure, before a later call replaces errno.
  const bool flushed = std::fflush(stream) == 0 && !std::ferror(stream);
  if (!flushed) error = errno != 0 ? errno : EIO;
  errno = 0;
  const bool closed = std::fclose(stream) == 0;
  if (!closed && error == 0) error = errno != 0 ? errno : EIO;
  stream = nullptr;
  if (direct) {
    direct = false;
    if (!flushed || !closed) std::remove(finalName.c_str());
    return flushed && closed;
  }
  if (flushed && closed && StagingOutputs()) {
    StageOutput(temporaryName, finalName);
    temporaryName.clear();
    return true;
  }
  ForgetTemporaryOutput(temporaryName);
  const bool renamed = flushed && closed && std::rename(temporaryName.c_str(), finalName.c_str()) == 0;
  if (flushed && closed && !renamed) error = errno;
  if (!renamed) {
    std::remove(temporaryName.c_str());
    temporaryName.clear();
    // Removed by another thread as the program ends on another process's failure: not a fault
    // of this file to report.
    const std::lock_guard<std::mutex> lock(stagingMutex);
    return removedOnFailure;
  }
  temporaryName.clear();
  return true;
}

void AtomicOutputFile::Discard() {
  if (stream) {
    std::fclose(stream);
    stream = nullptr;
  }
  if (direct) {
    std::remove(finalName.c_str());
    direct = false;
  }
  if (!temporaryName.empty()) {
    ForgetTemporaryOutput(temporaryName);
    std::remove(temporaryName.c_str());
    temporaryName.clear();
  }
}

}  // namespace kalmo

#include "framework/atomic_output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kalmo {

namespace {

struct StagedFile {
  std::string temporaryName;
  std::string finalName;
};
bool staging = false;
std::vector<StagedFile> staged;

}  // namespace

void BeginStagedOutputs() {
  staged.clear();
  staging = true;
}

bool StagingOutputs() { return staging; }

void StageOutput(const std::string& temporaryName, const std::string& finalName) {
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

void DiscardStagedOutputs() {
  for (const StagedFile& f : staged) std::remove(f.temporaryName.c_str());
  staged.clear();
  staging = false;
}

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
  // While staging, even a new file waits under its temporary name.
  if (temporaryOnlyToReplace && !staging) {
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
    if (errno != EEXIST) return false;
  }
  // The process id keeps two programs writing the same name from sharing a temporary file.
  temporaryName = name + ".tmp" + std::to_string(static_cast<long>(::getpid()));
  stream = std::fopen(temporaryName.c_str(), binary ? "wb" : "w");
  if (!stream) temporaryName.clear();
  return stream != nullptr;
}

bool AtomicOutputFile::Commit() {
  if (!stream) return false;
  const bool flushed = std::fflush(stream) == 0 && !std::ferror(stream);
  const bool closed = std::fclose(stream) == 0;
  stream = nullptr;
  if (direct) {
    direct = false;
    if (!flushed || !closed) std::remove(finalName.c_str());
    return flushed && closed;
  }
  if (flushed && closed && staging) {
    StageOutput(temporaryName, finalName);
    temporaryName.clear();
    return true;
  }
  if (!flushed || !closed || std::rename(temporaryName.c_str(), finalName.c_str()) != 0) {
    std::remove(temporaryName.c_str());
    temporaryName.clear();
    return false;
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
    std::remove(temporaryName.c_str());
    temporaryName.clear();
  }
}

}  // namespace kalmo

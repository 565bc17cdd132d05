#include "framework/atomic_output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kalmo {

AtomicOutputFile::~AtomicOutputFile() { Discard(); }

bool AtomicOutputFile::Open(const std::string& name, bool binary, bool temporaryOnlyToReplace) {
  Discard();
  finalName = name;
  if (temporaryOnlyToReplace) {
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

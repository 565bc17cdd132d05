#include "framework/atomic_output_file.h"

#include <unistd.h>

namespace kalmo {

AtomicOutputFile::~AtomicOutputFile() { Discard(); }

bool AtomicOutputFile::Open(const std::string& name, bool binary) {
  Discard();
  finalName = name;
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
  if (!temporaryName.empty()) {
    std::remove(temporaryName.c_str());
    temporaryName.clear();
  }
}

}  // namespace kalmo

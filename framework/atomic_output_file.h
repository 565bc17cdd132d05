#pragma once
// An output file that appears under its name only when it is complete: it is written
// under a temporary name beside the final one and renamed by Commit. A file that is not
// committed (an error was thrown while writing) is removed again. Where no file of the name
// exists yet, a writer may ask for the file to be written under its own name at once (no
// rename): a failed write then removes it, and no earlier file can be lost.

#include <cstdio>
#include <string>

namespace kalmo {

class AtomicOutputFile {
 public:
  AtomicOutputFile() = default;
  ~AtomicOutputFile();
  AtomicOutputFile(const AtomicOutputFile&) = delete;
  AtomicOutputFile& operator=(const AtomicOutputFile&) = delete;

  // Creates the temporary file for writing ("wb" or "w"); false when it cannot be made.
  // With `temporaryOnlyToReplace` a name that does not exist yet is created directly.
  bool Open(const std::string& finalName, bool binary, bool temporaryOnlyToReplace = false);
  std::FILE* Stream() const { return stream; }
  // Flushes, closes and renames the file to its final name; false when any of it fails
  // (the temporary file is then removed).
  bool Commit();

  const std::string& TemporaryName() const { return temporaryName; }

 private:
  void Discard();

  std::FILE* stream = nullptr;
  std::string finalName;
  std::string temporaryName;
  bool direct = false;  // written under finalName itself
};

}  // namespace kalmo

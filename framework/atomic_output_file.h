#pragma once
// An output file that appears under its name only when it is complete: it is written
// under a temporary name beside the final one and renamed by Commit. A file that is not
// committed (an error was thrown while writing) is removed again. Where no file of the name
// exists yet, a writer may ask for the file to be written under its own name at once (no
// rename): a failed write then removes it, and no earlier file can be lost.

#include <cstdio>
#include <string>
#include <vector>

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
  // The errno value of the last failed Open or Commit (ENOSPC for a full disk); 0 when none.
  int Error() const { return error; }

 private:
  void Discard();

  std::FILE* stream = nullptr;
  std::string finalName;
  std::string temporaryName;
  bool direct = false;  // written under finalName itself
  int error = 0;
};

// ": <the system's text for errno value `error`>" ("No space left on device"), for a message
// about a file that could not be written; empty for 0.
std::string SystemReason(int error);

// Writes `text` as the whole file `name` through an AtomicOutputFile (staged during the set-up);
// false when it cannot be written.
bool WriteWholeFile(const std::string& name, const std::string& text);

// Temporary files are named "<final name>.tmp<process id>".
inline constexpr const char* kTemporarySuffix = ".tmp";
// The temporary name of `finalName` for this process, registered as being written until it is
// renamed, staged or forgotten.
std::string TemporaryOutputName(const std::string& finalName);
// The temporary file is no longer this process's to remove (renamed or removed by the writer).
void ForgetTemporaryOutput(const std::string& temporaryName);

// While a run is set up, the files it writes through AtomicOutputFile (and new table files)
// wait under their temporary names: a set-up that fails leaves the output folder as it was.
// The entry point begins staging before the set-up and commits (renames everything) once every
// process has completed its set-up, or discards the temporary files when it failed.
void BeginStagedOutputs();
bool StagingOutputs();
// Registers a complete temporary file for its final name (a later one for the same name
// replaces it).
void StageOutput(const std::string& temporaryName, const std::string& finalName);
// Renames every staged file to its name and ends staging; the names that could not be
// renamed are returned (their temporary files are removed).
std::vector<std::string> CommitStagedOutputs();
// The final names of staged files that a folder takes: no file can be renamed onto a folder, and
// the commit would fail on this process alone. Checked by every process before any commits.
std::vector<std::string> StagedOutputsBlockedByFolders();
// Removes every staged temporary file and ends staging.
void DiscardStagedOutputs();
// On a failure, from any thread: removes every temporary file of this process, staged or being
// written. While staging, a file completed later is removed at once: nothing of a set-up that
// has failed takes its name.
void RemoveTemporaryOutputs() noexcept;

// Whether a file name is that of a temporary file ("<name>.tmp<digits>").
bool IsTemporaryOutputName(const std::string& fileName);
// Removes the temporary files in `folder` left by processes that are gone (killed, or ended
// before they could remove them); the names removed are returned. For a run that holds the
// folder's lock.
std::vector<std::string> RemoveStaleTemporaryOutputs(const std::string& folder);

}  // namespace kalmo

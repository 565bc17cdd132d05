#pragma once
// One run at a time per output folder: two runs writing into one folder would interleave
// their tables. Rank 0 holds an advisory lock on "kalmo.lock" in the folder for the whole run;
// the file names the run that holds it. The lock dies with the process that holds it, so a
// run that was killed (even with SIGKILL) does not block the next one: the file it leaves
// behind is taken over.

#include <memory>
#include <string>

namespace kalmo {

class DiagnosticsLog;

class OutputFolderLock {
 public:
  // Name of the lock file, put behind the default output directory as every output name is.
  static constexpr const char* kFileName = "kalmo.lock";

  // Collective. Takes the lock of the folder that `outputDirectory` names (the working folder
  // without one). When another living run holds it, every process throws code
  // kOutputFolderInUseCode after rank 0's FATAL entry naming the folder and that run. A
  // folder where no lock file can be made (missing, read-only) is not locked: the writers
  // report such a folder themselves.
  static std::unique_ptr<OutputFolderLock> Take(DiagnosticsLog& log, const std::string* outputDirectory,
                                                const std::string& controlFileName);

  // Removes the lock file and lets go of the lock (rank 0); later calls do nothing.
  void Release();
  // From any thread, as the program ends on another process's failure: the lock this process
  // holds, if any, is released as by Release, so that the folder is left as it was.
  static void ReleaseHeldLock() noexcept;
  ~OutputFolderLock();
  OutputFolderLock(const OutputFolderLock&) = delete;
  OutputFolderLock& operator=(const OutputFolderLock&) = delete;

  static constexpr int kOutputFolderInUseCode = 18;

 private:
  OutputFolderLock(std::string path, int fd);
  void ReleaseLocked();
  std::string path;
  int fd = -1;  // open and locked on rank 0 while held
};

// Path of the lock file for `outputDirectory` (the working folder without one).
std::string OutputFolderLockPath(const std::string* outputDirectory);

}  // namespace kalmo

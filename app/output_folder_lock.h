#pragma once
// One run at a time per output folder: two runs writing into one folder would interleave
// their tables. Rank 0 holds an advisory lock on "kalmo.lock" in the folder for the whole run;
// the file names the run that holds it. The lock dies with the process that holds it, so a
// run that was killed (even with SIGKILL) does not block the next one: the file it leaves
// behind is taken over.

#include <memory>
#include <string>
#include <vector>

namespace kalmo {

class DiagnosticsLog;
struct RunIdentity;

class OutputFolderLock {
 public:
  // Name of the lock file, put behind the default output directory as every output name is.
  static constexpr const char* kFileName = "kalmo.lock";

  // Collective. Takes the lock of the folder that `outputDirectory` names (the working folder
  // without one). When another living run holds it, every process throws code
  // kOutputFolderInUseCode after rank 0's FATAL entry naming the folder and that run. A lock
  // that cannot be taken (a directory of that name, a file this user may not open, a missing or
  // read-only folder) stops the run the same way, naming the lock file and the system's reason.
  static std::unique_ptr<OutputFolderLock> Take(DiagnosticsLog& log, const std::string* outputDirectory,
                                                const std::string& controlFileName);

  // Name of the folder, inside the output folder, that takes the files of the run before.
  static constexpr const char* kPreviousRunFolder = "kalmo_previous_run";

  // Rank 0, once the set-up has completed and before anything of it takes its name: the files
  // that the run before wrote in the output folder move into kPreviousRunFolder there, which
  // first loses what an older run left in it (both named in the log), together with the state
  // folders of earlier runs. What the run before wrote is what its record (kRunRecordName) does
  // not name as found there, written after it took the lock. Files of no recorded run, files in
  // `inputFiles` and `keep`, and everything when the output folder is one of `inputFolders`
  // stay where they are (with a WARNING). The folder's record then names `run`, the files that
  // stay, and `writtenAfterEnd`, files of this run written on after it lets go of the folder.
  void MoveEarlierRunAside(DiagnosticsLog& log, const RunIdentity& run, const std::vector<std::string>& inputFolders,
                           const std::vector<std::string>& inputFiles, const std::vector<std::string>& keep,
                           const std::vector<std::string>& writtenAfterEnd) const;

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
  // The folder's record of this run, once written: its end is added on release.
  mutable std::string recordPath;
};

// Path of the lock file for `outputDirectory` (the working folder without one).
std::string OutputFolderLockPath(const std::string* outputDirectory);

}  // namespace kalmo

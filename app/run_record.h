#pragma once
// Which run wrote a file: the control file (its path and a hash of its text) and the moment the
// run took its output folder. A state carries it, so that a warm start can say which run it goes
// on from; the output folder holds it beside the files the run found there and left alone, so
// that the next run moves aside only what this one wrote.

#include <cstdint>
#include <string>
#include <vector>

namespace kalmo {

struct RunIdentity {
  std::string controlFile;  // absolute path
  std::string hash;         // 16 hex digits of the FNV-1a hash of the compiled control file's bytes
  std::string started;      // local time the run took its output folder, "YYYY-MM-DDTHH:MM:SS"
  std::string process;      // "host:pid" of rank 0
};

// The identity of a run of `controlFileName`, started now, its hash taken of the text the run
// reads, `compiledName` (rank 0).
RunIdentity IdentifyRun(const std::string& controlFileName, const std::string& compiledName);
// The identity's lines "control file ...\ncontrol file hash ...\nstarted ...\nprocess ...\n";
// ParseRunIdentity reads them back (false when a line is missing).
std::string RunIdentityLines(const RunIdentity& run);
bool ParseRunIdentity(const std::vector<std::string>& lines, RunIdentity& run);
// One line for a message: "the run of /x/run.ctl (hash 0123..., started 2026-...)".
std::string DescribeRun(const RunIdentity& run);
// Collective: rank 0's identity on every process.
void ShareRunIdentity(RunIdentity& run);

// The file in the output folder that names the run writing there and the files it found there.
inline constexpr const char* kRunRecordName = "kalmo_run_record.txt";

struct RunRecord {
  RunIdentity run;
  std::int64_t startedNs = 0;     // the run's lock file's modification time, ns since 1970
  std::int64_t endedNs = 0;       // when the run let go of the folder; 0 while it runs or when it died
  std::vector<std::string> kept;  // names of the files found in the folder and left there
  std::vector<std::string> own;   // files of the run it goes on writing after its end (its log)
};

// Appends the end of the run to the record `path` (from any thread, as the program ends).
void AppendRunEnd(const std::string& path) noexcept;

// Reads `path`; false when it is absent or not a record.
bool ReadRunRecord(const std::string& path, RunRecord& record);
std::string RunRecordText(const RunRecord& record);

}  // namespace kalmo

#pragma once
// The program's entry: command line, banner, one model run per control file, and the
// top-level handling of fatal errors.

#include <string>
#include <vector>

namespace kalmo {

class DiagnosticsLog;

struct CommandLine {
  std::string diagFile;              // "-diagfile:" (empty when absent)
  int diagLevel = 4;                 // "-diaglevel:" (DEBUG when absent)
  std::string unknownDiagLevel;      // a "-diaglevel:" word that names no level (DEBUG is used)
  std::vector<int> controlFileArgs;  // argv indices of the control files, in order
  bool noArguments = false;
};

CommandLine ParseCommandLine(int argc, char** argv);

// The exit status a fatal error's code gives the program: the code modulo 256, as the
// shell sees any status, except that a code whose remainder is 0 gives 1 (never success).
int ExitStatusOfCode(int code);

// Rank 0, when another process reports its failure while rank 0 waits for it (the program ends
// a moment later, and the launcher may kill rank 0 without a signal first): the statistics
// tables and point series get their rows up to the last completed step, the files a set-up
// staged go (a failed set-up leaves the output folder as it was, and nothing completed later
// takes its name), and the output folder's lock is released.
void KeepOutputOnPeerFailure(DiagnosticsLog& log);

// Runs the whole program; MPI must not be initialised yet. Returns the exit code.
int KalmoMain(int argc, char** argv);

}  // namespace kalmo

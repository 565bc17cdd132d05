#pragma once
// The program's entry: command line, banner, one model run per control file, and the
// top-level handling of fatal errors.

#include <string>
#include <vector>

namespace kalmo {

struct CommandLine {
  std::string diagFile;               // "-diagfile:" (empty when absent)
  int diagLevel = 4;                  // "-diaglevel:" (DEBUG when absent)
  std::string unknownDiagLevel;       // a "-diaglevel:" word that names no level (DEBUG is used)
  std::vector<int> controlFileArgs;   // argv indices of the control files, in order
  bool noArguments = false;
};

CommandLine ParseCommandLine(int argc, char** argv);

// The exit status a fatal error's code gives the program: the code modulo 256, as the
// shell sees any status, except that a code whose remainder is 0 gives 1 (never success).
int ExitStatusOfCode(int code);

// Runs the whole program; MPI must not be initialised yet. Returns the exit code.
int KalmoMain(int argc, char** argv);

}  // namespace kalmo

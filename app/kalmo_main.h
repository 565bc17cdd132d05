#pragma once
// The program's entry: command line, banner, one model run per control file, and the
// top-level handling of fatal errors.

#include <string>
#include <vector>

namespace kalmo {

struct CommandLine {
  std::string diagFile;               // "-diagfile:" (empty when absent)
  int diagLevel = 4;                  // "-diaglevel:" (DEBUG when absent)
  std::vector<int> controlFileArgs;   // argv indices of the control files, in order
  bool noArguments = false;
};

CommandLine ParseCommandLine(int argc, char** argv);

// Runs the whole program; MPI must not be initialised yet. Returns the exit code.
int KalmoMain(int argc, char** argv);

}  // namespace kalmo

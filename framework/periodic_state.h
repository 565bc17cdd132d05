#pragma once
// The state a run writes during its course, as it writes its end state at its end: while a
// step that is due for one runs, every grid and stack that the end of a run would write under
// its own name is written into the state's folder as well.

#include <string>

namespace kalmo {

class PeriodicState {
 public:
  // The folder, relative to the output directory and ending in "/", that the current step's
  // state goes to; empty outside such a step.
  static void SetFolder(const std::string& folder);
  static const std::string& Folder();
  // The name under which a file written at the end of a run goes into the current state's
  // folder: its file part, without the directory it has in the output.
  static std::string NameInFolder(const std::string& fileName);
};

}  // namespace kalmo

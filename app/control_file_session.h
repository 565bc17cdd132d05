#pragma once
// One pass of a set-up reader over the compiled control file through the object's own
// control-file stream. A control file the object has open at the time is kept aside and
// comes back when the session ends, so the readers do not disturb each other.

#include <fstream>

#include "framework/modelobject.h"

namespace kalmo {

class ControlFileSession {
 public:
  // Opens setup.controlFileName; "FATAL: error opening <name>" and `openErrorCode` on failure.
  ControlFileSession(modelobject& setup, int openErrorCode);
  ~ControlFileSession();
  ControlFileSession(const ControlFileSession&) = delete;
  ControlFileSession& operator=(const ControlFileSession&) = delete;

  // "FATAL: error closing <name>" and `closeErrorCode` when the file cannot be closed.
  void Close(int closeErrorCode);

 private:
  modelobject& setup;
  std::ifstream saved;
};

}  // namespace kalmo

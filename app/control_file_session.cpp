/*
 * Lends the object's control-file stream to one reader at a time: the earlier stream waits in
 * `saved` and returns with its position in the file.
 */
#include "app/control_file_session.h"

#include "framework/diagnostics_log.h"

namespace kalmo {

ControlFileSession::ControlFileSession(modelobject& setupIn, int openErrorCode) : setup(setupIn) {
  saved.swap(setup.controlFile);
  setup.controlFile.open(setup.controlFileName);
  if (!setup.controlFile.is_open()) {
    // Must come before Fatal, because a constructor left by an exception gets no destructor call
    // to swap back.
    setup.controlFile.swap(saved);
    Fatal(*setup.log, openErrorCode, "error opening ", setup.controlFileName);
  }
}

void ControlFileSession::Close(int closeErrorCode) {
  if (!setup.controlFile.is_open()) return;
  // Reading up to the end leaves fail bits set; without clearing them the check below would report
  // a close error.
  setup.controlFile.clear();
  setup.controlFile.close();
  if (setup.controlFile.fail()) Fatal(*setup.log, closeErrorCode, "error closing ", setup.controlFileName);
}

ControlFileSession::~ControlFileSession() {
  if (setup.controlFile.is_open()) setup.controlFile.close();
  setup.controlFile.clear();
  setup.controlFile.swap(saved);
}

}  // namespace kalmo

/*
 * Gives table reader tests a model object whose log goes to a string they can search. SetUp()
 * builds log and reader in a scratch directory; a test then passes its text to UseControlFile(),
 * runs a reader and looks at Console().
 */
#pragma once
// A model object with a log and a control file written by the test, for the table readers.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "framework/modelobject.h"
#include "support/test_files.h"
#include "support/thrown_code.h"

namespace kalmo::test {

class ControlFileFixture : public testing::Test {
 protected:
  void SetUp() override {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    reader = std::make_unique<modelobject>(log.get(), dir.File("run.ctl"), 0, false, false, false, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, 0, nullptr);
    reader->moduleName = "defaultini";
  }
  // May be called repeatedly in a test: the file is written anew and opened again.
  void UseControlFile(const std::string& text) {
    WriteFile(dir.File("run.ctl"), text);
    reader->OpenControlFile();
  }
  std::string Console() const { return console.str(); }
  bool Logged(const std::string& text) const { return console.str().find(text) != std::string::npos; }

  // Members are destroyed in reverse order, so the reader goes before the log it was given, and
  // the log before its stream.
  ScratchDir dir{"landuse_tables"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  std::unique_ptr<modelobject> reader;
};

}  // namespace kalmo::test

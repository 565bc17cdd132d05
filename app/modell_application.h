#pragma once
// One model run: owns the grid table, the statistics registry, the set-up object and
// every sub-model, and builds, runs and clears them in a fixed order.

#include <csignal>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app/run_settings.h"
#include "framework/memory_handling.h"

namespace kalmo {

class DiagnosticsLog;
class GridTable;
class defaultini;

// The four parts of a step's date, in the order the per-step calls take them.
struct StepDate {
  std::int64_t hour = -1;
  std::int64_t day = -1;
  std::int64_t month = -1;
  std::int64_t year = -1;
};

class ModellApplication : public memory_handling {
 public:
  // Creating the application runs `init` for the control file argv[argIndex].
  ModellApplication(DiagnosticsLog* log, int argc, char** argv, int argIndex);
  ~ModellApplication() override;
  ModellApplication(const ModellApplication&) = delete;
  ModellApplication& operator=(const ModellApplication&) = delete;

  int run();
  void ClearMemory();
  std::clock_t BusyWait(std::clock_t ticks);

  // 0 nothing requested, 1 Ctrl-C / finish, 2 stop now, 3 flush and go on, 99 finished.
  volatile std::sig_atomic_t commandState = 0;
  StepDate lastExchangeDate;
  char couplingLetter = 'I';
  std::string controlFileName;
  std::string compiledControlFileName;
  StepDate stepDate;
  // The settings the set-up object exported, handed to every model object.
  RunSettings settings;

  GridTable* GetGridTable() const { return gridTable.get(); }
  defaultini* GetSetup() const { return setup.get(); }

 private:
  // Declared before the set-up object, which refers to it and goes first.
  std::unique_ptr<GridTable> gridTable;
  std::unique_ptr<defaultini> setup;

  void init(int argc, char** argv, int argIndex);
};

// The run under way, reached by the signal handlers; null between runs.
extern ModellApplication* volatile CurrentApplication;

}  // namespace kalmo

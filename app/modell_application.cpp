#include "app/modell_application.h"

#include <new>

#include "app/defaultini.h"
#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"

namespace kalmo {

ModellApplication* volatile CurrentApplication = nullptr;

ModellApplication::ModellApplication(DiagnosticsLog* logIn, int argc, char** argv, int argIndex) {
  log = logIn;
  moduleName = "ModellApplication";
  init(argc, argv, argIndex);
}

ModellApplication::~ModellApplication() = default;

void ModellApplication::init(int /*argc*/, char** argv, int argIndex) {
  try {
    *log << "file modapuzr, compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    commandState = 0;
    controlFileName = argv[argIndex];
    compiledControlFileName.clear();

    try {
      gridTable = std::make_unique<GridTable>();
    } catch (const std::bad_alloc&) {
      Fatal(*log, 1, "no free memory for creating grids ");
    }

    int errorCode = 0;
    setup = std::make_unique<defaultini>(errorCode, log, controlFileName, nullptr, 200, 2, gridTable.get());
    if (errorCode != 0) throw errorCode;
    bool done = false;
    while (!done) setup->RunInitStep(done);

    setup->ExportSettings(settings);
    compiledControlFileName = settings.compiledControlFileName;
    setup->SetInitialized(1);
  } catch (int) {
    *log << "FATAL: exceptions in ModellApplication::init() caught!"
         << "[end-entry]";
    throw;
  }
  initialized = 1;
}

int ModellApplication::run() { return 0; }

void ModellApplication::ClearMemory() {
  if (setup) {
    setup->DeleteModule();
    setup.reset();
  }
  gridTable.reset();
}

std::clock_t ModellApplication::BusyWait(std::clock_t ticks) {
  const std::clock_t start = std::clock();
  std::clock_t now = start;
  while (now - start < ticks) now = std::clock();
  return now;
}

}  // namespace kalmo

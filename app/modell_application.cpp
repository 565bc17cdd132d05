#include "app/modell_application.h"

#include "framework/diagnostics_log.h"

namespace kalmo {

ModellApplication* volatile CurrentApplication = nullptr;

ModellApplication::ModellApplication(DiagnosticsLog* logIn, int argc, char** argv, int argIndex) {
  log = logIn;
  moduleName = "ModellApplication";
  init(argc, argv, argIndex);
}

ModellApplication::~ModellApplication() = default;

void ModellApplication::init(int /*argc*/, char** argv, int argIndex) {
  controlFileName = argv[argIndex];
  compiledControlFileName = controlFileName + ".intern";
  initialized = 1;
}

int ModellApplication::run() { return 0; }

void ModellApplication::ClearMemory() {}

std::clock_t ModellApplication::BusyWait(std::clock_t ticks) {
  const std::clock_t start = std::clock();
  std::clock_t now = start;
  while (now - start < ticks) now = std::clock();
  return now;
}

}  // namespace kalmo

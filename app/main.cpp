#include "app/kalmo_main.h"
#include "app/process_placement.h"
#include "framework/signal_control.h"

namespace {

// Run by the loader before any library's constructor: a Ctrl-C or SIGTERM that comes while the
// program is still loading (the libraries' constructors, before the set-up's own handlers) is a
// request to end the set-up, not the default end of the process. Before that, the choice of how
// OpenMP's threads wait, which libgomp reads in its constructor, may start the program again.
void ArmBeforeTheLibraries(int, char** argv, char** envp) {
  kalmo::RestartWithSleepingOpenMpThreads(argv, envp);
  kalmo::ArmSetupInterruptHandlers();
}
__attribute__((section(".preinit_array"), used)) void (*const armBeforeTheLibraries)(int, char**,
                                                                                     char**) = ArmBeforeTheLibraries;

}  // namespace

int main(int argc, char** argv) { return kalmo::KalmoMain(argc, argv); }

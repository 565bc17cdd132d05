#include "app/kalmo_main.h"
#include "framework/signal_control.h"

namespace {

// Run by the loader before any library's constructor: a Ctrl-C or SIGTERM that comes while the
// program is still loading (the libraries' constructors, before the set-up's own handlers) is a
// request to end the set-up, not the default end of the process.
void ArmBeforeTheLibraries(int, char**, char**) { kalmo::ArmSetupInterruptHandlers(); }
__attribute__((section(".preinit_array"), used)) void (*const armBeforeTheLibraries)(int, char**,
                                                                                     char**) = ArmBeforeTheLibraries;

}  // namespace

int main(int argc, char** argv) { return kalmo::KalmoMain(argc, argv); }

// Sends a terminate signal to one process of a run at the moment its set-up hands over to the
// run: after the set-up's watcher has stopped watching and before the run's own terminate
// handler is in place, so that the set-up's handler records it and the process alone knows of it.
// Linked into the program, this sigaction takes the place of the C library's for the whole
// process: the first handler for SIGTERM that takes a signal's details (the run's own, installed
// at the hand-over) is preceded by the signal on the process whose MPI rank is
// KALMO_SIGNAL_AT_HANDOVER, which then says so on standard error.

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool signalled = false;

bool ChosenRank() {
  const char* wanted = std::getenv("KALMO_SIGNAL_AT_HANDOVER");
  const char* rank = std::getenv("OMPI_COMM_WORLD_RANK");
  return wanted && rank && std::strcmp(wanted, rank) == 0;
}

}  // namespace

extern "C" int sigaction(int number, const struct sigaction* action, struct sigaction* old) {
  using Real = int (*)(int, const struct sigaction*, struct sigaction*);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sigaction"));
  if (number == SIGTERM && action && (action->sa_flags & SA_SIGINFO) && !signalled && ChosenRank()) {
    signalled = true;
    raise(SIGTERM);
    static constexpr char kSaid[] = "terminate signal at the hand-over from the set-up to the run\n";
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, kSaid, sizeof kSaid - 1);
  }
  return real(number, action, old);
}

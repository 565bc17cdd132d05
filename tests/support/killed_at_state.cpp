// Kills the process with SIGKILL the moment it has given a state folder its dated name, as a
// kill from outside that lands right after it would: the test then sees what the run had put on
// disk by then, whatever the machine's pace.
// Linked into the program, this rename takes the place of the C library's for the whole
// process (std::filesystem::rename calls it too) and renames through the system call itself.
// A rename to a name "state_YYYYMMDD.HHH" (not ".part") kills the process once the
// KALMO_KILL_AT_STATE-th such rename is done (the first when the variable is unset or not a
// positive number).

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int statesNamed = 0;

bool IsStateFolderName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  // "state_" + 8 digits + "." + 3 digits
  if (std::strncmp(name, "state_", 6) != 0 || std::strlen(name) != 18 || name[14] != '.') return false;
  for (int i = 6; i < 18; ++i) {
    if (i != 14 && (name[i] < '0' || name[i] > '9')) return false;
  }
  return true;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  const int result = static_cast<int>(syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
  if (result == 0 && IsStateFolderName(to)) {
    const char* wanted = std::getenv("KALMO_KILL_AT_STATE");
    const int count = wanted ? std::atoi(wanted) : 1;
    if (++statesNamed >= (count > 0 ? count : 1)) {
      std::fprintf(stderr, "killed_at_state: SIGKILL after naming %s\n", to);
      std::fflush(stderr);
      kill(getpid(), SIGKILL);
    }
  }
  return result;
}

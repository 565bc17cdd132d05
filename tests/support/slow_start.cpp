// Loaded into a program with LD_PRELOAD: its constructor holds the program's start, after the
// loader has mapped it but before the program's libraries are initialised and its main runs,
// until the test lets it go on, so that a signal can be sent while the program is still loading.
// With KALMO_SLOW_START=<base> it creates "<base>.loading" and waits for "<base>.go" (at most a
// minute); the variable is removed, so that the program's children start at their own pace.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void HoldTheStart() {
  const char* base = std::getenv("KALMO_SLOW_START");
  if (!base) return;
  char loading[4096], go[4096];
  std::snprintf(loading, sizeof loading, "%s.loading", base);
  std::snprintf(go, sizeof go, "%s.go", base);
  unsetenv("KALMO_SLOW_START");
  const int fd = open(loading, O_CREAT | O_WRONLY, 0644);
  if (fd >= 0) close(fd);
  for (int i = 0; i < 60000 && access(go, F_OK) != 0; ++i) usleep(1000);
}

}  // namespace

#include "framework/open_mpi_abort_delay.h"

#include <gtest/gtest.h>
#include <mpi.h>

#include <cstdlib>
#include <string>

#include "framework/signal_control.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// The abort delay as the library's tool interface reads it.
int DelaySeenByLibrary() {
  int provided = 0;
  EXPECT_EQ(MPI_T_init_thread(MPI_THREAD_SINGLE, &provided), MPI_SUCCESS);
  int index = -1, count = 0, value = -1;
  MPI_T_cvar_handle handle{};
  EXPECT_EQ(MPI_T_cvar_get_index("opal_abort_delay", &index), MPI_SUCCESS);
  EXPECT_EQ(MPI_T_cvar_handle_alloc(index, nullptr, &handle, &count), MPI_SUCCESS);
  EXPECT_EQ(MPI_T_cvar_read(handle, &value), MPI_SUCCESS);
  MPI_T_cvar_handle_free(&handle);
  MPI_T_finalize();
  return value;
}

bool OpenMpi() {
  char version[MPI_MAX_LIBRARY_VERSION_STRING];
  int length = 0;
  MPI_Get_library_version(version, &length);
  return std::string(version, static_cast<std::size_t>(length)).find("Open MPI") != std::string::npos;
}

// The grace after a lost launcher, and the abort at once, reach the library's own parameter.
TEST(OpenMpiAbortDelay, LostLauncherGraceAndAbortAtOnceReachTheLibrary) {
  if (!OpenMpi()) GTEST_SKIP() << "the abort delay is Open MPI's";
  int* delay = FindOpenMpiAbortDelay();
  ASSERT_NE(delay, nullptr);
  UseMpiAbortDelay(delay);
  HoldOffMpiEndOnLostLauncher();
  EXPECT_EQ(DelaySeenByLibrary(), 300);
  EndOnMpiAbortAtOnce();
  EXPECT_EQ(DelaySeenByLibrary(), 0);
  UseMpiAbortDelay(nullptr);
}

// A delay the user asked for stands: in the environment (read by the library at MPI_Init) or
// already in the library (from a parameter file).
TEST(OpenMpiAbortDelay, DelayOfTheUserIsLeftAlone) {
  if (!OpenMpi()) GTEST_SKIP() << "the abort delay is Open MPI's";
  int* delay = FindOpenMpiAbortDelay();
  ASSERT_NE(delay, nullptr);
  for (const char* variable : {"OMPI_MCA_mpi_abort_delay", "OMPI_MCA_opal_abort_delay"}) {
    ::setenv(variable, "0", 1);
    EXPECT_EQ(FindOpenMpiAbortDelay(), nullptr) << variable;
    ::unsetenv(variable);
  }
  *delay = 20;
  EXPECT_EQ(FindOpenMpiAbortDelay(), nullptr);
  *delay = 0;
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

/*
 * Looks up the abort delay's storage by symbol name and hands its address out only when every
 * check agrees. The environment and the library's version string are tested first, then a trial
 * write proves that the symbol and the MPI_T parameter share one storage. A check that fails gives
 * nullptr.
 */
#include "framework/open_mpi_abort_delay.h"

#include <dlfcn.h>
#include <mpi.h>

#include <cstdlib>
#include <string_view>

namespace kalmo {

namespace {

// Serves both as the symbol name for dlsym and as the parameter name for MPI_T.
constexpr const char* kParameter = "opal_abort_delay";

// Whether `variable` is the storage of the parameter as the tool interface sees it, still at
// the library's default of 0: a value written through it must read back through the interface.
bool IsUnsetAbortDelayParameter(int* variable) {
  int provided = 0;
  if (MPI_T_init_thread(MPI_THREAD_SINGLE, &provided) != MPI_SUCCESS) return false;
  bool same = false;
  int index = -1;
  if (MPI_T_cvar_get_index(kParameter, &index) == MPI_SUCCESS) {
    char name[64];
    char description[8];
    int nameLength = sizeof name, descriptionLength = sizeof description;
    int verbosity = 0, binding = 0, scope = 0;
    MPI_Datatype type = MPI_DATATYPE_NULL;
    MPI_T_enum enumeration{};
    MPI_T_cvar_handle handle{};
    int count = 0;
    if (MPI_T_cvar_get_info(index, name, &nameLength, &verbosity, &type, &enumeration, description, &descriptionLength,
                            &binding, &scope) == MPI_SUCCESS &&
        type == MPI_INT && MPI_T_cvar_handle_alloc(index, nullptr, &handle, &count) == MPI_SUCCESS) {
      int seen = -1;
      // The read fills `count` elements, so `seen` has room only when count is 1.
      if (count == 1 && MPI_T_cvar_read(handle, &seen) == MPI_SUCCESS && seen == 0 && *variable == 0) {
        *variable = 1;
        // If the symbol were another copy, the interface would still read 0 here; the 0 is put
        // back either way.
        same = MPI_T_cvar_read(handle, &seen) == MPI_SUCCESS && seen == 1;
        *variable = 0;
      }
      MPI_T_cvar_handle_free(&handle);
    }
  }
  MPI_T_finalize();
  return same;
}

}  // namespace

int* FindOpenMpiAbortDelay() {
  // A variable set to an empty string counts as set too.
  for (const char* set : {"OMPI_MCA_mpi_abort_delay", "OMPI_MCA_opal_abort_delay"}) {
    if (std::getenv(set) != nullptr) return nullptr;
  }
  char version[MPI_MAX_LIBRARY_VERSION_STRING];
  int length = 0;
  if (MPI_Get_library_version(version, &length) != MPI_SUCCESS ||
      std::string_view(version, static_cast<std::size_t>(length)).find("Open MPI") == std::string_view::npos) {
    return nullptr;
  }
  auto* variable = static_cast<int*>(::dlsym(RTLD_DEFAULT, kParameter));
  return variable != nullptr && IsUnsetAbortDelayParameter(variable) ? variable : nullptr;
}

}  // namespace kalmo

#pragma once
// Open MPI ends a process that has lost its launcher (mpirun killed) about a second later,
// through its abort, which first waits its abort delay (the parameter "mpi_abort_delay", alias
// "opal_abort_delay"). The library reads the parameter once, in MPI_Init, and its tool interface
// (MPI_T) keeps it read-only: nothing documented changes it during a run. This is the one place
// that reaches into the library for it. Used only with Open MPI, when the tool interface shows
// the variable found as that parameter, and when nobody set the parameter (a delay the user
// asked for stands); with any other MPI library the run keeps the library's own end.

namespace kalmo {

// After MPI_Init: the library's abort delay in seconds, for the run to change, or nullptr where
// it is not to be touched (see above).
int* FindOpenMpiAbortDelay();

}  // namespace kalmo

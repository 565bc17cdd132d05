// Time a process spends inside the blocking MPI calls and the patient waits: waiting for the others, mostly, and
// moving the data. A step's time less this is the process's own work, which shows how evenly
// the split loads the processes (the step's time is the slowest process's on all of them).
#pragma once

namespace kalmo::bench {

// Seconds this process has spent inside blocking MPI calls and patient waits since it started.
double MpiWaitSeconds();

// CPU seconds the calling threads have used inside those calls: a waiting process polls, and
// the polling is CPU time too (all of the wait on an idle core, little of it where others run).
// The process's CPU time less this is its own work, whatever else runs on the machine.
double MpiCpuSeconds();

// CPU seconds the whole process has used (every thread, user and system) since it started.
double ProcessCpuSeconds();

}  // namespace kalmo::bench

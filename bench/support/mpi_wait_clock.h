// Time a process spends inside the blocking MPI calls: waiting for the others, mostly, and
// moving the data. A step's time less this is the process's own work, which shows how evenly
// the split loads the processes (the step's time is the slowest process's on all of them).
#pragma once

namespace kalmo::bench {

// Seconds this process has spent inside blocking MPI calls since it started.
double MpiWaitSeconds();

}  // namespace kalmo::bench

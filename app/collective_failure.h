#pragma once
// Ending the set-up on every process together: a fault found by one process (rank 0's file
// work, a check on a process's own cells) must not leave the others waiting in the next
// collective operation.

#include <functional>
#include <string>

namespace kalmo {

class DiagnosticsLog;

// Collective. Rank 0 runs `work`; an int code it throws (after its own FATAL entry) is then
// thrown on every process. The other processes do not run `work`. With one process `work`
// simply runs.
void RunOnRankZero(int rank, int size, const std::function<void()>& work);

// Collective. Every process passes its own outcome: code 0 for none, else the code and the
// text of its FATAL entry (without "FATAL: "). The entry of the lowest failing process is
// logged (the log writes on rank 0) and its code is thrown on every process.
void ThrowFirstFailure(DiagnosticsLog& log, int code, const std::string& message);

}  // namespace kalmo

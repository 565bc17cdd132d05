// Writing a balance table (water or energy) at the end of a run, shared by both reports.
#pragma once

#include <string>
#include <vector>

namespace kalmo {

class DiagnosticsLog;

// Writes `text` to `fileName` whole or not at all, logs a WARNING if it cannot, and one for every
// row whose relative closing error is not within `tolerance` (rows in `zoneCodes` order, the
// basin last). `what` names the balance in the messages ("water balance"). Returns the largest
// relative closing error of the rows.
double PublishBalanceTable(const std::string& fileName, const std::string& text,
                           const std::vector<double>& relativeErrors, const std::vector<int>& zoneCodes,
                           double tolerance, const char* what, DiagnosticsLog& log);

}  // namespace kalmo

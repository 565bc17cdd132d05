#pragma once
// "[unsatzon_tuning]": the iteration limits of the column solver as key = value lines.

#include <istream>

namespace kalmo {

// Reads the lines from `in` (standing after the section line) up to the next section line or
// the end of the file, with LF or CR LF line ends alike. Leading blanks and tabs are skipped.
// A line containing "max_error" sets `maxError`, otherwise one containing "max_iterations"
// sets `maxIterations`; the number follows the first "=" (or starts the line without one).
// A key without a readable number keeps the value it had. Returns the number of values set.
int ReadTuningLines(std::istream& in, double& maxError, double& maxIterations);

}  // namespace kalmo

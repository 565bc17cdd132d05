#pragma once
// "[unsatzon_tuning]": the iteration limits of the column solver as key = value lines.

#include <initializer_list>
#include <istream>

namespace kalmo {

// Reads the lines from `in` (standing after the section line) up to the next section line or
// the end of the file, with LF or CR LF line ends alike. Leading blanks and tabs are skipped.
// A line containing "max_error" sets `maxError`, otherwise one containing "max_iterations"
// sets `maxIterations`; the number follows the first "=" (or starts the line without one).
// A key without a readable number keeps the value it had. Returns the number of values set.
int ReadTuningLines(std::istream& in, double& maxError, double& maxIterations);

// A key of a tuning section and the value it sets.
struct TuningKey {
  const char* key;
  double* value;
};

// The reading behind the tuning sections: lines up to the next section or the end of the
// file, LF or CR LF alike, leading blanks skipped; a line sets the value of the first of `keys`
// it contains, from the number after its first "=". Without "=" the line itself is the number
// when `numberWithoutEquals`, otherwise the line is passed over. Returns the values set.
int ReadTuningKeys(std::istream& in, std::initializer_list<TuningKey> keys, bool numberWithoutEquals);

}  // namespace kalmo

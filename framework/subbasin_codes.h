#pragma once
// The code lines of the sub-basin tables ([unsatzon_model], [SiltingUpModel]) list zone codes
// of the zone grid. A code that is no zone code is either missing from the grid or missing
// from the list; the message must say which, naming the grid and the section, rather than
// point at the grouping of parameters.

#include <istream>
#include <string>
#include <vector>

namespace kalmo {

// Passes over white space before the next code; true when a line end was among it.
bool SkipToNextCode(std::istream& in);

// Why `code`, read from the code line of `section` after `previous` (0 before the first code),
// is no code of the zone grid `zoneGrid`, whose codes are `zoneCodes` [1..n] in ascending
// order. `newLine`: the code stands on a later line than `previous`, so that a code not above
// it, or above the grid's largest, is the next line's first value: the list ended early.
// The code line of `section` ended with `previous` (the next word is the next line's value or
// free text) below the largest code of the zone grid: the first zone code it leaves out.
std::string SubbasinCodeListEnded(int previous, const std::string& next, const std::vector<int>& zoneCodes,
                                  const std::string& zoneGrid, const std::string& section);

std::string SubbasinCodeMismatch(int code, int previous, bool newLine, const std::vector<int>& zoneCodes,
                                 const std::string& zoneGrid, const std::string& section);

}  // namespace kalmo

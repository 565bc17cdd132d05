#pragma once
// The soil model's per-sub-basin storage coefficients and factors, read from the sub-basin
// table of "[unsatzon_model]": one column per listed sub-basin, with sub-basins between two
// listed codes taking the values of the sub-basin before them.

#include <istream>
#include <string>
#include <vector>

namespace kalmo {

class DiagnosticsLog;

struct SubbasinParameters {
  // All arrays are indexed 1..n by the sub-basin's place in ascending code order; element 0
  // belongs to no sub-basin.
  std::vector<int> code;
  std::vector<double> kelsqd;              // minutes
  std::vector<double> kelsqi;              // minutes
  std::vector<double> channelDensity;      // as read
  std::vector<double> kelsqlatReciprocal;  // 1 / kelsqlat; 0 for a negative kelsqlat
  std::vector<double> baseflowReduction;   // "QB-Red.Faktor"
  std::vector<double> snowRunoffFraction;  // "SnowRunoff_fraction"
};

// A storage coefficient in hours as minutes: below 0.001 h it is 0.06 min, else 60 times it.
double StorageCoefficientMinutes(double hours);

// Reads the seven lines of the table from `in`, which stands at the code line. `zoneCodes`
// holds the codes of sub-basins 1..n in ascending order (element 0 unused). Each line is read
// value by value, then the rest of it is skipped. Failures log their FATAL entry (naming
// `controlFileName`) and throw 10: a code that cannot be read or is no sub-basin code, a value
// that cannot be read, a table that leaves the smallest sub-basin without values, and a
// kelsqlat of 0 (whose reciprocal does not exist). A listed code that is no zone code names
// the zone grid `zoneGridName` and says whether the grid or the list lacks it.
SubbasinParameters ReadSubbasinTable(std::istream& in, DiagnosticsLog& log, const std::vector<int>& zoneCodes,
                                     const std::string& controlFileName, const std::string& moduleName,
                                     const std::string& zoneGridName);

}  // namespace kalmo

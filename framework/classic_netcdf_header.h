#pragma once
// A plausibility walk over the header of a classic netCDF file (CDF-1, CDF-2, CDF-5)
// before the library opens it: every count, name length and variable size must fit in the
// file, so a damaged header ends in a message rather than in an allocation of many GB.

#include <string>

namespace kalmo {

class ClassicNetcdfHeader {
 public:
  // True when `fileName` is no classic netCDF file (nothing to check) or its header fits
  // the file; else false with the reason.
  static bool Fits(const std::string& fileName, std::string& reason);
};

}  // namespace kalmo

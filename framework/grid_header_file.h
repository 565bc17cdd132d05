#pragma once
// The header of a grid file alone, for readers that need the geometry before any grid
// (the zone grid of the set-up): ASCII with keywords in any case and corner or centre
// coordinates, binary doubles or floats.

#include <string>

#include "framework/diagnostics_log.h"
#include "framework/grid_file_header.h"

namespace kalmo {

class GridHeaderFile {
 public:
  // The twelve header values of `name` (an ASCII file gives the first six, the rest 0).
  // Fails with 21 when the file cannot be opened or is a directory, with 22 when it is
  // no grid file.
  static GridFileHeader Read(DiagnosticsLog& log, const std::string& name);
};

}  // namespace kalmo

// After the set-up: every section of the control file must be one the run reads (or one of a
// sub-model it does not use), and a section it reads must stand only once.

#include <mpi.h>

#include <fstream>
#include <map>
#include <string>

#include "app/collective_failure.h"
#include "app/modell_application.h"
#include "framework/control_file_origin.h"
#include "framework/diagnostics_log.h"

namespace kalmo {

namespace {

// Sections of sub-models and settings a run may leave unread when they are switched off or
// not needed (the glacier sections of a run without glaciers): no WARNING for them.
bool KnownSection(const std::string& token) {
  static const char* const kKnown[] = {
      "[ExternalCoupling]",  "[LayeredSnowModel]",      "[LayeredSnowProperties]", "[SiltingUpModel]",
      "[SpinUp]",            "[SurfaceRoutingModel]",   "[RegionalSuperposition]", "[data_assimilation]",
      "[evapotranspiration]", "[evapotranspiration_model]", "[groundwater_flow]",     "[groundwater_tuning]",
      "[heat_transfer]",     "[ice_firn]",              "[interception_model]",    "[irrigation]",
      "[irrigation_table]",  "[lake_model]",            "[multilayer_landuse]",    "[permafrost]",
      "[precipitation_correction]", "[radiation_correction]", "[routing_model]",   "[snow_model]",
      "[soil_surface_groundwater_substeps]", "[special_output]", "[substance_transport]", "[unsatzon_model]",
      "[unsatzon_tuning]"};
  for (const char* known : kKnown) {
    if (token == known) return true;
  }
  return false;
}

}  // namespace

void ModellApplication::CheckControlFileSections() {
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const std::string& compiled = compiledControlFileName;
  RunOnRankZero(rank, size, [&] {
    std::ifstream in(compiled);
    if (!in) return;
    // Readers take the first section of a name; the line of that first one, per name.
    std::map<std::string, std::int64_t> firstLine;
    std::string line;
    for (std::int64_t number = 1; std::getline(in, line); ++number) {
      const auto begin = line.find_first_not_of(" \t\r\f\v");
      if (begin == std::string::npos || line[begin] != '[') continue;
      const auto end = line.find_first_of(" \t\r\f\v", begin);
      const std::string token = line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
      if (token.size() < 3 || token.back() != ']') continue;
      // A bracketed name with values behind it names a grid inside another section's values (the
      // spin-up's class grids: "[elevation_model] 5 linear"), not a section of its own.
      const auto rest = end == std::string::npos ? std::string::npos : line.find_first_not_of(" \t\r\f\v", end);
      if (rest != std::string::npos && line[rest] != '#') continue;
      const auto [first, isNew] = firstLine.emplace(token, number);
      if (!isNew) {
        // Only the first would be read: an edit of the second would change nothing.
        if (SectionSought(token)) {
          Fatal(*log, 17, "error in control file: the section ", token, " is given twice (control file ",
                ControlFileLocation(compiled, first->second), ", and ", ControlFileLocation(compiled, number),
                "); only the first would be read. Remove one of them.");
        }
        LogEntry(*log, "WARNING: ", "control file: the section ", token, " is given twice (control file ",
                 ControlFileLocation(compiled, first->second), ", and ", ControlFileLocation(compiled, number),
                 ") and is not read by this run.");
        continue;
      }
      if (!SectionSought(token) && !KnownSection(token)) {
        LogEntry(*log, "WARNING: ", "control file: the section ", token, " (control file ",
                 ControlFileLocation(compiled, number),
                 ") is not read by this run and belongs to no sub-model: a misspelt name, or the section of an "
                 "input this run does not use. It is passed over.");
      }
    }
  });
}

}  // namespace kalmo

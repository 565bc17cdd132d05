#pragma once
// One tracer (a solute carried by the water) of [substance_transport].

#include <string>
#include <vector>

namespace kalmo {

struct TracerRecord {
  std::string name;  // three lower-case characters, padded with "_"
  int radioactive = 0;
  int evaporating = 0;
  double min_conc = 0.0;
  double max_conc = 0.0;     // as written; the unit is checked, not converted
  double half_time = 0.0;    // days; -9999.0 for a tracer that is not radioactive
  double gwini = 0.0;        // initial concentration in groundwater
  double soilini = 0.0;      // initial concentration in the soil
  double decayFactor = 0.0;  // per time step; written by the sub-models' tracer set-up
  // Per routing sub-interval; written by the discharge routing.
  double decayFactorSubInterval = 1.0;
  std::string path;     // directory of the tracer's output
  std::string statext;  // extension of its statistics files
  std::string gridext;  // extension of its grid files
  int statcode = 0;
  int gridcode = 0;
};

// Entries 1..count; entry 0 exists and stays empty.
using TracerTable = std::vector<TracerRecord>;

}  // namespace kalmo

#pragma once
// Settings of a whole model run read from the general sections of the control file:
// [output_interval], [output_list], [coordinates], [meteo_data_count], [meteo_names].

#include <string>
#include <vector>

namespace kalmo {

struct GeneralSettings {
  int logInterval = 0;             // hours between the per-step log lines of the sub-models
  int searchRadiusWarning = 0;     // 0 or 1
  int dischargeUnitSwitch = 0;     // 0 or 1; the routing model reads it itself
  double stepEndShiftMinutes = 0;  // min_to_int_end, never negative
  int meteoCount = 0;
  double latitude = 0, longitude = 0, referenceMeridian = 0;
  double timeShift = 0;                 // from the data time to local time
  std::vector<std::string> meteoNames;  // 1..meteoCount; entry 0 unused
  int outputListCount = 0;
  std::vector<int> outputListCodes;  // 1..outputListCount, strictly rising; empty when the count is 0 or less
};

}  // namespace kalmo

#pragma once
// What the set-up object hands to the application once the set-up steps are done; the
// application passes these values on to every model object it constructs.

#include <cstdint>
#include <optional>
#include <string>

#include "app/general_settings.h"

namespace kalmo {

struct RunSettings {
  std::string compiledControlFileName;
  GeneralSettings general;
  int ownGridCount = 0;
  std::int64_t startHour = 0, startDay = 0, startMonth = 0, startYear = 0;
  std::int64_t endHour = 0, endDay = 0, endMonth = 0, endYear = 0;
  int ncols = 0, nrows = 0, firstRow = 0, lastRow = 0;
  double xllcorner = 0, yllcorner = 0, cellsize = 0, nodata = 0;
  bool asciiOutput = false, doubleOutput = false, netcdfOutput = false;
  std::optional<std::string> inputDirectory, outputDirectory;
  // The state written during the run, besides the one at its end: every `stateEveryDays` days
  // from the start, or at every month's or year's end (0 and false: none).
  int stateEveryDays = 0;
  bool stateAtMonthEnd = false, stateAtYearEnd = false;

  // The directories as the model objects take them: null when not given.
  const std::string* InputDirectory() const { return inputDirectory ? &*inputDirectory : nullptr; }
  const std::string* OutputDirectory() const { return outputDirectory ? &*outputDirectory : nullptr; }
};

}  // namespace kalmo

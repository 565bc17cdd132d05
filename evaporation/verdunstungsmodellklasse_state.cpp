// The evapotranspiration model's stored state: the relative sunshine of the day being summed
// (or its mean, carried through the night) and where its summing stands. A run that ends in
// the middle of a day hands them to the run that goes on from there, so that a warm start
// at any hour continues the unbroken run. The grid travels in its own file beside the other
// state grids; the step count and the summing switch in a section of the storage file, after
// the snow model's.

#include <cerrno>
#include <fstream>
#include <sstream>

#include "evaporation/verdunstungsmodellklasse.h"
#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
#include "framework/text_helpers.h"

namespace kalmo {

namespace {

constexpr const char* kHeader = "[evapotranspiration_model]";

}  // namespace

const char* const verdunstungsmodellklasse::kSunshineStateFile = "SSDTemp_state";

void verdunstungsmodellklasse::ReadStorageSection(const std::string* name, int mode) {
  if (moduleFlag == 0 || !name || mode == 2 || mode == 4) return;
  storageFileName = *name;
  if (mode != 1 || timeStepMinutes >= 720) return;
  std::string path = *name;
  AddDefaultDirectory(inputDirectory, path);
  std::ifstream in(path);
  if (!SkipToSectionLine(in, kHeader)) {
    *log << "WARNING: " << kHeader << " not found in storage content file " << path
         << ": the relative sunshine of the day starts afresh in " << moduleName << "[end-entry]";
    return;
  }
  std::string line;
  auto number = [&](const char* label) {
    long value = -1;
    if (!std::getline(in, line) || !(std::istringstream(line) >> value) || value < 0) {
      Fatal(*log, 71, "(evapotranspiration model) error in storage file content reading ", label, " in ", path,
            ": \"", line, "\"\nKalmo throws...");
    }
    return value;
  };
  const long steps = number("the count of daylight steps");
  const long summing = number("the summing switch");
  if (summing > 1) Fatal(*log, 71, "(evapotranspiration model) summing switch ", summing, " in ", path, " is not 0 or 1");
  if (!InputFilePresent(kSunshineStateFile)) {
    *log << "WARNING: " << kSunshineStateFile << " not found: the relative sunshine of the day starts afresh in "
         << moduleName << "[end-entry]";
    return;
  }
  ReadGrid(kSunshineStateFile, ssdTemp, 0, false, true, 0.0, false, false, false, false, kStateGrid);
  // While the day is summed the grid holds a sum of relative sunshine, not a share.
  StateRange sunshine = StorageRange("SSDTemp");
  sunshine.holesAllowed = true;
  CheckStateGrid(ssdTemp, kSunshineStateFile, sunshine);
  sunshineSteps = static_cast<int>(steps);
  sunshineAccumulating = summing == 1;
}

void verdunstungsmodellklasse::WriteStorageSection() {
  if (storageFileName.empty() || timeStepMinutes >= 720) return;
  WriteGatheredGrid(ssdTempIndex, ssdTemp, kSunshineStateFile);
  std::string path = storageFileName;
  AddDefaultDirectory(outputDirectory, path);
  std::ofstream out(path, std::ios::app);
  if (!out) Fatal(*log, 15, "error opening storage content file ", path, " for writing", SystemReason(errno));
  errno = 0;
  out << kHeader << "\n"
      << sunshineSteps << " (daylight steps summed in SSDTemp)\n"
      << (sunshineAccumulating ? 1 : 0) << " (1: summing the relative sunshine of the day, 0: holding its mean)\n\n";
  out.close();
  if (out.fail()) Fatal(*log, 16, "cannot close ", path, SystemReason(errno));
}

}  // namespace kalmo

#include "app/defaultini.h"

#include <exception>

#include "app/control_file_compiler.h"
#include "framework/diagnostics_log.h"

namespace kalmo {

defaultini::defaultini(int& errorCode, DiagnosticsLog* logIn, const std::string& controlFileNameIn,
                       StatisticsRegistryEntry* registryIn, int registrySizeIn, int variantIn, GridTable* table)
    : modelobject(logIn, controlFileNameIn, 0, false, false, false, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                  nullptr),
      registry(registryIn),
      registrySize(registrySizeIn) {
  try {
    *log << "file defltuzr, compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    moduleName = "defaults";
    variant = variantIn;
    gridTable = table;
    stepCounter = 0;
    landuseLayers.assign(1, nullptr);
  } catch (int code) {
    errorCode = code;
  } catch (...) {
    errorCode = kUnexpectedErrorCode;
  }
}

void defaultini::RunInitStep(bool& done) {
  done = false;
  // One case per set-up step, in the order every process runs them.
  switch (stepCounter) {
    case 0:
      CompileAndReadGeneralSections();
      break;
    case 1:
      OpenControlFile();
      break;
    case 2:
      ReadModelTime();
      SetEndDate(endYear, endMonth, endDay, endHour);
      break;
    case 5:
      irrigationSwitch = 0;
      ReadRadiationCorrectionSwitch();
      CloseControlFileChecked(controlFileName);
      break;
    default:
      if (stepCounter >= kFinalStep) {
        CloseControlFileChecked(controlFileName);
        logInterval = 1;
        done = true;
      }
      break;
  }
  ++stepCounter;
}

void defaultini::CompileAndReadGeneralSections() {
  // Rank 0 compiles; every process waits for the complete copy and reads only that.
  compiledControlFileName = CompileControlFile(*log, controlFileName);
  controlFileName = compiledControlFileName;
  ReadGeneralSections(controlFileName, general);
  stepEndShiftMinutes = general.stepEndShiftMinutes;
  stepEndShift = stepEndShiftMinutes / 60.0;
}

void defaultini::CloseControlFileChecked(const std::string& fileName) {
  if (!controlFile.is_open()) return;
  controlFile.clear();
  controlFile.close();
  if (controlFile.fail()) Fatal(*log, 11, "error closing ", fileName);
}

void defaultini::ExportSettings(RunSettings& settings) {
  settings.compiledControlFileName = std::move(compiledControlFileName);
  compiledControlFileName.clear();
  settings.general = general;
  settings.ownGridCount = ownGridCount;
  settings.startHour = startHour;
  settings.startDay = startDay;
  settings.startMonth = startMonth;
  settings.startYear = startYear;
  settings.endHour = endHour;
  settings.endDay = endDay;
  settings.endMonth = endMonth;
  settings.endYear = endYear;
  settings.ncols = ncols;
  settings.nrows = nrows;
  settings.firstRow = firstRow;
  settings.lastRow = lastRow;
  settings.xllcorner = xllcorner;
  settings.yllcorner = yllcorner;
  settings.cellsize = cellsize;
  settings.nodata = nodata;
  settings.asciiOutput = asciiOutput;
  settings.doubleOutput = doubleOutput;
  settings.netcdfOutput = netcdfOutput;
  settings.inputDirectory = inputDirectoryText;
  settings.outputDirectory = outputDirectoryText;
}

void defaultini::DeleteModule() {
  landuseLayers.clear();
  landuseLayerCount = 0;
  general = GeneralSettings{};
  compiledControlFileName.clear();
  inputDirectory = nullptr;
  outputDirectory = nullptr;
  inputDirectoryText.reset();
  outputDirectoryText.reset();
  modelobject::DeleteModule();
}

}  // namespace kalmo

#pragma once
// The set-up object of one model run. It compiles the control file, reads the settings the
// whole run shares and builds the model domain one step per call of RunInitStep; the
// application then copies the shared settings (ExportSettings) and hands them to every
// sub-model it constructs.

#include <optional>
#include <string>
#include <vector>

#include "app/general_settings.h"
#include "app/run_settings.h"
#include "framework/modelobject.h"

namespace kalmo {

struct StatisticsRegistryEntry;

class defaultini : public modelobject {
 public:
  // The call of RunInitStep with this step number (or a later one) completes the set-up.
  static constexpr int kFinalStep = 23;
  // Any exception other than an int code is reported as this code.
  static constexpr int kUnexpectedErrorCode = 103;

  // Never throws: an int code goes to `errorCode`, any other exception gives 103.
  defaultini(int& errorCode, DiagnosticsLog* log, const std::string& controlFileName, StatisticsRegistryEntry* registry,
             int registrySize, int variant, GridTable* gridTable);

  // Performs the step named by the step counter and advances it; `done` is set once the last
  // step has run. Every process must make the same calls: the steps hold collective operations.
  void RunInitStep(bool& done);
  void DeleteModule() override;

  // --- general sections and model time --------------------------------------------------------
  // Reads [output_interval], [output_list], [coordinates], [meteo_data_count] and [meteo_names]
  // from `fileName`, which it opens and closes itself. The grid format flags and default
  // directories of [output_interval] become this object's own.
  void ReadGeneralSections(const std::string& fileName, GeneralSettings& settings);
  // [model_time] from the open control file, with the calendar rules applied.
  void ReadModelTime();
  // The first integer of [radiation_correction]; kept, not used by the set-up.
  void ReadRadiationCorrectionSwitch();
  // [soil_surface_groundwater_substeps] (1 when absent); opens and closes the control file.
  int ReadSubstepCount();
  // Copies the shared settings into the application's record; the compiled control-file name
  // moves over and is cleared here.
  void ExportSettings(RunSettings& settings);

  int StepCounter() const { return stepCounter; }
  const GeneralSettings& General() const { return general; }
  int RadiationCorrectionSwitch() const { return radiationCorrectionSwitch; }
  int SubstepCount() const { return substepCount; }

  // --- grid references into the GridTable --------------------------------------------------------
  GridMatrix zoneGrid = nullptr;
  GridMatrix elevationGrid = nullptr;
  GridMatrix soilTypeGrid = nullptr;
  GridMatrix irrigationCodeGrid = nullptr;
  GridMatrix slopeGrid = nullptr;
  GridMatrix aspectGrid = nullptr;
  GridMatrix iceFirnGrid = nullptr;
  // Element 0 the land-use grid itself, elements 1..landuseLayerCount its layers.
  std::vector<GridMatrix> landuseLayers;
  int landuseLayerCount = 0;
  double maxElevation = 0.0;

  // --- shared with the application ---------------------------------------------------------------
  StatisticsRegistryEntry* registry = nullptr;
  int registrySize = 0;
  // Entries 3 .. ownGridCount + 2 of the GridTable belong to the set-up object.
  int ownGridCount = 0;
  int variableGridCount = 0;
  int irrigationSwitch = 0;

  // --- external coupling ---------------------------------------------------------------------------
  int couplingMode = 0;
  int waitInterval = 100;
  std::string couplingModeLetter = "I";

 private:
  void CompileAndReadGeneralSections();
  void ReadOutputInterval(GeneralSettings& settings);
  void ReadOptionalOutputSettings();
  void ReadOutputList(GeneralSettings& settings);
  void ReadMeteoNames(GeneralSettings& settings);
  void CloseControlFileChecked(const std::string& fileName);
  // The next number on the control file, as fscanf would read it: white space is skipped;
  // on success the rest of its line is skipped, otherwise the file stays at the word.
  template <typename T>
  bool TryReadNumber(T& target);

  // Selects behaviour of the table readers, the irrigation sections and step 17; the
  // application passes 2.
  int variant = 0;
  int stepCounter = 0;
  int substepCount = 1;
  int radiationCorrectionSwitch = 0;
  GeneralSettings general;
  std::string compiledControlFileName;
  std::optional<std::string> inputDirectoryText, outputDirectoryText;
};

}  // namespace kalmo

// The time loop of one model run and the temperature pre-spin-up.

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iomanip>
#include <iostream>
#include <vector>

#include "app/defaultini.h"
#include "app/modell_application.h"
#include "app/special_output_class.h"
#include "app/tracer_ini_class.h"
#include "evaporation/expokorrklasse.h"
#include "evaporation/interception_model.h"
#include "evaporation/verdunstungsmodellklasse.h"
#include "framework/diagnostics_log.h"
#include "framework/modelobject.h"
#include "lateral/gwflowclass.h"
#include "lateral/siltingupclass.h"
#include "lateral/surfaceroutingclass.h"
#include "meteo/meteo_input_dates.h"
#include "meteo/meteointerpol.h"
#include "meteo/precipitation_correction_model.h"
#include "meteo/regional_superposition_model.h"
#include "routing/abflussmodellklasse.h"
#include "routing/data_assimilation.h"
#include "routing/irrigationclass.h"
#include "snow/schneemodellklasse.h"
#include "soil/unsatzon_model.h"

namespace kalmo {

std::int64_t HoursSinceEpoch(const StepDate& d) {
  const std::int64_t y = d.month <= 2 ? d.year - 1 : d.year;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yearOfEra = y - era * 400;
  const std::int64_t monthFromMarch = d.month > 2 ? d.month - 3 : d.month + 9;
  const std::int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + d.day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return (era * 146097 + dayOfEra) * 24 + d.hour;
}

namespace {

bool NeedsStationRegression(const meteointerpol& input) { return input.Method() == 10 || input.Method() == 11; }

int Rank() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

}  // namespace

void ModellApplication::TakeStepDateFromFirstInput() {
  if (MeteoCount() > 0) {
    MeteoInput(1)->GetCurrentDate(stepDate.hour, stepDate.day, stepDate.month, stepDate.year);
  } else {
    stepDate = StepDate{-9999, -9999, -9999, -9999};
  }
}

bool ModellApplication::AllInputsAtEnd() const {
  for (int i = 1; i <= MeteoCount(); ++i) {
    if (!MeteoInput(i)->EndOfData()) return false;
  }
  return true;
}

int ModellApplication::run() {
  try {
    repetition = 1;
    if (spinUpSwitch > 0) {
      if (doTemperaturePreSpinUp > 0) PreSpinUp();
      if (spinUpSwitch > 0 && repeatCnt <= 0) {
        endOfData = 1;
        return commandState;
      }
    }
    StartWaterBalance();
    StartEnergyBalance();
    const auto hourKey = [](std::int64_t h, std::int64_t d, std::int64_t m, std::int64_t y) {
      return HoursSinceEpoch(StepDate{h, d, m, y});
    };
    progress.emplace(hourKey(settings.startHour, settings.startDay, settings.startMonth, settings.startYear),
                     hourKey(settings.endHour, settings.endDay, settings.endMonth, settings.endYear),
                     spinUpSwitch == 1 ? repeatCnt : 1, kProgressSeconds);
    loopStart = std::chrono::steady_clock::now();
    while (endOfData == 0) RunTimeStep();
    FinishWaterBalance();
    FinishEnergyBalance();
  } catch (int) {
    *log << "FATAL: Exception in Modellapplication::run() caught!"
         << "[end-entry]";
    throw;
  }
  return commandState;
}

bool ModellApplication::RunTimeStep() {
  const int meteoCount = MeteoCount();

  // 1. Ctrl-C and external commands of all processes.
  CombineCommandStateWithMenu();
  // 2. The step's date; February of its year in every month table.
  TakeStepDateFromFirstInput();
  if (stepDate.year != -9999) SetFebruaryOfYear(stepDate.year);
  // 3. The external model's turn.
  if (setup->IsCouplingOn()) CouplingWait();
  // 4. A requested finish, stop or flush. Data that end with this step, before the end date,
  // end the run as the end date would: every sub-model writes its end-of-run output with it.
  CarryOutCommandState(false);
  if (commandState != kFinishedState && DataEndWithThisStep()) {
    *log << "WARNING: the meteorological data end with " << stepDate.hour << " h " << stepDate.day << "."
         << stepDate.month << "." << stepDate.year << " (the last date read), before the end date "
         << settings.endHour << " h " << settings.endDay << "." << settings.endMonth << "." << settings.endYear
         << " asked for in [model_time]: the run ends here and writes its end-of-run output for this date";
    if (endingInput > 0) {
      *log << ". The data of " << MeteoInput(endingInput)->VariableName() << " ("
           << MeteoInput(endingInput)->CurrentRecordFile() << ") end here, while other inputs go on: the run ends"
           << " with the last record all files have";
    }
    *log << "[end-entry]";
    EndAllModelsWithThisStep(false);
  }
  // A state due at the end of this step: the sub-models write into its folder as they go.
  BeginPeriodicStateWhenDue();

  const std::int64_t hour = stepDate.hour, day = stepDate.day, month = stepDate.month, year = stepDate.year;

  // 5.-9. Meteorological fields of the step.
  for (int i = 1; i <= meteoCount; ++i) {
    if (NeedsStationRegression(*MeteoInput(i))) MeteoInput(i)->RegressionFromStations(0);
  }
  // The station values as the files hold them, before the correction changes them in place.
  for (int i = 1; i <= meteoCount; ++i) MeteoInput(i)->CheckStationValues();
  if (regionalSuperposition->GetModuleFlag() == 0) precipitationCorrection->CorrectStationValues();
  std::vector<meteointerpol*> inputs(static_cast<std::size_t>(meteoCount));
  for (int i = 1; i <= meteoCount; ++i) {
    inputs[static_cast<std::size_t>(i) - 1] = MeteoInput(i);
    MeteoInput(i)->Interpolate(static_cast<std::uint64_t>(hour), static_cast<std::uint64_t>(day),
                               static_cast<std::uint64_t>(month), static_cast<std::uint64_t>(year));
  }
  ReportSearchRadii(inputs);
  regionalSuperposition->RunTimeStep(hour, day, month, year);
  if (regionalSuperposition->GetModuleFlag() != 0 || precipitationCorrection->IsGridMode()) {
    precipitationCorrection->CorrectGrid();
  }

  // 10. The step length of the land-use update: the evapotranspiration model's time step
  // once that model runs, the model's own step until then.
  const int stepMinutes = evapotranspiration->GetModuleFlag() != 0 ? evapotranspiration->GetTimeStepMinutes()
                                                                   : ModelStepMinutes();

  // 11. Grids of the set-up.
  setup->UpdatePeriodicGrids(hour, day, month, year, stepMinutes);
  setup->UpdateLanduseParameters(hour, day, month, year, stepMinutes);
  // 12. Data assimilation of the step.
  if (dataAssimilation) dataAssimilation->RunTimeStep(hour, day, month, year);
  // 13. The meteorological output; the statistics show the grids as assimilated.
  std::vector<bool> replaced(inputs.size(), false);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    replaced[i] = dataAssimilation && dataAssimilation->ReplacedGrid(inputs[i]->ResultGridIndex());
  }
  CompleteStatistics(inputs, replaced);
  for (int i = 1; i <= meteoCount; ++i) MeteoInput(i)->WriteResultGrid();
  regionalSuperposition->WriteOutput();

  // 14.-17. Radiation correction, potential evapotranspiration, irrigation, snow evaporation;
  // interception and snow (interception first when interceptionFirst); silting-up; the begin
  // of the step of the soil model, surface routing, real evapotranspiration and groundwater.
  radiationCorrection->RunTimeStep(hour, day, month, year);
  evapotranspiration->ComputePotentialEvapotranspiration(hour, day, month, year);
  if (irrigation) irrigation->RunTimeStep(hour, day, month, year);
  evapotranspiration->ComputeSnowEvaporation(hour, day, month, year);
  if (interceptionFirst) interception->RunTimeStep(hour, day, month, year);
  snowModel->ComputeTimeStep(hour, day, month, year);
  if (!interceptionFirst) interception->RunTimeStep(hour, day, month, year);
  if (siltingUp && siltingUp->GetModuleFlag() != 0) {
    if (soilModel) soilModel->HandLayeredSnowInputToSiltingUp();
    siltingUp->RunTimeStep(hour, day, month, year);
  }
  if (soilModel) soilModel->BeginTimeStep(hour, day, month, year);
  if (surfaceRouting) surfaceRouting->BeginTimeStep(hour, day, month, year);
  evapotranspiration->BeginRealEvapotranspirationStep(hour, day, month, year);
  if (groundwaterFlow) groundwaterFlow->BeginTimeStep(hour, day, month, year);

  // 18. Sub-steps of the soil model, surface routing, evapotranspiration and groundwater.
  for (int s = 1; s <= substepCount; ++s) {
    if (soilModel) soilModel->RunTimeStep(hour, day, month, year);
    if (surfaceRouting) surfaceRouting->RunTimeStep(hour, day, month, year);
    if (soilModel && surfaceRouting) soilModel->BookRoutedDirectRunoff();
    evapotranspiration->RunSubStep(hour, day, month, year);
    if (groundwaterFlow) groundwaterFlow->RunTimeStep(hour, day, month, year);
    specialOutput->CollectSpecialOutput(hour, day, month, year, true, s);
  }

  // 19. End of the step of snow, soil model, surface routing, evapotranspiration and
  // groundwater; discharge routing.
  snowModel->EndTimeStep(hour, day, month, year);
  if (soilModel) {
    soilModel->ComputeMaxPumping();
    soilModel->EndTimeStep();
  }
  if (surfaceRouting) surfaceRouting->EndTimeStep();
  evapotranspiration->SumTotalEvapotranspiration(hour, day, month, year);
  if (groundwaterFlow) groundwaterFlow->WriteStepOutput(hour, day, month, year);
  if (routingModel) routingModel->RunTimeStep(hour, day, month, year);
  StepWaterBalance();

  // 20. Standard and variable grids with their statistics.
  setup->WriteStandardGrids(hour, day, month, year);
  setup->WriteVariableGrids(hour, day, month, year);
  setup->ResetStandardGridStatistics();
  setup->AddStandardGridStatistics();
  setup->CompleteStandardGridStatistics(hour, day, month, year);

  // 21. Point output of the step.
  specialOutput->CollectSpecialOutput(hour, day, month, year, false, 0);
  FlushTablesWhenDue();

  // 22. The next record of every input.
  for (int i = 1; i <= meteoCount; ++i) MeteoInput(i)->ReadNextDataSet();
  const std::vector<const meteointerpol*> readInputs(inputs.begin(), inputs.end());
  CheckInputsAtOneDate(*log, readInputs);
  CheckNextStepDate(readInputs);
  endOfData = AllInputsAtEnd() ? 1 : 0;
  previousStepDate = stepDate;
  FinishPeriodicState();
  ShowProgress();

  // 23. Export to the external model.
  if (setup->IsCouplingOn()) CouplingExport();

  // 24. Spin-up: the time range again, with the models' states carried on; a finish request
  // ends the remaining passes too.
  if (spinUpSwitch == 1 && endOfData == 1 && repeatCnt > repetition && commandState != kFinishedState) {
    *log << "INFO: SpinUp reached end of defined time range for run #" << repetition
         << ", resetting inputs and starting again now (repetition " << (repetition + 1) << " of " << repeatCnt << ")"
         << "[end-entry]";
    endOfData = 0;
    for (int i = 1; i <= meteoCount; ++i) {
      MeteoInput(i)->RewindToStart();
      MeteoInput(i)->ReadNextDataSet();
    }
    ++repetition;
  }
  return endOfData == 0;
}

void ModellApplication::ShowProgress() {
  // Only the console sees it: no output file changes with the machine's pace.
  if (Rank() != 0 || !progress) return;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - loopStart).count();
  if (const auto line =
          progress->Step(stepDate.hour, stepDate.day, stepDate.month, stepDate.year, repetition, seconds)) {
    std::cout << *line << std::endl;
  }
}

int ModellApplication::ModelStepMinutes() const {
  // The evapotranspiration model's step takes the place of this once that model is built.
  if (previousStepDate.year != -1 && stepDate.year != -9999) {
    const std::int64_t hours = HoursSinceEpoch(stepDate) - HoursSinceEpoch(previousStepDate);
    if (hours > 0 && hours <= 24 * 366) return static_cast<int>(hours * 60);
  }
  // Before the second step (and after a rewind): the step the sub-model sections give.
  const int sectionStep = regionalSuperposition ? regionalSuperposition->GetTimeStepMinutes() : 0;
  return sectionStep > 0 ? sectionStep : 1440;
}

void ModellApplication::SetFebruaryOfYear(std::int64_t year) {
  for (int i = 1; i <= MeteoCount(); ++i) MeteoInput(i)->SetFebruaryOfYear(year);
  // Every model object of the run: one left out would end its months by another February.
  for (modelobject* m : std::initializer_list<modelobject*>{
           setup.get(), tracerIni.get(), regionalSuperposition.get(), precipitationCorrection.get(),
           radiationCorrection.get(), evapotranspiration.get(), snowModel.get(), interception.get(), siltingUp.get(),
           soilModel.get(), surfaceRouting.get(), groundwaterFlow.get(), routingModel.get(), irrigation.get(),
           dataAssimilation.get(), specialOutput.get()}) {
    if (m) m->SetFebruaryOfYear(year);
  }
}

void ModellApplication::CheckNextStepDate(const std::vector<const meteointerpol*>& inputs) {
  if (inputs.empty() || stepDate.year == -9999) return;
  const RecordDate done{stepDate.year, stepDate.month, stepDate.day, stepDate.hour};
  std::int64_t stepHours = 0;
  const int evapotranspirationMinutes =
      evapotranspiration->GetModuleFlag() != 0 ? evapotranspiration->GetTimeStepMinutes() : 0;
  if (evapotranspirationMinutes > 0 && evapotranspirationMinutes % 60 == 0) {
    stepHours = evapotranspirationMinutes / 60;
  } else {
    if (dataStepHours == 0 && !inputs.front()->EndOfData()) {
      RecordDate next;
      inputs.front()->GetCurrentDate(next.hour, next.day, next.month, next.year);
      // Two records of one hour (24 h of a day and 0 h of the next) are a step of none: the
      // shortest step a dated record can make is then checked, and fails.
      dataStepHours = std::max<std::int64_t>(1, next.Hours() - done.Hours());
    }
    stepHours = dataStepHours;
  }
  CheckInputsAtNextStep(*log, inputs, done, stepHours);
}

bool ModellApplication::DataEndWithThisStep() {
  if (MeteoCount() == 0 || stepDate.year == -9999) return false;
  // A spin-up pass to follow starts the data again.
  if (spinUpSwitch == 1 && repeatCnt > repetition) return false;
  if (DateKey(stepDate.year, stepDate.month, stepDate.day, stepDate.hour) >=
      DateKey(settings.endYear, settings.endMonth, settings.endDay, settings.endHour)) {
    return false;
  }
  // The run ends with the last record every input has: one file shorter than the others
  // ends it as the end of all the data would, with every table and the end state complete.
  bool someGoOn = false;
  endingInput = 0;
  for (int i = 1; i <= MeteoCount(); ++i) {
    if (MeteoInput(i)->HasNextDataSet()) {
      someGoOn = true;
    } else if (endingInput == 0) {
      endingInput = i;
    }
  }
  if (endingInput == 0) return false;
  if (!someGoOn) endingInput = 0;
  return true;
}

void ModellApplication::PreSpinUp() {
  if (MeteoCount() < 1 || MeteoInput(1)->VariableName() != "temperature") {
    Fatal(*log, 1035,
          "temperature interpolation not found. This is required for pre-SpinUp! (no regions should be used for "
          "pre-SpinUp)");
  }
  meteointerpol& temperature = *MeteoInput(1);
  const double shiftHours = settings.general.stepEndShiftMinutes / 60.0;
  while (endOfData == 0) {
    CombineCommandStateWithMenu();
    CarryOutCommandState(true);
    TakeStepDateFromFirstInput();
    SetFebruaryOfYear(stepDate.year);
    const std::int64_t hour = stepDate.hour, day = stepDate.day, month = stepDate.month, year = stepDate.year;
    if (NeedsStationRegression(temperature)) temperature.RegressionFromStations(0);
    if (static_cast<double>(hour) + shiftHours == 24.0) {
      *log << std::setw(20) << "temperature pre-SpinUp " << day << "." << month << "." << year << " " << hour << ". h "
           << "[end-entry]";
    }
    temperature.Interpolate(static_cast<std::uint64_t>(hour), static_cast<std::uint64_t>(day),
                            static_cast<std::uint64_t>(month), static_cast<std::uint64_t>(year));
    temperature.WriteResultGrid();
    // The soil model's temperature-only step of the pre-spin-up.
    if (soilModel) soilModel->PreSpinUpStep(hour);
    temperature.ReadNextDataSet();
    CheckNextStepDate({&temperature});
    if (temperature.EndOfData()) endOfData = 1;
  }
  *log << "INFO: pre-SpinUp reached end of defined time range. Soil-temperatures are going to be set now."
       << "[end-entry]";
  if (soilModel) soilModel->FinishPreSpinUp();
  endOfData = 0;
  temperature.RewindToStart();
  temperature.ReadNextDataSet();
}

}  // namespace kalmo

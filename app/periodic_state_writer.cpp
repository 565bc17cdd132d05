// The state a run writes during its course, so that a run that dies (a killed process, a lost
// node) can go on from its last state instead of from its start. The state is what the run
// would write at its end if it ended with the step: every state grid and stack, and each
// process's storage file with its date. It goes into a dated folder of the output directory,
// which takes its name only when every file in it is complete.

#include <mpi.h>

#include <cmath>
#include <filesystem>
#include <system_error>

#include "app/collective_failure.h"
#include "app/modell_application.h"
#include "evaporation/verdunstungsmodellklasse.h"
#include "framework/calendar.h"
#include "framework/diagnostics_log.h"
#include "framework/modelobject.h"
#include "framework/periodic_state.h"
#include "framework/text_helpers.h"
#include "lateral/surfaceroutingclass.h"
#include "routing/abflussmodellklasse.h"
#include "routing/irrigationclass.h"
#include "snow/schneemodellklasse.h"
#include "soil/unsatzon_model.h"

namespace kalmo {

namespace {

constexpr const char* kPartSuffix = ".part";
// The code of a storage file that cannot be written.
constexpr int kStateFolderCode = 64;

void MpiRankAndSize(int& rank, int& size) {
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
}

}  // namespace

bool ModellApplication::PeriodicStateDue() {
  if (settings.stateEveryDays <= 0 && !settings.stateAtMonthEnd && !settings.stateAtYearEnd) return false;
  if (stepDate.year == -9999) return false;
  // The day ends with this step as the grids' daily output sees it.
  const auto shift = static_cast<std::int64_t>(std::trunc(settings.general.stepEndShiftMinutes / 60.0));
  if (stepDate.hour + shift != 24) return false;
  ++dayEndsInRun;
  const bool monthEnd = stepDate.day == DaysInMonth(stepDate.year, stepDate.month);
  const bool due = (settings.stateEveryDays > 0 && dayEndsInRun % settings.stateEveryDays == 0) ||
                   (settings.stateAtMonthEnd && monthEnd) ||
                   (settings.stateAtYearEnd && monthEnd && stepDate.month == 12);
  if (!due) return false;
  // The last step and a finish write the end state anyway.
  if (commandState == kFinishedState) return false;
  return DateKey(stepDate.year, stepDate.month, stepDate.day, stepDate.hour) <
         DateKey(settings.endYear, settings.endMonth, settings.endDay, settings.endHour);
}

void ModellApplication::BeginPeriodicStateWhenDue() {
  periodicStateFolder.clear();
  if (!PeriodicStateDue()) return;
  periodicStateFolder = FormatText("state_%04lld%02lld%02lld.%03lld", static_cast<long long>(stepDate.year),
                                   static_cast<long long>(stepDate.month), static_cast<long long>(stepDate.day),
                                   static_cast<long long>(stepDate.hour));
  const std::filesystem::path part(*settings.outputDirectory + periodicStateFolder + kPartSuffix);
  int rank = 0, size = 1;
  MpiRankAndSize(rank, size);
  // Binary stacks are written by every process: the folder exists before any of them writes.
  RunOnRankZero(rank, size, [&] {
    std::error_code error;
    // What a run killed while writing a state left behind.
    std::filesystem::remove_all(part, error);
    if (!std::filesystem::create_directory(part, error)) {
      Fatal(*log, kStateFolderCode, "cannot make the folder ", part.string(), " of the state of ", stepDate.hour, " h ",
            stepDate.day, ".", stepDate.month, ".", stepDate.year, ": ",
            error ? error.message() : std::string("it exists"));
    }
  });
  PeriodicState::SetFolder(periodicStateFolder + kPartSuffix + "/");
}

void ModellApplication::FinishPeriodicState() {
  if (periodicStateFolder.empty()) return;
  PeriodicState::SetFolder("");
  // The storage sections go, in the order of the teardown, to the output directory the models
  // share: for their writing it is the state's folder.
  std::string& output = *settings.outputDirectory;
  const std::string outputFolder = output;
  output = outputFolder + periodicStateFolder + kPartSuffix + "/";
  try {
    if (routingModel && routingModel->GetModuleFlag() != 0 && routingModel->IsInitialized()) {
      routingModel->WriteStorageSection();
    }
    if (soilModel) soilModel->WriteStateSection(routingModel && routingModel->StorageSectionWritten());
    if (surfaceRouting) surfaceRouting->WriteStateSection(soilModel != nullptr && soilModel->GetModuleFlag() != 0);
    if (snowModel) snowModel->WriteStateSection();
    if (irrigation) irrigation->WriteStorageSection();
    if (evapotranspiration && initialized == 1) evapotranspiration->WriteStorageSection();
    if (soilModel && soilModel->StorageSectionWritten()) AppendStateDate();
  } catch (...) {
    output = outputFolder;
    throw;
  }
  output = outputFolder;

  int rank = 0, size = 1;
  MpiRankAndSize(rank, size);
  // Every process's files are complete before the folder takes its name.
  MPI_Barrier(MPI_COMM_WORLD);
  const std::filesystem::path folder(outputFolder + periodicStateFolder);
  const std::filesystem::path part(outputFolder + periodicStateFolder + kPartSuffix);
  RunOnRankZero(rank, size, [&] {
    std::error_code error;
    // A state of the same date from an earlier run gives way to this run's.
    std::filesystem::remove_all(folder, error);
    std::filesystem::rename(part, folder, error);
    if (error) {
      Fatal(*log, kStateFolderCode, "cannot rename the state folder ", part.string(), " to ", folder.string(), ": ",
            error.message());
    }
  });
  *log << "INFO: the state of " << stepDate.hour << " h " << stepDate.day << "." << stepDate.month << "."
       << stepDate.year << " is written to " << folder.string() << "[end-entry]";
  periodicStateFolder.clear();
}

}  // namespace kalmo

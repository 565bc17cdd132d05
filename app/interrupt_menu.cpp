// What the time loop does with a Ctrl-C or an external command: the command state of all
// processes combined, the menu on rank 0, and the finish, stop or flush it asks for.

#include <mpi.h>

#include <cstdio>
#include <initializer_list>
#include <iostream>

#include "app/defaultini.h"
#include "app/modell_application.h"
#include "app/special_output_class.h"
#include "app/tracer_ini_class.h"
#include "evaporation/expokorrklasse.h"
#include "evaporation/interception_model.h"
#include "evaporation/verdunstungsmodellklasse.h"
#include "framework/diagnostics_log.h"
#include "framework/patient_wait.h"
#include "framework/signal_control.h"
#include "lateral/gwflowclass.h"
#include "lateral/siltingupclass.h"
#include "lateral/surfaceroutingclass.h"
#include "meteo/meteointerpol.h"
#include "meteo/precipitation_correction_model.h"
#include "meteo/regional_superposition_model.h"
#include "routing/abflussmodellklasse.h"
#include "routing/data_assimilation.h"
#include "routing/irrigationclass.h"
#include "snow/schneemodellklasse.h"
#include "soil/unsatzon_model.h"

namespace kalmo {

namespace {

constexpr const char* kStepMenu =
    "SKIP: \n\nCtrl-C: cancel the model? \n0 = no (continue)\n1 = cancel with next interval (writing all grids and "
    "buffers)\n2 = cancel now without saving buffers!\n3 = flush buffers and go on\n\nchoose one of the above "
    "options: ";

int Rank() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

}  // namespace

void ModellApplication::TakeInterruptRequest() {
  // Atomic against the handler: a press is either taken here or stays pending.
  const int pressed = __atomic_exchange_n(&interruptRequest, 0, __ATOMIC_SEQ_CST);
  if (pressed != 0 && commandState == 0) commandState = 1;
}

void ModellApplication::CombineCommandState(bool takeRequest) {
  if (takeRequest) TakeInterruptRequest();
  // The termination request travels beside the state: a process killed a moment after its
  // SIGTERM has no time for a menu, and the request must reach every process at once.
  // So does rank 0's wall clock for the tables' flush.
  // A process whose launcher is gone finishes the run as on SIGTERM: that SIGTERM will never come.
  const int request = !takeRequest ? 0 : LauncherGone() ? kLauncherGoneRequest : TerminationRequested() ? 1 : 0;
  int local[3] = {commandState, request, FlushDueByClock() ? 1 : 0};
  int combined[3] = {0, 0, 0};
  patient::Reduce(local, combined, 3, MPI_INT, MPI_MAX, 0, MPI_COMM_WORLD);
  patient::Bcast(combined, 3, MPI_INT, 0, MPI_COMM_WORLD);
  commandState = combined[0];
  if (combined[1] != 0) terminatedBySignal = true;
  if (combined[1] == kLauncherGoneRequest) launcherGone = true;
  if (combined[2] != 0) flushDueByClock = true;
}

int ModellApplication::AskMenu(const char* prompt) {
  *log << prompt << "[end-entry]";
  // The prompt ends without a newline: it must reach the console before the answer is read.
  std::cout.flush();
  std::fflush(stdout);
  std::istream& in = menuInput ? *menuInput : std::cin;
  char answer = 0;
  if (!(in >> answer)) {
    in.clear();
    return 0;
  }
  return answer >= '0' && answer <= '9' ? answer - '0' : 0;
}

void ModellApplication::CombineCommandStateWithMenu() {
  const bool wasTerminated = terminatedBySignal;
  CombineCommandState(true);
  // Every process has joined that exchange: each has left its set-up.
  SetRunUnderWay(true);
  if (terminatedBySignal) {
    // Finished as after the answer 1, every process alike; a finish under way stays as it is.
    if (!wasTerminated && launcherGone) {
      *log << "WARNING: the launcher of the run (mpirun) is gone: the run finishes with this step, writing all "
              "grids and buffers"
           << "[end-entry]";
    } else if (!wasTerminated) {
      *log << "WARNING: terminate signal (SIGTERM, or Ctrl-C at mpirun's terminal): the run finishes with this "
              "step, writing all grids and buffers"
           << "[end-entry]";
    }
    commandState = commandState == kFinishedState ? kFinishedState : 1;
  } else if (commandState == 1 && Rank() == 0) {
    commandState = 0;
    commandState = AskMenu(kStepMenu);
  } else {
    commandState = 0;
  }
  // A press from here on waits for the next step: taken now, it would read as the answer 1.
  CombineCommandState(false);
}

void ModellApplication::CarryOutCommandState(bool preSpinUp) {
  const int state = commandState;
  if (state > 3) {
    commandState = 0;
    ArmCtrlCHandler();
  } else if (state == 1) {
    FinishAtEndOfStep(preSpinUp);
  } else if (state == 2) {
    StopWithoutSaving();
  } else if (state == 3) {
    FlushAllBuffers(preSpinUp);
  }
}

void ModellApplication::FinishAtEndOfStep(bool preSpinUp) {
  EndAllModelsWithThisStep(preSpinUp);
  commandState = kFinishedState;
  ArmCtrlCHandler();
}

void ModellApplication::EndAllModelsWithThisStep(bool preSpinUp) {
  for (int i = 1; i <= MeteoCount(); ++i) MeteoInput(i)->SetEndDateToCurrent();
  TakeStepDateFromFirstInput();
  const std::int64_t hour = stepDate.hour, day = stepDate.day, month = stepDate.month, year = stepDate.year;
  // Each sub-model writes its end-of-run grids, stacks and state when its step's date reaches
  // its end date: every one of them ends with this step.
  for (modelobject* m : std::initializer_list<modelobject*>{
           setup.get(), regionalSuperposition.get(), precipitationCorrection.get(), radiationCorrection.get(),
           evapotranspiration.get(), snowModel.get(), interception.get(), siltingUp.get(), irrigation.get(),
           soilModel.get(), surfaceRouting.get(), groundwaterFlow.get(), routingModel.get(), tracerIni.get(),
           specialOutput.get()}) {
    if (m) m->SetEndDate(year, month, day, hour);
  }
  if (dataAssimilation && !preSpinUp) dataAssimilation->SetEndDate(year, month, day, hour);
}

void ModellApplication::StopWithoutSaving() {
  *log << "WARNING: program manually killed by pressing Ctrl-C and selecting 2!"
       << "[end-entry]";
  // The entry point closes the log and ends the process at once: nothing buffered is
  // written, and no file is left half-written since no writer is at work between steps.
  throw StopWithoutSavingRequest{};
}

void ModellApplication::FlushAllBuffers(bool preSpinUp) {
  FlushTables(preSpinUp);
  commandState = 0;
  ArmCtrlCHandler();
}

void ModellApplication::FlushTables(bool preSpinUp) {
  for (int i = 1; i <= MeteoCount(); ++i) MeteoInput(i)->FlushBuffers();
  regionalSuperposition->FlushBuffers();
  if (evapotranspiration) evapotranspiration->FlushBuffers();
  if (snowModel) snowModel->FlushBuffers();
  if (interception) interception->FlushBuffers();
  if (siltingUp) siltingUp->FlushBuffers();
  if (irrigation) irrigation->FlushBuffers();
  if (soilModel) soilModel->FlushBuffers();
  if (surfaceRouting) surfaceRouting->FlushBuffers();
  if (groundwaterFlow) groundwaterFlow->FlushBuffers();
  if (routingModel) routingModel->FlushBuffers();
  setup->WriteStandardGridStatistics();
  specialOutput->FlushSpecialOutput();
  if (dataAssimilation && !preSpinUp) dataAssimilation->FlushBuffers();
  lastFlushTime = std::chrono::steady_clock::now();
}

void ModellApplication::FlushTablesWhenDue() {
  const std::int64_t dayKey = DateKey(stepDate.year, stepDate.month, stepDate.day, 0);
  const bool newDay = lastFlushDayKey != -1 && dayKey != lastFlushDayKey;
  if (lastFlushDayKey == -1 || newDay) lastFlushDayKey = dayKey;
  // The model's date is the same on every process, the minute is rank 0's (exchanged with
  // the command state): every process decides alike.
  // A state named at the end of this step: the tables on disk reach its hour first, so that a
  // run killed after it and the run going on from it hold every row between them.
  const bool due = newDay || flushDueByClock || !periodicStateFolder.empty();
  flushDueByClock = false;
  if (!due) return;
  // Routine: the "write" entries of the flushes would bury the log.
  const DiagnosticsLog::QuietScope quiet(*log);
  FlushTables(false);
}

bool ModellApplication::FlushDueByClock() const {
  return Rank() == 0 && std::chrono::steady_clock::now() - lastFlushTime >= std::chrono::seconds(kFlushWallSeconds);
}

void ModellApplication::FlushTablesAfterFailure() noexcept {
  if (initialized != 1 || teardownBegun) return;
  try {
    const DiagnosticsLog::QuietScope quiet(*log);
    FlushTables(false);
  } catch (...) {
    // A table that cannot be written now (the fault itself may be a full or lost folder)
    // has reported itself; the program ends anyway.
  }
}

}  // namespace kalmo

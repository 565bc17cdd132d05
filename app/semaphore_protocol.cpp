// Turn-taking with an external model through semaphore files: the wait for its
// synchronisation file with the command in it, and the inform files after each export.

#include <mpi.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "app/collective_failure.h"
#include "app/modell_application.h"
#include "app/defaultini.h"
#include "framework/diagnostics_log.h"
#include "framework/signal_control.h"
#include "meteo/meteointerpol.h"
#include "soil/unsatzon_model.h"

namespace kalmo {

namespace {

constexpr const char* kWaitMenuHead = "SKIP: \n\nCtrl-C pressed while waiting for ";
constexpr const char* kWaitMenuTail =
    "\nCancel the model? \n0 = no (continue)\n2 = cancel now without saving buffers!\n\nchoose one of the above "
    "options: ";
constexpr std::size_t kMaxSyncLineLength = 2400;

void SleepMilliseconds(std::int64_t milliseconds) {
  // With 0 or less there is no pause at all, and WaitForFile then polls without a break.
  if (milliseconds <= 0) return;
  timespec pause{};
  pause.tv_sec = static_cast<time_t>(milliseconds / 1000);
  // tv_nsec has to stay below one second, hence the split: 2500 ms become 2 s and 500000000 ns.
  pause.tv_nsec = static_cast<long>((milliseconds % 1000) * 1000000);
  // A Ctrl-C cuts the pause short; the next attempt comes sooner, which does no harm.
  nanosleep(&pause, nullptr);
}

bool IsWordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the part of the date that the coupling letter watches differs from the last exchange.
bool WatchedPartChanged(char letter, const StepDate& now, const StepDate& last, bool& known) {
  known = true;
  // The parts are compared for being different, not later, so the step from hour 23 to hour 0
  // counts as a change.
  switch (letter) {
    case 'I':
      return true;
    case 'H':
      return now.hour != last.hour;
    case 'D':
      return now.day != last.day;
    case 'M':
      return now.month != last.month;
    case 'Y':
      return now.year != last.year;
    default:
      known = false;
      return false;
  }
}

int Rank() {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  return rank;
}

int ProcessCount() {
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  return size;
}

}  // namespace

// Returns 0 to go on, 1 to finish, 2 to stop without saving, 3 to save and go on, and -1 when no
// known command is there. In "Command=Finish;" the semicolon ends the word, which leaves "Finish"
// and gives 1. Upper and lower case matter.
int ModellApplication::CommandFromSyncLine(const std::string& line) {
  const auto at = line.find("Command=");
  if (at == std::string::npos) return -1;
  std::size_t end = at + 8;
  while (end < line.size() && IsWordCharacter(line[end])) ++end;
  const std::string word = line.substr(at + 8, end - at - 8);
  // "SaveAndContinue" also contains "Continue": the longer word is tested first.
  if (word.find("SaveAndContinue") != std::string::npos) return 3;
  if (word.find("Continue") != std::string::npos) return 0;
  if (word.find("Finish") != std::string::npos) return 1;
  if (word.find("StopWithoutSaving") != std::string::npos) return 2;
  return -1;
}

void ModellApplication::WaitForFile(const std::string& fileName, std::int64_t waitIntervalMilliseconds) {
  *log << "waiting for external synchronisation file " << fileName << "...";
  std::ifstream in;
  in.open(fileName);
  while (!in.is_open()) {
    in.clear();
    TakeInterruptRequest();
    // The wait has no time limit, so an interrupt is served inside the loop. Answer 2 leaves by
    // exception, before any command is read from the file.
    if (commandState != 0) {
      commandState = 0;
      const std::string prompt = std::string(kWaitMenuHead) + fileName + kWaitMenuTail;
      int answer = AskMenu(prompt.c_str());
      if (answer > 3) answer = 0;
      commandState = answer;
      ArmCtrlCHandler();
      if (answer == 2) throw kStopWithoutSavingStatus;
    }
    SleepMilliseconds(waitIntervalMilliseconds);
    ArmCtrlCHandler();
    in.open(fileName);
  }
  *log << "found it! "
       << "[end-entry]";
  std::string line;
  std::getline(in, line);
  if (line.size() > kMaxSyncLineLength) line.resize(kMaxSyncLineLength);
  const int command = CommandFromSyncLine(line);
  // Without a known command, as with an empty file, commandState keeps its value.
  if (command >= 0) commandState = command;
  in.close();
}

// The text goes into a temporary file that is renamed once complete, so target never appears
// half-written to the external model. Both names must lie on the same file system, because rename
// does not move a file across.
void ModellApplication::WriteSemaphoreFile(const std::string& target, const std::string& text) {
  SigintIgnoredScope sigint(true);
  std::FILE* out = std::fopen(kTemporarySemaphoreFile, "w");
  if (!out) {
    Fatal(*log, kSemaphoreWriteCode, "cannot create the temporary semaphore file ", kTemporarySemaphoreFile, " for ",
          target, " (", std::strerror(errno), "); the external model would wait for ever");
  }
  bool written = text.empty() || std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // fflush stands first so that it runs even after a failed fwrite. fclose follows in either case
  // and releases the stream before the file is removed.
  written = std::fflush(out) == 0 && written && !std::ferror(out);
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed) {
    // Saved first, because std::remove can change errno before the message is made.
    const int error = errno;
    std::remove(kTemporarySemaphoreFile);
    Fatal(*log, kSemaphoreWriteCode, "cannot write the temporary semaphore file ", kTemporarySemaphoreFile, " for ",
          target, " (", std::strerror(error), "); the external model would wait for ever");
  }
  if (std::rename(kTemporarySemaphoreFile, target.c_str()) != 0) {
    const int error = errno;
    std::remove(kTemporarySemaphoreFile);
    Fatal(*log, kSemaphoreRenameCode, "cannot rename the semaphore file ", kTemporarySemaphoreFile, " to ", target,
          " (", std::strerror(error), "); the external model would wait for ever");
  }
}

void ModellApplication::WriteFinishCommand(const std::string& target) { WriteSemaphoreFile(target, "Command=Finish;"); }

void ModellApplication::CouplingWait() {
  couplingLetter = setup->GetCouplingModeLetter();
  bool known = false;
  if (!WatchedPartChanged(couplingLetter, stepDate, lastExchangeDate, known)) return;
  // Rank 0 alone looks for the file while the others stand at the barrier. The command it read is
  // known only to its own commandState until CombineCommandState.
  if (Rank() == 0) WaitForFile(setup->GetSyncFileName(), setup->GetWaitInterval());
  MPI_Barrier(MPI_COMM_WORLD);
  CombineCommandState(false);
  // CouplingExport compares with this date but does not set it, so an export falls due once the
  // watched part has moved on from this import.
  lastExchangeDate = stepDate;
  setup->ReadExternalGrids(stepDate.year, stepDate.month, stepDate.day, stepDate.hour);
  // With an external groundwater table the soil model takes each import here.
  if (soilModel && setup->HasExternalGroundwaterTable()) soilModel->ApplyExternalGroundwaterTable();
}

void ModellApplication::CouplingExport() {
  if (MeteoCount() > 0) TakeStepDateFromFirstInput();
  couplingLetter = setup->GetCouplingModeLetter();
  bool known = false;
  const bool changed = WatchedPartChanged(couplingLetter, stepDate, lastExchangeDate, known);
  // The end of the data forces an export whatever the letter is; before that, an unknown letter
  // leads only to accumulation.
  if (!(endOfData == 1 || (known && changed))) {
    setup->AccumulateExchangeData();
    return;
  }
  // With the last exchange on 31 January and the step on 1 February, dayEnds and monthEnds are
  // true and yearEnds is false. At the end of the data all three are true.
  const bool dayEnds = stepDate.day != lastExchangeDate.day || endOfData == 1;
  const bool monthEnds = stepDate.month != lastExchangeDate.month || endOfData == 1;
  const bool yearEnds = stepDate.year != lastExchangeDate.year || endOfData == 1;
  setup->WriteExchangeData(stepDate.hour, stepDate.day, stepDate.month, stepDate.year, dayEnds, monthEnds, yearEnds);
  // The inform file must follow the exchange data, since it is the external model's signal that
  // they are there. At the end of the data two files carry the finish command: for the name
  // out.txt these are out.txt and out.txt_Done.
  RunOnRankZero(Rank(), ProcessCount(), [&] {
    const std::string inform = setup->GetInformFileName();
    if (endOfData == 1) {
      WriteFinishCommand(inform);
      WriteFinishCommand(inform + "_Done");
    } else {
      WriteSemaphoreFile(inform, setup->GetInformFileContent());
    }
  });
  MPI_Barrier(MPI_COMM_WORLD);
}

}  // namespace kalmo

#pragma once
// One model run: owns the grid table, the statistics registry, the set-up object and
// every sub-model, and builds, runs and clears them in a fixed order.

#include <csignal>
#include <cstdint>
#include <ctime>
#include <istream>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/progress_line.h"
#include "app/run_record.h"
#include "app/run_settings.h"
#include "framework/hydrologic_response_unit.h"
#include "framework/memory_handling.h"
#include "framework/statistics_registry.h"
#include "framework/submodel_context.h"
#include "framework/tracer_record.h"

namespace kalmo {

class DiagnosticsLog;
class GridTable;
class defaultini;
class OutputFolderLock;
class expokorrklasse;
class gwflowclass;
class interzeptionsmodellklasse;
class schneemodellklasse;
class meteointerpol;
class precicorrclass;
class RegionalSuperposition;
class SpecialOutputClass;
class tracer_ini_class;
class verdunstungsmodellklasse;
class unsatzonmodellklasse;
class abflussmodellklasse;
class irrigationclass;
class ReservoirLevelSetter;
class surfaceroutingclass;
class siltingupclass;
class data_assimilation;
class WaterBalanceReport;
class EnergyBalanceReport;

// The four parts of a step's date, in the order the per-step calls take them.
struct StepDate {
  std::int64_t hour = -1;
  std::int64_t day = -1;
  std::int64_t month = -1;
  std::int64_t year = -1;
};

// Hours since 1 March of year 0 (proleptic Gregorian calendar) of a step's date.
std::int64_t HoursSinceEpoch(const StepDate& d);

class ModellApplication : public memory_handling {
 public:
  // Exit status of a run stopped at once by the Ctrl-C answer 2 or by the external model.
  static constexpr int kStopWithoutSavingStatus = 98;
  // The value `run` returns after a finish request.
  static constexpr int kFinishedState = 99;
  // The inform file for the external model cannot be written or moved to its name.
  static constexpr int kSemaphoreWriteCode = 1011;
  static constexpr int kSemaphoreRenameCode = 1012;
  // The temporary file every inform file is written to before it is renamed.
  static constexpr const char* kTemporarySemaphoreFile = "Kalmo_ZUX_temporary_semaphore.file";

  // Creating the application runs `init` for the control file argv[argIndex].
  ModellApplication(DiagnosticsLog* log, int argc, char** argv, int argIndex);
  ~ModellApplication() override;
  ModellApplication(const ModellApplication&) = delete;
  ModellApplication& operator=(const ModellApplication&) = delete;

  // The time loop; returns 0 after a normal end, 99 after a finish request. Collective.
  virtual int run();
  // Writes what the models buffer, releases and deletes them. Collective.
  virtual void ClearMemory();
  virtual std::clock_t BusyWait(std::clock_t ticks);
  // Rank 0: returns once `fileName` can be read; its "Command=" sets the command state.
  virtual void WaitForFile(const std::string& fileName, std::int64_t waitIntervalMilliseconds);

  // The temperature-only pass through the time range before the spin-up.
  void PreSpinUp();
  // One pass of the loop body; false once the data end and no repetition follows.
  bool RunTimeStep();
  // Rank 0: `text` into the temporary semaphore file, then renamed to `target`. A failure
  // is fatal (codes 1011, 1012): the external model would otherwise wait for ever.
  void WriteSemaphoreFile(const std::string& target, const std::string& text);
  // The same with the text "Command=Finish;".
  void WriteFinishCommand(const std::string& target);
  // The command of a synchronisation file's first line: 3 SaveAndContinue, 0 Continue,
  // 1 Finish, 2 StopWithoutSaving; -1 when it holds no known command.
  static int CommandFromSyncLine(const std::string& line);

  // Where the interrupt menus read their answer (standard input unless a test sets one).
  void SetMenuInput(std::istream* input) { menuInput = input; }

  // 0 nothing requested, 1 Ctrl-C / finish, 2 stop now, 3 flush and go on, 99 finished.
  volatile std::sig_atomic_t commandState = 0;
  // Raised from 0 to 1 by the Ctrl-C handler. The time loop takes it into the command state
  // when it starts combining the states of the processes, so that a press that comes while
  // a process waits in that exchange is not overwritten by the result and lost.
  volatile std::sig_atomic_t interruptRequest = 0;
  // A process received SIGTERM (mpirun's answer to a Ctrl-C at its terminal): the run was
  // finished with that step, without the menu. The same on every process.
  bool terminatedBySignal = false;
  // The finish came from a process whose launcher (mpirun) is gone.
  bool launcherGone = false;
  static constexpr int kLauncherGoneRequest = 2;
  // Lets go of the output folder at once (on a fatal end, which abandons the application).
  void ReleaseOutputFolder();
  // Rank 0, once every process has completed its set-up and before its files take their names:
  // the files of an earlier run in the output folder move into a folder of their own there.
  void MoveEarlierRunAside();
  // On a fatal end in or after the time loop: the rows this process buffers reach their
  // tables and point series, quietly and without any collective operation (the other
  // processes may be gone).
  // Nothing is written when the set-up did not complete or the teardown has begun.
  void FlushTablesAfterFailure() noexcept;
  // Buffered table rows are written at least once per model day and once a minute of rank 0's
  // wall time, so that a run killed from outside keeps its rows up to about a day before its end.
  static constexpr std::int64_t kFlushWallSeconds = 60;
  StepDate lastExchangeDate;
  char couplingLetter = 'I';
  std::string controlFileName;
  std::string compiledControlFileName;
  // Which run this is: its states and its output folder's record carry it.
  RunIdentity runIdentity;
  StepDate stepDate;
  StepDate previousStepDate;  // year -1 before the first step
  std::int16_t endOfData = 0;
  int interceptionMethod = 0;
  bool interceptionFirst = false;
  // The settings the set-up object exported, handed to every model object.
  RunSettings settings;
  int substepCount = 1;
  int firstFreeGridIndex = 0;
  int tracerCount = 0;
  TracerTable* tracerTable = nullptr;
  // [SpinUp]
  int spinUpSwitch = 0;
  int doTemperaturePreSpinUp = 0;
  int repeatCnt = 0;
  HydrologicResponseUnitList hruList;
  // Command-line dump options, handed to the soil, snow and surface-routing models.
  int dumpMode = 0, closeAfterDump = 0, repairAfterDump = 0;
  std::int64_t maxDumpFiles = 0;

  GridTable* GetGridTable() const { return gridTable.get(); }
  defaultini* GetSetup() const { return setup.get(); }
  StatisticsRegistry* GetRegistry() const { return registry.get(); }
  int MeteoCount() const { return static_cast<int>(meteoInputs.size()) - 1; }
  meteointerpol* MeteoInput(int i) const { return meteoInputs[static_cast<std::size_t>(i)].get(); }
  SpecialOutputClass* GetSpecialOutput() const { return specialOutput.get(); }
  expokorrklasse* GetRadiationCorrection() const { return radiationCorrection.get(); }
  verdunstungsmodellklasse* GetEvapotranspiration() const { return evapotranspiration.get(); }
  unsatzonmodellklasse* GetSoilModel() const { return soilModel.get(); }
  abflussmodellklasse* GetRoutingModel() const { return routingModel.get(); }
  surfaceroutingclass* GetSurfaceRouting() const { return surfaceRouting.get(); }
  schneemodellklasse* GetSnowModel() const { return snowModel.get(); }
  gwflowclass* GetGroundwaterFlow() const { return groundwaterFlow.get(); }
  siltingupclass* GetSiltingUp() const { return siltingUp.get(); }
  int Repetition() const { return repetition; }

  // Reads a dump option from every argument (the first rule that applies decides); code
  // 1061 for a maximum that is not a whole number.
  static void ParseDumpOptions(DiagnosticsLog& log, int argc, char** argv, int& dumpMode, int& closeAfterDump,
                               int& repairAfterDump, std::int64_t& maxDumpFiles);

 private:
  void init(int argc, char** argv, int argIndex);
  void ConstructMeteoInputs();
  void ConstructSubmodels(int argc, char** argv);
  // The discharge routing when the control file has "[routing_model]", fed with the soil
  // model's runoff per sub-basin.
  void ConstructRouting();
  // Hands it the runoff and river records and spins its channels up.
  void StartRouting();
  // Hands the irrigation model the routing's arrays and the soil model's river records.
  void WireIrrigation();
  // A WARNING when groundwater flow runs and no river cell takes its water up and no cell has a
  // fixed head or flux: its water then has no way out. Collective.
  void WarnWhenGroundwaterHasNoOutlet();
  SubmodelContext MakeContext() const;

  // --- the water balance of the run (water_balance_wiring.cpp) ------------------------------------
  // Links the sub-models' storages and fluxes and takes the storages of the start. Collective.
  void StartWaterBalance();
  // The fluxes of the step that ended.
  void StepWaterBalance();
  // The storages of the end; rank 0 writes "water_balance.txt" to the output folder. Collective.
  void FinishWaterBalance();
  // The soil model's runoff on its way to the sub-basin outlets, at the start or the end.
  void BookRunoffInTransit(bool atEnd);
  // --- the energy balance of the columns (energy_balance_wiring.cpp) -----------------------------
  // With heat transfer: the columns keep their heat book from here on, and the heat held at the
  // start is taken. Collective.
  void StartEnergyBalance();
  // Rank 0 writes "energy_balance.txt" to the output folder. Collective.
  void FinishEnergyBalance();
  // Surface routing carries the soil model's runoff on.
  bool RoutedSurface() const;
  // The discharge routing carries the sub-basins' runoff on.
  bool RoutedRivers() const;
  // The water in the routing's channels and reservoirs, at the start or the end (rank 0).
  void BookRoutedWater(bool atEnd);

  // --- the time loop (time_loop.cpp) ---------------------------------------------------------------
  // Step 1: the command state combined over the processes, with the menu after Ctrl-C.
  void CombineCommandStateWithMenu();
  // Step 4: carries out the combined state; `preSpinUp` leaves data assimilation alone.
  void CarryOutCommandState(bool preSpinUp);
  void TakeStepDateFromFirstInput();
  bool AllInputsAtEnd() const;
  // Minutes of the current step handed to the land-use update.
  int ModelStepMinutes() const;
  // After the inputs have read the records of the next step: every input that goes on must
  // stand one step after `stepDate` by the calendar (fatal otherwise, naming file and line).
  // One step is the evapotranspiration model's time step when that model runs in whole hours,
  // else the data's own step between the first two records of the first input.
  void CheckNextStepDate(const std::vector<const meteointerpol*>& inputs);
  std::int64_t dataStepHours = 0;  // 0 until known
  // February of `year` in the month table of every model object.
  void SetFebruaryOfYear(std::int64_t year);
  // Whether the input data end with the step under way, before the end date of [model_time]
  // and with no spin-up pass to follow; reads the inputs ahead.
  bool DataEndWithThisStep();
  // The first input whose data end with the step while others go on (set by
  // DataEndWithThisStep); 0 when all end together.
  int endingInput = 0;
  // Every model's end date becomes the step's date, so that this step writes the end-of-run
  // output of every sub-model, as the last step of a run that ends here does.
  void EndAllModelsWithThisStep(bool preSpinUp);
  // Fatal (code 18) when a file the run writes resolves to a file it reads. Collective.
  void RefuseOutputsOverInputs();
  // Fatal (code 17) when an output name leaves the output folder ("..", "/", "~"), naming the
  // control file's line. The same on every process.
  void RefuseOutputsOutsideFolder();
  // A section no reader looked for is reported with a WARNING; a section that is read and
  // given twice is fatal (code 17). Collective.
  void CheckControlFileSections();
  // Warm start: fatal (code 64) when some processes find their storage file and others do
  // not, naming the missing file and the process counts. Collective.
  void CheckStorageFilesFitProcesses();
  // The date of the state a run leaves in its storage file, and the warning of a warm start
  // from the state of another date.
  void AppendStateDate();
  void WarnAboutStateDate(const std::string& path);
  // Collective: the storage file `path` of this process holds the date of its state and the
  // same state as rank 0's; the log names the run the state comes from.
  void CheckStateOrigin(const std::string& path);
  std::string StateRunSection() const;

 public:
  // The sections after the sub-models' in a storage file: the state's date and the run that
  // wrote it.
  static constexpr const char* kStateDateHeader = "[state_date]";
  static constexpr const char* kStateRunHeader = "[state_run]";

 private:
  // --- the interrupt menu (interrupt_menu.cpp) -----------------------------------------------------
  // Maximum over the processes, on every process; with `takeRequest` a pending Ctrl-C joins
  // this process's state first, and a SIGTERM on any process sets `terminatedBySignal`.
  void CombineCommandState(bool takeRequest);
  // A pending Ctrl-C raises a command state of 0 to 1 (and is taken away).
  void TakeInterruptRequest();
  // Rank 0: shows `prompt` and reads the answer; returns its digit (0 for anything else).
  int AskMenu(const char* prompt);
  void FinishAtEndOfStep(bool preSpinUp);
  [[noreturn]] void StopWithoutSaving();
  void FlushAllBuffers(bool preSpinUp);
  // Every buffered table row of this process to its file (the flush of FlushAllBuffers).
  // Not collective: rank 0 holds the complete rows of the statistics tables and point series.
  void FlushTables(bool preSpinUp);
  // End of a time step: FlushTables when the model day changed or rank 0 saw a minute pass
  // (`flushDueByClock`, from the exchange of the command state). Collective.
  void FlushTablesWhenDue();
  bool FlushDueByClock() const;
  bool flushDueByClock = false;
  std::int64_t lastFlushDayKey = -1;
  std::chrono::steady_clock::time_point lastFlushTime = std::chrono::steady_clock::now();
  bool teardownBegun = false;

  // --- the state written during the run (periodic_state_writer.cpp) -----------------------------
  // At the start of a step: when the settings ask for a state at this step's end, makes its
  // folder (under a temporary name) and has the sub-models write into it what the end of a run
  // writes. Collective.
  void BeginPeriodicStateWhenDue();
  // At the end of that step: the storage files into the folder, which then takes its dated name.
  // Collective.
  void FinishPeriodicState();
  bool PeriodicStateDue();
  int dayEndsInRun = 0;
  std::string periodicStateFolder;  // the due state's folder name, empty when none is due
  // The console's progress line (rank 0, at most every kProgressSeconds of wall time).
  static constexpr double kProgressSeconds = 5.0;
  void ShowProgress();
  std::optional<ProgressLine> progress;
  std::chrono::steady_clock::time_point loopStart;

  // --- the external coupling (semaphore_protocol.cpp) ----------------------------------------------
  void CouplingWait();
  void CouplingExport();

  // --- teardown (run_teardown.cpp) -----------------------------------------------------------------
  void FlushAtTeardown();
  void MarkAllUninitialised();

  // Declared before the set-up object, which refers to them and goes first.
  // Held from the reading of the output directory to the application's deletion.
  std::unique_ptr<OutputFolderLock> outputFolderLock;
  std::unique_ptr<GridTable> gridTable;
  std::unique_ptr<StatisticsRegistry> registry;
  std::unique_ptr<defaultini> setup;
  std::vector<std::unique_ptr<meteointerpol>> meteoInputs;  // 1..meteoCount; entry 0 stays empty
  std::unique_ptr<tracer_ini_class> tracerIni;
  std::unique_ptr<RegionalSuperposition> regionalSuperposition;
  std::unique_ptr<precicorrclass> precipitationCorrection;
  std::unique_ptr<expokorrklasse> radiationCorrection;
  std::unique_ptr<verdunstungsmodellklasse> evapotranspiration;
  std::unique_ptr<interzeptionsmodellklasse> interception;
  std::unique_ptr<unsatzonmodellklasse> soilModel;
  std::unique_ptr<abflussmodellklasse> routingModel;
  std::unique_ptr<irrigationclass> irrigation;
  std::unique_ptr<surfaceroutingclass> surfaceRouting;
  std::unique_ptr<siltingupclass> siltingUp;
  std::unique_ptr<schneemodellklasse> snowModel;
  std::unique_ptr<gwflowclass> groundwaterFlow;
  std::unique_ptr<SpecialOutputClass> specialOutput;
  std::unique_ptr<data_assimilation> dataAssimilation;
  // The routing reservoirs as data assimilation sees them (it holds a pointer to this).
  std::unique_ptr<ReservoirLevelSetter> reservoirLevels;
  std::unique_ptr<WaterBalanceReport> waterBalance;
  std::unique_ptr<EnergyBalanceReport> energyBalance;
  int repetition = 1;
  std::istream* menuInput = nullptr;
};

// Thrown to the entry point by the answer 2 ("cancel now without saving buffers") or the
// external model's StopWithoutSaving: the process ends at once with status 98.
struct StopWithoutSavingRequest {};

// The run under way, reached by the signal handlers; null between runs.
extern ModellApplication* volatile CurrentApplication;

}  // namespace kalmo

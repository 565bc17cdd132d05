// Creation of one model run: the grid table, the statistics registry, the set-up object, and
// the sub-models in their fixed order with the links between them.

#include "app/modell_application.h"

#include <mpi.h>

#include <charconv>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "app/defaultini.h"
#include "app/output_folder_lock.h"
#include "app/special_output_class.h"
#include "app/tracer_ini_class.h"
#include "app/energy_balance_report.h"
#include "app/water_balance_report.h"
#include "evaporation/expokorrklasse.h"
#include "evaporation/interception_model.h"
#include "evaporation/verdunstungsmodellklasse.h"
#include "framework/control_file_origin.h"
#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"
#include "framework/modelobject.h"
#include "framework/patient_wait.h"
#include "lateral/gwflowclass.h"
#include "lateral/siltingupclass.h"
#include "lateral/surfaceroutingclass.h"
#include "meteo/meteointerpol.h"
#include "meteo/precipitation_correction_model.h"
#include "meteo/regional_superposition_model.h"
#include "routing/abflussmodellklasse.h"
#include "routing/data_assimilation.h"
#include "routing/irrigationclass.h"
#include "routing/routing_reservoir_levels.h"
#include "snow/schneemodellklasse.h"
#include "soil/unsatzon_model.h"

namespace kalmo {

ModellApplication* volatile CurrentApplication = nullptr;

namespace {

// A sub-model that hands its snow to the snow model, which is off: the set-up's configuration
// error of layered snow.
constexpr int kSnowModelNeededCode = 1041;

// A constructor that reports its failure through an error-code place (and may also throw it).
template <typename Make>
void ConstructChecked(Make make) {
  int code = 0;
  try {
    make(code);
  } catch (int thrown) {
    code = thrown != 0 ? thrown : code;
    if (code == 0) code = 103;
  }
  if (code != 0) throw code;
}

}  // namespace

ModellApplication::ModellApplication(DiagnosticsLog* logIn, int argc, char** argv, int argIndex) {
  log = logIn;
  moduleName = "ModellApplication";
  init(argc, argv, argIndex);
}

ModellApplication::~ModellApplication() = default;

void ModellApplication::init(int argc, char** argv, int argIndex) {
  try {
    *log << "file modapuzr, compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    commandState = 0;
    endOfData = 0;
    controlFileName = argv[argIndex];
    compiledControlFileName.clear();
    ClearSectionsSought();

    try {
      gridTable = std::make_unique<GridTable>();
      registry = std::make_unique<StatisticsRegistry>();
    } catch (const std::bad_alloc&) {
      Fatal(*log, 1, "no free memory for creating grids ");
    }

    int errorCode = 0;
    setup = std::make_unique<defaultini>(errorCode, log, controlFileName, registry->Entries(), registry->Capacity(), 2,
                                         gridTable.get());
    if (errorCode != 0) throw errorCode;
    bool done = false;
    while (!done) {
      setup->RunInitStep(done);
      // As soon as the output directory is known, before anything is written into it.
      if (!outputFolderLock) {
        outputFolderLock = OutputFolderLock::Take(*log, setup->outputDirectory, controlFileName);
        log->AttachFile();
      }
    }

    setup->CreateStandardGridStatistics();
    setup->ExportSettings(settings);
    compiledControlFileName = settings.compiledControlFileName;
    // From the compiled copy: the control file itself may be a pipe, read once.
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank == 0) runIdentity = IdentifyRun(controlFileName, compiledControlFileName);
    ShareRunIdentity(runIdentity);
    setup->SetInitialized(1);

    setup->CreateHRUs(spinUpSwitch, doTemperaturePreSpinUp, repeatCnt, hruList);

    ConstructMeteoInputs();
    ConstructSubmodels(argc, argv);
    // The soil model completes its set-up once every sub-model exists.
    if (soilModel) {
      if (soilModel->GetStorageMode() == 1) CheckStorageFilesFitProcesses();
      int code = 0;
      soilModel->InitTracers(code, tracerCount, tracerTable, registry->Entries(), registry->Capacity());
      if (code != 0) throw code;
      // The soil model owns the storage file: the snow model writes its section after the
      // soil model's and reads it from the same file of this process.
      if (RunoffArray* qg = soilModel->GetTotalRunoff()) snowModel->LinkTotalRunoff(qg);
      snowModel->ReadStorageSection(soilModel->GetStorageFileName(), soilModel->GetStorageMode());
      evapotranspiration->ReadStorageSection(soilModel->GetStorageFileName(), soilModel->GetStorageMode());
      if (irrigation) irrigation->ReadStorageSection(soilModel->GetStorageFileName(), soilModel->GetStorageMode());
      if (groundwaterFlow) groundwaterFlow->LinkTotalRunoff(soilModel->GetTotalRunoff());
    }
    WarnWhenGroundwaterHasNoOutlet();
    if (surfaceRouting) {
      int code = 0;
      surfaceRouting->InitTracers(code, tracerCount, tracerTable, registry->Entries(), registry->Capacity());
      if (code != 0) throw code;
      if (soilModel) {
        surfaceRouting->SetBaseflow(soilModel->GetBaseflow());
        surfaceRouting->SetDirectRunoffStorageCoefficients(soilModel->GetDirectRunoffStorageCoefficients());
        surfaceRouting->SetInterflowStorageCoefficients(soilModel->GetInterflowStorageCoefficients());
        surfaceRouting->ReadStorageSection(soilModel->GetStorageFileName(), soilModel->GetStorageMode());
      }
      surfaceRouting->SetInitialized(1);
    }
    // The routing starts from the soil model's first runoff.
    StartRouting();
    WireIrrigation();
    RefuseOutputsOutsideFolder();
    RefuseOutputsOverInputs();
    CheckControlFileSections();
    if (soilModel && soilModel->GetModuleFlag() != 0) {
      *log << "initializing re-infiltration in-order-processing..."
           << "[end-entry]";
      soilModel->prepareMPIReinfiltration();
      soilModel->PrepareFirstStep();
    }

    *log << "end of initialization reached..."
         << "[end-entry]";
  } catch (int) {
    *log << "FATAL: exceptions in ModellApplication::init() caught!"
         << "[end-entry]";
    throw;
  }
  initialized = 1;
}

void ModellApplication::ReleaseOutputFolder() {
  if (outputFolderLock) outputFolderLock->Release();
}

void ModellApplication::MoveEarlierRunAside() {
  if (!outputFolderLock) return;
  std::vector<std::string> inputFolders{".", std::filesystem::path(controlFileName).parent_path().string()};
  if (const std::string* input = settings.InputDirectory()) inputFolders.push_back(*input);
  // The files the run reads by name, and their folders: none of them may move.
  std::vector<std::string> inputFiles{controlFileName};
  auto addInput = [&](const std::string& name) {
    if (name.empty()) return;
    inputFiles.push_back(name);
    inputFolders.push_back(std::filesystem::path(name).parent_path().string());
  };
  for (int i = 1; i <= MeteoCount(); ++i) {
    for (const std::string& name : MeteoInput(i)->stationFileNames) addInput(name);
  }
  if (routingModel && routingModel->GetModuleFlag() != 0) addInput(routingModel->observedFileName);
  for (int i = 1; i < GridTable::kFullIndex; ++i) {
    const GridTableEntry& e = (*gridTable)[i];
    if (e.IsFree() || e.fileName.empty()) continue;
    std::string name = e.fileName.substr(0, e.fileName.find('<'));
    modelobject::AddDefaultDirectory(settings.InputDirectory(), name);
    inputFiles.push_back(name);
  }
  outputFolderLock->MoveEarlierRunAside(*log, runIdentity, inputFolders, inputFiles, {log->WrittenFileName()},
                                        {log->FileName()});
}

SubmodelContext ModellApplication::MakeContext() const {
  SubmodelContext c;
  c.log = log;
  c.controlFileName = compiledControlFileName;
  c.asciiOutput = settings.asciiOutput;
  c.doubleOutput = settings.doubleOutput;
  c.netcdfOutput = settings.netcdfOutput;
  c.inputDirectory = settings.InputDirectory();
  c.outputDirectory = settings.OutputDirectory();
  c.logInterval = settings.general.logInterval;
  c.stepEndShiftMinutes = settings.general.stepEndShiftMinutes;
  c.ncols = settings.ncols;
  c.nrows = settings.nrows;
  c.xllcorner = settings.xllcorner;
  c.yllcorner = settings.yllcorner;
  c.cellsize = settings.cellsize;
  c.nodata = settings.nodata;
  c.firstRow = settings.firstRow;
  c.lastRow = settings.lastRow;
  c.gridTable = gridTable.get();
  c.zoneTable = &setup->ZoneTable;
  c.zoneRankTable = &setup->ZoneRankTable;
  c.rowExtents = &setup->rowExtents;
  c.zoneCount = setup->zoneCount;
  c.maxZoneCode = setup->maxZoneCode;
  c.endHour = settings.endHour;
  c.endDay = settings.endDay;
  c.endMonth = settings.endMonth;
  c.endYear = settings.endYear;
  c.daysPerMonth = setup->daysPerMonth;
  c.landuseTable = &setup->landuseTable;
  c.multilayerLanduseTable = &setup->multilayerLanduseTable;
  c.soilTable = &setup->soilTable;
  c.cellCountsPerProcess = &setup->decomposition.cellCountsPerProcess;
  c.haloSendList = &setup->decomposition.haloSendList;
  c.haloReceiveList = &setup->decomposition.haloReceiveList;
  c.hruMode = spinUpSwitch;
  c.hruList = const_cast<HydrologicResponseUnitList*>(&hruList);
  c.latitude = settings.general.latitude;
  c.longitude = settings.general.longitude;
  c.referenceMeridian = settings.general.referenceMeridian;
  c.timeShift = settings.general.timeShift;
  return c;
}

void ModellApplication::ConstructMeteoInputs() {
  const int count = settings.general.meteoCount;
  meteoInputs.clear();
  meteoInputs.resize(static_cast<std::size_t>(count > 0 ? count : 0) + 1);
  MeteoInputSettings meteoSettings;
  meteoSettings.context = MakeContext();
  meteoSettings.registry = registry->Entries();
  meteoSettings.registrySize = registry->Capacity();
  meteoSettings.start = RecordDate{settings.startYear, settings.startMonth, settings.startDay, settings.startHour};
  meteoSettings.outputListCount = settings.general.outputListCount;
  meteoSettings.outputListCodes = &settings.general.outputListCodes;

  for (int i = 1; i <= count; ++i) {
    firstFreeGridIndex = gridTable->FirstFreeIndex();
    if (firstFreeGridIndex >= GridTable::kFullIndex) {
      Fatal(*log, 12, "no more free grids in memeory, (max. ", GridTable::kFullIndex, ")!");
    }
    const std::string& name = settings.general.meteoNames[static_cast<std::size_t>(i)];
    auto& input = meteoInputs[static_cast<std::size_t>(i)];
    ConstructChecked(
        [&](int& code) { input = std::make_unique<meteointerpol>(code, meteoSettings, name, firstFreeGridIndex); });
    input->SetSearchRadiusWarning(settings.general.searchRadiusWarning);
    input->SetStepEndShift(settings.general.stepEndShiftMinutes / 60.0);
    if (name.find("irrigation_amounts") != std::string::npos) input->SetSearchRadiusWarning(0);
    input->SetInitialized(1);
  }
}

void ModellApplication::ConstructRouting() {
  modelobject probe;
  probe.log = log;
  probe.controlFileName = compiledControlFileName;
  probe.OpenControlFile();
  const bool routingSection = probe.FindSection("[routing_model]", false);
  probe.CloseControlFile();
  if (!routingSection) return;
  // Inflow series and the observed table are positioned on the date of the first step.
  RoutingStartDate start;
  if (MeteoCount() >= 1) MeteoInput(1)->GetCurrentDate(start.hour, start.day, start.month, start.year);
  const SubmodelContext context = MakeContext();
  // A warm start takes the channel states from the storage file instead of spinning them up.
  const int storageMode = soilModel ? soilModel->GetStorageMode() : 0;
  ConstructChecked([&](int& code) {
    routingModel = std::make_unique<abflussmodellklasse>(code, context, registry.get(), tracerCount, tracerTable, start,
                                                         storageMode);
  });
}

void ModellApplication::StartRouting() {
  if (!routingModel) return;
  // Surface routing, when on, delays the runoff through its zones and storages itself; its
  // storages start empty, so its first total runoff is the soil model's start baseflow.
  RunoffArray* routed = surfaceRouting ? surfaceRouting->GetTotalRunoff() : nullptr;
  if (routed && soilModel && soilModel->GetTotalRunoff() && soilModel->GetTotalRunoff()->size() == routed->size())
    *routed = *soilModel->GetTotalRunoff();
  routingModel->SetDischargeSource(routed ? routed : soilModel ? soilModel->GetTotalRunoff() : nullptr);
  if (soilModel) routingModel->SetRiverRecords(soilModel->GetRiverRecords());
  routingModel->SetupLakes(interceptionFirst);
  ConstructChecked([&](int& code) {
    routingModel->InitTracers(code, tracerCount, tracerTable, registry->Entries(), registry->Capacity());
  });
  routingModel->InitializeRouting();
  // The routing withdraws the irrigation model's surface water from the rivers.
  if (irrigation) routingModel->SetSurfaceWaterIrrigation(irrigation->GetSurfaceWaterIrrigation());
  // The routing's section comes first in the soil model's storage file of rank 0.
  routingModel->ReadStorageSection(soilModel ? soilModel->GetStorageFileName() : nullptr,
                                   soilModel ? soilModel->GetStorageMode() : 0);
  routingModel->SetInitialized(1);
}

void ModellApplication::WarnWhenGroundwaterHasNoOutlet() {
  if (!groundwaterFlow || groundwaterFlow->GetModuleFlag() == 0) return;
  long local = groundwaterFlow->CountBoundaryCells();
  if (soilModel && soilModel->GetModuleFlag() != 0) local += soilModel->CountGroundwaterOutletCells();
  long total = 0;
  MPI_Allreduce(&local, &total, 1, MPI_LONG, MPI_SUM, MPI_COMM_WORLD);
  if (total > 0) return;
  std::string layers;
  for (int k = 1; k <= groundwaterFlow->LayerCount(); ++k) layers += (k > 1 ? ", " : "") + std::to_string(k);
  *log << "WARNING: in modul groundwater_flow: the water of layers " << layers
       << " has no way out: no river cell takes up groundwater (surface water interaction 1 or 2 of "
          "[unsatzon_model] and cells with river_depth, river_width and kolmation above 0) and no cell has a fixed "
          "head or flux (gw_boundary_fix_h_<layer>, gw_boundary_fix_q_<layer>); the base flow will be 0 and the "
          "heads rise wherever the layers collect water"
       << "[end-entry]";
}

void ModellApplication::WireIrrigation() {
  if (!irrigation || irrigation->GetModuleFlag() == 0) return;
  if (soilModel) {
    irrigation->SetRiverRecords(soilModel->GetRiverRecords());
    irrigation->LinkTotalRunoff(soilModel->GetTotalRunoff());
  }
  irrigation->LinkTracerStorages();
  // The routing's arrays live on rank 0; every process learns whether they are there, so a
  // run without routing ends everywhere with the same code.
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  abflussmodellklasse* routing = rank == 0 ? routingModel.get() : nullptr;
  int missing = rank == 0 && (!routing || !routing->GetAvailableRiverWater() || !routing->GetRoutingNetwork() ||
                              !routing->GetRelativeAreas());
  patient::Bcast(&missing, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if (rank == 0 || missing) {
    irrigation->SetAvailableWater(routing ? routing->GetAvailableRiverWater() : nullptr,
                                  routing ? routing->GetAvailableReservoirWater() : nullptr);
    irrigation->SetRoutingTargets(routing ? routing->GetRoutingNetwork() : nullptr);
    irrigation->SetRelativeAreas(routing ? routing->GetRelativeAreas() : nullptr);
  }
  irrigation->SetInitialized(1);
}

void ModellApplication::ParseDumpOptions(DiagnosticsLog& log, int argc, char** argv, int& dumpModeOut,
                                         int& closeAfterDumpOut, int& repairAfterDumpOut,
                                         std::int64_t& maxDumpFilesOut) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.find("-dumpmode") != std::string_view::npos) {
      dumpModeOut = 1;
      const auto colon = arg.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view digits = arg.substr(colon + 1);
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value < 0) {
        Fatal(log, 1061, "Error in argument list: invalid number of max dumpfiles given in argument ",
              std::string(arg));
      }
      maxDumpFilesOut = value;
      log << "INFO: max dumpfiles given in argument " << std::string(arg) << " read as "
          << static_cast<long long>(value) << " (the count is kept in a 64-bit integer in this build)"
          << "[end-entry]";
    } else if (arg.find("-closeAfterDump") != std::string_view::npos) {
      closeAfterDumpOut = 1;
    } else if (arg.find("-repairAfterDump") != std::string_view::npos) {
      repairAfterDumpOut = 1;
    }
  }
}

void ModellApplication::ConstructSubmodels(int argc, char** argv) {
  const SubmodelContext context = MakeContext();
  const int meteoCount = MeteoCount();

  // Tracers of [substance_transport].
  ConstructChecked([&](int& code) {
    tracerIni = std::make_unique<tracer_ini_class>(
        code, log, compiledControlFileName, tracerCount, tracerTable, settings.asciiOutput, settings.doubleOutput,
        settings.netcdfOutput, settings.InputDirectory(), settings.OutputDirectory(), context.cellCountsPerProcess,
        context.haloSendList, context.haloReceiveList, spinUpSwitch, &hruList);
  });
  tracerIni->SetInitialized(1);

  // Region-weighted sums of fields; it reports no error code and is not marked initialised.
  RegionalSuperpositionSettings superposition;
  superposition.registry = registry->Entries();
  superposition.registrySize = registry->Capacity();
  superposition.regionCount = setup->regionCount;
  superposition.maxRegionCode = setup->maxRegionCode;
  superposition.regionRankTable = &setup->RegionRankTable;
  superposition.outputListCount = settings.general.outputListCount;
  superposition.outputListCodes = &settings.general.outputListCodes;
  regionalSuperposition = std::make_unique<RegionalSuperposition>(context, superposition);

  // Precipitation correction, on the inputs 1..meteoCount.
  std::vector<meteointerpol*> inputs(static_cast<std::size_t>(meteoCount) + 1, nullptr);
  for (int i = 1; i <= meteoCount; ++i) inputs[static_cast<std::size_t>(i)] = MeteoInput(i);
  ConstructChecked([&](int& code) {
    precipitationCorrection =
        std::make_unique<precicorrclass>(code, context, inputs, settings.general.meteoNames, meteoCount);
  });
  precipitationCorrection->SetMaximumElevation(setup->GetMaxElevation());
  precipitationCorrection->SetInitialized(1);

  // The process sub-models, one slot each in their fixed order; each is constructed, linked
  // to the others and marked initialised here once it is part of the build.
  // Radiation correction: slope, aspect and terrain shadow of radiation and temperature.
  ConstructChecked([&](int& code) { radiationCorrection = std::make_unique<expokorrklasse>(code, context); });
  radiationCorrection->SetInitialized(1);
  // Evapotranspiration, with the radiation correction's factor grid (none while that model
  // hands none over).
  EvapotranspirationSettings evapotranspirationSettings;
  evapotranspirationSettings.registry = registry->Entries();
  evapotranspirationSettings.registrySize = registry->Capacity();
  evapotranspirationSettings.outputListCount = settings.general.outputListCount;
  evapotranspirationSettings.outputListCodes = &settings.general.outputListCodes;
  ConstructChecked([&](int& code) {
    evapotranspiration = std::make_unique<verdunstungsmodellklasse>(code, context, evapotranspirationSettings);
  });
  evapotranspiration->SetCorrectedRadiationGrid(radiationCorrection->GetRadiationCorrectionGrid());
  evapotranspiration->SetInitialized(1);
  // Snow: rain/snow split, snow pack and the outflow of the snow cover; it hands its solid
  // snow storage and method to the evapotranspiration model.
  ConstructChecked([&](int& code) {
    snowModel = std::make_unique<schneemodellklasse>(code, context, registry->Entries(), registry->Capacity());
  });
  snowModel->SetRadiationCorrectionGrid(radiationCorrection->GetRadiationCorrectionGrid());
  evapotranspiration->SetSnowStorageGrid(snowModel->GetSolidSnowStorageGrid());
  evapotranspiration->SetSnowMethod(snowModel->GetMethod());
  // Interception; from method 11 on it runs before the snow model and hands it the throughfall.
  ConstructChecked([&](int& code) {
    interception =
        std::make_unique<interzeptionsmodellklasse>(code, context, registry->Entries(), registry->Capacity());
  });
  interception->SetRainSnowThreshold(snowModel->T0R(), snowModel->Transzone());
  interception->SetInitialized(1);
  interceptionMethod = interception->GetMethod();
  interceptionFirst = interceptionMethod > 10;
  if (interceptionMethod > 20 && snowModel->GetModuleFlag() == 0) {
    // The canopy's snow unloads onto the snow model's pack; without the pack it would vanish.
    Fatal(*log, kSnowModelNeededCode, "interception method ", interceptionMethod,
          " keeps snow on the canopy ([interception_model], methods 21 and above), which unloads onto the snow "
          "pack, but the snow model is off (switch 0 in [snow_model]): that snow would be lost. Switch [snow_model] "
          "on or choose an interception method below 21");
  }
  snowModel->LinkInputGrids(interceptionFirst);
  // Silting-up, when its section is there: it takes the water input of interception and snow
  // and turns what crusted soil cannot take up into direct runoff, before the soil model.
  modelobject siltingProbe;
  siltingProbe.log = log;
  siltingProbe.controlFileName = compiledControlFileName;
  siltingProbe.OpenControlFile();
  const bool siltingUpSection = siltingProbe.FindSection("[SiltingUpModel]", false);
  siltingProbe.CloseControlFile();
  if (siltingUpSection) {
    ConstructChecked([&](int& code) {
      siltingUp = std::make_unique<siltingupclass>(code, context, registry->Entries(), registry->Capacity());
    });
    siltingUp->SelectWaterInput(interceptionFirst);
  }

  substepCount = setup->ReadSubstepCount();
  // The soil model, with its water input and the command-line dump options. Its section is
  // required once the soil model is part of a run; a control file without it runs without
  // the soil model as before.
  modelobject probe;
  probe.log = log;
  probe.controlFileName = compiledControlFileName;
  probe.OpenControlFile();
  const bool soilSection = probe.FindSection("[unsatzon_model]", false);
  probe.CloseControlFile();
  if (soilSection) {
    ConstructChecked([&](int& code) {
      soilModel = std::make_unique<unsatzonmodellklasse>(
          code, context, substepCount, registry->Entries(), registry->Capacity(),
          setup->irrigationTable.empty() ? nullptr : &setup->irrigationTable,
          SoilRiverLinkLists{&setup->decomposition.riverLinks, &setup->decomposition.linkCellsByLinkOwner,
                             &setup->decomposition.linkCellsByBandOwner});
    });
  }
  evapotranspiration->ReadLakeSection("[lake_model]");
  ParseDumpOptions(*log, argc, argv, dumpMode, closeAfterDump, repairAfterDump, maxDumpFiles);
  if (soilModel) {
    soilModel->ComputeMaxPumping();
    soilModel->SelectWaterInputGrid(interceptionFirst);
    soilModel->SetDumpOptions(dumpMode != 0, closeAfterDump != 0, repairAfterDump != 0, maxDumpFiles);
    soilModel->SetInitialized(1);
  }
  // The soil model hands over its lake section, heat transfer and layered snow once it is built.
  snowModel->ReadLakeSection("[lake_model]");
  snowModel->SetHeatTransferFlag(soilModel && soilModel->IsHeatTransferActive());
  if (soilModel && soilModel->IsLayeredSnowActive() && snowModel->GetModuleFlag() == 0) {
    // The snow layers receive the rain, the snowfall and the melt from the snow model only: the
    // soil columns would get no water input at all.
    Fatal(*log, kSnowModelNeededCode,
          "[LayeredSnowModel] is on, but the snow model is off (switch 0 in [snow_model]): the snow layers on the "
          "soil columns take the rain, the snowfall and the melt from the snow model, so no precipitation would "
          "reach the soil. Switch [snow_model] on or [LayeredSnowModel] off");
  }
  if (soilModel) {
    snowModel->LinkLayeredSnow(soilModel->IsLayeredSnowActive(), soilModel->GetLayerState(), soilModel->GetSnowTypes(),
                               soilModel->GetFreshSnowTemperatureOffset(), soilModel->GetLayerHeatConstants());
  }
  snowModel->SetDumpOptions(dumpMode != 0, closeAfterDump != 0, repairAfterDump != 0, maxDumpFiles);
  // Surface routing, when its section is there: it moves the soil model's surface runoff
  // over the surface to the river cells.
  probe.OpenControlFile();
  const bool surfaceRoutingSection = probe.FindSection("[SurfaceRoutingModel]", false);
  probe.CloseControlFile();
  if (surfaceRoutingSection) {
    ConstructChecked([&](int& code) {
      surfaceRouting =
          std::make_unique<surfaceroutingclass>(code, context, substepCount, registry->Entries(), registry->Capacity());
    });
    surfaceRouting->SetDumpOptions(dumpMode != 0, closeAfterDump != 0, repairAfterDump != 0, maxDumpFiles);
    // The soil model then books the direct runoff after the routing, in the outlet zone.
    if (soilModel && surfaceRouting->GetModuleFlag() != 0) soilModel->SetSurfaceRoutingActive(true);
  }
  // Irrigation, after surface routing; it is wired to the discharge routing once that is set up.
  // A section that only switches it off may end after the switch.
  probe.OpenControlFile();
  int irrigationSwitch = 0;
  if (probe.FindSection("[irrigation]", false)) probe.ReadValue(irrigationSwitch, "flow control parameter for [irrigation]");
  probe.CloseControlFile();
  if (irrigationSwitch != 0) {
    ConstructChecked([&](int& code) {
      irrigation = std::make_unique<irrigationclass>(code, context, &setup->irrigationTable, registry->Entries(),
                                                     registry->Capacity());
    });
  }
  // Groundwater flow below the soil model: it takes the soil model's groundwater table and
  // hands back the base flow, so the soil model is told that it runs.
  probe.OpenControlFile();
  const bool groundwaterSection = probe.FindSection("[groundwater_flow]", false);
  probe.CloseControlFile();
  if (groundwaterSection) {
    ConstructChecked([&](int& code) { groundwaterFlow = std::make_unique<gwflowclass>(code, context); });
    ConstructChecked([&](int& code) {
      groundwaterFlow->InitTracers(code, tracerCount, tracerTable, registry->Entries(), registry->Capacity());
    });
    groundwaterFlow->SetSubstepCount(substepCount);
    if (soilModel && groundwaterFlow->GetModuleFlag() != 0) {
      soilModel->SetGroundwaterActive(true);
      soilModel->CreateRiverRecords();
      groundwaterFlow->SetRiverRecords(soilModel->GetRiverRecords());
    }
    groundwaterFlow->SetInitialized(1);
  }
  evapotranspiration->SetSubstepCount(substepCount);
  ConstructChecked([&](int& code) {
    interception->InitTracers(code, tracerCount, tracerTable, registry->Entries(), registry->Capacity());
  });
  if (siltingUp) {
    ConstructChecked([&](int& code) {
      siltingUp->InitTracers(code, tracerCount, tracerTable, registry->Entries(), registry->Capacity());
    });
    siltingUp->SetInitialized(1);
  }
  if (irrigation) {
    ConstructChecked([&](int& code) {
      irrigation->InitTracers(code, tracerCount, tracerTable, registry->Entries(), registry->Capacity());
    });
  }
  ConstructRouting();

  // Time series at points.
  ConstructChecked(
      [&](int& code) { specialOutput = std::make_unique<SpecialOutputClass>(code, context, substepCount); });

  // Data assimilation, last: it overwrites the grids and lake levels of the models above.
  // Reservoir rules set the levels of the routing's reservoirs and lakes.
  AssimilationStartDate assimilationStart;
  if (MeteoCount() >= 1) {
    MeteoInput(1)->GetCurrentDate(assimilationStart.hour, assimilationStart.day, assimilationStart.month,
                                  assimilationStart.year);
  }
  ConstructChecked([&](int& code) {
    if (routingModel) reservoirLevels = std::make_unique<RoutingReservoirLevels>(*routingModel);
    dataAssimilation = std::make_unique<data_assimilation>(code, context, assimilationStart, reservoirLevels.get(),
                                                           std::vector<std::int64_t>{});
  });
  dataAssimilation->SetInitialized(1);
  // The meteorological statistics rows wait until after the assimilation, which may replace
  // a grid, and go to rank 0 together (the time loop).
  for (int i = 1; i <= MeteoCount(); ++i) MeteoInput(i)->DeferStatistics(true);

  ConstructChecked([&](int& code) {
    snowModel->InitTracers(code, tracerCount, tracerTable, registry->Entries(), registry->Capacity());
  });
  // The storage file name and the total runoff come from the soil and routing models.
  snowModel->SetInitialized(1);

  setup->LinkExchangeData(registry->Entries(), registry->Capacity());
}

std::clock_t ModellApplication::BusyWait(std::clock_t ticks) {
  const std::clock_t start = std::clock();
  std::clock_t now = start;
  while (now - start < ticks) now = std::clock();
  return now;
}

}  // namespace kalmo

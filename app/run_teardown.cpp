// The end of one model run: everything buffered is written, the models release their data
// and are deleted, and the tables of the application are freed.

#include "app/defaultini.h"
#include "app/modell_application.h"
#include "app/special_output_class.h"
#include "app/tracer_ini_class.h"
#include "evaporation/expokorrklasse.h"
#include "evaporation/interception_model.h"
#include "evaporation/verdunstungsmodellklasse.h"
#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"
#include "framework/signal_control.h"
#include "lateral/gwflowclass.h"
#include "lateral/siltingupclass.h"
#include "lateral/surfaceroutingclass.h"
#include "meteo/meteointerpol.h"
#include "meteo/precipitation_correction_model.h"
#include "meteo/regional_superposition_model.h"
#include "routing/abflussmodellklasse.h"
#include "routing/data_assimilation.h"
#include "routing/reservoir_level_setter.h"
#include "routing/irrigationclass.h"
#include "snow/schneemodellklasse.h"
#include "soil/unsatzon_model.h"

namespace kalmo {

void ModellApplication::FlushAtTeardown() {
  for (int i = 1; i <= MeteoCount(); ++i) MeteoInput(i)->FlushBuffers();
  if (regionalSuperposition) regionalSuperposition->FlushBuffers();
  if (evapotranspiration) evapotranspiration->FlushBuffers();
  if (interception) interception->FlushBuffers();
  // The process sub-models (evapotranspiration to routing) flush here as they are built.
  if (snowModel) snowModel->FlushBuffers();
  if (siltingUp) siltingUp->FlushBuffers();
  if (soilModel) soilModel->FlushBuffers();
  if (routingModel) routingModel->FlushBuffers();
  if (irrigation) irrigation->FlushBuffers();
  if (surfaceRouting) surfaceRouting->FlushBuffers();
  if (groundwaterFlow) groundwaterFlow->FlushBuffers();
  if (specialOutput) specialOutput->FlushSpecialOutput();
  if (dataAssimilation) dataAssimilation->FlushBuffers();
  if (setup) setup->WriteStandardGridStatistics();
}

void ModellApplication::MarkAllUninitialised() {
  for (int i = 1; i <= MeteoCount(); ++i) MeteoInput(i)->SetInitialized(0);
  if (regionalSuperposition) regionalSuperposition->SetInitialized(0);
  if (precipitationCorrection) precipitationCorrection->SetInitialized(0);
  if (radiationCorrection) radiationCorrection->SetInitialized(0);
  if (evapotranspiration) evapotranspiration->SetInitialized(0);
  if (interception) interception->SetInitialized(0);
  if (siltingUp) siltingUp->SetInitialized(0);
  if (snowModel) snowModel->SetInitialized(0);
  if (tracerIni) tracerIni->SetInitialized(0);
  if (specialOutput) specialOutput->SetInitialized(0);
  if (soilModel) soilModel->SetInitialized(0);
  if (routingModel) routingModel->SetInitialized(0);
  if (irrigation) irrigation->SetInitialized(0);
  if (surfaceRouting) surfaceRouting->SetInitialized(0);
  if (groundwaterFlow) groundwaterFlow->SetInitialized(0);
  if (dataAssimilation) dataAssimilation->SetInitialized(0);
  if (setup) setup->SetInitialized(0);
}

void ModellApplication::ClearMemory() {
  teardownBegun = true;
  try {
    *log << "reached end of simulation sucessfully"
         << "[end-entry]";
    if (initialized == 1) {
      FlushAtTeardown();
    } else {
      MarkAllUninitialised();
    }

    for (int i = MeteoCount(); i >= 1; --i) MeteoInput(i)->DeleteModule();
    settings.general.meteoNames.clear();

    if (regionalSuperposition) regionalSuperposition->FreeTracers();
    if (interception) interception->FreeTracers();
    if (siltingUp) siltingUp->FreeTracers();
    if (groundwaterFlow) {
      groundwaterFlow->FreeTracers();
      groundwaterFlow->DeleteModule();
    }

    // Routing, soil model (its storage section), silting-up, surface routing, interception,
    // irrigation, snow, evapotranspiration and radiation correction release their data here.
    // The routing creates the storage file with its section (rank 0); the soil model appends
    // to it there and opens its own file on the other processes; the snow model appends its
    // section when it is released.
    if (routingModel) routingModel->DeleteModule();
    if (soilModel) soilModel->FinishRun(routingModel && routingModel->StorageSectionWritten());
    if (siltingUp) siltingUp->DeleteModule();
    // Surface routing appends its section after the soil model's.
    if (surfaceRouting) surfaceRouting->FinishRun(soilModel != nullptr && soilModel->GetModuleFlag() != 0);
    if (irrigation) {
      if (initialized == 1) irrigation->WriteStorageSection();
      irrigation->FreeTracers();
      irrigation->DeleteModule();
    }
    if (interception) interception->DeleteModule();
    if (snowModel) snowModel->DeleteModule();
    // The evapotranspiration model's section goes last.
    if (evapotranspiration && initialized == 1) evapotranspiration->WriteStorageSection();
    if (soilModel && soilModel->StorageSectionWritten()) AppendStateDate();
    if (evapotranspiration) evapotranspiration->DeleteModule();
    if (radiationCorrection) radiationCorrection->DeleteModule();
    if (regionalSuperposition) regionalSuperposition->DeleteModule();
    if (precipitationCorrection) precipitationCorrection->DeleteModule();
    if (tracerIni) tracerIni->DeleteModule();
    if (specialOutput) specialOutput->DeleteModule();
    if (dataAssimilation) {
      dataAssimilation->FreeTracers();
      dataAssimilation->DeleteModule();
    }
    if (setup) setup->DeleteModule();

    compiledControlFileName.clear();
    controlFileName.clear();
    settings.general.outputListCodes.clear();
    settings.general.outputListCount = 0;

    *log << "o.k.\n"
         << "[end-entry]";
    *log << "deleting modules..."
         << "[end-entry]";
    // The floating-point handler must never write into a deleted model.
    UnregisterFpeFlags();
    for (int i = MeteoCount(); i >= 1; --i) meteoInputs[static_cast<std::size_t>(i)].reset();
    meteoInputs.clear();
    tracerIni.reset();
    tracerTable = nullptr;
    tracerCount = 0;
    regionalSuperposition.reset();
    precipitationCorrection.reset();
    interception.reset();
    snowModel.reset();
    evapotranspiration.reset();
    radiationCorrection.reset();
    specialOutput.reset();
    dataAssimilation.reset();
    reservoirLevels.reset();
    routingModel.reset();
    irrigation.reset();
    siltingUp.reset();
    surfaceRouting.reset();
    groundwaterFlow.reset();
    soilModel.reset();
    setup.reset();

    // The tables last: the models' destructors may still look at their entries.
    gridTable.reset();
    registry.reset();
    hruList.clear();
  } catch (int) {
    *log << "FATAL: Exception in Modellapplication::ClearMemory() caught!"
         << "[end-entry]";
    throw;
  }
}

}  // namespace kalmo

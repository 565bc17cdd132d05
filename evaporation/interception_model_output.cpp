// Output, tracers and clean-up of the interception model.

#include "evaporation/interception_model.h"
#include "framework/diagnostics_log.h"
#include "framework/periodic_state.h"
#include "framework/text_helpers.h"
#include "framework/zonalstatistic_steps.h"

namespace kalmo {

namespace {

// Order of the end-of-step output of the snow canopy.
constexpr interzeptionsmodellklasse::CanopyGrid kCanopyWriteOrder[] = {
    interzeptionsmodellklasse::kTemperature,
    interzeptionsmodellklasse::kHumidity,
    interzeptionsmodellklasse::kRadiation,
    interzeptionsmodellklasse::kWind,
    interzeptionsmodellklasse::kAge,
    interzeptionsmodellklasse::kAlbedo,
    interzeptionsmodellklasse::kLoad,
    interzeptionsmodellklasse::kSublimation,
    interzeptionsmodellklasse::kUnloadSolid,
    interzeptionsmodellklasse::kUnloadLiquid,
    interzeptionsmodellklasse::kEnergyBalance,
    interzeptionsmodellklasse::kCanopyTemperature,
    interzeptionsmodellklasse::kCanopyTemperatureOld,
    interzeptionsmodellklasse::kDummy,
};
// The load comes before age and albedo here, unlike in the write order above. This list only sets
// the place of each canopy statistic in the shared reduction.
constexpr interzeptionsmodellklasse::CanopyGrid kCanopyStatisticStepOrder[] = {
    interzeptionsmodellklasse::kTemperature,
    interzeptionsmodellklasse::kHumidity,
    interzeptionsmodellklasse::kRadiation,
    interzeptionsmodellklasse::kWind,
    interzeptionsmodellklasse::kLoad,
    interzeptionsmodellklasse::kAge,
    interzeptionsmodellklasse::kAlbedo,
    interzeptionsmodellklasse::kSublimation,
    interzeptionsmodellklasse::kUnloadSolid,
    interzeptionsmodellklasse::kUnloadLiquid,
    interzeptionsmodellklasse::kEnergyBalance,
    interzeptionsmodellklasse::kCanopyTemperature,
    interzeptionsmodellklasse::kCanopyTemperatureOld,
    interzeptionsmodellklasse::kDummy,
};

}  // namespace

// Runs once all cells of the step are in the grids and statistics. Canopy grids are written first,
// then the temperature stack where due; the statistics are collected and reduced together, and the
// layer and tracer grids follow.
void interzeptionsmodellklasse::CompleteStep() {
  const long y = static_cast<long>(currentYear), m = static_cast<long>(currentMonth), d = static_cast<long>(currentDay),
             h = static_cast<long>(currentHour);
  // Every table of the step goes to rank 0 in one reduction.
  std::vector<zonalstatistic*> tables;
  if (snowCanopy) {
    for (CanopyGrid g : kCanopyWriteOrder) {
      // Index 0 means that the canopy quantity has no entry in the grid table, as ReleaseOutput
      // leaves it; such a grid is skipped.
      if (canopy[g].index > 0) WritePeriodicGrid(canopy[g].index, 1, false);
    }
    for (CanopyGrid g : kCanopyStatisticStepOrder) tables.push_back(canopy[g].statistic.get());
    // The daily mean temperature is state as much as the snow load: where the load is
    // written, the run's last step writes the stack beside it.
    const auto& w = dateKeyWeights;
    // The date becomes one number by weighting its four parts, so that it can be compared with
    // endDateKey. With >= a step that lands beyond the end date also counts as the last one.
    const bool runEnds =
        currentYear * w[0] + currentMonth * w[1] + currentDay * w[2] + currentHour * w[3] >= endDateKey;
    if (canopy[kLoad].index > 0 && (*gridTable)[canopy[kLoad].index].outputMode != 0) {
      const std::string fileName = TemperatureStackFileName(canopy[kLoad].fileName);
      if (runEnds) WriteTemperatureStack(fileName);
      // With a state folder set, the stack is written there in every step, not just in the last,
      // under the same file name.
      if (!PeriodicState::Folder().empty()) WriteTemperatureStack(PeriodicState::NameInFolder(fileName));
    }
  }
  // Slot 0 holds the totals over the layers and slots 1 to layerCount the layers themselves, hence
  // the inclusive upper bound.
  for (int l = 0; l <= layerCount; ++l) {
    const auto k = static_cast<std::size_t>(l);
    for (zonalstatistic* s : {evaporation[k].statistic.get(), storage[k].statistic.get(), throughfall[k].statistic.get()}) {
      tables.push_back(s);
    }
  }
  for (int t = 1; t <= tracerCount; ++t) tables.push_back(tracerStates[static_cast<std::size_t>(t)].statistic.get());
  CompleteSteps(tables, y, m, d, h);
  for (int l = 0; l <= layerCount; ++l) {
    const auto k = static_cast<std::size_t>(l);
    WritePeriodicGrid(throughfall[k].index, 1, false);
    WritePeriodicGrid(evaporation[k].index, 1, false);
    WritePeriodicGrid(storage[k].index, 1, false);
  }
  for (int t = 1; t <= tracerCount; ++t) WritePeriodicGrid(tracerStates[static_cast<std::size_t>(t)].storageIndex, 1, false);
  lastPush = {currentHour, currentDay, currentMonth, currentYear};
}

// The base class sets up the tracers first; this method then attaches to each one the grid of its
// incoming concentration. errorCodeOut stays 0 on success, and a failure of the base class ends
// the set-up before any grid is looked for.
void interzeptionsmodellklasse::InitTracers(int& errorCodeOut, int count, TracerTable* table,
                                            StatisticsRegistryEntry* registry, int registrySize) {
  errorCodeOut = 0;
  if (moduleFlag == 0) return;
  teilmodellklasse::InitTracers(errorCodeOut, count, table, registry, registrySize);
  if (errorCodeOut != 0) return;
  try {
    for (int i = 1; i <= tracerCount; ++i) {
      // For tracer 2 the candidates are concflux_tracer_2_snow_model, concflux_tracer_2_irrigation
      // and concflux_tracer_2_input. The result is used as an index without a test, so a missing
      // grid has to surface as an exception, which the handlers below turn into an error code.
      const int index = RequireOneOfThreeGrids(FormatText("concflux_tracer_%1d_%s", i, "snow_model"),
                                               FormatText("concflux_tracer_%1d_%s", i, "irrigation"),
                                               FormatText("concflux_tracer_%1d_%s", i, "input"));
      tracerStates[static_cast<std::size_t>(i)].inputGrid = (*gridTable)[index].grid;
    }
  } catch (int code) {
    errorCodeOut = code;
  } catch (...) {
    errorCodeOut = kUnexpectedErrorCode;
  }
}

int interzeptionsmodellklasse::FreeTracers() { return moduleFlag != 0 ? teilmodellklasse::FreeTracers() : 0; }

void interzeptionsmodellklasse::FlushBuffers() {
  if (moduleFlag == 0) return;
  // The second bound keeps the loop from touching layers that do not exist, such as after
  // ReleaseAll has emptied the vectors. It relies on evaporation and throughfall being as long as
  // storage.
  for (int l = 0; l <= layerCount && static_cast<std::size_t>(l) < storage.size(); ++l) {
    const auto k = static_cast<std::size_t>(l);
    for (OutputGrid* g : {&evaporation[k], &storage[k], &throughfall[k]}) {
      if (g->statistic) g->statistic->Flush();
    }
  }
  for (TracerState& state : tracerStates) {
    if (state.statistic) state.statistic->Flush();
  }
  for (OutputGrid& g : canopy) {
    if (g.statistic) g.statistic->Flush();
  }
}

// Frees the statistic object and the matrix in either case; releaseEntry decides whether the
// statistic's Free and the release of the grid table entry happen too. Pointers and index are
// reset, so a second call on the same output finds nothing left to free.
void interzeptionsmodellklasse::ReleaseOutput(OutputGrid& out, bool releaseEntry) {
  if (out.statistic) {
    if (releaseEntry) out.statistic->Free();
    out.statistic.reset();
  }
  out.zones.clear();
  if (out.grid) {
    // The bounds must be those the matrix was allocated with, so firstRow, lastRow and ncols may
    // not change before the clean-up.
    FreeMatrix(out.grid, firstRow, lastRow, 1, ncols, nrows);
    out.grid = nullptr;
  }
  if (out.index > 0 && releaseEntry) ReleaseGrid(out.index);
  out.index = 0;
}

void interzeptionsmodellklasse::ReleaseAll(bool releaseEntries) {
  temperatureStack.reset();
  // Statistics first, then the grids, as their entries may refer to each other.
  for (OutputGrid& g : canopy) ReleaseOutput(g, releaseEntries);
  // One length serves all three vectors, so they must be cleared together, and only after their
  // elements have been released.
  for (std::size_t k = 0; k < storage.size(); ++k) {
    ReleaseOutput(evaporation[k], releaseEntries);
    ReleaseOutput(storage[k], releaseEntries);
    ReleaseOutput(throughfall[k], releaseEntries);
  }
  storage.clear();
  evaporation.clear();
  throughfall.clear();
}

void interzeptionsmodellklasse::DeleteModule() {
  if (moduleFlag > 0) ReleaseAll(true);
  modelobject::DeleteModule();
}

}  // namespace kalmo

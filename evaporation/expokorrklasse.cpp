// Set-up and release of the radiation correction.

#include "evaporation/expokorrklasse.h"

#include <algorithm>
#include <new>

#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"

namespace kalmo {

namespace {

constexpr const char* kSection = "[radiation_correction]";

}  // namespace

// A handler of a constructor's function try block rethrows when it ends, since the base was never
// completed. No object exists after that, so the destructor does not run either.
expokorrklasse::expokorrklasse(int& errorCodeOut, const SubmodelContext& context) try
    : teilmodellklasse(errorCodeOut, "radiation_correction", context, 1, true) {
  ConstructGuarded(errorCodeOut, [&] { Construct(); });
} catch (int code) {
  // The section header failed in the base; the code leaves the constructor as well.
  errorCodeOut = code;
}

// FreeRegisteredGrid sets each pointer to null once its grid is freed, so nothing is freed twice
// after DeleteModule. nightTemperature is missing from the list because it only points to
// nightTemperatureGrid or to the temperature grid found in the table.
expokorrklasse::~expokorrklasse() {
  // Grids that DeleteModule did not take back go with the object; their table entries may
  // be gone already and are left alone.
  for (GridMatrix* g : {&factor, &ieff, &corrTemperature, &nightTemperatureGrid}) {
    if (*g) FreeMatrix(*g, firstRow, lastRow, 1, ncols, nrows);
    *g = nullptr;
  }
  // The shadow grid is freed with its own row bounds, as it can span the whole model grid on rank
  // 0.
  if (shadow) FreeMatrix(shadow, shadowFirstRow, shadowLastRow, 1, ncols, nrows);
  shadow = nullptr;
}

// The order matters: the settings fix the method, the file names and the shadow rows, and the
// input search finds the temperature grid; RegisterOutputGrids depends on both. The last two calls
// run even with the module switched off, because the night temperature is provided in either case.
void expokorrklasse::Construct() {
  if (!ZoneRankTable) return;  // no zone data: the module stays off
  if (!mpiRegions) {
    if (const int i = FindGrid("MPIRegions"); i > 0) mpiRegions = (*gridTable)[i].grid;
  }
  if (!mpiHelper) {
    if (const int i = FindGrid("MPIHelper"); i > 0) mpiHelper = (*gridTable)[i].grid;
  }
  if (moduleFlag != 0) {
    *log << "file expokorr, compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
    ReadSettings();
    // A flag left over from reading would survive close() and be taken for a closing error, so the
    // state is cleared first.
    controlFile.clear();
    controlFile.close();
    if (controlFile.fail()) Fatal(*log, 11, "error closing control file ", controlFileName);
  }
  FindInputGrids();
  RegisterOutputGrids();
}

void expokorrklasse::ReadSettings() {
  const std::string s = kSection;
  ReadValue(method, "methode of correction for " + s);
  ReadValue(temperatureFileName, "name of the TKORR-Grid for" + s);
  ReadValue(temperatureWriteCode, "Writegrid EXKORR for " + s);
  ReadValue(temperatureScale, "scaling factor for Tkorr for " + s);
  ReadValue(factorFileName, "name of the EXKORR-Grids for" + s);
  ReadValue(factorWriteCode, "Writegrid EXKORR for " + s);
  ReadValue(shadowFileName, "name of the SHAPE-Grid for" + s);
  ReadValue(shadowWriteCode, "Writegrid SHAPE for " + s);
  ReadValue(stepInterval, "number if timesteps for " + s);
  ReadValue(splitCount, "number of splittings for " + s);

  // Method 5 has always meant method 2; any other value is a mistake in the control file
  // rather than a wish for shading with temperature correction.
  if (method == 5) method = 2;
  // Tested after 5 has become 2, so 5 passes while 0 and 6 are refused.
  if (method < 1 || method > 4) {
    Fatal(*log, 17, "error in control file, methode of correction for ", s, " is ", method,
          "; allowed are 1 (shading), 2 (shading and temperature correction), 3 (no shading), 4 (no shading, "
          "temperature correction) and 5 (the same as 2)");
  }
  // Without a sub-step there is no sun position and the sums would be divided by nothing.
  if (splitCount < 1) {
    Fatal(*log, 17, "error in control file, number of splittings for ", s, " is ", splitCount,
          "; each step needs at least 1 sub-step");
  }
  // Rank 0 sweeps the shadow over the entire model grid and therefore holds rows 1..nrows. The
  // other processes hold their own band only, and so does rank 0 when the method has no shading.
  if (mpiRank == 0 && (method == 1 || method == 2)) {
    shadowFirstRow = 1;
    shadowLastRow = nrows;
  } else {
    shadowFirstRow = firstRow;
    shadowLastRow = lastRow;
  }
}

void expokorrklasse::FindInputGrids() {
  if (moduleFlag != 0) {
    elevation = (*gridTable)[RequireGrid("[elevation_model]")].grid;
    aspect = (*gridTable)[RequireGrid("slope_aspect")].grid;
    slope = (*gridTable)[RequireGrid("slope_angle")].grid;
    if (hruMode != 0) {
      if (!hruGrid) hruGrid = (*gridTable)[RequireGrid("HydrologicResponseUnits")].grid;
      if (!masterHruGrid) masterHruGrid = (*gridTable)[RequireGrid("MasterHydrologicResponseUnits")].grid;
    }
    // Sunshine duration is optional; the pointer stays null without it and the per-cell passes
    // test for that.
    if (const int i = FindGrid("sunshine_duration"); i > 0) sunshine = (*gridTable)[i].grid;
  }
  int t = FindGrid("temperature");
  // With neither temperature grid the pointer is null, and RegisterOutputGrids then makes no
  // corrected and no night grid.
  if (t == 0) t = FindGrid("temperature_14");
  temperature = t > 0 ? (*gridTable)[t].grid : nullptr;
}

int expokorrklasse::RegisterInitialisedGrid(GridMatrix& grid, const std::string& fileName, const std::string& name,
                                            int writeCode, int first, int last) {
  grid = matrix(first, last, 1, ncols, nrows);
  const double nd = nodata;
  for (int r = first; r <= last; ++r) {
    // Without a zone grid each cell counts as inside the domain and starts at 0.
    const double* zone = zoneGrid ? zoneGrid[r] : nullptr;
    for (int c = 1; c <= ncols; ++c) grid[r][c] = zone && zone[c] == nd ? nd : 0.0;
  }
  return RegisterGridAtFreeIndex(fileName, grid, nullptr, 1, name, writeCode, first, last);
}

void expokorrklasse::RegisterOutputGrids() {
  if (moduleFlag != 0) {
    if (gridTable->FirstFreeIndex() >= GridTable::kFullIndex) {
      Fatal(*log, 12, "no free grid left", GridTable::kFullIndex);
    }
    factorIndex =
        RegisterInitialisedGrid(factor, factorFileName, "radiation_correction", factorWriteCode, firstRow, lastRow);
    shadowIndex =
        RegisterInitialisedGrid(shadow, shadowFileName, "Shadow", shadowWriteCode, shadowFirstRow, shadowLastRow);
    ieffIndex = RegisterInitialisedGrid(ieff, "Ieff_max", "Ieff_max", 0, firstRow, lastRow);
    // A full counter makes the first call of RunTimeStep compute. With an interval of 3 the first
    // step computes and sets the counter to 1, the next two raise it to 2 and 3, and the fourth
    // computes again.
    stepCounter = stepInterval;
    if ((method == 2 || method == 4) && temperature) {
      corrTemperatureIndex = RegisterInitialisedGrid(corrTemperature, temperatureFileName, "corr_temperature",
                                                     temperatureWriteCode, firstRow, lastRow);
    }
    factorFileName.clear();
    shadowFileName.clear();
    temperatureFileName.clear();
  }
  // The limit itself is excluded: a step of 720 minutes shares the temperature grid, one of 1440
  // gets a copy.
  if (temperature && timeStepMinutes > kHalfDayMinutes) {
    nightTemperatureIndex = RegisterInitialisedGrid(nightTemperatureGrid, "$$temperature_night$$", "temperature_night",
                                                    0, firstRow, lastRow);
    nightTemperature = nightTemperatureGrid;
  } else {
    nightTemperature = temperature;
  }
}

GridMatrix expokorrklasse::GetRadiationCorrectionGrid() const { return moduleFlag == 1 ? factor : nullptr; }

void expokorrklasse::FreeRegisteredGrid(int& index, GridMatrix& grid) {
  if (index > 0) {
    const GridTableEntry& e = (*gridTable)[index];
    // The bounds come from the table entry, which suits the band grids as well as the wider shadow
    // grid. They have to be read before ReleaseGrid gives the entry back.
    if (grid) FreeMatrix(grid, static_cast<int>(e.firstRow), static_cast<int>(e.lastRow), 1, ncols, nrows);
    ReleaseGrid(index);
  }
  grid = nullptr;
  index = 0;
}

void expokorrklasse::DeleteModule() {
  // Handled outside the switch test below, since this grid may exist with the module off.
  if (nightTemperatureIndex > 0) FreeRegisteredGrid(nightTemperatureIndex, nightTemperatureGrid);
  nightTemperature = nullptr;
  if (moduleFlag != 0) {
    FreeRegisteredGrid(corrTemperatureIndex, corrTemperature);
    FreeRegisteredGrid(shadowIndex, shadow);
    FreeRegisteredGrid(factorIndex, factor);
    FreeRegisteredGrid(ieffIndex, ieff);
  }
  teilmodellklasse::DeleteModule();
}

}  // namespace kalmo

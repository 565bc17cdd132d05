// Set-up of the evapotranspiration model: the inputs each method needs, the grids and
// statistics it registers, the setters the application calls and the release at the end.

#include "evaporation/verdunstungsmodellklasse.h"

#include <algorithm>
#include <cmath>
#include <iomanip>

#include "evaporation/potential_evaporation_kernels.h"
#include "framework/diagnostics_log.h"
#include "tables/landuse_parameter_grids.h"

namespace kalmo {

// Builds the evapotranspiration sub-model and takes it apart again. The constructor hands over to
// Construct, which sizes the layer vectors, reads the section, links the input grids of the chosen
// method and then creates and registers the output grids with their statistics. The order matters:
// linking depends on the method, and registration on the file names and codes held in layer 0.
// Failures travel as int exceptions, which the constructor turns into an error code after
// releasing what exists by then. The remaining methods accept grids from outside, flush the
// statistics and give the step code its zone lookup, column range and log line.
verdunstungsmodellklasse::verdunstungsmodellklasse(int& errorCodeOut, const SubmodelContext& context,
                                                   const EvapotranspirationSettings& settings)
    : teilmodellklasse(errorCodeOut, "evapotranspiration", context, 1, false) {
  // Switched off, the model keeps null grids and empty tables. DeleteModule, FlushBuffers and the
  // grid setters test the same flag.
  if (moduleFlag == 0) return;
  try {
    Construct(settings);
  } catch (int code) {
    // The exception ends here, so the object counts as constructed and its destructor still runs
    // later. ReleaseAll leaves null pointers behind, which keeps the destructor from freeing a
    // grid twice.
    ReleaseAll();
    if (controlFile.is_open()) controlFile.close();
    errorCodeOut = code;
  } catch (...) {
    // Anything but an int lands here, for example std::bad_alloc when a vector cannot grow.
    ReleaseAll();
    if (controlFile.is_open()) controlFile.close();
    errorCodeOut = kUnexpectedErrorCode;
  }
}

verdunstungsmodellklasse::~verdunstungsmodellklasse() {
  // Without DeleteModule the memory still goes; the grid table may be gone by now.
  auto free = [this](GridMatrix& g, int first, int last) {
    // FreeMatrix gets the same row and column bounds that MakeGrid passed to matrix, so a change
    // of bounds has to be made in both places.
    if (g) FreeMatrix(g, first, last, 1, ncols, nrows);
    g = nullptr;
  };
  for (LayerGrids& l : layers) {
    free(l.potTranspiration, firstRow, lastRow);
    free(l.potInterception, firstRow, lastRow);
    // The real transpiration has its own row range, because rank 0 allocates it for the whole grid
    // and not just for its band.
    free(l.realTranspiration, l.realFirstRow, l.realLastRow);
  }
  for (GridMatrix* g :
       {&potentialEvaporation, &realEvaporation, &snowEvaporation, &correctedRadiation, &cloudiness, &ssdTemp}) {
    free(*g, firstRow, lastRow);
  }
}

void verdunstungsmodellklasse::Construct(const EvapotranspirationSettings& settings) {
  *log << "file etpetr, compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
  // An index of 0 or less means that the grid was not found. Without a region grid, IsOwnCell
  // accepts every cell that has a zone.
  if (const int i = FindGrid("MPIRegions", true); i > 0) {
    regionGrid = (*gridTable)[i].grid;
    if (!mpiRegions) mpiRegions = regionGrid;
  }
  if (const int i = FindGrid("MPIHelper", true); i > 0 && !mpiHelper) mpiHelper = (*gridTable)[i].grid;
  // The number of layers comes from the multilayer table; without one the model has a single
  // layer.
  layerCount = multilayerLanduseTable ? LanduseLayerCount(*multilayerLanduseTable) : 1;
  // At least one layer must exist, because the Hamon, Wendling and Haude branches of CellWork use
  // inputs[1] and layers[1] without a test.
  if (layerCount < 1) layerCount = 1;
  layers.clear();
  // One entry more than there are layers: 0 holds the totals and 1..layerCount the layers, so
  // three layers need four entries.
  layers.resize(static_cast<std::size_t>(layerCount) + 1);
  inputs.assign(static_cast<std::size_t>(layerCount) + 1, LayerInputs{});

  ReadSection();
  LinkInputGrids();
  RegisterOutputGrids(settings);
}

GridMatrix verdunstungsmodellklasse::Grid(const std::string& name) { return (*gridTable)[RequireGrid(name)].grid; }

// Returns null for an absent grid; the has... flags and the fallbacks in the cell code rest on
// that null.
GridMatrix verdunstungsmodellklasse::OptionalGrid(const std::string& name) {
  const int i = FindGrid(name);
  return i > 0 ? (*gridTable)[i].grid : nullptr;
}

void verdunstungsmodellklasse::LinkInputGrids() {
  // Net radiation takes precedence, and global radiation is looked up only when it is absent. Both
  // end up in the same pointer, so netRadiationInput is what tells them apart later. Sunshine is
  // looked up in either case.
  auto findRadiation = [this] {
    radiation = OptionalGrid("net_radiation");
    netRadiationInput = radiation != nullptr;
    if (!radiation) radiation = OptionalGrid("global_radiation");
    hasRadiation = radiation != nullptr;
    sunshine = OptionalGrid("sunshine_duration");
    hasSunshine = sunshine != nullptr;
  };
  // Hamon has no branch here, as it needs neither radiation nor humidity; its temperature and
  // land-use grids are linked further down.
  if (method == kPenmanMonteith) {
    airPressure = OptionalGrid("air_pressure");
    humidity = OptionalGrid("air_humidity");
    vapourPressure = OptionalGrid("vapor_pressure");
    findRadiation();
    wind = Grid("wind_speed");
    soilResistance = Grid("SurfaceEvaporationResistance");
    albedo = Grid("albedo");
  } else if (method == kWendling) {
    findRadiation();
    albedo = Grid("albedo");
  } else if (method == kHaude) {
    humidity = OptionalGrid("air_humidity_14");
    vapourPressure = OptionalGrid("vapor_pressure_14");
  }
  // Set after the branches, so that a method which does not look for humidity or vapour pressure
  // gets false from the untouched null pointers.
  hasHumidity = humidity != nullptr;
  hasVapourPressure = vapourPressure != nullptr;

  // Hamon and Haude are exempt because the step runs them without its radiation part. For the
  // other two, one of radiation and sunshine is enough, since the cell code derives the missing
  // one from the clear-sky radiation.
  if (!hasRadiation && !hasSunshine && method != kHamon && method != kHaude) {
    Fatal(*log, 46, "--------------------------- ERROR ----------------------------------------\n",
          "Evapotranspiration requires at least one of the following entities\n",
          "erlative sunshine duration (SSD, in 1/1)  or global radiation  (RG, in Wh/m^2).\n",
          "or net radiation (RN, in Wh/m^2) (either RG or RN!)\n",
          "-------------------------------------------------------------------\n");
  }
  // One of the two is enough. Haude relies on this check: without humidity it reads the vapour
  // pressure grid with no further test.
  if (!hasHumidity && !hasVapourPressure && (method == kPenmanMonteith || method == kHaude)) {
    Fatal(*log, 46, "---------------------------- ERROR ---------------------------------------\n",
          "Evapotranspiration requires at least one of the following entities\n",
          "vapor pressure (e, in mbar) or relative air humidity (RLF, in 1/1).\n",
          "-------------------------------------------------------------------\n");
  }
  if (method == kHaude) {
    temperature = Grid("temperature_14");
  } else {
    // The helper takes three names but there are just two candidates, so the plain temperature
    // fills the last two places.
    temperature = (*gridTable)[RequireOneOfThreeGrids("corr_temperature", "temperature", "temperature")].grid;
  }
  elevation = Grid("[elevation_model]");
  // Needed with several layers only, where LayerRates uses its value as the index into the
  // multilayer table.
  if (layerCount > 1) landuseWhole = Grid("landuse");
  // Each name carries the layer number, also with a single layer: k = 1 asks for "landuse1" and k
  // = 2 for "leaf_area_index2".
  for (int k = 1; k <= layerCount; ++k) {
    LayerInputs& in = inputs[static_cast<std::size_t>(k)];
    const std::string n = std::to_string(k);
    in.landuse = Grid("landuse" + n);
    in.leafAreaIndex = Grid("leaf_area_index" + n);
    in.rootDepth = Grid("root_depth" + n);
    in.cover = Grid("vegetation_coverage_degree" + n);
    in.canopyResistance = Grid("SurfaceCanopyResistance" + n);
    in.interceptionResistance = Grid("SurfaceIntercepResistance" + n);
    in.roughnessLength = Grid("RoughnessLength" + n);
  }
  // For steps above 720 minutes CellWork shifts the day and night temperatures apart and writes
  // both back, so they need separate grids. In the other cases the night pointer is an alias of
  // the day grid and neither is changed.
  temperatureNight = method == kPenmanMonteith && timeStepMinutes > 720 ? Grid("temperature_night") : temperature;
  glacierShare = OptionalGrid("GlacierizedCells");
  if (!glacierShare) glacierShare = OptionalGrid("ice_firn");
  if (hruMode != 0) {
    hruGrid = Grid("HydrologicResponseUnits");
    masterHru = Grid("MasterHydrologicResponseUnits");
  }
}

// Allocates the inclusive rows first..last and sets the cells of this process to `inside` and all
// others to nodata.
GridMatrix verdunstungsmodellklasse::MakeGrid(int first, int last, double inside) {
  GridMatrix g = matrix(first, last, 1, ncols, nrows);
  for (int r = first; r <= last; ++r) {
    // Row pointers are tested before IsOwnCell follows them. A grid can span more rows than the
    // zone and region grids hold here, as the real transpiration of rank 0 may; such rows become
    // nodata.
    const bool rowKnown = zoneGrid && zoneGrid[r] && (!regionGrid || regionGrid[r]);
    for (int col = 1; col <= ncols; ++col) g[r][col] = rowKnown && IsOwnCell(r, col) ? inside : nodata;
  }
  return g;
}

void verdunstungsmodellklasse::MakeStatistic(Statistic& statistic, int precision, const std::string& title,
                                             const std::string& module, const EvapotranspirationSettings& settings) {
  // Each statistic gets its own copy of the zone records, so several statistics can accumulate
  // side by side without touching the template.
  statistic.zones.assign(static_cast<std::size_t>(zoneCount) + 1, ZoneRecord{});
  if (ZoneTable) {
    // Both sizes limit the copy; with a shorter template the remaining records keep their default
    // values.
    for (std::size_t i = 0; i < statistic.zones.size() && i < ZoneTable->size(); ++i) {
      statistic.zones[i].zonenwert = (*ZoneTable)[i].zonenwert;
      statistic.zones[i].rel = (*ZoneTable)[i].rel;
    }
  }
  int failed = 0;
  const int* selected =
      settings.outputListCodes && !settings.outputListCodes->empty() ? settings.outputListCodes->data() : nullptr;
  // The table is given the address of the zone vector's data, so the vector has its full size
  // before this point and must not be resized while the table is in use.
  statistic.table = std::make_unique<zonalstatistic>(failed, log, relCellArea, nrows, ncols, statistic.zones.data(),
                                                     zoneCount, statistic.code, precision, statistic.fileName,
                                                     outputDirectory, settings.outputListCount, selected);
  // The table reports failure through an int, which is thrown on so that the constructor's int
  // handler passes the same code to the caller.
  if (failed) throw failed;
  statistic.table->WriteHeader(title, module, settings.registry, settings.registrySize);
}

void verdunstungsmodellklasse::RegisterOutputGrids(const EvapotranspirationSettings& settings) {
  static const char* const kMethodTitles[] = {"(unknown_method)_", "(Penman/Monteith)_", "(HAMON)_", "(WENDLING)_",
                                              "(HAUDE)_"};
  // An unknown method falls back to entry 0, which keeps the index within the five titles; method
  // 3 gives "(WENDLING)_".
  const char* methodTitle = method >= 1 && method <= 4 ? kMethodTitles[method] : kMethodTitles[0];
  const int full = GridTable::kFullIndex;
  // The names of the layers from those of layer 0 as read (a statistic puts the output
  // directory in front of its own name).
  for (int k = 1; k <= layerCount; ++k) {
    const LayerGrids& top = layers[0];
    LayerGrids& l = layers[static_cast<std::size_t>(k)];
    l.potTranspirationFile = LayerFileName(top.potTranspirationFile, k);
    l.realTranspirationFile = LayerFileName(top.realTranspirationFile, k);
    l.potInterceptionFile = LayerFileName(top.potInterceptionFile, k);
    l.potTranspirationStat.fileName = LayerFileName(top.potTranspirationStat.fileName, k);
    l.realTranspirationStat.fileName = LayerFileName(top.realTranspirationStat.fileName, k);
    l.potInterceptionStat.fileName = LayerFileName(top.potInterceptionStat.fileName, k);
    // The layers share the output code of layer 0, while their file names differ.
    l.potTranspirationStat.code = top.potTranspirationStat.code;
    l.realTranspirationStat.code = top.realTranspirationStat.code;
    l.potInterceptionStat.code = top.potInterceptionStat.code;
  }
  for (int k = 0; k <= layerCount; ++k) {
    LayerGrids& l = layers[static_cast<std::size_t>(k)];
    const std::string n = std::to_string(k);
    // Checked before each allocation in this loop. A pass takes three entries of the grid table,
    // and six more follow after the loop: with two layers that is 3 * 3 + 6 = 15.
    if (gridTable->FirstFreeIndex() >= full) Fatal(*log, 12, "no free grid left", full);
    l.potTranspiration = MakeGrid(firstRow, lastRow, 0.0);
    l.potTranspirationIndex = RegisterGridAtFreeIndex(l.potTranspirationFile, l.potTranspiration, nullptr, 1,
                                                      "pot_transpiration" + n, layerWriteCode[0], firstRow, lastRow);
    MakeStatistic(l.potTranspirationStat, 5, "pot_transpiration" + n + methodTitle, moduleName, settings);

    if (gridTable->FirstFreeIndex() >= full) Fatal(*log, 12, "no free grid left of ", full, "!\n");
    // Rank 0 keeps the totals of the whole grid.
    l.realFirstRow = mpiRank == 0 ? 1 : firstRow;
    // The range is kept with the layer because both ways of freeing the grid need it again.
    l.realLastRow = mpiRank == 0 ? nrows : lastRow;
    l.realTranspiration = MakeGrid(l.realFirstRow, l.realLastRow, 0.0);
    l.realTranspirationIndex =
        RegisterGridAtFreeIndex(l.realTranspirationFile, l.realTranspiration, nullptr, 1, "real_transpiration" + n,
                                layerWriteCode[1], l.realFirstRow, l.realLastRow);
    MakeStatistic(l.realTranspirationStat, 5,
                  k == 0 ? std::string("total_Evapotranspiration_as_sum_of_ETR1..n_EI1..n_EVAR_and_EVRS_")
                         : "real_transpiration" + n,
                  moduleName, settings);

    if (gridTable->FirstFreeIndex() >= full) Fatal(*log, 12, "no free ghrid left of ", full, "!\n");
    l.potInterception = MakeGrid(firstRow, lastRow, 0.0);
    l.potInterceptionIndex =
        RegisterGridAtFreeIndex(l.potInterceptionFile, l.potInterception, nullptr, 1, "potential_InterceptionEvap" + n,
                                layerWriteCode[2], firstRow, lastRow);
    MakeStatistic(l.potInterceptionStat, 5, "potential_InterceptionEvap" + n, moduleName, settings);
  }

  potentialEvaporation = MakeGrid(firstRow, lastRow, 0.0);
  potentialEvaporationIndex =
      RegisterGridAtFreeIndex(potentialEvaporationFile, potentialEvaporation, nullptr, 1, "potential_evaporation",
                              potentialEvaporationWrite, firstRow, lastRow);
  realEvaporation = MakeGrid(firstRow, lastRow, 0.0);
  realEvaporationIndex = RegisterGridAtFreeIndex(realEvaporationFile, realEvaporation, nullptr, 1, "real_evaporation",
                                                 realEvaporationWrite, firstRow, lastRow);
  snowEvaporation = MakeGrid(firstRow, lastRow, 0.0);
  snowEvaporationIndex = RegisterGridAtFreeIndex(snowEvaporationFile, snowEvaporation, nullptr, 1, "snow_evaporation",
                                                 snowEvaporationWrite, firstRow, lastRow);
  // This grid, the cloudiness and ssdTemp get fixed names and write code 0 instead of settings
  // held in members.
  correctedRadiation = MakeGrid(firstRow, lastRow, 0.0);
  correctedRadiationIndex = RegisterGridAtFreeIndex("correctedradiation", correctedRadiation, nullptr, 1,
                                                    "AspectCorrectedGlobalRadiation", 0, firstRow, lastRow);
  cloudiness = MakeGrid(firstRow, lastRow, 0.0);
  cloudinessIndex = RegisterGridAtFreeIndex("cloudiness", cloudiness, nullptr, 1, "cloudiness", 0, firstRow, lastRow);
  // Starts at 0.5 and not at 0: a run that begins at night reads this value as the relative
  // sunshine before any daylight step has supplied a mean.
  ssdTemp = MakeGrid(firstRow, lastRow, 0.5);
  ssdTempIndex = RegisterGridAtFreeIndex("SSDTemp", ssdTemp, nullptr, 1, "SSDTemp", 0, firstRow, lastRow);

  MakeStatistic(potentialEvaporationStat, 5, "potential_evaporation", "", settings);
  MakeStatistic(realEvaporationStat, 5, "real_evaporation", "", settings);
  MakeStatistic(snowEvaporationStat, 5, "snow_evaporation", "", settings);
  MakeStatistic(correctedRadiationStat, 2, "Global_Radiation_corrected_by_Exposition_", moduleName, settings);
  MakeStatistic(cloudinessStat, 2, "cloudiness", moduleName, settings);
}

// Can run on a half-built model and more than once: every step skips what is null or has index 0
// and resets what it has released.
void verdunstungsmodellklasse::ReleaseAll() {
  auto releaseStatistic = [](Statistic& s) {
    // The table is freed and dropped before its zone records are cleared, since it was built on
    // their memory.
    if (s.table) {
      s.table->Free();
      s.table.reset();
    }
    s.zones.clear();
  };
  auto releaseGrid = [this](GridMatrix& g, int& index, int first, int last) {
    if (g) FreeMatrix(g, first, last, 1, ncols, nrows);
    g = nullptr;
    // The memory and the table entry are tested separately, because a failure between allocation
    // and registration leaves a grid without an index.
    if (index > 0) ReleaseGrid(index);
    index = 0;
  };
  for (Statistic* s : {&correctedRadiationStat, &cloudinessStat, &potentialEvaporationStat, &realEvaporationStat,
                       &snowEvaporationStat}) {
    releaseStatistic(*s);
  }
  // The layer entries themselves stay in the vector, so the destructor loops over them again and
  // finds null pointers.
  for (LayerGrids& l : layers) {
    releaseStatistic(l.potTranspirationStat);
    releaseStatistic(l.realTranspirationStat);
    releaseStatistic(l.potInterceptionStat);
    releaseGrid(l.potTranspiration, l.potTranspirationIndex, firstRow, lastRow);
    releaseGrid(l.realTranspiration, l.realTranspirationIndex, l.realFirstRow, l.realLastRow);
    releaseGrid(l.potInterception, l.potInterceptionIndex, firstRow, lastRow);
  }
  releaseGrid(potentialEvaporation, potentialEvaporationIndex, firstRow, lastRow);
  releaseGrid(realEvaporation, realEvaporationIndex, firstRow, lastRow);
  releaseGrid(snowEvaporation, snowEvaporationIndex, firstRow, lastRow);
  releaseGrid(correctedRadiation, correctedRadiationIndex, firstRow, lastRow);
  releaseGrid(cloudiness, cloudinessIndex, firstRow, lastRow);
  releaseGrid(ssdTemp, ssdTempIndex, firstRow, lastRow);
  cosZenith.clear();
}

void verdunstungsmodellklasse::DeleteModule() {
  // The model's own entries are removed from the grid table before the base class finishes its
  // part.
  if (moduleFlag != 0) ReleaseAll();
  modelobject::DeleteModule();
}

void verdunstungsmodellklasse::SetSubstepCount(int count) { substepCount = count; }

void verdunstungsmodellklasse::InitTracers(int& errorCodeOut, int count, TracerTable* table,
                                           StatisticsRegistryEntry* registry, int registrySize) {
  teilmodellklasse::InitTracers(errorCodeOut, count, table, registry, registrySize);
}

int verdunstungsmodellklasse::FreeTracers() { return teilmodellklasse::FreeTracers(); }

void verdunstungsmodellklasse::FlushBuffers() {
  if (moduleFlag == 0) return;
  auto flush = [](Statistic& s) {
    // A table is null after a failed set-up or after ReleaseAll.
    if (s.table) s.table->Flush();
  };
  for (LayerGrids& l : layers) {
    flush(l.potTranspirationStat);
    flush(l.potInterceptionStat);
    flush(l.realTranspirationStat);
  }
  for (Statistic* s : {&correctedRadiationStat, &cloudinessStat, &realEvaporationStat, &potentialEvaporationStat,
                       &snowEvaporationStat}) {
    flush(*s);
  }
}

int verdunstungsmodellklasse::QuadraticRoots(double a, double b, double& x1, double& x2) {
  // The qualification is needed: inside the class the plain name finds the member itself, which
  // would call itself without end.
  return kalmo::QuadraticRoots(a, b, x1, x2);
}

double verdunstungsmodellklasse::SaturationVapourPressure(double T) { return kalmo::SaturationVapourPressure(T); }

// The grid is linked and not owned, so ReleaseAll leaves it alone; CopyFromMasterCells may write
// into it when it copies the snow values.
void verdunstungsmodellklasse::SetSnowStorageGrid(GridMatrix grid) {
  if (moduleFlag != 0) snowStorage = grid;
}

// CellWork uses the grid as a factor on the radiation: 1 leaves the radiation as it is, and a null
// grid skips the correction.
void verdunstungsmodellklasse::SetCorrectedRadiationGrid(GridMatrix grid) {
  if (moduleFlag != 0) radiationCorrection = grid;
}

void verdunstungsmodellklasse::SetSnowMethod(int snowMethodIn) { snowMethod = snowMethodIn; }

int verdunstungsmodellklasse::ZoneIndex(double zoneValue) const {
  // The negated comparison also rejects NaN, and the upper limit is tested before the cast, which
  // would be undefined for values out of range. The fraction is cut off, so 7.9 looks up code 7.
  // Unknown codes give -1.
  if (!(zoneValue >= 0.0) || zoneValue > static_cast<double>(maxZoneCode) || !ZoneRankTable) return -1;
  const auto code = static_cast<std::size_t>(zoneValue);
  return code < ZoneRankTable->size() ? (*ZoneRankTable)[code] : -1;
}

// Cuts the stored extent of the row to 1..ncols: with 100 columns, an extent of 0..120 becomes
// 1..100. A row without an entry gets the full width, and an extent with first > last makes the
// callers' loops run empty.
void verdunstungsmodellklasse::Columns(int r, int& first, int& last) const {
  first = 1;
  last = ncols;
  if (static_cast<std::size_t>(r) < rowExtents.size()) {
    const RowExtent& e = rowExtents[static_cast<std::size_t>(r)];
    first = std::max(e.first, 1);
    last = std::min(e.last, ncols);
  }
}

// Sets the date that MonthlyValue and the sun position work with. The potential step stores a
// shifted hour here and puts the original one back before its output.
void verdunstungsmodellklasse::StoreStepDate(std::int64_t hour, std::int64_t day, std::int64_t month,
                                             std::int64_t year) {
  currentHour = hour;
  currentDay = day;
  currentMonth = month;
  currentYear = year;
}

void verdunstungsmodellklasse::LogStep(const char* label, std::int64_t hour, std::int64_t day, std::int64_t month,
                                       std::int64_t year) {
  // Interval 1 logs each step, a larger one the steps whose shifted hour it divides, and 0 or less
  // none. With interval 24 and a shift of 1, hour 23 is logged because 24 % 24 is 0.
  const bool logLine =
      logInterval == 1 ||
      (logInterval > 1 && (hour + static_cast<std::int64_t>(std::trunc(stepEndShift))) % logInterval == 0);
  if (!logLine) return;
  *log << std::setw(20) << label << " " << day << "." << month << "." << year << " " << hour << ". h "
       << "(time of meteo data)"
       << "[end-entry]";
}

}  // namespace kalmo

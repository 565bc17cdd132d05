/*
 * Sets up the interception model: it reads the control-file section, links the input grids from
 * the grid table, and makes and registers the model's own grids with their statistics. Construct
 * fixes the order, because the layer count sizes the vectors, the method read in ReadSection sets
 * the switches, and linking and registering depend on these switches and on the file names. In the
 * per-layer vectors index 0 stands for the whole cell and 1..layerCount for the vegetation layers.
 * Exceptions thrown during Construct end in the constructor, which turns them into an error code
 * and releases what was made.
 */
#include "evaporation/interception_model.h"

#include <algorithm>
#include <cmath>

#include "framework/diagnostics_log.h"
#include "framework/text_helpers.h"
#include "tables/multilayer_landuse_entry.h"

namespace kalmo {

namespace {

const char* const kSectionName = "interception_model";

// The control-file lines of one snow-canopy or energy-balance grid: its file name, its
// write code, its statistics file with mode code.
struct CanopyLineTexts {
  // Selects the slot of the canopy array that receives the values, so the order of reading is
  // independent of the order of the enum.
  interzeptionsmodellklasse::CanopyGrid grid;
  const char* name;
  const char* writeCode;
  const char* statistics;
};

// Read in this order for methods above 20. The sub-canopy temperature leads here, while the snow
// load leads kCanopySpecs.
constexpr CanopyLineTexts kSnowCanopyLines[] = {
    {interzeptionsmodellklasse::kTemperature, "name sub-canopy temperature grid for ",
     "write code sub-canopy temperature grid for ", "name sub-canopy stemperature statistics file for "},
    {interzeptionsmodellklasse::kHumidity, "name sub-canopy relative humidity grid for ",
     "write code sub-canopy relative humidity grid for ", "name sub-canopy relative humidity statistics file for "},
    {interzeptionsmodellklasse::kRadiation, "name sub-canopy shortwave radiation grid for ",
     "write code sub-canopy shortwave radiation grid for ", "name sub-canopy shortwave radiation statistics file for "},
    {interzeptionsmodellklasse::kWind, "name sub-canopy windspeed grid for ",
     "write code sub-canopy windspeed grid for ", "name sub-canopy windspeed statistics file for "},
    {interzeptionsmodellklasse::kLoad, "name snow canopy load grid for ", "write code snow canopy load grid for ",
     "name snow canopy load statistics file for "},
    {interzeptionsmodellklasse::kAge, "name snow canopy load grid for ", "write code snow canopy load grid for ",
     "name snow canopy load statistics file for "},
    {interzeptionsmodellklasse::kAlbedo, "name snow canopy load grid for ", "write code snow canopy load grid for ",
     "name snow canopy load statistics file for "},
    {interzeptionsmodellklasse::kSublimation, "name snow canopy load grid for ",
     "write code snow canopy load grid for ", "name snow canopy load statistics file for "},
    {interzeptionsmodellklasse::kUnloadSolid, "name snow canopy unload (snow) grid for ",
     "write code snow canopy unload (snow) grid for ", "name snow canopy unload (snow) statistics file for "},
    {interzeptionsmodellklasse::kUnloadLiquid, "name snow canopy liquid water output grid for ",
     "write code snow canopy liquid water output grid for ",
     "name snow canopy liquid water output statistics file for "},
};

// Read only for methods above 30, after the snow-canopy lines and the three values that follow
// them.
constexpr CanopyLineTexts kEnergyBalanceLines[] = {
    {interzeptionsmodellklasse::kEnergyBalance, "name canopy energy balance grid for ",
     "write code canopy energy balance grid for ", "name canopy energy balance output statistics file for "},
    {interzeptionsmodellklasse::kCanopyTemperature, "name canopy energy balance grid for ",
     "write code canopy energy balance grid for ", "name canopy energy balance output statistics file for "},
    {interzeptionsmodellklasse::kCanopyTemperatureOld, "name canopy energy balance grid for ",
     "write code canopy energy balance grid for ", "name canopy energy balance output statistics file for "},
    {interzeptionsmodellklasse::kDummy, "name canopy energy balance grid for ",
     "write code canopy energy balance grid for ", "name canopy energy balance output statistics file for "},
};

// Grid name, statistic title, the state read with readgrid 1, and the value it starts with.
struct CanopyGridSpec {
  const char* name;
  const char* title;  // null: no statistic
  bool state;
  double initial;
};

// Indexed by CanopyGrid, so the entries have to stay in the order of that enum. The snow-canopy
// grids must come before the energy-balance ones, because RegisterCanopyGrids stops at
// kEnergyBalance when the energy balance is off.
constexpr CanopyGridSpec kCanopySpecs[interzeptionsmodellklasse::kCanopyGridCount] = {
    {"Snow_canopy_load", "SCN_LOAD_in_mm", true, 0.0},
    {"Snow_canopy_albedo", "SCN_ALBEDO_Dimensionless", true, 0.2},
    {"Snow_canopy_age", "SCN_AGE_Number_of_time_steps_per_day", true, 0.0},
    {"Snow_canopy_sublim", "SCN_SUBLIMATION_mm_per_time_step", false, 0.0},
    {"Snow_canopy_unload_solid", "SCN_SNOW_Throughfall_mm_per_time_step", false, 0.0},
    {"Snow_canopy_unload_liquid", "SCN_Output_rain_mm_per_time_step", false, 0.0},
    {"Snow_canopy_temperature", "SCN_sub-canopy_temperature", false, 0.0},
    {"Snow_canopy_rh", "SCN_sub-canopy_relative_humidity", false, 0.0},
    {"Snow_canopy_rad", "SCN_sub-canopy_shortwave_radiation", false, 0.0},
    {"Snow_canopy_wind", "SCN_sub-canopy_windspeed", false, 0.0},
    {"Snow_canopy_IR_radiation", nullptr, false, 0.0},
    {"Canopy_Energy_balance", "CEB_canopy_energy_balance", false, 0.0},
    {"CEB_Canopy_Temperature", "CEB_canopy_temperature", false, 0.0},
    {"CEB_Canopy_Temperature_Old", "CEB_canopy_temperature_old", true, 0.0},
    {"CEB_DUMMY", "CEB_dummy", false, 0.0},
};

// Statistics of the snow canopy in the order they are created.
constexpr interzeptionsmodellklasse::CanopyGrid kCanopyStatisticOrder[] = {
    interzeptionsmodellklasse::kLoad,
    interzeptionsmodellklasse::kAge,
    interzeptionsmodellklasse::kAlbedo,
    interzeptionsmodellklasse::kSublimation,
    interzeptionsmodellklasse::kUnloadSolid,
    interzeptionsmodellklasse::kUnloadLiquid,
    interzeptionsmodellklasse::kTemperature,
    interzeptionsmodellklasse::kHumidity,
    interzeptionsmodellklasse::kRadiation,
    interzeptionsmodellklasse::kWind,
    interzeptionsmodellklasse::kEnergyBalance,
    interzeptionsmodellklasse::kCanopyTemperature,
    interzeptionsmodellklasse::kCanopyTemperatureOld,
    interzeptionsmodellklasse::kDummy,
};

// The last digit selects the demand that evaporation works against. Below 10 the water input may
// be the snow cover outflow, from 11 on it is precipitation; methods above 20 add the snow canopy
// and those above 30 its energy balance as well. Values such as 0, 13 or 20 are refused.
bool IsSupportedMethod(int m) {
  return m == 1 || m == 2 || m == 11 || m == 12 || m == 21 || m == 22 || m == 31 || m == 32;
}

}  // namespace

namespace {

// `suffix` before the extension of the file's own name (at its end without one).
std::string WithSuffix(const std::string& name, const std::string& suffix) {
  const std::size_t slash = name.find_last_of('/');
  const std::size_t dot = name.find_last_of('.');
  // A "." of a directory ("./out/grid") is no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name + suffix;
  // "out/load.grd" with "_temperatures" becomes "out/load_temperatures.grd".
  return name.substr(0, dot) + suffix + name.substr(dot);
}

}  // namespace

// Layer 2 of "storage.grd" is kept in "storage_Layer_2.grd".
std::string interzeptionsmodellklasse::LayerFileName(const std::string& name, int layer) {
  return WithSuffix(name, "_Layer_" + std::to_string(layer));
}

// The name is derived from the snow load file, so the temperature stack has no line of its own in
// the control file.
std::string interzeptionsmodellklasse::TemperatureStackFileName(const std::string& loadFileName) {
  return WithSuffix(loadFileName, "_temperatures");
}

// The base constructor runs outside the try block, so an exception from it leaves this
// constructor. A failure in Construct does not: the object then exists, and errorCodeOut is the
// only sign that it cannot be used.
interzeptionsmodellklasse::interzeptionsmodellklasse(int& errorCodeOut, const SubmodelContext& context,
                                                     StatisticsRegistryEntry* registry, int registrySize)
    : teilmodellklasse(errorCodeOut, kSectionName, context, 1, false) {
  errorCodeOut = 0;
  if (moduleFlag == 0) return;
  try {
    Construct(registry, registrySize);
  } catch (int code) {
    // A thrown 0 would read as success and is therefore replaced.
    errorCodeOut = code != 0 ? code : kUnexpectedErrorCode;
  } catch (...) {
    errorCodeOut = kUnexpectedErrorCode;
  }
  if (errorCodeOut != 0) {
    // ReadSection closes the file itself when it gets to its end, so it is open here only after an
    // earlier failure.
    if (controlFile.is_open()) controlFile.close();
    // The destructor will call ReleaseAll again later, since the object counts as constructed; the
    // function has to cope with a second call.
    ReleaseAll(true);
  }
}

interzeptionsmodellklasse::~interzeptionsmodellklasse() { ReleaseAll(false); }

// A switched-off module reports 0, which is not among the supported methods.
int interzeptionsmodellklasse::GetMethod() const { return moduleFlag > 0 ? method : 0; }

// Runs only with the module switched on. Each step uses results of the ones before it, so the
// calls cannot be rearranged; anything thrown here is caught in the constructor.
void interzeptionsmodellklasse::Construct(StatisticsRegistryEntry* registry, int registrySize) {
  *log << "file interzep, compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
  if (!mpiRegions) {
    if (const int i = FindGrid("MPIRegions"); i > 0) mpiRegions = (*gridTable)[i].grid;
  }
  if (!mpiHelper) {
    if (const int i = FindGrid("MPIHelper"); i > 0) mpiHelper = (*gridTable)[i].grid;
  }

  layerCount = 1;
  // The layer count is taken from entry 1 of the table, hence the demand for at least two entries.
  // Without them the model works with one layer, and a count below 1 is raised to 1.
  if (multilayerLanduseTable && multilayerLanduseTable->size() >= 2) {
    layerCount = std::max(1, (*multilayerLanduseTable)[1].GetLayerCount());
  }
  // One slot more than there are layers, for the whole cell at index 0: three layers give four
  // slots.
  const auto layers = static_cast<std::size_t>(layerCount) + 1;
  storage.resize(layers);
  evaporation.resize(layers);
  throughfall.resize(layers);
  // LinkGrids fills index 0 only for the potential transpiration, the potential interception
  // evaporation and the real transpiration. In the other six vectors it stays null and must not be
  // read.
  for (auto* v : {&landuse, &leafAreaIndex, &coverage, &roughness, &canopyResistance, &interceptResistance,
                  &potTranspiration, &potInterceptionEvap, &realTranspiration}) {
    v->assign(layers, nullptr);
  }

  ReadSection();
  LinkGrids();
  RegisterLayerGrids(registry, registrySize);
  if (snowCanopy) RegisterCanopyGrids(registry, registrySize);
  // Comes after LinkGrids, which creates the stack, and only when the run starts from stored
  // states.
  if (snowCanopy && initialStateFlag == 1) ReadTemperatureStack();

  // Glacier grids are optional. "GlacierizedCells" is preferred, "ice_firn" serves in its absence,
  // and with neither glacierShare is left as it was.
  if (const int i = FindGrid("GlacierizedCells"); i > 0) {
    glacierShare = (*gridTable)[i].grid;
  } else if (const int j = FindGrid("ice_firn"); j > 0) {
    glacierShare = (*gridTable)[j].grid;
  }
  if (hruMode) {
    hruGrid = Linked("HydrologicResponseUnits");
    masterHruGrid = Linked("MasterHydrologicResponseUnits");
  }
}

// Reads the section's values and derives the switches and the file names of the layers from them.
// No grid is made here; the OutputGrid records only collect what RegisterOutput and
// CreateStatistic use later.
void interzeptionsmodellklasse::ReadSection() {
  const std::string section = std::string("[") + kSectionName + "]";
  auto text = [&](const char* description) { return description + section; };

  ReadValue(method, text(" method for "));
  // Checked before anything is derived from the method, since the digit and the two switches below
  // make sense only for the listed values.
  if (!IsSupportedMethod(method)) {
    Fatal(*log, kMethodCode, "method ", method,
          " is not supported in interception model (use one of 1, 2, 11, 12, 21, 22, 31, 32)");
  }
  // Method 32 gives demand digit 2 with snow canopy and energy balance, 21 gives digit 1 with the
  // snow canopy alone, and 12 gives digit 2 with neither.
  demandDigit = method % 10;
  snowCanopy = method > 20;
  energyBalance = method > 30;

  // The section names the files of index 0 only; the loop further down derives those of the
  // layers.
  OutputGrid& t0 = throughfall[0];
  OutputGrid& e0 = evaporation[0];
  OutputGrid& s0 = storage[0];
  ReadValue(t0.fileName, text("name outflow grid for "));
  ReadValue(t0.writeCode, text("write code outflow grid for "));
  ReadTwoValues(t0.statisticsFileName, t0.statisticsCode, text("name outflow statistics file for "));
  ReadValue(e0.fileName, text("name potential interception evaporation grid for "));
  ReadValue(e0.writeCode, text("write code potential interception evaporation grid for "));
  ReadTwoValues(e0.statisticsFileName, e0.statisticsCode, text("name potential interception statistics file for "));
  ReadValue(s0.fileName, text("name interception storage grid for "));
  ReadValue(s0.writeCode, text("write code interception storage grid for "));
  ReadTwoValues(s0.statisticsFileName, s0.statisticsCode, text("name interception storage statistics file for "));
  ReadValue(maxWaterLayerThickness, text("parameter interception storage maximum water layer thickness for "));
  ReadValue(initialStateFlag, text("readgrid parameter for "));

  auto readCanopyLines = [&](const CanopyLineTexts& lines) {
    OutputGrid& g = canopy[lines.grid];
    ReadValue(g.fileName, text(lines.name));
    ReadValue(g.writeCode, text(lines.writeCode));
    ReadTwoValues(g.statisticsFileName, g.statisticsCode, text(lines.statistics));
  };
  if (snowCanopy) {
    for (const CanopyLineTexts& lines : kSnowCanopyLines) readCanopyLines(lines);
    ReadValue(laiThreshold, text("minimum LAI value above which the snow canopy model will be started for"));
    ReadValue(roughnessThreshold, text("minimum z0 value above which the snow canopy model will be started for"));
    ReadValue(laiScalingFactor, text("LAI scaling factor for the snow canopy model for"));
    // The longwave grid has no lines in the control file, so its name and write code are set here.
    canopy[kLongwave].fileName = "SCN_IR";
    canopy[kLongwave].writeCode = 0;
  }
  if (energyBalance) {
    for (const CanopyLineTexts& lines : kEnergyBalanceLines) readCanopyLines(lines);
  }

  // Every layer's files are named after those of layer 0.
  for (int l = 1; l <= layerCount; ++l) {
    // Write and statistics codes are taken over unchanged, so a layer's grid is written under the
    // same setting as the total.
    for (std::vector<OutputGrid>* kind : {&storage, &evaporation, &throughfall}) {
      OutputGrid& g = (*kind)[static_cast<std::size_t>(l)];
      const OutputGrid& first = (*kind)[0];
      g.fileName = LayerFileName(first.fileName, l);
      g.writeCode = first.writeCode;
      g.statisticsFileName = LayerFileName(first.statisticsFileName, l);
      g.statisticsCode = first.statisticsCode;
    }
  }

  // Without clear(), a read error flag still set on the stream would look like a failure to close.
  controlFile.clear();
  controlFile.close();
  if (controlFile.fail()) Fatal(*log, 11, "error closing ", controlFileName);
}

// For grids the model cannot do without. Optional ones are looked up with FindGrid, where an index
// of 0 means absent.
GridMatrix interzeptionsmodellklasse::Linked(const std::string& name) { return (*gridTable)[RequireGrid(name)].grid; }

GridMatrix interzeptionsmodellklasse::LinkedOneOfThree(const std::string& a, const std::string& b,
                                                       const std::string& c) {
  return (*gridTable)[RequireOneOfThreeGrids(a, b, c)].grid;
}

// Collects the pointers to the input grids. It relies on the switches set in ReadSection, as the
// snow canopy and the energy balance each need grids that the simpler methods do without.
void interzeptionsmodellklasse::LinkGrids() {
  // Vegetation properties exist per layer only, so this loop starts at 1; the potential and real
  // evaporation terms below also have a whole-cell grid at index 0.
  for (int l = 1; l <= layerCount; ++l) {
    const auto k = static_cast<std::size_t>(l);
    landuse[k] = Linked(FormatText("%s%d", "landuse", l));
    leafAreaIndex[k] = Linked(FormatText("%s%d", "leaf_area_index", l));
    coverage[k] = Linked(FormatText("%s%d", "vegetation_coverage_degree", l));
    roughness[k] = Linked(FormatText("%s%d", "RoughnessLength", l));
    canopyResistance[k] = Linked(FormatText("%s%d", "SurfaceCanopyResistance", l));
    interceptResistance[k] = Linked(FormatText("%s%d", "SurfaceIntercepResistance", l));
  }
  for (int l = 0; l <= layerCount; ++l) {
    const auto k = static_cast<std::size_t>(l);
    potTranspiration[k] = Linked(FormatText("%s%d", "pot_transpiration", l));
    potInterceptionEvap[k] = Linked(FormatText("%s%d", "potential_InterceptionEvap", l));
    realTranspiration[k] = Linked(FormatText("%s%d", "real_transpiration", l));
  }
  // Methods 1 and 2 can take the outflow of the snow cover as their water input or else
  // precipitation. From 11 on only precipitation is accepted.
  if (method < 10) {
    waterInput = LinkedOneOfThree("snowcover_outflow", "precipitation", "ungueltiger_Name");
  } else {
    waterInput = Linked("precipitation");
  }
  if (snowCanopy) {
    airTemperature = LinkedOneOfThree("corr_temperature", "temperature", "temperature_14");
    globalRadiation = Linked("AspectCorrectedGlobalRadiation");
    windSpeed = Linked("wind_speed");
    airHumidity = Linked("air_humidity");
    cloudiness = Linked("cloudiness");
    // One day of steps; a step of a day or longer keeps the latest grid only.
    const int steps = timeStepMinutes > 0 ? static_cast<int>(1440.0 / timeStepMinutes) : 1;
    temperatureStack = std::make_unique<GridStack>(steps, firstRow, lastRow, nrows, ncols);
  }
  // These three grids are looked up with FindGrid instead of Linked, so that each missing one gets
  // a message naming the kind of snow model that supplies it.
  if (energyBalance) {
    const int albedoIndex = FindGrid("albedo");
    if (albedoIndex == 0) {
      Fatal(*log, kEnergyBalanceInputCode,
            "Albedo not available in advanced snow interception model with canopy energy balance (should be "
            "available when an extended snow model is used)");
    }
    const int storageIndex = FindGrid("snow_storage_total");
    if (storageIndex == 0) {
      Fatal(*log, kEnergyBalanceInputCode,
            "total snow storage not available in advanced snow interception model with canopy energy balance (use "
            "any snow model to have this grid been created for you)");
    }
    const int surfaceIndex = FindGrid("surftemp");
    if (surfaceIndex == 0) {
      Fatal(*log, kEnergyBalanceInputCode,
            "snow surface temperatur not available in advanced snow interception model with canopy energy balance "
            "(in snow model, an energy balance approach should be used)");
    }
    snowAlbedo = (*gridTable)[albedoIndex].grid;
    snowStorageTotal = (*gridTable)[storageIndex].grid;
    snowSurfaceTemperature = (*gridTable)[surfaceIndex].grid;
  }
  elevation = Linked("[elevation_model]");
}

// Returns a new grid over the process's rows, which the caller has to take over. Cells outside the
// domain get nodata, the others the given value; without a zone grid all cells get the value.
GridMatrix interzeptionsmodellklasse::NewDomainGrid(double value) const {
  // matrix is not a const member, hence the cast.
  GridMatrix g = const_cast<interzeptionsmodellklasse*>(this)->matrix(firstRow, lastRow, 1, ncols, nrows);
  for (int r = firstRow; r <= lastRow; ++r) {
    const double* zone = zoneGrid ? zoneGrid[r] : nullptr;
    // The negated comparison also puts a NaN zone outside the domain, because any comparison with
    // NaN is false.
    for (int c = 1; c <= ncols; ++c) g[r][c] = zone && !(zone[c] > nodata) ? nodata : value;
  }
  return g;
}

// Makes a grid, fills it from its file if wanted, and enters it in the grid table. The range is
// used only when the grid is read.
void interzeptionsmodellklasse::RegisterOutput(OutputGrid& out, const std::string& name, bool read, double initial,
                                               const StateRange& range) {
  // Tested before the allocation, so that a full table leaves no grid behind without an entry.
  if (gridTable->FirstFreeIndex() >= GridTable::kFullIndex) {
    Fatal(*log, 12, "no free grid left ", GridTable::kFullIndex);
  }
  // Stored in the record at once, so the grid can still be reached through it if reading or
  // checking fails below.
  out.grid = NewDomainGrid(initial);
  if (read) {
    ReadGrid(out.fileName, out.grid, 0, false, true, 0.0, false, false, false, false, kStateGrid);
    // The state is checked before registration, so other modules cannot find it by name until it
    // has passed.
    CheckStateGrid(out.grid, out.fileName, range);
  }
  out.index = RegisterGridAtFreeIndex(out.fileName, out.grid, nullptr, 1, name, out.writeCode, firstRow, lastRow);
}

void interzeptionsmodellklasse::CreateStatistic(OutputGrid& out, const std::string& title,
                                                StatisticsRegistryEntry* registry, int registrySize) {
  // Each output keeps its own zone records, one more than there are zones. The statistic is handed
  // a pointer into this vector, which therefore must not be resized or freed while the statistic
  // is in use.
  out.zones.assign(static_cast<std::size_t>(zoneCount) + 1, ZoneRecord{});
  if (ZoneTable) {
    // Bounded by the shorter of the two tables. Only the three fields below are copied; the rest
    // of each record stays at its default.
    for (std::size_t k = 0; k < out.zones.size() && k < ZoneTable->size(); ++k) {
      out.zones[k].zonenwert = (*ZoneTable)[k].zonenwert;
      out.zones[k].rel = (*ZoneTable)[k].rel;
      out.zones[k].RelCellSum = (*ZoneTable)[k].RelCellSum;
    }
  }
  int failed = 0;
  out.statistic =
      std::make_unique<zonalstatistic>(failed, log, relCellArea, nrows, ncols, out.zones.data(), zoneCount,
                                       out.statisticsCode, 5, out.statisticsFileName, outputDirectory, 0, nullptr);
  // The statistic reports failure through a code. Thrown as an int, it reaches the constructor's
  // handler and becomes the module's error code.
  if (failed) throw failed;
  out.statistic->WriteHeader(title, moduleName, registry, registrySize);
}

// Makes storage, evaporation and throughfall for the whole cell and each layer, each with a
// statistic. The table entries follow the order of the RegisterOutput calls, the statistics that
// of the CreateStatistic calls, and the two orders differ.
void interzeptionsmodellklasse::RegisterLayerGrids(StatisticsRegistryEntry* registry, int registrySize) {
  const bool read = initialStateFlag == 1;
  for (int l = 0; l <= layerCount; ++l) {
    const auto k = static_cast<std::size_t>(l);
    // Cells a layer does not cover may hold nodata.
    StateRange water = StorageRange(FormatText("%s%d", "interception_storage", l));
    water.holesAllowed = true;
    // Storage is the one layer quantity carried from step to step, so it alone is read from file;
    // the other two start at 0 in each run.
    RegisterOutput(storage[k], water.grid, read, 0.0, water);
    RegisterOutput(evaporation[k], FormatText("%s%d", "interception_evaporation", l), false, 0.0);
    RegisterOutput(throughfall[k], FormatText("%s%d", "throughfall", l), false, 0.0);
    CreateStatistic(evaporation[k], FormatText("%s%d_", "interception_evaporation_in_mm_layer_", l), registry,
                    registrySize);
    CreateStatistic(storage[k], FormatText("%s%d_", "interception_storage_in_mm_layer_", l), registry, registrySize);
    CreateStatistic(throughfall[k], FormatText("%s%d_", "throughfall_in_mm_layer_", l), registry, registrySize);
  }
  // Needs the storages of all layers and so waits for the end of the loop. Grids that were not
  // read hold 0 throughout and already agree.
  if (read) TotalStorageFromLayers();
}

void interzeptionsmodellklasse::TotalStorageFromLayers() {
  // The run goes on from the layers' storages; the total is their sum, as every step makes it.
  // A total read that is not that sum would be booked as water the model does not hold.
  int firstRowOff = 0, firstColumnOff = 0;
  double fileValue = 0.0, sum = 0.0;
  for (int r = firstRow; r <= lastRow; ++r) {
    const double* zone = zoneGrid ? zoneGrid[r] : nullptr;
    for (int c = 1; c <= ncols; ++c) {
      if (!zone || !(zone[c] > nodata)) continue;
      double total = 0.0;
      for (int l = 1; l <= layerCount; ++l) {
        const double v = storage[static_cast<std::size_t>(l)].grid[r][c];
        // A layer that does not cover the cell may hold nodata, which must not enter the sum; a
        // NaN fails this test too.
        if (v > nodata) total += v;
      }
      double& read = storage[0].grid[r][c];
      // Six digits of a text grid in the total and in each layer.
      if (firstRowOff == 0 && !(std::fabs(read - total) <= 1e-5 * std::max(std::fabs(total), 1.0))) {
        // Rows start at 1, so 0 means that no deviation has been found yet, and only the first is
        // kept for the log. The tolerance grows with the total: 20 mm allow 0.0002 mm, while
        // totals up to 1 mm allow 0.00001 mm.
        firstRowOff = r;
        firstColumnOff = c;
        fileValue = read;
        sum = total;
      }
      // The sum replaces the value read even within the tolerance, so the total matches its layers
      // exactly.
      read = total;
    }
  }
  if (firstRowOff > 0) {
    LogEntry(*log, "WARNING: ", moduleName, ": ", storage[0].fileName, " holds ", fileValue, " mm in cell r=",
             firstRowOff, " c=", firstColumnOff, " (and maybe others), where its vegetation layers hold ", sum,
             " mm together: the run goes on from the layers, and the total is their sum");
  }
}

// Gives the limits a stored canopy grid must keep when it is read. RegisterCanopyGrids asks for
// them for each grid, so those that are never read simply get the plain finite range.
StateRange interzeptionsmodellklasse::CanopyStateRange(CanopyGrid g) {
  const std::string name = kCanopySpecs[g].name;
  StateRange range = FiniteRange(name);
  switch (g) {
    // Load and age share the range used for storages.
    case kLoad:
    case kAge:  // steps
      range = StorageRange(name);
      break;
    case kAlbedo:
      range = StateRange{name, 0.0, 1.0};
      break;
    case kCanopyTemperatureOld:  // kelvin
      range = KelvinTemperatureRange(name);
      break;
    default:
      break;
  }
  // Cells without a canopy may hold nodata.
  range.holesAllowed = true;
  return range;
}

void interzeptionsmodellklasse::RegisterCanopyGrids(StatisticsRegistryEntry* registry, int registrySize) {
  // kEnergyBalance serves as a count here: the grids with a smaller enum value are those of the
  // snow canopy itself.
  const int count = energyBalance ? kCanopyGridCount : kEnergyBalance;
  for (int g = 0; g < count; ++g) {
    const CanopyGridSpec& spec = kCanopySpecs[g];
    // Only grids marked as state are read, and only with the readgrid parameter at 1. The rest
    // start with the initial value of their entry, as do the states in a fresh run, where the
    // albedo begins at 0.2.
    RegisterOutput(canopy[static_cast<std::size_t>(g)], spec.name, spec.state && initialStateFlag == 1, spec.initial,
                   CanopyStateRange(static_cast<CanopyGrid>(g)));
  }
  for (CanopyGrid g : kCanopyStatisticOrder) {
    // Skips the energy-balance grids when they were not made. The longwave grid does not appear in
    // the order list at all, so its null title is never used.
    if (g >= count) continue;
    CreateStatistic(canopy[g], kCanopySpecs[g].title, registry, registrySize);
  }
}

}  // namespace kalmo

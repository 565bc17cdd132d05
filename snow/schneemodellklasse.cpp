// Set-up, wiring and release of the snow model.

#include "snow/schneemodellklasse.h"

#include <algorithm>
#include <new>
#include <sstream>

#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"
#include "snow/schneemodellklasse_glacier.h"
#include "tables/landuse_table_entry.h"

namespace kalmo {

namespace {

// Sets up the snow model from its part of the control file, creates its statistics and grids,
// links it to grids of other modules and releases what it owns. The constructor runs Construct,
// which reads the settings, then makes the statistics, binds the grids it needs and registers its
// own. Later calls add the lake section, the tracers and the runoff link; DeleteModule writes the
// storage and frees the rest. Grids are found by name through gridTable, and each GridSlot
// remembers whether its matrix is owned here. Values are read one after another, so the order of
// the read calls is the order in the control file.
constexpr const char* kSection = "[snow_model]";

}  // namespace

schneemodellklasse::schneemodellklasse(int& errorCodeOut, const SubmodelContext& context,
                                       StatisticsRegistryEntry* registry, int registrySize)
    : teilmodellklasse(errorCodeOut, "snow_model", context, 1, true) {
  // nodata belongs to the base class, which is ready by now, and settings needs it before
  // Construct runs.
  settings.nodata = nodata;
  ConstructGuarded(errorCodeOut, [&] { Construct(registry, registrySize); });
}

schneemodellklasse::~schneemodellklasse() = default;

// The order matters: the method decides which lines are read, which statistics are made and which
// rows the state grids cover. The control file is read in sequence up to the close, and the grids
// come after the settings that name their files.
void schneemodellklasse::Construct(StatisticsRegistryEntry* registry, int registrySize) {
  if (moduleFlag == 0) return;
  *log << "file snowmod, compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
  elevation = (*gridTable)[RequireGrid("[elevation_model]")].grid;
  RankZones(subbasinGrid, subbasins, subbasinRank, subbasinCount, maxSubbasinCode);
  if (!mpiRegions) {
    // An index of 0 means that the grid is not in the table; the pointer then stays null.
    if (const int i = FindGrid("MPIRegions"); i > 0) mpiRegions = (*gridTable)[i].grid;
  }
  if (!mpiHelper) {
    if (const int i = FindGrid("MPIHelper"); i > 0) mpiHelper = (*gridTable)[i].grid;
  }
  landuseLayers = 1;
  // Layers are numbered from 1, so entry 0 stays unused.
  landuseGrids.assign(static_cast<std::size_t>(landuseLayers) + 1, nullptr);

  ReadSettings();
  const bool slides = snow::IsSlideMethod(method);
  // With a slide method, rank 0 holds the state grids for the whole grid, rows 1 to nrows. Other
  // ranks, and rank 0 without slides, hold just their own rows.
  wholeGrid = mpiRank == 0 && slides;
  stateFirst = wholeGrid ? 1 : firstRow;
  stateLast = wholeGrid ? nrows : lastRow;
  // Methods above 4 have further lines in the section, which follow directly after those
  // ReadSettings has taken.
  if (method > 4) ReadExtraBlock();
  // clear() drops the flags left by reading, such as end of file, so that fail() below reports the
  // closing alone.
  controlFile.clear();
  controlFile.close();
  if (controlFile.fail()) Fatal(*log, 11, "cannot close ", controlFileName);
  ReadGlacierSection();

  CreateStatistics(registry, registrySize);
  CreateGlacierStatistics(registry, registrySize);
  BindRequiredGrids();
  RegisterSnowGrids();
  RegisterGlacierGrids();
  SetUpSlides();
  if (glacier) {
    ComputeSubbasinGlacierShares(false);
    BuildGlacierList();
  }
  SetUpPermafrost(registry, registrySize);
  // Melt would otherwise start at a higher temperature than the change from snow to rain. With T0
  // = 0.5 and T0R = -1.0, T0R becomes 0.5 and the run goes on.
  if (settings.T0 > settings.T0R) {
    *log << "ERROR: \n-----------------------------------------------------------------------\n"
         << "   T0R (threshold temperature rain/snow) < T0 (threshold temperature snow melt)  \n"
         << "   because these thresholds are contradicting each other, T0R was set to T0!                    \n"
         << "-----------------------------------------------------------------------"
         << "[end-entry]";
    settings.T0R = settings.T0;
  }
  if (hruMode != 0) {
    if (!hruGrid) hruGrid = (*gridTable)[RequireGrid("HydrologicResponseUnits")].grid;
    if (!masterHruGrid) masterHruGrid = (*gridTable)[RequireGrid("MasterHydrologicResponseUnits")].grid;
  }
  // The flag stays down until LinkTotalRunoff raises it; DeleteModule writes the storage section
  // only when it is up.
  stateFlag = false;
}

// Each call takes the next value from the control file, so moving, adding or dropping one shifts
// the meaning of those after it. The texts passed along name the value being read.
void schneemodellklasse::ReadSettings() {
  const std::string s = std::string(kSection);
  ReadValue(method, "method for " + s);
  // Every later step dispatches on the method; an unknown one would melt nothing silently.
  if (!snow::IsValidMethod(method)) {
    Fatal(*log, 17, "error in control file, method for ", s, " is ", method, "; allowed are the snow methods 1 to 14");
  }
  // The method is kept twice, in the model and in settings, and the two have to agree.
  settings.method = method;
  ReadValue(settings.transzone, "transzone for " + s);
  ReadValue(settings.T0R, "T0R for " + s);
  ReadValue(settings.T0, "T0 for " + s);
  ReadValue(settings.CWH, "CWH for " + s);
  CheckReadValue("[snow_model]", "CWH", settings.CWH);
  ReadValue(settings.CRFR, "CRFR for " + s);
  ReadValue(settings.C0, "C0 for " + s);
  CheckReadValue("[snow_model]", "C0", settings.C0);
  ReadValue(settings.C1, "C1 for " + s);
  CheckReadValue("[snow_model]", "C1", settings.C1);
  ReadValue(settings.C2, "C2 for " + s);
  CheckReadValue("[snow_model]", "C2", settings.C2);
  ReadValue(z0, "z0 for " + s);
  ReadValue(rmfMin, "RMFMIN for " + s);
  CheckReadValue("[snow_model]", "RMFMIN", rmfMin);
  ReadValue(rmfMax, "RMFMAX for " + s);
  CheckReadValue("[snow_model]", "RMFMAX", rmfMax);
  ReadValue(albMin, "ALBsnow_min for " + s);
  CheckReadValue("[snow_model]", "ALBsnow_min", albMin);
  ReadValue(albMax, "ALBsnow_max for " + s);
  CheckReadValue("[snow_model]", "ALBsnow_max", albMax);
  ReadValue(rainGrid.file, "Name of the rain-grid for " + s);
  ReadValue(rainGrid.code, "Writegrid of rain-grid for " + s);
  ReadTwoValues(rainStat.file, rainStat.code, "Name of the rain statistics for " + s);
  ReadGridAndStatistic(snowGrid, snowStat, "snow");
  ReadGridAndStatistic(daysGrid, daysStat, "snowdays");
  ReadGridAndStatistic(ageGrid, ageStat, "snow age");
  ReadTwoValues(albedoStat.file, albedoStat.code, "name of the albedo statistics for " + s);
  ReadGridAndStatistic(outflowGrid, outflowStat, "snow outflow");
  ReadGridAndStatistic(meltGrid, meltStat, "snow melt only outflow");
  ReadValue(solidGrid.file, "Name of the snow storage grids for " + s);
  ReadValue(solidGrid.code, "Writegrid of the snow storage grids for " + s);
  ReadValue(liquidGrid.file, "Name of the liquid storage grids for " + s);
  ReadValue(liquidGrid.code, "Writegrid of the liquid storage grids for " + s);
  ReadTwoValues(totalStat.file, totalStat.code, "Name of the total snow storage statistics for " + s);
  ReadValue(totalGrid.file, "name of the total snow storage grid for " + s);
  ReadValue(totalGrid.code, "Writegrid of the total snow storage grid for " + s);
  ReadValue(readSwitch, "readgrid forr storage grids for " + s);
  // A value of exactly 1 makes RegisterSnowGrids read the stored state from files; with other
  // values the grids start from fixed values.
  initialStateFlag = readSwitch;
}

// Reads the usual group of a result: grid file, write code, then statistics file and code
// together. `what` serves the descriptions and has no effect on the values.
void schneemodellklasse::ReadGridAndStatistic(GridName& grid, GridName& stat, const std::string& what) {
  const std::string s = std::string(kSection);
  ReadValue(grid.file, "Name of the " + what + " grid for " + s);
  ReadValue(grid.code, "Writegrid of the " + what + " grid for " + s);
  ReadTwoValues(stat.file, stat.code, "Name of the " + what + " statistics for " + s);
}

void schneemodellklasse::ReadExtraBlock() {
  const std::string s = std::string(kSection);
  std::string line;
  // A missing line or one shorter than three characters cannot hold the grid name and its
  // surroundings, and ends the run with 404.
  if (!ReadLine(line) || line.size() < 3) {
    Fatal(*log, 404, "cannot read additional parameters for snow model methods 5 to 11 from ", ControlFilePlace());
  }
  std::istringstream first(line);
  // The first word of the line is the file name; what follows on that line is ignored.
  first >> packGrid.file;
  ReadValue(packGrid.code, "Writegrid of the snow pack temperature grid for " + s);
  ReadTwoValues(packStat.file, packStat.code, "Name of the snow pack temperature statistics for " + s);
  ReadGridAndStatistic(surfGrid, surfStat, "snow surface temperature");
  ReadGridAndStatistic(inputMassGrid, inputMassStat, "input mass");
  ReadGridAndStatistic(mobileMassGrid, mobileMassStat, "mobile mass");
  ReadGridAndStatistic(depositionGrid, depositionStat, "deposition");
  ReadValue(maxDepositionSlope, "maximum slope for deposition for " + s);
  // Both ends are allowed here, so 0 and 90 pass.
  if (maxDepositionSlope < 0 || maxDepositionSlope > 90) {
    Fatal(*log, 405, "maxDepositionSlope not within parameter bounds of [0...90] Here: ", maxDepositionSlope);
  }
  ReadValue(maxDepositionFactor, "maximum deposition factor for " + s);
  // Written as a negated test so that NaN is refused too, which a plain `<= 0` would let through.
  // The checks below follow the same pattern.
  if (!(maxDepositionFactor > 0)) {
    Fatal(*log, 406, "maxDepositionFactor not within parameter bounds of (0...inf). Here: ", maxDepositionFactor);
  }
  ReadValue(minSlideSlope, "minimum slope for slides for " + s);
  // Here 0 is refused while 90 is accepted, unlike the deposition slope above.
  if (!(minSlideSlope > 0 && minSlideSlope <= 90)) {
    Fatal(*log, 407, "minSlideSlope not within parameter bounds of [0...90]. Here: ", minSlideSlope);
  }
  ReadValue(slideMassFrac, "slide mass fraction for " + s);
  // The fraction may be as large as 1, but a fraction of 0 is refused.
  if (!(slideMassFrac > 0 && slideMassFrac <= 1)) {
    Fatal(*log, 408, "slideMassFrac not within parameter bounds of (0...1.0]. Here: ", slideMassFrac);
  }
  ReadValue(settings.LWINcorr, "incoming long wave radiation correction factor for " + s);
  if (!(settings.LWINcorr > 0 && settings.LWINcorr <= 3)) {
    Fatal(*log, 408,
          "incoming long wave radiation correction factor LWINcorr not within parameter bounds of (0...3.0]. "
          "Here: ",
          settings.LWINcorr);
  }
  ReadValue(settings.LWOUTcorr, "outgoing long wave radiation correction factor for " + s);
  if (!(settings.LWOUTcorr > 0 && settings.LWOUTcorr <= 3)) {
    Fatal(*log, 408,
          "outgoing long wave radiation correction factor LWOUTcorr not within parameter bounds of (0...3.0]. "
          "Here: ",
          settings.LWOUTcorr);
  }
  double scaling = 0;
  // The value goes into a local first, so the setting is touched only once it is known whether the
  // line held a number. The default of 1.0 leaves the energy balance unscaled.
  if (ReadOptionalValue(scaling, "EnBalScaling for " + s)) {
    settings.EnBalScaling = scaling;
  } else {
    *log << "WARNING: \n------------- warning: -------------\n"
         << "Could not read the optional parameter EnBalScaling (double),\n"
         << "for snow melt methods with energy ba\xF6"
            "ance that will be used for scaling the energy balance (i.e. affect melt rates)\n"
         << "Setting default values of 1.0"
         << "[end-entry]";
    settings.EnBalScaling = 1.0;
    // The line that holds no number is passed over.
    controlFile >> std::ws;
    std::getline(controlFile, line);
  }
}

// Builds one zonal statistic with its own copy of the zone table and writes its header. The object
// is moved into `st` last, so after a failure st.statistic is not set to a half-made one.
void schneemodellklasse::MakeStatistic(Stat& st, const std::string& fileName, int code, int decimals,
                                       const std::string& title, StatisticsRegistryEntry* registry, int registrySize) {
  const std::vector<ZoneRecord>& table = *ZoneTable;
  // Zones are numbered from 1, hence the extra entry. Should the shared table be shorter, the
  // remaining records keep their default values.
  st.zones.assign(static_cast<std::size_t>(zoneCount) + 1, ZoneRecord{});
  for (std::size_t r = 0; r < st.zones.size() && r < table.size(); ++r) {
    st.zones[r].zonenwert = table[r].zonenwert;
    st.zones[r].rel = table[r].rel;
    st.zones[r].RelCellSum = table[r].RelCellSum;
  }
  st.fileName = fileName;
  int failed = 0;
  // The statistic receives a raw pointer to the zone records, so st.zones must not be resized or
  // cleared while it is in use. DeleteModule resets the statistic before it clears the zones.
  auto s = std::make_unique<zonalstatistic>(failed, log, relCellArea, nrows, ncols, st.zones.data(), zoneCount, code,
                                            decimals, st.fileName, outputDirectory, 0, nullptr);
  if (failed != 0) throw failed;
  s->WriteHeader(title, moduleName, registry, registrySize);
  st.statistic = std::move(s);
}

void schneemodellklasse::CreateStatistics(StatisticsRegistryEntry* reg, int size) {
  // relCellArea has to be looked up first because MakeStatistic hands it to each statistic it
  // creates.
  if (!relCellArea) {
    if (const int i = FindGrid("RelCellArea"); i > 0) relCellArea = (*gridTable)[i].grid;
  }
  MakeStatistic(sOutflow, outflowStat.file, outflowStat.code, 4, "snow_melt_(effective_outflow_from_snow_cover)___",
                reg, size);
  MakeStatistic(sMelt, meltStat.file, meltStat.code, 4, "snow_melt_only(effective_outflow_from_snow_cover)___", reg,
                size);
  MakeStatistic(sTotal, totalStat.file, totalStat.code, 3, "snow_storage_in_mm___", reg, size);
  MakeStatistic(sDays, daysStat.file, daysStat.code, 3, "snow_days____", reg, size);
  MakeStatistic(sAge, ageStat.file, ageStat.code, 3, "snow_age____", reg, size);
  MakeStatistic(sSnow, snowStat.file, snowStat.code, 3, "p_snow____", reg, size);
  MakeStatistic(sRain, rainStat.file, rainStat.code, 3, "p_rain____", reg, size);
  MakeStatistic(sAlbedo, albedoStat.file, albedoStat.code, 3, "albedo____", reg, size);
  // Pack and surface temperature exist for the energy balance methods alone. For other methods
  // these statistics stay null, which is why flushing and freeing test the pointer.
  if (snow::IsEnergyBalanceMethod(method)) {
    MakeStatistic(sPack, packStat.file, packStat.code, 3, "snowtemp____", reg, size);
    MakeStatistic(sSurf, surfStat.file, surfStat.code, 3, "surftemp____", reg, size);
  }
  if (snow::IsSlideMethod(method)) {
    MakeStatistic(sInputMass, inputMassStat.file, inputMassStat.code, 3, "input_mass____", reg, size);
    MakeStatistic(sMobileMass, mobileMassStat.file, mobileMassStat.code, 3, "mobile_mass____", reg, size);
    MakeStatistic(sDeposition, depositionStat.file, depositionStat.code, 3, "deposition____", reg, size);
  }
}

// Meant for optional grids: a missing one gives nullptr, and the user of the pointer has to test
// for it.
GridMatrix schneemodellklasse::Bound(const std::string& name) const {
  const int i = FindGrid(name);
  return i > 0 ? (*gridTable)[i].grid : nullptr;
}

void schneemodellklasse::BindRequiredGrids() {
  albedo = (*gridTable)[RequireGrid("albedo")].grid;
  snowEvaporation = Bound("snow_evaporation");
  // Builds the names landuse1, landuse2 and so on; with one layer set in Construct, landuse1 is
  // the one required.
  for (int k = 1; k <= landuseLayers; ++k) {
    landuseGrids[static_cast<std::size_t>(k)] = (*gridTable)[RequireGrid("landuse" + std::to_string(k))].grid;
  }
  // Method 4 is the one that asks for the vapour pressure here.
  if (method == 4) vapourPressure = (*gridTable)[RequireGrid("vapor_pressure")].grid;
  if (timeStepMinutes > kHalfDayMinutes) {
    // The night temperature comes from the radiation correction, which makes it only when it
    // runs with a step of more than half a day itself: an odd snow step is the likely cause.
    if (FindGrid("temperature_night", true) == 0) {
      Fatal(*log, 33, "the time step ", timeStepMinutes, " minutes of [", moduleName,
            "] is longer than half a day, so the snow model needs the grid temperature_night, which the "
            "radiation correction ([radiation_correction]) makes only when it runs with a temperature and a time "
            "step of more than half a day too. Give the snow model the time step of the other modules.");
    }
    nightTemperature = (*gridTable)[RequireGrid("temperature_night")].grid;
  }
  // Tested before RegisterSnowGrids starts to add grids, so a full table ends the run with a clear
  // message.
  if (gridTable->FirstFreeIndex() >= GridTable::kFullIndex) {
    Fatal(*log, 12,
          "no free grid left. Please contact the author to set the number of available grids to a larger "
          "number ",
          GridTable::kFullIndex);
  }
  if (snow::IsSlideMethod(method)) {
    // The indexes are dropped; this asks for the slide grids at set-up, before any slide is
    // computed.
    for (const char* g : {"slidefraction1", "slidefraction2", "slidefraction3", "slidefraction4", "slope_angle"}) {
      RequireGrid(g);
    }
  }
  if (snow::IsDepositionIndexMethod(method)) depositionIndex = (*gridTable)[RequireGrid("deposition_index")].grid;
  if (snow::IsEnergyBalanceMethod(method)) {
    cloudiness = (*gridTable)[RequireGrid("cloudiness")].grid;
    givenSurface = Bound("surfacetemperature");
  }
}

// Fills a slot in one of three ways: take over a grid already registered under the name, read it
// from a file, or allocate it with a start value. `start` 1 gives nodata throughout, 3 gives 0
// throughout, and otherwise cells are 0 with nodata outside the zones. The last two ways register
// the matrix as owned.
void schneemodellklasse::MakeGrid(GridSlot& slot, const std::string& name, const std::string& fileName, int writeCode,
                                  int first, int last, bool reuse, int start, bool readFile, bool whole,
                                  const StateRange* range) {
  if (reuse) {
    if (const int i = FindGrid(name); i > 0) {
      slot.index = i;
      slot.grid = (*gridTable)[i].grid;
      // The matrix belongs to whoever registered it, so FreeSlot must leave it alone.
      slot.owned = false;
      return;
    }
  }
  GridMatrix grid = nullptr;
  if (readFile) {
    // start 2: temperatures, whose holes the first step completes (FillTemperatureHoles);
    // otherwise holes are filled from the neighbours, and a hole too big to fill is fatal.
    const bool temperatures = start == 2;
    if (range) {
      const int fill = temperatures ? 0 : 1;
      ReadGrid(fileName, grid, fill, true, true, 0.0, !temperatures, whole, false, false, kStateGrid);
      // Grids with a given range are checked right after reading, so values outside it are dealt
      // with before the grid is registered.
      CheckStateGrid(grid, fileName, *range);
    } else {
      ReadGrid(fileName, grid, temperatures ? 0 : 1, true, true, 0.0, !temperatures, whole, false, false, true);
    }
    // The rows are set to those the matrix covers after reading: all rows on rank 0 for a whole
    // grid, the rank's own rows otherwise. They are stored in the table, and FreeSlot takes them
    // from there to free the matrix.
    if (!whole) {
      first = firstRow;
      last = lastRow;
    } else if (mpiRank == 0) {
      first = 1;
      last = nrows;
    } else {
      first = firstRow;
      last = lastRow;
    }
  } else {
    grid = matrix(first, last, 1, ncols, nrows);
    for (int r = first; r <= last; ++r) {
      // Without a zone grid the row pointer is null and cells start at 0 throughout.
      const double* zone = zoneGrid ? zoneGrid[r] : nullptr;
      for (int c = 1; c <= ncols; ++c) {
        if (start == 1) {
          grid[r][c] = nodata;
        } else if (start == 3) {
          grid[r][c] = 0.0;
        } else {
          grid[r][c] = zone && zone[c] == nodata ? nodata : 0.0;
        }
      }
    }
  }
  slot.grid = grid;
  slot.owned = true;
  slot.index = RegisterGridAtFreeIndex(fileName, grid, nullptr, 1, name, writeCode, first, last);
}

// The state grids are taken over if another module has registered them, while the slide and flux
// grids are created anew. When readSwitch is 1, the state comes from files and is checked against
// its range.
void schneemodellklasse::RegisterSnowGrids() {
  const bool read = readSwitch == 1;
  const bool energy = snow::IsEnergyBalanceMethod(method);
  const bool slides = snow::IsSlideMethod(method);
  const StateRange solid = StorageRange("snowstorage_solid"), liquid = StorageRange("snowstorage_liquid"),
                   total = StorageRange("snow_storage_total");
  // The three storages pass wholeGrid on, so with slides rank 0 reads them for the full grid.
  MakeGrid(gSolid, "snowstorage_solid", solidGrid.file, solidGrid.code, stateFirst, stateLast, true, 0, read, wholeGrid,
           &solid);
  MakeGrid(gLiquid, "snowstorage_liquid", liquidGrid.file, liquidGrid.code, stateFirst, stateLast, true, 0, read,
           wholeGrid, &liquid);
  MakeGrid(gTotal, "snow_storage_total", totalGrid.file, totalGrid.code, stateFirst, stateLast, true, 0, read,
           wholeGrid, &total);
  const StateRange days = StorageRange("days_snow"), age = StorageRange("snow_age");
  MakeGrid(gDays, "days_snow", daysGrid.file, daysGrid.code, stateFirst, stateLast, true, 0, read, false, &days);
  MakeGrid(gAge, "snow_age", ageGrid.file, ageGrid.code, stateFirst, stateLast, true, 0, read, false, &age);
  if (energy) {
    // Cells without snow hold no temperature: the first step completes them.
    StateRange pack = KelvinTemperatureRange("snowtemp"), surface = KelvinTemperatureRange("surftemp");
    pack.holesAllowed = surface.holesAllowed = true;
    // Read temperatures use start 2, which keeps their holes. Without files the grid begins as
    // nodata throughout, since no cell has a snow temperature yet.
    MakeGrid(gPack, "snowtemp", packGrid.file, packGrid.code, stateFirst, stateLast, true, read ? 2 : 1, read, false,
             &pack);
    MakeGrid(gSurf, "surftemp", surfGrid.file, surfGrid.code, stateFirst, stateLast, true, read ? 2 : 1, read, false,
             &surface);
    MakeGrid(gEnergy, "EnergyBalance", "EnergyBalance", 0, stateFirst, stateLast, true, 3, false, false);
    // Tells the first step that holes in the temperatures just read still have to be completed.
    temperatureHolesPending = read;
  }
  if (slides) {
    // The deposition limit and the elevation order belong to the slide redistribution.
    MakeGrid(gInputMass, "input_mass", inputMassGrid.file, inputMassGrid.code, stateFirst, stateLast, false, 0, false,
             false);
    MakeGrid(gMobileMass, "mobile_mass", mobileMassGrid.file, mobileMassGrid.code, stateFirst, stateLast, false, 0,
             false, false);
    MakeGrid(gDeposition, "deposition", depositionGrid.file, depositionGrid.code, stateFirst, stateLast, false, 0,
             false, false);
  }
  // The fluxes cover the rank's own rows even when the storages cover the whole grid.
  MakeGrid(gSnow, "snow_fraction", snowGrid.file, snowGrid.code, firstRow, lastRow, false, 0, false, false);
  MakeGrid(gRain, "rain_fraction", rainGrid.file, rainGrid.code, firstRow, lastRow, false, 0, false, false);
  MakeGrid(gOutflow, "snowcover_outflow", outflowGrid.file, outflowGrid.code, firstRow, lastRow, false, 0, false,
           false);
  MakeGrid(gMelt, "melt_from_snowcover", meltGrid.file, meltGrid.code, firstRow, lastRow, false, 0, false, false);
}

// Permafrost is switched on by the presence of both the thaw coefficient and the thaw depth grid;
// if either is missing, nothing is read or created. It reopens the control file, since Construct
// has already closed it.
void schneemodellklasse::SetUpPermafrost(StatisticsRegistryEntry* registry, int registrySize) {
  if (FindGrid("ThawCoeffPermaFrost") <= 0 || FindGrid("PermafrostThawDepth") <= 0) return;
  permafrost = true;
  // The two day counters have no file name and a write code of 0, and are shared with a module
  // that registered them earlier.
  MakeGrid(gSnowFreeDays, "SnowFreeDaysGrid", "", 0, firstRow, lastRow, true, 0, false, false);
  MakeGrid(gSnowCoverDays, "SnowCoverDaysGrid", "", 0, firstRow, lastRow, true, 0, false, false);
  thawCoefficient = Bound("ThawCoeffPermaFrost");
  thawDepth = Bound("PermafrostThawDepth");
  rootDepth1 = (*gridTable)[RequireGrid("root_depth1")].grid;
  OpenControlFile();  // a control file that cannot be reopened is fatal with its path (28)
  const std::string s = "[permafrost]";
  FindSection(s, true);
  int permafrostMethod = 0;
  ReadValue(permafrostMethod, "Permafrost-Method for " + s);
  if (permafrostMethod != 1) Fatal(*log, 80, "method for permafrost melt must be 1 (alpha*sqrt(time))");
  ReadValue(minSnowAgeRefreeze, "Min_Snow_Age_Refreeze for " + s);
  ReadValue(maxSweSnowFree, "Max_SWE_SnowFree for " + s);
  ReadTwoValues(thawStat.file, thawStat.code, "name of thaw depth statistics file " + s);
  ReadValue(reducedKsat, "reduced k_sat (in m/s)");
  // The thaw statistic is made here and not in CreateStatistics because its file name comes from
  // the permafrost section.
  MakeStatistic(sThaw, thawStat.file, thawStat.code, 4, "thaw_depth_in_m_", registry, registrySize);
  controlFile.clear();
  controlFile.close();
  if (controlFile.fail()) Fatal(*log, 11, "cannot close ", controlFileName);
}

// Reads the lake switch and binds the grids lakes need. Without a lake grid the method returns
// before it opens the control file.
void schneemodellklasse::ReadLakeSection(const std::string& section) {
  if (moduleFlag == 0) return;
  if (FindGrid("lake_codes") <= 0) {
    *log << "INFO: no LAKE-grid was found in " << moduleName << "\n"
         << "Lake modelling is switched off for " << moduleName << "."
         << "[end-entry]";
    return;
  }
  OpenControlFile();
  FindSection(section, true);
  ReadValue(lakeSwitch, "flow control parameter for " + section);
  // Lakes are turned off in HRU mode whatever the control file says, and no lake grid is bound.
  if (hruMode != 0) {
    lakeSwitch = 0;
  } else if (lakeSwitch != 0) {
    lakeCodes = (*gridTable)[RequireGrid("lake_codes")].grid;
    // The name ponding_storage has priority; ponding_storage_top is tried if it is missing. With
    // neither, lakes cannot run and the set-up ends with 28.
    pond = Bound("ponding_storage");
    if (!pond) pond = Bound("ponding_storage_top");
    if (!pond) {
      controlFile.close();
      Fatal(*log, 28, "\n\n=======================================\n", "!!!! ERROR !!!! \n\n",
            "\nLAKE-grid was found, but no POND-Grid. For using lakes,",
            "\nboth grids as well as the MAXPOND grid must be present.",
            "\n\n=======================================\n");
    }
  }
  controlFile.clear();
  controlFile.close();
  if (controlFile.fail()) {
    Fatal(*log, 11, "error closing ", controlFileName, "after reading initialization method for ", section);
  }
}

// --- wiring --------------------------------------------------------------------------------------

void schneemodellklasse::SetRadiationCorrectionGrid(GridMatrix grid) {
  // The pointer is kept, not the values, so the matrix must outlive its use here.
  if (moduleFlag != 0) radiationCorrection = grid;
}

GridMatrix schneemodellklasse::GetSolidSnowStorageGrid() const { return moduleFlag != 0 ? gSolid.grid : nullptr; }

void schneemodellklasse::LinkTotalRunoff(std::vector<std::vector<double>>* qg) {
  if (moduleFlag == 0) return;
  // The runoff table stays with the caller. Linking it also raises stateFlag, which allows
  // DeleteModule to write the storage section.
  totalRunoff = qg;
  stateFlag = true;
}

void schneemodellklasse::SetDumpOptions(bool dump, bool closeAfter, bool repairAfter, std::int64_t maxFiles) {
  dumpMode = dump;
  closeAfterDump = closeAfter;
  repairAfterDump = repairAfter;
  maxDumpFiles = maxFiles;
}

double schneemodellklasse::SeasonalMeltFactor(int day, int month) const {
  // The three seasonal factors use the same function and differ in their bounds alone: melt here,
  // snow and ice below.
  return snow::SeasonalFactor(rmfMin, rmfMax, day, month, daysPerMonth);
}
double schneemodellklasse::SeasonalSnowFactor(int day, int month) const {
  return snow::SeasonalFactor(asnowMin, asnowMax, day, month, daysPerMonth);
}
double schneemodellklasse::SeasonalIceFactor(int day, int month) const {
  return snow::SeasonalFactor(aiceMin, aiceMax, day, month, daysPerMonth);
}

// Serves flushing as well as release, so a new Stat member has to be entered here or it is neither
// flushed nor freed. sThaw must stay in the list, because FlushBuffers uses it as the mark for the
// glacier statistics.
std::vector<schneemodellklasse::Stat*> schneemodellklasse::StatisticsInFlushOrder() {
  return {&sOutflow, &sMelt, &sTotal, &sDays,      &sAge,        &sSnow,       &sRain,
          &sAlbedo,  &sPack, &sSurf,  &sInputMass, &sMobileMass, &sDeposition, &sThaw};
}

void schneemodellklasse::FlushBuffers() {
  if (moduleFlag == 0) return;
  for (Stat* s : StatisticsInFlushOrder()) {
    if (s == &sThaw && glacier) {
      // The glacier statistics come after the slide statistics and before the thaw depth.
      for (Stat* g : glacier->Statistics()) {
        if (g->statistic) g->statistic->Flush();
      }
    }
    if (s->statistic) s->statistic->Flush();
  }
  // Both limits are tested because tracerCount may be larger than the number of states that exist;
  // entry 0 is unused.
  for (int i = 1; i <= tracerCount && i < static_cast<int>(tracerStates.size()); ++i) {
    if (tracerStates[static_cast<std::size_t>(i)].statistic)
      tracerStates[static_cast<std::size_t>(i)].statistic->Flush();
  }
}

void schneemodellklasse::InitTracers(int& errorCodeOut, int count, TracerTable* table,
                                     StatisticsRegistryEntry* registry, int registrySize) {
  if (moduleFlag == 0) return;
  // The base class has to run first, since tracerStates must reach up to index tracerCount before
  // the input grids are stored below.
  teilmodellklasse::InitTracers(errorCodeOut, count, table, registry, registrySize);
  if (errorCodeOut != 0) throw errorCodeOut;
  for (int i = 1; i <= tracerCount; ++i) {
    // For tracer 2 the candidates are concflux_tracer_2_irrigation and concflux_tracer_2_input;
    // the third name just fills the place of a third candidate.
    const int g = RequireOneOfThreeGrids("concflux_tracer_" + std::to_string(i) + "_irrigation",
                                         "concflux_tracer_" + std::to_string(i) + "_input", "!!_no_entry_!!");
    tracerStates[static_cast<std::size_t>(i)].inputGrid = (*gridTable)[g].grid;
  }
}

int schneemodellklasse::FreeTracers() { return moduleFlag != 0 ? teilmodellklasse::FreeTracers() : 0; }

void schneemodellklasse::FreeSlot(GridSlot& slot) {
  if (slot.owned && slot.index > 0) {
    // The row limits must be read before ReleaseGrid gives the entry up, because the matrix has to
    // be freed with the limits it was made with.
    const GridTableEntry& e = (*gridTable)[slot.index];
    if (slot.grid) FreeMatrix(slot.grid, static_cast<int>(e.firstRow), static_cast<int>(e.lastRow), 1, ncols, nrows);
    ReleaseGrid(slot.index);
  }
  // The emptied slot makes a second call harmless: with no owned matrix left, nothing is freed
  // twice.
  slot = GridSlot{};
}

void schneemodellklasse::DeleteModule() {
  if (moduleFlag != 0) {
    // Writing comes first, while the storage grids and statistics still exist.
    if (stateFlag) WriteStorageSection(true);
    // Freeing goes through the whole list before the first statistic is destroyed. In the second
    // loop the statistic goes before its zones, as it was given a pointer into them.
    for (Stat* s : StatisticsInFlushOrder()) {
      if (s->statistic) s->statistic->Free();
    }
    for (Stat* s : StatisticsInFlushOrder()) {
      s->statistic.reset();
      s->zones.clear();
    }
    // A new GridSlot member must be added to this list, or its matrix and table entry are not
    // released here. Borrowed and unused slots may stand in it, since FreeSlot merely resets them.
    for (GridSlot* s :
         {&gSolid,      &gLiquid,       &gTotal,         &gDays,          &gAge,      &gSnow,      &gRain,
          &gOutflow,    &gMelt,         &gPack,          &gSurf,          &gEnergy,   &gInputMass, &gMobileMass,
          &gDeposition, &gSnowFreeDays, &gSnowCoverDays, &gMaxDeposition, &gOrderRow, &gOrderCol}) {
      FreeSlot(*s);
    }
    FreeGlacierPart();
    storageFileName.clear();
  }
  // The base class comes last because FreeSlot still needs gridTable, and it runs for an inactive
  // module too.
  teilmodellklasse::DeleteModule();
}

}  // namespace kalmo

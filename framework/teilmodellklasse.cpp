/*
 * Carries the common part of a sub-model: set-up, the head of its control file section, the start
 * of a time step, tracer grids, zone ranks and sun times. The constructor takes over the context
 * and then reads flag and time step; with moduleFlag 0, RunTimeStep and InitTracers return at
 * once. RunTimeStep stores the date from which DaylightFraction works. InitTracers builds the
 * tracer states that FreeTracers or the destructor takes down. Failures are thrown as int codes,
 * which InitTracers and ConstructGuarded turn into error codes, while RankZones and
 * ThrowFirstFailureOfAnyProcess pass them to the other MPI processes.
 */
#include "framework/teilmodellklasse.h"

#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iomanip>
#include <new>
#include <utility>

#include "framework/patient_wait.h"
#include "framework/signal_control.h"
#include "framework/text_helpers.h"

namespace kalmo {

namespace {

// The first `n` characters of a text (all of it when it is shorter).
std::string Head(const std::string& text, std::size_t n) { return text.substr(0, std::min(n, text.size())); }

}  // namespace

teilmodellklasse::teilmodellklasse(int& errorCodeOut, const std::string& name, const SubmodelContext& context,
                                   int substepCountIn, bool sectionRequired)
    : modelobject(context.log, context.controlFileName, 0, context.asciiOutput, context.doubleOutput,
                  context.netcdfOutput, context.inputDirectory, context.outputDirectory, context.cellCountsPerProcess,
                  context.haloSendList, context.haloReceiveList, context.hruMode, context.hruList) {
  moduleName = name;
  // Keeps the address of the caller's variable, not a copy, so that variable must live as long as
  // the model writes to it.
  errorCode = &errorCodeOut;
  *errorCode = 0;
  if (!context.zoneRankTable) return;  // no zone data: the module stays off

  logInterval = context.logInterval;
  stepEndShiftMinutes = context.stepEndShiftMinutes;
  ncols = context.ncols;
  nrows = context.nrows;
  xllcorner = context.xllcorner;
  yllcorner = context.yllcorner;
  cellsize = context.cellsize;
  nodata = context.nodata;
  firstRow = context.firstRow;
  lastRow = context.lastRow;
  gridTable = context.gridTable;
  ZoneTable = context.zoneTable;
  ZoneRankTable = context.zoneRankTable;
  if (context.rowExtents) rowExtents = *context.rowExtents;
  zoneCount = context.zoneCount;
  maxZoneCode = context.maxZoneCode;
  daysPerMonth = context.daysPerMonth;
  SetEndDate(context.endYear, context.endMonth, context.endDay, context.endHour);
  landuseTable = context.landuseTable;
  multilayerLanduseTable = context.multilayerLanduseTable;
  soilTable = context.soilTable;
  if (gridTable) {
    // Entry 1 of the grid table is taken as the zone grid whatever its name. When FindGrid returns
    // 0 or less, relCellArea is null and RankZones gives a cell the weight 1. Both grids belong to
    // the table, so the destructor leaves them alone.
    zoneGrid = (*gridTable)[1].grid;
    const int relIndex = FindGrid("RelCellArea");
    relCellArea = relIndex > 0 ? (*gridTable)[relIndex].grid : nullptr;
  }

  substepCount = substepCountIn;
  latitude = context.latitude;
  longitude = context.longitude;
  referenceMeridian = context.referenceMeridian;
  timeShift = context.timeShift;
  *log << "DEBUG: initializing module " << moduleName << "[end-entry]";

  // Has to follow the assignments above, because it builds the section name from moduleName and
  // checks the time step against stepEndShiftMinutes.
  ReadSectionHeader(sectionRequired);
}

teilmodellklasse::~teilmodellklasse() {
  // Without FreeTracers the grids still go; their table entries and statistics registry
  // entries may be gone by now and are not touched.
  for (TracerState& state : tracerStates) ReleaseTracerGrids(state, false);
  // The signal handler must never write into a deleted model; the run's models all go
  // together at its end, so every flag is taken back.
  if (fpeFlagRegistered) UnregisterFpeFlags();
}

// Ends in one of two conditions: a module that is off has its control file closed again, while a
// running one finds it still open just behind the time step, ready for the rest of its section.
void teilmodellklasse::ReadSectionHeader(bool sectionRequired) {
  OpenControlFile();
  const std::string section = "[" + moduleName + "]";
  if (!FindSection(section, sectionRequired)) {
    moduleFlag = 0;
    CloseControlFileChecked();
    return;
  }
  ReadValue(moduleFlag, "flow control parameter for " + section);
  ReadValue(timeStepMinutes, "time interval for " + section);

  stepEndShift = stepEndShiftMinutes / 60.0;
  // A running module divides by its time step (steps per day, decay factors, shares of a step);
  // a step that is not positive is named as such, not as one shorter than the shift.
  if (!(timeStepMinutes > 0) && (moduleFlag != 0 || stepEndShift > timeStepMinutes / 60.0 + 1e-5)) {
    Fatal(*log, 63, "the time step ", timeStepMinutes, " minutes as given in the section ", section,
          " must be a positive number of minutes");
  }
  // Compared in hours, with 1e-5 for rounding: a shift of 1440 minutes passes with a step of 1440
  // (24 against 24) and stops the run with a step of 60 (24 against 1). The test comes before the
  // one for moduleFlag 0, so it binds modules that are switched off as well.
  if (stepEndShift > timeStepMinutes / 60.0 + 1e-5) {
    Fatal(*log, 63, "\n-------- error --------\n\nthe time step ", timeStepMinutes,
          " minutes as given in the section for the module ", moduleName,
          " \nis shorter than the parameter min_to_int_end with ", stepEndShiftMinutes,
          " minutes\nfrom the [output_interval]-section which gives the shift from \n"
          "the hour entry of meteo-data to the time step end\n"
          "this parameter (the 4-th in the section [output_interval])\n"
          "should be set to 0 if the hour markes the end of the time step\n"
          "e.g. like in \"1984 01 01 24\" for daily time steps -> parameter set to 0\n"
          "and it should set to the variable $time, if the hour marks the time step start\n"
          "e.g. like in \"1984 01 01 00\" for daily time steps -> parameter set to 1440 or $time\n"
          "\n-------- error --------");
  }
  // A step of 60 minutes gives 24. The 0 can only arise for a module that is off, since a running
  // one with such a step has been stopped above.
  stepsPerDay = timeStepMinutes > 0 ? 1440.0 / timeStepMinutes : 0.0;
  if (moduleFlag == 0) {
    CloseControlFileChecked();
    return;
  }
  // Registered after the last check that can throw: a constructor left by an exception runs no
  // destructor of its class, and the flag's address would stay registered for an object that is
  // gone.
  RegisterFpeFlag(&fpeFlag);
  fpeFlagRegistered = true;
}

void teilmodellklasse::CloseControlFileChecked() {
  // An earlier read may have left the stream in a failed state, for example at the end of the
  // file. Clearing it first makes the test below speak of the close alone.
  controlFile.clear();
  controlFile.close();
  if (controlFile.fail()) Fatal(*log, 11, "error closing ", controlFileName);
}

// Returns 0 when the module is off, and then leaves the stored date as it was; 1 tells the caller
// to compute the step.
int teilmodellklasse::RunTimeStep(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) {
  if (moduleFlag == 0) return 0;
  currentHour = hour;
  currentDay = day;
  currentMonth = month;
  currentYear = year;
  // The step's own February for the solar geometry and the seasonal tables of the step.
  SetFebruaryOfYear(year);
  // A log interval of 0 or less asks for no step lines.
  const bool logLine =
      logInterval == 1 ||
      (logInterval > 1 && (hour + static_cast<std::int64_t>(std::trunc(stepEndShift))) % logInterval == 0);
  // With an interval of 24 and a shift of 24 hours, hour 0 gives 24 % 24 = 0 and is logged, while
  // hour 6 gives 30 % 24 = 6 and is not.
  if (logLine) {
    *log << std::setw(20) << moduleName << " " << day << "." << month << "." << year << " " << hour << ". h "
         << "(time of meteo data)"
         << "[end-entry]";
  }
  return 1;
}

// Takes the flag through its values: 1 is reported and becomes 2, and the next call sets 2 back to
// 0, after which a new exception can be reported. The indices and values are whatever the caller
// wants to see in the log.
void teilmodellklasse::ReportFpeOnce(int i1, int i2, int i3, int i4, double a1, double a2, double a3, double a4,
                                     double a5) {
  if (fpeFlag == 0) return;  // the usual case, without a lock
#pragma omp critical(kalmo_fpe_report)
  {
    // Tested again inside the critical section, because several threads may have passed the first
    // test with the same 1; only the first to enter writes the entry.
    if (fpeFlag == 1) {
      *log << "INFO: fpe in i1: " << i1 << ", i2: " << i2 << ", i3: " << i3 << ", i4: " << i4 << "\na1: " << a1
           << " a2: " << a2 << " a3: " << a3 << " a4: " << a4 << " a5: " << a5 << " "
           << "[end-entry]";
      fpeFlag = 2;
    } else if (fpeFlag != 0) {
      fpeFlag = 0;
    }
  }
}

// --- solar geometry ---------------------------------------------------------------------------

double teilmodellklasse::SolarDeclination(std::int64_t day, std::int64_t month) const {
  // The kalmo:: is needed: inside the class the plain name finds this member, which hides the free
  // function.
  return kalmo::SolarDeclination(day, month, daysPerMonth);
}

double teilmodellklasse::EquationOfTime(std::int64_t day, std::int64_t month) const {
  return kalmo::EquationOfTime(day, month, daysPerMonth, equationOfTime);
}

double teilmodellklasse::SunElevation(std::int64_t day, std::int64_t month, double lat, double lon, double hour) const {
  return kalmo::SunElevation(day, month, lat, lon, hour, referenceMeridian, daysPerMonth, equationOfTime);
}

double teilmodellklasse::SunPosition(std::int64_t day, std::int64_t month, double& azimuth, double& elevation,
                                     double lat, double lon, double hour) const {
  const SunAngles angles =
      kalmo::SunPosition(day, month, lat, lon, hour, referenceMeridian, daysPerMonth, equationOfTime);
  // The azimuth goes out twice, through the reference and as the return value; the elevation only
  // through its reference.
  azimuth = angles.azimuth;
  elevation = angles.elevation;
  return azimuth;
}

void teilmodellklasse::SunriseSunset(std::int64_t day, std::int64_t month, double& sunriseOut, double& sunsetOut,
                                     double lat, double lon) const {
  const SunriseSunsetTimes times =
      kalmo::SunriseSunset(day, month, lat, lon, referenceMeridian, daysPerMonth, equationOfTime);
  // Only the caller's variables are set. The members sunrise and sunset belong to
  // DaylightFraction.
  sunriseOut = times.sunrise;
  sunsetOut = times.sunset;
}

// Uses the date stored by RunTimeStep, so it must be called after it in the same step; otherwise
// the shares are those of an earlier date.
void teilmodellklasse::DaylightFraction() {
  const DaylightShares shares =
      kalmo::DaylightFraction(currentDay, currentMonth, static_cast<double>(currentHour), stepEndShift, timeStepMinutes,
                              latitude, longitude, referenceMeridian, daysPerMonth, equationOfTime);
  sunrise = shares.sunrise;
  sunset = shares.sunset;
  darkBeforeSunrise = shares.darkBeforeSunrise;
  darkAfterSunset = shares.darkAfterSunset;
  nightShare = shares.nightShare;
  dayShare = shares.dayShare;
  nightFlag = shares.nightFlag;
}

// --- tracers ----------------------------------------------------------------------------------

void teilmodellklasse::InitTracers(int& errorCodeOut, int count, TracerTable* table, StatisticsRegistryEntry* registry,
                                   int registrySize) {
  errorCodeOut = 0;
  if (moduleFlag == 0) return;
  // A repeated call starts afresh. The states hold raw grid pointers, so clearing the vector
  // without this would lose the grids and leave their table entries occupied.
  if (!tracerStates.empty()) FreeTracers();
  try {
    // Record 0 of the table is not used: with 5 records and a count of 8, tracerCount becomes 4.
    tracerTable = table;
    // Entries 1..count of the table; a shorter table limits the count.
    tracerCount = table ? std::clamp(count, 0, static_cast<int>(table->size()) - 1) : 0;
    tracerStates.clear();
    // Sized once before the loop, because SetUpTracer keeps a reference into this vector while it
    // works. Slot 0 stays empty so that the indices match those of the table.
    tracerStates.resize(static_cast<std::size_t>(tracerCount) + 1);
    for (int i = 1; i <= tracerCount; ++i) SetUpTracer(i, registry, registrySize);
  } catch (int code) {
    // States built before the failure stay in tracerStates, where FreeTracers or the destructor
    // finds their grids.
    errorCodeOut = code;
  } catch (...) {
    errorCodeOut = kUnexpectedErrorCode;
  }
}

// An entry counts as free when its name is empty. The search never returns entry 0 or kFullIndex,
// and it reserves nothing: the entry has to be registered before the next search.
int teilmodellklasse::FreeTableEntry(int from) {
  for (int l = std::max(from, 1); l < GridTable::kFullIndex; ++l) {
    if ((*gridTable)[l].name.empty()) return l;
  }
  Fatal(*log, 12,
        "no free grid left. Please contact the author to set the number of available grids to a larger value ",
        GridTable::kFullIndex);
}

// Sets up decay factor, zone statistics and the two grids of tracer i. The decay factor halves the
// amount per half_time, counted in days: a step of 1440 minutes with half_time 1 gives exp(-1 /
// 1.4427), about 0.5. Each grid is stored in the state as soon as it is allocated, so a later
// throw does not lose it.
void teilmodellklasse::SetUpTracer(int i, StatisticsRegistryEntry* registry, int registrySize) {
  TracerRecord& tracer = (*tracerTable)[static_cast<std::size_t>(i)];
  TracerState& state = tracerStates[static_cast<std::size_t>(i)];

  // The table is shared: each module writes the factor again with its own time step.
  if (tracer.radioactive)
    tracer.decayFactor = std::exp(-(timeStepMinutes / 60.0 / 24.0) / (1.442695041111 * tracer.half_time));

  // Each tracer gets its own zone records, since the set-up's table is shared and read-only here.
  // Only code and area share are copied; the other fields keep their initial values. The statistic
  // receives a pointer to these records, so the vector must not be resized afterwards.
  state.zones.assign(static_cast<std::size_t>(zoneCount) + 1, ZoneRecord{});
  if (ZoneTable) {
    for (int k = 0; k <= zoneCount && k < static_cast<int>(ZoneTable->size()); ++k) {
      state.zones[static_cast<std::size_t>(k)].zonenwert = (*ZoneTable)[static_cast<std::size_t>(k)].zonenwert;
      state.zones[static_cast<std::size_t>(k)].rel = (*ZoneTable)[static_cast<std::size_t>(k)].rel;
    }
  }

  // Built from shortened names: tracer "tritium" in module "unsatzon_model" with the extension
  // "stat" gives "triunsat.sta" behind the path.
  const std::string tracerPart = tracer.path + Head(tracer.name, 3) + Head(moduleName, 5) + ".";
  state.statisticsFileName = tracerPart + Head(tracer.statext, 3);
  int failed = 0;
  state.statistic =
      std::make_unique<zonalstatistic>(failed, log, relCellArea, nrows, ncols, state.zones.data(), zoneCount,
                                       tracer.statcode, 99, state.statisticsFileName, outputDirectory, 0, nullptr);
  // Leaves as an int, which InitTracers hands to its caller as error code 1.
  if (failed) throw 1;
  state.statistic->WriteHeader(FormatText("tracer concentration for tracer %d (%s) ", i, tracer.name.c_str()), moduleName,
                               registry, registrySize);

  // Storage concentration: read, or 0 inside the domain and nodata outside.
  const int storageIndex = FreeTableEntry(1);
  state.storageFileName = tracerPart + Head(tracer.gridext, 3);
  state.storageGrid = matrix(1, nrows, 1, ncols, nrows);
  // Both conditions must hold for a warm start from file. The range passed to the check begins at
  // 0, has no tolerance and allows no nodata inside the domain.
  if (initialStateFlag == 1 && tracerStorageIsState) {
    ReadGrid(state.storageFileName, state.storageGrid, 0, false, true, 0.0, false, true, false, true, kStateGrid);
    CheckStateGrid(state.storageGrid, state.storageFileName,
                   StorageRange(FormatText("concstor_tracer_%d_%s", i, moduleName.c_str())));
  } else {
    // Only this process's row band is filled, cut to the rows of the grid. Without a zone grid
    // every cell of the band starts at 0.
    for (int r = std::max(firstRow, 1); r <= std::min(lastRow, nrows); ++r) {
      const double* zone = zoneGrid ? zoneGrid[r] : nullptr;
      for (int c = 1; c <= ncols; ++c) state.storageGrid[r][c] = zone && zone[c] == nodata ? nodata : 0.0;
    }
  }
  RegisterGrid(storageIndex, state.storageFileName, state.storageGrid, nullptr, 1,
               FormatText("concstor_tracer_%d_%s", i, moduleName.c_str()), tracer.gridcode, 1, nrows);
  state.storageIndex = storageIndex;

  // Outflow concentration, in the next free entry (the one after, unless entries were freed).
  const int fluxIndex = FreeTableEntry(storageIndex + 1);
  state.fluxGrid = matrix(1, nrows, 1, ncols, nrows);
  RegisterGrid(fluxIndex, state.storageFileName, state.fluxGrid, nullptr, 1,
               FormatText("concflux_tracer_%d_%s", i, moduleName.c_str()), 0, 1, nrows);
  state.fluxIndex = fluxIndex;
}

// Table entries are released before the memory they refer to. The sizes must still be those used
// for the allocation, so nrows and ncols may not change in between.
void teilmodellklasse::ReleaseTracerGrids(TracerState& state, bool releaseEntries) {
  if (releaseEntries && state.storageIndex > 0) ReleaseGrid(state.storageIndex);
  if (releaseEntries && state.fluxIndex > 0) ReleaseGrid(state.fluxIndex);
  state.storageIndex = state.fluxIndex = 0;
  if (state.storageGrid) FreeMatrix(state.storageGrid, 1, nrows, 1, ncols, nrows);
  if (state.fluxGrid) FreeMatrix(state.fluxGrid, 1, nrows, 1, ncols, nrows);
  // Null pointers and zero indices make a second call harmless, as when the destructor follows a
  // failed set-up.
  state.storageGrid = state.fluxGrid = nullptr;
}

int teilmodellklasse::FreeTracers() {
  const int count = tracerCount;
  for (TracerState& state : tracerStates) {
    ReleaseTracerGrids(state, true);
    state.storageFileName.clear();
    if (state.statistic) {
      // The statistic goes before state.zones is cleared, because it was built on a pointer into
      // those records.
      state.statistic->Free();
      state.statistic.reset();
    }
    state.statisticsFileName.clear();
    state.zones.clear();
  }
  tracerStates.clear();
  tracerCount = 0;
  return count;
}

// --- zone ranking -----------------------------------------------------------------------------

void teilmodellklasse::RankZones(GridMatrix& zoneGridOut, std::vector<ZoneRecord>& zoneTableOut,
                                 std::vector<int>& zoneRankTableOut, int& zoneCountOut, int& maxZoneCodeOut) {
  const int zoneIndex = RequireGrid("zonegrid_soilmodel");
  const GridTableEntry& entry = (*gridTable)[zoneIndex];
  GridMatrix zones = entry.grid;
  // Every process returns its own handle to the zone grid; only the tables and counts below come
  // from process 0.
  zoneGridOut = zones;

  int count = 0;
  int highest = 0;
  // Rank 0 ranks; a failure there must reach every process before the broadcasts.
  int failure = 0;
  if (mpiRank == 0) {
    try {
      *log << "ranking zones from " << entry.fileName << " for " << moduleName << "[end-entry]";
      std::vector<ZoneRecord> work(static_cast<std::size_t>(kMaxRankedZones) + 1);
      // Ranks begin at 1. Record 0 stands for the whole area, and its rel is overwritten with that
      // area further down.
      work[0] = ZoneRecord{0, 0, 1, 1, 0};
      // Indexed by zone code; 0 means the code has not been met yet.
      std::vector<int> rankOf(static_cast<std::size_t>(kMaxZoneCode) + 1, 0);
      auto forEachCell = [&](auto visit) {
        for (int r = 1; r <= nrows; ++r) {
          if (!zones || !zones[r]) continue;
          int c0 = 1, c1 = ncols;
          if (static_cast<std::size_t>(r) < rowExtents.size()) {
            // Extents are cut to the grid's columns; a row without an extent is scanned over its
            // full width.
            c0 = std::max(rowExtents[static_cast<std::size_t>(r)].first, 1);
            c1 = std::min(rowExtents[static_cast<std::size_t>(r)].last, ncols);
          }
          for (int c = c0; c <= c1; ++c) {
            if (zones[r][c] != nodata) visit(r, c, zones[r][c]);
          }
        }
      };
      // Both passes take a cell's code as its value rounded to a whole number.
      auto codeOf = [](double v) { return std::floor(v + 0.5); };

      forEachCell([&](int, int, double v) {
        const double code = codeOf(v);
        // Written as a negated range test so that NaN is refused too, before the value is used as
        // an index.
        if (!(code >= 0 && code <= kMaxZoneCode)) {
          Fatal(*log, 3, "wrong zone index in ", entry.fileName, "!\n Zones have to range from 0 to ", kMaxZoneCode,
                "!");
        }
        const int k = static_cast<int>(code);
        if (rankOf[static_cast<std::size_t>(k)] != 0) return;
        if (count >= kMaxRankedZones) {
          Fatal(*log, 4, "too much zones in ", entry.fileName, ", (max. ", kMaxRankedZones, "!)");
        }
        ++count;
        rankOf[static_cast<std::size_t>(k)] = count;
        // Keeps the value of the first cell met, not the rounded code, so the sort and the swaps
        // below round it again where they need an index.
        work[static_cast<std::size_t>(count)] = ZoneRecord{0, 0, v, 0, 0};
        highest = std::max(highest, k);
      });

      // Neighbour swaps until a pass swaps nothing; the rank table follows every swap.
      for (int pass = 1; pass < count; ++pass) {
        bool swapped = false;
        for (int k = 1; k < count; ++k) {
          ZoneRecord& a = work[static_cast<std::size_t>(k)];
          ZoneRecord& b = work[static_cast<std::size_t>(k) + 1];
          if (b.zonenwert < a.zonenwert) {
            std::swap(a, b);
            rankOf[static_cast<std::size_t>(codeOf(a.zonenwert))] = k;
            rankOf[static_cast<std::size_t>(codeOf(b.zonenwert))] = k + 1;
            swapped = true;
          }
        }
        if (!swapped) break;
      }

      // The tables are cut to ranks 0..count and codes 0..highest; codes in between that do not
      // occur keep rank 0.
      zoneTableOut.assign(work.begin(), work.begin() + count + 1);
      zoneRankTableOut.assign(rankOf.begin(), rankOf.begin() + highest + 1);

      forEachCell([&](int r, int c, double v) {
        ZoneRecord& z = zoneTableOut[static_cast<std::size_t>(zoneRankTableOut[static_cast<std::size_t>(codeOf(v))])];
        // sx counts cells, whereas n and RelCellSum add up their relative areas, so a cell that is
        // half inside adds 1 to the first and 0.5 to the others.
        const double weight = relCellArea && relCellArea[r] ? relCellArea[r][c] : 1.0;
        z.sx += 1;
        z.n += weight;
        z.RelCellSum += weight;
      });

      double total = 0;
      for (int k = 1; k <= count; ++k) total += zoneTableOut[static_cast<std::size_t>(k)].n;
      if (count == 0 || !(total > 0)) Fatal(*log, 7, "all cells in ", entry.fileName, " are NODATA!");
      // Zones of weight 30 and 10 get the shares 0.75 and 0.25.
      for (int k = 1; k <= count; ++k) {
        zoneTableOut[static_cast<std::size_t>(k)].rel = zoneTableOut[static_cast<std::size_t>(k)].n / total;
      }
      // The total area in millions of square length units: a cellsize of 100 and a total of 5000
      // cells give 50.
      zoneTableOut[0].rel = cellsize * cellsize * total / 1000000.0;
      if (count > kMaxSubbasins) {
        Fatal(*log, 4, "too much subbasins (", count, ") in ", moduleName, " (max. ", kMaxSubbasins, "). Ende!");
      }
    } catch (int code) {
      failure = code;
    }
  }

  if (mpiSize > 1) {
    // The failure code goes out before the sizes. The other processes are waiting in this call, so
    // all of them either throw the same code or go on to the tables together.
    patient::Bcast(&failure, 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (failure != 0) throw failure;
    // The sizes travel first, because the receivers must allocate their tables before the contents
    // arrive.
    int sizes[2] = {count, highest};
    patient::Bcast(sizes, 2, MPI_INT, 0, MPI_COMM_WORLD);
    count = sizes[0];
    highest = sizes[1];
    if (mpiRank != 0) {
      zoneTableOut.assign(static_cast<std::size_t>(count) + 1, ZoneRecord{});
      zoneRankTableOut.assign(static_cast<std::size_t>(highest) + 1, 0);
    }
    patient::Bcast(zoneRankTableOut.data(), highest + 1, MPI_INT, 0, MPI_COMM_WORLD);
    // A ZoneRecord travels as five contiguous doubles.
    patient::Bcast(zoneTableOut.data(), 5 * (count + 1), MPI_DOUBLE, 0, MPI_COMM_WORLD);
  } else if (failure != 0) {
    throw failure;
  }
  zoneCountOut = count;
  maxZoneCodeOut = highest;
}

// Runs a constructor body and turns whatever it throws into an error code. On success errorCodeOut
// is left as it was, so the caller must have set it to 0.
void teilmodellklasse::ConstructGuarded(int& errorCodeOut, const std::function<void()>& construct) {
  try {
    construct();
  } catch (int code) {
    errorCodeOut = code;
  } catch (const std::bad_alloc&) {
    errorCodeOut = 81;
    // AllocationError may itself throw an int; that is swallowed here so that code 81 stands.
    try {
      AllocationError(1);
    } catch (int) {
    }
  } catch (...) {
    errorCodeOut = kUnexpectedErrorCode;
  }
  // A body that stopped halfway through its section leaves the control file open, so it is closed
  // here.
  if (errorCodeOut != 0 && controlFile.is_open()) CloseControlFile();
}

// Every process has to call this, with code 0 when it has no failure, since the reduction waits
// for all of them. With codes 0, 0, 5, 7 on four processes the candidates are 4, 4, 2, 3; process
// 2 wins and all four stop with code 5.
void teilmodellklasse::ThrowFirstFailureOfAnyProcess(int code, std::string message) {
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const int candidate = code != 0 ? mpiRank : size;
  int writer = size;
  patient::Allreduce(&candidate, &writer, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  if (writer == size) return;
  patient::Bcast(&code, 1, MPI_INT, writer, MPI_COMM_WORLD);
  if (writer != 0) {
    if (mpiRank == writer) {
      int length = static_cast<int>(message.size());
      // The length goes ahead so that process 0 can size its buffer. Both messages carry the
      // writer's rank as tag, and process 0 then logs the writer's text instead of its own.
      MPI_Send(&length, 1, MPI_INT, 0, writer, MPI_COMM_WORLD);
      MPI_Send(message.data(), length, MPI_CHAR, 0, writer, MPI_COMM_WORLD);
    } else if (mpiRank == 0) {
      int length = 0;
      patient::Recv(&length, 1, MPI_INT, writer, writer, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      message.assign(static_cast<std::size_t>(length), '\0');
      patient::Recv(message.data(), length, MPI_CHAR, writer, writer, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    }
  }
  Fatal(*log, code, message);
}

GridMatrix teilmodellklasse::WaterInputGrid(bool interceptionFirst) {
  const std::string throughfall = "throughfall0";
  // The flag swaps the first two names; precipitation is the last one in both orders. The result
  // is the table's own grid, which the caller must not free.
  const int index = interceptionFirst ? RequireOneOfThreeGrids("snowcover_outflow", throughfall, "precipitation")
                                      : RequireOneOfThreeGrids(throughfall, "snowcover_outflow", "precipitation");
  return (*gridTable)[index].grid;
}

}  // namespace kalmo

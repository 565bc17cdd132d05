/*
 * Corrects precipitation for gauge loss either at the stations, before interpolation, or on the
 * finished grid afterwards. Construction reads the coefficients, binds inputs and grids, and sets
 * `gridMode` when the station way is not possible. In station mode CorrectStationValues changes
 * the precipitation input's station values and regression lines, using temperature and wind from
 * those inputs' own interpolation. CorrectGrid works cell by cell and does not test `gridMode`
 * itself, so the caller must choose between the two. Both work in place: a second call on the same
 * data would apply the factor twice.
 */
#include "meteo/precipitation_correction_model.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"
#include "meteo/meteointerpol.h"

namespace kalmo {

namespace {

// The value of an input at any point, as its own interpolation method gives it, with a
// work array of one weight per station. Every process evaluates the same points in the same
// order, as the inputs of the grid-reading methods need it.
precicorrclass::PointField PointFieldOf(meteointerpol* input) {
  // A null input yields an empty function, which TemperatureAt, WindAt and CorrectStationValues
  // test for before calling.
  if (!input) return {};
  int stations = 0;
  for (int f = 0; f < input->StationFileCount(); ++f) stations = std::max(stations, input->Stations(f).stationCount);
  // Sized for the largest station table of the input, plus one because stations are numbered from
  // 1. Copies of the returned function share this array, so calls through them must not overlap.
  auto work = std::make_shared<std::vector<double>>(static_cast<std::size_t>(stations) + 1, 0.0);
  return [input, work](double x, double y, double z) { return input->ValueAtPoint(work->data(), x, y, z); };
}

}  // namespace

// Failures inside Construct do not leave as exceptions but arrive in `errorCode`, so the caller
// must check it before using the object.
precicorrclass::precicorrclass(int& errorCode, const SubmodelContext& context,
                               const std::vector<meteointerpol*>& inputs, const std::vector<std::string>& names,
                               int count)
    : modelobject(context.log, context.controlFileName, 0, context.asciiOutput, context.doubleOutput,
                  context.netcdfOutput, context.inputDirectory, context.outputDirectory, context.cellCountsPerProcess,
                  context.haloSendList, context.haloReceiveList, context.hruMode, context.hruList) {
  errorCode = 0;
  moduleName = "precipitation_correction";
  logInterval = context.logInterval;
  ncols = context.ncols;
  nrows = context.nrows;
  xllcorner = context.xllcorner;
  yllcorner = context.yllcorner;
  cellsize = context.cellsize;
  nodata = context.nodata;
  firstRow = context.firstRow;
  lastRow = context.lastRow;
  gridTable = context.gridTable;
  if (context.rowExtents) rowExtents = *context.rowExtents;
  try {
    Construct(inputs, names, count);
  } catch (int code) {
    errorCode = code;
  } catch (const std::bad_alloc&) {
    // The code is set before the message is attempted, because AllocationError may itself throw an
    // int; that one is swallowed and 81 stands.
    errorCode = 81;
    try {
      AllocationError(1);
    } catch (int) {
    }
  } catch (...) {
    errorCode = kUnexpectedErrorCode;
  }
  // A failure in the middle of ReadSection leaves the control file open.
  if (errorCode != 0) CloseControlFile();
}

precicorrclass::~precicorrclass() = default;

void precicorrclass::ReadSection() {
  OpenControlFile();
  FindSection("[precipitation_correction]", true);
  ReadValue(correctionSwitch, "do_it fuer ");
  ReadValue(coefficients.threshold, "Grenztemperatur fuer ");
  ReadValue(coefficients.rainConstant, "Konstante Regen fuer ");
  ReadValue(coefficients.rainSlope, "Anstieg Regen fuer ");
  ReadValue(coefficients.snowConstant, "Konstante Schnee fuer ");
  ReadValue(coefficients.snowSlope, "Anstieg Schnee fuer ");
  // Reading may have left the stream in a failed or end-of-file state. Clearing it first makes the
  // test below report on the closing alone.
  controlFile.clear();
  controlFile.close();
  if (controlFile.fail()) Fatal(*log, 11, "error closing", controlFileName);
}

// Names count from 1, entry 0 is not compared, and 0 as the result means not found. Of duplicate
// names the first wins.
int precicorrclass::FindInput(const std::vector<std::string>& names, int count, const std::string& name) {
  for (int i = 1; i <= count && static_cast<std::size_t>(i) < names.size(); ++i)
    if (names[static_cast<std::size_t>(i)] == name) return i;
  return 0;
}

// Tries three sources in turn: the input itself, whose grid must then exist; a grid of that name
// made elsewhere, which also switches the module to grid mode; or nothing, where the infinite
// bound makes every value invalid.
GridMatrix precicorrclass::BindField(const std::vector<meteointerpol*>& inputs, int input, const std::string& name,
                                     bool& missing, double& lowestValid) {
  missing = false;
  if (input > 0 && inputs[static_cast<std::size_t>(input)]) {
    lowestValid = LowestValidValue(inputs[static_cast<std::size_t>(input)]->NodataValue());
    return (*gridTable)[RequireGrid(name)].grid;
  }
  const int index = FindGrid(name);
  if (index == 0) {
    missing = true;
    lowestValid = kNoValidValue;
    return nullptr;
  }
  // A grid made elsewhere marks missing cells with the model's nodata value.
  gridMode = true;
  // The next double from nodata toward zero: with nodata -9999 the marker itself fails the `>=`
  // test, while the closest value above it passes.
  lowestValid = std::nextafter(nodata, 0.0);
  return (*gridTable)[index].grid;
}

void precicorrclass::Construct(const std::vector<meteointerpol*>& inputs, const std::vector<std::string>& names,
                               int count) {
  ReadSection();
  // With the correction switched off no grid is looked up, so none has to exist.
  if (correctionSwitch == 0) return;

  auto inputAt = [&](int i) { return i > 0 ? inputs[static_cast<std::size_t>(i)] : nullptr; };
  const int p = FindInput(names, count, "precipitation");
  const int t = FindInput(names, count, "temperature");
  const int w = FindInput(names, count, "wind_speed");
  precipitationInput = inputAt(p);
  temperatureInput = inputAt(t);
  windInput = inputAt(w);

  if (precipitationInput) {
    lowestValidPrecipitation = LowestValidValue(precipitationInput->NodataValue());
    precipitationMethod = precipitationInput->Method();
  } else {
    // Without an input there are no station values to correct, so the grid is the one place left.
    gridMode = true;
    lowestValidPrecipitation = std::nextafter(nodata, 0.0);
  }
  precipitationGrid = (*gridTable)[RequireGrid("precipitation")].grid;
  temperatureGrid = BindField(inputs, t, "temperature", temperatureMissing, lowestValidTemperature);
  windGrid = BindField(inputs, w, "wind_speed", windMissing, lowestValidWind);

  if ((windInput && windInput->Method() == 9) || (temperatureInput && temperatureInput->Method() == 9) ||
      precipitationMethod == 9) {
    // Method 9 takes its values from a grid of the step, not from stations, so one such input
    // among the three moves the whole correction to the grid.
    gridMode = true;
  }
  if (gridMode) return;

  // These methods evaluate regression lines alone. CorrectStationValues skips its station loop for
  // them, so one slot is enough.
  if (precipitationMethod == 2 || precipitationMethod == 10) {
    stationCount = 1;
  } else {
    stationCount = precipitationInput->Stations(0).stationCount;
  }
  stationTemperatures.assign(static_cast<std::size_t>(stationCount) + 1, 0.0);
  stationWinds.assign(static_cast<std::size_t>(stationCount) + 1, 0.0);
  temperatureAt = PointFieldOf(temperatureInput);
  windAt = PointFieldOf(windInput);
}

// Replaces the functions built from the inputs. Passing an empty one for a field that is not
// missing makes CorrectStationValues switch to grid mode.
void precicorrclass::SetPointFields(PointField temperature, PointField wind) {
  temperatureAt = std::move(temperature);
  windAt = std::move(wind);
}

// A missing temperature becomes one degree above the threshold, so that Factor picks the rain
// coefficients: threshold 0.5 gives 1.5, and 1.5 > 0.5.
double precicorrclass::TemperatureAt(double x, double y, double z) const {
  if (temperatureMissing || !temperatureAt) return coefficients.threshold + 1.0;
  const double v = temperatureAt(x, y, z);
  return IsValidValue(v, lowestValidTemperature) ? v : coefficients.threshold + 1.0;
}

// A missing wind becomes 0, which reduces the factor to the constant for rain or snow.
double precicorrclass::WindAt(double x, double y, double z) const {
  if (windMissing || !windAt) return 0.0;
  const double v = windAt(x, y, z);
  return IsValidValue(v, lowestValidWind) ? v : 0.0;
}

// A regression line depends on elevation and belongs to no place, so nodata stands in for x and y;
// ValueAtPoint leaves such coordinates unrotated.
double precicorrclass::FactorAtElevation(double z) const {
  return coefficients.Factor(TemperatureAt(nodata, nodata, z), WindAt(nodata, nodata, z));
}

// Must run before the step's interpolation, which then works on corrected data. Methods 2 and 10
// have their lines corrected, 3 and 11 both lines and stations because they blend the two, and the
// others their stations.
void precicorrclass::CorrectStationValues() {
  if (correctionSwitch == 0 || gridMode || !precipitationInput) return;
  const int method = precipitationMethod;
  // A temperature or wind input that cannot be evaluated at the stations would turn every
  // station into calm rain: correct the grid instead, from this step on (the application
  // reads the grid-mode flag after this call).
  if ((!temperatureMissing && !temperatureAt) || (!windMissing && !windAt)) {
    gridMode = true;
    LogEntry(*log, "INFO: ", moduleName, ": temperature or wind cannot be evaluated at the stations; ",
             "precipitation is corrected on the grid after the interpolation");
    return;
  }

  if (method != 2 && method != 10) {
    StationTable& stations = precipitationInput->Stations(0);
    // `stationCount` dates from construction, so it is limited to the current table. Slot 0 is not
    // a station: a table of 6 values holds stations 1 to 5.
    const int J = std::min(stationCount, static_cast<int>(stations.values.size()) - 1);
    for (int i = 1; i <= J; ++i) {
      const double x = stations.x[static_cast<std::size_t>(i)];
      const double y = stations.y[static_cast<std::size_t>(i)];
      const double z = stations.altitude[static_cast<std::size_t>(i)];
      // The evaluation may involve collective MPI calls and uses a shared work array, so this loop
      // must run over the same stations on every process and must not be split among threads.
      if (!temperatureMissing) stationTemperatures[static_cast<std::size_t>(i)] = TemperatureAt(x, y, z);
      if (!windMissing) stationWinds[static_cast<std::size_t>(i)] = WindAt(x, y, z);
    }
    // A null temperature means rain at each station. A missing wind needs no null, because
    // `stationWinds` then still holds its initial zeros.
    CorrectStationRecord(coefficients, stations.values.data(), J, lowestValidPrecipitation,
                         temperatureMissing ? nullptr : stationTemperatures.data(), stationWinds.data());
  }

  if (method == 2 || method == 3 || method == 10 || method == 11) {
    // A reference into the input, so assigning to it hands the re-fitted lines to the
    // interpolation.
    RegressionParameters& current = precipitationInput->CurrentRegression();
    current = CorrectRegressionLines(current, lowestValidPrecipitation, maximumElevation,
                                     [this](double z) { return FactorAtElevation(z); });
  }
}

void precicorrclass::CorrectGrid() {
  if (correctionSwitch == 0 || !precipitationGrid) return;
  // The regions grid is optional and looked up once, at the first call. Without it no cell is
  // skipped for its owner.
  if (!bound) {
    if (const int i = FindGrid("MPIRegions", true); i > 0) mpiRegions = (*gridTable)[i].grid;
    bound = true;
  }
  const CatchCorrectionCoefficients c = coefficients;
  const double pMin = lowestValidPrecipitation, tMin = lowestValidTemperature, wMin = lowestValidWind;
  const GridMatrix p = precipitationGrid, t = temperatureGrid, w = windGrid, regions = mpiRegions;
  // The regions grid stores ranks as doubles, so the own rank is converted once for the
  // comparison.
  const double own = static_cast<double>(mpiRank);
  const int first = firstRow, last = lastRow;
  const std::vector<RowExtent>& extents = rowExtents;
  const int columns = ncols;
  const double gridNodata = nodata;
#pragma omp parallel for schedule(runtime)
  for (int r = first; r <= last; ++r) {
    if (!p[r]) continue;
    // A row without a stored extent is processed over its full width, columns 1 to `ncols`.
    const RowExtent x =
        static_cast<std::size_t>(r) < extents.size() ? extents[static_cast<std::size_t>(r)] : RowExtent{1, columns};
    // A field without this row counts as missing here, like a field without a grid.
    const double* tr = t ? t[r] : nullptr;
    const double* wr = w ? w[r] : nullptr;
    const double* rr = regions ? regions[r] : nullptr;
    for (int col = x.first; col <= x.last; ++col) {
      if (rr && rr[col] != own) continue;
      // A cell holding the grid's nodata has no value, whatever the input's own validity
      // bound says: precipitation stays nodata, temperature and wind count as missing.
      const double pv = p[r][col];
      if (pv == gridNodata) continue;
      const double tv = tr ? tr[col] : gridNodata;
      const double wv = wr ? wr[col] : gridNodata;
      // An infinite bound marks the cell's temperature or wind as missing. Example: precipitation
      // 10, temperature nodata, wind 5, rain slope 0.01 and rain constant 1.02 give 10 * (0.05 +
      // 1.02) = 10.7.
      p[r][col] = CorrectedPrecipitation(c, pv, pMin, tv, tv != gridNodata ? tMin : kNoValidValue, wv,
                                         wv != gridNodata ? wMin : kNoValidValue);
    }
  }
}

void precicorrclass::DeleteModule() {
  if (correctionSwitch != 0) {
    stationTemperatures.clear();
    stationTemperatures.shrink_to_fit();
    stationWinds.clear();
    stationWinds.shrink_to_fit();
    // Dropping the functions also releases the work arrays they share ownership of.
    temperatureAt = nullptr;
    windAt = nullptr;
  }
  modelobject::DeleteModule();
}

}  // namespace kalmo

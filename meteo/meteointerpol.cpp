/*
 * Sets up one meteorological input, moves its files on record by record and releases it again.
 * Construct takes the run's settings, reads the control section, allocates and registers the
 * result grid, and opens the files its method calls for: station files for all methods but 2 and
 * 9, a regression file for 2 and 3, a grid list for 9. ReadNextDataSet then advances these files
 * together, with currentYear to currentHour as the date they share. Once endOfData is set it holds
 * until RewindToStart. DeleteModule and the destructor both go through ReleaseGrids, which may run
 * repeatedly.
 */
#include "meteo/meteointerpol.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"
#include "meteo/station_header.h"

namespace kalmo {

// The destructor does not run for an object whose constructor throws, so each handler releases the
// statistic and the raw grids itself before passing the failure on. The caller learns the code
// twice, through errorCode and as a thrown int; other exception types are turned into an int here.
meteointerpol::meteointerpol(int& errorCode, const MeteoInputSettings& settings, const std::string& variableName,
                             int reservedGridIndex)
    : modelobject(settings.context.log, settings.context.controlFileName, 0, settings.context.asciiOutput,
                  settings.context.doubleOutput, settings.context.netcdfOutput, settings.context.inputDirectory,
                  settings.context.outputDirectory, settings.context.cellCountsPerProcess,
                  settings.context.haloSendList, settings.context.haloReceiveList, settings.context.hruMode,
                  settings.context.hruList) {
  errorCode = 0;
  moduleName = variableName;
  try {
    Construct(settings, reservedGridIndex);
  } catch (int code) {
    errorCode = code;
    ReleaseAfterFailure();
    throw;
  } catch (const std::bad_alloc&) {
    // The station and record arrays are the large allocations of the set-up.
    errorCode = 81;
    ReleaseAfterFailure();
    // Reporting the shortage may itself throw an int. It is swallowed so that the caller receives
    // 81 in either case.
    try {
      AllocationError(1);
    } catch (int) {
    }
    throw 81;
  } catch (...) {
    errorCode = kUnexpectedErrorCode;
    ReleaseAfterFailure();
    throw kUnexpectedErrorCode;
  }
}

void meteointerpol::ReleaseAfterFailure() {
  // The statistic may already stand in the registry, which outlives this object.
  if (statistics) {
    statistics->Free();
    statistics.reset();
  }
  ReleaseGrids();
}

meteointerpol::~meteointerpol() {
  // After DeleteModule the statistic is already freed and the grid pointers are null, so the
  // destructor has nothing left to release.
  if (statistics && !deleted) statistics->Free();
  ReleaseGrids();
}

void meteointerpol::TakeSettings(const MeteoInputSettings& settings) {
  const SubmodelContext& c = settings.context;
  gridTable = c.gridTable;
  ncols = c.ncols;
  nrows = c.nrows;
  firstRow = c.firstRow;
  lastRow = c.lastRow;
  xllcorner = c.xllcorner;
  yllcorner = c.yllcorner;
  cellsize = c.cellsize;
  nodata = c.nodata;
  // Only assigned when the context supplies extents; otherwise the member keeps the value it had.
  if (c.rowExtents) rowExtents = *c.rowExtents;
  zoneCount = c.zoneCount;
  zoneTemplate = c.zoneTable;
  zoneRankTable = c.zoneRankTable;
  stepEndShiftMinutes = c.stepEndShiftMinutes;
  // Dividing by 60.0 keeps part hours: 90 minutes become 1.5.
  stepEndShift = c.stepEndShiftMinutes / 60.0;
  logInterval = c.logInterval;
  SetEndDate(c.endYear, c.endMonth, c.endDay, c.endHour);
  registry = settings.registry;
  registrySize = settings.registrySize;
  outputListCount = settings.outputListCount;
  outputListCodes = settings.outputListCodes;
  startYear = settings.start.year;
  startMonth = settings.start.month;
  startDay = settings.start.day;
  startHour = settings.start.hour;
}

// The order of the steps counts. The settings bring the grid table and extents that the lookups
// and allocations use, and the description must be ready before CreateStatistics writes it into
// the header. A throw at any point is cleaned up by the constructor.
void meteointerpol::Construct(const MeteoInputSettings& settings, int reservedGridIndex) {
  *log << "file meteoint, compiled at " << __DATE__ << ", " << __TIME__ << "[end-entry]";
  *log << "DEBUG: initializing interpolator for " << moduleName << "[end-entry]";
  TakeSettings(settings);
  if (hruMode) {
    hruGrid = (*gridTable)[RequireGrid("HydrologicResponseUnits")].grid;
    masterHruGrid = (*gridTable)[RequireGrid("MasterHydrologicResponseUnits")].grid;
  }
  coordXRotIndex = coordYRotIndex = -1;

  if (FindGrid("RelCellArea") == 0) {
    Fatal(*log, 74,
          "\n-----------------------------------------------------------\n"
          "Kalmo-ZUX no longer works without a RelCellArea-Grid.\n"
          "If this message appears, then something is wrong with the code,\n"
          "so please contact the author.\n"
          "-----------------------------------------------------------\n\n");
  }
  relCellArea = (*gridTable)[RequireGrid("RelCellArea")].grid;
  coordX = (*gridTable)[RequireGrid("CoordX")].grid;
  coordY = (*gridTable)[RequireGrid("CoordY")].grid;
  // Distances are measured in plain coordinates unless MakeRotatedCoordinates later points these
  // two at the rotated grids.
  distanceX = coordX;
  distanceY = coordY;
  // These two are taken by position and not by name, so the zone grid has to stand at entry 1 and
  // the elevation grid at entry 2. FormatDescription relies on entry 1 as well, for the zone
  // file's name.
  zoneGrid = (*gridTable)[1].grid;
  elevationGrid = (*gridTable)[2].grid;
  FindRegionGrids();

  ReadControlSection();
  (void)reservedGridIndex;  // the free-entry helper hands out the same entry
  AllocateResultGrid();
  if (szenUse == 1 && (szenMeth == 5 || szenMeth == 6)) LoadScenarioGrid();

  // A placeholder that cannot equal the nodata marker it is derived from: -9999, for instance,
  // gives 9998. The date fields hold it until an input file supplies the first date.
  const std::int64_t unset = -1 - static_cast<std::int64_t>(integerNodata);
  currentHour = currentDay = currentMonth = currentYear = unset;
  regression = RegressionParameters::AllMissing(MissingMarker());

  // Has to come before FormatDescription, whose default branch would describe any number outside
  // 1..11 as method 12.
  if (method < 1 || method > 12) {
    Fatal(*log, 53, "error! interpolation method has to range from 1..12 (here: ", method, ")\n");
  }
  FormatDescription();
  CreateStatistics();

  // Method 3 belongs to both groups: it opens a station file in this block and its regression file
  // afterwards.
  const bool stationMethod = method != 2 && method != 9;
  if (stationMethod) {
    OpenStationFiles();
    NearestNeighbourDistances();
    // Converted in place from degrees to radians, so this may run only once per object, and before
    // MakeRotatedCoordinates passes the slope to RotatePoint.
    anisotropySlope *= kDegreesToRadians;
    MakeRotatedCoordinates();
    SetUpAnisotropy();
    AverageStationDistance();
    if (method == 5 || method == 6) ChooseLookupStations(StationFileCount());
    if (method == 7 || method == 8) StationMeshToSpline(0);
    // The first station file leads the date. For method 3, OpenRegressionFile below then sets the
    // same fields from the regression file.
    const RecordDate& d = stations[0].date;
    currentYear = d.year;
    currentMonth = d.month;
    currentDay = d.day;
    currentHour = d.hour;
  }
  if (method == 2 || method == 3) OpenRegressionFile();
  if (method == 9) OpenGridList();

  // The scaling grid is optional and found by name; without it the pointer is null.
  const int scaling = FindGrid("ScalingGrid_" + moduleName);
  scalingGrid = scaling > 0 ? (*gridTable)[scaling].grid : nullptr;
}

// --- result, scenario and rotated grids --------------------------------------------------------------

void meteointerpol::AllocateResultGrid() {
  // The grid list of method 9 is read whole on rank 0, which hands the rows out.
  if (method == 9 && mpiRank == 0) {
    // These bounds are kept in members because ReleaseGrids must free the matrix with the same
    // rows it was allocated with, and on rank 0 they differ from firstRow..lastRow when the domain
    // is split.
    resultFirstRow = 1;
    resultLastRow = nrows;
  } else {
    resultFirstRow = firstRow;
    resultLastRow = lastRow;
  }
  resultGrid = matrix(resultFirstRow, resultLastRow, 1, ncols, nrows);
  for (int r = resultFirstRow; r <= resultLastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) resultGrid[r][c] = nodata;
  }
  if (gridTable->FirstFreeIndex() >= GridTable::kFullIndex) {
    Fatal(*log, 12, "no more free grids in memeory, (max. ", 1000, ")!");
  }
  resultGridIndex = RegisterGridAtFreeIndex(resultGridFileName, resultGrid, nullptr, 1, moduleName, writeCode,
                                            resultFirstRow, resultLastRow);
}

void meteointerpol::LoadScenarioGrid() {
  scenarioMonth = static_cast<int>(startMonth);
  // Wraps the month into 1..12 to index the file names: 1 and 12 stay as they are, 0 gives 12 and
  // 13 gives 1. Adding 1200, a multiple of 12, keeps the remainder from going negative for months
  // down to -1199.
  const int month = (scenarioMonth - 1 + 1200) % 12 + 1;
  scenarioGridName = "scenariogrid_" + moduleName;
  scenarioGrid = matrix(firstRow, lastRow, 1, ncols, nrows);
  ReadGrid(scenarioFileNames[static_cast<std::size_t>(month)], scenarioGrid, 0, false, true, 0.0, false, false, false,
           false);
  if (gridTable->FirstFreeIndex() >= GridTable::kFullIndex) {
    Fatal(*log, 12, "no more free grids in memeory, (max. ", 1000, ")!");
  }
  scenarioGridIndex = RegisterGridAtFreeIndex(scenarioFileNames[static_cast<std::size_t>(month)], scenarioGrid, nullptr,
                                              1, scenarioGridName, 0, firstRow, lastRow);
}

// Turns a point about (x0, y0) by minus `slope` radians through polar coordinates, so its distance
// from that origin is kept. With the origin at (0, 0) and a slope of a quarter turn, the point (0,
// 2) has angle 90 degrees, which becomes 0, and lands at (2, 0) but for rounding.
void meteointerpol::RotatePoint(double x, double y, double x0, double y0, double slope, double& xRotated,
                                double& yRotated) {
  const double dx = x - x0;
  const double dy = y - y0;
  const double r = std::sqrt(dx * dx + dy * dy);
  double angle;
  // Straight above or below the origin the angle is a quarter turn up or down. A point on the
  // origin itself takes the lower branch, but its radius is 0, so it stays where it is.
  if (dx == 0) {
    angle = dy > 0 ? 1.570796326795 : -1.570796326795;
  } else {
    angle = std::atan2(dy, dx);
  }
  angle -= slope;
  xRotated = r * std::cos(angle) + x0;
  yRotated = r * std::sin(angle) + y0;
}

void meteointerpol::MakeRotatedCoordinates() {
  const bool stationMethod = method != 2 && method != 9 && method >= 1 && method <= 12;
  // Written as a negated comparison so that a NaN ratio also leaves here. A ratio of 1 or more
  // needs no rotated grids, and distanceX and distanceY stay on the plain coordinates.
  if (!(anisotropyRatio < 1.0) || !stationMethod) return;
  for (int k = 0; k < 2; ++k) {
    if (gridTable->FirstFreeIndex() >= GridTable::kFullIndex) {
      Fatal(*log, 12, "no more free grids in memeory, (max. ", 1000, ")!");
    }
    // The references write straight into the members, so if the second grid cannot be set up,
    // ReleaseGrids still finds and frees the first.
    GridMatrix& grid = k == 0 ? coordXRot : coordYRot;
    int& index = k == 0 ? coordXRotIndex : coordYRotIndex;
    const std::string name = (k == 0 ? "CoordXRot_" : "CoordYRot_") + moduleName;
    grid = matrix(firstRow, lastRow, 1, ncols, nrows);
    index = RegisterGridAtFreeIndex(name, grid, nullptr, 1, name, 0, firstRow, lastRow);
  }
  distanceX = coordXRot;
  distanceY = coordYRot;
  const double slope = anisotropySlope;
  const double gridNodata = nodata;
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      // Cells without coordinates must keep the marker in both rotated grids; rotating the marker
      // would turn it into an ordinary-looking position. Each pass writes its own row only, so the
      // rows can be shared out among threads.
      if (coordX[r][c] == gridNodata) {
        coordXRot[r][c] = coordYRot[r][c] = gridNodata;
      } else {
        RotatePoint(coordX[r][c], coordY[r][c], xllcorner, yllcorner, slope, coordXRot[r][c], coordYRot[r][c]);
      }
    }
  }
}

// Takes this object's grids out of the shared table and frees them. Each pointer is nulled and
// each positive index set to -1, so a second call, as from the destructor after DeleteModule,
// finds nothing to do.
void meteointerpol::ReleaseGrids() {
  // The surface refers to the coordinate grids released here.
  splines.reset();
  // Still null when construction failed before TakeSettings had run.
  if (!gridTable) return;
  auto release = [&](GridMatrix& grid, int& index, int first, int last) {
    // The entry is given up only while it still holds this very grid; one that has come to hold
    // another grid is left alone. It goes before the memory is freed, so the table is not left
    // pointing at released storage.
    if (index > 0 && index < GridTable::kFullIndex && (*gridTable)[index].grid == grid) ReleaseGrid(index);
    if (grid) FreeMatrix(grid, first, last, 1, ncols, nrows);
    grid = nullptr;
    index = index > 0 ? -1 : index;
  };
  release(scenarioGrid, scenarioGridIndex, firstRow, lastRow);
  release(resultGrid, resultGridIndex, resultFirstRow, resultLastRow);
  release(coordXRot, coordXRotIndex, firstRow, lastRow);
  release(coordYRot, coordYRotIndex, firstRow, lastRow);
  // This grid is kept without a table index of its own, so only its memory has to be freed.
  if (secondResultGrid) FreeMatrix(secondResultGrid, firstRow, lastRow, 1, ncols, nrows);
  secondResultGrid = nullptr;
  // Both may still point at the rotated grids just freed, so they go back to the plain
  // coordinates.
  distanceX = coordX;
  distanceY = coordY;
}

// --- statistics -------------------------------------------------------------------------------------------

namespace {

// Formats in two passes: the first, with no buffer, returns the length, and the second writes into
// a string of that size. The extra 1 leaves room for the terminator, which falls on the string's
// own closing null. A negative length, which signals a format error, gives an empty string.
template <typename... Args>
std::string Printf(const char* format, Args... args) {
  const int size = std::snprintf(nullptr, 0, format, args...);
  std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  std::snprintf(text.data(), text.size() + 1, format, args...);
  return text;
}

}  // namespace

// Builds the text that CreateStatistics writes into the statistic's header. The C strings taken
// here point into members and the local zoneFile, so those must stay unchanged until the text is
// built.
void meteointerpol::FormatDescription() {
  const char* name = moduleName.c_str();
  const std::string zoneFile = (*gridTable)[1].fileName;
  const char* zones = zoneFile.c_str();
  const char* control = controlFileName.c_str();
  const char* first = stationFileNames[0].c_str();
  const char* second = stationFileNames[1].c_str();
  const int k0 = additionalColumns[0];
  const int k1 = additionalColumns[1];
  switch (method) {
    case 1:
      description = Printf(
          "%s interpolated with idw from %s, zones from %s, weighting = %4.1f,  maxentf = %8.0f, control file %s, "
          "additional columns: %d",
          name, first, zones, idwWeight, maximumDistance, control, k0);
      break;
    case 2:
      description = Printf("%s interpolated with regression from ", name);
      // The old description can be an argument here because Printf returns a new string before the
      // assignment replaces it.
      description = Printf("%s %s,", description.c_str(), regressionFileName.c_str());
      description = Printf("%s zones from %s, control file: %s", description.c_str(), zones, control);
      break;
    case 3:
      description = Printf(
          "%s interpolated with idw+regression from %s, zones from %s,weighting = %4.1f, fraction distance: = "
          "%4.1f max distance = %8.0f, control file %s, additional columns: %d",
          name, first, zones, idwWeight, idwFraction, maximumDistance, control, k0);
      break;
    case 4:
      description =
          Printf("%s interpolated with Thiessen from %s, zones from %s, control file %s, additional columns: %d", name,
                 first, zones, control, k0);
      break;
    case 5:
      description = Printf(
          "%s interpolated with bilinear interpolation from %s, zones from %s, control file %s, additional columns: "
          "%d",
          name, first, zones, control, k0);
      break;
    // The texts of methods 6 and 8 name the second file first: it is described as the one with the
    // gradients, and the first file as the one with the residuals.
    case 6:
      description = Printf(
          "%s interpolated with bilinear interpolation of gradients (%s, add. col.: %d) and residuals (%s, add. "
          "col.: %d), linearly combined, zones from %s, control file %s",
          name, second, k1, first, k0, zones, control);
      break;
    case 7:
      description = Printf(
          "%s interpolated with bicubic spline interpolation (%s, add. col.: %d), zones from %s, control file %s", name,
          first, k0, zones, control);
      break;
    case 8:
      description = Printf(
          "%s interpolated with bicubic spline interpolation of gradients (%s, add. col.: %d) and residuals (%s, "
          "add. col.: %d), linearly combined, zones from %s, control file %s",
          name, second, k1, first, k0, zones, control);
      break;
    case 9:
      description = Printf(
          "%s read in from grids containing already interpolated data (%s, add. col.: %d) zones from %s, control "
          "file %s",
          name, first, k0, zones, control);
      break;
    case 10:
      description =
          Printf("%s interpolated with elevation dependent regression for values taken from %s, control file %s", name,
                 first, control);
      break;
    case 11:
      description =
          Printf("%s interpolated with elevation dependent regression + idw, all values taken from %s, control file %s",
                 name, first, control);
      break;
    default:
      description =
          Printf("%s interpolated with Thiessen plus elevation lapserate, all values taken from %s, control file %s",
                 name, first, control);
      break;
  }
}

void meteointerpol::CreateStatistics() {
  // The statistic sums into its own copy of the zone template.
  zoneRecords.assign(static_cast<std::size_t>(std::max(zoneCount, 0)) + 1, ZoneRecord{});
  if (zoneTemplate) {
    for (int z = 0; z <= zoneCount && z < static_cast<int>(zoneTemplate->size()); ++z) {
      ZoneRecord& record = zoneRecords[static_cast<std::size_t>(z)];
      record = (*zoneTemplate)[static_cast<std::size_t>(z)];
      // The template's own count and sum are dropped so that this statistic starts from zero.
      // Zones beyond the end of the template keep default records.
      record.n = 0.0;
      record.sx = 0.0;
    }
  }
  int failed = 0;
  // A missing list and an empty one are treated alike: the pointer is null and the count passed on
  // is 0, so the two agree.
  const int* selected = outputListCodes && !outputListCodes->empty() ? outputListCodes->data() : nullptr;
  // The statistic receives a bare pointer to zoneRecords; do not resize that vector while the
  // statistic exists.
  statistics = std::make_unique<RowSumStatistic>(failed, log, relCellArea, nrows, ncols, zoneRecords.data(), zoneCount,
                                                 statisticsCode, 3, statisticsFileName, outputDirectory,
                                                 selected ? outputListCount : 0, selected);
  // Thrown as an int, this reaches the constructor's first handler, which sets errorCode to 1 and
  // frees the statistic just made.
  if (failed != 0) throw 1;
  statistics->WriteHeader(description, moduleName, registry, registrySize);
}

// --- input files --------------------------------------------------------------------------------------------

namespace {

RecordDate StartDateOf(const modelobject& m) { return RecordDate{m.startYear, m.startMonth, m.startDay, m.startHour}; }

}  // namespace

// Opens one station file, or two for methods 6 and 8, and brings each to the start date. The
// header is read first because the checks that follow need the station count and coordinates.
// Reserving the full number up front keeps the first table from being moved when the second is
// added.
void meteointerpol::OpenStationFiles() {
  const int count = (method == 6 || method == 8) ? 2 : 1;
  stations.clear();
  stations.reserve(static_cast<std::size_t>(count));
  for (int j = 0; j < count; ++j) {
    stations.emplace_back(*log, stationFileNames[static_cast<std::size_t>(j)],
                          additionalColumns[static_cast<std::size_t>(j)], nodataValue);
    ReadStationHeader(j);
    if (j == 1) CheckStationFilesAgree();
    // Checking the first file is enough: the second has just been held to the same coordinates.
    if (j == 0) WarnAboutStationsFarFromTheGrid(j);
    FindStartDate(j);
    stations[static_cast<std::size_t>(j)].AllocateBlock();
  }
}

// Warns about stations farther outside the grid than its longer side; it changes nothing, and such
// a station stays in use. A grid of 100 columns by 50 rows with cell size 1000 has the limit
// 100000, so a station 80000 beyond its edge passes without a word and one at 120000 is reported.
void meteointerpol::WarnAboutStationsFarFromTheGrid(int file) {
  const StationTable& t = stations[static_cast<std::size_t>(file)];
  const double width = ncols * cellsize, height = nrows * cellsize;
  const double limit = std::max(width, height);
  for (int i = 1; i <= t.stationCount; ++i) {
    const auto k = static_cast<std::size_t>(i);
    const double distance =
        DistanceOutsideRectangle(t.x[k], t.y[k], xllcorner, yllcorner, xllcorner + width, yllcorner + height);
    if (distance <= limit) continue;
    LogEntry(*log, "WARNING: ", "station ", i, " of ", t.fileName, " (x ", t.x[k], ", y ", t.y[k], ") lies ", distance,
             " outside the model grid (x ", xllcorner, " .. ", xllcorner + width, ", y ", yllcorner, " .. ",
             yllcorner + height, "), farther than the grid is wide or high: check its coordinates; ", moduleName,
             " uses it as it stands");
  }
}

// Stations of the two files are paired by their index, so order, altitude and coordinates must all
// match, for method 8 as for method 6. The comparison is exact: a coordinate rounded differently
// in one file is fatal. Counts are compared first, since the loop indexes both tables by the first
// one's count.
void meteointerpol::CheckStationFilesAgree() {
  const StationTable& a = stations[0];
  const StationTable& b = stations[1];
  if (a.stationCount != b.stationCount) {
    Fatal(*log, 73, "\n------- Error 73 in Interpolation input data ---------\n", "meteorological station files ",
          b.fileName, " \nand ", a.fileName, " contain a different number of stations \n(", b.stationCount, " and ",
          a.stationCount, ", resp.)\n", "these data has to be identical in both files for interpolation method 6\n",
          "------- Program terminated due to input data error ---------\n\n");
  }
  for (int i = 1; i <= a.stationCount; ++i) {
    const auto k = static_cast<std::size_t>(i);
    if (a.altitude[k] != b.altitude[k] || a.x[k] != b.x[k] || a.y[k] != b.y[k]) {
      Fatal(*log, 73, "\n------- Error 73 in Interpolation input data ---------\n",
            "Altitude and/or coordinates of station ", i, " are different in\nmeteorological station files ",
            b.fileName, "\nH: ", b.altitude[k], ",\tX: ", b.x[k], "\tY: ", b.y[k], "\nand\n", a.fileName,
            "\nH: ", a.altitude[k], ",\tX: ", a.x[k], "\tY: ", a.y[k], "\n",
            "These data has to be identical in both files for interpolation method 6\n",
            "------- Program terminated due to input data error ---------\n\n");
    }
  }
}

void meteointerpol::OpenRegressionFile() {
  regressionFile = std::make_unique<RegressionFile>(*log, regressionFileName, nodataValue);
  FindStartDateInRegressionFile(1);
  regressionFile->AllocateBlock();
}

// The list file's name and column count come from the slots of the first station file.
// ReadStationHeader reaches gridList because the method is 9, so the object must exist before that
// call, and the header is read before its origin and cell size are used.
void meteointerpol::OpenGridList() {
  gridList = std::make_unique<GridListFile>(*log, stationFileNames[0], additionalColumns[0]);
  ReadStationHeader(0);
  FindStartDateInGridList();
  SetRasterGeoreference(zoneGrid, gridList->OriginX(), gridList->OriginY(), gridList->CellSize());
  const RecordDate& d = gridList->date;
  currentYear = d.year;
  currentMonth = d.month;
  currentDay = d.day;
  currentHour = d.hour;
}

void meteointerpol::ReadStationHeader(int file) {
  if (method == 9) {
    gridList->ReadHeader(moduleName);
  } else {
    stations[static_cast<std::size_t>(file)].ReadHeader(moduleName);
  }
}

void meteointerpol::FindStartDate(int file) {
  stations[static_cast<std::size_t>(file)].FindStartDate(StartDateOf(*this), moduleName);
}

void meteointerpol::FindStartDateInGridList() { gridList->FindStartDate(StartDateOf(*this), moduleName); }

// Takes over the parameters along with the date, so the regression of the start record is in place
// before the first ReadNextDataSet.
void meteointerpol::FindStartDateInRegressionFile(int /*file*/) {
  regressionFile->FindStartDate(StartDateOf(*this), moduleName);
  const RecordDate& d = regressionFile->date;
  currentYear = d.year;
  currentMonth = d.month;
  currentDay = d.day;
  currentHour = d.hour;
  regression = regressionFile->parameters;
}

void meteointerpol::RefillStationBuffer(int file) { stations[static_cast<std::size_t>(file)].RefillBuffer(); }

void meteointerpol::RefillRegressionBuffer(int /*file*/) {
  if (regressionFile) regressionFile->RefillBuffer();
}

// --- the per-step advance ------------------------------------------------------------------------------

void meteointerpol::NextStationRecord(int file) {
  if (!stations[static_cast<std::size_t>(file)].NextRecord(endDateKey)) endOfData = 1;
}

void meteointerpol::NextRegressionRecord(int /*file*/) {
  // Method 3 ends with its station file; method 2 with its end date.
  std::optional<std::int64_t> endKey;
  if (method == 2) endKey = endDateKey;
  // At the end of the data this leaves before touching the date or the parameters, which therefore
  // keep what they held.
  if (!regressionFile->NextRecord(endKey)) {
    endOfData = 1;
    return;
  }
  const RecordDate& d = regressionFile->date;
  currentYear = d.year;
  currentMonth = d.month;
  currentDay = d.day;
  currentHour = d.hour;
  regression = regressionFile->parameters;
}

void meteointerpol::NextGridName() {
  if (!gridList->NextGridName(endDateKey)) endOfData = 1;
}

// Moves every file of the method on by one record: station files first, then the regression file
// or the grid list. The first station file sets the current date and the others must agree with
// it; a difference is fatal. If a file runs out, the method returns at once with endOfData set and
// the remaining files are not read.
void meteointerpol::ReadNextDataSet() {
  recordChecked = false;
  // Once the data have ended they stay ended until the rewind: no file moves on.
  if (endOfData) return;
  if (method != 2 && method != 9) {
    for (int j = 0; j < StationFileCount(); ++j) {
      NextStationRecord(j);
      if (endOfData) return;
      if (j == 0) {
        const RecordDate& d = stations[0].date;
        currentYear = d.year;
        currentMonth = d.month;
        currentDay = d.day;
        currentHour = d.hour;
      }
    }
    const RecordDate current{currentYear, currentMonth, currentDay, currentHour};
    bool agree = true;
    for (const StationTable& s : stations) agree = agree && s.date == current;
    if (!agree) {
      std::string files;
      for (const StationTable& s : stations) {
        files += "\nfile " + s.fileName + ": YYYY=" + std::to_string(s.date.year) +
                 ", MM=" + std::to_string(s.date.month) + ", DD=" + std::to_string(s.date.day) +
                 ", HH=" + std::to_string(s.date.hour);
      }
      Fatal(*log, 73, "error reading date from stationfiles:", files);
    }
  }
  if (method == 2 || method == 3) {
    // Saved beforehand because NextRegressionRecord overwrites the current date with its own;
    // compared afterwards, the regression file would only be checked against itself. For method 2
    // this is merely the previous record's date and is not compared.
    const RecordDate reference{currentYear, currentMonth, currentDay, currentHour};
    NextRegressionRecord(1);
    if (endOfData) return;
    if (method == 3 && !(regressionFile->date == reference)) {
      const RecordDate& r = regressionFile->date;
      Fatal(*log, 52,
            "-----------------------------------------------------------------------------\nerror in date column of ",
            moduleName, " for IDW*Regress \n\nDate from station/regress file ", stations[0].fileName, ":\n",
            reference.day, ".", reference.month, ".", reference.year, " ", reference.hour,
            " h\n\nbut date from regres file ", regressionFile->fileName, ":\n", r.day, ".", r.month, ".", r.year, " ",
            r.hour, " h\n\n-----------------------------------------------------------------------------\n");
    }
  }
  if (method == 9) {
    NextGridName();
    if (endOfData) return;
    const RecordDate& d = gridList->date;
    currentYear = d.year;
    currentMonth = d.month;
    currentDay = d.day;
    currentHour = d.hour;
  }
}

// Asks each file of the method whether it has a further record, with the same end-date rules as
// ReadNextDataSet: the end date bounds method 2 but not the regression file of method 3. One file
// without a record is enough for false. Keep the two methods in step when a file type is added.
bool meteointerpol::HasNextDataSet() {
  if (endOfData) return false;
  if (method != 2 && method != 9) {
    for (StationTable& s : stations) {
      if (!s.HasNextRecord(endDateKey)) return false;
    }
  }
  if (method == 2 || method == 3) {
    std::optional<std::int64_t> endKey;
    if (method == 2) endKey = endDateKey;
    if (!regressionFile->HasNextRecord(endKey)) return false;
  }
  if (method == 9 && !gridList->HasNextGridName(endDateKey)) return false;
  return true;
}

void meteointerpol::RewindToStart() {
  // Without this, ReadNextDataSet would return at once after a rewind.
  endOfData = 0;
  recordChecked = false;
  const RecordDate start = StartDateOf(*this);
  for (StationTable& s : stations) s.Rewind(start);
  if (gridList) gridList->Rewind(start);
  if (regressionFile) {
    regressionFile->Rewind(start);
    currentYear = start.year;
    currentMonth = start.month;
    currentDay = start.day;
    currentHour = start.hour;
  }
}

void meteointerpol::GetCurrentDate(std::int64_t& hour, std::int64_t& day, std::int64_t& month,
                                   std::int64_t& year) const {
  hour = currentHour;
  day = currentDay;
  month = currentMonth;
  year = currentYear;
}

// Names the file that leads the date, for messages. Method 3 therefore names its station file, not
// the regression file; with no file open the result is empty.
std::string meteointerpol::CurrentRecordFile() const {
  if (method == 9 && gridList) return "grid list file " + gridList->fileName;
  if (method == 2 && regressionFile) return "regression file " + regressionFile->fileName;
  return stations.empty() ? std::string() : "station file " + stations[0].fileName;
}

// Follows the same choice of file as CurrentRecordFile. A result of 0 means there is no line to
// name, as for method 2, and the date checks then leave the line out of their message.
std::int64_t meteointerpol::CurrentRecordLine() const {
  if (method == 9 && gridList) return gridList->RecordLine();
  if (method == 2) return 0;
  return stations.empty() ? 0 : stations[0].dateLine;
}

void meteointerpol::SetEndDateToCurrent() { SetEndDate(currentYear, currentMonth, currentDay, currentHour); }

void meteointerpol::SetSearchRadiusWarning(int on) { searchRadiusWarning = on; }

// Replaces the value in hours only; stepEndShiftMinutes keeps what TakeSettings gave it.
void meteointerpol::SetStepEndShift(double hours) { stepEndShift = hours; }

void meteointerpol::WriteResultGrid() {
  CompleteStatistics(false);
  WritePeriodicGrid(resultGridIndex, 1, false);
}

void meteointerpol::FlushBuffers() {
  if (statistics) statistics->Flush();
}

// Only methods 2, 3, 10 and 11 work with a regression. The others hand out all-missing parameters,
// even if SetRegressionParameters has stored some.
void meteointerpol::GetRegressionParameters(RegressionParameters& out) const {
  const bool withRegression = method == 2 || method == 3 || method == 10 || method == 11;
  out = withRegression ? regression : RegressionParameters::AllMissing(MissingMarker());
}

void meteointerpol::SetRegressionParameters(const RegressionParameters& in) { regression = in; }

// Releases everything ahead of destruction. The summary of replaced values comes first because it
// needs the station file's name, which is gone once the stations are cleared.
void meteointerpol::DeleteModule() {
  *log << "DEBUG: deleting interpolator for " << moduleName << "[end-entry]";
  if (valuesOutsideLimits > 0 && !stations.empty()) {
    *log << "WARNING: " << moduleName << ": " << valuesOutsideLimits << " station values of " << stations[0].fileName
         << " lay outside the limits of results (" << lowerLimit << " .. " << upperLimit
         << ") in this run and were replaced"
         << "[end-entry]";
    valuesOutsideLimits = 0;
  }
  ReleaseGrids();
  scenarioRows.clear();
  if (statistics) {
    // Free is called before the reset, as in ReleaseAfterFailure, because the registry may still
    // know the statistic.
    statistics->Free();
    statistics.reset();
  }
  stations.clear();
  regressionFile.reset();
  gridList.reset();
  lookupStations = BilinearLookupTable();
  splineMesh.reset();
  // Swapping with an empty vector gives the memory back, whereas clear() would keep the capacity.
  std::vector<double>().swap(workArrays);
  hruCopies.clear();
  // Tells the destructor that the statistic has been dealt with. The base class is shut down last,
  // after this class has let go of its own grids and files.
  deleted = true;
  modelobject::DeleteModule();
}

}  // namespace kalmo

#pragma once
// Base of every model component: the shared run context (log, control file, grid geometry,
// row band, dates, grid table, output switches, MPI rank and halo lists), the positional
// control-file readers, the fatal-error reporters and small shared helpers.

#include <mpi.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/calendar.h"
#include "framework/diagnostics_log.h"
#include "framework/grid_file_header.h"
#include "framework/grid_table.h"
#include "framework/halo_strip.h"
#include "framework/hydrologic_response_unit.h"
#include "framework/memory_handling.h"
#include "framework/netcdf_reader_cache.h"
#include "framework/netcdf_writer_state.h"
#include "framework/state_range.h"
#include "framework/zone_record.h"

namespace kalmo {

// year*93000 + month*7750 + day*250 + hour: keys of valid dates compare like the dates.
constexpr std::int64_t DateKey(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour) {
  return year * 93000 + month * 7750 + day * 250 + hour;
}

// First and last active column of a grid row; (0, -1) for a row without domain cells.
struct RowExtent {
  int first = 0;
  int last = -1;
};

class modelobject : public memory_handling {
 public:
  // Only for objects that use the base as a container.
  modelobject();
  modelobject(DiagnosticsLog* log, const std::string& controlFileName, int unused, bool asciiOutput, bool doubleOutput,
              bool netcdfOutput, const std::string* inputDirectory, const std::string* outputDirectory,
              std::vector<std::int64_t>* cellCountsPerProcess, HaloStripList* haloSendList,
              HaloStripList* haloReceiveList, int hruMode, HydrologicResponseUnitList* hruList);
  ~modelobject() override;

  // --- control-file readers -------------------------------------------------------------
  // Opens `controlFileName` for reading; "FATAL: error opening <name>" and code 28 on failure.
  void OpenControlFile();
  void CloseControlFile();
  // Rewinds the control file and looks for a line whose first word is `token`; the file then
  // stands at the start of the next line. Not found: false, or code 17 when `required`.
  bool FindSection(const std::string& token, bool required);
  // Reads the next value (white space and line ends skipped) and skips the rest of its line.
  // A value that cannot be read is fatal (code 17) with `description` in the message.
  int ReadValue(int& target, const std::string& description);
  int ReadValue(long& target, const std::string& description);
  int ReadValue(long long& target, const std::string& description);
  int ReadValue(double& target, const std::string& description);
  int ReadValue(std::string& target, const std::string& description);
  // Why `word` is no value of its kind (the whole word one decimal number, a whole one where
  // `integer`): empty when it is one. "3,5" or "2020abc" is not read as its leading digits.
  static std::string NumberWordProblem(const std::string& word, bool integer);
  // The numbers that open `line`, one whole word each, of the kinds in `kinds` ('d' a whole
  // number, 'f' a decimal one), into `values`. Returns how many were read before the first one
  // that is missing or no number of its kind; for the latter `bad` receives the word and `why`
  // the reason (both stay empty when the line merely ends early). Words behind them are free text.
  static int NumbersOnLine(const std::string& line, const std::string& kinds, std::vector<double>& values,
                           std::string& bad, std::string& why);
  // An optional number, the next word of the control file: read when it is one whole number
  // (the rest of its line skipped; true); left unread when it is no number at all, say the next
  // section (false). A word that begins as a number but is none ("1,5", "2x", "nan") is fatal
  // (code 17) naming the word, `description` and the control file's line.
  bool ReadOptionalValue(double& target, const std::string& description);
  bool ReadOptionalValue(int& target, const std::string& description);
  // A word and an integer on one line (a file name and a code).
  int ReadTwoValues(std::string& first, int& second, const std::string& description);
  // Reads the next whole line (after the current position) into `line`; false at the end.
  bool ReadLine(std::string& line);
  // A control point's row and column: two whole numbers on the next line that holds anything
  // (`description` names them in a message). Returns the control file's place of that line.
  std::string ReadControlCell(const std::string& description, int& row, int& column);
  // Refuses a control point that is no cell of the basin, "0 0" standing for none: a row
  // outside the grid (code 8), a column outside it (code 9) or a cell on which no process holds
  // a cell of the basin (`ownCellInBasin`, code 8), naming `place` and the grid's rows and
  // columns. Every process calls it, with the same row and column.
  void CheckControlCell(int row, int column, const std::string& place, bool ownCellInBasin);

  // Where the control file is read, for messages: the file the user wrote and the line of the
  // byte at `offset` of the compiled copy ("example.ctl, line 12"); ControlFilePlace() is
  // that of the character read last (the line of a value just read, also when the rest of its
  // line was passed over), the file alone at the end of the file.
  std::string ControlFilePlaceAt(std::int64_t offset) const;
  std::string ControlFilePlace();

  // Right after the value was read: a value outside the range of `key` in `where` (the table of
  // parameter ranges) is a control-file error (code 17) naming the file, the line, the key and
  // the value.
  void CheckReadValue(const char* where, const char* key, double value);
  [[noreturn]] void ControlFileError(const std::string& a, const std::string& b);
  [[noreturn]] void WriteError(const std::string& fileName, int code, int systemError = -1);
  [[noreturn]] void ReadError(const std::string& fileName, int code);

  // --- grid table ---------------------------------------------------------------------------
  void RegisterGrid(int index, const std::string& fileName, GridMatrix grid, StackMatrix stack, int levels,
                    const std::string& name, int writeCode, std::int64_t firstRow, std::int64_t lastRow);
  // Registers at the lowest free index and returns it (12 when the table is full).
  int RegisterGridAtFreeIndex(const std::string& fileName, GridMatrix grid, StackMatrix stack, int levels,
                              const std::string& name, int writeCode, std::int64_t firstRow, std::int64_t lastRow);
  void ReleaseGrid(int index);
  int FindGrid(const std::string& name, bool acceptGridless = false) const;
  int RequireGrid(const std::string& name);
  int RequireOneOfThreeGrids(const std::string& a, const std::string& b, const std::string& c);
  int RequireOneOfFourGrids(const std::string& a, const std::string& b, const std::string& c, const std::string& d);

  // --- exchange between processes (rank 0 holds grids whole, the others their halo band) ---
  // A null grid or stack means the one of the given grid-table entry.
  void MPIScatterGrid(int index, GridMatrix grid = nullptr);
  void MPIGatherGrid(int index, GridMatrix grid = nullptr);
  GridMatrix MPIGatherGridCopy(int index, GridMatrix grid = nullptr);
  void MPIScatterStack(int index, StackMatrix stack = nullptr, int levels = 0);
  void MPIGatherStack(int index, StackMatrix stack = nullptr);
  StackMatrix MPIGatherStackCopy(int index, StackMatrix stack = nullptr);
  void MPIExchangeGridHalo(int index, GridMatrix grid = nullptr);
  void MPIExchangeStackHalo(int index, StackMatrix stack = nullptr);
  void MPIGatherCellValues(int valueIndex, int selectionIndex, const std::vector<std::int64_t>& counts,
                           GridMatrix target = nullptr);
  void MPIScatterCellValues(int valueIndex, int selectionIndex, const std::vector<std::int64_t>& counts);
  // Sums n, sx (and RelCellSum when `sumWeights`) of records[0..last] of all processes into
  // rank 0's records; broadcast copies n, sx and RelCellSum of rank 0's records everywhere.
  void MPIReduceZoneRecords(ZoneRecord* records, int last, bool sumWeights);
  void MPIBroadcastZoneRecords(ZoneRecord* records, int last);

  // --- grid and stack files -------------------------------------------------------------------
  // `directory` followed directly by `path` when a directory is given and `path` does not
  // begin with "/" or "~"; otherwise `path` stays as it is.
  static void AddDefaultDirectory(const std::string* directory, std::string& path);
  // Where a GIF or netCDF raster lies, and which cells stay nodata when it is resampled.
  void SetRasterGeoreference(GridMatrix mask, double x, double y, double pixelSize);
  // Reads an ASCII, binary, GIF or netCDF ("file<variable>step") grid, resampled onto the
  // model grid when its geometry differs; fill mode 1 fills holes of the domain from
  // neighbouring cells (or with `fillValue` without `searchNeighbours`), 2 with `fillValue`.
  // With `allocate` `grid` receives a new matrix; otherwise the caller's matrix is filled
  // over the rows this call ends with (rank 0: 1..nrows with `keepWhole`, else the band,
  // widened by one row at each end with `withHalo`). Called by all processes together
  // unless `rankZeroOnly`. `stateGrid` holds the bits below (true is kStateSameSize).
  // While `codeGridRead` is set (CodeGridScope), a file whose geometry is not the zone grid's
  // is refused too, naming both headers.
  void ReadGrid(const std::string& fileName, GridMatrix& grid, int fillMode, bool allocate, bool verbose,
                double fillValue, bool searchNeighbours, bool keepWhole, bool rankZeroOnly, bool withHalo,
                int stateGrid = 0);
  // Grids of codes by their name in the grid table (zones, land use, soils, irrigation, glacier
  // codes, river links): resampling would blend two codes into one that nobody assigned.
  static bool IsCodeGrid(const std::string& gridName);
  bool codeGridRead = false;
  // A state a run continues cell by cell: a file whose rows or columns differ from the model
  // grid's is refused instead of resampled.
  static constexpr int kStateSameSize = 1;
  // NaN stays NaN instead of becoming nodata, so that CheckStateGrid names it.
  static constexpr int kStateKeepNotANumber = 2;
  static constexpr int kStateGrid = kStateSameSize | kStateKeepNotANumber;
  // Collective. The first cell of the zone grid's domain (row by row, then level) whose value
  // is the nodata value (unless `range.holesAllowed`), not finite, or outside the range ends
  // the run on every process with one FATAL (code 22) naming the file, the grid and the cell.
  // `kind` opens the message ("state grid" for a warm start's files).
  void CheckStateGrid(GridMatrix grid, const std::string& fileName, const StateRange& range,
                      const std::string& kind = "state grid");
  // The same for levels firstLevel..lastLevel of a stack, with each cell's range from `rangeAt`
  // (row, column, level).
  void CheckStateStack(StackMatrix stack, int firstLevel, int lastLevel, const std::string& fileName,
                       const StateRange& range, const std::function<StateRange(int, int, int)>& rangeAt = nullptr);
  // Write the whole grid from the calling process (absent rows as nodata): netCDF when
  // `netcdf`, else ASCII when `ascii`, else binary of doubles or floats. The statistics
  // form first sets every cell outside the active columns of its row to nodata.
  void WriteGrid(const std::string& fileName, GridMatrix grid, bool ascii, bool doublePrecision, bool netcdf);
  void WriteStatisticsGrid(const std::string& fileName, GridMatrix grid, bool ascii, bool doublePrecision, bool netcdf);
  // Reads a stack of the model geometry into a new matrix (rank 0 keeps rows 1..nrows with
  // `keepWhole`, every other process its band) and returns its level count.
  int ReadStack(const std::string& fileName, StackMatrix& stack, bool keepWhole);
  // Whether the input file (default directory: the input directory) exists, as rank 0 sees
  // it; collective, so that every process takes the same branch.
  bool InputFilePresent(const std::string& fileName);
  // Writes the own cells of the band grid of entry `index` as one file from rank 0, in the
  // object's output format; collective.
  void WriteGatheredGrid(int index, GridMatrix grid, const std::string& fileName);
  void WriteStack(const std::string& fileName, StackMatrix stack, int levels, bool ascii, bool doublePrecision,
                  bool netcdf);
  // The object's netCDF writer and reader, made on first use.
  NetcdfWriterState& NetcdfWriter();
  NetcdfReaderCache& NetcdfReader();

  // --- run statistics -----------------------------------------------------------------------
  void ResetStatistics(double threshold);
  void AddToStatistics(double value, double weight);
  void GetStatistics(double& weight, double& minimum, double& maximum, double& sum, double& mean,
                     double& standardDeviation) const;

  // --- periodic output of registered grids and stacks ---------------------------------------
  // Once per step for each registered entry, after its values are final: accumulates the
  // entry's statistics and writes the grid and its statistics grids as its write code asks.
  // With `distributed` only the process's own cells take part and grids are gathered to
  // rank 0 before writing; `skipStatisticsOutput` keeps the minimum, maximum and period files
  // of this call unwritten. Collective: every process calls it for the same entries in order.
  void WritePeriodicGrid(int index, int distributed, bool skipStatisticsOutput);
  void WritePeriodicStack(int index);

  // --- other --------------------------------------------------------------------------------
  void WriteModuleLog(int unused, const std::string& text) const;
  void SetEndDate(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour);
  // Sets February in the month table to its length in `year`, so that month ends and days of
  // the year follow the date at hand (the time loop calls it with every step's year).
  void SetFebruaryOfYear(std::int64_t year) { daysPerMonth[2] = static_cast<int>(FebruaryLength(year)); }
  // 29 in leap years of the Gregorian calendar, else 28.
  static std::int64_t FebruaryLength(std::int64_t year) { return DaysInMonth(year, 2); }
  void SetLogInterval(int hours) { logInterval = hours; }
  int GetLogInterval() const { return logInterval; }
  double GetStepEndShift() const { return stepEndShift; }
  static double Interpolate(double x1, double y1, double x2, double y2, double x);
  void SetInitialized(int flag) { initialized = flag; }
  bool IsInitialized() const { return initialized != 0; }
  virtual void DeleteModule();

  // Shared context.
  double stepEndShiftMinutes = 0.0;
  double stepEndShift = 0.0;
  std::array<int, 14> daysPerMonth{0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 0};
  std::string lineBuffer;
  std::string controlFileName;
  std::ifstream controlFile;
  std::array<std::array<MPI_Request, 4>, 250> exchangeRequests;
  double statWeight = 0, statMin = 0, statMax = 0, statSum = 0, statSumSquares = 0, statThreshold = 0;
  int ncols = 0, nrows = 0;
  int firstRow = 0, lastRow = 0;
  double xllcorner = 0, yllcorner = 0, cellsize = 0, nodata = 0;
  GridMatrix relCellArea = nullptr;
  double rasterOriginX = 0, rasterOriginY = 0, rasterPixelSize = 0;
  GridMatrix rasterMask = nullptr;
  double lowClassExponent = 0.0767528404, lowClassFactor = 8.916787e-05;
  double highClassExponent = 0.0767528404, highClassFactor = 8.916787e-05;
  int lowClassLimit = 127;
  std::array<double, 12> gridHeader{};
  std::vector<RowExtent> rowExtents;
  std::int64_t currentHour = 0, currentDay = 0, currentMonth = 0, currentYear = 0;
  std::int64_t startHour = 0, startDay = 0, startMonth = 0, startYear = 0;
  std::int64_t endHour = 0, endDay = 0, endMonth = 0, endYear = 0;
  std::array<std::int64_t, 4> dateKeyWeights{93000, 7750, 250, 1};
  std::int64_t endDateKey = 0;
  bool asciiOutput = false, doubleOutput = false, netcdfOutput = false;
  const std::string* outputDirectory = nullptr;
  const std::string* inputDirectory = nullptr;
  GridTable* gridTable = nullptr;
  GridMatrix mpiRegions = nullptr, mpiHelper = nullptr;
  int mpiRank = 0, mpiSize = 1;
  std::vector<std::int64_t>* cellCountsPerProcess = nullptr;
  HaloStripList* haloSendList = nullptr;
  HaloStripList* haloReceiveList = nullptr;
  int hruMode = 0;
  HydrologicResponseUnitList* hruList = nullptr;
  int logInterval = 0;
  std::unique_ptr<NetcdfWriterState> netcdfWriter;
  std::unique_ptr<NetcdfReaderCache> netcdfReader;
  // Pause before each renewed attempt to open a grid file, and what makes it (a sleep of
  // that length when unset; tests put their own step here).
  int gridOpenRetryMilliseconds = 200;
  std::function<void(int retriesLeft)> gridOpenRetryWait;

 private:
  // Rows of the process's band, widened by one row at each end (within 1..nrows) with
  // `withHalo`; 1..nrows before the domain has been dealt out.
  void GridBandRows(bool withHalo, int& first, int& last) const;
  // True once the domain decomposition has dealt the cells out to several processes: grids
  // and stacks then go to their owners strip by strip, else whole rows go to every band.
  bool DomainIsDealtOut() const;
  // Rank 0 holds rows 1..nrows of `source`; every other process copies rows first..last of
  // it into `target` (rows it does not hold are skipped). All processes call it together.
  void ShareGridRowsFromRankZero(GridMatrix source, GridMatrix target, int first, int last);
  void ShareStackRowsFromRankZero(StackMatrix source, StackMatrix target, int levels, int first, int last);
  void WriteGridFile(const std::string& fileName, GridMatrix grid, bool ascii, bool doublePrecision, bool netcdf,
                     bool statisticsForm);
  void SetNetcdfGeoreferenceAndCoordinates();
  // Rank 0's text to every process.
  static void BroadcastFileName(std::string& name);
  template <typename T>
  int ReadNumber(T& target, const std::string& description);
  bool NextWord(std::string& word);
  void FreeAccumulators(GridTableEntry& entry);
  void SkipRestOfLine();
  // The next word when it begins as a number, checked as one whole word of its kind (see
  // ReadOptionalValue); false, with nothing read, when it does not.
  bool ReadOptionalWord(std::string& word, bool integer, const std::string& description);
  // `why` empty: nothing could be read ("not found"); else what is wrong with `word`.
  [[noreturn]] void ValueError(const std::string& word, const std::string& description, const std::string& why);
};

// Marks the reads of a code grid for as long as it lives (also when the read throws).
class CodeGridScope {
 public:
  CodeGridScope(modelobject& target, bool codeGrid) : object(target), before(target.codeGridRead) {
    target.codeGridRead = codeGrid;
  }
  ~CodeGridScope() { object.codeGridRead = before; }
  CodeGridScope(const CodeGridScope&) = delete;
  CodeGridScope& operator=(const CodeGridScope&) = delete;

 private:
  modelobject& object;
  bool before;
};

}  // namespace kalmo

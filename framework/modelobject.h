#pragma once
// Base of every model component: the shared run context (log, control file, grid geometry,
// row band, dates, grid table, output switches, MPI rank and halo lists), the positional
// control-file readers, the fatal-error reporters and small shared helpers.

#include <mpi.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"
#include "framework/halo_strip.h"
#include "framework/hydrologic_response_unit.h"
#include "framework/memory_handling.h"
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
  modelobject(DiagnosticsLog* log, const std::string& controlFileName, int unused, bool asciiOutput,
              bool doubleOutput, bool netcdfOutput, const std::string* inputDirectory,
              const std::string* outputDirectory, std::vector<std::int64_t>* cellCountsPerProcess,
              HaloStripList* haloSendList, HaloStripList* haloReceiveList, int hruMode,
              HydrologicResponseUnitList* hruList);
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
  // A word and an integer on one line (a file name and a code).
  int ReadTwoValues(std::string& first, int& second, const std::string& description);
  // Reads the next whole line (after the current position) into `line`; false at the end.
  bool ReadLine(std::string& line);

  [[noreturn]] void ControlFileError(const std::string& a, const std::string& b);
  [[noreturn]] void WriteError(const std::string& fileName, int code);
  [[noreturn]] void ReadError(const std::string& fileName, int code);

  // --- grid table ---------------------------------------------------------------------------
  void RegisterGrid(int index, const std::string& fileName, GridMatrix grid, StackMatrix stack, int levels,
                    const std::string& name, int writeCode, std::int64_t firstRow, std::int64_t lastRow);
  // Registers at the lowest free index and returns it (12 when the table is full).
  int RegisterGridAtFreeIndex(const std::string& fileName, GridMatrix grid, StackMatrix stack, int levels,
                              const std::string& name, int writeCode, std::int64_t firstRow,
                              std::int64_t lastRow);
  void ReleaseGrid(int index);
  int FindGrid(const std::string& name, bool acceptGridless = false) const;
  int RequireGrid(const std::string& name);
  int RequireOneOfThreeGrids(const std::string& a, const std::string& b, const std::string& c);
  int RequireOneOfFourGrids(const std::string& a, const std::string& b, const std::string& c,
                            const std::string& d);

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

  // --- run statistics -----------------------------------------------------------------------
  void ResetStatistics(double threshold);
  void AddToStatistics(double value, double weight);
  void GetStatistics(double& weight, double& minimum, double& maximum, double& sum, double& mean,
                     double& standardDeviation) const;

  // --- other --------------------------------------------------------------------------------
  void WriteModuleLog(int unused, const std::string& text) const;
  void SetEndDate(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour);
  void SetLogInterval(int hours) { logInterval = hours; }
  int GetLogInterval() const { return logInterval; }
  double GetStepEndShift() const { return stepEndShift; }
  static double Interpolate(double x1, double y1, double x2, double y2, double x);
  void SetInitialized(int flag) { initialized = flag; }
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

 private:
  template <typename T>
  int ReadNumber(T& target, const std::string& description);
  bool NextWord(std::string& word);
  void FreeAccumulators(GridTableEntry& entry);
  void SkipRestOfLine();
  [[noreturn]] void ValueError(const std::string& word, const std::string& description);
};

}  // namespace kalmo

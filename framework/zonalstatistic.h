#pragma once
// One quantity of the model as a table over time: one row per output interval, one column
// per zone (the zone's mean) and a last column with the average over all zones. Cells are
// summed per process into the creator's ZoneRecords, reduced to rank 0 once per step, and
// rank 0 buffers the rows (2 MiB) and appends them to the table file.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/memory_handling.h"
#include "framework/statistics_registry.h"
#include "framework/zone_record.h"

namespace kalmo {

class DiagnosticsLog;

class zonalstatistic {
 public:
  static constexpr unsigned long kBufferBytes = 2097152;

  // code = kind * 1000 + steps per row; a code below 1001 switches the statistic off.
  // `fileName` is the creator's buffer: a relative name gets `directory` put in front of it
  // and is written back. `selectedCodes` is 1-based ([1..selectedCount]), used by kinds 5 and 6.
  // `failed` becomes 1 when construction fails (the reason is logged), else 0.
  zonalstatistic(int& failed, DiagnosticsLog* log, GridMatrix fractionGrid, int fractionRows, int fractionCols,
                 ZoneRecord* zones, int zoneCount, int code, int precision, std::string& fileName,
                 const std::string* directory, int selectedCount, const int* selectedCodes);
  virtual ~zonalstatistic();
  zonalstatistic(const zonalstatistic&) = delete;
  zonalstatistic& operator=(const zonalstatistic&) = delete;

  // Opens the table file with the fopen mode; "FATAL: error opening" and code 15 on failure.
  virtual void Open(const char* mode);
  // Closes it; a write or close error gives "FATAL: cannot close" and code 16.
  virtual void Close();
  // Appends the buffered rows to the table file.
  virtual void Flush();
  // Adds one cell to its zone's record; called per cell, hence not virtual.
  void AddValue(int row, int col, int zone, double value, double weight);
  virtual void ResetStep();
  // With reduce > 0 collective over all processes: the records are summed onto rank 0, which
  // forms the row. Every other process returns with its records unchanged.
  virtual void CompleteStep(long year, long month, long day, long hour, int reduce);
  // Rank 0 writes the table's three header lines (a new file) and enters the statistic in the
  // first free registry entry. Returns that entry's index; -1 when the statistic is off, the
  // process is not rank 0 or no entry is free.
  virtual int WriteHeader(const std::string& title, const std::string& module, StatisticsRegistryEntry* registry,
                          int registrySize);
  // Writes what is still buffered (after a valid construction), then releases the buffers
  // and empties its registry entries; the statistic is off afterwards. Call it while the
  // registry still exists: destruction alone leaves the entries pointing at freed arrays.
  virtual void Free();

  // Another thread of rank 0, on the failure of another process while this one waits for it
  // in a collective operation: every live table's buffered rows to its file, quietly. The
  // tables' row work holds the same lock, so no row is written half made.
  static void FlushLiveTables() noexcept;

  int Kind() const { return kind; }
  int StepsPerRow() const { return stepsPerRow; }
  bool IsValid() const { return valid == 1; }
  const std::string& FileName() const { return fileName; }
  const std::string& Title() const { return title; }
  long ValueCount() const { return valueCount; }
  const double* LatestValues() const { return latestValues.data(); }
  unsigned long RowCapacity() const { return rowCapacity; }
  unsigned long BufferedRows() const { return bufferedRows; }
  long DroppedCells() const { return droppedCells; }
  // The records and their rounding residues (three per record), for an owner that forms a
  // record's value itself.
  ZoneRecord* Zones() { return zones; }
  double* Residues() { return residues.data(); }

 protected:
  // Held while rows are made, written or released on rank 0 (recursive: a full buffer flushes
  // inside the making of a row).
  static std::recursive_mutex& RowMutex();
  struct RowDate {
    long year = 0, month = 0, day = 0, hour = 0;
    long count = 0;  // values in the row
  };

  // Columns of zone values: 0 for kinds 1 and 3, zoneCount for 2 and 4, selectedCount for 5 and 6.
  int ColumnCount() const;
  // Zone index of column j (1-based).
  int ColumnZone(int j) const;
  bool IsMeanKind() const { return kind == 1 || kind == 2 || kind == 5; }
  // Starts a buffered row with the date; returns its values (index 1..valueStride - 1).
  double* BeginRow(long year, long month, long day, long hour);
  void EndRow(long count);
  // Adds the earlier steps of the current row back to records first..last.
  void AddBackSavedSteps(int first, int last);
  void SaveStep(int first, int last);
  void ClearSavedSteps();
  // Writes a new file under a temporary name, renamed to the table's name when complete.
  void WriteNewFile(const std::function<void()>& body);
  void WriteRow(const RowDate& date, const double* values);
  void TakeRegistryEntry(StatisticsRegistryEntry& entry, const long (&date)[4], long count, double* latest,
                         double* exchange, double* fractions, const char* text, std::uint64_t* codes);
  void LeaveRegistry();
  void ReleaseBuffers();

  int valid = 0;
  DiagnosticsLog* log = nullptr;
  ZoneRecord* zones = nullptr;
  std::vector<RowDate> rowDates;  // buffered rows, allocated at the first row
  std::vector<double> rowData;    // their values, valueStride per row
  long valueStride = 0;
  long year = 0, month = 0, day = 0, hour = 0;
  long valueCount = 0;
  std::vector<double> latestValues;
  std::vector<double> exchangeSums;
  std::vector<double> areaFractions;
  std::string title;
  std::vector<std::uint64_t> zoneCodes;
  unsigned long rowCapacity = 0, bufferedRows = 0, rowValues = 0;
  GridMatrix fractionGrid = nullptr;
  int fractionRows = 0, fractionCols = 0;
  double fractionNodata = -9999.0;
  int zoneCount = 0;
  int precision = 0;
  int kind = -1;
  int stepsPerRow = 0;
  int selectedCount = 0;
  std::vector<int> selectedCodes;  // 1-based
  std::string fileName;
  std::string directory;
  std::FILE* file = nullptr;
  int stepsInRow = 0;
  std::vector<double> savedWeightCount, savedValueSum, savedWeightSum;
  std::vector<int> selectedZone;  // 1-based
  std::vector<double> residues;   // rounding residues of n, sx and RelCellSum per record
  long droppedCells = 0;          // AddValue calls with a zone index outside 0..zoneCount
  long reportedDrops = 0;         // of those, already reported in the log
  int rank = 0;
  // Registry entries taken, with the values array each was given (to leave only our own).
  std::vector<std::pair<StatisticsRegistryEntry*, const double*>> registeredEntries;
};

inline void zonalstatistic::AddValue(int row, int col, int zone, double value, double weight) {
  if (kind <= 0) return;
  if (zone < 0 || zone > zoneCount) {
    ++droppedCells;
    return;
  }
  ZoneRecord& z = zones[zone];
  double* r = &residues[3 * static_cast<std::size_t>(zone)];
  AddCompensated(z.n, r[0], weight);
  if (fractionGrid && row >= 1 && row <= fractionRows && col >= 1 && col <= fractionCols && fractionGrid[row] &&
      fractionGrid[row][col] > fractionNodata) {
    const double f = fractionGrid[row][col];
    AddCompensated(z.RelCellSum, r[2], weight * f);
    AddCompensated(z.sx, r[1], value * f * weight);
  } else {
    AddCompensated(z.RelCellSum, r[2], weight);
    AddCompensated(z.sx, r[1], value * weight);
  }
}

// Whole-number zone code as the registry keeps it (negative codes wrap, NaN gives 0).
std::uint64_t ZoneCodeAsUnsigned(double code);

}  // namespace kalmo

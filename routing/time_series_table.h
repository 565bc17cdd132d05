#pragma once
// Forward reader of a dated text table (year, month, day, hour and a fixed number of values
// per row) for observed discharge, inflow and abstraction series. Only one block of rows is
// held in memory; the file is open only while a block is read.
//
// Lines before the first line beginning with a digit are header lines. The first data row
// fixes the column count: the numbers after its four date fields up to the line end or the
// first word that is not a number (the rest of a line after such a word is a comment). Every
// further row must hold exactly that many values on its own line; blank lines are skipped
// and white space after the last row ends the data normally.

#include <cstdint>
#include <string>
#include <vector>

#include "routing/time_series_record.h"

namespace kalmo {

class DiagnosticsLog;

class TimeSeriesTable {
 public:
  enum : int {
    kNotOpened = 0,
    kBlockFull = 1,  // a full block was read; more rows follow
    kLastBlock = 2,  // the block ends with the data
    kCannotOpen = 3,
    kPastEnd = 4,    // advanced past the last row
    kBadFormat = 5,  // no data row, or a row that cannot be read
  };
  // Code thrown when the position of the first data row cannot be taken.
  static constexpr int kNoPositionCode = 202;
  // Code of the FATAL entry on a malformed row when a log is attached.
  static constexpr int kBadRowCode = 203;
  static constexpr double kMissingValue = -9999.0;

  TimeSeriesTable() = default;
  // Opens at once; the caller reads Status.
  TimeSeriesTable(const std::string& fileName, std::uint64_t capacityBytes, DiagnosticsLog* log = nullptr);
  TimeSeriesTable(const TimeSeriesTable&) = delete;
  TimeSeriesTable& operator=(const TimeSeriesTable&) = delete;

  // Returns the number of header lines skipped, the status (3 or 5) on failure, and 0 without
  // doing anything when the table was opened before. With a log, a malformed row (here or at
  // any later block) is a FATAL entry naming the file and the line, thrown as kBadRowCode.
  int Open(const std::string& fileName, std::uint64_t capacityBytes, DiagnosticsLog* log = nullptr);
  void ReadBlock();
  void NextRecord();
  void ReadNextBlock();
  void SetRecordIndex(std::int64_t index);
  void MoveRecordIndex(std::int64_t step);
  // Date of the current row; all 0 when there is no current row.
  void GetDate(int& year, int& month, int& day, int& hour) const;
  // Value of column `column` (0-based) of the current row; kMissingValue outside 0..ColumnCount-1
  // or without a current row.
  double GetValue(int column) const;
  // Line of the file the current row begins on; 0 without a current row.
  std::int64_t GetLine() const { return HasCurrentRow() ? Records[static_cast<std::size_t>(CurrentIndex)].Line : 0; }
  void ReleaseBuffers();

  // Rows per block for a capacity and column count (at least one row).
  static std::int64_t RowsPerBlock(std::uint64_t capacityBytes, std::int64_t columnCount);

  std::string FileName;
  std::vector<TimeSeriesRecord> Records;
  std::uint64_t CapacityBytes = 0;
  std::int64_t CurrentIndex = -1;
  std::int64_t RecordCount = 0;
  std::int64_t ColumnCount = 0;
  std::int64_t FileEnd = 0;
  std::int64_t NextPosition = 0;
  int Status = kNotOpened;
  // Line of the file at NextPosition, and the line of the row that could not be read.
  std::int64_t NextLine = 0;
  std::int64_t BadLine = 0;
  std::string BadReason;

 private:
  bool HasCurrentRow() const { return CurrentIndex >= 0 && CurrentIndex < RecordCount; }
  void MarkBadRow(std::int64_t line, const std::string& reason);

  std::int64_t rowsPerBlock = 0;
  DiagnosticsLog* log = nullptr;
};

}  // namespace kalmo

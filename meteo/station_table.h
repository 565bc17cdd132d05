#pragma once
// One station file of a meteorological input: its header (altitude, x and y per station),
// the values of the current record, and a block of buffered records read ahead. The file
// is opened for each block at a saved byte offset and closed again, so that many inputs do
// not hold many open files.
//
// Record lines: year, month, day, hour, the additional columns, one value per station.
// Years below 100 count from 1900; a record of year, month and day 0 ends the data. A
// value outside [-N, N] (N the section's nodata value) is stored as the missing marker
// -N - 1.

#include <cstdint>
#include <string>
#include <vector>

#include "meteo/record_date.h"
#include "meteo/record_file_reader.h"

namespace kalmo {

class DiagnosticsLog;

struct StationRecord {
  RecordDate date;
  std::vector<double> values;  // [1..n]
  std::int64_t line = 0;       // of the file, for messages
};

class StationTable {
 public:
  // Records per block: 2 MiB divided by the size of one record with its values, at least 1.
  static int BlockCapacity(int stationCount);

  StationTable(DiagnosticsLog& log, std::string fileName, int additionalColumns, double nodataValue);

  // Header lines 2 to 4; sizes the station arrays, the current values all missing.
  void ReadHeader(const std::string& variable);
  // Positions the file at the record of `start` and makes it the current record.
  // Not found: FATAL entry and code 51.
  void FindStartDate(const RecordDate& start, const std::string& variable);
  // The block of records; once, after the start search.
  void AllocateBlock();
  // Reads the next block from the read position.
  void RefillBuffer();
  // Advances to the next record. False, and the current record kept, when the data end:
  // the current record is of `endKey` or later, or the file has no further record.
  bool NextRecord(std::int64_t endKey);
  // Whether NextRecord(endKey) would advance; reads the next block when this one is used up.
  bool HasNextRecord(std::int64_t endKey);
  // Back to the start record: the next NextRecord delivers it again.
  void Rewind(const RecordDate& start);

  int Capacity() const { return capacity; }
  int BufferedRecords() const { return filled; }
  int NextIndex() const { return nextIndex; }
  std::int64_t ReadPosition() const { return readPosition; }
  std::int64_t StartPosition() const { return startPosition; }
  double MissingMarker() const { return missing; }
  // The number of fields of a record line and what they are, for messages.
  std::size_t RecordWidth() const;

  // The station table that the kernels read; the precipitation correction changes the
  // current values in place.
  std::string fileName;
  int additionalColumns = 0;
  int stationCount = 0;
  std::vector<double> altitude, x, y;      // [1..n]
  std::vector<double> values;              // current record [1..n]
  std::vector<double> polarRadius;         // [1..n], set up with the anisotropy
  std::vector<double> rotatedX, rotatedY;  // [1..n]; the plain coordinates until rotated
  RecordDate date;                         // of the current record
  std::int64_t dateLine = 0;               // line of the current record in the file
  std::int16_t uniform = 0;                // all valid values equal, or none valid

 private:
  // Values of a record line into `target` [1..n]; out-of-range values become missing.
  void ParseValues(RecordFileReader& reader, const RecordFileReader::Fields& fields, std::vector<double>& target);
  RecordFileReader Reader() const;
  std::string Layout() const;

  DiagnosticsLog* log;
  double nodata;
  double missing;
  std::int64_t readPosition = 0, readLine = 0;
  std::int64_t startPosition = 0, startLine = 0;
  std::vector<StationRecord> block;  // [1..capacity]
  int capacity = 0;
  int filled = 0;
  int nextIndex = 1;
  bool fileEnded = false;
  std::int64_t lastKey = 0;  // of the last record read from the file
};

}  // namespace kalmo

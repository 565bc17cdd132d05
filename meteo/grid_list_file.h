#pragma once
// The list of ready grids of an input of method 9: the header of a station file with one
// value column (cell size, xllcorner and yllcorner of the listed raster images), then one
// line per date with year, month, day, hour, the additional columns and a grid file name
// ("-9999" keeps the last grid). The file stays open from the first per-step read to the
// end of the data.

#include <cstdint>
#include <optional>
#include <string>

#include "meteo/record_date.h"
#include "meteo/record_file_reader.h"

namespace kalmo {

class DiagnosticsLog;

class GridListFile {
 public:
  GridListFile(DiagnosticsLog& log, std::string fileName, int additionalColumns);

  // Header lines 2 to 4 (one value each is used).
  void ReadHeader(const std::string& variable);
  // Positions the list at the record of `start` and takes its grid name. Not found:
  // FATAL entry and code 51.
  void FindStartDate(const RecordDate& start, const std::string& variable);
  // Advances to the next record; false, with the list closed and the current record kept,
  // when the current record is of `endKey` or later or the list has no further record.
  bool NextGridName(std::int64_t endKey);
  // Whether NextGridName(endKey) would advance; the record after the current one is read
  // ahead and kept for it.
  bool HasNextGridName(std::int64_t endKey);
  // Back to the start record (the list is closed; the next read opens it there).
  void Rewind(const RecordDate& start);

  bool IsOpen() const { return reader.IsOpen(); }
  std::int64_t StartPosition() const { return startPosition; }
  double CellSize() const { return cellSize; }
  double OriginX() const { return originX; }
  double OriginY() const { return originY; }
  int StationCount() const { return stationCount; }
  // Line of the current record in the list, for messages.
  std::int64_t RecordLine() const { return readLine; }

  std::string fileName;
  int additionalColumns = 0;
  RecordDate date;          // of the current record
  std::string currentName;  // grid file of the current record

 private:
  // The date and grid name of a record line; false at the record that closes the data.
  void CheckLayout(const RecordFileReader::Fields& fields);
  bool ParseRecord(const RecordFileReader::Fields& fields, RecordDate& d, std::int64_t& previousKey);
  // Reads the record after the current one into `ahead`; false, with the list closed, when
  // there is none.
  bool ReadAhead();

  DiagnosticsLog* log;
  RecordFileReader reader;
  int stationCount = 0;
  double cellSize = 0, originX = 0, originY = 0;
  std::int64_t readPosition = 0, readLine = 0;
  std::int64_t startPosition = 0, startLine = 0;
  std::int64_t lastKey = 0;
  std::string line;
  RecordFileReader::Fields fields;
  struct AheadRecord {
    RecordDate date;
    std::string name;
  };
  std::optional<AheadRecord> ahead;
};

}  // namespace kalmo

#pragma once
// The regression file of a meteorological input: one set of regression parameters per
// date. Text files begin with a heading line whose letters 1, 2, 4 and 5 are j, r, m and
// o, followed by lines of year, month, day, hour and the 11 parameters; every other file
// is binary, records of four little-endian 64-bit integers and eleven 64-bit doubles.
// Years of 999 or less count from 1900; a record of year, month and day 0 ends the data.
// Records are read in blocks of 16384, the file opened for each block at a saved offset.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "meteo/record_date.h"
#include "meteo/regression_parameters.h"

namespace kalmo {

class DiagnosticsLog;

struct RegressionRecord {
  RecordDate date;
  RegressionParameters parameters;
};

class RegressionFile {
 public:
  enum class Kind { kText, kBinary };
  static constexpr int kBlockCapacity = 16384;
  static constexpr std::int64_t kBinaryRecordBytes = 120;

  RegressionFile(DiagnosticsLog& log, std::string fileName, double nodataValue);

  // Recognises the kind, positions the file at the record of `start` and makes it current.
  // Not found: FATAL entry and code 51.
  void FindStartDate(const RecordDate& start, const std::string& variable);
  void AllocateBlock();
  void RefillBuffer();
  // Advances to the next record; false, with the current record kept, when the data end:
  // with `endKey` given, the current record is of that date or later; or the file has no
  // further record.
  bool NextRecord(std::optional<std::int64_t> endKey);
  // Whether NextRecord(endKey) would advance; reads the next block when this one is used up.
  bool HasNextRecord(std::optional<std::int64_t> endKey);
  // Back to the start record: the next NextRecord delivers it again.
  void Rewind(const RecordDate& start);

  Kind FileKind() const { return kind; }
  int BufferedRecords() const { return filled; }
  std::int64_t ReadPosition() const { return readPosition; }
  std::int64_t StartPosition() const { return startPosition; }

  std::string fileName;
  RecordDate date;                  // of the current record
  RegressionParameters parameters;  // of the current record

 private:
  // A source of records from the read position, text or binary.
  class Cursor;

  DiagnosticsLog* log;
  double missing;
  Kind kind = Kind::kBinary;
  std::int64_t readPosition = 0, readLine = 0;
  std::int64_t startPosition = 0, startLine = 0;
  std::vector<RegressionRecord> block;  // [1..kBlockCapacity]
  int filled = 0;
  int nextIndex = 1;
  bool fileEnded = false;
  std::int64_t lastKey = 0;
};

}  // namespace kalmo

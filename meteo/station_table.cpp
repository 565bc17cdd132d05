/*
 * Steps through the dated records of a station file, with one record current and a block of later
 * ones buffered. ReadHeader sizes the arrays, FindStartDate then makes the first record current
 * and saves where the next one begins, and AllocateBlock follows. From there NextRecord copies
 * buffered records into the current values and refills the block once it is used up. A byte offset
 * and a line number, saved as a pair, carry the reading place from one opening of the file to the
 * next.
 */
#include "meteo/station_table.h"

#include <algorithm>
#include <limits>

#include "framework/diagnostics_log.h"
#include "meteo/station_header.h"

namespace kalmo {

namespace {

constexpr std::int64_t kBlockBytes = 2097152;
// The smallest 64-bit number stands below any real date key, so the first record has no
// predecessor to conflict with.
constexpr std::int64_t kNoRecordYet = std::numeric_limits<std::int64_t>::min();

}  // namespace

int StationTable::BlockCapacity(int stationCount) {
  // One 8-byte number per station plus the unused element 0, and 32 bytes for the rest: 99
  // stations make 832 bytes and so 2520 records per block.
  const std::int64_t recordBytes = (static_cast<std::int64_t>(stationCount) + 1) * 8 + 32;
  return static_cast<int>(std::max<std::int64_t>(1, kBlockBytes / recordBytes));
}

// The missing marker lies one below the valid range: a nodata value of 9999 accepts -9999 to 9999
// and gives the marker -10000.
StationTable::StationTable(DiagnosticsLog& logIn, std::string fileNameIn, int additionalColumnsIn, double nodataValue)
    : fileName(std::move(fileNameIn)),
      additionalColumns(additionalColumnsIn),
      log(&logIn),
      nodata(nodataValue),
      missing(-nodataValue - 1.0) {}

RecordFileReader StationTable::Reader() const { return RecordFileReader(*log, "station file", fileName); }

std::size_t StationTable::RecordWidth() const {
  return 4 + static_cast<std::size_t>(additionalColumns) + static_cast<std::size_t>(stationCount);
}

std::string StationTable::Layout() const {
  return "4 date columns, " + std::to_string(additionalColumns) + " additional columns and " +
         std::to_string(stationCount) + " station values";
}

void StationTable::ReadHeader(const std::string& variable) {
  StationHeader header = StationHeader::Read(*log, fileName, additionalColumns, variable);
  stationCount = header.stationCount;
  altitude = std::move(header.altitude);
  x = std::move(header.x);
  y = std::move(header.y);
  values.assign(static_cast<std::size_t>(stationCount) + 1, missing);
  polarRadius.assign(static_cast<std::size_t>(stationCount) + 1, 0.0);
  rotatedX = x;
  rotatedY = y;
}

namespace {

// Exactly two characters in either case, so "nan" does not match and goes on to ParseValue.
bool IsNotAvailable(std::string_view token) {
  return token.size() == 2 && (token[0] == 'N' || token[0] == 'n') && (token[1] == 'A' || token[1] == 'a');
}

}  // namespace

void StationTable::ParseValues(RecordFileReader& reader, const RecordFileReader::Fields& fields,
                               std::vector<double>& target) {
  reader.ExpectFieldCount(fields, RecordWidth(), Layout());
  const std::size_t first = 4 + static_cast<std::size_t>(additionalColumns);
  for (int i = 1; i <= stationCount; ++i) {
    // Counted from one, hence the -1 when indexing fields directly: with 1 additional column,
    // station 1 is column 6 and fields[5].
    const std::size_t column = first + static_cast<std::size_t>(i);
    // "NA" marks a missing value as "nan" does (which reads as a number outside every range).
    if (IsNotAvailable(fields[column - 1])) {
      target[static_cast<std::size_t>(i)] = missing;
      continue;
    }
    const double v = reader.ParseValue(fields, column);
    // Both bounds are inclusive. NaN fails both comparisons and so becomes missing too.
    target[static_cast<std::size_t>(i)] = (v >= -nodata && v <= nodata) ? v : missing;
  }
}

void StationTable::FindStartDate(const RecordDate& start, const std::string& variable) {
  *log << "looking for starting date " << start.day << "." << start.month << "." << start.year << " for " << variable
       << " in " << fileName << "[end-entry]";
  RecordFileReader reader = Reader();
  if (!reader.Open(0, 0)) Fatal(*log, kMeteoFileErrorCode, "\nerror opening file ", fileName);
  std::string line;
  // Lines 1 to 4 are the header, line 5 is free.
  for (int i = 0; i < 5 && reader.NextLine(line);) ++i;
  std::fill(values.begin(), values.end(), missing);

  RecordFileReader::Fields fields;
  bool marksWritten = false;
  std::int64_t previous = kNoRecordYet;
  while (reader.NextRecordLine(line, fields)) {
    RecordDate d = reader.ParseDate(fields);
    // The end marker has to be recognised before the century is added, because its year 0 would
    // otherwise become 1900.
    if (d.IsEndMarker()) break;
    d.AddCenturyBelow(100);
    reader.CheckDate(d, previous);
    // Dates rise strictly, so a later record means the start date is not in the file.
    if (d.Key() > start.Key()) break;
    // Progress dots for long searches: one for each record at hour 0, or above 23, on the first of
    // a month.
    if ((d.hour == 0 || d.hour > 23) && d.day == 1) {
      *log << ".";
      marksWritten = true;
    }
    if (d == start) {
      ParseValues(reader, fields, values);
      uniform = 0;
      date = d;
      dateLine = reader.LineNumber();
      startPosition = reader.LineStart();
      startLine = reader.LineNumber() - 1;
      readPosition = reader.Offset();
      readLine = reader.LineNumber();
      // Lets the first refill check that its first record is later than the start record.
      lastKey = d.Key();
      reader.Close();
      if (marksWritten) *log << "[end-entry]";
      return;
    }
  }
  reader.Close();
  if (marksWritten) *log << "[end-entry]";
  Fatal(*log, 51, "\nfile ", fileName, " dosnt contain date ", start.day, ".", start.month, ".", start.year, ", hour ",
        start.hour, "(feof)!");
}

void StationTable::AllocateBlock() {
  capacity = BlockCapacity(stationCount);
  // Needs the station count from ReadHeader. Slot 0 stays without values, as records are numbered
  // from 1.
  block.assign(static_cast<std::size_t>(capacity) + 1, StationRecord{});
  for (int r = 1; r <= capacity; ++r) {
    block[static_cast<std::size_t>(r)].values.assign(static_cast<std::size_t>(stationCount) + 1, missing);
  }
  filled = 0;
  nextIndex = 1;
  fileEnded = false;
}

void StationTable::RefillBuffer() {
  RecordFileReader reader = Reader();
  if (!reader.Open(readPosition, readLine)) Fatal(*log, kMeteoFileErrorCode, "\nerror opening file ", fileName);
  std::string line;
  RecordFileReader::Fields fields;
  filled = 0;
  while (filled < capacity) {
    if (!reader.NextRecordLine(line, fields)) {
      // Records already placed in the block are still delivered; the flag just prevents another
      // refill.
      fileEnded = true;
      break;
    }
    RecordDate d = reader.ParseDate(fields);
    if (d.IsEndMarker()) {
      fileEnded = true;
      break;
    }
    d.AddCenturyBelow(100);
    // lastKey outlives the block, so the date order is also checked across block boundaries.
    reader.CheckDate(d, lastKey);
    StationRecord& record = block[static_cast<std::size_t>(filled) + 1];
    ParseValues(reader, fields, record.values);
    record.date = d;
    record.line = reader.LineNumber();
    ++filled;
  }
  readPosition = reader.Offset();
  readLine = reader.LineNumber();
  reader.Close();
  nextIndex = 1;
}

// A refill here leaves the current record intact, since its values are a copy outside the block.
// NextRecord then finds the block filled and does not read again.
bool StationTable::HasNextRecord(std::int64_t endKey) {
  if (date.Key() >= endKey) return false;
  if (nextIndex > filled) {
    if (fileEnded) return false;
    RefillBuffer();
  }
  return nextIndex <= filled;
}

bool StationTable::NextRecord(std::int64_t endKey) {
  if (date.Key() >= endKey) return false;
  if (nextIndex > filled) {
    if (fileEnded) return false;
    RefillBuffer();
    // The data can end exactly at a block boundary; the refill then finds nothing, and the current
    // record must stay as it is.
    if (filled == 0) return false;
  }
  const StationRecord& record = block[static_cast<std::size_t>(nextIndex)];
  date = record.date;
  dateLine = record.line;
  std::copy(record.values.begin(), record.values.end(), values.begin());
  // Both start at the same marker, so a record without valid values ends up uniform as well.
  double lowest = missing, highest = missing;
  bool any = false;
  for (int i = 1; i <= stationCount; ++i) {
    const double v = values[static_cast<std::size_t>(i)];
    // Missing stations do not count: 3, missing, 3 is uniform.
    if (v < -nodata) continue;
    if (!any) {
      lowest = highest = v;
      any = true;
    } else {
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
    }
  }
  uniform = lowest == highest ? 1 : 0;
  ++nextIndex;
  return true;
}

// Requires an earlier FindStartDate. The current values stay untouched until NextRecord reads the
// start record again.
void StationTable::Rewind(const RecordDate& start) {
  readPosition = startPosition;
  readLine = startLine;
  filled = 0;
  nextIndex = 1;
  fileEnded = false;
  // The start record is not later than the last one read, so the order check must begin anew.
  lastKey = kNoRecordYet;
  date = start;
  dateLine = startLine + 1;
}

}  // namespace kalmo

/*
 * Steps through a dated list of grid names with one record of look-ahead. FindStartDate must come
 * first: it stores the file positions at and after the start record and closes the reader.
 * ReadAhead reopens it at the stored position and fills `ahead`, which NextGridName moves into
 * `date` and `currentName`. lastKey carries the date check from one record to the next.
 */
#include "meteo/grid_list_file.h"

#include <limits>

#include "framework/diagnostics_log.h"
#include "meteo/station_header.h"

namespace kalmo {

// fileName is declared before reader and so is copied before the parameter is moved from; swapping
// the two members would break this.
GridListFile::GridListFile(DiagnosticsLog& logIn, std::string fileNameIn, int additionalColumnsIn)
    : fileName(fileNameIn),
      additionalColumns(additionalColumnsIn),
      log(&logIn),
      reader(logIn, "grid list file", std::move(fileNameIn)) {}

void GridListFile::ReadHeader(const std::string& variable) {
  const StationHeader header = StationHeader::Read(*log, fileName, additionalColumns, variable);
  stationCount = header.stationCount;
  // The altitude entry of the first column carries the cell size here.
  cellSize = header.altitude[1];
  originX = header.x[1];
  originY = header.y[1];
}

void GridListFile::CheckLayout(const RecordFileReader::Fields& f) {
  reader.ExpectFieldCount(
      f, 5 + static_cast<std::size_t>(additionalColumns),
      "4 date columns, " + std::to_string(additionalColumns) + " additional columns and one grid file name");
}

bool GridListFile::ParseRecord(const RecordFileReader::Fields& f, RecordDate& d, std::int64_t& previousKey) {
  d = reader.ParseDate(f);
  // Tested before the layout, so the closing record needs no additional columns or grid name.
  if (d.IsEndMarker()) return false;
  CheckLayout(f);
  d.AddCenturyBelow(100);
  reader.CheckDate(d, previousKey);
  return true;
}

void GridListFile::FindStartDate(const RecordDate& start, const std::string& variable) {
  ahead.reset();
  *log << "looking for starting date " << start.day << "." << start.month << "." << start.year << " for " << variable
       << " in " << fileName << "[end-entry]";
  if (!reader.Open(0, 0)) Fatal(*log, kMeteoFileErrorCode, "\nerror opening file ", fileName);
  for (int i = 0; i < 5 && reader.NextLine(line);) ++i;
  std::int64_t previous = std::numeric_limits<std::int64_t>::min();
  bool found = false;
  bool marksWritten = false;
  RecordDate d;
  while (!found && reader.NextRecordLine(line, fields)) {
    d = reader.ParseDate(fields);
    if (d.IsEndMarker()) break;
    d.AddCenturyBelow(100);
    // The layout is checked only for the start record; lines before it are passed over.
    reader.CheckDate(d, previous);
    if ((d.hour == 0 || d.hour > 23) && d.day == 1) {
      *log << ".";
      marksWritten = true;
    }
    if (d == start) found = true;
    // A later date ends the search at once, so a start date absent from the list does not cost a
    // read to its end.
    if (d.Key() > start.Key()) break;
  }
  if (marksWritten) *log << "[end-entry]";
  if (!found) {
    reader.Close();
    Fatal(*log, 51, "\nfile ", fileName, " dosnt contain date ", start.day, ".", start.month, ".", start.year,
          ", hour ", start.hour, "(feof)!");
  }
  CheckLayout(fields);
  date = d;
  currentName = std::string(fields.back());
  startPosition = reader.LineStart();
  // One less than the record's own line, because reading the record again after Rewind counts it
  // once more.
  startLine = reader.LineNumber() - 1;
  readPosition = reader.Offset();
  readLine = reader.LineNumber();
  lastKey = d.Key();
  reader.Close();
}

bool GridListFile::ReadAhead() {
  // Reopens after FindStartDate, Rewind or the end of the data. The stored position moves only
  // after a successful read, so a call made after the end meets the same end again.
  if (!reader.IsOpen() && !reader.Open(readPosition, readLine)) {
    Fatal(*log, kMeteoFileErrorCode, "\nerror opening file ", fileName);
  }
  RecordDate d;
  if (!reader.NextRecordLine(line, fields) || !ParseRecord(fields, d, lastKey)) {
    reader.Close();
    return false;
  }
  ahead = AheadRecord{d, std::string(fields.back())};
  readPosition = reader.Offset();
  readLine = reader.LineNumber();
  return true;
}

bool GridListFile::HasNextGridName(std::int64_t endKey) {
  if (date.Key() >= endKey) return false;
  return ahead.has_value() || ReadAhead();
}

bool GridListFile::NextGridName(std::int64_t endKey) {
  // The limit is tested against the current record, not the next one. With keys 10 and 20 and
  // endKey 15, the first call advances to 20 and the second returns false. A record already in
  // `ahead` stays there for a later call with a larger endKey.
  if (date.Key() >= endKey) {
    reader.Close();
    return false;
  }
  if (!ahead && !ReadAhead()) return false;
  date = ahead->date;
  currentName = std::move(ahead->name);
  ahead.reset();
  return true;
}

void GridListFile::Rewind(const RecordDate& start) {
  reader.Close();
  ahead.reset();
  // This is the start record itself, so the next advance reads it again; until then currentName
  // keeps its last value. lastKey has to drop as well, since the dates begin anew.
  readPosition = startPosition;
  readLine = startLine;
  lastKey = std::numeric_limits<std::int64_t>::min();
  date = start;
}

}  // namespace kalmo

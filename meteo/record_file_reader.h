#pragma once
// Line-by-line reading of the text files of the meteorological inputs (station, grid-list
// and text regression files) from a saved byte offset, with checked conversion of every
// token. Any malformed line ends the run with a FATAL entry naming the file, the line and
// the column, so that no record is ever read shifted or half converted.

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "meteo/record_date.h"

namespace kalmo {

class DiagnosticsLog;

// Code of every entry about a meteorological input file that cannot be read as laid out.
inline constexpr int kMeteoFileErrorCode = 49;

// A directory opens like an empty file on some systems: FATAL entry (code 49) saying what
// it is, instead of a misleading "empty file" further on.
void RefuseDirectory(DiagnosticsLog& log, const std::string& kind, const std::string& fileName);

class RecordFileReader {
 public:
  using Fields = std::vector<std::string_view>;

  // `kind` names the file in messages ("station file", "grid list file", "regression file").
  RecordFileReader(DiagnosticsLog& log, std::string kind, std::string fileName);

  // Opens the file at byte `offset`, the start of line `linesBefore` + 1; false when it
  // cannot be opened. A directory of that name is fatal (RefuseDirectory).
  bool Open(std::int64_t offset, std::int64_t linesBefore);
  bool IsOpen() const { return file.is_open(); }
  void Close();

  // The next line, without its line end and a carriage return before it; false at the end.
  bool NextLine(std::string& line);
  // The next line holding at least one token, split into `fields` (views into `line`).
  bool NextRecordLine(std::string& line, Fields& fields);

  std::int64_t LineNumber() const { return lineNumber; }  // of the line last read
  std::int64_t LineStart() const { return lineStart; }    // byte offset of that line
  std::int64_t Offset() const { return offset; }          // byte offset after it

  // Year, month, day and hour from the first four fields, as written (no century added).
  RecordDate ParseDate(const Fields& fields);
  // The field of the 1-based `column` as a floating-point number.
  double ParseValue(const Fields& fields, std::size_t column);
  // The record must hold exactly `expected` fields; `layout` says what they are.
  void ExpectFieldCount(const Fields& fields, std::size_t expected, const std::string& layout);
  // Month, day and hour in range and the date later than `previousKey`, which it becomes.
  void CheckDate(const RecordDate& date, std::int64_t& previousKey);

  // FATAL entry "error in <kind> <file>, line <n>: <what>" and code 49.
  [[noreturn]] void LayoutError(const std::string& what) const;
  [[noreturn]] void NotANumber(std::size_t column, std::string_view token) const;

  const std::string& FileName() const { return fileName; }

  // Tokens separated by blanks, tabs and other white space.
  static void SplitFields(std::string_view line, Fields& fields);
  // The whole token as a decimal integer or a floating-point number ("nan" and "inf"
  // included, as the C library reads them).
  static bool ParseInteger(std::string_view token, std::int64_t& value);
  static bool ParseDouble(std::string_view token, double& value);

 private:
  DiagnosticsLog* log;
  std::string kind;
  std::string fileName;
  std::ifstream file;
  std::int64_t offset = 0;
  std::int64_t lineStart = 0;
  std::int64_t lineNumber = 0;
};

}  // namespace kalmo

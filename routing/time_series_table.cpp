/*
 * Parses a dated text table block by block and moves a current row through the rows held in
 * memory. Open skips the header, takes the column count from the first data row, sizes the row
 * buffer and loads the first block. ReadBlock opens the file afresh, starts at NextPosition and
 * leaves that position behind the last row it accepted, so successive blocks join up. NextRecord
 * steps within the block and loads another only while Status says that rows follow. A new block
 * overwrites the rows of the old one, so values needed later must be copied out first.
 */
#include "routing/time_series_table.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "framework/diagnostics_log.h"

namespace kalmo {

namespace {

// Carriage return counts as white space because the file is read in binary mode, where lines
// ending in CR LF keep the CR.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Next white-space separated token of `text` from `pos`; false at the end.
bool NextToken(const std::string& text, std::size_t& pos, std::string& token) {
  while (pos < text.size() && IsSpace(text[pos])) ++pos;
  if (pos >= text.size()) return false;
  const std::size_t start = pos;
  while (pos < text.size() && !IsSpace(text[pos])) ++pos;
  token.assign(text, start, pos - start);
  return true;
}

// The whole token has to be a number, so "12.5" and "12a" fail and leave value untouched. errno is
// cleared first because strtoll sets it on overflow but does not reset it on success.
bool ParseInteger(const std::string& token, std::int64_t& value) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(token.c_str(), &end, 10);
  if (end != token.c_str() + token.size() || errno == ERANGE) return false;
  value = v;
  return true;
}

// Like ParseInteger this needs the whole token to match, but there is no range check, and strtod
// also accepts words such as "inf" and "nan" as numbers.
bool ParseDouble(const std::string& token, double& value) {
  char* end = nullptr;
  const double v = std::strtod(token.c_str(), &end);
  if (end == token.c_str() || end != token.c_str() + token.size()) return false;
  value = v;
  return true;
}

bool IsBlank(const std::string& line) {
  for (char c : line)
    if (!IsSpace(c)) return false;
  return true;
}

// Appends the leading numbers of `text` from `pos` to `values` (at most `limit` are kept; all
// are counted in `count`). A word ends the values and the rest of the line is a comment:
// `endedAtWord` tells whether one did.
void ParseValues(const std::string& text, std::size_t pos, std::vector<double>& values, std::int64_t limit,
                 std::int64_t& count, bool& endedAtWord, std::string* word = nullptr) {
  std::string token;
  double v = 0;
  endedAtWord = false;
  while (NextToken(text, pos, token)) {
    if (!ParseDouble(token, v)) {
      endedAtWord = true;
      if (word != nullptr) *word = token;
      return;
    }
    // Numbers beyond limit are counted but not stored, which lets the caller notice a row that is
    // too long. The vector must already hold limit entries, and with a limit of 0 it may be empty.
    if (count < limit) values[static_cast<std::size_t>(count)] = v;
    ++count;
  }
}

// Reads the four date fields and the leading numbers after them (a word ends the values;
// the rest of the line is a comment). `values` receives at most `limit` numbers; the
// number of numbers found is returned through `count`.
bool ParseRow(const std::string& line, TimeSeriesRecord& row, std::vector<double>& values, std::int64_t limit,
              std::int64_t& count, bool& endedAtWord, std::string& reason, std::string* word = nullptr) {
  std::size_t pos = 0;
  std::string token;
  std::int64_t* date[4] = {&row.Year, &row.Month, &row.Day, &row.Hour};
  // Fields are written straight into the row as they parse, so a failure on the third leaves year
  // and month already replaced.
  for (auto* field : date) {
    if (!NextToken(line, pos, token) || !ParseInteger(token, *field)) {
      reason = "the four date fields cannot be read";
      return false;
    }
  }
  // The count is reset here and not in ParseValues, so that ReadBlock can call ParseValues again
  // for a continuation line and carry on from the values already found.
  count = 0;
  ParseValues(line, pos, values, limit, count, endedAtWord, word);
  return true;
}

}  // namespace

TimeSeriesTable::TimeSeriesTable(const std::string& fileName, std::uint64_t capacityBytes, DiagnosticsLog* log) {
  Open(fileName, capacityBytes, log);
}

std::int64_t TimeSeriesTable::RowsPerBlock(std::uint64_t capacityBytes, std::int64_t columnCount) {
  // A row is reckoned as 8 bytes a value plus 16. With 3 columns that is 40 bytes, so a capacity
  // of 1000 gives 25 rows. A capacity below one row still yields 1, as a block without rows would
  // never advance.
  const std::uint64_t rowBytes = 8 * static_cast<std::uint64_t>(columnCount) + 16;
  const std::uint64_t rows = capacityBytes / rowBytes;
  return rows < 1 ? 1 : static_cast<std::int64_t>(rows);
}

int TimeSeriesTable::Open(const std::string& fileName, std::uint64_t capacityBytes, DiagnosticsLog* logIn) {
  // A failed attempt also changes Status, so one object can be opened only once, whatever the
  // outcome.
  if (Status != kNotOpened) return 0;
  FileName = fileName;
  CapacityBytes = capacityBytes;
  log = logIn;
  std::ifstream in(FileName, std::ios::binary);
  if (!in) {
    Status = kCannotOpen;
    return kCannotOpen;
  }
  int headerLines = 0;
  for (;;) {
    // Only the first character of a line is examined, without consuming it. A data row that starts
    // with a blank is therefore skipped as a header line, and so is an empty line.
    const int c = in.peek();
    if (c == std::char_traits<char>::eof()) {
      Status = kBadFormat;
      BadReason = "no data row";
      return kBadFormat;
    }
    if (std::isdigit(c)) break;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    ++headerLines;
  }
  const std::streamoff first = in.tellg();
  if (first < 0) throw kNoPositionCode;
  NextPosition = first;
  NextLine = headerLines;

  std::string line;
  std::getline(in, line);
  TimeSeriesRecord probe;
  std::vector<double> none;
  std::string reason;
  bool endedAtWord = false;
  // A limit of 0 makes this a pure count of the numbers in the row. The values are read again by
  // ReadBlock, which starts at the same position.
  if (!ParseRow(line, probe, none, 0, ColumnCount, endedAtWord, reason)) {
    MarkBadRow(headerLines + 1, reason);
    return kBadFormat;
  }
  // Reading a single last line without a line break sets the end-of-file state, which is cleared
  // before seeking to the end for FileEnd.
  in.clear();
  in.seekg(0, std::ios::end);
  FileEnd = in.tellg();
  in.close();

  rowsPerBlock = RowsPerBlock(CapacityBytes, ColumnCount);
  Records.assign(static_cast<std::size_t>(rowsPerBlock) + 1, TimeSeriesRecord{});
  // Values get their full length once, because ParseValues writes by index and does not grow the
  // vector.
  for (std::int64_t i = 0; i < rowsPerBlock; ++i)
    Records[static_cast<std::size_t>(i)].Values.assign(static_cast<std::size_t>(ColumnCount), 0.0);
  Status = kBlockFull;
  ReadBlock();
  return headerLines;
}

void TimeSeriesTable::MarkBadRow(std::int64_t line, const std::string& reason) {
  // The state is stored before Fatal is called, since that call throws and the caller may still
  // look at Status, BadLine and BadReason. Without a log these members are the only report.
  Status = kBadFormat;
  BadLine = line;
  BadReason = reason;
  if (log != nullptr)
    Fatal(*log, kBadRowCode, "error reading time-series table ", FileName, " at line ", line, ": ", reason);
}

void TimeSeriesTable::ReadBlock() {
  if (Records.empty()) return;
  std::ifstream in(FileName, std::ios::binary);
  if (!in || !in.seekg(NextPosition)) {
    // The file went away or shrank since it was opened: the rows end here.
    Status = kPastEnd;
    return;
  }
  std::int64_t count = 0;
  // Line and position are advanced in local copies and stored only once the block has been
  // accepted. A malformed row leaves NextPosition at the start of its block.
  std::int64_t line = NextLine;
  std::int64_t position = NextPosition;
  bool endOfData = false;
  std::string text;
  std::string reason;
  while (count < rowsPerBlock) {
    if (!std::getline(in, text)) {
      endOfData = true;
      break;
    }
    ++line;
    // tellg fails once the end of the file has been reached, so a last line without a line break
    // takes FileEnd instead.
    auto positionAfter = [&] {
      return in.eof() ? static_cast<std::streamoff>(FileEnd) : static_cast<std::streamoff>(in.tellg());
    };
    std::streamoff after = positionAfter();
    if (IsBlank(text)) {
      position = after;
      continue;
    }
    // A row may run over several lines, and both its Line and any error name the one it begins on.
    // With 3 columns, "2001 1 1 0 5 6" followed by "7" is one row.
    const std::int64_t firstLine = line;
    TimeSeriesRecord& slot = Records[static_cast<std::size_t>(count)];
    std::int64_t found = 0;
    bool endedAtWord = false;
    std::string word;
    if (!ParseRow(text, slot, slot.Values, ColumnCount, found, endedAtWord, reason, &word)) {
    } else {
      // Line ends carry no meaning inside a row: a row whose values stop at the line's end
      // goes on on the next lines.
      while (found < ColumnCount && !endedAtWord && std::getline(in, text)) {
        ++line;
        after = positionAfter();
        ParseValues(text, 0, slot.Values, ColumnCount, found, endedAtWord, &word);
      }
      // A word is accepted only after a complete row. With 3 columns, "1 2 x" reports value 3 as
      // the word "x", while "1 2 3 4" reports 4 values against 3.
      if (found != ColumnCount && endedAtWord && found < ColumnCount)
        // Not a short row: a word where a number belongs ends the values.
        reason = "value " + std::to_string(found + 1) + " of the row, \"" + word +
                 "\", is not a number (the table has " + std::to_string(ColumnCount) + " values a row)";
      else if (found != ColumnCount)
        reason = "the row holds " + std::to_string(found) + " values, the table " + std::to_string(ColumnCount);
      else
        reason.clear();
    }
    // A non-empty reason is the failure signal, whether it comes from ParseRow or from the count
    // check. The rows before the bad one stay in the block, and CurrentIndex is put just past them
    // so that there is no current row.
    if (!reason.empty()) {
      RecordCount = count;
      CurrentIndex = count;
      MarkBadRow(firstLine, reason);
      return;
    }
    slot.Line = firstLine;
    ++count;
    position = after;
  }
  // The block filled up before the data ran out, so look ahead to see whether another row follows.
  // Otherwise a table ending exactly at a block boundary would be reported as having more rows.
  // The characters consumed here do not matter, because NextPosition is taken from `position`.
  if (!endOfData) {
    // White space alone after the last row ends the data.
    in.clear();
    int c = 0;
    while ((c = in.get()) != std::char_traits<char>::eof() && IsSpace(static_cast<char>(c))) {
    }
    endOfData = c == std::char_traits<char>::eof();
  }
  if (count == 0) {
    Status = kPastEnd;
    return;
  }
  Status = endOfData ? kLastBlock : kBlockFull;
  RecordCount = count;
  CurrentIndex = 0;
  NextPosition = position;
  NextLine = line;
}

void TimeSeriesTable::NextRecord() {
  if (CurrentIndex < RecordCount - 1) {
    ++CurrentIndex;
    return;
  }
  if (Status == kBlockFull) {
    ReadBlock();
    return;
  }
  // CurrentIndex stays on the last row, so GetValue and GetDate still answer with it. Callers have
  // to recognise the end by Status.
  Status = kPastEnd;
}

void TimeSeriesTable::ReadNextBlock() {
  // Drops whatever rows of the current block have not been visited, and does nothing once the last
  // block is loaded.
  if (Status == kBlockFull) ReadBlock();
}

void TimeSeriesTable::SetRecordIndex(std::int64_t index) {
  // The values -1 and RecordCount are allowed as places before the first and after the last row.
  // Anything further out is ignored, not clamped: with 8 rows and index 5, a step of 4 leaves the
  // index at 5.
  if (index >= -1 && index <= RecordCount) CurrentIndex = index;
}

void TimeSeriesTable::MoveRecordIndex(std::int64_t step) { SetRecordIndex(CurrentIndex + step); }

void TimeSeriesTable::GetDate(int& year, int& month, int& day, int& hour) const {
  if (!HasCurrentRow()) {
    year = month = day = hour = 0;
    return;
  }
  const TimeSeriesRecord& r = Records[static_cast<std::size_t>(CurrentIndex)];
  year = static_cast<int>(r.Year);
  month = static_cast<int>(r.Month);
  day = static_cast<int>(r.Day);
  hour = static_cast<int>(r.Hour);
}

double TimeSeriesTable::GetValue(int column) const {
  if (column < 0 || column >= ColumnCount || !HasCurrentRow()) return kMissingValue;
  return Records[static_cast<std::size_t>(CurrentIndex)].Values[static_cast<std::size_t>(column)];
}

// With Records empty ReadBlock returns at once, so no further rows can be loaded after this call.
void TimeSeriesTable::ReleaseBuffers() {
  Records.clear();
  Records.shrink_to_fit();
  RecordCount = 0;
  CurrentIndex = -1;
}

}  // namespace kalmo

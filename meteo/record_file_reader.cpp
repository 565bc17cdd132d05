/*
 * Reads a text file line by line while tracking byte offsets and line numbers, so that reading can
 * stop and later resume through Open with the saved Offset and LineNumber. NextRecordLine skips
 * blank lines and splits the rest into fields, which ParseDate, ParseValue and ExpectFieldCount
 * then convert or check. Every refusal of a record goes through LayoutError, which does not
 * return, so callers need no error path of their own. The line number in a message is that of the
 * line last read, so a record must be checked before the next one is fetched.
 */
#include "meteo/record_file_reader.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "framework/diagnostics_log.h"

namespace kalmo {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v' || c == '\n'; }

// Long tokens are cut in messages so that one bad field does not flood the log.
std::string Shown(std::string_view token) {
  constexpr std::size_t kShown = 60;
  return token.size() > kShown ? std::string(token.substr(0, kShown)) + "..." : std::string(token);
}

}  // namespace

void RefuseDirectory(DiagnosticsLog& log, const std::string& kind, const std::string& fileName) {
  std::error_code error;
  // The error_code overload does not throw: a name that does not exist yields false here and is
  // left to Open, which reports it by its return value.
  if (!std::filesystem::is_directory(fileName, error)) return;
  Fatal(log, kMeteoFileErrorCode, "error opening ", kind, " ", fileName, ": it is a directory, not a file");
}

RecordFileReader::RecordFileReader(DiagnosticsLog& logIn, std::string kindIn, std::string fileNameIn)
    : log(&logIn), kind(std::move(kindIn)), fileName(std::move(fileNameIn)) {}

bool RecordFileReader::Open(std::int64_t at, std::int64_t linesBefore) {
  Close();
  RefuseDirectory(*log, kind, fileName);
  file.clear();
  // Binary mode keeps the carriage returns in the text, so that the lengths counted in NextLine
  // add up to true byte positions for seekg.
  file.open(fileName, std::ios::in | std::ios::binary);
  if (!file.is_open()) return false;
  if (at > 0) {
    file.seekg(static_cast<std::streamoff>(at));
    if (!file) {
      file.close();
      return false;
    }
  }
  offset = at;
  lineStart = at;
  lineNumber = linesBefore;
  return true;
}

void RecordFileReader::Close() {
  if (file.is_open()) file.close();
}

bool RecordFileReader::NextLine(std::string& line) {
  if (!file.is_open() || !std::getline(file, line)) {
    line.clear();
    return false;
  }
  lineStart = offset;
  // Counted before the carriage return is removed: "12 5\r\n" at offset 0 gives 5 characters plus
  // the newline, so offset 6. A last line without a newline sets eof and adds no extra byte.
  offset += static_cast<std::int64_t>(line.size()) + (file.eof() ? 0 : 1);
  ++lineNumber;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// The fields point into `line`, so they become invalid as soon as the caller changes it or reads
// the next line into it. Skipped blank lines still count in the line number and offset.
bool RecordFileReader::NextRecordLine(std::string& line, Fields& fields) {
  while (NextLine(line)) {
    SplitFields(line, fields);
    if (!fields.empty()) return true;
  }
  fields.clear();
  return false;
}

void RecordFileReader::SplitFields(std::string_view line, Fields& fields) {
  fields.clear();
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i == n) break;
    const std::size_t begin = i;
    while (i < n && !IsBlank(line[i])) ++i;
    fields.push_back(line.substr(begin, i - begin));
  }
}

bool RecordFileReader::ParseInteger(std::string_view token, std::int64_t& value) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  // from_chars accepts no plus sign, so one is removed above; a lone "+" or a second one is
  // refused here.
  if (token.empty() || token.front() == '+') return false;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  // Both tests are needed: "12.0" converts without an error but stops at the point, and a number
  // too large for 64 bits is reported through the error code.
  return error == std::errc() && end == token.data() + token.size();
}

bool RecordFileReader::ParseDouble(std::string_view token, double& value) {
  // strtod would skip leading white space by itself, so a token beginning with it is refused
  // first.
  if (token.empty() || IsBlank(token.front())) return false;
  // strtod needs a terminated text; tokens are short, so a copy costs little.
  const std::string text(token);
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

RecordDate RecordFileReader::ParseDate(const Fields& fields) {
  if (fields.size() < 4) {
    LayoutError("the record holds " + std::to_string(fields.size()) +
                " columns, fewer than the four date columns (year, month, day, hour)");
  }
  std::int64_t v[4];
  for (std::size_t c = 0; c < 4; ++c) {
    if (!ParseInteger(fields[c], v[c])) {
      LayoutError("column " + std::to_string(c + 1) + " (\"" + Shown(fields[c]) + "\") is not a whole number");
    }
  }
  return RecordDate{v[0], v[1], v[2], v[3]};
}

double RecordFileReader::ParseValue(const Fields& fields, std::size_t column) {
  double value = 0.0;
  // The column is checked before it is used as an index; column 0 would otherwise wrap around in
  // the unsigned subtraction. For a column outside the record the message shows an empty token.
  if (column < 1 || column > fields.size() || !ParseDouble(fields[column - 1], value)) {
    NotANumber(column, column >= 1 && column <= fields.size() ? fields[column - 1] : std::string_view());
  }
  return value;
}

void RecordFileReader::ExpectFieldCount(const Fields& fields, std::size_t expected, const std::string& layout) {
  if (fields.size() == expected) return;
  LayoutError("the record holds " + std::to_string(fields.size()) + " columns, " +
              (fields.size() < expected ? "too few" : "too many") + " for " + std::to_string(expected) + " (" + layout +
              ")");
}

// The century must already be added, since year 85 would pass as it stands, and an end marker must
// be sorted out before, since year 0 is refused. Equal keys are refused as well, so a repeated
// date ends the run. `previousKey` changes only after both checks have passed.
void RecordFileReader::CheckDate(const RecordDate& date, std::int64_t& previousKey) {
  const std::string problem = date.RangeProblem();
  if (!problem.empty()) LayoutError("the date " + date.Text() + " is invalid: " + problem);
  const std::int64_t key = date.Key();
  if (key <= previousKey) {
    LayoutError("the date " + date.Text() + " does not follow the date of the record before it");
  }
  previousKey = key;
}

void RecordFileReader::LayoutError(const std::string& what) const {
  Fatal(*log, kMeteoFileErrorCode, "error in ", kind, " ", fileName, ", line ", lineNumber, ": ", what);
}

void RecordFileReader::NotANumber(std::size_t column, std::string_view token) const {
  LayoutError("column " + std::to_string(column) + " (\"" + Shown(token) + "\") is not a number");
}

}  // namespace kalmo

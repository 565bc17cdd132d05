#include "framework/ascii_grid_text.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "framework/grid_text_scanner.h"

namespace kalmo {

namespace {

constexpr std::size_t kLoadPiece = std::size_t{8} << 20;

// Editors on some systems begin a UTF-8 text with the byte-order mark EF BB BF; it is no part
// of the header's first word.
std::size_t ByteOrderMarkLength(const char* first, std::size_t count) {
  return count >= 3 && std::memcmp(first, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string Lower(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The whole word as a number, as GridTextScanner takes it.
bool ParseValue(const char* begin, const char* end, double& value) {
  const char* p = begin;
  if (p != end && *p == '+') ++p;
  if (p != end) {
    const auto result = std::from_chars(p, end, value);
    if (result.ec == std::errc() && result.ptr == end) return true;
  }
  // Forms from_chars leaves to the C library (hexadecimal, out-of-range magnitudes).
  return GridTextScanner::ParseDouble(std::string(begin, end), value);
}

}  // namespace

AsciiGridText::AsciiGridText(const std::string& text) : bytes(new char[text.size()]), size(text.size()) {
  std::memcpy(bytes.get(), text.data(), size);
}

AsciiGridText::AsciiGridText(std::unique_ptr<char[]> bytesIn, std::size_t sizeIn)
    : bytes(std::move(bytesIn)), size(sizeIn) {}

bool AsciiGridText::Load(std::FILE* file, std::unique_ptr<char[]>& out, std::size_t& outSize) {
  // Sized once and not zero-filled; a large grid is read in pieces side by side.
  if (std::fseek(file, 0, SEEK_END) != 0) return false;
  const long end = std::ftell(file);
  if (end < 0 || std::fseek(file, 0, SEEK_SET) != 0) return false;
  outSize = static_cast<std::size_t>(end);
  out.reset(new char[outSize > 0 ? outSize : 1]);
  const int descriptor = ::fileno(file);
  const auto pieces = static_cast<long>((outSize + kLoadPiece - 1) / kLoadPiece);
  char* target = out.get();
  bool complete = true;
#pragma omp parallel for schedule(dynamic) reduction(&& : complete)
  for (long k = 0; k < pieces; ++k) {
    const std::size_t from = static_cast<std::size_t>(k) * kLoadPiece;
    const std::size_t length = std::min(kLoadPiece, outSize - from);
    std::size_t done = 0;
    while (done < length) {
      const ssize_t got = ::pread(descriptor, target + from + done, length - done, static_cast<off_t>(from + done));
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    complete = complete && done == length;
  }
  return complete;
}

bool AsciiGridText::HasAsciiMagic(const char* first, std::size_t count) {
  const std::size_t bom = ByteOrderMarkLength(first, count);
  return count >= bom + 4 && Lower(std::string_view(first + bom, 4)) == "ncol";
}

int AsciiGridText::ReadHeader(GridFileHeader& header) {
  std::size_t p = ByteOrderMarkLength(bytes.get(), size);
  auto nextWord = [&](std::string_view& word) {
    while (p < size && IsSpace(bytes[p])) ++p;
    const std::size_t start = p;
    while (p < size && !IsSpace(bytes[p])) ++p;
    word = std::string_view(bytes.get() + start, p - start);
    return !word.empty();
  };
  bool centreX = false, centreY = false;
  for (int i = 0; i < 6; ++i) {
    std::string_view key, number;
    const std::size_t keyStart = p;
    if (!nextWord(key)) return i + 1;
    double value = 0;
    // Tools leave out the nodata line when a raster has none: the values follow directly.
    if (i == 5 && ParseValue(key.data(), key.data() + key.size(), value)) {
      header[kHeaderNodata] = kBinaryGridNodata;
      p = keyStart;
      break;
    }
    if (!nextWord(number) || !ParseValue(number.data(), number.data() + number.size(), value)) return i + 1;
    header[static_cast<std::size_t>(i)] = value;
    const std::string lower = Lower(key);
    if (i == 2) centreX = lower == "xllcenter";
    if (i == 3) centreY = lower == "yllcenter";
  }
  // A centre lies half a cell inside the lower-left corner.
  if (centreX) header[kHeaderXllcorner] -= header[kHeaderCellsize] / 2;
  if (centreY) header[kHeaderYllcorner] -= header[kHeaderCellsize] / 2;
  dataStart = p;
  return 0;
}

int AsciiGridText::ParseLine(const Line& line, double* row, int columnBefore, int columns, int rowNumber,
                             Failure& failure) const {
  const char* p = bytes.get() + line.begin;
  const char* end = bytes.get() + line.end;
  int column = columnBefore;
  while (true) {
    while (p < end && IsSpace(*p)) ++p;
    if (p == end) break;
    const char* start = p;
    while (p < end && !IsSpace(*p)) ++p;
    if (column == columns) {
      failure = {Failure::kTooManyValues, rowNumber, column + 1, line.number};
      return -1;
    }
    double& value = row[column + 1];
    if (!ParseValue(start, p, value)) {
      failure = {Failure::kBadValue, rowNumber, column + 1, line.number};
      return -1;
    }
    if (value == fileNodata || (std::isnan(value) && !keepNotANumber)) value = nodata;
    ++column;
  }
  return column - columnBefore;
}

AsciiGridText::Failure AsciiGridText::ReadLineByRow(const std::vector<Line>& lines, GridMatrix grid, int rows,
                                                    int columns) const {
  Failure first;
#pragma omp parallel for schedule(runtime)
  for (int r = 1; r <= rows; ++r) {
    const Line& line = lines[static_cast<std::size_t>(r - 1)];
    Failure failure;
    const int taken = ParseLine(line, grid[r], 0, columns, r, failure);
    if (taken >= 0 && taken < columns) failure = {Failure::kMissingValue, r, taken + 1, line.number};
    if (failure.kind != Failure::kNone) {
      // The first line in the file is reported, whatever thread finds it.
#pragma omp critical(kalmo_ascii_grid_failure)
      if (first.kind == Failure::kNone || failure.line < first.line) first = failure;
    }
  }
  return first;
}

AsciiGridText::Failure AsciiGridText::ReadWrappedRows(const std::vector<Line>& lines, GridMatrix grid, int rows,
                                                      int columns) const {
  // A row may run over several lines, but no line may cross from one row into the next.
  int row = 1, column = 0;
  for (const Line& line : lines) {
    if (column == columns) {
      ++row;
      column = 0;
    }
    if (row > rows) return {Failure::kValueAfterLastCell, rows, columns, line.number};
    Failure failure;
    const int taken = ParseLine(line, grid[row], column, columns, row, failure);
    if (taken < 0) return failure;
    column += taken;
  }
  if (column == columns) {
    ++row;
    column = 0;
  }
  if (row <= rows) return {Failure::kMissingValue, row, column + 1, lines.empty() ? 0 : lines.back().number};
  return {};
}

std::vector<AsciiGridText::Line> AsciiGridText::DataLines(int expectedRows) const {
  // Each thread takes the lines that begin in its share of the bytes; the shares are then
  // joined in order and the line numbers counted on.
  const char* text = bytes.get();
  const int shares = std::max(1, omp_get_max_threads());
  std::vector<std::vector<Line>> found(static_cast<std::size_t>(shares));
  std::vector<long> starts(static_cast<std::size_t>(shares), 0);  // lines begun, blank ones too
  const std::size_t span = size - dataStart;
#pragma omp parallel for schedule(static, 1)
  for (int k = 0; k < shares; ++k) {
    const std::size_t from = dataStart + span * static_cast<std::size_t>(k) / static_cast<std::size_t>(shares);
    const std::size_t to = dataStart + span * static_cast<std::size_t>(k + 1) / static_cast<std::size_t>(shares);
    std::size_t p = from;
    // A line that began in the share before belongs to it.
    if (p > dataStart && text[p - 1] != '\n') {
      const void* feed = std::memchr(text + p, '\n', size - p);
      p = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - text) + 1 : size;
    }
    std::vector<Line>& lines = found[static_cast<std::size_t>(k)];
    long number = 0;
    while (p < to) {
      const void* feed = std::memchr(text + p, '\n', size - p);
      const std::size_t end = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - text) : size;
      std::size_t begin = p;
      while (begin < end && IsSpace(text[begin])) ++begin;
      if (begin < end) lines.push_back({begin, end, number});
      p = end + 1;
      ++number;
    }
    starts[static_cast<std::size_t>(k)] = number;
  }
  std::vector<Line> lines;
  lines.reserve(static_cast<std::size_t>(std::max(expectedRows, 0)));
  long first = 1 + static_cast<long>(std::count(text, text + dataStart, '\n'));
  for (int k = 0; k < shares; ++k) {
    for (Line line : found[static_cast<std::size_t>(k)]) {
      line.number += first;
      lines.push_back(line);
    }
    first += starts[static_cast<std::size_t>(k)];
  }
  return lines;
}

AsciiGridText::Failure AsciiGridText::ReadValues(GridMatrix grid, int rows, int columns, double fileNodataIn,
                                                 double nodataIn, bool keepNotANumberIn) {
  fileNodata = fileNodataIn;
  nodata = nodataIn;
  // A file whose nodata value is NaN (as GDAL writes float grids) has holes, not NaN values.
  keepNotANumber = keepNotANumberIn && !std::isnan(fileNodataIn);
  // The lines holding values are found before any value is parsed, so that the rows can
  // be parsed side by side.
  const std::vector<Line> lines = DataLines(rows);
  if (lines.size() == static_cast<std::size_t>(rows)) return ReadLineByRow(lines, grid, rows, columns);
  return ReadWrappedRows(lines, grid, rows, columns);
}

}  // namespace kalmo

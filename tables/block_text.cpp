/*
 * Takes values out of the text of a control-file block and describes where and why a value is
 * wrong. KeyValueText cuts out the text behind a key, and the readers turn such text into numbers,
 * accepting a number only if nothing unexpected follows it. They report failure by their return
 * value and leave the message to the caller, who can build it from OneNumberProblem and
 * PlaceInBlock. ControlFileBlockLines supplies the line naming that PlaceInBlock needs.
 */
#include "tables/block_text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "framework/control_file_origin.h"

namespace kalmo::block_text {

namespace {

constexpr std::string_view kSpace = " \t\n\r\f\v";

// strtod/strtol need a terminated text: a copy keeps the view's end.
bool ParseReal(const std::string& text, std::size_t& position, double& value) {
  const char* begin = text.c_str() + position;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  // Refuses text without a number, values out of range, and the "inf" and "nan" that strtod
  // accepts. value and position then stay unchanged.
  if (end == begin || errno == ERANGE || !std::isfinite(v)) return false;
  value = v;
  position = static_cast<std::size_t>(end - text.c_str());
  return true;
}

}  // namespace

// The first occurrence of the key counts, even inside a longer word. For the block "a=1;n= 5;" and
// the key "n" the result is " 5", with its blank.
std::optional<std::string> KeyValueText(const std::string& block, const std::string& key) {
  const auto at = block.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto equals = block.find('=', at);
  const auto semicolon = block.find(';', at);
  if (equals == std::string::npos) {
    // Without any '=' the text starts at the key itself, not behind it.
    return block.substr(at, semicolon == std::string::npos ? std::string::npos : semicolon - at);
  }
  if (semicolon == std::string::npos || semicolon < equals) return block.substr(equals + 1);
  return block.substr(equals + 1, semicolon - equals - 1);
}

// Fills values[1] to values[count], so the array needs count + 1 elements. After a failure the
// earlier elements have already been changed.
bool ReadRealSequence(std::string_view text, int count, double* values) {
  const std::string copy(text);
  std::size_t position = 0;
  for (int i = 1; i <= count; ++i) {
    if (!ParseReal(copy, position, values[i])) return false;
    // A number must end at white space or the end of the text: "1,5" stops at the comma and is
    // refused instead of being read as 1.
    if (position < copy.size() && kSpace.find(copy[position]) == std::string_view::npos) return false;
  }
  return true;
}

bool ReadWholeInt(std::string_view piece, int& value) {
  const auto first = piece.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return false;
  const auto last = piece.find_last_not_of(kSpace);
  piece = piece.substr(first, last - first + 1);
  // from_chars takes no plus sign; a sign must be followed by a digit.
  if (piece.size() > 1 && piece.front() == '+' && piece[1] >= '0' && piece[1] <= '9') piece.remove_prefix(1);
  int v = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  // The whole piece must be used up, so "12.0" and "3 4" fail, as does a number too large for int.
  if (error != std::errc() || end != piece.data() + piece.size()) return false;
  value = v;
  return true;
}

bool ReadWholeReal(std::string_view piece, double& value) {
  const auto first = piece.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return false;
  const auto last = piece.find_last_not_of(kSpace);
  const std::string copy(piece.substr(first, last - first + 1));
  std::size_t position = 0;
  double v = 0;
  if (!ParseReal(copy, position, v) || position != copy.size()) return false;
  value = v;
  return true;
}

// An empty result means that the text is one valid number.
std::string OneNumberProblem(std::string_view text, bool integer) {
  if (text.find_first_not_of(kSpace) == std::string_view::npos) return "holds no number";
  if (integer) {
    int v = 0;
    return ReadWholeInt(text, v) ? std::string() : "is not one whole number";
  }
  double v = 0;
  return ReadWholeReal(text, v) ? std::string() : "is not one finite number (a decimal point, not a comma; one value)";
}

std::string PlaceInBlock(const BlockLineName& lineName, const std::string& block, std::size_t offset) {
  if (!lineName) return {};
  offset = std::min(offset, block.size());
  const auto line =
      static_cast<int>(std::count(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
  const std::string name = lineName(line);
  return name.empty() ? std::string() : " (" + name + ")";
}

BlockLineName ControlFileBlockLines(const std::string& controlFileName, std::int64_t offset) {
  // A negative offset gives an empty function, for which PlaceInBlock returns an empty text.
  if (offset < 0) return {};
  const std::int64_t firstLine = LineAtOffset(controlFileName, offset);
  // The name and first line are captured by value, so the function stays usable after the
  // arguments are gone.
  return [controlFileName, firstLine](int line) { return ControlFileLocation(controlFileName, firstLine + line); };
}
}  // namespace kalmo::block_text

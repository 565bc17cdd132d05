/*
 * Splits a file into words through a 64 KiB buffer and converts them to numbers. position and
 * filled bound the unread part of the buffer, and SkipSpace and NextWord call Refill when the two
 * meet. Since whole buffers are read ahead, the file's own position can lie past the last word
 * returned.
 */
#include "framework/grid_text_scanner.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace kalmo {

namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 16;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

GridTextScanner::GridTextScanner(std::FILE* fileIn) : file(fileIn), buffer(kBufferBytes) {}

bool GridTextScanner::Refill() {
  position = 0;
  filled = std::fread(buffer.data(), 1, buffer.size(), file);
  return filled > 0;
}

bool GridTextScanner::SkipSpace() {
  while (true) {
    if (position == filled && !Refill()) return false;
    while (position < filled && IsSpace(buffer[position])) ++position;
    if (position < filled) return true;
  }
}

bool GridTextScanner::NextWord(std::string& out) {
  out.clear();
  if (!SkipSpace()) return false;
  while (true) {
    // A word can run over the end of the buffer. Refill sets position back to 0, so each pass
    // appends its own piece.
    const std::size_t start = position;
    while (position < filled && !IsSpace(buffer[position])) ++position;
    out.append(buffer.data() + start, position - start);
    if (position < filled || !Refill()) return true;
  }
}

// value counts only on a true return: "12abc" gives false but leaves 12 in it.
bool GridTextScanner::ParseDouble(const std::string& text, double& value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars accepts no leading plus sign.
  if (begin != end && *begin == '+') ++begin;
  if (begin == end) return false;
  const auto result = std::from_chars(begin, end, value);
  if (result.ec == std::errc() && result.ptr == end) return true;
  // Forms from_chars leaves to the C library (hexadecimal, out-of-range magnitudes).
  char* stop = nullptr;
  errno = 0;
  // "0x1A" gets here because from_chars stops after the 0; strtod gives 26.
  const double v = std::strtod(text.c_str(), &stop);
  if (stop != text.c_str() + text.size() || stop == text.c_str()) return false;
  value = v;
  return true;
}

bool GridTextScanner::NextDouble(double& value) {
  if (!NextWord(word)) return false;
  return ParseDouble(word, value);
}

}  // namespace kalmo

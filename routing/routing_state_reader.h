#pragma once
// Reads the routing state lines of the storage file: whitespace-separated numbers, each line
// ending in a description in parentheses that is skipped. A number that is missing or cannot
// be read in full ends the run (FATAL 71 naming the file and the position), so a short or
// damaged section never leaves part of the state silently at its old values.

#include <cstdio>
#include <string>
#include <utility>

#include "framework/diagnostics_log.h"

namespace kalmo {

class RoutingStateReader {
 public:
  static constexpr int kErrorCode = 71;
  static constexpr int kLineLength = 2400;

  RoutingStateReader(std::FILE* file, std::string fileName, DiagnosticsLog& log)
      : file(file), fileName(std::move(fileName)), log(log) {}

  // The next number, which must be finite; `what` names it in the FATAL entry.
  double Number(const char* what);
  // The next number, which must lie in [low, high] (a volume cannot be negative, a share not
  // above 1): a value outside would run on silently as water that is not there.
  double NumberIn(const char* what, double low, double high);
  // A value read earlier that does not fit where it belongs ends the run with the file, the
  // section and the line the reader stands on.
  [[noreturn]] void Refuse(const std::string& what);
  int Integer(const char* what);
  // The rest of the current line (up to 2400 characters), returned for lines that carry more
  // after their description.
  std::string RestOfLine();
  const std::string& FileName() const { return fileName; }
  // File position to come back to when an optional line is not there.
  long Tell() const { return std::ftell(file); }
  void Seek(long offset) { std::fseek(file, offset, SEEK_SET); }
  // Running position for messages: the count of lines identified so far.
  int position = 0;
  DiagnosticsLog& Log() { return log; }

 private:
  std::string Token(const char* what);
  // "file F, section [routing_model], line L (position p)" for the entry.
  std::string Where();

  std::FILE* file;
  std::string fileName;
  DiagnosticsLog& log;
};

}  // namespace kalmo

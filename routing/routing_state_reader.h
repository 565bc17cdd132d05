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

  // The next number; `what` names it in the FATAL entry.
  double Number(const char* what);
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

  std::FILE* file;
  std::string fileName;
  DiagnosticsLog& log;
};

}  // namespace kalmo

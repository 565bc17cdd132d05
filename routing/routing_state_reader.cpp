// Token reading of the routing state lines.
#include "routing/routing_state_reader.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace kalmo {

std::string RoutingStateReader::Token(const char* what) {
  int c = std::fgetc(file);
  while (c != EOF && std::isspace(c)) c = std::fgetc(file);
  if (c == EOF)
    Fatal(log, kErrorCode, "error reading the routing state in file ", fileName, " (position ", position,
          "): the section ends before ", what);
  std::string token;
  while (c != EOF && !std::isspace(c)) {
    token.push_back(static_cast<char>(c));
    c = std::fgetc(file);
  }
  if (c != EOF) std::ungetc(c, file);
  return token;
}

double RoutingStateReader::Number(const char* what) {
  const std::string token = Token(what);
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(token.c_str(), &end);
  if (end == token.c_str() || *end != '\0' || errno == ERANGE)
    Fatal(log, kErrorCode, "error reading the routing state in file ", fileName, " (position ", position, "): \"",
          token, "\" is not a number (", what, ")");
  return value;
}

int RoutingStateReader::Integer(const char* what) {
  const std::string token = Token(what);
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(token.c_str(), &end, 10);
  if (end == token.c_str() || *end != '\0' || errno == ERANGE || value < -2147483647L || value > 2147483647L)
    Fatal(log, kErrorCode, "error reading the routing state in file ", fileName, " (position ", position, "): \"",
          token, "\" is not a whole number (", what, ")");
  return static_cast<int>(value);
}

std::string RoutingStateReader::RestOfLine() {
  char buffer[kLineLength + 1];
  if (!std::fgets(buffer, sizeof buffer, file)) return {};
  return buffer;
}

}  // namespace kalmo

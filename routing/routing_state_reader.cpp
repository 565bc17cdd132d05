// Token reading of the routing state lines.
#include "routing/routing_state_reader.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kalmo {

std::string RoutingStateReader::Token(const char* what) {
  int c = std::fgetc(file);
  while (c != EOF && std::isspace(c)) c = std::fgetc(file);
  if (c == EOF)
    Fatal(log, kErrorCode, "error reading the routing state in ", Where(), ": the section ends before ", what);
  std::string token;
  while (c != EOF && !std::isspace(c)) {
    token.push_back(static_cast<char>(c));
    c = std::fgetc(file);
  }
  if (c != EOF) std::ungetc(c, file);
  return token;
}

std::string RoutingStateReader::Where() {
  // The line is counted only for the message: the reader itself works on tokens. The last
  // character read still belongs to the line in question, also when it ended that line.
  const long here = std::ftell(file);
  long line = 1;
  if (here >= 0 && std::fseek(file, 0, SEEK_SET) == 0) {
    for (long at = 0; at + 1 < here; ++at) {
      const int c = std::fgetc(file);
      if (c == EOF) break;
      if (c == '\n') ++line;
    }
    std::fseek(file, here, SEEK_SET);
  }
  return "file " + fileName + ", section [routing_model], line " + std::to_string(line) + " (position " +
         std::to_string(position) + ")";
}

void RoutingStateReader::Refuse(const std::string& what) {
  Fatal(log, kErrorCode, "error reading the routing state in ", Where(), ": ", what);
}

double RoutingStateReader::Number(const char* what) {
  return NumberIn(what, -std::numeric_limits<double>::max(), std::numeric_limits<double>::max());
}

double RoutingStateReader::NumberIn(const char* what, double low, double high) {
  const std::string token = Token(what);
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(token.c_str(), &end);
  if (end == token.c_str() || *end != '\0' || errno == ERANGE)
    Fatal(log, kErrorCode, "error reading the routing state in ", Where(), ": \"", token, "\" is not a number (", what,
          ")");
  if (!std::isfinite(value) || value < low || value > high)
    Fatal(log, kErrorCode, "error reading the routing state in ", Where(), ": ", what, " ", token,
          std::isfinite(value) ? " is out of range" : " is not finite");
  return value;
}

int RoutingStateReader::Integer(const char* what) {
  const std::string token = Token(what);
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(token.c_str(), &end, 10);
  if (end == token.c_str() || *end != '\0' || errno == ERANGE || value < -2147483647L || value > 2147483647L)
    Fatal(log, kErrorCode, "error reading the routing state in ", Where(), ": \"", token, "\" is not a whole number (",
          what, ")");
  return static_cast<int>(value);
}

std::string RoutingStateReader::RestOfLine() {
  char buffer[kLineLength + 1];
  if (!std::fgets(buffer, sizeof buffer, file)) return {};
  return buffer;
}

}  // namespace kalmo

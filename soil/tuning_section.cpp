/*
 * Reads numbers for a list of keys from the lines of one section, up to the next section header or
 * the end of the stream. Targets without a readable value keep what they held.
 */
#include "soil/tuning_section.h"

#include <cstdlib>
#include <string>

namespace kalmo {

namespace {

bool ParseNumber(const std::string& text, double& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  if (end == begin) return false;
  out = v;
  return true;
}

}  // namespace

int ReadTuningKeys(std::istream& in, std::initializer_list<TuningKey> keys, bool numberWithoutEquals) {
  int set = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    line.erase(0, start);
    // The header line is already taken from the stream here, so a later read starts after it.
    if (line[0] == '[') break;  // the next section
    double* target = nullptr;
    for (const TuningKey& k : keys) {
      // A key matches anywhere in the line, and the first match in list order wins.
      if (line.find(k.key) != std::string::npos) {
        target = k.value;
        break;
      }
    }
    if (!target) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos && !numberWithoutEquals) continue;
    // Without '=' the number must lead the line: "50 max_iterations" sets 50, "max_iterations 50"
    // sets nothing.
    if (ParseNumber(eq == std::string::npos ? line : line.substr(eq + 1), *target)) ++set;
  }
  return set;
}

int ReadTuningLines(std::istream& in, double& maxError, double& maxIterations) {
  return ReadTuningKeys(in, {{"max_error", &maxError}, {"max_iterations", &maxIterations}}, true);
}

}  // namespace kalmo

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

int ReadTuningLines(std::istream& in, double& maxError, double& maxIterations) {
  int set = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    line.erase(0, start);
    if (line[0] == '[') break;  // the next section
    double* target = nullptr;
    if (line.find("max_error") != std::string::npos) {
      target = &maxError;
    } else if (line.find("max_iterations") != std::string::npos) {
      target = &maxIterations;
    }
    if (!target) continue;
    const std::size_t eq = line.find('=');
    if (ParseNumber(eq == std::string::npos ? line : line.substr(eq + 1), *target)) ++set;
  }
  return set;
}

}  // namespace kalmo

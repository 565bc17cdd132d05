#include "soil/subbasin_parameters.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "framework/diagnostics_log.h"
#include "framework/subbasin_codes.h"

namespace kalmo {

namespace {

constexpr const char* kGroupingExplanation =
    "\npossible error by using the same parameters\nfor groups of subbasins:\nat least the first AND the last "
    "subbasin code have\nto be specified with all their parameters like this:\n(if the smallest code is 1 and the "
    "largest code is 8)\n1\t8\n3\t3\n8\t8\n14\t14\n0.4\t0.4\n0.01\t0.01\n0.1\t0.1\n..\t..\nThen, to all "
    "subcatchments with zone-codes ranging from 1 to 7 the \nparameters of subbasin 1 will be assigned!";

constexpr const char* kTableError = "\n-----------------error------------\n";

void SkipRestOfLine(std::istream& in) {
  if (in) in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
}

}  // namespace

double StorageCoefficientMinutes(double hours) { return hours < 0.001 ? 0.06 : hours * 60.0; }

SubbasinParameters ReadSubbasinTable(std::istream& in, DiagnosticsLog& log, const std::vector<int>& zoneCodes,
                                     const std::string& controlFileName, const std::string& moduleName,
                                     const std::string& zoneGridName) {
  const int n = static_cast<int>(zoneCodes.size()) - 1;
  const int largest = n >= 1 ? zoneCodes[static_cast<std::size_t>(n)] : 0;
  auto placeOf = [&](int code) -> int {
    const auto it = std::lower_bound(zoneCodes.begin() + 1, zoneCodes.end(), code);
    return it != zoneCodes.end() && *it == code ? static_cast<int>(it - zoneCodes.begin()) : 0;
  };

  // Line 1: the listed codes, up to the largest one (the line may run on over line ends).
  std::vector<char> listed(static_cast<std::size_t>(n) + 1, 0);
  int lastCode = 0;
  int firstPlace = 0;
  while (n >= 1) {
    int code = 0;
    const bool newLine = SkipToNextCode(in);
    if (!(in >> code)) {
      // Free text after the codes: the line ended before the largest zone code.
      if (lastCode > 0) {
        in.clear();
        std::string word;
        in >> word;
        Fatal(log, 10, kTableError, "error reading code[", lastCode, "] for ", moduleName, " (from ", controlFileName,
              "): ",
              SubbasinCodeListEnded(lastCode, "\"" + word + "\"", zoneCodes, zoneGridName, "[" + moduleName + "]"));
      }
      Fatal(log, 10, kTableError, "error reading code[", lastCode, "] for ", moduleName, kGroupingExplanation);
    }
    const int place = code >= 1 && code <= largest ? placeOf(code) : 0;
    // A code on a new line that does not rise is the next line's first value: the code line
    // ended before the largest zone code.
    if (place == 0 || (newLine && lastCode > 0 && code <= lastCode)) {
      // Not the grouping of parameters: the zone grid and the list disagree, and which one
      // lacks the code is said.
      Fatal(log, 10, kTableError, "error! there is no code ", code, " (from ", controlFileName, ") for a subbasin in ",
            moduleName, ": ",
            SubbasinCodeMismatch(code, lastCode, newLine, zoneCodes, zoneGridName, "[" + moduleName + "]"));
    }
    listed[static_cast<std::size_t>(place)] = 1;
    if (firstPlace == 0 || place < firstPlace) firstPlace = place;
    lastCode = code;
    if (code == largest) break;
  }
  SkipRestOfLine(in);
  if (n >= 1 && firstPlace >= 3) {
    listed[1] = 1;  // the smallest sub-basin takes the first column
  } else if (firstPlace == 2) {
    // Neither a column nor a sub-basin before it to copy from.
    Fatal(log, 10, kTableError, "error! no parameters for the smallest code ", zoneCodes[1], " (from ", controlFileName,
          ") for a subbasin in ", moduleName, kGroupingExplanation);
  }

  SubbasinParameters p;
  const std::size_t size = static_cast<std::size_t>(n) + 1;
  p.code.assign(zoneCodes.begin(), zoneCodes.end());
  p.code[0] = 0;
  std::vector<double>* lines[6] = {
      &p.kelsqd, &p.kelsqi, &p.channelDensity, &p.kelsqlatReciprocal, &p.baseflowReduction, &p.snowRunoffFraction};
  const char* names[6] = {"kelsqd[",   "kelsqi[",        "channel network density[",
                          "kelsqlat[", "QB-Red.Faktor[", "SnowRunoff_fraction["};
  for (int line = 0; line < 6; ++line) {
    std::vector<double>& values = *lines[line];
    values.assign(size, 0.0);
    for (int i = 1; i <= n; ++i) {
      if (!listed[static_cast<std::size_t>(i)]) {
        values[static_cast<std::size_t>(i)] = values[static_cast<std::size_t>(i) - 1];
        continue;
      }
      double v = 0.0;
      if (!(in >> v)) {
        Fatal(log, 10, kTableError, "error reading ", names[line], zoneCodes[static_cast<std::size_t>(i)], "] for ",
              moduleName, kGroupingExplanation, line == 4 ? "\n" : "");
      }
      switch (line) {
        case 0:
        case 1:
          // A storage without a time constant has no recession: the runoff would leave in no
          // time, or grow without end for a negative one.
          if (!(v > 0.0) || !std::isfinite(v)) {
            Fatal(log, 10, kTableError, "error! ", names[line], zoneCodes[static_cast<std::size_t>(i)], "] is ", v,
                  " (from ", controlFileName, ") for ", moduleName, ": the storage coefficient must be above 0");
          }
          v = StorageCoefficientMinutes(v);
          break;
        case 3:
          if (v == 0.0) {
            Fatal(log, 10, kTableError, "error! kelsqlat[", zoneCodes[static_cast<std::size_t>(i)], "] is 0 (from ",
                  controlFileName, ") for ", moduleName, ": the storage coefficient must not be 0");
          }
          v = v < 0.0 ? 0.0 : 1.0 / v;
          break;
        default:
          break;
      }
      values[static_cast<std::size_t>(i)] = v;
    }
    SkipRestOfLine(in);
  }
  return p;
}

}  // namespace kalmo

/*
 * Reads past the gaps between zone codes and words the messages for a code list that disagrees
 * with the zone grid. SubbasinCodeMismatch decides whether the list stopped early or the grid
 * lacks the code, and hands the first case to SubbasinCodeListEnded.
 */
#include "framework/subbasin_codes.h"

#include <algorithm>
#include <cctype>

namespace kalmo {

bool SkipToNextCode(std::istream& in) {
  bool newLine = false;
  for (int c = in.peek(); c != std::char_traits<char>::eof() && std::isspace(c); c = in.peek()) {
    newLine = newLine || c == '\n';
    in.get();
  }
  return newLine;
}

std::string SubbasinCodeListEnded(int previous, const std::string& next, const std::vector<int>& zoneCodes,
                                  const std::string& zoneGrid, const std::string& section) {
  const int largest = zoneCodes.size() > 1 ? zoneCodes.back() : 0;
  // Needs ascending codes from index 1. With codes 3, 5, 9 and previous 3 it finds 5.
  const auto after = std::upper_bound(zoneCodes.begin() + 1, zoneCodes.end(), previous);
  const int unlisted = after == zoneCodes.end() ? largest : *after;
  return "the zone grid " + zoneGrid + " has cells of code " + std::to_string(unlisted) + ", which the code line of " +
         section + " does not list: the line ends with code " + std::to_string(previous) + " (" + next + " follows it)";
}

std::string SubbasinCodeMismatch(int code, int previous, bool newLine, const std::vector<int>& zoneCodes,
                                 const std::string& zoneGrid, const std::string& section) {
  const int largest = zoneCodes.size() > 1 ? zoneCodes.back() : 0;
  const std::string grid = "the zone grid " + zoneGrid;
  // With grid codes 3, 5, 9 and previous 5, a 2 on the next line means the list ended; a 7 there
  // lies between 5 and 9 and is reported as unknown to the grid.
  const bool listEnded = previous > 0 && newLine && (code <= previous || code > largest);
  if (listEnded) {
    return SubbasinCodeListEnded(previous, std::to_string(code) + " on the next line", zoneCodes, zoneGrid, section);
  }
  std::string codes;
  for (std::size_t i = 1; i < zoneCodes.size() && i <= 20; ++i)
    codes += (i > 1 ? " " : "") + std::to_string(zoneCodes[i]);
  if (zoneCodes.size() > 21) codes += " ...";
  return grid + " has no cell of code " + std::to_string(code) + ", which the code line of " + section +
         " lists (the grid's codes: " + codes + ")";
}

}  // namespace kalmo

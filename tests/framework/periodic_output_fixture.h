#pragma once
// Shared pieces of the periodic output tests: the 48 hourly steps from 31 December 2009,
// hour 1, to 1 January 2010, hour 24, with the values each cell takes, and a reader of
// the ASCII grids the output writes.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "framework/modelobject.h"
#include "support/test_files.h"
#include "support/test_nodata.h"

namespace kalmo::test {

constexpr int kSteps = 48;

struct StepDate {
  std::int64_t year, month, day, hour;
};

// Step t = 1..48: 31 December 2009 hours 1..24, then 1 January 2010 hours 1..24.
inline StepDate DateOfStep(int t) { return t <= 24 ? StepDate{2009, 12, 31, t} : StepDate{2010, 1, 1, t - 24}; }

inline void SetStepDate(modelobject& m, int t) {
  const StepDate d = DateOfStep(t);
  m.currentYear = d.year;
  m.currentMonth = d.month;
  m.currentDay = d.day;
  m.currentHour = d.hour;
}

// A cell's value at step t: its own base plus 7t mod 48, which runs through 0..47 once in
// 48 steps (1 at t = 7 is the first day's minimum, 44 at t = 20 its maximum; 0 at t = 48).
inline double CellBase(int r, int c) { return 100.0 * r + c; }
inline double StepPart(int t) { return (7 * t) % 48; }
inline double CellValue(int r, int c, int t) { return CellBase(r, c) + StepPart(t); }

// Sums of StepPart worked out by hand: 7+14+...+24 over the first day, 0+1+...+47 over all.
constexpr double kFirstDaySum = 516;
constexpr double kSecondDaySum = 612;
constexpr double kRunSum = 1128;

// Values of an ESRI ASCII grid, row 1 first; empty when the header does not match.
inline std::vector<std::vector<double>> ReadAsciiGrid(const std::string& name, int ncols, int nrows) {
  std::istringstream in(ReadFile(name));
  std::string word;
  double value = 0;
  std::vector<double> header;
  for (int i = 0; i < 6 && in >> word >> value; ++i) header.push_back(value);
  if (header.size() != 6 || header[0] != ncols || header[1] != nrows) return {};
  std::vector<std::vector<double>> rows(static_cast<std::size_t>(nrows) + 1,
                                        std::vector<double>(static_cast<std::size_t>(ncols) + 1, 0.0));
  for (int r = 1; r <= nrows; ++r) {
    for (int c = 1; c <= ncols; ++c) in >> rows[r][c];
  }
  if (in.fail()) return {};
  return rows;
}

}  // namespace kalmo::test

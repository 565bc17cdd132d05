#pragma once
// The Gregorian calendar of a date: month lengths and days of the year follow the date's own
// year, so that a run over decades ends every February on its real last day.

#include <cstdint>

namespace kalmo {

constexpr bool IsLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days of `month` (1..12) in `year`; 0 for a month outside 1..12.
constexpr int DaysInMonth(std::int64_t year, std::int64_t month) {
  constexpr int kCommon[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kCommon[month];
}

constexpr int DaysInYear(std::int64_t year) { return IsLeapYear(year) ? 366 : 365; }

// Days of the months of `year` before `month`: 0 before January (and for a month below 1), 334
// or 335 before December; a month past December counts the whole year.
constexpr int DaysBeforeMonth(std::int64_t year, std::int64_t month) {
  int n = 0;
  for (std::int64_t m = 1; m < month && m <= 12; ++m) n += DaysInMonth(year, m);
  return n;
}

// Day of the year of `day` in `month` of `year`: 1 on 1 January, 61 on 1 March of a leap year.
constexpr int DayOfYear(std::int64_t year, std::int64_t month, std::int64_t day) {
  return static_cast<int>(day + DaysBeforeMonth(year, month));
}

}  // namespace kalmo

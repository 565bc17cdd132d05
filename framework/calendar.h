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

// Day of the year of `day` in `month` of `year`: 1 on 1 January, 61 on 1 March of a leap year.
constexpr int DayOfYear(std::int64_t year, std::int64_t month, std::int64_t day) {
  std::int64_t n = day;
  for (std::int64_t m = 1; m < month && m <= 12; ++m) n += DaysInMonth(year, m);
  return static_cast<int>(n);
}

}  // namespace kalmo

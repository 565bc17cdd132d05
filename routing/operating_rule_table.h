#pragma once
// The operating-rule table shared by abstractions and reservoirs: an amount against an index
// quantity (discharge or volume), one column per day of the year, blended linearly between
// the columns' days. Optional per-column caps, week days and hours restrict it; a "flow
// indexed" table is read in reverse (the index column holds the amounts).
//
// Section layout:
//   [name]
//   n d1 d2 ... dP          (no or one day: one column for the whole year)
//   x1 v1,1 ... v1,P        (n rows)
//   TargetCap = c1 ... cP   (optional key lines, any order)
//   WeekDays = 12345 ...    (digits 1 Monday .. 7 Sunday)
//   start_hour = ...  stop_hour = ...  TableIndex = Flow
// The section ends at a line with "[", an empty line or the end of the file.

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace kalmo {

class DiagnosticsLog;

// Code of a missing or malformed rule section.
inline constexpr int kRuleSectionCode = 34;

struct OperatingRuleTable {
  static constexpr std::size_t kMaxLineLength = 2400;

  int pointCount = 0;     // n, rows
  int tableDayCount = 0;  // P, columns
  // Arrays numbered from 1 (entry 0 unused).
  std::vector<std::int64_t> weekDays;  // [P]
  std::vector<int> tableDays;          // [P]
  std::vector<int> startHours, stopHours;
  std::vector<double> indexPoints;               // [n]
  std::vector<std::vector<double>> dayTables;    // [P][n]
  std::vector<std::vector<double>> slopeTables;  // [P][n]
  std::vector<double> targetCap;                 // [P], m3/s
  bool flowIndexed = false;

  // Column i and weight w of a date: the blend w * column i + (1 - w) * column i - 1.
  struct DayBlend {
    int column = 1;
    double weight = 1;
  };

  // 1 (Monday) .. 7 (Sunday) of the calendar date, with hour 0 counted as the previous day
  // (the step ending at midnight belongs to that day). Pure calendar arithmetic.
  static int WeekDay(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour);

  // The blend of the date's day of the year (a month 0 counts the day alone).
  DayBlend Blend(std::int64_t year, std::int64_t month, std::int64_t day) const;
  // Blends `values`[c] over the columns of `b`.
  static double Mix(const std::vector<double>& values, DayBlend b);
  double BlendAt(const std::vector<std::vector<double>>& tables, int k, DayBlend b) const;
  // Interpolated value of index u (0 at or below the first index point); the reverse look-up
  // when flowIndexed.
  double Lookup(double u, DayBlend b) const;
  // Column i active on this week day and hour; `minusOneActive`: a column without WeekDays is
  // active at all hours (reservoirs).
  bool Active(int i, int weekDay, std::int64_t hour, bool minusOneActive) const;
  void ComputeSlopes();

  // Rewinds `in` and positions it behind the line whose first token is `name`; FATAL 34 when
  // there is none.
  static void FindSection(std::istream& in, const std::string& name, DiagnosticsLog& log);
  // Reads the table that follows the head line `head` (already read, with n >= 1). Rows with
  // fewer than P + 1 numbers or n < 1 are FATAL 34 naming the section.
  void Read(std::istream& in, const std::string& head, const std::string& section, DiagnosticsLog& log);
  // n of a head line; false when it does not begin with a number.
  static bool HeadCount(const std::string& head, int& n);
};

}  // namespace kalmo

/*
 * Reads a rule table from a section of a control file and evaluates it for a date and an index
 * value. FindSection leaves the stream behind the section's name line; Read then takes the rows
 * and the optional key lines, checks them and has ComputeSlopes prepare the slopes that Lookup
 * depends on. For a query, Blend turns the date into a pair of neighbouring day columns with a
 * weight, and Lookup interpolates along the rows with it. WeekDay and Active decide separately
 * whether a day column applies at an hour. Days, rows and columns count from 1, and entry 0 of the
 * arrays is padding.
 */
#include "routing/operating_rule_table.h"

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <type_traits>

#include "framework/calendar.h"
#include "framework/control_file_origin.h"
#include "framework/diagnostics_log.h"

namespace kalmo {

namespace {

constexpr const char* kNumberCharacters = "0123456789.eE+-";

bool GetLine(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool IsBlank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

// Runs of number characters separated by blanks and tabs, up to the first other character.
std::vector<std::string> NumberTokens(const std::string& text) {
  std::vector<std::string> tokens;
  std::size_t p = 0;
  for (;;) {
    p = text.find_first_not_of(" \t", p);
    if (p == std::string::npos) break;
    const std::size_t e = text.find_first_not_of(kNumberCharacters, p);
    // A character that cannot belong to a number ends the list, not just the token: "12 1 100 x 7"
    // gives 12, 1 and 100.
    if (e == p) break;
    tokens.push_back(text.substr(p, e == std::string::npos ? std::string::npos : e - p));
    if (e == std::string::npos) break;
    p = e;
  }
  return tokens;
}

// `word` as one number to its end; infinities and NaN pass here to be named by the checks of
// the rows.
bool WholeNumber(const std::string& word, double& value) {
  char* end = nullptr;
  const double v = std::strtod(word.c_str(), &end);
  if (end == word.c_str() || *end != '\0') return false;
  value = v;
  return true;
}

// Numbers after the first "=" of a key line, as many as stand there (up to `count`); false with
// `bad` set at a word that is not one whole number ("1,5" is not 1).
template <typename T>
bool ReadKeyValues(const std::string& line, std::vector<T>& target, int count, std::string& bad) {
  const std::size_t eq = line.find('=');
  if (eq == std::string::npos) return true;
  std::istringstream in(line.substr(eq + 1));
  std::string word;
  for (int i = 1; i <= count && in >> word; ++i) {
    double v = 0;
    // For whole-number keys "8.0" passes and "8.5" does not. NaN fails the comparison with its
    // truncated value, and infinity fails the bound.
    if (!WholeNumber(word, v) || (std::is_integral_v<T> && !(v == std::trunc(v) && std::fabs(v) < 1e15))) {
      bad = word;
      return false;
    }
    target[static_cast<std::size_t>(i)] = static_cast<T>(v);
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March so that a leap day falls at the year's end. For 1970-01-01 this
  // gives y = 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

int OperatingRuleTable::WeekDay(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour) {
  std::int64_t days = DaysFromCivil(year, month, day);
  // Hour 0 closes the day before, so it takes that day's weekday.
  if (hour <= 0) days -= 1;
  // Adding 7 before the second remainder keeps days before 1970 in 0..6. Monday becomes 1 and
  // Sunday 7: day 0 gives 3, hence 4, a Thursday.
  const std::int64_t r = ((days + 3) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
  return static_cast<int>(r) + 1;
}

OperatingRuleTable::DayBlend OperatingRuleTable::Blend(std::int64_t year, std::int64_t month, std::int64_t day) const {
  DayBlend b;
  // The days of the date's own year, as the land-use table counts them: in a leap year 1 March
  // is day 61 and 31 December day 366.
  const int doy = DayOfYear(year, month, day);
  const int P = tableDayCount;
  if (P > 1 && doy > tableDays[1]) {
    int i = P;
    // Finds the first column whose day is not before the date, which relies on rising table days.
    // With days 1, 100 and 200, day 130 gives column 3 and weight (130 - 100) / 100 = 0.3.
    for (int c = 2; c <= P; ++c)
      if (tableDays[static_cast<std::size_t>(c)] >= doy) {
        i = c;
        break;
      }
    const double d0 = tableDays[static_cast<std::size_t>(i - 1)];
    const double d1 = tableDays[static_cast<std::size_t>(i)];
    b.column = i;
    b.weight = d1 != d0 ? (doy - d0) / (d1 - d0) : 1.0;
  }
  return b;
}

double OperatingRuleTable::Mix(const std::vector<double>& values, DayBlend b) {
  const auto i = static_cast<std::size_t>(b.column);
  // A column of 1 or less means there is no earlier column to blend with. Otherwise weight 0.3
  // between 10 and 20 gives 0.3 * 20 + 0.7 * 10 = 13.
  if (b.column <= 1) return values[1];
  return b.weight * values[i] + (1 - b.weight) * values[i - 1];
}

double OperatingRuleTable::BlendAt(const std::vector<std::vector<double>>& tables, int k, DayBlend b) const {
  const auto ki = static_cast<std::size_t>(k);
  const auto i = static_cast<std::size_t>(b.column);
  if (b.column <= 1) return tables[1][ki];
  return b.weight * tables[i][ki] + (1 - b.weight) * tables[i - 1][ki];
}

// Walks down from the last segment to the first one that starts below u and follows its slope.
// With index points 10, 20, 30 and values 1, 3, 4, u = 25 stops at k = 2 and gives 3 + 0.1 * 5 =
// 3.5. At or below the first point the result is 0.
double OperatingRuleTable::Lookup(double u, DayBlend b) const {
  const int n = pointCount;
  if (!flowIndexed) {
    for (int k = n - 1; k >= 1; --k) {
      const double x = indexPoints[static_cast<std::size_t>(k)];
      if (x < u) return BlendAt(dayTables, k, b) + BlendAt(slopeTables, k, b) * (u - x);
    }
    return 0;
  }
  // Here the day values are the index and the index points the result, so the slopes are inverted
  // too: in the same table u = 3.5 gives 20 + 10 * 0.5 = 25.
  for (int k = n - 1; k >= 1; --k) {
    const double g = BlendAt(dayTables, k, b);
    if (g < u) return indexPoints[static_cast<std::size_t>(k)] + BlendAt(slopeTables, k, b) * (u - g);
  }
  return 0;
}

bool OperatingRuleTable::Active(int i, int weekDay, std::int64_t hour, bool minusOneActive) const {
  const auto ii = static_cast<std::size_t>(i);
  if (minusOneActive && weekDays[ii] == -1) return true;
  // The decimal digits list the weekdays: 135 means Monday, Wednesday and Friday. Both the start
  // and the stop hour are included.
  const std::string digits = std::to_string(weekDays[ii]);
  if (digits.find(static_cast<char>('0' + weekDay)) == std::string::npos) return false;
  return startHours[ii] <= hour && hour <= stopHours[ii];
}

void OperatingRuleTable::ComputeSlopes() {
  const int n = pointCount;
  for (int l = 1; l <= tableDayCount; ++l) {
    const std::vector<double>& v = dayTables[static_cast<std::size_t>(l)];
    std::vector<double>& s = slopeTables[static_cast<std::size_t>(l)];
    for (int m = 1; m < n; ++m) {
      const auto a = static_cast<std::size_t>(m), z = a + 1;
      const double dx = indexPoints[z] - indexPoints[a];
      const double dv = v[z] - v[a];
      const double num = flowIndexed ? dx : dv;
      const double den = flowIndexed ? dv : dx;
      // Equal neighbours are allowed by the checks in Read, so a zero step must not divide; the
      // segment then stays flat.
      s[a] = den != 0 ? num / den : 0.0;
    }
    s[static_cast<std::size_t>(n)] = 0;
  }
}

void OperatingRuleTable::FindSection(std::istream& in, const std::string& name, DiagnosticsLog& log) {
  NoteSectionSought(name);
  // A stream that has failed at its end would refuse the seek, so its flags are cleared first.
  in.clear();
  in.seekg(0);
  std::string line;
  while (GetLine(in, line)) {
    std::istringstream words(line);
    std::string token;
    if (words >> token && token == name) return;
  }
  in.clear();
  Fatal(log, kRuleSectionCode, "section ", name, " not found in control file");
}

bool OperatingRuleTable::HeadCount(const std::string& head, int& n) {
  const std::vector<std::string> tokens = NumberTokens(head);
  if (tokens.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(tokens[0].c_str(), &end, 10);
  if (end == tokens[0].c_str()) return false;
  n = static_cast<int>(v);
  return true;
}

void OperatingRuleTable::Read(std::istream& in, const std::string& head, const std::string& section,
                              DiagnosticsLog& log) {
  int n = 0;
  if (!HeadCount(head, n) || n < 1)
    Fatal(log, kRuleSectionCode, "section ", section, ": the head line needs a row count of at least 1:\n", head);
  const std::vector<std::string> tokens = NumberTokens(head);
  // The head is the row count followed by the table days: "12 1 100 200" means 12 rows with three
  // day columns, so each row needs four numbers. With one or two tokens there is a single column,
  // and its day is set to 1.
  const int P = tokens.size() <= 2 ? 1 : static_cast<int>(tokens.size()) - 1;
  pointCount = n;
  tableDayCount = P;
  const auto p1 = static_cast<std::size_t>(P) + 1, n1 = static_cast<std::size_t>(n) + 1;
  tableDays.assign(p1, 0);
  // The -1 entries stay for columns that the key lines do not mention; Active can treat such a
  // weekday entry as active at all hours.
  weekDays.assign(p1, -1);
  startHours.assign(p1, -1);
  stopHours.assign(p1, -1);
  targetCap.assign(p1, -1.0);
  indexPoints.assign(n1, 0.0);
  dayTables.assign(p1, std::vector<double>(n1, 0.0));
  slopeTables.assign(p1, std::vector<double>(n1, 0.0));
  if (P == 1) {
    tableDays[1] = 1;
  } else {
    for (int l = 1; l <= P; ++l)
      tableDays[static_cast<std::size_t>(l)] =
          static_cast<int>(std::strtol(tokens[static_cast<std::size_t>(l)].c_str(), nullptr, 10));
  }
  std::string line;
  for (int k = 1; k <= n; ++k) {
    if (!GetLine(in, line)) Fatal(log, kRuleSectionCode, "section ", section, ": row ", k, " of ", n, " is missing");
    std::istringstream row(line);
    const auto ki = static_cast<std::size_t>(k);
    std::string word;
    // Each value is a whole word: a stream read would take the 4 of "4,5" and leave the rest.
    auto value = [&](double& target) {
      if (!(row >> word)) return false;
      if (!WholeNumber(word, target))
        Fatal(log, kRuleSectionCode, "section ", section, ": row ", k, ": \"", word,
              "\" is not a number (a decimal point, not a comma):\n", line);
      return true;
    };
    bool complete = value(indexPoints[ki]);
    for (int l = 1; complete && l <= P; ++l) complete = value(dayTables[static_cast<std::size_t>(l)][ki]);
    if (!complete)
      Fatal(log, kRuleSectionCode, "section ", section, ": row ", k, " needs an index value and ", P, " values:\n",
            line);
  }
  // Key lines may come in any order and unknown ones are skipped. A blank line, a "[" or the end
  // of the file ends them.
  while (GetLine(in, line)) {
    if (line.find('[') != std::string::npos || IsBlank(line)) break;
    std::string bad;
    bool read = true;
    if (line.find("TargetCap") != std::string::npos) {
      read = ReadKeyValues(line, targetCap, P, bad);
    } else if (line.find("WeekDays") != std::string::npos) {
      read = ReadKeyValues(line, weekDays, P, bad);
    } else if (line.find("start_hour") != std::string::npos) {
      read = ReadKeyValues(line, startHours, P, bad);
    } else if (line.find("stop_hour") != std::string::npos) {
      read = ReadKeyValues(line, stopHours, P, bad);
    } else if (line.find("TableIndex") != std::string::npos) {
      const std::size_t eq = line.find('=');
      flowIndexed = eq != std::string::npos && line.find("Flow", eq + 1) != std::string::npos;
    }
    if (!read)
      Fatal(log, kRuleSectionCode, "section ", section, ": \"", bad,
            "\" is not a number of this key (a decimal point, not a comma; whole numbers for WeekDays and the "
            "hours):\n",
            line);
  }
  in.clear();
  // The look-up walks the rows as a rising index: a row below the one before it would take the
  // amount of the wrong row. Read in reverse, the amounts of every day column are the index.
  for (int k = 1; k <= n; ++k) {
    const auto ki = static_cast<std::size_t>(k);
    auto notFinite = [&](const std::string& what, double value) {
      Fatal(log, kRuleSectionCode, "section ", section, ": row ", k, ": ", what, " ", value, " is not finite");
    };
    auto falling = [&](const std::string& what, double value, double before) {
      Fatal(log, kRuleSectionCode, "section ", section, ": row ", k, ": ", what, " ", value,
            " is below the row before (", before, "); the rows must rise");
    };
    // Finiteness is checked before the order because comparisons with NaN are false, so a NaN
    // would slip through the test for falling rows.
    if (!std::isfinite(indexPoints[ki])) notFinite("the index value", indexPoints[ki]);
    for (int l = 1; l <= P; ++l)
      if (!std::isfinite(dayTables[static_cast<std::size_t>(l)][ki]))
        notFinite("the value of day column " + std::to_string(l), dayTables[static_cast<std::size_t>(l)][ki]);
    if (k == 1) continue;
    if (indexPoints[ki] < indexPoints[ki - 1]) falling("the index value", indexPoints[ki], indexPoints[ki - 1]);
    for (int l = 1; flowIndexed && l <= P; ++l) {
      const std::vector<double>& v = dayTables[static_cast<std::size_t>(l)];
      if (v[ki] < v[ki - 1])
        falling("the value of day column " + std::to_string(l) + " (TableIndex = Flow)", v[ki], v[ki - 1]);
    }
  }
  ComputeSlopes();
}

}  // namespace kalmo

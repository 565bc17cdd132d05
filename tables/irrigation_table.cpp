/*
 * Turns the text of the irrigation table into entries whose events are dated by month and day.
 * ReadIrrigationEntries reads word by word through ReadNumber and branches on the method; for
 * method 2 it hands the rest of the line to ExpandIrrigationRules. That function moves one
 * position through the text with SkipPast and NumberAt, lets EventCalendar step the dates and
 * appends through AddEvent, so several rules add up in one entry. Input that cannot be read ends
 * in a fatal log entry with code 29 instead of a partly filled table.
 */
#include "tables/irrigation_table.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <istream>
#include <limits>
#include <type_traits>

#include "framework/calendar.h"
#include "framework/diagnostics_log.h"

namespace kalmo {

namespace {

// Longer names are cut to this length without an error.
constexpr std::size_t kMaxNameLength = 50;

// A whole word as a number; false when the word is not exactly one number.
template <typename T>
bool ParseWord(const std::string& word, T& value) {
  if (word.empty()) return false;
  const char* begin = word.c_str();
  char* end = nullptr;
  // The conversion functions set errno on overflow but never clear it, so a value left from an
  // earlier call would look like a failure.
  errno = 0;
  if constexpr (std::is_floating_point_v<T>) {
    const double v = std::strtod(begin, &end);
    // The end test rejects trailing text such as "12mm"; the last test rejects the words "inf" and
    // "nan", which strtod accepts.
    if (end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    value = v;
  } else {
    const long long v = std::strtoll(begin, &end, 10);
    // Parsed in the wide type first, so a number too large for T is refused instead of being cut
    // down by the cast.
    if (end == begin || *end != '\0' || errno == ERANGE || v < std::numeric_limits<T>::min() ||
        v > std::numeric_limits<T>::max()) {
      return false;
    }
    value = static_cast<T>(v);
  }
  return true;
}

template <typename T>
bool ReadNumber(std::istream& in, T& value) {
  std::string word;
  // The word is consumed even when it is no number, while value is then left unchanged; callers
  // treat a failure as final.
  return static_cast<bool>(in >> word) && ParseWord(word, value);
}

// The number that starts at `pos` (after blanks) as sscanf would read it; `pos` moves past it.
template <typename T>
bool NumberAt(const std::string& text, std::size_t& pos, T& value) {
  // A position equal to the length is allowed: it points at the terminating null, where no number
  // is found and the call returns false.
  if (pos > text.size()) return false;
  const char* begin = text.c_str() + pos;
  char* end = nullptr;
  errno = 0;
  if constexpr (std::is_floating_point_v<T>) {
    // Unlike ParseWord, text may follow the number: "10mm" gives 10 and leaves the position at
    // "mm".
    const double v = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE || !std::isfinite(v)) return false;
    value = v;
  } else {
    const long long v = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      return false;
    }
    // "1.5" where a whole number belongs is no 1.
    if (end[0] == '.' && end[1] >= '0' && end[1] <= '9') return false;
    value = static_cast<T>(v);
  }
  // Reached only on success; after a failure the position stays where it was.
  pos += static_cast<std::size_t>(end - begin);
  return true;
}

// Moves `pos` behind the next `keyword` at or after it; false when there is none.
bool SkipPast(const std::string& text, std::size_t& pos, const char* keyword) {
  // Matches a plain substring, not a whole word, so "to" is also found inside a longer word.
  const std::size_t found = text.find(keyword, pos);
  if (found == std::string::npos) return false;
  pos = found + std::char_traits<char>::length(keyword);
  return true;
}

// Calendar of events without a year: every year has the months of `year`.
class EventCalendar {
 public:
  explicit EventCalendar(std::int64_t year) : year(year) {}
  int Length(int month) const { return DaysInMonth(year, month); }
  void Clamp(int& month, int& day) const {
    // The month is limited first because the length of the month is looked up with it. In a year
    // without a leap day, 2 30 becomes 2 28, and month 13 becomes 12.
    month = std::min(std::max(month, 1), 12);
    day = std::min(std::max(day, 1), Length(month));
  }
  // Day of the year 1 .. YearLength().
  long long DayOfYear(int month, int day) const { return kalmo::DayOfYear(year, month, day); }
  long long YearLength() const { return DaysInYear(year); }
  // Moves the date `step` days on, across month and year ends; returns the year ends passed.
  long long Advance(int& month, int& day, long long step) const {
    long long years = 0;
    // January 30 plus 5 days is day 35, minus 31 gives February 4; December 28 plus 7 gives
    // January 4 and one year end passed. The loop only goes forward, so the step must not be
    // negative.
    long long d = day + step;
    while (d > Length(month)) {
      d -= Length(month);
      if (++month > 12) {
        month = 1;
        ++years;
      }
    }
    day = static_cast<int>(d);
    return years;
  }

 private:
  std::int64_t year;
};

[[noreturn]] void EntryError(DiagnosticsLog& log, int entryNumber, const char* reason) {
  Fatal(log, 29, "for irrigation code ", entryNumber, reason);
}

}  // namespace

void IrrigationTableEntry::AddEvent(std::int64_t month, std::int64_t day, double amount) {
  // The first event also creates the unused element 0, so the count is always the array size minus
  // 1.
  if (months.empty()) {
    months.push_back(0);
    days.push_back(0);
    amounts.push_back(0.0);
  }
  months.push_back(month);
  days.push_back(day);
  amounts.push_back(amount);
  tabcnt = static_cast<int>(months.size()) - 1;
}

void IrrigationRuleFormatError(DiagnosticsLog& log, int entryNumber) {
  Fatal(log, 29, "irrigation description for irrigation type ", entryNumber, " is wrong ",
        "there are 4 possible ways to define irrigation rules:\ntwo schedule variants:\n1.: \"starting from MM DD "
        "with XX mm to MM DD with YY mm every ZZ day\"\n2.: \"starting from MM DD with XX mm AA times every ZZ "
        "days\"\n where MM and DD are Month and day, XX is the first irrigation amount \n per irrigation event in "
        "mm/day, ZZ is the time step (e.g. every 4 days..),\n YY is the last irrigation amount in mm/day (it is "
        "linearly interpolated)\n and AA is a repeat counter (only in the secound format).\n The model recognises "
        "both formats by the different formats by analysing the\n key-words \"starting from\", \"to\" and "
        "\"times\"\n note: there may be defined multiple irrigation schemes in one row,\n but they have to be of "
        "the same type (1. or 2.) \n and they have to be seperated by a semicolon (;)\n 3.: irrigation control by "
        "demand (1): suction (psi) for start and end of irrigation must be provided\n 4.: irrigation control by "
        "demand (2): ratio between ETR and ETP for irrigation start must be provided\n");
}

namespace {

// Irrigation water is only ever added: a negative amount would take water out of the soil.
void CheckAmount(DiagnosticsLog& log, int code, const char* key, double amount) {
  // Written as a negated comparison so that NaN is refused too; an amount of 0 is accepted.
  if (!(amount >= 0.0) || !std::isfinite(amount)) {
    Fatal(log, 29, "[irrigation_table]: irrigation code ", code, ": the ", key, " (", amount,
          " mm) must be finite and not negative");
  }
}

// Suctions are heads below atmospheric pressure, counted positive (m).
void CheckSuction(DiagnosticsLog& log, int code, const char* key, double suction) {
  if (!(suction >= 0.0) || !std::isfinite(suction)) {
    Fatal(log, 29, "[irrigation_table]: irrigation code ", code, ": the ", key, " (", suction,
          " m) must be finite and not negative");
  }
}

}  // namespace

void ExpandIrrigationRules(const std::string& text, int entryNumber, std::int64_t calendarYear,
                           IrrigationTableEntry& entry, DiagnosticsLog& log) {
  const EventCalendar calendar(calendarYear);
  // The numbers are read as far as they go: "10,5 mm" would give 10 mm without a word.
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const auto digit = [&](std::size_t k) { return text[k] >= '0' && text[k] <= '9'; };
    if (text[i] == ',' && digit(i - 1) && digit(i + 1)) {
      // Cuts out the whole word around the comma for the message, up to the nearest blank or the
      // end of the text on either side.
      const std::size_t from = text.find_last_of(" \t", i), to = text.find_first_of(" \t", i);
      const std::size_t first = from == std::string::npos ? 0 : from + 1;
      Fatal(log, 29, "irrigation description for irrigation type ", entryNumber, ": \"",
            text.substr(first, to == std::string::npos ? std::string::npos : to - first),
            "\" holds a decimal comma: write a decimal point");
    }
  }
  std::size_t pos = text.find("starting from");
  if (pos == std::string::npos) IrrigationRuleFormatError(log, entryNumber);
  auto fail = [&] { IrrigationRuleFormatError(log, entryNumber); };
  auto checkStep = [&](long long step) {
    if (step < 1) {
      Fatal(log, 29, "irrigation description for irrigation type ", entryNumber, ": the step \"every ", step,
            "\" must be at least one day");
    }
  };

  while (pos != std::string::npos) {
    pos += std::char_traits<char>::length("starting from");
    // An early test that either keyword follows at all; which variant applies is decided after the
    // first amount has been read.
    if (text.find("to", pos) == std::string::npos && text.find("times", pos) == std::string::npos) fail();
    int startMonth = 0, startDay = 0;
    if (!NumberAt(text, pos, startMonth) || !NumberAt(text, pos, startDay)) fail();
    calendar.Clamp(startMonth, startDay);
    double firstAmount = 0.0;
    if (!SkipPast(text, pos, "with") || !NumberAt(text, pos, firstAmount)) fail();
    CheckAmount(log, entry.code, "first amount", firstAmount);

    // The search covers all the remaining text, not just this rule. A "to" in a later rule would
    // make an earlier "times" rule be read as this variant, so the rules of one row must be of the
    // same kind.
    if (text.find("to", pos) != std::string::npos) {
      SkipPast(text, pos, "to");
      int endMonth = 0, endDay = 0;
      if (!NumberAt(text, pos, endMonth) || !NumberAt(text, pos, endDay)) fail();
      calendar.Clamp(endMonth, endDay);
      double lastAmount = 0.0;
      if (!SkipPast(text, pos, "with") || !NumberAt(text, pos, lastAmount)) fail();
      CheckAmount(log, entry.code, "last amount", lastAmount);
      long long step = 0;
      if (!SkipPast(text, pos, "every") || !NumberAt(text, pos, step)) fail();
      checkStep(step);

      // An end date earlier in the year than the start lies in the following year.
      const long long startOrdinal = calendar.DayOfYear(startMonth, startDay);
      long long endOrdinal = calendar.DayOfYear(endMonth, endDay);
      // In a year of 365 days, a start on November 1 (305) and an end on February 28 (59) give an
      // end of 424, which the dates below reach by counting the year ends they pass.
      if (endOrdinal < startOrdinal) endOrdinal += calendar.YearLength();
      // Earlier rules of the row may already have added events; only those from here on are
      // interpolated.
      const int first = entry.tabcnt + 1;
      entry.AddEvent(startMonth, startDay, firstAmount);
      int month = startMonth, day = startDay;
      long long years = 0;
      while (true) {
        years += calendar.Advance(month, day, step);
        // The end date is a limit, not necessarily an event: from May 1 to May 11 every 4 days
        // gives May 1, 5 and 9, since May 13 lies beyond it.
        if (calendar.DayOfYear(month, day) + years * calendar.YearLength() > endOrdinal) break;
        entry.AddEvent(month, day, firstAmount);
      }
      const int last = entry.tabcnt;
      // A single event leaves a span of 0 to divide by, so it is handled apart and takes the last
      // amount.
      if (last == first) {
        entry.amounts[static_cast<std::size_t>(last)] = lastAmount;
      } else {
        // Amounts are spread by event number, not by date: three events from 10 to 20 mm get 10,
        // 15 and 20, so the last event carries the full last amount even when it falls before the
        // end date.
        const double span = last - first;
        for (int k = first; k <= last; ++k) {
          entry.amounts[static_cast<std::size_t>(k)] =
              (k - first) / span * lastAmount + (last - k) / span * firstAmount;
        }
        entry.amounts[static_cast<std::size_t>(last)] = lastAmount;
      }
    } else if (text.find("times", pos) != std::string::npos) {
      long long repeats = 0;
      // The repeat counter stands behind the unit of the amount, so this variant needs the word
      // "mm", which the other one does not look for.
      if (!SkipPast(text, pos, "mm") || !NumberAt(text, pos, repeats)) fail();
      long long step = 0;
      if (!SkipPast(text, pos, "every") || !NumberAt(text, pos, step)) fail();
      if (repeats < 1) {
        Fatal(log, 29, "irrigation description for irrigation type ", entryNumber, ": the repeat counter \"", repeats,
              " times\" must be at least 1");
      }
      checkStep(step);
      int month = startMonth, day = startDay;
      for (long long k = 0; k < repeats; ++k) {
        // The first event falls on the start date itself, so 3 times every 10 days from May 1
        // gives May 1, 11 and 21. Year ends passed are ignored because events carry no year.
        if (k > 0) calendar.Advance(month, day, step);
        entry.AddEvent(month, day, firstAmount);
      }
    } else {
      // Reached when the only keyword stood before the first amount: it satisfied the early test
      // but has been passed by now.
      log << "FATAL: none of the keywords \"to\" or \"times\" could be found!\n"
          << "[end-entry]";
      fail();
    }
    // The next rule is found by its opening words; the semicolon between rules is not examined.
    pos = text.find("starting from", pos);
  }
}

std::vector<IrrigationTableEntry> ReadIrrigationEntries(std::istream& in, int count, std::int64_t calendarYear,
                                                        DiagnosticsLog& log) {
  // The count is not trusted for the allocation: the table grows with the entries read.
  std::vector<IrrigationTableEntry> table;
  // Only the reservation is limited to 1000 entries; a larger table still grows as it is read. The
  // extra place is for element 0.
  table.reserve(static_cast<std::size_t>(std::clamp(count, 0, 1000)) + 1);
  table.emplace_back().code = count;
  for (int i = 1; i <= count; ++i) {
    in >> std::ws;
    if (in.peek() == std::char_traits<char>::eof()) {
      Fatal(log, 29, "the section [irrigation_table] ends after ", i - 1, " of ", count, " irrigation types");
    }
    // The reference stays valid for this pass because the table grows only here, at the start of
    // the next one.
    IrrigationTableEntry& e = table.emplace_back();
    std::string name;
    if (!ReadNumber(in, e.code) || !(in >> name) || !ReadNumber(in, e.method) || !ReadNumber(in, e.origin)) {
      EntryError(log, i, ": code, name, method, or origin could not be read correctly\n");
    }
    e.name = name.substr(0, kMaxNameLength);
    // The line of a method 4 entry holds the ratio in place of the two suctions, so these get
    // fixed values and no events are read.
    if (e.method == 4) {
      if (!ReadNumber(in, e.minETRtoETP)) EntryError(log, i, ": min(ETR/ETP) could not be read correctly\n");
      e.psi_dry = 20.0;
      e.psi_wet = 3.45;
      continue;
    }
    // Every method but 4 must supply both suctions, even where the events alone set the
    // irrigation.
    if (!ReadNumber(in, e.psi_dry) || !ReadNumber(in, e.psi_wet)) {
      EntryError(log, i, ": psi_dry or psi_wet could not be read correctly\n");
    }
    if (e.method == 3) {
      // Irrigation by demand starts and stops at these suctions: a negative one is never reached.
      CheckSuction(log, e.code, "psi_dry", e.psi_dry);
      CheckSuction(log, e.code, "psi_wet", e.psi_wet);
    }
    if (e.method == 1) {
      int events = 0;
      if (!ReadNumber(in, events) || events < 0) EntryError(log, i, ": tabcnt could not be read correctly\n");
      for (int j = 1; j <= events; ++j) {
        std::int64_t month = 0, day = 0;
        double amount = 0.0;
        if (!ReadNumber(in, month) || !ReadNumber(in, day) || !ReadNumber(in, amount)) {
          Fatal(log, 29, "for irrigation code ", i, " month[", j, "] or day[", j, "] or amount[", j,
                "] could not be read\n");
        }
        const std::string key = "amount[" + std::to_string(j) + "]";
        CheckAmount(log, e.code, key.c_str(), amount);
        e.AddEvent(month, day, amount);
      }
      // With 0 events AddEvent never runs, and the arrays stay empty without even their element 0.
      e.tabcnt = events;
    } else if (e.method == 2) {
      // The rules stand on the rest of the line that holds psi_wet.
      std::string rules;
      // Reading psi_wet stopped at the blank behind it, so the rest of the line is still unread.
      // If nothing follows, the empty text holds no "starting from" and ends in the format error.
      std::getline(in, rules);
      ExpandIrrigationRules(rules, i, calendarYear, e, log);
    }
  }
  return table;
}

}  // namespace kalmo

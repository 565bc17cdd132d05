#pragma once
// One irrigation type of "[irrigation_table]": when and how much to irrigate, by explicit
// dated events (method 1), by schedule rules expanded into dated events (method 2), or by
// demand from soil suction (3) or from the ratio of real to potential evapotranspiration (4).

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace kalmo {

class DiagnosticsLog;

struct IrrigationTableEntry {
  int code = 0;  // in element 0 of a table: the number of entries
  std::string name;
  int method = 0;
  int origin = 0;
  double psi_dry = 0.0;
  double psi_wet = 0.0;
  double minETRtoETP = 0.0;
  int tabcnt = 0;
  // Events 1 .. tabcnt (element 0 unused); empty for methods 3 and 4.
  std::vector<std::int64_t> months;
  std::vector<std::int64_t> days;
  std::vector<double> amounts;  // mm per day

  // Appends one event; the arrays keep element 0 unused.
  void AddEvent(std::int64_t month, std::int64_t day, double amount);
};

// Reads `count` entries from `in`, which stands after the count of "[irrigation_table]".
// Element 0 of the result carries the count. The schedule rules count the months of
// `calendarYear` (the run's first year, whose February the set-up keeps). Failures log their
// FATAL entry and throw 29.
std::vector<IrrigationTableEntry> ReadIrrigationEntries(std::istream& in, int count, std::int64_t calendarYear,
                                                        DiagnosticsLog& log);

// Expands the schedule rules of `text` into events appended to `entry`; `entryNumber` (1 ..)
// names the entry in messages. A rule that cannot be parsed, or a step or repeat counter
// below 1, logs its FATAL entry and throws 29.
void ExpandIrrigationRules(const std::string& text, int entryNumber, std::int64_t calendarYear,
                           IrrigationTableEntry& entry, DiagnosticsLog& log);

// The entry that explains the rule format; throws 29.
[[noreturn]] void IrrigationRuleFormatError(DiagnosticsLog& log, int entryNumber);

}  // namespace kalmo

#pragma once
// One rule of the data assimilation: a list file of dated entries read forward, and what the
// rule does at the step whose date equals the entry held next. The base keeps the list, the
// dates and the reading of the rule's key-value text; the grid and reservoir rules apply.

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>

namespace kalmo {

class DiagnosticsLog;
class GridTable;
class data_assimilation;

// Start date of the run (hour, day, month, year).
struct AssimilationStartDate {
  std::int64_t hour = 0, day = 0, month = 0, year = 0;
};

class data_assimilation_entity {
 public:
  // No calendar instant (an impossible date).
  static constexpr std::int64_t kNoInstant = std::numeric_limits<std::int64_t>::min();

  data_assimilation_entity(DiagnosticsLog& log, data_assimilation& owner, std::string ruleKind, std::string definition,
                           const AssimilationStartDate& start);
  virtual ~data_assimilation_entity() = default;
  data_assimilation_entity(const data_assimilation_entity&) = delete;
  data_assimilation_entity& operator=(const data_assimilation_entity&) = delete;

  // Applies the entry dated at this step, if the list holds one.
  virtual void Apply(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) = 0;

  // Hours of a calendar date on one continuous scale: hour 24 is hour 0 of the next day, and
  // a day past the month's end runs on into the next month. kNoInstant for a month outside
  // 1..12, a day outside 1..31 or an hour outside 0..24.
  static std::int64_t Instant(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour);

  // The value of "key = value;" in `text` (the first word after the "="). A missing key is
  // fatal (1299) with the key and the rule's text named; so is a number that cannot be read.
  std::string RequiredWord(const std::string& text, const std::string& key) const;
  int RequiredInt(const std::string& text, const std::string& key) const;
  double RequiredDouble(const std::string& text, const std::string& key) const;
  // The text of the first pair of braces of `text`; fatal (1299) without braces.
  std::string BracedText(const std::string& text) const;

  const std::string& RuleKind() const { return ruleKind; }
  const std::string& ListFileName() const { return listFileName; }
  bool HoldsEntry() const { return entryHeld; }
  std::int64_t NextEntryTime() const { return nextEntryTime; }

 protected:
  // Reads the next entry into the entry fields; false at the end of the list or at an entry
  // that cannot be read (the list then ends for this rule).
  virtual bool ReadEntry() = 0;
  // Called when an entry of the list is there but cannot be read or has no valid date: the
  // rule would stop applying without a word. FATAL naming the list file and the line.
  virtual void EntryInvalid() = 0;
  // Marks where the next entry begins (white space before it passed over), for its line.
  void MarkEntryStart();
  // The entry's year, month, day and hour from the next four words of the list: false at the
  // end of the list, or with `entryUnreadable` set at a word that is not a whole integer, so
  // that "12x" is refused rather than read as hour 12 followed by a value "x".
  bool ReadEntryDate();
  // The next word of the list as a whole number; false (and `entryUnreadable` set) otherwise.
  bool ReadEntryNumber(double& value);
  // Line of the list file (1-based) on which the entry read last begins.
  std::int64_t EntryLine() const;
  // Reads entries until one is not before the run's start or the list ends.
  void PositionOnStart();
  // Reads the next entry and takes its instant (the list ends without one).
  void Advance();
  // True when the held entry is dated at `stepTime`. Entries dated before it (between two
  // steps, or a second entry of an applied date) are skipped, each with a WARNING, so that
  // one misplaced entry does not stop the rule.
  bool EntryDueAt(std::int64_t stepTime);
  std::string EntryDateText() const;

  DiagnosticsLog& log;
  data_assimilation& owner;
  std::string ruleKind;
  std::string definition;
  std::int64_t startHour = 0, startDay = 0, startMonth = 0, startYear = 0;
  std::int64_t entryYear = 0, entryMonth = 0, entryDay = 0, entryHour = 0;
  std::ifstream listFile;
  std::string listFileName;
  std::int64_t startTime = 0, stepTime = 0, nextEntryTime = kNoInstant;
  bool entryHeld = false;
  bool entryUnreadable = false;  // set by ReadEntry when an entry is there but cannot be read
  std::streamoff entryStart = 0;  // byte offset of the entry read last
};

}  // namespace kalmo

/*
 * Keeps one forward-read list of dated entries in step with the run. PositionOnStart moves to the
 * first entry not before the start date; at a step EntryDueAt compares the held entry's instant
 * with the step's, and Advance fetches the next one. Both reading methods call the derived class's
 * ReadEntry, for which the date and number readers here are the building blocks. They share
 * `entryHeld`, `entryUnreadable` and `nextEntryTime`, and the instant means something only while
 * an entry is held.
 */
#include "routing/data_assimilation_entity.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "framework/diagnostics_log.h"
#include "framework/text_helpers.h"

namespace kalmo {

namespace {

constexpr int kRuleTextCode = 1299;

std::string TwoDigits(std::int64_t v) {
  std::string digits = std::to_string(v);
  if (v < 10 && v >= 0) digits.insert(digits.begin(), '0');
  return digits;
}

}  // namespace

data_assimilation_entity::data_assimilation_entity(DiagnosticsLog& logIn, data_assimilation& ownerIn, std::string kind,
                                                   std::string text, const AssimilationStartDate& start)
    : log(logIn), owner(ownerIn), ruleKind(std::move(kind)), definition(std::move(text)) {
  startHour = start.hour;
  startDay = start.day;
  startMonth = start.month;
  startYear = start.year;
  startTime = Instant(startYear, startMonth, startDay, startHour);
}

std::int64_t data_assimilation_entity::Instant(std::int64_t year, std::int64_t month, std::int64_t day,
                                               std::int64_t hour) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 24) return kNoInstant;
  // Days from 1 March of year 0 in the proleptic Gregorian calendar.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  // Subtracting 399 makes the division round down for negative years: y = -1 gives era -1 and year
  // 399 of it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yearOfEra = y - era * 400;
  const std::int64_t monthFromMarch = month > 2 ? month - 3 : month + 9;
  // Years begin in March here, so a leap day is the last day of its year and shifts no month. The
  // fraction gives the days before the month: 31 for April, 61 for May. Thus 2024-02-29 is day
  // 739250 and 2024-03-01 is day 739251, and hour 24 of the first equals hour 0 of the second.
  const std::int64_t dayOfYear = (153 * monthFromMarch + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return (era * 146097 + dayOfEra) * 24 + hour;
}

std::string data_assimilation_entity::RequiredWord(const std::string& text, const std::string& key) const {
  std::string value;
  try {
    ExtractKeyString(text, key, value);
  } catch (const std::out_of_range&) {
    Fatal(log, kRuleTextCode, "data assimilation: the key \"", key, "\" (with \"=\" and a value) is missing in the ",
          ruleKind, " rule of [data_assimilation]:\n", definition);
  }
  if (value.empty()) {
    Fatal(log, kRuleTextCode, "data assimilation: the key \"", key, "\" has no value in the ", ruleKind,
          " rule of [data_assimilation]:\n", definition);
  }
  return value;
}

int data_assimilation_entity::RequiredInt(const std::string& text, const std::string& key) const {
  const std::string word = RequiredWord(text, key);
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(word.c_str(), &end, 10);
  // `errno` is cleared beforehand because strtol sets it only on failure. The explicit range
  // matters where long has 64 bits: 3000000000 would be read without error but does not fit the
  // int returned.
  if (end == word.c_str() || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) {
    Fatal(log, kRuleTextCode, "data assimilation: the value \"", word, "\" of the key \"", key,
          "\" is not an integer in the ", ruleKind, " rule of [data_assimilation]:\n", definition);
  }
  return static_cast<int>(v);
}

double data_assimilation_entity::RequiredDouble(const std::string& text, const std::string& key) const {
  const std::string word = RequiredWord(text, key);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(word.c_str(), &end);
  if (end == word.c_str() || *end != '\0' || errno != 0) {
    Fatal(log, kRuleTextCode, "data assimilation: the value \"", word, "\" of the key \"", key,
          "\" is not a number in the ", ruleKind, " rule of [data_assimilation]:\n", definition);
  }
  return v;
}

std::string data_assimilation_entity::BracedText(const std::string& text) const {
  // The block is extracted from a copy, so the caller's text stays whole.
  std::string rest = text;
  try {
    return ExtractBracedBlock(rest);
  } catch (const std::out_of_range&) {
    Fatal(log, kRuleTextCode, "data assimilation: the ", ruleKind,
          " rule of [data_assimilation] has no block in braces:\n", definition);
  }
}

void data_assimilation_entity::PositionOnStart() {
  entryUnreadable = false;
  entryHeld = ReadEntry();
  nextEntryTime = entryHeld ? Instant(entryYear, entryMonth, entryDay, entryHour) : kNoInstant;
  // kNoInstant is the smallest 64-bit value. Without this test an impossible date would look
  // earlier than every step and be passed over like an old entry.
  if (entryUnreadable || (entryHeld && nextEntryTime == kNoInstant)) EntryInvalid();
  while (entryHeld && nextEntryTime < startTime) Advance();
}

void data_assimilation_entity::Advance() {
  entryUnreadable = false;
  // A last entry without a line end leaves the stream at its end, so good() is false and the list
  // is over. `nextEntryTime` then keeps its old value, which is why `entryHeld` has to be tested
  // first.
  entryHeld = listFile.good() && ReadEntry();
  if (entryHeld) nextEntryTime = Instant(entryYear, entryMonth, entryDay, entryHour);
  if (entryUnreadable || (entryHeld && nextEntryTime == kNoInstant)) EntryInvalid();
}

void data_assimilation_entity::MarkEntryStart() {
  listFile >> std::ws;
  const std::streamoff at = listFile.tellg();
  // At the end of the file tellg fails and sets failbit. Only that bit is removed; the end-of-file
  // bit stays, and ReadEntryDate uses it to tell a finished list from an unreadable entry.
  // `entryStart` then keeps the offset of the previous entry.
  listFile.clear(listFile.rdstate() & ~std::ios::failbit);
  if (at >= 0) entryStart = at;
}

bool data_assimilation_entity::ReadEntryDate() {
  std::int64_t* const fields[4] = {&entryYear, &entryMonth, &entryDay, &entryHour};
  std::string word;
  for (int k = 0; k < 4; ++k) {
    if (!(listFile >> word)) {
      // Nothing at all is the list's end; a date cut short is an entry that cannot be read.
      entryUnreadable = k > 0 || !listFile.eof();
      return false;
    }
    const char* begin = word.c_str();
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(begin, &end, 10);
    // Fields are stored one by one, so after a refused word the entry's date may mix old and new
    // parts.
    if (end == begin || *end != '\0' || errno != 0) {
      entryUnreadable = true;
      return false;
    }
    *fields[k] = v;
  }
  return true;
}

bool data_assimilation_entity::ReadEntryNumber(double& value) {
  std::string word;
  if (!(listFile >> word)) {
    // Unlike in ReadEntryDate, the end of the file is an error here, since a number is expected.
    // `value` is left unchanged on failure.
    entryUnreadable = true;
    return false;
  }
  const char* begin = word.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  if (end == begin || *end != '\0' || errno != 0 || !std::isfinite(v)) {
    entryUnreadable = true;
    return false;
  }
  value = v;
  return true;
}

std::int64_t data_assimilation_entity::EntryLine() const {
  // Counted only for the message, on a stream of its own: the list stays where it is.
  std::ifstream in(listFileName, std::ios::binary);
  std::int64_t line = 1;
  char c = 0;
  for (std::streamoff at = 0; at < entryStart && in.get(c); ++at)
    if (c == '\n') ++line;
  return line;
}

bool data_assimilation_entity::EntryDueAt(std::int64_t stepInstant) {
  // With steps at hours 0 and 12, an entry for hour 6 is dropped at hour 12. The warning comes
  // before Advance, which overwrites the date it prints. A due entry stays held, so the caller has
  // to advance once it is applied.
  while (entryHeld && nextEntryTime < stepInstant) {
    LogEntry(log, "WARNING: ", "data assimilation: the entry of ", EntryDateText(), " in ", listFileName, " (",
             ruleKind, " rule) is dated before the step and is skipped");
    Advance();
  }
  return entryHeld && nextEntryTime == stepInstant;
}

std::string data_assimilation_entity::EntryDateText() const {
  return std::to_string(entryYear) + "-" + TwoDigits(entryMonth) + "-" + TwoDigits(entryDay) + " hour " +
         std::to_string(entryHour);
}

}  // namespace kalmo

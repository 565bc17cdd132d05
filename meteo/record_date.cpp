/*
 * Converts record dates to and from a running count of hours and checks their ranges. Hours and
 * FromHours both count from 1 March, so a leap day is the last day of its counting year and month
 * lengths follow one formula. The order of calls matters to the reader of a file: test IsEndMarker
 * first, then AddCenturyBelow, then RangeProblem.
 */
#include "meteo/record_date.h"

#include "framework/calendar.h"
#include "framework/modelobject.h"

namespace kalmo {

std::int64_t RecordDate::Key() const { return DateKey(year, month, day, hour); }

// With limit 100, year 85 becomes 1985 and year 100 stays. An end marker's year 0 would become
// 1900 and no longer be recognised.
void RecordDate::AddCenturyBelow(std::int64_t limit) {
  if (year < limit) year += 1900;
}

std::string RecordDate::RangeProblem() const {
  if (year < kFirstYear || year > kLastYear) {
    return "year " + std::to_string(year) + " is not within " + std::to_string(kFirstYear) + ".." +
           std::to_string(kLastYear);
  }
  if (month < 1 || month > 12) return "month " + std::to_string(month) + " is not within 1..12";
  // DaysInMonth is asked only after year and month have passed their checks.
  const int days = DaysInMonth(year, month);
  if (day < 1 || day > days) {
    return "day " + std::to_string(day) + " is not a day of " + std::to_string(month) + "." + std::to_string(year) +
           " (1.." + std::to_string(days) + ")";
  }
  if (hour < 0 || hour > 24) return "hour " + std::to_string(hour) + " is not within 0..24";
  return {};
}

std::string RecordDate::Text() const {
  return std::to_string(day) + "." + std::to_string(month) + "." + std::to_string(year) + " " + std::to_string(hour) +
         " h";
}

std::int64_t RecordDate::Hours() const {
  // January and February belong to the year before: 29.2.2000 gives y = 1999 and dayOfYear = 337 +
  // 28 = 365, directly before 1.3.2000 with dayOfYear 0.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yearOfEra = y - era * 400;
  const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  return (era * 146097 + yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear) * 24 + hour;
}

RecordDate RecordDate::FromHours(std::int64_t hours, bool hour24) {
  // Rounds down for negative counts too: -1 gives day -1, hour 23.
  std::int64_t days = hours >= 0 ? hours / 24 : (hours - 23) / 24;
  std::int64_t hour = hours - days * 24;
  if (hour24 && hour == 0) {
    --days;
    hour = 24;
  }
  // Days since 1 March of year 0 back to year, month and day (the inverse of Hours).
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  // Takes out the leap days before dividing: day 1460 is a 29 February, and (1460 - 1) / 365 = 3
  // keeps it in year 3, where 1460 / 365 would give 4.
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  RecordDate d;
  d.day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  d.month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  d.year = yearOfEra + era * 400 + (d.month <= 2 ? 1 : 0);
  d.hour = hour;
  return d;
}

}  // namespace kalmo

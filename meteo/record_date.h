#pragma once
// The date of one record of a meteorological input file: year, month, day and hour.

#include <cstdint>
#include <string>

namespace kalmo {

struct RecordDate {
  std::int64_t year = 0;
  std::int64_t month = 0;
  std::int64_t day = 0;
  std::int64_t hour = 0;

  // year*93000 + month*7750 + day*250 + hour, the order key of the framework's dates.
  std::int64_t Key() const;
  // A record of year, month and day 0 (any hour) closes the data of a file.
  bool IsEndMarker() const { return year == 0 && month == 0 && day == 0; }
  // Years below `limit` are counted from 1900 (100 for station and list files, 1000 for
  // regression files).
  void AddCenturyBelow(std::int64_t limit);
  // Empty when the year lies within kFirstYear..kLastYear, the month within 1..12, the day is
  // one of that month in that year (29 February in leap years only) and the hour within
  // 0..24, else what is wrong. The year bound keeps the order key far from
  // overflow, whatever a damaged file holds.
  static constexpr std::int64_t kFirstYear = 1;
  static constexpr std::int64_t kLastYear = 9999;
  std::string RangeProblem() const;
  // "d.m.y h h", as the file messages show a date.
  std::string Text() const;
  // Hours since 1 March of year 0 by the Gregorian calendar: hour 24 of a day is hour 0 of
  // the next, so records of either habit are one step apart when their counts differ by it.
  std::int64_t Hours() const;
  // The date `hours` after 1 March of year 0; hour 0 is shown as hour 24 of the day before
  // when `hour24` (files whose hours run 1 .. 24).
  static RecordDate FromHours(std::int64_t hours, bool hour24);

  bool operator==(const RecordDate&) const = default;
};

}  // namespace kalmo

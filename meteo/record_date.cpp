#include "meteo/record_date.h"

#include "framework/modelobject.h"

namespace kalmo {

std::int64_t RecordDate::Key() const { return DateKey(year, month, day, hour); }

void RecordDate::AddCenturyBelow(std::int64_t limit) {
  if (year < limit) year += 1900;
}

std::string RecordDate::RangeProblem() const {
  if (year < kFirstYear || year > kLastYear) {
    return "year " + std::to_string(year) + " is not within " + std::to_string(kFirstYear) + ".." +
           std::to_string(kLastYear);
  }
  if (month < 1 || month > 12) return "month " + std::to_string(month) + " is not within 1..12";
  if (day < 1 || day > 31) return "day " + std::to_string(day) + " is not within 1..31";
  if (hour < 0 || hour > 24) return "hour " + std::to_string(hour) + " is not within 0..24";
  return {};
}

std::string RecordDate::Text() const {
  return std::to_string(day) + "." + std::to_string(month) + "." + std::to_string(year) + " " + std::to_string(hour) +
         " h";
}

}  // namespace kalmo

#include "tables/landuse_table_entry.h"

namespace kalmo {

int LanduseTableEntry::FebruaryLength(int year) {
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return leap ? 29 : 28;
}

int LanduseTableEntry::DayOfYear(int day, int month, int year) const {
  const int lastMonth = month > 12 ? 12 : month;
  long long dayOfYear = day;
  for (int m = 1; m < lastMonth; ++m) dayOfYear += m == 2 ? FebruaryLength(year) : daysPerMonth[m];
  if (dayOfYear < 0 || dayOfYear > 366) throw 150;
  return static_cast<int>(dayOfYear);
}

double LanduseTableEntry::LinearInterpolate(double x1, double y1, double x2, double y2, double x) {
  if (x1 == x2) return y1;
  return y1 + (y2 - y1) * (x - x1) / (x2 - x1);
}

void LanduseTableEntry::PrepareDynamicStart(int day, int month, int year) {
  if (!HasSimulatedStart()) return;
  UseDP1StartRule = true;
  const int startDay = DayOfYear(day, month, year);
  const int next = StartFixPointIndex + 1;
  if (maxStartJDforDP1 < startDay && StartFixPointIndex >= 1 && next < static_cast<int>(JulDays.size())) {
    TStart = maxStartJDforDP1 - JulDays[next];
  }
}

}  // namespace kalmo

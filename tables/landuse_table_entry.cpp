/*
 * Converts dates to days of the year, interpolates linearly, and presets the start offset of
 * entries with a simulated start.
 */
#include "tables/landuse_table_entry.h"

#include "framework/calendar.h"

namespace kalmo {

int LanduseTableEntry::DayOfYear(int day, int month, int year) const {
  // Summed in 64 bits so that an extreme day fails the range check instead of overflowing.
  const long long dayOfYear = static_cast<long long>(day) + DaysBeforeMonth(year, month > 12 ? 12 : month);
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
  // Start day 200, maxStartJDforDP1 120 and JulDays[next] 130 give TStart -10; if the condition
  // fails, TStart stays unchanged.
  if (maxStartJDforDP1 < startDay && StartFixPointIndex >= 1 && next < static_cast<int>(JulDays.size())) {
    TStart = maxStartJDforDP1 - JulDays[next];
  }
}

}  // namespace kalmo

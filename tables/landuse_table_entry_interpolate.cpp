// Seasonal interpolation of the land-use parameters. Every work value lives on the stack
// of the call: the sub-models call these functions from their parallel cell loops.

#include <cmath>

#include "framework/calendar.h"
#include "tables/landuse_table_entry.h"

namespace kalmo {

namespace {

// A per-cell start day is a grid value: cut toward zero, kept inside the int range.
int TruncateToInt(double value) {
  // NaN fails every comparison, so the negated test sends it here together with the very low
  // values. Casting NaN or a value outside the int range would be undefined behaviour.
  if (!(value > -1e9)) return -1000000000;
  if (value > 1e9) return 1000000000;
  // The cast drops the fraction: 120.9 becomes 120 and -0.5 becomes 0.
  return static_cast<int>(value);
}

}  // namespace

// --- fix points ---------------------------------------------------------------------------------

void LanduseTableEntry::RequireFixPoints(DiagnosticsLog& log, const std::vector<double>* values, const char* parameter,
                                         bool needAltDep) const {
  const int n = FixPointCount;
  // The arrays count from 1 and keep element 0 for the wrap over the new year, so four fix points
  // need five elements. A negative count is taken as 0 first, because casting it to an unsigned
  // size would give a huge number.
  const auto needed = static_cast<std::size_t>(n < 0 ? 0 : n) + 1;
  // An entry that was not read from a table has no fix points to interpolate between.
  if (n < 1 || JulDays.size() < needed || (values && values->size() < needed) ||
      (needAltDep && AltDep.size() < needed)) {
    Fatal(log, 151, "land use code ", code, " has no values of ", parameter, " at Julian-day fix points 1 to ", n);
  }
  // The array of a cell is indexed with the fix points of the entry, so a longer list in the table
  // would read past the slots of the cell.
  if (HasPerCellFixPoints() && n > MaxFixPointCount) {
    Fatal(log, 151, "land use code ", code, " has ", n, " Julian-day fix points, but the cells hold only ",
          MaxFixPointCount);
  }
}

// Gives the day on which fix point i falls in one cell: the start day itself at the start fix
// point, a count from that day at the next one, and elsewhere the table day moved by altitude. i
// runs from 1 to FixPointCount, and RequireFixPoints must have checked AltDep before.
int LanduseTableEntry::ShiftedDay(DiagnosticsLog& log, int i, int startDay, double elevation) const {
  const int k = StartFixPointIndex;
  // The start replaces a fix point only if another one follows, since that one is counted from it.
  // With an index outside this range the table days are used throughout.
  const bool insertStart = HasSimulatedStart() && k >= 1 && k < FixPointCount;
  double day;
  if (insertStart && i == k) {
    day = startDay;
  } else if (insertStart && i == k + 1) {
    // The fix point after the start counts days from the start.
    day = static_cast<double>(startDay) + JulDays[i];
  } else {
    // The table days hold for 400 m, and AltDep is a shift in days per metre. At 800 m a value of
    // 0.025 moves the fix point 10 days later and -0.025 moves it 10 days earlier. Parts of a day
    // are cut toward zero: at 450 m the shift is 1.25, which counts as 1.
    day = JulDays[i] + std::trunc((elevation - 400.0) * AltDep[i]);
  }
  // The negated test refuses NaN as well. A day of -1 has to pass: StartDayOfCell returns it when
  // there is no start grid, and LocateFixPoint takes a negative day as a start that is still open.
  if (!(day >= -1.0 && day <= 366.0)) {
    Fatal(log, 152, "\n---ERROR--\naltitude correction resulted in a Julian day of ", day, " for fix point ", i,
          " (JD should be between 1 and 366)");
  }
  // Each branch above yields a whole number, so the cast loses nothing.
  return static_cast<int>(day);
}

// Finds the interval that holds dayOfYear and returns the index of its upper fix point with the
// days of both ends. A day equal to a fix point belongs to the interval that ends there. With fix
// points at 100, 150, 250 and 300, unshifted, day 200 gives index 3 with 150 and 250. Day 320
// gives index 5 with -66 and 100, and the caller then has to take 366 off its day and use index 1.
// RequireFixPoints must run first.
LanduseTableEntry::FixPointInterval LanduseTableEntry::LocateFixPoint(DiagnosticsLog& log, int dayOfYear, int startDay,
                                                                      double elevation, bool shift) const {
  const int n = FixPointCount;
  // The last fix point as seen from this year: day 300 becomes -66. The table day is taken without
  // the altitude shift, just as ShiftFixPointsByAltitude does for its element 0.
  const int lastOfYearBefore = JulDays[n] - 366;
  int previous = lastOfYearBefore;
  int first = 0;
  bool found = false;
  FixPointInterval interval{n + 1, 0, 0};
  // Every fix point is shifted and checked, also those after the interval found.
  for (int i = 1; i <= n; ++i) {
    const int day = shift ? ShiftedDay(log, i, startDay, elevation) : JulDays[i];
    if (i == 1) {
      first = day;
      // A negative day is a start of vegetation that is still open. It ends the search, so that
      // the days after the fix point before it count as lying before the start.
      if (dayOfYear <= day || day < 0) {
        interval = {1, previous, day};
        found = true;
      }
    } else if (!found && (day >= dayOfYear || day < 0)) {
      interval = {i, previous, day};
      found = true;
    }
    // This runs on after a hit without harm, because the interval holds its own copies of the
    // days.
    previous = day;
  }
  // After the last fix point the interval runs to the first fix point of the next year.
  if (!found) interval = {n + 1, lastOfYearBefore, first};
  return interval;
}

// Writes the days of the fix points for one cell into the caller's buffer, which must have
// FixPointCount + 1 elements. Element 0 receives the last fix point of the year before, so the
// result can be used like JulDays.
void LanduseTableEntry::ShiftFixPointsByAltitude(DiagnosticsLog& log, int startDay, double elevation,
                                                 std::span<int> shifted) const {
  RequireFixPoints(log, nullptr, "AltDep", true);
  const int n = FixPointCount;
  if (shifted.size() < static_cast<std::size_t>(n) + 1) {
    Fatal(log, 151, "land use code ", code, ": room for ", static_cast<long long>(shifted.size()),
          " shifted fix points, ", n + 1, " needed");
  }
  for (int i = 1; i <= n; ++i) shifted[i] = ShiftedDay(log, i, startDay, elevation);
  shifted[0] = JulDays[n] - 366;
}

// Returns the index of the fix point that ends the interval around the day. FixPointCount + 1
// means that the day lies after the last one.
int LanduseTableEntry::FindFixPoint(DiagnosticsLog& log, int dayOfYear, int startDay, double elevation) const {
  RequireFixPoints(log, nullptr, "AltDep", true);
  return LocateFixPoint(log, dayOfYear, startDay, elevation, true).index;
}

// Without a simulated start or without its grid the result is -1. For an entry with a simulated
// start, LocateFixPoint then stops at the start fix point, and SeasonalValue keeps the value from
// before it.
int LanduseTableEntry::StartDayOfCell(int layer, int row, int column) const {
  if (!HasSimulatedStart() || PhenoStartGrids == nullptr) return -1;
  return TruncateToInt(PhenoStartGrids[layer][row][column]);
}

// Index of the first fix point of the cell that lies after the day. Unlike in LocateFixPoint, a
// day equal to a fix point belongs to the interval that begins there. Entries of 0 or below are
// not yet reached and end the search: with days 1, 120, -1 and -1, day 100 gives 2 and day 130
// gives 3. The result stays within 1 to FixPointCount.
int LanduseTableEntry::PerCellInterval(const double* f, int dayOfYear) const {
  const int n = FixPointCount;
  if (n < 2 || dayOfYear < f[1] || !(f[1] > 0)) return 1;
  int i = 2;
  while (i < n && !(dayOfYear < f[i]) && f[i] > 0) ++i;
  return i;
}

// --- values -------------------------------------------------------------------------------------

double LanduseTableEntry::MonthlyValue(DiagnosticsLog& log, const std::vector<double>& v, int day, int month,
                                       int february) const {
  if (month < 1 || month > 12) throw 154;
  // Twelve months plus one element at each end: 0 repeats December and 13 repeats January, so that
  // the neighbours of month 1 and month 12 can be read without a special case.
  if (v.size() < 14) Fatal(log, 154, "land use code ", code, " has no monthly values");
  auto length = [&](int m) { return m == 2 ? february : daysPerMonth[m]; };
  // The monthly values stand at the 15th. With 60 for April and 90 for May, 20 April gives 60 + 30
  // * 5 / 30 = 65.
  if (day >= 15) {
    const int l = length(month);
    return l == 0 ? v[month] : v[month] + (v[month + 1] - v[month]) * (day - 15) / l;
  }
  // For January this reads entry 0 of daysPerMonth, and the test for a length of 0 keeps the
  // division from being reached with it.
  const int l = length(month - 1);
  return l == 0 ? v[month - 1] : v[month - 1] + (v[month] - v[month - 1]) * (day + l - 16) / l;
}

double LanduseTableEntry::MonthlyValueAtJulianDay(DiagnosticsLog& log, const std::vector<double>& v,
                                                  int dayOfYear) const {
  if (dayOfYear < 0) throw 153;
  // Day 366 is taken as day 1, and a multiple of 365 such as 730 leaves 0, which the next line
  // turns into day 1.
  int day = dayOfYear > 365 ? dayOfYear % 365 : dayOfYear;
  if (day == 0) day = 1;
  // The day was reduced to a common year: February has 28 days here.
  int month = 1;
  while (month < 12 && day > daysPerMonth[month]) {
    // Day 60 loses the 31 days of January, then the 28 of February, and ends as 1 March.
    day -= daysPerMonth[month];
    ++month;
  }
  return MonthlyValue(log, v, day, month, daysPerMonth[2]);
}

// Common path of the seasonal parameters. It chooses between monthly values, fix points held per
// cell and fix points of the table, and interpolates between the two neighbours. The name in
// parameter goes into the error text. elevation counts only on the last of these paths.
double LanduseTableEntry::SeasonalValue(DiagnosticsLog& log, const std::vector<double>& values, const char* parameter,
                                        bool monthly, int dayOfYear, int layer, int row, int column,
                                        double elevation) const {
  // Only the three resistances pass monthly as true. With method 1 the other parameters still go
  // through the fix points.
  if (monthly && method <= 1) return MonthlyValueAtJulianDay(log, values, dayOfYear);
  const int n = FixPointCount;
  if (HasPerCellFixPoints()) {
    RequireFixPoints(log, &values, parameter, false);
    const double* f = MultipleStartTimesGrids[layer][row][column];
    const int i = PerCellInterval(f, dayOfYear);
    // The size test comes before the element is read, since ForcingThreshold is filled for method
    // 5 alone. A threshold of 0 or below falls back to the interpolation by days.
    const bool byForcing = method == 5 && ForcingSumGrids != nullptr &&
                           static_cast<std::size_t>(i) < ForcingThreshold.size() && ForcingThreshold[i] > 0;
    if (byForcing) {
      // Equal ends would divide by zero below, so the value of the lower fix point is taken.
      if (ForcingThreshold[i] == f[0]) return values[i - 1];
      const double forcingSum = ForcingSumGrids[layer][row][column];
      // Here f[0] is a forcing sum, the lower end of the scale, and not a day. With f[0] = 50, a
      // threshold of 150 and a sum of 100 the result lies halfway between the two values.
      return values[i - 1] + (values[i] - values[i - 1]) * (forcingSum - f[0]) / (ForcingThreshold[i] - f[0]);
    }
    return LinearInterpolate(f[i - 1], values[i - 1], f[i], values[i], dayOfYear);
  }
  RequireFixPoints(log, &values, parameter, true);
  const FixPointInterval interval = LocateFixPoint(log, dayOfYear, StartDayOfCell(layer, row, column), elevation, true);
  int i = interval.index;
  double day = dayOfYear;
  // After the last fix point the day is counted from the new year: day 320 becomes -46, which lies
  // between -66 and 100. With i = 1 the interpolation starts from values[0], the repeated last
  // value.
  if (i == n + 1) {
    day -= 366;
    i = 1;
  }
  // Before the simulated start of vegetation the value of the fix point before it holds.
  if (HasSimulatedStart() && i == StartFixPointIndex) return values[i - 1];
  // An open start has an upper day of -1, which is no end to interpolate toward; the return above
  // keeps it from getting here.
  return LinearInterpolate(interval.lowerDay, values[i - 1], interval.upperDay, values[i], day);
}

// --- parameters ---------------------------------------------------------------------------------

double LanduseTableEntry::RscAtDate(DiagnosticsLog& log, int day, int month, int year, int layer, double elevation,
                                    int row, int column) const {
  // Monthly values are read by date and not by day of year, because February then has its true
  // length in leap years. RscAtJulianDay counts on 28 days.
  if (method <= 1) return MonthlyValue(log, rsc, day, month, DaysInMonth(year, 2));
  // The order of arguments changes here: elevation comes before row and column in the functions by
  // date, and after them in those by day of year. Numbers in the wrong order would still compile.
  return RscAtJulianDay(log, DayOfYear(day, month, year), layer, row, column, elevation);
}

double LanduseTableEntry::RscAtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column,
                                         double elevation) const {
  return SeasonalValue(log, rsc, "rsc", true, dayOfYear, layer, row, column, elevation);
}

double LanduseTableEntry::RsInterceptionAtDate(DiagnosticsLog& log, int day, int month, int year, int layer,
                                               double elevation, int row, int column) const {
  if (method <= 1) return MonthlyValue(log, rs_interception, day, month, DaysInMonth(year, 2));
  return RsInterceptionAtJulianDay(log, DayOfYear(day, month, year), layer, row, column, elevation);
}

double LanduseTableEntry::RsInterceptionAtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column,
                                                    double elevation) const {
  return SeasonalValue(log, rs_interception, "rs_interception", true, dayOfYear, layer, row, column, elevation);
}

double LanduseTableEntry::RsEvaporationAtDate(DiagnosticsLog& log, int day, int month, int year, int layer,
                                              double elevation, int row, int column) const {
  if (method <= 1) return MonthlyValue(log, rs_evaporation, day, month, DaysInMonth(year, 2));
  return RsEvaporationAtJulianDay(log, DayOfYear(day, month, year), layer, row, column, elevation);
}

double LanduseTableEntry::RsEvaporationAtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column,
                                                   double elevation) const {
  return SeasonalValue(log, rs_evaporation, "rs_evaporation", true, dayOfYear, layer, row, column, elevation);
}

double LanduseTableEntry::Z0AtDate(DiagnosticsLog& log, int day, int month, int year, int layer, double elevation,
                                   int row, int column) const {
  // There is no monthly branch here, since Z0 has values at fix points under every method.
  return Z0AtJulianDay(log, DayOfYear(day, month, year), layer, row, column, elevation);
}

double LanduseTableEntry::Z0AtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column,
                                        double elevation) const {
  return SeasonalValue(log, Z0, "Z0", false, dayOfYear, layer, row, column, elevation);
}

double LanduseTableEntry::LAIAtDate(DiagnosticsLog& log, int day, int month, int year, int layer, double elevation,
                                    int row, int column) const {
  return LAIAtJulianDay(log, DayOfYear(day, month, year), layer, row, column, elevation);
}

double LanduseTableEntry::LAIAtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column,
                                         double elevation) const {
  return SeasonalValue(log, LAI, "LAI", false, dayOfYear, layer, row, column, elevation);
}

double LanduseTableEntry::VCFAtDate(DiagnosticsLog& log, int day, int month, int year, int layer, double elevation,
                                    int row, int column) const {
  return VCFAtJulianDay(log, DayOfYear(day, month, year), layer, row, column, elevation);
}

double LanduseTableEntry::VCFAtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column,
                                         double elevation) const {
  return SeasonalValue(log, VCF, "VCF", false, dayOfYear, layer, row, column, elevation);
}

double LanduseTableEntry::RootDepthAtDate(DiagnosticsLog& log, int day, int month, int year, int layer,
                                          double elevation, int row, int column) const {
  return RootDepthAtJulianDay(log, DayOfYear(day, month, year), layer, row, column, elevation);
}

double LanduseTableEntry::RootDepthAtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column,
                                               double elevation) const {
  // The failure is caught only to add the cell to the log.
  try {
    return SeasonalValue(log, RootDepth, "RootDepth", false, dayOfYear, layer, row, column, elevation);
  } catch (int) {
    // The cell and the entry help to find a bad fix point in the table.
    LogEntry(log, "FATAL: ", "Coordinates: i=", row, ", j=", column, "\nLayer=", layer, "\nAltitude=", elevation,
             "m\nJulday=", dayOfYear, "\nLanduse Code=", code, "\nTStart=", TStart);
    // A bare throw passes on the same number, so callers see the original error code.
    throw;
  }
}

double LanduseTableEntry::AlbedoAtDate(DiagnosticsLog& log, int day, int month, int year, int layer, double elevation,
                                       int row, int column) const {
  return AlbedoAtJulianDay(log, DayOfYear(day, month, year), layer, row, column, elevation);
}

double LanduseTableEntry::AlbedoAtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column,
                                            double elevation) const {
  return SeasonalValue(log, Albedo, "Albedo", false, dayOfYear, layer, row, column, elevation);
}

double LanduseTableEntry::SR_StemDiameterAtDate(DiagnosticsLog& log, int day, int month, int year, int layer,
                                                double elevation, int row, int column) const {
  return SR_StemDiameterAtJulianDay(log, DayOfYear(day, month, year), layer, row, column, elevation);
}

double LanduseTableEntry::SR_StemDiameterAtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column,
                                                     double elevation) const {
  return SeasonalValue(log, SR_StemDiameter, "SR_StemDiameter", false, dayOfYear, layer, row, column, elevation);
}

double LanduseTableEntry::SR_ResidCovrgAtDate(DiagnosticsLog& log, int day, int month, int year, int layer,
                                              double elevation, int row, int column) const {
  return SR_ResidCovrgAtJulianDay(log, DayOfYear(day, month, year), layer, row, column, elevation);
}

double LanduseTableEntry::SR_ResidCovrgAtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column,
                                                   double elevation) const {
  return SeasonalValue(log, SR_ResidCovrg, "SR_ResidCovrg", false, dayOfYear, layer, row, column, elevation);
}

// The cell is ignored, because the n-factor follows the table days alone.
double LanduseTableEntry::NFactorAtDate(DiagnosticsLog& log, int day, int month, int year, int, int) const {
  return NFactorAtJulianDay(log, DayOfYear(day, month, year), 0, 0);
}

double LanduseTableEntry::NFactorAtJulianDay(DiagnosticsLog& log, int dayOfYear, int, int) const {
  RequireFixPoints(log, &nFactor, "n-factor", false);
  // With shift set to false neither the start day nor the elevation is read; -1 and 400 merely
  // fill the places.
  const FixPointInterval interval = LocateFixPoint(log, dayOfYear, -1, 400.0, false);
  int i = interval.index;
  double day = dayOfYear;
  if (i == FixPointCount + 1) {
    day -= 366;
    i = 1;
  }
  return LinearInterpolate(interval.lowerDay, nFactor[i - 1], interval.upperDay, nFactor[i], day);
}

// --- vegetation period of the balance -----------------------------------------------------------

double LanduseTableEntry::VegetationStartAtDate(DiagnosticsLog& log, int day, int month, int year, int layer,
                                                double elevation, int row, int column) const {
  return VegetationStartAtJulianDay(log, DayOfYear(day, month, year), layer, row, column, elevation);
}

// Returns 0 if the entry has no start index for the balance, the day itself if it counts as start,
// and -1 otherwise.
double LanduseTableEntry::VegetationStartAtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column,
                                                     double elevation) const {
  const int start = StartVegetationPeriodForBalance;
  const int stop = StopVegetationPeriodForBalance;
  if (start == 0) return 0;
  // The stop fix point itself is outside the period: start 2 and stop 4 accept 2 and 3. If stop is
  // smaller than start, every index from start on is accepted.
  auto inPeriod = [&](int index) { return index >= start && (index < stop || stop < start); };
  if (HasPerCellFixPoints()) {
    RequireFixPoints(log, nullptr, "JulDays", false);
    const double* f = MultipleStartTimesGrids[layer][row][column];
    // PerCellInterval gives the fix point ahead, so the one before it is the last that was
    // reached.
    const int reached = PerCellInterval(f, dayOfYear) - 1;
    // Every day after a reached fix point of the period counts here, while the branch for table
    // days below answers only on the day of the fix point.
    return inPeriod(reached) && dayOfYear >= f[reached] ? dayOfYear : -1;
  }
  RequireFixPoints(log, nullptr, "AltDep", true);
  const FixPointInterval interval = LocateFixPoint(log, dayOfYear, StartDayOfCell(layer, row, column), elevation, true);
  int i = interval.index;
  int day = dayOfYear;
  if (i == FixPointCount + 1) {
    day -= 366;
    i = 1;
  }
  // The test for a positive day leaves out a start that is still open.
  return inPeriod(i) && day == interval.upperDay && interval.upperDay > 0 ? day : -1;
}

double LanduseTableEntry::VegetationStopAtDate(DiagnosticsLog& log, int day, int month, int year, int layer,
                                               double elevation, int row, int column) const {
  return VegetationStopAtJulianDay(log, DayOfYear(day, month, year), layer, row, column, elevation);
}

// Returns 0 without a stop index, the day itself on the day of the stop fix point, and -1 on other
// days.
double LanduseTableEntry::VegetationStopAtJulianDay(DiagnosticsLog& log, int dayOfYear, int layer, int row, int column,
                                                    double elevation) const {
  const int stop = StopVegetationPeriodForBalance;
  if (stop == 0) return 0;
  const int n = FixPointCount;
  if (HasPerCellFixPoints()) {
    RequireFixPoints(log, nullptr, "JulDays", false);
    const double* f = MultipleStartTimesGrids[layer][row][column];
    if (!(dayOfYear >= f[1]) || n < 2 || !(f[1] > 0)) return -1;
    int i = 2;
    while (dayOfYear >= f[i] && i != n && f[i] > 0) ++i;
    // The stop was reached today if the search went just one past it. Testing i first also keeps
    // f[stop] within the fix points already visited.
    return i == stop + 1 && dayOfYear == f[stop] ? dayOfYear : -1;
  }
  RequireFixPoints(log, nullptr, "AltDep", true);
  const FixPointInterval interval = LocateFixPoint(log, dayOfYear, StartDayOfCell(layer, row, column), elevation, true);
  int i = interval.index;
  int day = dayOfYear;
  if (i == n + 1) {
    day -= 366;
    i = 1;
  }
  return i == stop && day == interval.upperDay ? day : -1;
}

}  // namespace kalmo

// Inflow elements (ZL): constant, extern (a dated series, one row per model step) and intern
// (water an abstraction elsewhere hands on).
#include "framework/diagnostics_log.h"
#include "routing/routingclass.h"

namespace kalmo {

namespace {

// Feeds inflow elements into the routing. SetInflow keeps the settings of an element and, for mode
// 4, opens its file: PositionInflowSeries finds the start row, OpenInflowSeries takes the first
// values, and CheckInflowPeriod reads ahead to the end of the run. ReadInflows then writes one row
// per step into the flow-array slots behind the sub-basins. The open table stays on the row due
// next, so ReadInflows must be called once per step and in order, beginning with the start date.
constexpr std::uint64_t kInflowCapacity = 100000;
constexpr double kNoInflow = -9998.0;

RoutingDate RowDate(const TimeSeriesTable& table) {
  int y = 0, m = 0, d = 0, h = 0;
  table.GetDate(y, m, d, h);
  // Two-digit years belong to the 1900s.
  if (y < 1000) y += 1900;
  return RoutingDate{y, m, d, h};
}

// A value of -9999 becomes 0, while -5 is kept as a negative inflow.
double OrZero(double value) { return value <= kNoInflow ? 0.0 : value; }

}  // namespace

void routingclass::SetInflow(int element, int number, int mode, const std::string& fileName, std::int64_t first,
                             int second, double constant, RoutingDate start) {
  if (element < 1 || element > inflowCount) return;
  const auto e = static_cast<std::size_t>(element);
  inflowNumbers[e] = number;
  inflowModes[e] = mode;
  inflowFiles[e] = fileName;
  inflowFirst[e] = first;
  inflowSecond[e] = second;
  inflowConstants[e] = constant;
  // The fields above must be set first, because opening the series reads file, row and column from
  // them.
  if (mode == 4) {
    OpenInflowSeries(element, start);
  } else {
    // Only mode 1 starts with its constant; the other modes without a series begin at 0.
    inflowValues[0][e] = mode == 1 ? constant : 0.0;
  }
}

void routingclass::PositionInflowSeries(int k, TimeSeriesTable& table, RoutingDate start) {
  const auto e = static_cast<std::size_t>(k);
  const std::string& file = inflowFiles[e];
  const std::int64_t row = inflowFirst[e];
  const int headerLines = table.Open(file, kInflowCapacity, log);
  if (table.Status == TimeSeriesTable::kCannotOpen || table.Status == TimeSeriesTable::kBadFormat)
    Fatal(*log, 37, "error opening ", file, " for inflow ", k);
  // The search begins at line `row` of the file, header lines counted.
  for (std::int64_t count = headerLines; count < row - 1; ++count) {
    table.NextRecord();
    if (table.Status == TimeSeriesTable::kPastEnd)
      Fatal(*log, 38, "error searching in ", file, " for row ", row, "\nactual reached row: ", count);
  }
  // One record back, because the loop below advances before it compares; otherwise the row reached
  // here would be skipped.
  table.MoveRecordIndex(-1);
  for (;;) {
    table.NextRecord();
    if (table.Status == TimeSeriesTable::kPastEnd)
      Fatal(*log, 38, "starting date ", start.day, ".", start.month, ".", start.year, ", ", start.hour, ". h in ", file,
            " not found (", "search started at row ", row, ")");
    if (RowDate(table) == start) break;
  }
}

void routingclass::OpenInflowSeries(int k, RoutingDate start) {
  const auto e = static_cast<std::size_t>(k);
  const std::string& file = inflowFiles[e];
  const int column = inflowSecond[e];
  TimeSeriesTable& table = *inflowTables[e];
  PositionInflowSeries(k, table, start);
  // The first four columns are the date, so column 5 is value 0. Column 6 with 2 tracers reads
  // values 1 to 3 and needs a ColumnCount of at least 4.
  if (column < 5 || table.ColumnCount < column - 4 + tracerCount)
    Fatal(*log, 38, "there is not the required number of columns in ", file, " for reading ZL[", k,
          "] and the follwoing ", tracerCount, " tracer values starting from column ", column);
  for (int c = 0; c <= tracerCount; ++c) inflowValues[static_cast<std::size_t>(c)][e] = table.GetValue(column - 5 + c);
  CheckInflowPeriod(k, start);
}

void routingclass::CheckInflowPeriod(int k, RoutingDate start) {
  const RoutingDate end{endYear, endMonth, endDay, endHour};
  // Without a valid end that lies after the start there is nothing to scan.
  if (!end.IsValid() || end.Hours() <= start.Hours()) return;
  const auto e = static_cast<std::size_t>(k);
  const std::string& file = inflowFiles[e];
  // A table of its own reads ahead; the run's table stays on the start row.
  TimeSeriesTable scan;
  PositionInflowSeries(k, scan, start);
  const auto minutes = static_cast<std::int64_t>(timeStep);
  // Row dates carry no minutes, so the spacing is tested only for steps of whole hours: 120
  // minutes demand 2 h between rows, 90 minutes are not tested.
  const bool wholeHours = static_cast<double>(minutes) == timeStep && minutes > 0 && minutes % 60 == 0;
  auto text = [](const RoutingDate& d) {
    return std::to_string(d.day) + "." + std::to_string(d.month) + "." + std::to_string(d.year) + ", " +
           std::to_string(d.hour) + ". h";
  };
  RoutingDate last = RowDate(scan);
  std::int64_t line = scan.GetLine();
  // A last row dated exactly at the end of the run is enough.
  while (last.Hours() < end.Hours()) {
    scan.NextRecord();
    if (scan.Status == TimeSeriesTable::kPastEnd)
      Fatal(*log, 39, "error reading from ", file, " for inflow ", inflowNumbers[e], ": its last row (line ", line,
            ") is dated ", text(last), ", before the end of the run (", text(end),
            "); the series needs one row per step from the start to the end of the run");
    const RoutingDate read = RowDate(scan);
    if (wholeHours && read.Hours() != last.Hours() + minutes / 60)
      Fatal(*log, 36, "error comparing dates in ", file, " for inflow ", inflowNumbers[e], ": the row at line ",
            scan.GetLine(), " is dated ", text(read), ", but the row before (line ", line, ") is dated ", text(last),
            " and a step is ", minutes / 60, " h (a row missing, repeated or out of order)");
    last = read;
    line = scan.GetLine();
  }
}

void routingclass::ReadInflows(FlowArray& outlet, RoutingDate date) {
  for (int k = 1; k <= inflowCount; ++k) {
    const auto e = static_cast<std::size_t>(k);
    if (inflowModes[e] != 4) continue;
    TimeSeriesTable& table = *inflowTables[e];
    const std::string& file = inflowFiles[e];
    const int number = inflowNumbers[e];
    const auto g = static_cast<std::size_t>(subbasinCount + number);
    // Tested before the row is used, not after NextRecord below: running off the file in the last
    // step becomes an error only if another step asks for a row.
    if (table.Status == TimeSeriesTable::kPastEnd)
      Fatal(*log, 39, "error reading from ", file, " (or from its buffer) for inflow ", number,
            "\nreached end of file!");
    const RoutingDate read = RowDate(table);
    if (!(read == date))
      Fatal(*log, 36, "error comparing dates in ", file, ":\n     read: ", read.year, ".", read.month, ".", read.day,
            ", ", read.hour, ". h,\nshould be: ", date.year, ".", date.month, ".", date.day, ", ", date.hour, ". h.\n");
    const int column = inflowSecond[e] - 5;
    const double Q = OrZero(table.GetValue(column));
    for (int c = 1; c <= tracerCount; ++c) outlet[static_cast<std::size_t>(c)][g] = OrZero(table.GetValue(column + c));
    // Inflow channels come after the other two kinds: with olCount 3 and sumtribCount 1, inflow 2
    // is channel 6, whose area makes Q specific.
    const int j = olCount + sumtribCount + k;
    outlet[0][g] = ToSpecificDischarge(Q, channelArea[static_cast<std::size_t>(j)], timeStep);
    table.NextRecord();
  }
}

}  // namespace kalmo

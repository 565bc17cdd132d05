// Opening the observed-discharge table and filling its window of 21 rows around the start.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>

#include "framework/diagnostics_log.h"
#include "routing/abflussmodellklasse.h"

namespace kalmo {

namespace {

std::int64_t HoursOf(const std::array<int, 4>& date) {
  return RoutingDate{date[0], date[1], date[2], date[3]}.Hours();
}

std::array<int, 4> RowDate(const TimeSeriesTable& table) {
  int y = 0, m = 0, d = 0, h = 0;
  table.GetDate(y, m, d, h);
  if (y <= 999) y += 1900;
  return {y, m, d, h};
}

}  // namespace

void abflussmodellklasse::CheckObservedRowDate() {
  if (observedTable->Status == TimeSeriesTable::kPastEnd) return;
  const std::array<int, 4> read = RowDate(*observedTable);
  const std::int64_t line = observedTable->GetLine();
  // Rows carry whole hours: only steps of whole hours can be followed from row to row. Hour 24
  // of a day is hour 0 of the next.
  const auto minutes = static_cast<std::int64_t>(timeStepMinutes);
  if (static_cast<double>(minutes) == timeStepMinutes && minutes > 0 && minutes % 60 == 0) {
    if (!RoutingDate{read[0], read[1], read[2], read[3]}.IsValid())
      Fatal(*log, 203, "error analysing or reading ", observedFileName, " at line ", line, ": the row is dated ",
            read[2], ".", read[1], ".", read[0], ", ", read[3], " h, a date the calendar does not have");
    if (HoursOf(read) != HoursOf(windowRowDate) + minutes / 60)
      Fatal(*log, 203, "error analysing or reading ", observedFileName, " at line ", line, ": the row is dated ",
            read[2], ".", read[1], ".", read[0], ", ", read[3], " h, but the row before (line ", windowRowLine,
            ") is dated ", windowRowDate[2], ".", windowRowDate[1], ".", windowRowDate[0], ", ", windowRowDate[3],
            " h and a step is ", minutes / 60, " h (a row missing, repeated or out of order)");
  }
  windowRowDate = read;
  windowRowLine = line;
}

void abflussmodellklasse::ReadObservedRow(std::vector<double>& row) {
  for (int c = 1; c <= observedColumnCount; ++c) row[static_cast<std::size_t>(c)] = observedTable->GetValue(c - 1);
  if (observedTable->Status == TimeSeriesTable::kPastEnd) return;
  // A discharge is never negative; a missing one is written as the nodata value (or below).
  for (const int c : observedColumn) {
    if (c < 1) continue;
    const double q = row[static_cast<std::size_t>(c)];
    if (q < 0 && q > TimeSeriesTable::kMissingValue) {
      Fatal(*log, 203, "error analysing or reading ", observedFileName, " at line ", observedTable->GetLine(),
            ": the observed discharge ", q, " in value column ", c, " is negative (a missing value is written as ",
            TimeSeriesTable::kMissingValue, " or less)");
    }
  }
}

void abflussmodellklasse::CheckWholeObservedTable() {
  // A second reader walks the whole file once: a negative discharge found in the steps would
  // end a run long after its set-up, with the output folder already taken over.
  TimeSeriesTable scan(observedFileName, kObservedCapacity, log);
  if (scan.Status == TimeSeriesTable::kCannotOpen || scan.Status == TimeSeriesTable::kBadFormat) return;
  scan.SetRecordIndex(-1);
  for (;;) {
    scan.NextRecord();
    if (scan.Status == TimeSeriesTable::kPastEnd || scan.Status == TimeSeriesTable::kBadFormat) return;
    for (const int c : observedColumn) {
      if (c < 1 || c > observedColumnCount) continue;
      const double q = scan.GetValue(c - 1);
      if (q < 0 && q > TimeSeriesTable::kMissingValue) {
        Fatal(*log, 203, "error analysing or reading ", observedFileName, " at line ", scan.GetLine(),
              ": the observed discharge ", q, " in value column ", c, " is negative (a missing value is written as ",
              TimeSeriesTable::kMissingValue, " or less)");
      }
    }
  }
}

void abflussmodellklasse::OpenObservedTable(RoutingStartDate date) {
  observedTable = std::make_unique<TimeSeriesTable>(observedFileName, kObservedCapacity, log);
  if (observedTable->Status == TimeSeriesTable::kCannotOpen) {
    LogEntry(*log, "INFO: ", "error opening ", observedFileName,
             "\nRouting will be done without comparison to observed discharge data!");
    pastEndCount = kObservedRowsAhead + 2;
    startFromObserved = 0;
    for (int r = 1; r <= routingCount; ++r) routings[static_cast<std::size_t>(r)]->observedSubstitution = 0;
    return;
  }
  if (observedTable->Status == TimeSeriesTable::kBadFormat)
    Fatal(*log, 203, "error analysing or reading ", observedFileName, " at row ", observedTable->CurrentIndex,
          " or before \n(e.g. due to wrong formatting or wrong number of columns or start date not found)");

  *log << "INFO: looking for starting date in " << observedFileName;
  observedColumnCount = static_cast<int>(observedTable->ColumnCount);
  for (int& column : observedColumn)
    if (column > observedColumnCount) column = 0;
  CheckWholeObservedTable();
  observedWindow.assign(kObservedWindowRows,
                        std::vector<double>(static_cast<std::size_t>(observedColumnCount) + 1, 0.0));
  pastEndCount = 0;
  observedEndLogged = false;
  observedTable->SetRecordIndex(-1);
  int previousDay = 0;
  for (;;) {
    observedTable->NextRecord();
    int y, m, d, h;
    observedTable->GetDate(y, m, d, h);
    if (y <= 999) y += 1900;
    if (d < previousDay) {
      *log << ".";
      log->Flush();
    }
    previousDay = d;
    if (observedTable->Status == TimeSeriesTable::kPastEnd) {
      ++pastEndCount;
      break;
    }
    observedDate = {y, m, d, h};
    if (y == date.year && m == date.month && d == date.day && h == date.hour) break;
  }
  *log << "[end-entry]";
  windowRowDate = RowDate(*observedTable);
  windowRowLine = observedTable->GetLine();
  for (int r = 10; r < kObservedWindowRows; ++r) {
    ReadObservedRow(observedWindow[static_cast<std::size_t>(r)]);
    if (observedTable->Status == TimeSeriesTable::kPastEnd) ++pastEndCount;
    observedTable->NextRecord();
    CheckObservedRowDate();
    // The last row read, which a step past the table's end names.
    if (observedTable->Status != TimeSeriesTable::kPastEnd) observedDate = RowDate(*observedTable);
  }
  for (int r = 0; r < 10; ++r) observedWindow[static_cast<std::size_t>(r)] = observedWindow[10];
}

}  // namespace kalmo

namespace kalmo {

void abflussmodellklasse::CompareWithObserved() {
  // The current row (10) is compared as long as it is a row of the table: the table's last row
  // is compared in its own step like every other.
  if (pastEndCount > kObservedRowsAhead) return;
  ++stepCounter;
  if (qstat && ((qstatCode >= 2000 && qstatCode <= 2999) || (qstatCode >= 4000 && qstatCode <= 4999))) {
    double* observed = qstat->ObservedValues();
    for (int i = 1; i <= zoneCount; ++i) {
      const int c = observedColumn[static_cast<std::size_t>(i)];
      observed[i] = c >= 1 ? observedWindow[11][static_cast<std::size_t>(c)] : 0.0;
    }
  } else if (qstat && qstatCode >= 5000 && qstatCode <= 6999 && firstSelectedZone >= 1 &&
             qstat->ObservedValueCount() >= 2) {
    // The observed row of a statistic over selected sub-basins holds them in list order: the
    // first selected sub-basin is its first column.
    const int c = observedColumn[static_cast<std::size_t>(firstSelectedZone)];
    qstat->ObservedValues()[1] = c >= 1 ? observedWindow[11][static_cast<std::size_t>(c)] : 0.0;
  }
  if (stepCounter <= rSquareOffset) return;
  for (int i = 1; i <= zoneCount; ++i) {
    const int c = observedColumn[static_cast<std::size_t>(i)];
    if (c < 1) continue;
    const double h = SimulatedValue(i);
    for (int k = 0; k < kObservedWindowRows; ++k) {
      const double q = observedWindow[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)];
      if (!(q > 0)) continue;
      AddFitPair(fitLinear[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)], h, q);
      if (h > 0) AddFitPair(fitLog[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)], std::log(h), std::log(q));
    }
  }
}

void abflussmodellklasse::AddFitPair(FitSums& sums, double simulated, double observed) {
  const double e = simulated - observed;
  sums.pairCount += 1;
  sums.differenceSum += e;
  sums.squaredDifferenceSum += e * e;
  sums.observedCount += 1;
  sums.observedSum += observed;
  sums.squaredObservedSum += observed * observed;
}

void abflussmodellklasse::AdvanceObservedWindow() {
  if (pastEndCount > kObservedRowsAhead)
    LogEntry(*log, "INFO: ", "observed runoff: actual date ", currentDay, ".", currentMonth, ".", currentYear, " ",
             currentHour, "h not found (end of discharge file at ", observedDate[2], ".", observedDate[1], ".",
             observedDate[0], ", ", observedDate[3], "h)");
  std::rotate(observedWindow.begin(), observedWindow.begin() + 1, observedWindow.end());
  std::vector<double>& last = observedWindow.back();
  if (pastEndCount <= kObservedRowsAhead) {
    // Counted as the window takes a row past the end, as at opening: the table's last row
    // itself is no missing row.
    if (observedTable->Status == TimeSeriesTable::kPastEnd) ++pastEndCount;
    ReadObservedRow(last);
    observedTable->NextRecord();
    if (observedTable->Status == TimeSeriesTable::kPastEnd) {
      if (!observedEndLogged) LogEntry(*log, "INFO: ", "end of discharge file reached!");
      observedEndLogged = true;
    } else {
      CheckObservedRowDate();
      observedDate = RowDate(*observedTable);
    }
  } else {
    std::fill(last.begin(), last.end(), 0.0);
  }
}

}  // namespace kalmo

// Opening the observed-discharge table and filling its window of 21 rows around the start.

#include <algorithm>
#include <cmath>

#include "framework/diagnostics_log.h"
#include "routing/abflussmodellklasse.h"

namespace kalmo {

void abflussmodellklasse::ReadObservedRow(std::vector<double>& row) {
  for (int c = 1; c <= observedColumnCount; ++c) row[static_cast<std::size_t>(c)] = observedTable->GetValue(c - 1);
}

void abflussmodellklasse::OpenObservedTable(RoutingStartDate date) {
  observedTable = std::make_unique<TimeSeriesTable>(observedFileName, kObservedCapacity, log);
  if (observedTable->Status == TimeSeriesTable::kCannotOpen) {
    LogEntry(*log, "INFO: ", "error opening ", observedFileName,
             "\nRouting will be done without comparison to observed discharge data!");
    pastEndCount = 10;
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
  observedWindow.assign(kObservedWindowRows,
                        std::vector<double>(static_cast<std::size_t>(observedColumnCount) + 1, 0.0));
  pastEndCount = 0;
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
  for (int r = 10; r < kObservedWindowRows; ++r) {
    ReadObservedRow(observedWindow[static_cast<std::size_t>(r)]);
    if (observedTable->Status == TimeSeriesTable::kPastEnd) ++pastEndCount;
    observedTable->NextRecord();
  }
  for (int r = 0; r < 10; ++r) observedWindow[static_cast<std::size_t>(r)] = observedWindow[10];
}

}  // namespace kalmo

namespace kalmo {

void abflussmodellklasse::CompareWithObserved() {
  if (pastEndCount > 9) return;
  ++stepCounter;
  if (qstat && ((qstatCode >= 2000 && qstatCode <= 2999) || (qstatCode >= 4000 && qstatCode <= 4999))) {
    double* observed = qstat->ObservedValues();
    for (int i = 1; i <= zoneCount; ++i) {
      const int c = observedColumn[static_cast<std::size_t>(i)];
      observed[i] = c >= 1 ? observedWindow[11][static_cast<std::size_t>(c)] : 0.0;
    }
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
  if (pastEndCount > 9)
    LogEntry(*log, "INFO: ", "observed runoff: actual date ", currentDay, ".", currentMonth, ".", currentYear, " ",
             currentHour, "h not found (end of discharge file at ", observedDate[2], ".", observedDate[1], ".",
             observedDate[0], ", ", observedDate[3], "h)");
  std::rotate(observedWindow.begin(), observedWindow.begin() + 1, observedWindow.end());
  std::vector<double>& last = observedWindow.back();
  if (pastEndCount < 10) {
    ReadObservedRow(last);
    observedTable->NextRecord();
    if (observedTable->Status == TimeSeriesTable::kPastEnd) {
      LogEntry(*log, "INFO: ", "end of discharge file reached!");
      ++pastEndCount;
    } else {
      int y, m, d, h;
      observedTable->GetDate(y, m, d, h);
      if (y <= 999) y += 1900;
      observedDate = {y, m, d, h};
    }
  } else {
    std::fill(last.begin(), last.end(), 0.0);
  }
}

}  // namespace kalmo

// Opening the observed-discharge table and filling its window of 21 rows around the start.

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

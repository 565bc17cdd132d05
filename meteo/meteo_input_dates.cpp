/*
 * Stops the run as soon as the meteorological inputs no longer share one time axis. Both checks
 * only read the date at which each input stands and move nothing on. The first compares the inputs
 * with one another after a read; the second compares each with the date of a finished step plus
 * the step length. Inputs whose data have ended matter to the first check and are passed over by
 * the second.
 */
#include "meteo/meteo_input_dates.h"

#include <string>

#include "framework/diagnostics_log.h"
#include "meteo/meteointerpol.h"
#include "meteo/record_date.h"

namespace kalmo {

namespace {

constexpr int kDateColumnsCode = 52;

RecordDate CurrentDate(const meteointerpol& input) {
  RecordDate d;
  // The arguments run from hour to year, the reverse of the year-first order in which a RecordDate
  // is written out elsewhere.
  input.GetCurrentDate(d.hour, d.day, d.month, d.year);
  return d;
}

// "meteo/t.dat, line 12" (the line left out where the file has none to count).
std::string Place(const meteointerpol& input) {
  const std::int64_t line = input.CurrentRecordLine();
  return input.CurrentRecordFile() + (line > 0 ? ", line " + std::to_string(line) : std::string());
}

}  // namespace

void CheckInputsAtOneDate(DiagnosticsLog& log, const std::vector<const meteointerpol*>& inputs) {
  const meteointerpol* ended = nullptr;
  const meteointerpol* going = nullptr;
  const meteointerpol* earliest = nullptr;
  for (const meteointerpol* input : inputs) {
    if (input->EndOfData()) {
      if (!ended) ended = input;
    } else {
      if (!going) going = input;
      // The strict comparison keeps the first input in list order when several share the earliest
      // date.
      if (!earliest || CurrentDate(*input).Key() < CurrentDate(*earliest).Key()) earliest = input;
    }
  }
  if (ended && going) {
    Fatal(log, kDateColumnsCode, "error in date columns of ", ended->VariableName(), ": the ",
          ended->CurrentRecordFile(), " ends with its record of ", CurrentDate(*ended).Text(), " (", Place(*ended),
          "), while ", going->VariableName(), " goes on with ", CurrentDate(*going).Text(), " (", Place(*going), ")");
  }
  // With no input left going there is no date to compare. Otherwise none has ended here, since a
  // mix of ended and going was fatal above.
  if (!earliest) return;
  const RecordDate first = CurrentDate(*earliest);
  for (const meteointerpol* input : inputs) {
    if (CurrentDate(*input) == first) continue;
    Fatal(log, kDateColumnsCode, "error in date columns of ", input->VariableName(), ": the ",
          input->CurrentRecordFile(), " has no record of ", first.Text(), ", which ", earliest->VariableName(),
          " reads from ", Place(*earliest), "; it goes on with ", CurrentDate(*input).Text(), " (", Place(*input), ")");
  }
}

void CheckInputsAtNextStep(DiagnosticsLog& log, const std::vector<const meteointerpol*>& inputs,
                           const RecordDate& stepDate, std::int64_t stepHours) {
  if (stepHours <= 0) return;
  // A step dated hour 10 with stepHours 3 needs the record of hour 13; one dated hour 23 needs
  // hour 2 of the next day.
  const std::int64_t needed = stepDate.Hours() + stepHours;
  for (const meteointerpol* input : inputs) {
    if (input->EndOfData()) continue;
    const RecordDate found = CurrentDate(*input);
    if (found.Hours() == needed) continue;
    // The date needed as the file would write it: hour 24 where its hours run 1 .. 24.
    const RecordDate shown = RecordDate::FromHours(
        needed, found.hour == 24 || stepDate.hour == 24 || (found.hour != 0 && stepDate.hour != 0));
    Fatal(log, kDateColumnsCode, "error in date columns of ", input->VariableName(), ": ", Place(*input),
          " holds the record of ", found.Text(), " where the run needs ", shown.Text(), ", one step of ", stepHours,
          " h after ", stepDate.Text(), " (a record missing, repeated or out of order; a gap in the data is written as",
          " records whose values are missing)");
  }
}

}  // namespace kalmo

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
      if (!earliest || CurrentDate(*input).Key() < CurrentDate(*earliest).Key()) earliest = input;
    }
  }
  if (ended && going) {
    Fatal(log, kDateColumnsCode, "error in date columns of ", ended->VariableName(), ": the ",
          ended->CurrentRecordFile(), " ends with its record of ", CurrentDate(*ended).Text(), " (", Place(*ended),
          "), while ", going->VariableName(), " goes on with ", CurrentDate(*going).Text(), " (", Place(*going), ")");
  }
  if (!earliest) return;
  const RecordDate first = CurrentDate(*earliest);
  for (const meteointerpol* input : inputs) {
    if (CurrentDate(*input) == first) continue;
    Fatal(log, kDateColumnsCode, "error in date columns of ", input->VariableName(), ": the ",
          input->CurrentRecordFile(), " has no record of ", first.Text(), ", which ", earliest->VariableName(),
          " reads from ", Place(*earliest), "; it goes on with ", CurrentDate(*input).Text(), " (", Place(*input), ")");
  }
}

}  // namespace kalmo

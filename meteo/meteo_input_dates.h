#pragma once
// The meteorological inputs move on together, one record per step. A station file with a
// record missing, or one that ends before the others, would otherwise be noticed only by the
// next input's date check, which blames that input.

#include <cstdint>
#include <vector>

#include "meteo/record_date.h"

namespace kalmo {

class DiagnosticsLog;
class meteointerpol;

// After every input has read the record of the next step, all must stand at one date. An
// input that stands at a later date than another has no record of that date; one whose data
// ended while another goes on ended early. Either is fatal (code 52), naming the input's file
// and the line of its record beside the file and line of the input it differs from.
void CheckInputsAtOneDate(DiagnosticsLog& log, const std::vector<const meteointerpol*>& inputs);

// The time axis follows the calendar: after the step of `stepDate`, every input whose data go
// on must stand at the record `stepHours` later. A record missing from every file (a day, some
// hours, a leap day), repeated or out of order would otherwise move the run on without a word;
// it is fatal (code 52), naming the file and line, the date found and the date needed. A gap
// is written as a record whose values are missing. No check while `stepHours` is not known
// (0 or less).
void CheckInputsAtNextStep(DiagnosticsLog& log, const std::vector<const meteointerpol*>& inputs,
                           const RecordDate& stepDate, std::int64_t stepHours);

}  // namespace kalmo

#pragma once
// The meteorological inputs move on together, one record per step. A station file with a
// record missing, or one that ends before the others, would otherwise be noticed only by the
// next input's date check, which blames that input.

#include <vector>

namespace kalmo {

class DiagnosticsLog;
class meteointerpol;

// After every input has read the record of the next step, all must stand at one date. An
// input that stands at a later date than another has no record of that date; one whose data
// ended while another goes on ended early. Either is fatal (code 52), naming the input's file
// and the line of its record beside the file and line of the input it differs from.
void CheckInputsAtOneDate(DiagnosticsLog& log, const std::vector<const meteointerpol*>& inputs);

}  // namespace kalmo

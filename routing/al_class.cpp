// The abstraction element: its text, its series and its amount of a step.
#include "routing/al_class.h"

#include <algorithm>
#include <cstdlib>

#include "framework/diagnostics_log.h"

namespace kalmo {

namespace {

// Position behind the next `what` from `position`; npos when there is none.
std::size_t Behind(const std::string& text, std::size_t position, const std::string& what) {
  // Accepts npos as the start, since find then returns npos too, so calls can be chained and
  // tested once at the end. In "AL = 3" the position behind "=" is 4.
  const std::size_t p = text.find(what, position);
  return p == std::string::npos ? p : p + what.size();
}

// The next word; it ends at white space or at ")", since the lines of a description are joined
// without separator and the next element may follow the parenthesis directly.
std::string NextWord(const std::string& text, std::size_t& position) {
  const std::size_t b = text.find_first_not_of(" \t\r\n", position);
  if (b == std::string::npos) {
    position = text.size();
    return {};
  }
  std::size_t e = text.find_first_of(" \t\r\n)", b);
  if (e == std::string::npos) e = text.size();
  // The position stays on the delimiter and does not skip it. Once it stands on ")", further calls
  // return an empty word, so a description cannot run on into the next element.
  position = e;
  return text.substr(b, e - b);
}

std::string CutAtParenthesis(std::string word) {
  const std::size_t p = word.find(')');
  if (p != std::string::npos) word.erase(p);
  return word;
}

// strtod skips leading white space and stops at the first character that is not part of the
// number: "0.5)" gives 0.5 and leaves the position on ")". On failure the position is unchanged.
// The first test also catches npos before it is used as an offset.
bool NextNumber(const std::string& text, std::size_t& position, double& value) {
  if (position >= text.size()) return false;
  const char* begin = text.c_str() + position;
  char* end = nullptr;
  value = std::strtod(begin, &end);
  if (end == begin) return false;
  position += static_cast<std::size_t>(end - begin);
  return true;
}

}  // namespace

void AL_class::Fail(int code, const std::string& what) const { Fatal(*log, code, what); }

// Joins the two without adding a separator, so the directory must end with one. Names starting
// with "/" or "~" are left alone.
void AL_class::PrefixOutputPath(const std::string& directory, std::string& name) {
  if (directory.empty()) return;
  if (!name.empty() && (name[0] == '/' || name[0] == '~')) return;
  name = directory + name;
}

// Must run before ReadElement, which needs the log for its errors and the areas and step length
// for its units. The log, tracer table and output directory are kept as pointers and have to
// outlive the element.
void AL_class::InitElement(DiagnosticsLog* logIn, TracerTable* tracers, int tracerCountIn, double totalAreaIn,
                           double relativeAreaFactorIn, double timeStepIn, const std::string* outputDirIn) {
  log = logIn;
  tracerTable = tracers;
  tracerCount = tracerCountIn;
  totalArea = totalAreaIn;
  relativeAreaFactor = relativeAreaFactorIn;
  timeStep = timeStepIn;
  outputDir = outputDirIn;
}

// Reads one element from the joined description and moves the position behind what it used, so
// that the caller can go on from there. The mode decides which parts follow.
void AL_class::ReadElement(int numberIn, const std::string& text, std::size_t& position, RoutingDate start) {
  number = numberIn;
  const std::string name = "abstraction " + std::to_string(number);
  position = Behind(text, position, "=");
  if (position == std::string::npos) Fail(44, "no \"=\" with the modus of " + name);
  const std::string word = CutAtParenthesis(NextWord(text, position));
  outputFileName.clear();
  inputFileName.clear();
  if (word == "intern") {
    mode = kIntern;
  } else if (word == "extern") {
    mode = kExtern;
  } else if (word == "from_file") {
    mode = kFromFile;
  } else if (word == "intern_with_rule") {
    mode = kInternWithRule;
  } else if (word == "extern_with_rule") {
    mode = kExternWithRule;
  } else if (word == "intern_with_rule_from_reservoir") {
    mode = kInternWithRuleFromReservoir;
  } else {
    Fatal(*log, 44, "the modus \"", word, "\" is not supported for abstraction ", number);
  }

  if (mode == kExtern || mode == kExternWithRule) {
    outputFileName = NextWord(text, position);
  } else if (mode == kFromFile) {
    // For a series only "input_file" is looked up by name; the column and the output file are
    // taken from behind the next two "=" signs, so their order is fixed.
    position = Behind(text, position, "input_file");
    if (position != std::string::npos) position = Behind(text, position, "=");
    if (position == std::string::npos) Fail(44, "no \"input_file =\" for " + name);
    inputFileName = NextWord(text, position);
    position = Behind(text, position, "=");
    double c = 0;
    if (position == std::string::npos || !NextNumber(text, position, c)) Fail(44, "no column of the series of " + name);
    column = static_cast<int>(c);
    position = Behind(text, position, "=");
    if (position == std::string::npos) Fail(44, "no output file of " + name);
    outputFileName = NextWord(text, position);
  }
  outputFileName = CutAtParenthesis(outputFileName);
  inputFileName = CutAtParenthesis(inputFileName);
  if (WritesOutput() && outputFileName.empty()) Fail(44, "no output file of " + name);

  // Modes with a rule or a series have no such limits and keep the zeros.
  minimumFlow = abstractionFraction = maximumAbstraction = 0;
  if (mode == kIntern || mode == kExtern) {
    if (!NextNumber(text, position, minimumFlow) || !NextNumber(text, position, abstractionFraction) ||
        !NextNumber(text, position, maximumAbstraction))
      Fail(44, "the minimum flow, fraction and maximum amount of " + name + " cannot be read");
    const std::string unit = CutAtParenthesis(NextWord(text, position));
    // The unit is searched for inside the word, so brackets around it do no harm. Without a
    // discharge unit the amounts are taken as depths per step already. The fraction has no unit
    // and is not converted.
    if (unit.find("m^3/s") != std::string::npos || unit.find("m3/s") != std::string::npos ||
        unit.find("m3s") != std::string::npos) {
      minimumFlow = DischargeToDepth(minimumFlow, Area(), timeStep);
      maximumAbstraction = DischargeToDepth(maximumAbstraction, Area(), timeStep);
    }
  }
  // Comes after parsing because it needs the file name and the column.
  if (mode == kFromFile) OpenSeries(start);
  if (WritesOutput()) CreateOutputTable();
}

// Opens the series and leaves it on the row of the start date, the one the first dated step will
// compare and use.
void AL_class::OpenSeries(RoutingDate start) {
  table = std::make_unique<TimeSeriesTable>();
  table->Open(inputFileName, kSeriesCapacity, log);
  if (table->Status == TimeSeriesTable::kCannotOpen || table->Status == TimeSeriesTable::kBadFormat)
    Fatal(*log, 37, "error opening ", inputFileName, " for abstraction ", number);
  if (column < 0 || column >= table->ColumnCount)
    Fatal(*log, 38, "there is no value column ", column, " (counted from 0 after the hour) in ", inputFileName,
          " for abstraction ", number);
  // NextRecord is called before each read, so starting at -1 makes the first row the first
  // candidate.
  table->SetRecordIndex(-1);
  for (;;) {
    table->NextRecord();
    if (table->Status == TimeSeriesTable::kPastEnd)
      Fatal(*log, 38, "starting date ", start.day, ".", start.month, ".", start.year, ", ", start.hour, ". h in ",
            inputFileName, " not found.");
    int y = 0, m = 0, d = 0, h = 0;
    table->GetDate(y, m, d, h);
    // Short years belong to the 1900s: 98 is read as 1998.
    if (y < 1000) y += 1900;
    if (RoutingDate{y, m, d, h} == start) return;
  }
}

// Returns the depth this element takes in the step and adds it to `taken`, which holds what
// earlier abstractions took from the same available water. The order of the calls therefore
// decides who is served first.
double AL_class::AbstractionOfStep(const FlowArray& discharge, double& taken, double available, RoutingDate date) {
  stepDate = date;
  const double Q = available;
  const double d = Q - taken;
  double A = 0;
  switch (mode) {
    case kIntern:
    case kExtern:
      // The fraction applies to all available water, not to the rest. With minimum flow 2,
      // fraction 0.5 and 10 available, A is 4. If 6 are already taken, d is 4, and taking 4 would
      // leave 0, so the next line cuts A to 2. A rest below the minimum gives a negative A, which
      // becomes 0.
      A = d >= minimumFlow ? (Q - minimumFlow) * abstractionFraction : 0.0;
      if (d - A < minimumFlow) A = d - minimumFlow;
      A = std::min(maximumAbstraction, std::max(0.0, A));
      break;
    case kFromFile: {
      // One row per step: a row missing, repeated or out of order would shift every later
      // amount. Past the end the last row stays current and is not checked again.
      if (date.month > 0 && table->Status != TimeSeriesTable::kPastEnd) {
        int y = 0, m = 0, dd = 0, h = 0;
        table->GetDate(y, m, dd, h);
        if (y < 1000) y += 1900;
        const RoutingDate read{y, m, dd, h};
        if (!read.IsValid() || read.Hours() != date.Hours())
          Fatal(*log, 38, "error comparing dates in ", inputFileName, " at line ", table->GetLine(),
                " for abstraction ", number, ":\n     read: ", dd, ".", m, ".", y, ", ", h, ". h,\nshould be: ",
                date.day, ".", date.month, ".", date.year, ", ", date.hour, ". h.");
      }
      double v = table->GetValue(column);
      // Values at or below kMissingBelow mark gaps and count as no abstraction.
      if (v <= kMissingBelow) v = 0;
      A = std::min(d, DischargeToDepth(v, Area(), timeStep));
      if (date.month > 0) table->NextRecord();  // past the end the last row stays current
      break;
    }
    case kInternWithRule:
    case kExternWithRule:
      // The rule receives the available water as a discharge, but its result is compared with the
      // depth d and so has to be a depth.
      A = std::min(d, RuleAbstraction(discharge, date, DepthToDischarge(Q, Area(), timeStep)));
      break;
    // kInternWithRuleFromReservoir ends here too and takes nothing from the river in this method.
    default:
      A = 0;
  }
  // An abstraction never adds water, also not from a negative series value or an overdrawn river.
  A = std::max(0.0, A);
  taken += A;
  return A;
}

// Called by CheckInternalInflows. A targetIndex of at least 1 is what later marks the abstraction
// as connected; the last argument is not used.
void AL_class::SetConnection(int target, int upstream, double targetTotalArea, double) {
  targetIndex = target;
  upstreamIndex = upstream;
  targetArea = targetTotalArea;
}

}  // namespace kalmo

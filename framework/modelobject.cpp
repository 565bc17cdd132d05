/*
 * Reads a run's control file word by word, ends the run with a coded message when a value is
 * missing or malformed, gathers weighted statistics and keeps the table of named grids. A
 * component calls OpenControlFile, lets FindSection place the stream behind a heading, then reads
 * values in file order, since each read goes on where the last one stopped. Number words are
 * judged by NumberWordProblem before a target is written, and failures end in Fatal, which does
 * not return. RegisterGrid fills a table entry and its accumulators, the lookups find it by name,
 * and ReleaseGrid empties it. log, gridTable, ncols and nrows must be set before the grid methods
 * run.
 */
#include "framework/modelobject.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <sstream>

#include "framework/control_file_origin.h"
#include "framework/parameter_ranges.h"

namespace kalmo {

namespace {

// Longest word the control-file readers accept; a longer one is a control-file error.
constexpr std::size_t kMaxWordLength = 2400;

}  // namespace

// Makes no MPI call, so rank 0 and size 1 stay as the header sets them, and log stays null. The
// methods that report through *log need it set first.
modelobject::modelobject() {
  // The header gives this array no initial value. MPI treats a null request as already complete,
  // so waiting on a slot that was not used returns at once.
  for (auto& group : exchangeRequests) group.fill(MPI_REQUEST_NULL);
}

// MPI must be initialised before this runs. The directory strings, cell counts, halo lists and
// response-unit list are kept as plain pointers, so they have to outlive the object. gridTable and
// the grid geometry are not set here.
modelobject::modelobject(DiagnosticsLog* logIn, const std::string& controlFileNameIn, int /*unused*/,
                         bool asciiOutputIn, bool doubleOutputIn, bool netcdfOutputIn,
                         const std::string* inputDirectoryIn, const std::string* outputDirectoryIn,
                         std::vector<std::int64_t>* cellCounts, HaloStripList* sendList, HaloStripList* receiveList,
                         int hruModeIn, HydrologicResponseUnitList* hruListIn)
    : controlFileName(controlFileNameIn),
      asciiOutput(asciiOutputIn),
      doubleOutput(doubleOutputIn),
      netcdfOutput(netcdfOutputIn),
      outputDirectory(outputDirectoryIn),
      inputDirectory(inputDirectoryIn),
      cellCountsPerProcess(cellCounts),
      haloSendList(sendList),
      haloReceiveList(receiveList),
      hruMode(hruModeIn),
      hruList(hruListIn) {
  // log is a member of the base class, so it cannot stand in the initialiser list above.
  log = logIn;
  for (auto& group : exchangeRequests) group.fill(MPI_REQUEST_NULL);
  MPI_Comm_rank(MPI_COMM_WORLD, &mpiRank);
  MPI_Comm_size(MPI_COMM_WORLD, &mpiSize);
}

modelobject::~modelobject() = default;

// --- control-file readers ---------------------------------------------------------------------

void modelobject::OpenControlFile() {
  // Opening a stream that is already open fails, so a second call closes the file first and starts
  // again at its beginning.
  if (controlFile.is_open()) controlFile.close();
  controlFile.clear();
  controlFile.open(controlFileName);
  if (!controlFile.is_open()) Fatal(*log, 28, "error opening ", controlFileName);
}

void modelobject::CloseControlFile() {
  if (controlFile.is_open()) controlFile.close();
}

// The first word of a line must equal the token as a whole: "[run]" matches "  [run] text" but not
// "[run]2". On success the stream stands behind the heading line, ready for the value readers.
// With `required` the search either returns true or ends the run, so callers need not test the
// result.
bool modelobject::FindSection(const std::string& token, bool required) {
  NoteSectionSought(token);
  // An earlier read may have run into the end of the file. seekg does nothing while the fail state
  // is set, so the state is cleared before the rewind.
  controlFile.clear();
  controlFile.seekg(0);
  std::string line;
  while (std::getline(controlFile, line)) {
    // A line without its line end is the file's last: the section would have no body.
    if (controlFile.eof()) break;
    const auto begin = line.find_first_not_of(" \t\r\f\v");
    if (begin == std::string::npos) continue;
    const auto end = line.find_first_of(" \t\r\f\v", begin);
    if (line.compare(begin, end == std::string::npos ? std::string::npos : end - begin, token) == 0) return true;
  }
  if (required) {
    // Section names are matched letter for letter: a heading that differs only in case
    // ("[Model_Time]") is the likely mistake, and is named.
    controlFile.clear();
    controlFile.seekg(0);
    std::int64_t offset = 0;
    while (std::getline(controlFile, line)) {
      const std::int64_t lineStart = offset;
      // getline drops the line end, so one byte is added back to keep `offset` a true byte
      // position. Lines of 10 and 5 characters put the third line at 11 + 6 = 17.
      offset += static_cast<std::int64_t>(line.size()) + 1;
      const auto begin = line.find_first_not_of(" \t\r\f\v");
      if (begin == std::string::npos) continue;
      const auto end = line.find_first_of(" \t\r\f\v", begin);
      const std::string word = line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
      // An exact match can turn up here when the heading is the file's last line without a line
      // end, which the first pass turned down. It has no difference in case to report, so it is
      // passed over.
      if (word.size() != token.size() || word == token) continue;
      bool sameLetters = true;
      for (std::size_t i = 0; i < word.size() && sameLetters; ++i) {
        sameLetters = std::tolower(static_cast<unsigned char>(word[i])) ==
                      std::tolower(static_cast<unsigned char>(token[i]));
      }
      if (!sameLetters) continue;
      controlFile.clear();
      Fatal(*log, 17, "error in control file, ", token, "; (EOF) not found! The heading ", word, " (control file ",
            ControlFilePlaceAt(lineStart), ") differs from it only in upper and lower case; section names must be "
            "written exactly as ", token, ".");
    }
    // Left at its end, as after the search: the message names the file, not its last line.
    ControlFileError(token, "(EOF)");
  }
  return false;
}

// Returns false for an empty word at the end of the file and for a word over the length limit,
// whose remainder stays unread. A blank behind the word is consumed, but a line end is put back.
// Without that, SkipRestOfLine would swallow the whole next line after a value that ends its own
// line.
bool modelobject::NextWord(std::string& word) {
  word.clear();
  int c;
  do {
    c = controlFile.get();
  } while (c != EOF && std::isspace(c));
  while (c != EOF && !std::isspace(c)) {
    word.push_back(static_cast<char>(c));
    if (word.size() > kMaxWordLength) return false;
    c = controlFile.get();
  }
  if (c == '\n') controlFile.unget();  // the line end belongs to the rest of the line
  return !word.empty();
}

// The skipped text is kept in lineBuffer instead of being dropped, so a caller can still look at
// what followed the value.
void modelobject::SkipRestOfLine() {
  std::string rest;
  std::getline(controlFile, rest);
  lineBuffer = rest;
}

// Drops the carriage return that files with Windows line ends leave behind. Unlike the value
// readers it takes empty lines as they are and does not touch lineBuffer.
bool modelobject::ReadLine(std::string& line) {
  if (!std::getline(controlFile, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

void modelobject::ValueError(const std::string& word, const std::string& description, const std::string& why) {
  *log << "--> In ."
       << "\n  Next line in Kalmo control file: "
       << "[end-entry]";
  // NextWord can hand over a word of more than 2400 characters, so messages show its first 80.
  const std::string shown = word.size() > 80 ? word.substr(0, 80) + "..." : word;
  *log << shown << "[end-entry]";
  if (why.empty()) ControlFileError(description, moduleName);
  // A word was there but is no value of the kind asked for: say what was found, not that
  // nothing was.
  Fatal(*log, 17, "error in control file, ", description, "; ", moduleName, ": \"", shown, "\" ", why,
        " (control file ", ControlFilePlace(), ")");
}

// The end pointer must reach the end of the word, which is what turns down "12abc" and "1.9".
// Whole numbers are held to the range of int whatever the target type is, so ReadValue refuses
// 3000000000 for a long long too.
std::string modelobject::NumberWordProblem(const std::string& word, bool integer) {
  const char* begin = word.c_str();
  char* end = nullptr;
  // strtoll and strtod set errno on a range error but do not reset it, so a value left from an
  // earlier call would be taken for one of this word.
  errno = 0;
  if (integer) {
    const long long v = std::strtoll(begin, &end, 10);
    if (end != begin && *end == '\0') {
      return errno == ERANGE || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()
                 ? "is out of the range of whole numbers"
                 : std::string();
    }
    // A decimal point or a comma after the digits is the usual mistake: "1.9" is not day 1.
    return "is not a whole number";
  }
  const double v = std::strtod(begin, &end);
  if (end == begin || *end != '\0') {
    return "is not a number (write a decimal point, not a comma, and leave a blank before the comment)";
  }
  // strtod may report ERANGE for underflow as well. The size test tells them apart: 1e400 comes
  // back huge and is refused, while 1e-400 comes back as about zero and is accepted.
  if (errno == ERANGE && std::fabs(v) > 1) return "is beyond the range of numbers";
  // strtod reads "inf" and "nan" as numbers without any error, so they have to be caught here.
  if (!std::isfinite(v)) return "is not a finite number";
  return {};
}

// With kinds "dff" and the line "3 1.5 x", the result is 2, `values` holds 3, 1.5 and 0, and `bad`
// is "x". `values` has one element per kind in each case, and those not read stay 0. A kind other
// than 'd' is read as a decimal number.
int modelobject::NumbersOnLine(const std::string& line, const std::string& kinds, std::vector<double>& values,
                               std::string& bad, std::string& why) {
  bad.clear();
  why.clear();
  values.assign(kinds.size(), 0.0);
  std::istringstream words(line);
  std::string word;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    // `why` is still empty here because the word before passed its check, which is how the caller
    // tells a short line from a bad word.
    if (!(words >> word)) return static_cast<int>(k);
    const bool integer = kinds[k] == 'd';
    why = NumberWordProblem(word, integer);
    if (!why.empty()) {
      bad = word;
      return static_cast<int>(k);
    }
    values[k] =
        integer ? static_cast<double>(std::strtoll(word.c_str(), nullptr, 10)) : std::strtod(word.c_str(), nullptr);
  }
  return static_cast<int>(kinds.size());
}

// The position is remembered before the word is read, so a word that is no number can be handed
// back together with the white space before it. A following "[section]" heading is thus still
// there for the next read.
bool modelobject::ReadOptionalWord(std::string& word, bool integer, const std::string& description) {
  const std::streampos start = controlFile.tellg();
  const bool found = NextWord(word);
  const char* begin = word.c_str();
  char* end = nullptr;
  // strtod is used for whole numbers too and just asks whether the word begins as a number. "1.5"
  // for a whole number therefore counts as given and is reported, not passed over as absent.
  std::strtod(begin, &end);
  if (!found || end == begin) {
    // No number at all: the value is not given.
    controlFile.clear();
    // The state must be cleared first, since NextWord may have reached the end of the file and
    // seekg would then do nothing.
    controlFile.seekg(start);
    return false;
  }
  const std::string why = NumberWordProblem(word, integer);
  if (!why.empty()) {
    Fatal(*log, 17, "error in control file, ", description, "; ", moduleName, ": \"", word, "\" ", why,
          " (control file ", ControlFilePlace(), ")");
  }
  SkipRestOfLine();
  return true;
}

// `target` is left alone when false is returned, so the caller can set its default beforehand.
bool modelobject::ReadOptionalValue(double& target, const std::string& description) {
  std::string word;
  if (!ReadOptionalWord(word, false, description)) return false;
  target = std::strtod(word.c_str(), nullptr);
  return true;
}

bool modelobject::ReadOptionalValue(int& target, const std::string& description) {
  std::string word;
  if (!ReadOptionalWord(word, true, description)) return false;
  target = static_cast<int>(std::strtol(word.c_str(), nullptr, 10));
  return true;
}

// Serves the ReadValue overloads for numbers. `target` is written after the word has passed its
// checks, and a failed check ends the run, so the returned 1 stands for one value read and callers
// have no failure to test for.
template <typename T>
int modelobject::ReadNumber(T& target, const std::string& description) {
  std::string word;
  // The next section's heading: the value is missing, not misspelt.
  if (!NextWord(word) || word.front() == '[') ValueError(word, description, "");
  std::string why = NumberWordProblem(word, !std::is_floating_point_v<T>);
  if (why.empty()) {
    if constexpr (std::is_floating_point_v<T>) {
      target = std::strtod(word.c_str(), nullptr);
    } else {
      const long long v = std::strtoll(word.c_str(), nullptr, 10);
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        why = "is out of the range of whole numbers";
      } else {
        target = static_cast<T>(v);
      }
    }
  }
  if (!why.empty()) ValueError(word, description, why);
  SkipRestOfLine();
  return 1;
}

int modelobject::ReadValue(int& target, const std::string& description) { return ReadNumber(target, description); }
int modelobject::ReadValue(long& target, const std::string& description) { return ReadNumber(target, description); }
int modelobject::ReadValue(long long& target, const std::string& description) {
  return ReadNumber(target, description);
}
int modelobject::ReadValue(double& target, const std::string& description) { return ReadNumber(target, description); }

// Takes one word, so a text with blanks ends at its first blank. A word that begins with "[" is
// accepted here, unlike in ReadNumber.
int modelobject::ReadValue(std::string& target, const std::string& description) {
  std::string word;
  if (!NextWord(word)) ValueError(word, description, "");
  target = word;
  SkipRestOfLine();
  return 1;
}

// For "grid.asc 5 daily" `first` becomes "grid.asc", `second` 5 and lineBuffer " daily". The whole
// line is taken first, so an integer missing from this line is an error and is not looked for on
// the next one.
int modelobject::ReadTwoValues(std::string& first, int& second, const std::string& description) {
  std::string line;
  // Both values stand on one line: take the next line that is not empty.
  do {
    if (!std::getline(controlFile, line)) ControlFileError(description, moduleName);
  } while (line.find_first_not_of(" \t\r\f\v") == std::string::npos);
  const auto b1 = line.find_first_not_of(" \t\r\f\v");
  const auto e1 = line.find_first_of(" \t\r\f\v", b1);
  const auto b2 = e1 == std::string::npos ? std::string::npos : line.find_first_not_of(" \t\r\f\v", e1);
  // A second word exists only when the first one ended at white space, so e1 is a real position by
  // the time the length is worked out.
  if (b2 == std::string::npos || e1 - b1 > kMaxWordLength) ControlFileError(description, moduleName);
  const auto e2 = line.find_first_of(" \t\r\f\v", b2);
  const std::string word = line.substr(b2, e2 == std::string::npos ? std::string::npos : e2 - b2);
  const std::string why = NumberWordProblem(word, true);
  if (!why.empty()) {
    Fatal(*log, 17, "error in control file, ", description, "; ", moduleName, ": \"", word, "\" ", why,
          " (control file ", ControlFilePlace(), ")");
  }
  const long v = std::strtol(word.c_str(), nullptr, 10);
  first = line.substr(b1, e1 - b1);
  second = static_cast<int>(v);
  lineBuffer = e2 == std::string::npos ? std::string() : line.substr(e2);
  return 2;
}

std::string modelobject::ControlFilePlaceAt(std::int64_t offset) const {
  return ControlFileLocation(controlFileName, LineAtOffset(controlFileName, offset));
}

std::string modelobject::ControlFilePlace() {
  // A stream at its end or in a failed state has no usable position, so the file is named without
  // a line.
  if (!controlFile.is_open() || !controlFile.good()) return UserControlFileName(controlFileName);
  // tellg gives the byte to be read next, which after a whole line already belongs to the
  // following one. After a first line of 20 bytes it is 20, and offset 19 is still that line's
  // end.
  const std::int64_t next = static_cast<std::int64_t>(controlFile.tellg());
  return ControlFilePlaceAt(next > 0 ? next - 1 : next);
}

// The line in the message comes from the stream's present position, so another read between the
// value and this check would name the wrong place.
void modelobject::CheckReadValue(const char* where, const char* key, double value) {
  const std::string why = RangeProblem(RangeOf(where, key), value);
  if (why.empty()) return;
  Fatal(*log, 17, "error in control file, ", where, " ", key, ": ", why, " (control file ", ControlFilePlace(), ")");
}

void modelobject::ControlFileError(const std::string& a, const std::string& b) {
  // The description, the section (or module) and the file stay apart, so that the entry says
  // what was looked for, where, and in which file and line.
  Fatal(*log, 17, "error in control file, ", a, "; ", b, " not found! (control file ", ControlFilePlace(), ")");
}

void modelobject::WriteError(const std::string& fileName, int code, int systemError) {
  // Called where a write has just failed: errno holds the system's reason (a full disk), unless
  // the caller knows it better (a write shared by processes, whose errno is not this one's).
  const int error = systemError >= 0 ? systemError : errno;
  // With an error number of 0 no reason is known, and strerror's text for 0 would be misleading
  // beside a failure, so it is left out.
  Fatal(*log, 18, "write error ", fileName, " ! (", code, ")",
        error != 0 ? " (" + std::string(std::strerror(error)) + ")" : std::string());
}

void modelobject::ReadError(const std::string& fileName, int code) {
  Fatal(*log, 19, "read error ", fileName, " ! (", code, ")");
}

// --- run statistics ---------------------------------------------------------------------------

void modelobject::ResetStatistics(double threshold) {
  statThreshold = threshold;
  statWeight = statMin = statMax = statSum = statSumSquares = 0;
}

void modelobject::AddToStatistics(double v, double w) {
  // Values up to one above the threshold are skipped: with -9999, the value -9998 is left out and
  // -9997 counts. Written as a negated comparison, the test also drops NaN, which would otherwise
  // spoil the sums for good.
  if (!(v > statThreshold + 1)) return;
  statWeight += w;
  statSum += v * w;
  statSumSquares += v * v * w;
  if (statWeight == 1) {
    statMin = statMax = v;
  } else if (v < statMin) {
    statMin = v;
  } else if (v > statMax) {
    statMax = v;
  }
}

void modelobject::GetStatistics(double& weight, double& minimum, double& maximum, double& sum, double& mean,
                                double& standardDeviation) const {
  weight = statWeight;
  minimum = statMin;
  maximum = statMax;
  sum = statSum;
  // -9999 stands for no result: for the mean when nothing was added, for the deviation when the
  // total weight is 2 or less.
  mean = statWeight > 0 ? statSum / statWeight : -9999.0;
  if (statWeight > 2) {
    // Worked from the running sums, so no values need to be stored. For 1, 2 and 3 with weight 1
    // the sums are 6 and 14, giving (14 - 36 / 3) / 2 = 1. Rounding can push the result slightly
    // below zero, where sqrt would give NaN.
    const double variance = (statSumSquares - statSum * statSum / statWeight) / (statWeight - 1);
    standardDeviation = variance > 0 ? std::sqrt(variance) : variance;
  } else {
    standardDeviation = -9999.0;
  }
}

// --- other ------------------------------------------------------------------------------------

void modelobject::WriteModuleLog(int /*unused*/, const std::string& text) const {
  // Rank 0 alone writes, and a log that cannot be opened is passed over without ending the run.
  if (mpiRank != 0) return;
  const std::string name = "modell_" + std::to_string(mpiRank) + ".log";
  FILE* f = std::fopen(name.c_str(), "a");
  if (!f) return;
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  // ctime_r ends its text with a line end, so the message follows on a line of its own behind the
  // colon.
  std::fputs(ctime_r(&now, stamp), f);
  std::fprintf(f, ": %s\n", text.c_str());
  std::fclose(f);
}

void modelobject::SetEndDate(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour) {
  endYear = year;
  endMonth = month;
  endDay = day;
  endHour = hour;
  // Uses the same weights as DateKey, so the two keys can be compared directly. 4 March 2001, hour
  // 5, gives 186093000 + 23250 + 1000 + 5 = 186117255.
  endDateKey =
      year * dateKeyWeights[0] + month * dateKeyWeights[1] + day * dateKeyWeights[2] + hour * dateKeyWeights[3];
}

// Weights each y by the distance of x from the other point: from (0, 10) to (4, 20), x = 1 gives
// 20 * 1/4 + 10 * 3/4 = 12.5. An x outside the two points is extrapolated, not held at the ends.
double modelobject::Interpolate(double x1, double y1, double x2, double y2, double x) {
  // Two points at the same x would divide by zero, so the first value stands for both.
  if (x1 == x2) return y1;
  return y2 * (x - x1) / (x2 - x1) + y1 * (x2 - x) / (x2 - x1);
}

// An object made by the default constructor may have no log, hence the test. Registered grids stay
// in the table; they are given up through ReleaseGrid.
void modelobject::DeleteModule() {
  if (log) *log << "DEBUG: deleting module " << moduleName << "[end-entry]";
  CloseControlFile();
  lineBuffer.clear();
  netcdfWriter.reset();
  if (netcdfReader) netcdfReader->CloseAll();
  netcdfReader.reset();
}

// --- grid table -------------------------------------------------------------------------------

void modelobject::RegisterGrid(int index, const std::string& fileName, GridMatrix grid, StackMatrix stack, int levels,
                               const std::string& name, int writeCode, std::int64_t first, std::int64_t last) {
  if (index >= GridTable::kFullIndex || index < 1) Fatal(*log, 12, "no free grid in memory,(max. ", 1000, ")!");
  GridTableEntry& e = (*gridTable)[index];
  // A re-registration may ask for other statistics: the old accumulators go first.
  FreeAccumulators(e);
  e.fileName = fileName;
  // A write name that is already there survives a new registration. The owned flag records that
  // the name was set here, so that ReleaseGrid clears it again and leaves other names alone.
  if (e.writeName.empty()) {
    e.writeName = fileName;
    e.writeNameOwned = 1;
  }
  e.name = name;
  e.stack = stack;
  e.grid = grid;
  e.levels = levels;
  e.stepCount = 0;
  e.accumulatorsSet = 0;
  // Each decimal digit of the write code is a setting of its own. 1234 gives output mode 4, period
  // statistics 3, hundreds digit 2 (maximum but no minimum) and vegetation statistics 1.
  e.outputMode = writeCode % 10;
  e.periodStatistics = (writeCode % 100) / 10;
  const int hundreds = (writeCode % 1000) / 100;
  e.vegetationStatistics = (writeCode % 10000) / 1000;
  e.writeMin = (hundreds == 1 || hundreds == 3) ? 1 : 0;
  e.writeMax = (hundreds == 2 || hundreds == 3) ? 1 : 0;
  e.firstRow = first;
  e.lastRow = last;
  const int f = static_cast<int>(first);
  const int l = static_cast<int>(last);
  // The accumulators cover the registered rows and columns 1..ncols. They belong to the entry,
  // while `grid` and `stack` remain the caller's.
  if (e.periodStatistics != 0) {
    e.sumGrid = matrix(f, l, 1, ncols, nrows);
    e.sumFileName = fileName;
  }
  if (e.writeMin) {
    e.minGrid = matrix(f, l, 1, ncols, nrows);
    e.minFileName = fileName;
  }
  if (e.writeMax) {
    e.maxGrid = matrix(f, l, 1, ncols, nrows);
    e.maxFileName = fileName;
  }
  if (e.vegetationStatistics != 0) {
    e.vegetationGrid = matrix(f, l, 1, ncols, nrows);
    e.vegetationFileName = fileName;
  }
  // Write mode 8: the grid is written at once with the values it holds now.
  if (e.outputMode == 8) WritePeriodicGrid(index, 1, false);
}

int modelobject::RegisterGridAtFreeIndex(const std::string& fileName, GridMatrix grid, StackMatrix stack, int levels,
                                         const std::string& name, int writeCode, std::int64_t first,
                                         std::int64_t last) {
  const int index = gridTable->FirstFreeIndex();
  RegisterGrid(index, fileName, grid, stack, levels, name, writeCode, first, last);
  return index;
}

// Must run while the entry still holds the rows its accumulators were allocated with, and with
// ncols and nrows unchanged since then, because FreeMatrix is given these bounds. RegisterGrid
// therefore calls it before storing the new rows. Clearing the pointers makes a second call
// harmless.
void modelobject::FreeAccumulators(GridTableEntry& e) {
  const int f = static_cast<int>(e.firstRow);
  const int l = static_cast<int>(e.lastRow);
  auto release = [&](GridMatrix& g, std::string& name) {
    if (g) FreeMatrix(g, f, l, 1, ncols, nrows);
    g = nullptr;
    name.clear();
  };
  release(e.sumGrid, e.sumFileName);
  release(e.minGrid, e.minFileName);
  release(e.maxGrid, e.maxFileName);
  release(e.vegetationGrid, e.vegetationFileName);
}

// Drops the pointers to the grid and stack without freeing them, but frees the accumulators made
// by RegisterGrid. An index outside the table is ignored.
void modelobject::ReleaseGrid(int index) {
  if (index < 1 || index >= GridTable::kSize) return;
  GridTableEntry& e = (*gridTable)[index];
  e.fileName.clear();
  e.name.clear();
  e.outputMode = 0;
  e.levels = 0;
  e.grid = nullptr;
  e.stack = nullptr;
  e.stepCount = 0;
  FreeAccumulators(e);
  if (e.writeNameOwned == 1) {
    e.writeName.clear();
    e.writeNameOwned = 0;
  }
}

// Returns 0 for not found, as index 0 is no entry. The search ends at the first entry without a
// file name, or without a grid unless `acceptGridless` is set, so it relies on the entries
// standing without gaps from index 1.
int modelobject::FindGrid(const std::string& name, bool acceptGridless) const {
  for (int i = 1; i < GridTable::kFullIndex; ++i) {
    const GridTableEntry& e = (*gridTable)[i];
    if (e.fileName.empty() || (!acceptGridless && !e.grid)) return 0;
    if (e.name == name) return i;
  }
  return 0;
}

namespace {

// Unlike FindGrid it goes by the entry name alone, so an entry that holds just a stack is found
// too. It ends at the first unnamed entry.
int ScanByName(const GridTable& table, const std::string& name) {
  for (int i = 1; i < GridTable::kFullIndex; ++i) {
    const GridTableEntry& e = table[i];
    if (e.name.empty()) return 0;
    if (e.name == name) return i;
  }
  return 0;
}

}  // namespace

// Ends the run with code 33 instead of returning 0, so the result can be used as an index without
// a test.
int modelobject::RequireGrid(const std::string& name) {
  const int index = ScanByName(*gridTable, name);
  if (index == 0) {
    Fatal(*log, 33, "\n---------------- !!! ERROR !!!  --------------------------\n", name,
          " not found in memory,\nThese data are needed within ", moduleName,
          " \nif they are interpolated data, please specify an interpolator for\n", name,
          " in the control file or read it in as a standardfile,\n"
          "-----------------------------------------------------------\n");
  }
  return index;
}

// The names are tried in the order given and the first one found wins, so the caller lists its
// preferred grid first.
int modelobject::RequireOneOfThreeGrids(const std::string& a, const std::string& b, const std::string& c) {
  for (const std::string* n : {&a, &b, &c}) {
    if (const int index = ScanByName(*gridTable, *n)) return index;
  }
  Fatal(*log, 33, "\n---------------- !!! ERROR !!!  ------------------------------------\n", "Wether ", a, ", ", b,
        " or ", c, " \nwhere found in memory,\n", "One of these data sets has to be present within ", moduleName, " \n",
        "If the data are to be interpolated, please specify an interpolatior for\n", a, ", ", b, " or ", c,
        " in the control file,\n", "or read it as a standard grid \n", std::string(71, '-') + "\n");
}

int modelobject::RequireOneOfFourGrids(const std::string& a, const std::string& b, const std::string& c,
                                       const std::string& d) {
  // The addresses of the arguments are listed so that the strings are not copied; an index of 0
  // counts as false and moves on to the next name.
  for (const std::string* n : {&a, &b, &c, &d}) {
    if (const int index = ScanByName(*gridTable, *n)) return index;
  }
  Fatal(*log, 33, "\n---------------- !!! ERROR !!!  ------------------------------------\n", "Wether ", a, ", ", b,
        ", ", c, " or ", d, " \nwhere found in memory,\n", "One of these data sets has to be present within ",
        moduleName, " \n", "If the data are to be interpolated, please specify an interpolatior for\n", a, ", ", b,
        ", ", c, " or ", d, " in the control file,\n", "or read it as a standard grid \n", std::string(71, '-') + "\n");
}

}  // namespace kalmo

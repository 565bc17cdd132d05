/*
 * Builds the tracer table from the control file: a count, then one line per tracer, checked and
 * turned into a record. The constructor drives the read; ReadTracers finds the section and sizes
 * the table, and ReadTracer fills one record by looking up key words in the text after the name.
 * Records are numbered from 1, and a new name is compared with the earlier ones, so lines are read
 * in order. The statements after a call of Fatal or ControlFileError rely on it not returning. The
 * caller gets a pointer to the member table, valid while this object lives.
 */
#include "app/tracer_ini_class.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "framework/diagnostics_log.h"

namespace kalmo {

namespace {

constexpr int kTracerErrorCode = 56;
constexpr const char* kWhiteSpace = " \t\r\n\v\f";

// A finite number at the start of `text` (leading white space skipped); `end` is where it stops.
bool ParseDouble(const std::string& text, std::size_t from, double& value, std::size_t& end) {
  // A start equal to the size is allowed: it points at the terminating null, where strtod finds no
  // number.
  if (from > text.size()) return false;
  const char* begin = text.c_str() + from;
  char* stop = nullptr;
  // strtod sets errno on a range error but does not reset it, so an old ERANGE would refuse a good
  // number.
  errno = 0;
  const double v = std::strtod(begin, &stop);
  // strtod also accepts "inf" and "nan", which the last test refuses. On failure `value` and `end`
  // keep what they held.
  if (stop == begin || errno == ERANGE || !std::isfinite(v)) return false;
  value = v;
  // Turns the stop pointer back into an index of `text`: for " 12.5 d" read from 0 it is 5, and
  // WordAt from there finds "d".
  end = from + static_cast<std::size_t>(stop - begin);
  return true;
}

bool ParseInt(const std::string& text, std::size_t from, int& value) {
  if (from > text.size()) return false;
  const char* begin = text.c_str() + from;
  char* stop = nullptr;
  errno = 0;
  const long v = std::strtol(begin, &stop, 10);
  // long can be wider than int, so the range is checked before the cast. Text after the digits is
  // left unread.
  if (stop == begin || errno == ERANGE || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return false;
  }
  value = static_cast<int>(v);
  return true;
}

// The white-space delimited word that starts at or after `from`; empty when there is none.
std::string WordAt(const std::string& text, std::size_t from) {
  if (from > text.size()) return {};
  const auto begin = text.find_first_not_of(kWhiteSpace, from);
  if (begin == std::string::npos) return {};
  const auto end = text.find_first_of(kWhiteSpace, begin);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The first three characters of the first word, padded with "_", in lower case.
std::string TracerName(const std::string& word) {
  // "Tritium" becomes "tri", "Cl" becomes "cl_" and an empty word "___". Only the letters A to Z
  // are changed, whatever the locale.
  std::string name = word.substr(0, 3);
  name.resize(3, '_');
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

}  // namespace

tracer_ini_class::tracer_ini_class(int& errorCode, DiagnosticsLog* logIn, const std::string& compiledControlFileName,
                                   int& tracerCount, TracerTable*& tracerTable, bool asciiOutputIn, bool doubleOutputIn,
                                   bool netcdfOutputIn, const std::string* inputDirectoryIn,
                                   const std::string* outputDirectoryIn, std::vector<std::int64_t>* cellCounts,
                                   HaloStripList* sendList, HaloStripList* receiveList, int hruModeIn,
                                   HydrologicResponseUnitList* hruListIn)
    : modelobject(logIn, compiledControlFileName, 0, asciiOutputIn, doubleOutputIn, netcdfOutputIn, inputDirectoryIn,
                  outputDirectoryIn, cellCounts, sendList, receiveList, hruModeIn, hruListIn) {
  try {
    // Set before the read, because ReadTracers passes it on when the count is negative.
    moduleName = "tracer_ini";
    ReadTracers();
    // Handed out after the whole read has passed, so an exception cannot leave the caller with a
    // half-filled table.
    tracerCount = count;
    tracerTable = &table;
  } catch (int code) {
    errorCode = code;
  } catch (...) {
    errorCode = 103;
  }
}

void tracer_ini_class::ReadTracers() {
  OpenControlFile();
  FindSection("[substance_transport]", true);
  int n = 0;
  ReadValue(n, " number of tracers in ");
  // Checked before the table is sized from the number. A count of 0 is accepted and gives a table
  // without tracers.
  if (n > kMaxTracers) {
    Fatal(*log, 58, "not more than 9 tracer species are allowed at one time (they need a very lot of memory!)");
  }
  if (n < 0) ControlFileError(" number of tracers in ", moduleName);
  count = n;
  // One entry more than there are tracers, since they are numbered from 1: three tracers need four
  // entries, and entry 0 stays a default record.
  table.assign(static_cast<std::size_t>(count) + 1, TracerRecord{});
  std::string line;
  for (int i = 1; i <= count; ++i) {
    *log << "reading parameters for tracer " << i << " ..."
         << "[end-entry]";
    // A missing line reads as an empty one, which lacks every key word.
    if (!ReadLine(line)) line.clear();
    ReadTracer(i, line);
    *log << "done."
         << "[end-entry]";
  }
  // Reading may have left the end-of-file or fail bit set. close() does not reset them, so without
  // this the test below would take an earlier failed read for a failed close.
  controlFile.clear();
  controlFile.close();
  if (controlFile.fail()) Fatal(*log, 11, "error closing ", controlFileName);
}

// Fills record i in place from its line. The name must come first; the other items are found by
// searching for their key words, so they need no fixed order.
void tracer_ini_class::ReadTracer(int i, const std::string& line) {
  TracerRecord& t = table[static_cast<std::size_t>(i)];

  // The same white space set as in WordAt, so that name and position agree: in "  Tritium
  // radioactive" the name starts at 2 and is 7 long, and the rest starts at 9.
  const auto nameBegin = line.find_first_not_of(kWhiteSpace);
  const std::string word = WordAt(line, 0);
  t.name = TracerName(word);
  // Compares the shortened names, so "Tritium" and "Trisodium" clash. Later records are not filled
  // yet; they are compared when their own turn comes.
  for (int j = 1; j < i; ++j) {
    const TracerRecord& other = table[static_cast<std::size_t>(j)];
    if (other.name == t.name) {
      Fatal(*log, 59, "\n----------- ERROR in substance_transport ---------\n\nsubstance #", i, " and substance #", j,
            " have the same\nfirst 3 chars (lowercase) in its name (", t.name, " <-> ", other.name,
            ")\n\n--------------------------------------------------\n");
    }
  }
  // The items follow the name in any order; the name itself is no item.
  const std::string rest = nameBegin == std::string::npos ? std::string() : line.substr(nameBegin + word.size());
  auto has = [&](const char* key) { return rest.find(key) != std::string::npos; };

  // The longer word is tested first because it contains the shorter one: a plain search for
  // "radioactive" would also succeed on "non_radioactive".
  if (has("non_radioactive")) {
    t.radioactive = 0;
  } else if (has("radioactive")) {
    t.radioactive = 1;
  } else {
    Fatal(*log, kTracerErrorCode, "error reading parameters for tracer ", i, ":\n need a key word \"", "radioactive",
          "\" or \"", "non_radioactive", "\"\n(may be, the number of tracers (", count, ") is wrong?\n");
  }
  if (t.radioactive) {
    const auto key = rest.find("half_time");
    if (key == std::string::npos) {
      Fatal(*log, kTracerErrorCode, "error in tracer_info_table tracer ", i, ": need a \"", "half_time",
            " = xxxx d\" sequence!");
    }
    const auto equals = rest.find('=', key);
    if (equals == std::string::npos) {
      Fatal(*log, kTracerErrorCode, "error reading half_time for tracer ", i, ": no \"", "half_time", " =\" found!");
    }
    std::size_t end = 0;
    const bool number = ParseDouble(rest, equals + 1, t.half_time, end);
    // The unit is the word after the number, so "half_time = 12.5 d" gives 12.5 and "d". A missing
    // number and a missing unit share one error; a different unit gets its own.
    const std::string unit = number ? WordAt(rest, end) : std::string();
    if (!number || unit.empty()) Fatal(*log, kTracerErrorCode, "error reading ", "half_time", " for tracer ", i);
    if (unit != "d") {
      Fatal(*log, kTracerErrorCode, "error reading ", "half_time", " for tracer ", i, ": no \"d\" for measure found!");
    }
    if (!(t.half_time > 0.0)) {
      Fatal(*log, kTracerErrorCode, "error in ", "half_time", " for tracer ", i, ": must be greater than 0!");
    }
  } else {
    // Cannot be mistaken for a half time that was read, since those must be greater than 0.
    t.half_time = -9999.0;
  }

  // The longer word first again, as it contains "evaporating".
  if (has("non_evaporating")) {
    t.evaporating = 0;
  } else if (has("evaporating")) {
    t.evaporating = 1;
  } else {
    Fatal(*log, kTracerErrorCode, "error reading parameters for tracer ", i, ":\n need a key word \"", "evaporating",
          "\" or \"", "non_evaporating", "\"\n(may be, the number of tracers (", count, ") is wrong?");
  }

  // Items written as the key, then "=" somewhere after it, then the value: returns where
  // the value starts.
  auto valueAfterKey = [&](const char* key) {
    const auto at = rest.find(key);
    if (at == std::string::npos) {
      Fatal(*log, kTracerErrorCode, "error reading parameters for tracer ", i, ":\nneed a key word \"", key,
            " = xxxx\"");
    }
    const auto equals = rest.find('=', at);
    if (equals == std::string::npos) {
      Fatal(*log, kTracerErrorCode, "error reading ", key, " for tracer ", i, ": no \"", key, " =\" found!");
    }
    return equals + 1;
  };
  std::size_t end = 0;
  if (!ParseDouble(rest, valueAfterKey("min_conc"), t.min_conc, end)) {
    Fatal(*log, kTracerErrorCode, "error reading ", "min_conc", " for tracer ", i);
  }
  if (!ParseDouble(rest, valueAfterKey("max_conc"), t.max_conc, end)) {
    Fatal(*log, kTracerErrorCode, "error reading max_conc for tracer ", i);
  }
  // Whatever word follows the number is its unit; none means kg/kg.
  const std::string unit = WordAt(rest, end);
  // The unit is checked but not used for a conversion; max_conc stays as written. As the next word
  // is taken for the unit, max_conc can go without one only as the last item of the line.
  if (!unit.empty() && unit != "mg/l" && unit != "g/l" && unit != "kg/kg" && unit != "Kg/Kg") {
    Fatal(*log, kTracerErrorCode, "error reading max_conc for tracer ", i,
          ":\nwrong measure (only mg/l, g/l or kg/kg resp. no measure are allowed!)\nread here: ", unit);
  }
  for (auto [key, target] : {std::pair<const char*, double*>{"soilini", &t.soilini}, {"gwini", &t.gwini}}) {
    if (!ParseDouble(rest, valueAfterKey(key), *target, end)) {
      Fatal(*log, kTracerErrorCode, "error reading ", key, " for tracer ", i, "!");
    }
  }

  // Items written as the key, one blank and "=".
  auto valueAfterKeyBlankEquals = [&](const std::string& key) {
    // Stricter than valueAfterKey: exactly one blank must stand before "=". For "statcode = 5" the
    // key is found at 0 and is 8 long, so the value is read from index 10.
    const auto at = rest.find(key + " =");
    if (at == std::string::npos) {
      Fatal(*log, kTracerErrorCode, "error reading ", key, " for tracer ", i, ":\nneed a key word \"", key,
            " = xxxx\"");
    }
    return at + key.size() + 2;
  };
  for (auto [key, target] : {std::pair<const char*, int*>{"statcode", &t.statcode}, {"gridcode", &t.gridcode}}) {
    if (!ParseInt(rest, valueAfterKeyBlankEquals(key), *target)) {
      Fatal(*log, kTracerErrorCode, "error reading ", key, " for tracer ", i, "!");
    }
  }
  for (auto [key, target] :
       {std::pair<const char*, std::string*>{"path", &t.path}, {"statext", &t.statext}, {"gridext", &t.gridext}}) {
    // The value is a single word, so a path cannot contain white space. 299 characters still pass,
    // 300 do not.
    const std::string value = WordAt(rest, valueAfterKeyBlankEquals(key));
    if (value.empty() || value.size() > kMaxWordLength) {
      Fatal(*log, kTracerErrorCode, "error reading ", key, " for tracer ", i, "!");
    }
    *target = value;
  }
}

// Empties the table in place: a pointer handed out by the constructor then sees a table without
// even entry 0.
void tracer_ini_class::DeleteModule() {
  table.clear();
  count = 0;
  modelobject::DeleteModule();
}

}  // namespace kalmo

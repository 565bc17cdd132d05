// The set-up object's readers of the run-wide control-file sections and of the model time.

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>
#include <type_traits>

#include "app/defaultini.h"
#include "framework/calendar.h"
#include "framework/diagnostics_log.h"

namespace kalmo {

namespace {

// Longest meteorological variable name and default directory the run accepts.
constexpr std::size_t kMaxMeteoNameLength = 199;
constexpr std::size_t kMaxDirectoryLength = 2399;
// Largest hour or year (in magnitude) of [model_time].
constexpr std::int64_t kMaxDateValue = 1000000000;

// Lets a reader use the object's control-file stream for another file (or another pass
// over the same one) without disturbing a control file that is open at the time.
class BorrowedStream {
 public:
  explicit BorrowedStream(std::ifstream& stream) : stream(stream) { saved.swap(stream); }
  ~BorrowedStream() { stream.swap(saved); }
  BorrowedStream(const BorrowedStream&) = delete;
  BorrowedStream& operator=(const BorrowedStream&) = delete;

 private:
  std::ifstream& stream;
  std::ifstream saved;
};

bool IsSpace(int c) { return c != EOF && std::isspace(static_cast<unsigned char>(c)); }

// Reads the next white-space delimited word; returns the character that ended it.
int ReadWord(std::istream& in, std::string& word) {
  word.clear();
  int c = in.get();
  while (IsSpace(c)) c = in.get();
  while (c != EOF && !IsSpace(c)) {
    word.push_back(static_cast<char>(c));
    c = in.get();
  }
  return c;
}

// `text` as one number of T: the whole word ("0,5" is not 0, "1.5" no whole number); false
// when it is not.
template <typename T>
bool ParseWholeNumber(const std::string& text, T& value) {
  if (!modelobject::NumberWordProblem(text, !std::is_floating_point_v<T>).empty()) return false;
  if constexpr (std::is_floating_point_v<T>) {
    value = std::strtod(text.c_str(), nullptr);
  } else {
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return false;
    value = static_cast<T>(v);
  }
  return true;
}

// Whether a word is meant as a number: it begins like one.
bool LooksLikeNumber(const std::string& word) {
  return !word.empty() &&
         (std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '-' || word[0] == '+' || word[0] == '.');
}

std::string TrimLeadingBlanks(const std::string& line) {
  const auto begin = line.find_first_not_of(" \t");
  return begin == std::string::npos ? std::string() : line.substr(begin);
}

}  // namespace

template <typename T>
bool defaultini::TryReadNumber(T& target) {
  controlFile.clear();
  while (IsSpace(controlFile.peek())) controlFile.get();
  const auto start = controlFile.tellg();
  std::string word;
  const int last = ReadWord(controlFile, word);
  if (!word.empty() && ParseWholeNumber(word, target)) {
    if (last != '\n' && last != EOF) std::getline(controlFile, lineBuffer);
    return true;
  }
  // An optional value may be left out, but one that is written must be read as written.
  if (LooksLikeNumber(word)) {
    Fatal(*log, 17, "error in control file, ", moduleName, ": \"", word, "\" ",
          modelobject::NumberWordProblem(word, !std::is_floating_point_v<T>), " (control file ", ControlFilePlace(),
          ")");
  }
  // As after a failed fscanf: the next read starts at the same word.
  controlFile.clear();
  if (start != std::streampos(-1)) controlFile.seekg(start);
  return false;
}

void defaultini::ReadGeneralSections(const std::string& fileName, GeneralSettings& settings) {
  BorrowedStream borrowed(controlFile);
  controlFile.open(fileName);
  if (!controlFile.is_open()) Fatal(*log, 28, "Error opening ", fileName);

  settings = GeneralSettings{};
  ReadOutputInterval(settings);
  ReadOutputList(settings);

  FindSection("[coordinates]", true);
  ReadValue(settings.latitude, "geographic latitude");
  CheckReadValue("[coordinates]", "latitude", settings.latitude);
  ReadValue(settings.longitude, "geographic longitude");
  CheckReadValue("[coordinates]", "longitude", settings.longitude);
  ReadValue(settings.referenceMeridian, "reference meridian");
  CheckReadValue("[coordinates]", "reference meridian", settings.referenceMeridian);
  ReadValue(settings.timeShift, "time shift of data time to lokal time");

  FindSection("[meteo_data_count]", true);
  ReadValue(settings.meteoCount, "number of meteorological variables");
  ReadMeteoNames(settings);

  CloseControlFileChecked(fileName);
}

void defaultini::ReadOutputInterval(GeneralSettings& settings) {
  FindSection("[output_interval]", true);
  ReadValue(settings.logInterval, "output control");
  // Values 2 to 4 are optional: one that cannot be read stays 0.
  int warning = 0;
  TryReadNumber(warning);
  settings.searchRadiusWarning = (warning == 0 || warning == 1) ? warning : 1;
  int unit = 0;
  TryReadNumber(unit);
  settings.dischargeUnitSwitch = (unit == 0 || unit == 1) ? unit : 0;
  double shift = 0.0;
  TryReadNumber(shift);
  settings.stepEndShiftMinutes = shift < 0.0 ? 0.0 : shift;
  ReadOptionalOutputSettings();
}

void defaultini::ReadOptionalOutputSettings() {
  asciiOutput = doubleOutput = netcdfOutput = false;
  inputDirectoryText.reset();
  outputDirectoryText.reset();
  inputDirectory = outputDirectory = nullptr;
  stateEveryDays = 0;
  stateAtMonthEnd = stateAtYearEnd = false;

  static constexpr const char* kKeys[] = {"WriteAsciiGrids",       "WriteDoubleGrids",       "WriteNetcdfGrids",
                                          "InitialStateDirectory", "DefaultOutputDirectory", "PeriodicState"};
  constexpr int kKeyCount = 6;
  std::string rawLine;
  // Where each key was given: a second line of the same key would silently replace the first.
  std::string givenAt[kKeyCount];
  // The settings end at the first blank line (or the end of the file).
  while (ReadLine(rawLine)) {
    const std::string line = TrimLeadingBlanks(rawLine);
    if (line.empty()) break;
    int key = -1;
    std::string place;
    for (int k = 0; k < kKeyCount && key < 0; ++k) {
      if (line.find(kKeys[k]) != std::string::npos) key = k;
    }
    if (key >= 0) {
      place = ControlFilePlace();
      if (!givenAt[key].empty()) {
        Fatal(*log, 17, "error in control file, [output_interval]: ", kKeys[key], " is given twice (control file ",
              place, "; given before at ", givenAt[key], "). Give each setting once.");
      }
      givenAt[key] = place;
    }
    if (key < 0) {
      // A misspelt key would leave its setting unset without a word, and the grids read
      // from or written to another folder.
      if (line.find('=') != std::string::npos) {
        LogEntry(*log, "WARNING: ", "control file, [output_interval]: the line \"", line,
                 "\" holds none of the settings WriteAsciiGrids, WriteDoubleGrids, WriteNetcdfGrids, "
                 "InitialStateDirectory, DefaultOutputDirectory, PeriodicState and is passed over (control file ",
                 ControlFilePlace(), ")");
      }
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string::npos) ControlFileError(std::string(kKeys[key]) + " = ", moduleName);
    const std::string value = line.substr(equals + 1);
    if (key == 5) {
      ReadPeriodicState(value, place);
      continue;
    }
    if (key < 3) {
      int flag = 0;
      const auto first = value.find_first_not_of(" \t\r\n\v\f");
      const auto last = first == std::string::npos ? first : value.find_first_of(" \t\r\n\v\f", first);
      const std::string word = first == std::string::npos ? std::string() : value.substr(first, last - first);
      if (!ParseWholeNumber(word, flag)) ControlFileError(std::string(kKeys[key]) + " = ", moduleName);
      (key == 0 ? asciiOutput : key == 1 ? doubleOutput : netcdfOutput) = flag != 0;
    } else {
      const auto begin = value.find_first_not_of(" \t\r\n\v\f");
      const auto end = value.find_first_of(" \t\r\n\v\f", begin);
      if (begin == std::string::npos) {
        Fatal(*log, 17, "error in control file, [output_interval]: ", kKeys[key],
              " gives no directory after \"=\" (control file ", ControlFilePlace(), ")");
      }
      const std::size_t length = (end == std::string::npos ? value.size() : end) - begin;
      if (length > kMaxDirectoryLength) {
        Fatal(*log, 17, "error in control file, [output_interval]: the directory of ", kKeys[key], " is ", length,
              " characters long, longer than the ", kMaxDirectoryLength, " a directory may have (control file ",
              ControlFilePlace(), ")");
      }
      const std::string word = value.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
      // The directory is the first word only: the rest of a path with a blank would be lost,
      // and its first word put in front of every file name.
      if (end != std::string::npos && value.find_first_not_of(" \t\r\n\v\f", end) != std::string::npos) {
        Fatal(*log, 17, "error in control file, [output_interval]: the directory of ", kKeys[key], " \"",
              TrimLeadingBlanks(value), "\" holds a blank; a directory is one word (control file ",
              ControlFilePlace(), "). Give a directory without blanks, or a link to it.");
      }
      // The directory is put in front of every file name as it stands: without its final "/"
      // the files would land beside it under names that begin with it.
      if (key == 4 && word.back() != '/') {
        Fatal(*log, 17, "error in control file, [output_interval]: the directory of ", kKeys[key], " \"", word,
              "\" does not end in \"/\"; it is put in front of every output file name, which would land beside it "
              "as \"", word, "MPIRegions_0\" and so on (control file ", ControlFilePlace(), "). End it with \"/\".");
      }
      (key == 3 ? inputDirectoryText : outputDirectoryText) = word;
    }
  }
  // The run does not make its output folder: without it the first file written would fail,
  // named only by that file.
  if (outputDirectoryText) {
    std::error_code error;
    // The name without its final "/": a file of that name is there, not a missing folder.
    const std::filesystem::path named = std::filesystem::path(*outputDirectoryText).parent_path();
    if (!named.empty() && std::filesystem::exists(named, error) && !std::filesystem::is_directory(named, error)) {
      Fatal(*log, 26, "the output directory \"", *outputDirectoryText, "\" of DefaultOutputDirectory (control file ",
            givenAt[4], ") is not a directory but a file (",
            std::filesystem::absolute(named, error).lexically_normal().string(),
            "); give the folder the run writes into, or move the file away");
    }
    if (!std::filesystem::is_directory(*outputDirectoryText, error)) {
      Fatal(*log, 26, "the output directory \"", *outputDirectoryText, "\" of DefaultOutputDirectory (control file ",
            givenAt[4], ") does not exist (", std::filesystem::absolute(*outputDirectoryText, error).string(),
            "); create it before the run");
    }
  }
  // The state goes into a folder of the output directory: without one its folders would land
  // in the working directory, beside nothing else of the run.
  if ((stateEveryDays > 0 || stateAtMonthEnd || stateAtYearEnd) && !outputDirectoryText) {
    Fatal(*log, 17, "error in control file, [output_interval]: PeriodicState (control file ", givenAt[5],
          ") needs DefaultOutputDirectory, the folder its dated state folders go to");
  }
  if (inputDirectoryText) inputDirectory = &*inputDirectoryText;
  if (outputDirectoryText) outputDirectory = &*outputDirectoryText;
}

void defaultini::ReadPeriodicState(const std::string& value, const std::string& place) {
  std::istringstream words(value);
  std::string word, rest;
  words >> word;
  const bool oneWord = !(words >> rest);
  std::size_t used = 0;
  long days = 0;
  try {
    days = std::stol(word, &used);
  } catch (...) {
    used = 0;
  }
  if (oneWord && word == "month") {
    stateAtMonthEnd = true;
  } else if (oneWord && word == "year") {
    stateAtYearEnd = true;
  } else if (oneWord && used > 0 && used == word.size() && days >= 0 && days <= 1000000) {
    stateEveryDays = static_cast<int>(days);
  } else {
    Fatal(*log, 17, "error in control file, [output_interval]: PeriodicState = \"", TrimLeadingBlanks(value),
          "\" is none of a number of days (0: no periodic state), month or year (control file ", place, ")");
  }
}

void defaultini::ReadOutputList(GeneralSettings& settings) {
  FindSection("[output_list]", true);
  ReadValue(settings.outputListCount, "number of subbasins in output list");
  if (settings.outputListCount <= 0) return;
  settings.outputListCodes.assign(1, 0);
  for (int i = 1; i <= settings.outputListCount; ++i) {
    int code = 0;
    ReadValue(code, "codes in output-list");
    settings.outputListCodes.push_back(code);
  }
  for (int i = 2; i <= settings.outputListCount; ++i) {
    if (settings.outputListCodes[i] <= settings.outputListCodes[i - 1]) {
      Fatal(*log, 97,
            "\nError in control file: order of subbasin codes in output_list!\n"
            "if output should be written for a specified set of subbasins,\n"
            "(specified by a statcode of 5 for averaging in time or 6 for summing in time)\n"
            "than the codes has to be arranged in ascendend order\n"
            ".look in [output_list]\n");
    }
  }
}

void defaultini::ReadMeteoNames(GeneralSettings& settings) {
  FindSection("[meteo_names]", true);
  if (settings.meteoCount <= 0) return;
  settings.meteoNames.assign(1, std::string());
  for (int i = 1; i <= settings.meteoCount; ++i) {
    std::string name;
    const int last = ReadWord(controlFile, name);
    // A name missing at the end of the file would name no interpolator; one longer than
    // a name may be would not fit the grid table.
    if (name.empty() || name.size() > kMaxMeteoNameLength) {
      ControlFileError("meteorological variable name #" + std::to_string(i) + " in [meteo_names]", moduleName);
    }
    // The count asks for more names than the section gives: the next section's heading would
    // be taken for a variable and its section looked for as "[[model_time]]".
    if (name.front() == '[') {
      Fatal(*log, 17, "error in control file, [meteo_data_count] gives ", settings.meteoCount,
            " meteorological variables, but [meteo_names] names only ", i - 1, ": the word ", name,
            " after them is a section heading (control file ", ControlFilePlace(), ")");
    }
    if (last != '\n' && last != EOF) std::getline(controlFile, lineBuffer);
    settings.meteoNames.push_back(name);
  }
}

void defaultini::ReadModelTime() {
  FindSection("[model_time]", true);
  // Where each value's line starts, so that a value refused below is shown where it stands.
  std::int64_t at[8] = {};
  std::int64_t* const values[8] = {&startHour, &startDay, &startMonth, &startYear,
                                   &endHour,   &endDay,   &endMonth,   &endYear};
  const char* const descriptions[8] = {"starting hour in ", "starting day in ", "starting month in ",
                                       "starting year in ", "end hour in ",     "and day in ",
                                       "end month in ",     "end year in "};
  for (int k = 0; k < 8; ++k) {
    at[k] = static_cast<std::int64_t>(controlFile.tellg());
    ReadValue(*values[k], descriptions[k]);
  }
  // Far beyond any calendar the end DateKey could not be formed.
  const struct {
    std::int64_t value;
    const char* description;
  } kChecked[] = {{startHour, "starting hour in "},
                  {startYear, "starting year in "},
                  {endHour, "end hour in "},
                  {endYear, "end year in "}};
  for (const auto& c : kChecked) {
    if (c.value > kMaxDateValue || c.value < -kMaxDateValue) ControlFileError(c.description, moduleName);
  }

  // Two-digit (and three-digit) years are years of the 20th century.
  if (startYear <= 999) startYear += 1900;
  if (endYear <= 999) endYear += 1900;
  // A month outside the calendar is a typing error, not a date to move to the nearest month.
  const struct {
    std::int64_t value;
    const char* what;
    std::int64_t at;
  } kMonths[] = {{startMonth, "starting month", at[2]}, {endMonth, "end month", at[6]}};
  for (const auto& m : kMonths) {
    if (m.value < 1 || m.value > 12) {
      Fatal(*log, 17, "error in control file, [model_time]: the ", m.what, " ", m.value,
            " is not a month (1 .. 12) (control file ", ControlFilePlaceAt(m.at), ")");
    }
  }
  // An hour past the day's end would be carried into the date key's day field and make a
  // start after the end, or an end before the start, out of a typing error.
  const struct {
    std::int64_t value;
    const char* what;
    std::int64_t at;
  } kHours[] = {{startHour, "starting hour", at[0]}, {endHour, "end hour", at[4]}};
  for (const auto& h : kHours) {
    if (h.value < 0 || h.value > 24) {
      Fatal(*log, 17, "error in control file, [model_time]: the ", h.what, " ", h.value,
            " is not an hour of the day (0 .. 24) (control file ", ControlFilePlaceAt(h.at), ")");
    }
  }
  // A day the month does not have (29.2.2021, 31 April) is a typing error: moved to the
  // month's last day it would end or start the run on another day than the one asked for.
  // February takes its length from the date's own year.
  auto monthLength = [](std::int64_t month, std::int64_t year) { return DaysInMonth(year, month); };
  const struct {
    std::int64_t day, month, year;
    const char* what;
    std::int64_t at;
  } kDays[] = {{startDay, startMonth, startYear, "starting day", at[1]},
               {endDay, endMonth, endYear, "end day", at[5]}};
  for (const auto& d : kDays) {
    const std::int64_t length = monthLength(d.month, d.year);
    if (d.day < 1 || d.day > length) {
      Fatal(*log, 17, "error in control file, [model_time]: the ", d.what, " ", d.day, " is not a day of ", d.month,
            ".", d.year, " (1 .. ", length, ") (control file ", ControlFilePlaceAt(d.at), ")");
    }
  }
  // The month table starts with the February of the start year; the time loop moves it on
  // with the year of every step.
  SetFebruaryOfYear(startYear);
  const auto key = [](std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h) {
    return ((y * 13 + mo) * 32 + d) * 100 + h;
  };
  if (key(endYear, endMonth, endDay, endHour) < key(startYear, startMonth, startDay, startHour)) {
    Fatal(*log, 17, "error in control file, [model_time]: the end ", endHour, " h ", endDay, ".", endMonth, ".",
          endYear, " lies before the start ", startHour, " h ", startDay, ".", startMonth, ".", startYear,
          " (control file ", ControlFilePlaceAt(at[4]), ")");
  }
}

void defaultini::ReadRadiationCorrectionSwitch() {
  FindSection("[radiation_correction]", true);
  radiationCorrectionSwitch = 0;
  TryReadNumber(radiationCorrectionSwitch);
}

int defaultini::ReadSubstepCount() {
  BorrowedStream borrowed(controlFile);
  controlFile.open(controlFileName);
  if (!controlFile.is_open()) Fatal(*log, 28, "Error opening ", controlFileName);
  int count = 1;
  if (FindSection("[soil_surface_groundwater_substeps]", false)) {
    // A count below 1 would leave the sub-models without a sub-step.
    if (!TryReadNumber(count) || count < 1) {
      Fatal(*log, 17, "sub step counter from [soil_surface_groundwater_substeps] not found");
    }
  }
  CloseControlFileChecked(controlFileName);
  substepCount = count;
  return count;
}

}  // namespace kalmo

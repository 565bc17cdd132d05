// The control-file section of a meteorological input.

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "framework/diagnostics_log.h"
#include "framework/output_name.h"
#include "meteo/meteointerpol.h"
#include "meteo/record_file_reader.h"

namespace kalmo {

namespace {

// How many of the leading fields convert, in order, as the kinds ask ('d' a number, 'i' a
// whole number that fits an int); counting stops at the first that does not.
int LeadingValues(const RecordFileReader::Fields& fields, const std::string& kinds, double* out) {
  // Each value lands in `out` at the index of its field, so the first `count` slots are set and
  // later ones keep what the caller stored there. The callers preset zeros and judge a line by the
  // count alone.
  int count = 0;
  for (std::size_t i = 0; i < kinds.size() && i < fields.size(); ++i) {
    if (kinds[i] == 'i') {
      std::int64_t v = 0;
      // An int fits a double exactly, so the callers' casts back to int lose nothing. Without the
      // range test a large whole number would overflow in that cast.
      if (!RecordFileReader::ParseInteger(fields[i], v) || v < INT_MIN || v > INT_MAX) break;
      out[i] = static_cast<double>(v);
    } else {
      double v = 0;
      if (!RecordFileReader::ParseDouble(fields[i], v) || !std::isfinite(v)) break;
      out[i] = v;
    }
    ++count;
  }
  return count;
}

}  // namespace

// Returns the next line that holds more than white space, untrimmed. At the end of the file it
// clears `line` as well as returning false; ReadScenarioSection relies on that by testing for an
// empty line.
bool meteointerpol::NextControlLine(std::string& line) {
  while (ReadLine(line)) {
    if (line.find_first_not_of(" \t\r\f\v") != std::string::npos) return true;
  }
  line.clear();
  return false;
}

// The reads run in the order in which the section lists its entries, so moving one shifts the
// meaning of those after it. The method comes first because it decides how many station lines
// follow and how the method line is parsed.
void meteointerpol::ReadControlSection() {
  OpenControlFile();
  FindSection("[" + moduleName + "]", true);
  ReadValue(method,
            "1 [idw], 2 [regress], [3] [idw+regr], 4 [thiessen] 5 [bilinear] 6 [BIGRES] 7 [bicubic spline] 8 "
            "[SPLINERES] 9 [ReadGrid] 10 [EDR from station data] 11 [IDW + EDR from station data] 12 [Thiessen "
            "combines with elevation gradient] for ");
  // Methods 6 and 8 take a second station file. For method 6, PointValue interpolates file 0 as
  // the residual and file 1 as the gradient with elevation, then adds residual + elevation *
  // gradient.
  const int stationLines = (method == 6 || method == 8) ? 2 : 1;
  for (int j = 0; j < stationLines; ++j) ReadStationFileLine(j);
  ReadMethodLine();
  ReadValue(resultGridFileName, "name of the result grid in ");
  ReadValue(writeCode, "grid write code for result grid in ");
  ReadValue(scalingFactor, "scaling factor for ");
  ReadTwoValues(statisticsFileName, statisticsCode, "name of the statistic result file in ");
  // Refused before the set-up opens it.
  if (statisticsCode != 0 && OutputNameLeavesFolder(statisticsFileName)) {
    Fatal(*log, 17, "error in control file: the output name \"", statisticsFileName,
          "\" of the statistics of the input \"", moduleName, "\" leaves the output folder ",
          outputDirectory ? *outputDirectory : std::string("./"), " (control file ", ControlFilePlace(), "). ",
          kOutputNameAdvice);
  }
  ReadValue(nodataValue, "nodata value in ");
  // The integer nodata marks unset dates; it must be a whole number the dates can hold.
  if (!(std::fabs(nodataValue) < static_cast<double>(INT_MAX))) {
    Fatal(*log, 17, "error in control file, [", moduleName, "]: the nodata value ", nodataValue,
          " lies outside -", INT_MAX, " .. ", INT_MAX, "; it also marks unset dates, which are whole numbers "
          "(control file ", ControlFilePlace(), ")");
  }
  // The negated comparison above is also true for NaN, so NaN takes the Fatal branch instead of
  // reaching this cast. The cast cuts toward zero: -9999.5 gives -9999, while `nodataValue` keeps
  // its fraction.
  integerNodata = static_cast<int>(nodataValue);
  ReadValue(idwWeight, "idw-weight in ");
  ReadValue(idwFraction, "fraction of idw on weighted interpolation (method 3)");
  ReadValue(maximumDistance, "maximum distance in ");
  ReadValue(anisotropySlope, "slope of the main axis of the anisotropy ellipse in ");
  ReadValue(anisotropyRatio, "anisotropy b/a in ");
  ReadValue(lowerLimit, "lower limit of results in ");
  ReadValue(lowerReplacement, "lower replacement for limit-exceeding results in ");
  ReadValue(upperLimit, "upper limit of results in ");
  ReadValue(upperReplacement, "upper replacement for limit-exceeding results in ");
  ReadValue(szenUse, "SzenUse in ");
  // The scenario entries belong to the same section, so they are read before the control file is
  // closed.
  if (szenUse == 1) ReadScenarioSection();
  CloseControlFile();
}

// Keeps the whole line, takes its first field as the file name and looks for the optional
// AdditionalColumns= anywhere in the line. Without that key the number of extra columns is 0.
void meteointerpol::ReadStationFileLine(int file) {
  const auto j = static_cast<std::size_t>(file);
  std::string line;
  if (!NextControlLine(line)) {
    Fatal(*log, kMeteoFileErrorCode, "error reading station data file name nr. ", file, " for interpolation of ",
          moduleName);
  }
  RecordFileReader::Fields fields;
  RecordFileReader::SplitFields(line, fields);
  stationFileLines[j] = line;
  stationFileNames[j] = std::string(fields.front());
  additionalColumns[j] = 0;
  static const std::string kKey = "AdditionalColumns=";
  const std::size_t at = line.find(kKey);
  if (at != std::string::npos) {
    const char* begin = line.c_str() + at + kKey.size();
    char* end = nullptr;
    // strtol sets errno on overflow but does not reset it on success, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    const long k = std::strtol(begin, &end, 10);
    // The number must end at a separator or at the end of the line: "AdditionalColumns=3;" gives
    // 3, "AdditionalColumns=3x" is refused.
    const bool separated = *end == '\0' || *end == ' ' || *end == '\t' || *end == ';' || *end == ',';
    if (end == begin || errno != 0 || k < 0 || k > INT_MAX || !separated) {
      Fatal(*log, kMeteoFileErrorCode,
            "error reading the number after AdditionalColumns= in the line of station data "
            "file nr. ",
            file, " for interpolation of ", moduleName, " (a whole number of 0 or more is needed)");
    }
    additionalColumns[j] = static_cast<int>(k);
  }
}

// The form of this line depends on the method: one file name for 1 to 8, five numbers for 9, five
// or six for 10 and 11, one or three plus an option for 12. Other method numbers consume no line.
void meteointerpol::ReadMethodLine() {
  if (method >= 1 && method <= 8) {
    ReadValue(regressionFileName, "name of the regression file in ");
    return;
  }
  if (method < 9 || method > 12) return;
  std::string line;
  RecordFileReader::Fields fields;
  // If no line is left, `fields` stays empty, the count below is 0 and each of the three branches
  // ends in its own error message.
  if (NextControlLine(line)) RecordFileReader::SplitFields(line, fields);
  double v[6] = {0, 0, 0, 0, 0, 0};
  if (method == 9) {
    // The third field must be a whole number; otherwise counting stops at 2 and the line is
    // refused, even if five fields are present.
    if (LeadingValues(fields, "ddidd", v) < 5) {
      Fatal(*log, kMeteoFileErrorCode,
            "error reading the required 5 GIF-Mapping parameters f1 (default=8.916787e-5), x1 (0.0767528404), "
            "threshold (127), f2 (default=6.00e-006), x2 (0.098) for interpolation of ",
            moduleName);
    }
    lowClassFactor = v[0];
    lowClassExponent = v[1];
    lowClassLimit = static_cast<int>(v[2]);
    highClassFactor = v[3];
    highClassExponent = v[4];
  } else if (method == 10 || method == 11) {
    const int count = LeadingValues(fields, "dddidd", v);
    if (count < 5) {
      Fatal(*log, kMeteoFileErrorCode,
            "error reading the required 5 or 6 regression parameters <lower inversion> <upper inversion> "
            "<tolerance> <overlap> <clusterrange> [<lapse rate above upper inversion>] for interpolation of ",
            moduleName);
    }
    lowerInversion = v[0];
    upperInversion = v[1];
    tolerance = v[2];
    overlap = static_cast<int>(v[3]);
    clusterRange = v[4];
    // A sixth field that does not convert counts as absent, so the lapse rate becomes `kNoValue`
    // without an error.
    lapseRate = count >= 6 ? v[5] : kNoValue;
  } else {
    const int count = LeadingValues(fields, "ddd", v);
    // The second and third numbers belong together, so exactly two are refused: "-0.006 1500" is
    // an error, while "-0.006" alone or "-0.006 1500 -0.004" is accepted.
    if (count == 0 || count == 2) {
      Fatal(*log, kMeteoFileErrorCode,
            "error reading the required parameter \"lapse rate\" and/or optional parameters inversion_hight and fix "
            "upper lapse rate for interpolation of ",
            moduleName);
    }
    lapseRate = v[0];
    upperInversion = count == 3 ? v[1] : kNoValue;
    fixedUpperLapseRate = count == 3 ? v[2] : kNoValue;
    // The option is looked for only behind three numbers. In "-0.006 P-type" the count is 1, so
    // the option stays empty and the switch below is 0.
    method12Option = count == 3 && fields.size() > 3 ? std::string(fields[3]) : std::string();
    pTypeSwitch = method12Option.find("P-type") != std::string::npos ? 1 : 0;
  }
}

// Modes 5 and 6 take twelve grid names, one for each month; other modes take a row count and that
// many rows of 14 numbers.
void meteointerpol::ReadScenarioSection() {
  ReadValue(szenMeth, "SzenMeth in ");
  if (szenMeth == 5 || szenMeth == 6) {
    std::string line;
    RecordFileReader::Fields fields;
    for (int month = 1; month <= 12; ++month) {
      // A section header or the end of the file where a name should stand: names are missing.
      if (NextControlLine(line)) RecordFileReader::SplitFields(line, fields);
      // `fields` still holds the previous month's name when no line was read, so the test for an
      // empty line must come first.
      if (line.empty() || fields.front().front() == '[') {
        Fatal(*log, 17, "error in control file: scenario grid for month ", month, " in ", moduleName,
              " not found!\nThere have to be exactly 12 filenames after the sceario application mode\n"
              "referring to each of the 12 months if using scenario method 5.\n"
              "However, if methods 0..4 are used, NO FILENAMES are allowed there\n"
              " (for backwards compatibility reasons)");
      }
      scenarioFileNames[static_cast<std::size_t>(month)] = std::string(fields.front());
    }
    return;
  }
  ReadValue(szenNum, "SzenNum in ");
  if (szenNum < 0) ControlFileError("SzenNum in ", moduleName);
  // Row 0 is a placeholder that lets data rows be addressed from 1 to `szenNum`; with `szenNum` 0
  // it is the sole row.
  scenarioRows.assign(1, {});
  std::string word;
  for (int row = 1; row <= szenNum; ++row) {
    std::array<double, kScenarioColumns> values{};
    for (int column = 1; column <= 14; ++column) {
      double v = 0;
      // Words are read across line ends, so a row needs its full 14 numbers to keep the next row
      // aligned.
      if (!(controlFile >> word) || !RecordFileReader::ParseDouble(word, v) || !std::isfinite(v)) {
        Fatal(*log, 48, "error! scenario-data row ", row, ", column ", column, " in ", moduleName, ": read error!");
      }
      // In mode 3 the columns from 3 on hold changes in percent and become factors: 10 gives 1.1,
      // -25 gives 0.75. Columns 1 and 2 stay as read.
      values[static_cast<std::size_t>(column)] = (szenMeth == 3 && column >= 3) ? 1.0 + v / 100.0 : v;
    }
    std::string rest;
    // Drops whatever follows the 14th number, such as a remark, so that the next row starts on its
    // own line.
    std::getline(controlFile, rest);
    scenarioRows.push_back(values);
  }
}

}  // namespace kalmo

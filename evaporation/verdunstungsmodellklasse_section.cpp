// Reading of "[evapotranspiration]" and "[lake_model]" and the checks of their values.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "evaporation/potential_evaporation_kernels.h"
#include "evaporation/verdunstungsmodellklasse.h"
#include "framework/diagnostics_log.h"

namespace kalmo {

namespace {

const char* const kErrorRule = "\n---------------------- error in evapotranspiration model ------------------- \n";
const char* const kEndRule = "\n\n-----------------------------------------------------------------------\n";

// A whole number in `text` (strtod with an end check).
bool ParseNumber(const std::string& text, double& value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtod sets errno on a range error but does not reset it, so an older error would otherwise
  // reject a good number.
  errno = 0;
  const double v = std::strtod(begin, &end);
  // Rejects text without a number, trailing characters as in "3x", values out of range as in
  // "1e999", and "inf" or "nan", which strtod itself accepts. On failure the caller's value is
  // left unchanged.
  if (end == begin || *end != '\0' || errno != 0 || !std::isfinite(v)) return false;
  value = v;
  return true;
}

}  // namespace

// Puts the layer number before the last dot, so that the extension survives: "etr.grd" with k = 2
// becomes "etr_Layer_2.grd". A name without a dot gets the suffix at its end.
std::string verdunstungsmodellklasse::LayerFileName(const std::string& name, int k) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return name + "_Layer_" + std::to_string(k);
  return name.substr(0, dot) + "_Layer_" + std::to_string(k) + name.substr(dot);
}

// Reads twelve words, which may be spread over several lines, into slots 1 to 12. The first
// missing or malformed word is reported with its month number.
void verdunstungsmodellklasse::ReadMonthlyValues(std::array<double, 14>& table, const char* parameterText) {
  for (int m = 1; m <= 12; ++m) {
    std::string word;
    double v = 0;
    if (!(controlFile >> word) || !ParseNumber(word, v)) {
      Fatal(*log, 45, kErrorRule, "there have to be 12 (monthly) values for the ", parameterText,
            " in the control file.", kEndRule, "value ", m, " is \"", word, "\" (control file ", ControlFilePlace(),
            ")");
    }
    table[static_cast<std::size_t>(m)] = v;
  }
  // Slots 0 and 13 repeat December and January, so the month before or after any m from 1 to 12
  // can be read without a special case.
  table[0] = table[12];
  table[13] = table[1];
}

// Reads one line of numbers, passing over blank lines before it. The caller's array must have room
// for count values, as nothing here checks its size.
void verdunstungsmodellklasse::ReadNumbersOnLine(double* values, int count, const std::string& description) {
  std::string line;
  // The next line that holds something; a number that is missing stays 0, but a word in a
  // number's place ("0,23", "3x") is no number at all.
  while (ReadLine(line) && line.find_first_not_of(" \t\r\f\v") == std::string::npos) {
  }
  std::vector<double> read;
  std::string bad, why;
  // The format string has one 'f' for each expected number, "ffff" for a count of 4. A non-empty
  // `bad` names the offending word and `why` the reason.
  NumbersOnLine(line, std::string(static_cast<std::size_t>(count), 'f'), read, bad, why);
  if (!bad.empty()) {
    Fatal(*log, 17, "error in control file, ", description, "; [", moduleName, "]: \"", bad, "\" ", why,
          " (control file ", ControlFilePlace(), ")");
  }
  for (int i = 0; i < count; ++i) values[i] = read[static_cast<std::size_t>(i)];
}

// Reads the section by position: the order of the calls is the order of the entries in the control
// file, so a read that is added, dropped or moved shifts all later ones. controlFile must already
// stand at the first entry, and layerCount and timeStepMinutes must be set, as the first checks
// use them. CheckSectionValues ends the work and closes the file.
void verdunstungsmodellklasse::ReadSection() {
  const std::string section = "[" + moduleName + "]";
  ReadValue(method, "Methode fuer " + section);
  // Only method 1 may be combined with more than one vegetation layer; the check comes as soon as
  // the method is known.
  if (method > 1 && layerCount > 1) {
    Fatal(*log, 44, kErrorRule,
          "\nModelling evapotranspiration after HAMON, WENDLING or HAUDE is only possible\nfor unlayered Vegetation. "
          "Actual parameters: method: ",
          method, ", number of layers: ", layerCount, kEndRule);
  }
  // A step shorter than a day (1440 minutes) only brings a warning for these methods, and reading
  // goes on.
  if (method > 1 && timeStepMinutes < 1440) {
    LogEntry(*log, "WARNING: ", kErrorRule,
             "\nModelling evapotranspiration after HAMON, WENDLING or HAUDE should only be used\nfor daily time steps "
             "or larger. The actual time step is less than 1440 min.\nactual parameters: method: ",
             method, ", timestep: ", timeStepMinutes, " minutes", kEndRule);
  }
  // The monthly tables and the coast factor are read whatever the method is, because their entries
  // keep their places in the section.
  ReadMonthlyValues(PEC, "PEC-parameter for \nHAMON-evaporation");
  ReadMonthlyValues(fh, "fh-parameter for \nHAUDE-evaporation");
  ReadValue(fk, "fk - Coastfactor (WENDLING) for" + section);

  LayerGrids& total = layers[0];
  ReadValue(total.potTranspirationFile, "Name of the ETP-Grids for " + section);
  // The first three write codes belong to the potential, the real and the interception grids, in
  // that order; their file names are kept in layers[0].
  ReadValue(layerWriteCode[0], "Writegrid ETP for " + section);
  ReadTwoValues(total.potTranspirationStat.fileName, total.potTranspirationStat.code,
                "Name of ETP-stat.file for " + section);
  ReadValue(total.realTranspirationFile, "Name of the ETR-Grids for " + section);
  ReadValue(layerWriteCode[1], "Writegrid ETR for    " + section);
  ReadTwoValues(total.realTranspirationStat.fileName, total.realTranspirationStat.code,
                "Name of the ETR-stat.file for " + section);
  ReadValue(potentialEvaporationFile, "Name of the evaporation_potential-grid for " + section);
  ReadValue(potentialEvaporationWrite, "Writegrid EVAP for    " + section);
  ReadTwoValues(potentialEvaporationStat.fileName, potentialEvaporationStat.code,
                "Name of the evaporation_potential-stat.files for " + section);
  ReadValue(realEvaporationFile, "Name of the evaporation_real grid for " + section);
  ReadValue(realEvaporationWrite, "Writegrid evaporation real for    " + section);
  ReadTwoValues(realEvaporationStat.fileName, realEvaporationStat.code,
                "Name of the evaporation_real-stat.files for " + section);
  ReadValue(snowEvaporationFile, "Name of the snow evaporation grid for " + section);
  ReadValue(snowEvaporationWrite, "Writegrid snow evaporation for    " + section);
  ReadTwoValues(snowEvaporationStat.fileName, snowEvaporationStat.code,
                "Name of the evaporation_real-stat.files for " + section);
  ReadValue(total.potInterceptionFile, "Name of the EIP-Grids for " + section);
  ReadValue(layerWriteCode[2], "Writegrid ETP for " + section);
  ReadTwoValues(total.potInterceptionStat.fileName, total.potInterceptionStat.code,
                "Name of EIP-stat.file for " + section);
  ReadTwoValues(correctedRadiationStat.fileName, correctedRadiationStat.code,
                "Name of the RGEX-stat.file for " + section);

  // From here on the values are read by line: each call takes the next line that is not blank, so
  // two groups must not share a line.
  ReadNumbersOnLine(c.data(), 4, "coefficients c0 .. c3 of the global radiation");
  ReadNumbersOnLine(CS.data(), 4, "coefficients CS0 .. CS3 of the sunshine duration");
  double transmissivity[2] = {0, 0};
  ReadNumbersOnLine(transmissivity, 2, "transmissivity mean and amplitude");
  tauMean = transmissivity[0];
  tauAmplitude = transmissivity[1];
  ReadNumbersOnLine(&amplitudeElevationScale, 1, "elevation scale of the day-night temperature amplitude");
  // Starting at element 1 puts January in slot 1; the two lines below fill the end slots as
  // ReadMonthlyValues does for its tables.
  ReadNumbersOnLine(&amplitude[1], 12, "day-night temperature amplitude (12 monthly values)");
  amplitude[0] = amplitude[12];
  amplitude[13] = amplitude[1];

  {
    std::string line;
    while (ReadLine(line) && line.find_first_not_of(" \t\r\f\v") == std::string::npos) {
    }
    std::istringstream in(line);
    std::string a, b;
    double v1 = 0, v2 = 0;
    // Both numbers must be present here, unlike in ReadNumbersOnLine, where a missing one counts
    // as 0. Words after the second are not looked at.
    if (!(in >> a >> b) || !ParseNumber(a, v1) || !ParseNumber(b, v2)) {
      Fatal(*log, 10, "error reading fraction for temperature amplitude for day/night\n", "or the annual variability\n",
            "found: \"", line, "\" (control file ", ControlFilePlace(), ")");
    }
    fDay = v1;
    fDayAnnual = v2;
  }

  // Lines 30 and 31 may be absent: the end of the file counts as an empty line.
  std::string line;
  if (!ReadLine(line)) line.clear();
  // A name, a blank and a code need at least three characters, as in "a 1". A shorter line gives
  // the default name with code 0.
  if (line.size() < 3) {
    cloudinessStat.fileName = "cloudiness";
    cloudinessStat.code = 0;
  } else {
    std::istringstream in(line);
    std::string name, code;
    in >> name >> code;
    cloudinessStat.fileName = name;
    // A missing code writes no statistics; one that is there must be a whole number.
    const std::string why = code.empty() ? std::string() : NumberWordProblem(code, true);
    if (!why.empty()) {
      Fatal(*log, 17, "error in control file, write code of the cloudiness statistics; [", moduleName, "]: \"", code,
            "\" ", why, " (control file ", ControlFilePlace(), ")");
    }
    // The word has passed NumberWordProblem by now, so strtol needs no end check of its own.
    cloudinessStat.code = code.empty() ? 0 : static_cast<int>(std::strtol(code.c_str(), nullptr, 10));
  }
  if (!ReadLine(line)) line.clear();
  const auto eq = line.find('=');
  // The line counts only if it holds both the key and an equals sign; otherwise it is passed over
  // and the factor keeps the value it had.
  if (line.find("HamonCorrectionOpenWater") != std::string::npos && eq != std::string::npos) {
    std::istringstream in(line.substr(eq + 1));
    std::string word;
    double v = 1.0;
    if ((in >> word) && !ParseNumber(word, v)) {
      Fatal(*log, 17, "error in control file, HamonCorrectionOpenWater; [", moduleName, "]: \"", word, "\" ",
            NumberWordProblem(word, false), " (control file ", ControlFilePlace(), ")");
    }
    // Nothing after the equals sign leaves the word empty, and the factor then stays as it was. Of
    // several words, the first is taken.
    if (!word.empty()) HamonCorrectionOpenWater = v;
  }
  CheckSectionValues();
}

// Checks the values that ReadSection has read, derives fNight from them and closes the control
// file, so no further entry can be read after it.
void verdunstungsmodellklasse::CheckSectionValues() {
  // The negated form also catches a value that is not a number, for which both comparisons are
  // false.
  if (!(fDay >= 0.0 && fDay <= 1.0)) {
    Fatal(*log, 10, "\n---------------------------- error in control file --------------------\n\n",
          "The splitting of the temperature amplitude between day and night\n",
          "has to be done in a way that the fraction for the bright day is between 0..1\n",
          "read: amplitude_fraction_day: ", fDay, kEndRule);
  }
  // Day and night fractions add up to 1: an fDay of 0.3 gives 0.7 for the night.
  fNight = 1.0 - fDay;
  if (c[0] < 0.05) {
    Fatal(*log, 10, "fraction of diffuse radiation is too small: ", c[0], " (should be 0.05 ... 0.5)\n");
  }
  if (c[0] > 0.5) {
    Fatal(*log, 10, "fraction of diffuse radiation is too large: ", c[0], " (should be 0.05 ... 0.5)\n");
  }
  // The sum may miss 1 by up to about 0.01, which leaves room for rounded coefficients: 0.995
  // passes, 0.98 is reported.
  const double sum = c[0] + c[1] + c[2] + c[3];
  if (std::fabs(sum - 1.0) > 0.01) {
    Fatal(*log, 10, "die Koeffizienten fuer die Modellierung der Globalstrahlung muessen in ihrer Summe 1 ergeben\n",
          " derzeitige Summe: ", c[0], " + ", c[1], " + ", c[2], " + ", c[3], " = ", sum);
  }
  // The search for the threshold also tests the CS coefficients. Its result selects the message,
  // and kFound lets the method go on to close the file.
  switch (SunshineThreshold(CS, x0)) {
    case SunshineThresholdResult::kFound:
      break;
    case SunshineThresholdResult::kNotLinear:
      Fatal(*log, 10,
            "The coefficients for sunshine duration modelling are wrong!\nThere must be at minimum a linear "
            "relationship\nbetween radiation and sunshine duration\nCS[0]=",
            CS[0], ", CS[1]=", CS[1], ", CS[2]=", CS[2], ", CS[3]=", CS[3], "\n\n");
    case SunshineThresholdResult::kNoRootInRange:
      Fatal(*log, 10,
            "\n----------------------------!! Error !! -----------------------\nThe coefficients for sunshine "
            "duration modelling are wrong!\nNo null point (root) was found between 0 and 1!\nCS[0]=",
            CS[0], ", CS[1]=", CS[1], ", CS[2]=", CS[2], ", CS[3]=", CS[3],
            "\n\nuse e.g.: CS[0]=0.072, CS[1]=-0.808, CS[2]=1.749, CS[3]=-0.239\n"
            "----------------------------------------------------------------");
  }
  // Reading the optional last lines may have reached the end of the file and set the stream's
  // error flags. They are cleared first, so that fail() below tells of the closing alone.
  controlFile.clear();
  controlFile.close();
  if (controlFile.fail()) Fatal(*log, 11, "error closing ", controlFileName);
}

// Reads the lake settings and links the grids that ComputeRealEvapotranspiration tests for lake
// cells. The lake and ponding grids must be registered before this call, since they are looked up
// just once here.
void verdunstungsmodellklasse::ReadLakeSection(const std::string& section) {
  if (moduleFlag == 0) return;
  // Index 0 means that the grid is not registered. The return comes before the control file is
  // opened, so there is nothing to close.
  if (FindGrid("lake_codes") == 0) {
    LogEntry(*log, "INFO: ", "no LAKE-grid was found in ", moduleName, "\n", "Lake modelling is switched off for ",
             moduleName, ".\n");
    return;
  }
  OpenControlFile();
  FindSection(section, true);
  ReadValue(lakeSwitch, "flow control parameter for " + section);
  // With hruMode set, the switch from the file is overridden and lakes stay off. Here, as with a
  // switch of 0, the entries after it are not read.
  if (hruMode != 0) {
    lakeSwitch = 0;
  } else if (lakeSwitch != 0) {
    ReadValue(lakeInitMethod, "initialization method for " + section);
    ReadValue(Albedo_OpenWater, "Albedo_OpenWater for " + section);
    ReadValue(z0_OpenWater, "z0_OpenWater for " + section);
    lakeCodes = (*gridTable)[FindGrid("lake_codes")].grid;
    int pond = FindGrid("ponding_storage");
    // The second name is tried only when the first is not registered, so "ponding_storage" wins if
    // both exist.
    if (pond == 0) pond = FindGrid("ponding_storage_top");
    if (pond == 0) {
      // The lake state is taken back before the error is reported, so the switch is not left on
      // with a lake grid but no ponding grid.
      lakeCodes = nullptr;
      lakeSwitch = 0;
      Fatal(*log, 28, "\n=======================================\n", "!!!! ERROR !!!! \n\n",
            "\nLAKE-grid was found, but no POND-Grid. For using lakes,",
            "\nboth grids as well as the MAXPOND grid must be present.",
            "\n\n=======================================\n");
    }
    ponding = (*gridTable)[pond].grid;
    // Only 1 and 2 are accepted. Both grids are linked by this point, so both pointers are reset
    // together with the switch.
    if (lakeInitMethod != 1 && lakeInitMethod != 2) {
      lakeCodes = ponding = nullptr;
      lakeSwitch = 0;
      Fatal(*log, 211, "\n=======================================\n", "!!!! ERROR !!!! \n\n ",
            "Error in initialization method for ", section, ".\n",
            "Allowed values are 1 (no change of grids) or 2 (adjust DEM, SLOPE, DRAIN).\n",
            "In either case, theta_soil will be set to saturated, if the cell is marked as lake and POND is > 0.",
            "\n\n=======================================\n");
    }
  }
  controlFile.clear();
  controlFile.close();
  if (controlFile.fail()) {
    Fatal(*log, 11, "error closing ", controlFileName, "after reading initialization method for ", section);
  }
}

}  // namespace kalmo

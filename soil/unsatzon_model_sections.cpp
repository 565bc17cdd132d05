// The soil model's control-file sections: [unsatzon_model] with the sub-basin table,
// [heat_transfer], [unsatzon_tuning] and the soil model's value of [permafrost].

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "framework/control_file_origin.h"
#include "framework/diagnostics_log.h"
#include "framework/patient_wait.h"
#include "soil/tuning_section.h"
#include "soil/unsatzon_model.h"
#include "tables/soil_table_entry.h"

namespace kalmo {

namespace {

// Entry i is the text for statFiles[i], so the order here is the order of the statistics lines in
// the control file. With fewer texts than kStatLineCount the rest would be null pointers, which
// ReadModelSection would then try to join with the module name.
const char* const kStatDescriptions[unsatzonmodellklasse::kStatLineCount] = {
    "name of the QDRAINstatfiles in ", "name of the GWSTANDstatfiles in ", "name of the GWNstatfiles in ",
    "name of the SB_1_statfiles in ",  "name of the SB_2_statfiles in ",   "name of the ROOTstatfiles in ",
    "name of the INFEXstatfiles in ",  "name of the PONDstatfiles in ",    "name of the QDstatfiles in ",
    "name of the QIstatfiles in ",     "name of the QBstatfiles in ",      "name of the Qgstatfiles in ",
    "name of the GWINstatfiles in ",   "name of the GWEXstatfiles in ",    "name of the MACROstatfiles in ",
    "name of the INFILTstatfiles in "};

// Column 0 goes with the line holding the grid's name, column 1 with the line holding its write
// code. The row also serves as index into gridFiles, which RefuseUnmadeGrid addresses by GridLine,
// so a new row must take the same position in that enumeration.
const char* const kGridDescriptions[unsatzonmodellklasse::kGridLineCount][2] = {
    {"name of the SB05-Grids in ", "Writegrid SB05-Grid in   "},
    {"name of the SB1_-Grids in ", "Writegrid SB1_-Grid in   "},
    {"name of the WURZ-Grids in ", "Writegrid WURZ-Grid in   "},
    {"name of the Theta_stacks in ", "Writecode Theta in "},
    {"name of the hh-stacks in ", "Writecode hh in "},
    {"name of the hgeo-stacks in ", "Writecode hgeo  in "},
    {"name of the q_unten-stacks in ", "Writecode qunten in "},
    {"name of the GWSTAND-Grids in ", "Writegrid GWSTAND-Grid in   "},
    {"name of the GWtheta-Grids in ", "Writegrid GWtheta-Grid in   "},
    {"name of the GWN-Grids in ", "Writegrid GWN-Grid in   "},
    {"name of the GWLEVEL-Grids in ", "Writegrid GWLEVEL-Grid in   "},
    {"name of the QDRAIN-Grids in ", "Writegrid QDRAIN-Grid in   "},
    {"name of the saturation grid in ", "Writegrid Satt-Merker in "},
    {"name of the infiltration excess grid in ", "Writegrid INFEX in "},
    {"name of the QD-Grids in ", "Writegrid QD-Grid in   "},
    {"name of the QI-Grids in ", "Writegrid QI-Grid in   "},
    {"name of the DELTAGW-Grids in ", "Writegrid DELTAGW-Grid in   "},
    {"name of the GWIN-Grids in ", "Writegrid GWIN-Grid in   "},
    {"name of the GWEX-Grids in ", "Writegrid GWEX-Grid in   "},
    {"name of the POND-Grids in ", "Writegrid POND-Grid in   "},
    {"name of the GWN-Uprise-Grids in ", "Writegrid GWN-Uprise-Grid in   "},
    {"name of the GWN-PERCOL-Grids in ", "Writegrid GWN-PERCOL-Grid in   "},
    {"name of MACROPORE-Infiltration-Grids for ", "Writegrid MACROPORE-Infiltration-Grid in   "},
    {"name of the IRRIG-Grids in ", "Writegrid IRRIG-Grid in   "}};

const char* const kControlDescriptions[6] = {"Name of the Qbottom-file in ",    "Name of the Theta-file in ",
                                             "Name of the hhyd-file in ",       "Name of the Otherdata file in ",
                                             "Name of the etr-detail file in ", "Name of the interflow file in "};

}  // namespace

// Values are taken by position, so the sequence of reads is the layout of the section: adding,
// dropping or moving one shifts the values after it. The method and the control point are only
// stored here; CheckControlPointAndMethod judges them later.
void unsatzonmodellklasse::ReadModelSection() {
  const std::string& m = moduleName;
  ReadValue(method, " methode of " + m);
  ReadValue(surfaceWaterInteraction, " surface water interaction parameter of " + m);
  ReadValue(pondSwitch, " pond parameter of " + m);
  ReadValue(drainageSwitch, " drainage parameter of " + m);
  ReadValue(claySwitch, " clay parameter " + m);
  ReadValue(kSatClay, " k_sat. for clay  " + m);
  ReadValue(iniGwLevel, " ini_gw_level  " + m);
  for (int i = 0; i < kStatLineCount; ++i) {
    ReadTwoValues(statFiles[static_cast<std::size_t>(i)].name, statFiles[static_cast<std::size_t>(i)].code,
                  kStatDescriptions[i] + m);
  }
  // A grid takes two reads, name and then code, whereas a statistics file has both fetched by one
  // ReadTwoValues call.
  for (int i = 0; i < kGridLineCount; ++i) {
    ReadValue(gridFiles[static_cast<std::size_t>(i)].name, kGridDescriptions[i][0] + m);
    ReadValue(gridFiles[static_cast<std::size_t>(i)].code, kGridDescriptions[i][1] + m);
    gridWritePlaces[static_cast<std::size_t>(i)] = ControlFilePlace();
  }

  // Row and column on one line.
  controlPointPlace = ReadControlCell("control_row/column for control point in " + m, controlRow, controlColumn);

  for (int i = 0; i < 6; ++i) {
    // The reference makes the directory step work on the stored name and not on a copy.
    std::string& name = controlFileNames[static_cast<std::size_t>(i)];
    ReadValue(name, kControlDescriptions[i] + m);
    AddDefaultDirectory(outputDirectory, name);
  }
}

// Needs the row, column, place and method stored by ReadModelSection, so it must run after it.
// Method 3 also decides whether ReadSubbasinSection reads the sub-step lines.
void unsatzonmodellklasse::CheckControlPointAndMethod() {
  CheckControlCell(controlRow, controlColumn, controlPointPlace, IsOwnCell(controlRow, controlColumn));
  if (method != 2 && method != 3) {
    Fatal(*log, 91, "in modul ", moduleName, ":\n", "invalid method (", method, ")\n",
          "possible values are:\n 2 for Finite Differences with fixed timestep\n 3 for Finite Differences with "
          "dynamically calculated timestep\n");
  }
}

// Reports a grid that is requested but not produced under the current settings. The text in why is
// placed directly after "made only", so it has to read as a condition, such as "with method 3". A
// file name alone is no request; only a write code other than 0 is.
void unsatzonmodellklasse::RefuseUnmadeGrid(GridLine line, const char* why) const {
  const FileAndCode& f = gridFiles[static_cast<std::size_t>(line)];
  if (f.code == 0) return;
  Fatal(*log, 17, "error in control file, ", gridWritePlaces[static_cast<std::size_t>(line)], ": in modul ", moduleName, " the grid ", f.name,
        " has write code ", f.code, ", but it is made only ", why, " (write code 0 leaves it out)");
}

// Reads the sub-basin table and the storage lines that follow it, continuing from the current
// position of controlFile. The ranked zones must be filled beforehand, because their codes are
// handed to the table reader.
void unsatzonmodellklasse::ReadSubbasinSection() {
  // One element more than there are zones, so that index i matches rankedZones[i], which is used
  // from 1. Three zones give four elements, and element 0 stays 0.
  std::vector<int> codes(static_cast<std::size_t>(zoneCount) + 1, 0);
  for (int i = 1; i <= zoneCount; ++i) {
    // Zone codes are held as floating-point numbers; adding 0.5 before the cast rounds zero and
    // positive codes to the nearest integer. A stored 6.9999 becomes 7.4999 and then 7, where a
    // bare cast would give 6.
    codes[static_cast<std::size_t>(i)] = static_cast<int>(rankedZones[static_cast<std::size_t>(i)].zonenwert + 0.5);
  }
  subbasins = ReadSubbasinTable(controlFile, *log, codes, ControlFilePlaceAt(controlFile.tellg()), moduleName,
                                (*gridTable)[1].fileName);

  ReadValue(storageMode, "read control parameter for storage grids for " + moduleName);
  std::string storageName;
  ReadValue(storageName, "name of the storage content file " + moduleName);
  // The rank keeps parallel processes from sharing one storage file: "store" on rank 2 becomes
  // "store_2".
  storageFileName = storageName + "_" + std::to_string(mpiRank);
  // These lines are read only for the dynamic time step. With method 2 the sub-step members keep
  // the values they had.
  if (method == 3) {
    ReadValue(dParameterMinStep, "minimum dynamic time step in secounds " + moduleName);
    ReadTwoValues(substepStatFile.name, substepStatFile.code, "name of the SUBSTEPSstatfiles in " + moduleName);
    ReadValue(substepGridFile.name, "name of SUBSTEPS-Grids for " + moduleName);
    ReadValue(substepGridFile.code, "Writegrid SUBSTEPS-Grid in   " + moduleName);
  }
}

// Starts the control file afresh by closing and opening it, so a reading position held by the
// caller is lost.
void unsatzonmodellklasse::ReopenControlFile() {
  // A read that met the end of the file leaves its flags; only the close itself counts here.
  controlFile.clear();
  controlFile.close();
  if (controlFile.fail()) {
    Fatal(*log, 11, "control file \"", controlFileName, "\" cannot be closed");
  }
  controlFile.clear();
  OpenControlFile();
}

// The section is optional: without it heatSwitch and the heat parameters stay as they were.
// ReadPermafrostSection tests heatSwitch, so this method has to run before it.
void unsatzonmodellklasse::ReadHeatTransferSection() {
  if (!FindSection("[heat_transfer]", false)) return;
  ReadValue(heatSwitch, "");
  // The switch is already stored at this point, but with 0 or less the parameters and output names
  // below it are not read.
  if (heatSwitch <= 0) return;
  ReadValue(heatMethod, " method of heat transfer modelling ");
  // Two values are read and dropped, which keeps the following reads in step with the lines of the
  // section.
  int unused = 0;
  ReadValue(unused, "");
  ReadValue(unused, "");
  struct Named {
    const char* name;
    double* target;
  };
  SoilHeatParameters& h = heat;
  // The table order is the order of the values in the file. The pointers lead into the member
  // heat, so the loop below fills it directly. The size must equal the number of rows, since a row
  // left empty would have a null target.
  const Named values[19] = {{"dTModLowBoundBase", &h.dTModLowBoundBase},
                            {"dTModLapseRate", &h.dTModLapseRate},
                            {"dTModCDrySoil", &h.dTModCDrySoil},
                            {"dTModRhoDrySoil", &h.dTModRhoDrySoil},
                            {"dTModLamDrySoil", &h.dTModLamDrySoil},
                            {"dTModKmin", &h.dTModKmin},
                            {"dTModLamWat", &h.dTModLamWat},
                            {"dTModLamIce", &h.dTModLamIce},
                            {"dTModCWater", &h.dTModCWater},
                            {"dTModCIce20", &h.dTModCIce20},
                            {"dTModCIce0", &h.dTModCIce0},
                            {"dTModLatHeat", &h.dTModLatHeat},
                            {"dTModRhoWater", &h.dTModRhoWater},
                            {"dTModFactor", &h.dTModFactor},
                            {"dTModSEForStat", &h.dTModSEForStat},
                            {"dTModShortestStep", &h.dTModShortestStep},
                            {"dTModLongestStep", &h.dTModLongestStep},
                            {"dTModNFactorFreezing", &h.dTModNFactorFreezing},
                            {"dTModNFactorThawing", &h.dTModNFactorThawing}};
  for (const Named& v : values) ReadValue(*v.target, std::string(" ") + v.name + " ");
  // The heat steps are chosen down to the shortest one: without a positive bound the choice
  // falls through to one-second steps.
  if (!(h.dTModShortestStep > 0.0)) {
    // The negated comparison also brings a NaN here, which a test for "less than or equal to 0"
    // would let through.
    Fatal(*log, 17, "section [heat_transfer]: dTModShortestStep must be greater than 0 (read ", h.dTModShortestStep,
          ") in control file \"", UserControlFileName(controlFileName), "\"");
  }
  std::string& temperatureTable = controlFileNames[kTemperatureTable];
  ReadValue(temperatureTable, "Name of the temperature-file for the control point location in " + moduleName);
  AddDefaultDirectory(outputDirectory, temperatureTable);
  ReadTwoValues(thawStatFile.name, thawStatFile.code, "name of the temperstatfiles in " + moduleName);
  ReadValue(temperatureStackFile.name, "name of the temper-stacks in " + moduleName);
  ReadValue(temperatureStackFile.code, "Writecode temper in " + moduleName);
  ReadValue(thawDepthGridFile.name, "name of the thawdepth-grid (heat-tr.mod.) in " + moduleName);
  ReadValue(thawDepthGridFile.code, "Writecode thawdepth (heat-tr.mod.) in " + moduleName);
  ReadValue(seStackFile.name, "name of the SE-stack (heat-tr.mod.) in " + moduleName);
  ReadValue(seStackFile.code, "Writecode SE-stack (heat-tr.mod.) in " + moduleName);
}

// Without the section maxError and maxIterations keep their present values. FindSection has to
// come first, as the lines are read from the position it leaves in controlFile.
void unsatzonmodellklasse::ReadTuningSection() {
  if (!FindSection("[unsatzon_tuning]", false)) return;
  ReadTuningLines(controlFile, maxError, maxIterations);
}

// Takes from [permafrost] only the reduced conductivity, and only when the heat model is switched
// off. It opens and closes the control file itself, so a later reader has to open it again.
void unsatzonmodellklasse::ReadPermafrostSection() {
  if (heatSwitch != 0) return;
  // All three grids are required. If one is absent, reducedKsat and permafrostThawDepth stay
  // unchanged and the file is not opened.
  if (FindGrid("PermafrostThawDepth") <= 0 || FindGrid("SnowFreeDaysGrid") <= 0 ||
      FindGrid("ThawCoeffPermaFrost") <= 0) {
    return;
  }
  OpenControlFile();
  FindSection("[permafrost]", true);
  // These locals only take up the values standing before the reduced conductivity, so that the
  // last read meets the right line.
  int snowMethod = 0;
  double unused = 0;
  std::string statName;
  int statCode = 0;
  ReadValue(snowMethod, "method of [permafrost]");
  ReadValue(unused, "Min_Snow_Age_Refreeze");
  ReadValue(unused, "Max_SWE_SnowFree");
  ReadTwoValues(statName, statCode, "thaw depth statistics file of [permafrost]");
  ReadValue(reducedKsat, "reduced k_sat (in m/s)");
  CloseControlFile();
  permafrostThawDepth = (*gridTable)[FindGrid("PermafrostThawDepth")].grid;
}

// Builds a short tag list of the active options in fixed order. Flow times, surface water
// interaction 2 and ponding, for example, give "+ft,+srf2,+po,".
void unsatzonmodellklasse::ComposeOptionsText() {
  optionsText.clear();
  if (flowTimes) optionsText += "+ft,";
  if (irrigationTable && !irrigationTable->empty()) optionsText += "+ir,";
  if (surfaceWaterInteraction == 1) optionsText += "+srf1";
  if (surfaceWaterInteraction > 1) optionsText += "+srf2,";
  if (drainageSwitch == 1) optionsText += "+dr,";
  if (claySwitch == 1) optionsText += "+cl,";
  if (pondSwitch == 1) optionsText += "+po,";
  // The longest combination today has 26 characters, so the limit of 29 leaves room for three
  // more; a further four-character tag could be cut.
  if (optionsText.size() > 29) optionsText.resize(29);
}

// Fills gaps in the soil table with the general values of the heat section, a negative number
// meaning "not given". Soil types and layers both count from 1. The heat parameters must have been
// read before.
void CompleteThermalSoilParameters(std::vector<SoilTableEntry>& soilTable, const SoilHeatParameters& heat) {
  for (std::size_t s = 1; s < soilTable.size(); ++s) {
    SoilTableEntry& e = soilTable[s];
    auto fill = [&](std::vector<double>& values, double value, int k) {
      // New elements start at -1 so that they count as not given. An empty list asked for layer 1
      // grows to two elements: element 0 stays -1 and element 1 receives the value in the next
      // step.
      if (static_cast<std::size_t>(k) >= values.size()) values.resize(static_cast<std::size_t>(k) + 1, -1.0);
      // A value of 0 from the soil table counts as given and is kept.
      if (values[static_cast<std::size_t>(k)] < 0) values[static_cast<std::size_t>(k)] = value;
    };
    for (int k = 1; k <= e.LayerCount; ++k) {
      fill(e.DryDensity, heat.dTModRhoDrySoil, k);
      fill(e.DryHeatCapacity, heat.dTModCDrySoil, k);
      fill(e.DryThermalConduct, heat.dTModLamDrySoil, k);
    }
    if (e.KMinFrozenSoil < 0) e.KMinFrozenSoil = heat.dTModKmin;
    // A separate loop after the filling, so that the tables are built when the entry's densities,
    // heat values and KMinFrozenSoil no longer hold the "not given" mark where a default was
    // supplied.
    for (int k = 1; k <= e.LayerCount; ++k) e.BuildFreezingTables(k, heat.dTModFactor);
  }
}

namespace {

std::string InsertBeforeExtension(const std::string& name, const std::string& part) {
  const std::size_t slash = name.find_last_of('/');
  const std::size_t dot = name.find_last_of('.');
  // A dot before the last slash belongs to a directory, not to an extension. In "out.d/sb2" the
  // dot is at 3 and the slash at 5, so the part goes at the end; "out/sb2.stat" is split at its
  // dot and gives "out/sb2_immo.stat".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name + part;
  return name.substr(0, dot) + part + name.substr(dot);
}

}  // namespace

std::string ImmobilisedWaterStatisticsName(const std::string& sb2Name) {
  return InsertBeforeExtension(sb2Name, "_immo");
}

// Directory and extension are kept, so the new file lies beside the one it is named after:
// "run/gwn.stat" gives "run/gwn_storage.stat".
std::string GroundwaterStorageStatisticsName(const std::string& gwnName) {
  return InsertBeforeExtension(gwnName, "_storage");
}

}  // namespace kalmo

/*
 * Sets up and releases the silting-up sub-model. The constructor binds the input grids, reads the
 * control file section strictly in file order, then builds two zonal statistics and five
 * registered grids from the names and codes just read. The rain pause table and the expression
 * block have their own parsers, because their length depends on the input. SelectWaterInput and
 * InitTracers bind further inputs after construction. ReleaseModel undoes the set-up, whether it
 * was completed or broke off halfway, and DeleteModule calls it for an active module.
 */
#include "lateral/siltingupclass.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "framework/control_file_origin.h"
#include "framework/diagnostics_log.h"
#include "framework/subbasin_codes.h"
#include "lateral/expression_parser.h"
#include "tables/multilayer_landuse_entry.h"

namespace kalmo {

namespace {

constexpr const char* kRainPauseHelp =
    "\npossible error by using the same parameters\nfor groups of subbasins:\nat least the first AND the last "
    "subbasin code have\nto be specified with all their parameters like this:\n(if the smallest code is 1 and the "
    "largest code is 8)\n1\t8\n3\t3\n8\t8\n14\t14\n0.4\t0.4\n0.01\t0.01\n0.1\t0.1\n..\t..\nThen, to all "
    "subcatchments with zone-codes ranging from 1 to 7 the \nparameters of subbasin 1 will be assigned!";

// Same order as the enum OwnGrid. One index k addresses this list, grids, gridFileNames,
// writeCodes and gridIndices alike, so a change of order has to be made in all of them and in the
// control file reading.
const char* const kGridNames[5] = {"SiltingUpDisposition", "RainPause", "KineticEnergy", "TimeSinceLastSoilTillage",
                                   "DirectRunoffSiltingUp"};

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A whole word that is an integer (an optional sign and digits).
bool ParseIntegerWord(const std::string& word, int& value) {
  if (word.empty()) return false;
  // A sign alone is no number: with "-" k equals the word's size and the word is refused. "+7"
  // gives 7, "5x" fails at the x.
  std::size_t k = (word[0] == '-' || word[0] == '+') ? 1 : 0;
  if (k == word.size()) return false;
  for (std::size_t j = k; j < word.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(word[j]))) return false;
  // Digits alone do not ensure that the number fits an int; stoi throws for one that is too large,
  // and the word then counts as no integer.
  try {
    value = std::stoi(word);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace

siltingupclass::siltingupclass(int& errorCodeOut, const SubmodelContext& context, StatisticsRegistryEntry* registry,
                               int registrySize)
    : teilmodellklasse(errorCodeOut, "SiltingUpModel", context, 1, true) {
  *errorCode = 0;
  // An inactive module stops here with error code 0 and nothing bound or read. The public methods
  // below therefore test moduleFlag before they touch anything.
  if (moduleFlag == 0) return;
  ConstructGuarded(*errorCode, [&] {
    Construct(registry, registrySize);
    constructed = 1;
  });
  // Construct may have failed at any point, so some grids can be registered already. They are
  // taken back here, while the grid table can still be used.
  if (*errorCode != 0) ReleaseModel();
}

// Without DeleteModule the grid memory still goes; the grid table and the statistics
// registry may be gone by now and are not touched.
siltingupclass::~siltingupclass() {
  // After ReleaseModel the five pointers are null and this loop does nothing.
  for (GridMatrix& g : grids) {
    if (g) FreeMatrix(g, firstRow, lastRow, 1, ncols, nrows);
    g = nullptr;
  }
}

void siltingupclass::Construct(StatisticsRegistryEntry* registry, int registrySize) {
  *log << "INFO: module " << moduleName << " (source module siltingup) is active[end-entry]";
  // Both MPI grids are optional: an index of 0 or less means not found and leaves the pointer
  // null.
  if (!mpiRegions) {
    const int r = FindGrid("MPIRegions");
    mpiRegions = r > 0 ? (*gridTable)[r].grid : nullptr;
    const int h = FindGrid("MPIHelper");
    mpiHelper = h > 0 ? (*gridTable)[h].grid : nullptr;
  }
  if (FindGrid("GlacierizedCells") > 0 || FindGrid("GlacierCodes") > 0) {
    Fatal(*log, kGlacierConflictCode,
          "error: Silting-Up module cannot be used when glacier model is active. Remove grids for glacier codes and "
          "glaciated cell fractions from the grid list");
  }
  elevation = (*gridTable)[2].grid;
  layers = 1;
  // The layer count comes from the last entry of the land use table. Without a table, or with a
  // count below 1, one layer is used.
  if (multilayerLanduseTable && !multilayerLanduseTable->empty())
    layers = std::max(1, multilayerLanduseTable->back().GetLayerCount());
  // Layers count from 1, as in the grid names "landuse1", "landuse2" and so on. Element 0 stays
  // null and is there only to make the index match.
  landuse.assign(static_cast<std::size_t>(layers) + 1, nullptr);
  vegetationCover.assign(static_cast<std::size_t>(layers) + 1, nullptr);
  for (int l = 1; l <= layers; ++l) landuse[l] = (*gridTable)[RequireGrid("landuse" + std::to_string(l))].grid;
  for (int l = 1; l <= layers; ++l)
    vegetationCover[l] = (*gridTable)[RequireGrid("vegetation_coverage_degree" + std::to_string(l))].grid;
  soilTypes = (*gridTable)[RequireGrid("soil_types")].grid;
  surfaceStorage = (*gridTable)[RequireGrid("SurfStorSiltingUp")].grid;
  // The response unit grids are required only in this mode; otherwise both pointers stay null.
  if (hruMode != 0) {
    hruGrid = (*gridTable)[RequireGrid("HydrologicResponseUnits")].grid;
    masterHruGrid = (*gridTable)[RequireGrid("MasterHydrologicResponseUnits")].grid;
  }

  ReadSection();
  // Reading may have left the end-of-file or fail flag set. It is cleared first so that the test
  // after close reports a failure of the closing alone.
  controlFile.clear();
  controlFile.close();
  if (controlFile.fail()) Fatal(*log, 11, "error closing control file \"", controlFileName, "\"");

  // Needs the statistics names and codes from ReadSection, so it cannot move above it.
  MakeStatistics(registry, registrySize);
  if (gridTable->FirstFreeIndex() >= GridTable::kFullIndex)
    Fatal(*log, 12, "no free grid left, allowed number of grids is (contact the author)", GridTable::kFullIndex, "!");
  MakeGrids();
  // Swapping with an empty string gives the memory back, which clear() need not do. MakeGrids was
  // the last step of the set-up to use these names.
  for (auto& name : gridFileNames) std::string().swap(name);
}

void siltingupclass::ReadSection() {
  // The calls follow the order of the lines in the control file. Each one leaves the stream where
  // the next begins, so none can be moved or left out alone.
  ReadMethodAndFirstStatistics();
  ReadTwoValues(statisticsFileNames[1], statisticsCodes[1],
                "name of the statistics for direct runoff from silting up model (QDSU) ");
  const char* nameTexts[5] = {"name of the silting-up-disposition-grid, ", "name of the RAINPAUSE-grid, ",
                              "name of the EKIN-grid, ", "name of the TSBB-grid, ", "name of the QDSU-grid, "};
  const char* writeTexts[5] = {"Writegrid for silting-up-disposition-grid, ", "Writegrid for RAINPAUSE-grid, ",
                               "Writegrid for EKIN-grid, ", "Writegrid for TSBB-grid, ", "Writegrid for QDSU-grid, "};
  // Name and write code alternate, one pair for each grid, in the order of OwnGrid.
  for (int k = 0; k < 5; ++k) {
    ReadValue(gridFileNames[k], nameTexts[k]);
    ReadValue(writeCodes[k], writeTexts[k]);
  }
  ReadRainPauseTable();
  ReadValue(readStateGrids, "read control parameter for storage grids for " + moduleName);
  initialStateFlag = readStateGrids;
  // Method 1 reads nothing more and keeps the defaults of Parameters. Method 2 replaces all eight
  // values, in the order A to H.
  if (method == 2) {
    const char* texts[8] = {"parameter A for method 2 (I_0) ",   "parameter B for method 2 (I_inf) ",
                            "parameter C for method 2 (I_inf) ", "parameter D for method 2 (I_inf) ",
                            "parameter E for method 2 (C_v) ",   "parameter F for method 2 (C_v) ",
                            "parameter G for method 2 (C_v) ",   "parameter H for method 2 (C_v) "};
    double* values[8] = {&parameters.A, &parameters.B, &parameters.C, &parameters.D,
                         &parameters.E, &parameters.F, &parameters.G, &parameters.H};
    for (int k = 0; k < 8; ++k) ReadValue(*values[k], texts[k]);
  } else if (method == 3) {
    ReadExpressionBlock();
    CheckExpressions();
  }
}

// Every expression is read through once at set-up, in the order of the step, with the cell's
// variables standing at 1: a text that cannot be parsed stops the run now rather than at the
// first step. Errors of the values (numbers from 400 on: a factorial of a non-integer, an
// integer operator out of range or by zero) depend on the cell and are left to the step.
void siltingupclass::CheckExpressions() {
  // One parser and one variable list serve the whole loop, so the texts are parsed in sequence
  // against the same list and not each against a fresh one.
  VariableList variables;
  ExpressionParser parser(&variables);
  for (const char* name : {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R"})
    variables.SetValue(name, 1.0);
  for (const std::string& text : expressions) {
    const std::string& result = parser.Parse(text);
    if (parser.ErrorNumber() != 0 && parser.ErrorNumber() < 400) {
      Fatal(*log, kExpressionErrorCode, "\n-----------------error------------\nin instance ", moduleName, "\nexpression ",
            text, " could not be parsed correctly. Parser message: ", result);
    }
  }
}

// The first line is either the method or already the disposition statistics line.
void siltingupclass::ReadMethodAndFirstStatistics() {
  const std::string description = "name of the statistics for silting disposition SDISP ";
  std::string line;
  if (!ReadLine(line)) ControlFileError(description, moduleName);
  std::istringstream words(line);
  std::string first;
  words >> first;
  int value = 0;
  // An integer as first word makes this the method line, and the statistics follow on the next
  // one. A statistics name made only of digits would thus be taken for the method.
  if (ParseIntegerWord(first, value)) {
    method = value;
    ReadTwoValues(statisticsFileNames[0], statisticsCodes[0], description);
    return;
  }
  // The line read is itself the statistics line, for example "disp.stat 3". It is already
  // consumed, so name and code are taken from its words and not through ReadTwoValues.
  method = 1;
  std::string codeWord;
  words >> codeWord;
  if (first.empty() || !ParseIntegerWord(codeWord, statisticsCodes[0])) ControlFileError(description, moduleName);
  statisticsFileNames[0] = first;
}

void siltingupclass::RainPauseTableError(const std::string& text) {
  Fatal(*log, 10, "\n-----------------error------------\n", text, kRainPauseHelp);
}

// Reads a line of zone codes, then one value per listed code. In listedCode a positive entry means
// that a value is read for the zone, while -1 means that it takes the value of the zone before it.
// With zone codes 1, 3, 8, 14 and the line "1 14", listedCode becomes 1, -1, -1, 14: two values
// are read, and zones 2 and 3 share the first.
void siltingupclass::ReadRainPauseTable() {
  const auto& zones = *ZoneTable;
  const auto& rank = *ZoneRankTable;
  auto codeOf = [&](int index) { return static_cast<int>(zones[static_cast<std::size_t>(index)].zonenwert); };
  // The inverse of codeOf. A code outside the rank table gives 0, which is no valid zone index, so
  // callers test for a result below 1.
  auto indexOf = [&](int code) {
    return code >= 0 && static_cast<std::size_t>(code) < rank.size() ? rank[static_cast<std::size_t>(code)] : 0;
  };
  listedCode.assign(static_cast<std::size_t>(zoneCount) + 1, 0);
  minimumRainPause.assign(static_cast<std::size_t>(zoneCount) + 1, 0.0);
  if (zoneCount < 1) return;
  const int firstCode = codeOf(1), lastCode = codeOf(zoneCount);
  int previous = firstCode;
  bool anyRead = false;
  const std::string place = ControlFilePlaceAt(controlFile.tellg());
  for (;;) {
    int code = 0;
    const bool newLine = SkipToNextCode(controlFile);
    // A code is one whole word: "5x" is not code 5 (the last code would end the list silently).
    const std::streampos before = controlFile.tellg();
    std::string codeWord;
    if (!(controlFile >> codeWord) || !ParseIntegerWord(codeWord, code)) {
      // The failed word is read again for the message, so the stream has to be cleared before it
      // can go back.
      controlFile.clear();
      controlFile.seekg(before);
      if (anyRead) {
        // Free text after the codes: the line ended before the largest zone code.
        std::vector<int> codes(static_cast<std::size_t>(zoneCount) + 1, 0);
        for (int k = 1; k <= zoneCount; ++k) codes[static_cast<std::size_t>(k)] = codeOf(k);
        std::string word;
        controlFile >> word;
        Fatal(*log, 10, "\n-----------------error------------\n", "error reading code[", previous, "] for ", moduleName,
              " (from ", place, "): ",
              SubbasinCodeListEnded(previous, "\"" + word + "\"", codes, (*gridTable)[1].fileName,
                                    "[" + moduleName + "]"));
      }
      RainPauseTableError("error reading code[" + std::to_string(anyRead ? previous : firstCode) + "] for " +
                          moduleName);
    }
    // A code on a new line that does not rise is the next line's first value: the code line
    // ended before the largest zone code.
    if (code < 1 || code > lastCode || indexOf(code) < 1 || (newLine && anyRead && code <= previous)) {
      // Not the grouping of parameters: the zone grid and the list disagree, and which one
      // lacks the code is said.
      std::vector<int> codes(static_cast<std::size_t>(zoneCount) + 1, 0);
      for (int k = 1; k <= zoneCount; ++k) codes[static_cast<std::size_t>(k)] = codeOf(k);
      Fatal(*log, 10, "\n-----------------error------------\n", "error! there is no code ", code, " (from ", place,
            ") for a subbasin in ", moduleName, ": ",
            SubbasinCodeMismatch(code, anyRead ? previous : 0, newLine, codes, (*gridTable)[1].fileName,
                                 "[" + moduleName + "]"));
    }
    // Indices, not codes, show whether zones were passed over: codes 3 and 8 are neighbours when
    // no zone has a code between them.
    const int k = indexOf(code), kp = indexOf(previous);
    listedCode[k] = code;
    if (k > kp + 1) {
      // At least one code was read before this one, so the zones strictly between the two belong
      // to the earlier code.
      if (previous > firstCode || (previous == firstCode && listedCode[1] > 0 && k != 1 && anyRead)) {
        for (int j = kp + 1; j < k; ++j) listedCode[j] = -1;
      } else {
        // The first code read lies above the smallest: its value covers every zone up to it.
        listedCode[kp] = firstCode;
        // The loop includes k itself and overwrites the code just stored. With zone codes 1, 3, 8,
        // 14 and a list starting at 8, listedCode starts 1, -1, -1, so the one value is read at
        // zone 1 and handed on to zone 3.
        for (int j = kp + 1; j <= k; ++j) listedCode[j] = -1;
      }
    }
    anyRead = true;
    previous = code;
    // The largest zone code ends the list, so the line has to contain it. Whatever follows on the
    // line is dropped by the getline below.
    if (code >= lastCode) break;
  }
  std::string rest;
  std::getline(controlFile, rest);
  for (int k = 1; k <= zoneCount; ++k) {
    if (listedCode[k] < 1) {
      // Relies on the rising loop: the zone before already has its final value, so a value passes
      // through a whole run of unlisted zones.
      minimumRainPause[k] = minimumRainPause[k - 1];
      continue;
    }
    std::string word;
    // An empty text means that the word is a usable number. Only then does strtod convert it, so
    // its result needs no further test.
    const std::string why = controlFile >> word ? NumberWordProblem(word, false) : "is missing";
    if (!why.empty()) {
      controlFile.clear();
      RainPauseTableError("error reading RainPause[" + std::to_string(listedCode[k]) + "] for " + moduleName +
                          " (minimum rainpause): \"" + word + "\" " + why + " (control file " + ControlFilePlace() +
                          ")");
    }
    minimumRainPause[k] = std::strtod(word.c_str(), nullptr);
  }
  // Drops the rest of the value line, so that the next ReadValue starts on a new line.
  std::getline(controlFile, rest);
}

// Finds the line starting with the keyword, joins lines until both brackets are present and cuts
// the text between them at the semicolons. From "{ X = A * 2; Y = B; }" come "X=A*2" and "Y=B".
// Lines before the keyword are skipped as long as they are not empty.
void siltingupclass::ReadExpressionBlock() {
  const std::string ending = " in control file \"" + UserControlFileName(controlFileName) + "\"";
  const std::string keyword = "SiltingUpExpressions";
  auto allWhite = [](const std::string& s) { return std::all_of(s.begin(), s.end(), IsWhite); };
  std::string lastRead;
  auto readLine = [this, &lastRead](std::string& line) {
    if (!std::getline(controlFile, line)) return false;
    // Files with Windows line ends leave a carriage return, which would make an empty line look
    // filled in the test that ends the search.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lastRead = line;
    return true;
  };
  expressions.clear();
  bool taken = false;
  std::string line;
  for (;;) {
    const bool got = readLine(line);
    if (got && line.compare(0, keyword.size(), keyword) == 0) {
      std::string text = line;
      std::string lastPiece = line.substr(keyword.size());
      // The opening bracket may stand on a later line, but only blank lines may lie between; other
      // text ends the search for it.
      while (text.find('{') == std::string::npos && !controlFile.eof() && allWhite(lastPiece)) {
        if (!readLine(lastPiece)) break;
        text += "\n" + lastPiece;
      }
      if (controlFile.eof() || text.find('{') == std::string::npos)
        Fatal(*log, 400, "error looking for opening bracket \"{\" after \"SiltingUpExpressions\"", ending);
      while (text.find('}') == std::string::npos && !controlFile.eof()) {
        if (!readLine(line)) break;
        text += "\n" + line;
      }
      // The end-of-file flag is set when a line ends without a line feed, so the line with the
      // closing bracket has to end with one.
      if (controlFile.eof() || text.find('}') == std::string::npos)
        Fatal(*log, 401, "error looking for closing bracket \"}\" after \"SiltingUpExpressions\"", ending);
      text = text.substr(text.find('{') + 1);
      text = text.substr(0, text.find('}'));
      if (text.find(';') != std::string::npos) {
        text += ' ';
        std::size_t cursor = 0;
        for (;;) {
          // Each semicolon closes one expression. Text after the last one is not stored, and two
          // semicolons in a row store an empty expression.
          const std::size_t semicolon = text.find(';', cursor);
          if (semicolon == std::string::npos) break;
          std::size_t start = cursor;
          while (start < semicolon && IsWhite(text[start])) ++start;
          std::string piece = text.substr(start, semicolon - start);
          piece.erase(std::remove_if(piece.begin(), piece.end(), IsWhite), piece.end());
          expressions.push_back(piece);
          cursor = semicolon + 1;
        }
        taken = true;
      }
    }
    // The block must follow directly: an empty line or the end of the file ends the search.
    const bool lastHasLineFeed = got && !controlFile.eof() && !lastRead.empty();
    if (!lastHasLineFeed) {
      if (!taken) Fatal(*log, 402, "no SiltingUpExpressios found (at least X, Y and Z must be initialized)", ending);
      break;
    }
    // A block without a semicolon leaves taken false, and the search goes on with the next line.
    if (taken) break;
  }
  // Without a "V=" the second group is empty and starts behind the last expression. With "X=A",
  // "V=X", "Y=V" it starts at 1. White space is already removed, so "V = X" is found as well.
  secondGroupStart = expressions.size();
  for (std::size_t k = 0; k < expressions.size(); ++k) {
    if (expressions[k].find("V=") != std::string::npos) {
      secondGroupStart = k;
      break;
    }
  }
}

void siltingupclass::MakeStatistics(StatisticsRegistryEntry* registry, int registrySize) {
  const char* titles[2] = {"Silting_up_disposition_", "Direct_Discharge_Silting_Up"};
  std::vector<ZoneRecord>* zoneArrays[2] = {&dispositionZones, &directRunoffZones};
  std::unique_ptr<zonalstatistic>* statistics[2] = {&dispositionStatistics, &directRunoffStatistics};
  for (int k = 0; k < 2; ++k) {
    std::vector<ZoneRecord>& zones = *zoneArrays[k];
    // Each statistic gets its own copy of the zone records with n and sx set to 0, so the two do
    // not add into each other or into the shared table. The vector gets its full size first,
    // because data() is handed over below and would become invalid if the vector grew.
    zones.assign(static_cast<std::size_t>(zoneCount) + 1, ZoneRecord{});
    for (int z = 0; z <= zoneCount && z < static_cast<int>(ZoneTable->size()); ++z) {
      zones[static_cast<std::size_t>(z)] = (*ZoneTable)[static_cast<std::size_t>(z)];
      zones[static_cast<std::size_t>(z)].n = 0;
      zones[static_cast<std::size_t>(z)].sx = 0;
    }
    int failed = 0;
    *statistics[k] =
        std::make_unique<zonalstatistic>(failed, log, relCellArea, nrows, ncols, zones.data(), zoneCount,
                                         statisticsCodes[k], 4, statisticsFileNames[k], outputDirectory, 0, nullptr);
    // The int is caught by the guard around Construct, and the constructor then releases what was
    // built so far.
    if (failed) throw 1;
    (*statistics[k])->WriteHeader(titles[k], moduleName, registry, registrySize);
  }
}

// Builds a grid that is nodata everywhere except in the cells of a zone, which start at 0. The
// caller owns the memory until it is freed with the same row and column bounds.
GridMatrix siltingupclass::NewStateGrid() {
  GridMatrix g = matrix(firstRow, lastRow, 1, ncols, nrows);
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) g[r][c] = nodata;
    // The zone grid is read only within the row's extent, cut to the columns 1 to ncols: with 10
    // columns an extent of 3 to 12 gives 3 to 10. A row without an entry counts as full.
    const RowExtent e =
        static_cast<std::size_t>(r) < rowExtents.size() ? rowExtents[static_cast<std::size_t>(r)] : RowExtent{1, ncols};
    for (int c = std::max(e.first, 1); c <= std::min(e.last, ncols); ++c)
      g[r][c] = zoneGrid[r][c] == nodata ? nodata : 0.0;
  }
  return g;
}

void siltingupclass::MakeGrids() {
  for (int k = 0; k < 5; ++k) {
    // Only the first four grids carry state from an earlier run. The direct runoff grid, the
    // fifth, starts new in every case.
    if (k < 4 && readStateGrids == 1) {
      ReadGrid(gridFileNames[k], grids[k], 0, true, true, 0.0, false, false, false, false, kStateGrid);
      // The disposition comes from the user's formulas: only what no formula gives is refused.
      StateRange range = FiniteRange(kGridNames[k]);
      range.holesAllowed = true;
      CheckStateGrid(grids[k], gridFileNames[k], range);
    } else {
      grids[k] = NewStateGrid();
    }
    // The index is kept because ReleaseModel needs it to find the table entry again.
    gridIndices[k] = RegisterGridAtFreeIndex(gridFileNames[k], grids[k], nullptr, 1, kGridNames[k], writeCodes[k],
                                             firstRow, lastRow);
  }
}

void siltingupclass::SelectWaterInput(bool interceptionFirstIn) {
  if (moduleFlag == 0) return;
  interceptionFirst = interceptionFirstIn;
  // The grid is bound once. A later call still changes the flag but keeps the grid already chosen.
  if (waterInput) return;
  waterInput = WaterInputGrid(interceptionFirst);
}

void siltingupclass::InitTracers(int& errorCodeOut, int count, TracerTable* table, StatisticsRegistryEntry* registry,
                                 int registrySize) {
  errorCodeOut = 0;
  if (moduleFlag == 0) return;
  teilmodellklasse::InitTracers(errorCodeOut, count, table, registry, registrySize);
  // The base reports through the code, while callers of this method get a failure as a thrown int.
  // Without the throw, the loop would go on with tracers that are not set up.
  if (errorCodeOut != 0) throw errorCodeOut;
  for (int i = 1; i <= tracerCount; ++i) {
    // For tracer 2 and "snow_model" this gives "concflux_tracer_2_snow_model". The lambda copies
    // i, and snprintf cuts at the buffer size.
    auto name = [i](const char* from) {
      char buffer[96];
      std::snprintf(buffer, sizeof buffer, "concflux_tracer_%1d_%s", i, from);
      return std::string(buffer);
    };
    const int index =
        RequireOneOfFourGrids(name("interception_model"), name("snow_model"), name("irrigation"), name("input"));
    tracerStates[static_cast<std::size_t>(i)].inputGrid = (*gridTable)[index].grid;
  }
}

int siltingupclass::FreeTracers() {
  if (moduleFlag == 0) return 0;
  return teilmodellklasse::FreeTracers();
}

void siltingupclass::FlushBuffers() {
  if (moduleFlag == 0) return;
  // The pointers are null after ReleaseModel, so a late flush does nothing.
  if (dispositionStatistics) dispositionStatistics->Flush();
  if (directRunoffStatistics) directRunoffStatistics->Flush();
  for (TracerState& state : tracerStates)
    if (state.statistic) state.statistic->Flush();
}

// Runs after a failed construction as well as from DeleteModule, so each part may be absent and is
// tested first. A second call finds nothing left to free. Grids that were only looked up in the
// table, such as elevation, belong to others and are not freed.
void siltingupclass::ReleaseModel() {
  minimumRainPause.clear();
  listedCode.clear();
  // The statistics go before the zone records below, because they were given pointers into those
  // vectors.
  for (auto* s : {&dispositionStatistics, &directRunoffStatistics}) {
    if (*s) {
      (*s)->Free();
      s->reset();
    }
  }
  dispositionZones.clear();
  directRunoffZones.clear();
  for (int k : {kDisposition, kRainPause, kDirectRunoff, kKineticEnergy, kTimeSinceTillage}) {
    if (grids[k]) {
      const int index = gridIndices[k];
      // The entry must still hold this very grid before its slot is released. If set-up broke off
      // between creating and registering a grid, its index is 0, and only the memory is freed,
      // with the module's own bounds.
      if (index > 0 && (*gridTable)[index].grid == grids[k]) {
        const GridTableEntry& e = (*gridTable)[index];
        // The bounds are read from the entry before ReleaseGrid gives the slot up, so these two
        // lines must keep their order.
        FreeMatrix(grids[k], static_cast<int>(e.firstRow), static_cast<int>(e.lastRow), 1, ncols, nrows);
        ReleaseGrid(index);
      } else {
        FreeMatrix(grids[k], firstRow, lastRow, 1, ncols, nrows);
      }
      // Null tells the destructor that this memory is gone; otherwise it would be freed twice.
      grids[k] = nullptr;
      gridIndices[k] = 0;
    }
  }
  for (auto& name : statisticsFileNames) name.clear();
  landuse.clear();
  vegetationCover.clear();
  expressions.clear();
  constructed = 0;
}

void siltingupclass::DeleteModule() {
  // The model's grids have to leave the table before the base part is taken down. An inactive
  // module has none and goes straight to the base.
  if (moduleFlag != 0) ReleaseModel();
  modelobject::DeleteModule();
}

}  // namespace kalmo

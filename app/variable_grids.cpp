// [variable_grids], the grids derived from the soil types, and the check for a glacier grid.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "app/control_file_session.h"
#include "app/defaultini.h"
#include "framework/diagnostics_log.h"

namespace kalmo {

namespace {

constexpr std::size_t kMaxFileNameLength = 2400;
constexpr std::size_t kMaxIdentifierLength = 100;

// Formats one int into a string of the exact length. `format` must take a single int and nothing
// else.
std::string WithNumber(const char* format, int k) {
  // The first call only measures, without the terminating null: "vargrid %d" with 12 gives 10. The
  // second call is given one byte more, and its null lands on the one the string keeps after its
  // text.
  const int length = std::snprintf(nullptr, 0, format, k);
  std::string text(static_cast<std::size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, format, k);
  return text;
}

// Accepts the word only if the number uses it up: "12" passes, "12x" and "12.5" do not. `value` is
// untouched on failure.
bool WholeInt(const std::string& word, int& value) {
  const char* begin = word.c_str();
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(begin, &end, 10);
  if (end == begin || *end != '\0' || errno == ERANGE || v < std::numeric_limits<int>::min() ||
      v > std::numeric_limits<int>::max()) {
    return false;
  }
  value = static_cast<int>(v);
  return true;
}

bool WholeDouble(const std::string& word, double& value) {
  const char* begin = word.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  // The finite test is needed because strtod reads "inf" and "nan" as numbers.
  if (end == begin || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
  value = v;
  return true;
}

// One grid line of [variable_grids]: file name, identifier, fill code, default value; the
// rest of the line is free text.
struct VariableGridLine {
  std::string fileName, name;
  int fillCode = 0;
  double defaultValue = 0.0;
};

bool ParseVariableGridLine(const std::string& line, VariableGridLine& out) {
  std::istringstream words(line);
  std::string fill, value;
  // The numbers are taken as words first. Extracting an int straight from "5.7" would stop after 5
  // and leave ".7" to be read as the default value.
  if (!(words >> out.fileName >> out.name >> fill >> value)) return false;
  if (out.fileName.size() > kMaxFileNameLength || out.name.size() > kMaxIdentifierLength) return false;
  // On failure `out` may be partly filled, so the caller must not use it.
  return WholeInt(fill, out.fillCode) && WholeDouble(value, out.defaultValue);
}

}  // namespace

// Makes the variable grids one after the other: a grid line, a write code and a read code are read
// for each, then the grid is loaded from its file or built in memory, and registered in the grid
// table.
void defaultini::ReadVariableGrids() {
  ControlFileSession file(*this, 28);
  FindSection("[variable_grids]", true);
  int count = 0;
  ReadValue(count, " number of variable grids ");
  // A negative number counts as none. The read codes are indexed from 1, hence the extra entry,
  // and a first index of 0 stands for no variable grids.
  variableGridCount = std::max(count, 0);
  firstVariableGridIndex = 0;
  variableGridReadCodes.assign(static_cast<std::size_t>(variableGridCount) + 1, 0);
  if (variableGridCount == 0) {
    file.Close(11);
    return;
  }
  // Variable grid i goes to entry ownGridCount + 2 + i, right after the grids made so far;
  // those entries must all be free.
  bool free = ownGridCount + 2 + variableGridCount < GridTable::kFullIndex;
  for (int e = ownGridCount + 3; free && e <= ownGridCount + 2 + variableGridCount; ++e)
    free = (*gridTable)[e].IsFree();
  if (!free) {
    file.Close(11);
    Fatal(*log, 12, "no free grid found in memory (an Position ", GridTable::kFullIndex, ")\n");
  }
  firstVariableGridIndex = ownGridCount + 3;

  int first = 0, last = 0;
  OwnGridRows(first, last);
  // ownGridCount grows inside the loop, so the entry numbers are computed from its value before
  // the loop.
  const int base = ownGridCount;
  for (int i = 1; i <= variableGridCount; ++i) {
    const std::string lineError = WithNumber(
        "\nfile for vargrid %d or the identifier or the fillcode or the defaultvalue (which is new in this version) "
        "in ",
        i);
    std::string line;
    // Blank lines between the grids are skipped; the end of the file raises the error instead of
    // looping on.
    do {
      if (!ReadLine(line)) ControlFileError(lineError, moduleName);
    } while (line.find_first_not_of(" \t\r\f\v") == std::string::npos);
    VariableGridLine grid;
    if (!ParseVariableGridLine(line, grid)) ControlFileError(lineError, moduleName);
    int writeCode = 0, readCode = 0;
    ReadValue(writeCode, "Writegrid for a variable grid ");
    ReadValue(readCode, "Readgrid for a variable grid ");
    variableGridReadCodes[static_cast<std::size_t>(i)] = readCode;

    const int e = base + 2 + i;
    GridMatrix matrixOfGrid = nullptr;
    // A read code other than 1 builds the grid in memory.
    if (readCode == 1) {
      // Holes are filled with 0; the default value serves grids made in memory only.
      ReadGrid(grid.fileName, matrixOfGrid, grid.fillCode, true, true, 0.0, true, true, false, true);
    } else {
      matrixOfGrid = matrix(first, last, 1, ncols, nrows);
      const GridMatrix zone = zoneGrid;
      const double missing = nodata, value = grid.defaultValue;
      const int columns = ncols;
#pragma omp parallel for schedule(runtime)
      for (int r = first; r <= last; ++r) {
        // Cells inside a zone get the default value, the others nodata. Each row is written by one
        // thread, so no locking is needed.
        for (int c = 1; c <= columns; ++c) matrixOfGrid[r][c] = zone[r][c] > missing ? value : missing;
      }
    }
    RegisterGrid(e, grid.fileName, matrixOfGrid, nullptr, 1, grid.name, writeCode, first, last);
    // Counted at once, so that a failure further on still releases it.
    ownGridCount = base + i;
  }
  file.Close(11);
}

// Provides three grids derived from the soil types. One that is already in the table is taken over
// as it is; otherwise it is computed cell by cell from the soil table and written out. Without a
// "soil_types" grid the three stay empty.
void defaultini::make_nFK_kWert_and_Na() {
  availableSoilMoisture = hydraulicConductivity = fillablePorosity = SetupGrid{};
  const int soilIndex = FindGrid("soil_types");
  if (soilIndex == 0) return;
  GridTable& table = *gridTable;
  GridMatrix soil = table[soilIndex].grid;
  const std::string soilFile = table[soilIndex].fileName;
  // Only the rows this process holds of the soil types: the other rows are absent here.
  const RowRange rows{static_cast<int>(table[soilIndex].firstRow), static_cast<int>(table[soilIndex].lastRow)};
  // Soil table entries count from 1; entry 0 is no soil type.
  const int soilCount = static_cast<int>(soilTable.size()) - 1;

  GridMatrix rootDepth = nullptr;
  const struct {
    const char* name;
    const char* suffix;
    const char* fullHead;
    const char* fullTail;
    SetupGrid* target;
  } grids[] = {
      {"available_soil_moisture", ".intern.fk", "no free grid found in memory (at position ", "",
       &availableSoilMoisture},
      {"hydraulic_conductivity", ".intern.k", "no free grid found in memeory (at position ", ")",
       &hydraulicConductivity},
      {"fillable_porosity", ".intern.na", "no free grid found in memeory (at position ", ")", &fillablePorosity},
  };
  for (const auto& g : grids) {
    if (const int found = FindGrid(g.name); found > 0) {
      *g.target = {found, table[found].grid};
      continue;
    }
    // The root depth enters only the available soil moisture, so it is not asked for when that
    // grid already exists.
    if (g.target == &availableSoilMoisture) rootDepth = table[RequireGrid("root_depth1")].grid;
    *g.target = RegisterSetupGrid(*this, g.name, InternalFileName(soilFile, g.suffix), rows, ownGridCount, g.fullHead,
                                  g.fullTail);
    GridMatrix out = g.target->grid;
    for (int r = rows.first; r <= rows.last; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        // The zone tests differ: a zone value below nodata is outside for the soil moisture but
        // inside for the other two grids. A missing zone row is outside for each of them.
        const bool inside =
            zoneGrid[r] && (g.target == &availableSoilMoisture ? zoneGrid[r][c] > nodata : zoneGrid[r][c] != nodata);
        // The soil code is cut to a whole number, so 3.7 means entry 3. Codes outside 1 to
        // soilCount become nodata instead of indexing past the table.
        const int s = inside ? static_cast<int>(soil[r][c]) : 0;
        if (!inside || s < 1 || s > soilCount) {
          out[r][c] = nodata;
          continue;
        }
        const SoilTableEntry& entry = soilTable[static_cast<std::size_t>(s)];
        if (g.target == &availableSoilMoisture) {
          // A root depth of 1.5 and an FCap of 20 give 300. Where the root depth row is missing,
          // the cell becomes nodata.
          out[r][c] = rootDepth && rootDepth[r] ? rootDepth[r][c] * entry.FCap * 10.0 : nodata;
        } else if (g.target == &hydraulicConductivity) {
          out[r][c] = entry.ksat_topmodel;
        } else {
          out[r][c] = 0.01 * entry.mSB;
        }
      }
    }
    WriteGridOnce(*this, g.target->index);
  }
}

// Looks for the grid named "ice_firn" and keeps its matrix. Not finding it is no error: it is
// logged and iceFirnGrid stays as it was.
void defaultini::check_ice_firn_grid() {
  const GridTable& table = *gridTable;
  int i = 1;
  for (; i < GridTable::kFullIndex; ++i) {
    const GridTableEntry& entry = table[i];
    // The first entry without a file name ends the search, so a grid behind a gap is not found.
    // `i` is declared outside the loop because the message reports where the search stopped.
    if (entry.fileName.empty()) break;
    if (entry.name == "ice_firn") {
      iceFirnGrid = entry.grid;
      return;
    }
  }
  *log << "INFO: ice-grid not found in memory (at position " << i << ")"
       << "[end-entry]";
}

}  // namespace kalmo

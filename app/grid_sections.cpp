// The grid sections of the control file ([zone_grid], [elevation_model], [standard_grids])
// and the reading of those grids during the set-up.

#include <mpi.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <type_traits>

#include "app/collective_failure.h"
#include "app/defaultini.h"
#include "app/setup_grid_helpers.h"
#include "framework/diagnostics_log.h"
#include "framework/parameter_ranges.h"
#include "framework/patient_wait.h"

namespace kalmo {

namespace {

constexpr std::size_t kMaxFileNameLength = 2400;
constexpr std::size_t kMaxIdentifierLength = 100;
// Standard grid k goes to entry k + 2; the table's last entry is 999.
constexpr int kMaxStandardGrids = GridTable::kFullIndex - 3;

std::string WithNumber(const char* format, int k) {
  const int length = std::snprintf(nullptr, 0, format, k);
  std::string text(static_cast<std::size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, format, k);
  return text;
}

// The words of a line and where each ends.
struct Token {
  std::string text;
  std::size_t end;
};

std::vector<Token> SplitWords(const std::string& line, std::size_t count) {
  std::vector<Token> tokens;
  std::size_t pos = 0;
  while (tokens.size() < count) {
    const std::size_t begin = line.find_first_not_of(" \t\r\f\v", pos);
    if (begin == std::string::npos) break;
    std::size_t end = line.find_first_of(" \t\r\f\v", begin);
    if (end == std::string::npos) end = line.size();
    tokens.push_back({line.substr(begin, end - begin), end});
    pos = end;
  }
  return tokens;
}

// A word that starts with an integer, as "%d" would read it.
bool StartsWithInteger(const std::string& word, int& value) {
  const char* begin = word.c_str();
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return false;
  }
  value = static_cast<int>(v);
  return true;
}

// The options of one standard-grid line: each key is searched as plain text, and its values
// follow the first "=" after it.
class GridLineOptions {
 public:
  GridLineOptions(std::string text, std::function<void(const std::string& key, const std::string& found)> unreadable)
      : text(std::move(text)), unreadable(std::move(unreadable)) {}

  bool Has(const std::string& key) const { return text.find(key) != std::string::npos; }

  // Reads the values of `key` into `targets` when the key is present; returns whether it was.
  // `required` values must all be readable; the rest may be missing.
  template <typename... T>
  bool Read(const std::string& key, std::size_t required, T&... targets) const {
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return false;
    const std::size_t equals = text.find('=', at + key.size());
    if (equals == std::string::npos) unreadable(key, "");
    std::istringstream values(text.substr(equals + 1));
    std::size_t readCount = 0;
    bool failed = false;
    auto readOne = [&](auto& target) {
      if (failed) return;
      using Value = std::decay_t<decltype(target)>;
      std::string word;
      if (!(values >> word)) {
        failed = true;
        return;
      }
      if constexpr (std::is_arithmetic_v<Value>) {
        // One whole word of its kind: "1.5" is no fill code, "0,01" no default of 0.
        const std::string why = modelobject::NumberWordProblem(word, std::is_integral_v<Value>);
        if (!why.empty()) {
          char* end = nullptr;
          std::strtod(word.c_str(), &end);
          // A word that is no number at all ends the values (an optional one is not given).
          if (end == word.c_str()) {
            failed = true;
            return;
          }
          // The message is a printf format: a "%" of the word must stay a "%".
          std::string shown;
          for (const char c : word) shown += c == '%' ? std::string("%%") : std::string(1, c);
          unreadable(key, " (\"" + shown + "\" " + why + ")");
        }
        if constexpr (std::is_integral_v<Value>) {
          target = static_cast<Value>(std::strtol(word.c_str(), nullptr, 10));
        } else {
          target = static_cast<Value>(std::strtod(word.c_str(), nullptr));
        }
      } else {
        target = word;
      }
      ++readCount;
    };
    (readOne(targets), ...);
    if (readCount < required) unreadable(key, "");
    return true;
  }

 private:
  std::string text;
  std::function<void(const std::string&, const std::string&)> unreadable;
};

}  // namespace

void defaultini::ReadGridSections() {
  GridTable& table = *gridTable;
  FindSection("[zone_grid]", true);
  std::string fileName;
  ReadValue(fileName, " Name for ");
  table[1].fileName = fileName;
  table[1].name = "[zone_grid]";
  FindSection("[elevation_model]", true);
  ReadValue(fileName, " Name for ");
  table[2].fileName = fileName;
  table[2].name = "[elevation_model]";

  FindSection("[standard_grids]", true);
  int count = 0;
  ReadValue(count, "counter/number of grids ");
  if (count > kMaxStandardGrids) {
    Fatal(*log, 12, "no free grid in memory,(max. ", GridTable::kFullIndex, ")! [standard_grids] lists ", count,
          " grids, which need the entries 3 to ", count + 2, " of the grid table; at most ", kMaxStandardGrids,
          " standard grids fit.");
  }
  ownGridCount = std::max(count, 0);
  standardGridWriteCodes.assign(static_cast<std::size_t>(ownGridCount) + 3, 0);

  for (int k = 1; k <= count; ++k) {
    const int e = k + 2;
    GridTableEntry& entry = table[e];
    const std::string nameError = WithNumber("\nerror reading a grid name or identifier %d in\n", k);
    std::string line;
    do {
      if (!ReadLine(line)) ControlFileError(nameError, moduleName);
    } while (line.find_first_not_of(" \t\r\f\v") == std::string::npos);

    const std::vector<Token> tokens = SplitWords(line, 3);
    if (tokens.size() < 2) ControlFileError(nameError, moduleName);
    if (tokens[0].text.size() > kMaxFileNameLength || tokens[1].text.size() > kMaxIdentifierLength) {
      ControlFileError(nameError, moduleName);
    }
    int oldStyleFillcode = 0;
    const bool oldStyle = tokens.size() == 3 && StartsWithInteger(tokens[2].text, oldStyleFillcode);
    const std::size_t optionsBegin = oldStyle ? tokens[2].end : tokens[1].end;
    GridLineOptions options(line.substr(std::min(optionsBegin, line.size())), [&](const std::string& key,
                                                                                  const std::string& found) {
      ControlFileError(
          WithNumber(("\nthe value of the option \"" + key + "\"" + found + " cannot be read for standard grid %d in\n")
                         .c_str(),
                     k),
          moduleName);
    });

    entry.fileName = tokens[0].text;
    entry.name = tokens[1].text;
    entry.fillcode = oldStyleFillcode;
    if (!options.Read("fillcode", 1, entry.fillcode) && !oldStyle) {
      ControlFileError(WithNumber("\nerror reading the fillcode for standard grid %d (found neither in old nor in new "
                                  "style standard grid definition) in\n",
                                  k),
                       moduleName);
    }
    entry.readcode = 1;
    options.Read("readcode", 1, entry.readcode);
    entry.defaultValue = 0.0;
    options.Read("defaultValue", 1, entry.defaultValue);
    int writeCode = 0;
    options.Read("writecode", 1, writeCode);
    standardGridWriteCodes[static_cast<std::size_t>(e)] = writeCode;
    entry.writeName = entry.fileName;
    options.Read("outname", 1, entry.writeName);
    if (entry.writeName.size() > kMaxFileNameLength) ControlFileError(nameError, moduleName);
    entry.writeNameOwned = 1;
    entry.statfile.clear();
    options.Read("statfile", 1, entry.statfile);
    entry.statcode = 0;
    options.Read("statcode", 1, entry.statcode);
    entry.periodCount = -1;
    entry.periodStep = -1;
    entry.periodUnit.clear();
    entry.periodicFileName.clear();
    entry.persistent = true;
    entry.holdSteps = 0;
    if (options.Read("periodicity", 3, entry.periodCount, entry.periodUnit, entry.periodStep)) {
      int persistent = 1;
      if (options.Read("persistent", 1, persistent, entry.holdSteps)) entry.persistent = persistent != 0;
    }
    entry.holdActive = false;
    entry.periodsElapsed = 0;
    entry.stepInPeriod = 0;
    entry.lastDatePart = 9999;

    if (entry.name == "latitude") {
      *log << "found latitude grid on position: " << k << "[end-entry]";
      table[1].hasLatitudeGrid = true;
      table[1].latitudeGridIndex = e;
    } else if (entry.name == "longitude") {
      *log << "found longitude grid on position: " << k << "[end-entry]";
      table[1].hasLongitudeGrid = true;
      table[1].longitudeGridIndex = e;
    }
  }
  WarnOfUncountedStandardGrid(count);
}

void defaultini::WarnOfUncountedStandardGrid(int count) {
  // A count one too small drops the last grid without a word, and the run fails much later on a
  // grid "not found in memory": a grid line right after the counted ones is worth a warning (a
  // line left out on purpose by lowering the count is one too).
  std::string line;
  do {
    if (!ReadLine(line)) return;
  } while (line.find_first_not_of(" \t\r\f\v") == std::string::npos);
  const std::vector<Token> tokens = SplitWords(line, 3);
  if (tokens.size() < 2 || tokens[0].text.front() == '[') return;
  int fillcode = 0;
  const bool oldStyle = tokens.size() == 3 && StartsWithInteger(tokens[2].text, fillcode);
  if (!oldStyle && line.find("fillcode=") == std::string::npos) return;
  *log << "WARNING: [standard_grids] counts " << count << " grids, but the line after them is a grid line too: \""
       << line << "\". Is the count too small? That grid is not read." << "[end-entry]";
}

void defaultini::OwnGridRows(int& first, int& last) const {
  if (mpiRank == 0 || mpiSize < 2) {
    first = 1;
    last = nrows;
  } else {
    first = decomposition.haloFirstRow;
    last = decomposition.haloLastRow;
  }
}

int defaultini::RegisterOwnGrid(const std::string& fileName, GridMatrix grid, const std::string& name, int first,
                                int last, const std::string& fullTableMessage) {
  const int index = gridTable->FirstFreeIndex();
  if (index >= GridTable::kFullIndex) {
    if (grid) FreeMatrix(grid, first, last, 1, ncols, nrows);
    Fatal(*log, 12, fullTableMessage, GridTable::kFullIndex, ")");
  }
  RegisterGrid(index, fileName, grid, nullptr, 1, name, 0, first, last);
  // The set-up's own grids are the entries 3 .. ownGridCount + 2; one registered after a grid
  // of another component is kept apart, and released all the same.
  if (index == ownGridCount + 3) {
    ++ownGridCount;
  } else {
    laterOwnEntries.push_back(index);
  }
  return index;
}

void defaultini::ReadGeometryAndWholeGrids() {
  zoneGrid = elevationGrid = soilTypeGrid = irrigationCodeGrid = nullptr;
  slopeGrid = aspectGrid = iceFirnGrid = regionGrid = nullptr;
  relCellArea = nullptr;

  RunOnRankZero(mpiRank, mpiSize, [&] { ReadZoneGridHeader(ncols, nrows, xllcorner, yllcorner, cellsize, nodata); });
  if (mpiSize > 1) {
    int sizes[2] = {ncols, nrows};
    double corner[4] = {xllcorner, yllcorner, cellsize, nodata};
    patient::Bcast(sizes, 2, MPI_INT, 0, MPI_COMM_WORLD);
    patient::Bcast(corner, 4, MPI_DOUBLE, 0, MPI_COMM_WORLD);
    ncols = sizes[0];
    nrows = sizes[1];
    xllcorner = corner[0];
    yllcorner = corner[1];
    cellsize = corner[2];
    nodata = corner[3];
  }
  firstRow = 1;
  lastRow = nrows;

  const int linkIndex = FindGrid("river_links", true);
  RunOnRankZero(mpiRank, mpiSize, [&] {
    auto readWhole = [&](int index, bool searchNeighbours, int writeCode) {
      GridTableEntry& entry = (*gridTable)[index];
      const std::string fileName = entry.fileName;
      const std::string name = entry.name;
      GridMatrix grid = nullptr;
      const CodeGridScope codes(*this, IsCodeGrid(name));
      // The elevation model keeps NaN, which its check names.
      ReadGrid(fileName, grid, 0, true, true, entry.defaultValue, searchNeighbours, true, true, true,
               index == 2 ? kStateKeepNotANumber : 0);
      RegisterGrid(index, fileName, grid, nullptr, 1, name, writeCode, 1, nrows);
    };
    readWhole(1, false, 0);
    readWhole(2, true, 0);
    CheckElevations();
    if (linkIndex > 0) {
      const int writeCode = standardGridWriteCodes[static_cast<std::size_t>(linkIndex)];
      GridTableEntry& entry = (*gridTable)[linkIndex];
      if (entry.readcode > 0) {
        readWhole(linkIndex, true, writeCode);
        // A link is a code: 2.5 would be cut to 2 (or 0) and fail a step later without naming
        // the cell.
        const GridMatrix links = (*gridTable)[linkIndex].grid;
        const GridMatrix zone = (*gridTable)[1].grid;
        for (int r = 1; r <= nrows; ++r) {
          for (int c = 1; c <= ncols; ++c) {
            if (zone[r][c] == nodata || links[r][c] == nodata) continue;
            if (!std::isfinite(links[r][c])) {
              Fatal(*log, 22, "the river link ", links[r][c], " in grid ", entry.fileName, ", row ", r, ", column ", c,
                    ", is not a number");
            }
            RefuseFractionalCode(*log, 22, "river link", entry.fileName, r, c, links[r][c]);
          }
        }
      } else {
        // As every standard grid of read code 0: made in memory, the default value on the
        // domain, without a file.
        GridMatrix grid = matrix(1, nrows, 1, ncols, nrows);
        const GridMatrix zone = (*gridTable)[1].grid;
        for (int r = 1; r <= nrows; ++r) {
          for (int c = 1; c <= ncols; ++c) grid[r][c] = zone[r][c] != nodata ? entry.defaultValue : nodata;
        }
        RegisterGrid(linkIndex, std::string(entry.fileName), grid, nullptr, 1, std::string(entry.name), writeCode, 1,
                     nrows);
      }
    }
  });
  zoneGrid = (*gridTable)[1].grid;
  elevationGrid = (*gridTable)[2].grid;

  DecomposeDomain(*this, decomposition, ownGridCount, decompositionOptions);
  cellCountsPerProcess = &decomposition.cellCountsPerProcess;
  haloSendList = &decomposition.haloSendList;
  haloReceiveList = &decomposition.haloReceiveList;
}

void defaultini::DistributeWholeGrids() {
  RankZonesAndRowExtents();
  RunOnRankZero(mpiRank, mpiSize, [&] {
    WriteGrid("MPIRegions_" + std::to_string(0), mpiRegions, asciiOutput, doubleOutput, netcdfOutput);
  });

  std::vector<int> indices{1, 2};
  if (const int linkIndex = FindGrid("river_links", true); linkIndex > 0) indices.push_back(linkIndex);
  if (mpiRank != 0) {
    int first = 0, last = 0;
    OwnGridRows(first, last);
    for (const int index : indices) {
      GridTableEntry& entry = (*gridTable)[index];
      GridMatrix grid = matrix(first, last, 1, ncols, nrows);
      for (int r = first; r <= last; ++r) std::fill(grid[r] + 1, grid[r] + ncols + 1, nodata);
      const int writeCode = index > 2 ? standardGridWriteCodes[static_cast<std::size_t>(index)] : 0;
      RegisterGrid(index, std::string(entry.fileName), grid, nullptr, 1, std::string(entry.name), writeCode, first,
                   last);
    }
  }
  for (const int index : indices) {
    MPIScatterGrid(index);
    MPIExchangeGridHalo(index);
  }
  zoneGrid = (*gridTable)[1].grid;
  elevationGrid = (*gridTable)[2].grid;
}

std::optional<StateRange> defaultini::StandardGridRange(const std::string& name) {
  // Water on the surface that a run hands on to the next: holes are filled as the fill code
  // says, NaN and negative water are refused.
  if (name == "SurfStorSiltingUp") return StorageRange(name);
  // A glacier share: nodata is a cell without glacier, NaN a damaged cell.
  if (name == "GlacierizedCells") {
    StateRange share = FiniteRange(name);
    share.holesAllowed = true;
    return share;
  }
  return std::nullopt;
}

void defaultini::CheckElevations() {
  const GridMatrix zone = (*gridTable)[1].grid;
  const GridMatrix dem = (*gridTable)[2].grid;
  // Deeper than any land surface or higher than any mountain: a damaged cell, not a terrain.
  const StateRange range{"[elevation_model]", kLowestElevation, kHighestElevation};
  for (int r = 1; r <= nrows; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (zone[r][c] == nodata) continue;
      const StateFault kind = ClassifyStateValue(dem[r][c], nodata, range);
      if (kind == StateFault::kNone) continue;
      std::string path = (*gridTable)[2].fileName;
      AddDefaultDirectory(inputDirectory, path);
      const StateCellFault fault{kind, r, c, -1, dem[r][c], range.lowest, range.highest};
      Fatal(*log, 22, StateFaultMessage(path, range.grid, fault, "elevation model"));
    }
  }
}

void defaultini::ReadStandardGrids() {
  int first = 0, last = 0;
  OwnGridRows(first, last);
  for (int e = 3; e <= ownGridCount + 2; ++e) {
    GridTableEntry& entry = (*gridTable)[e];
    if (entry.grid || entry.stack || entry.name == "river_links") continue;
    const std::string name = entry.name;
    const int writeCode = e < static_cast<int>(standardGridWriteCodes.size()) ? standardGridWriteCodes[e] : 0;
    if (entry.readcode > 0) {
      const std::string fileName = entry.fileName;
      GridMatrix grid = nullptr;
      const CodeGridScope codes(*this, IsCodeGrid(name));
      const std::optional<StateRange> range = StandardGridRange(name);
      // A parameter grid keeps NaN as read, so that its check names the cell instead of the
      // reader turning it into a hole that the fill or the model passes over.
      const ParameterRange* bounds = GridRange(name);
      ReadGrid(fileName, grid, entry.fillcode, true, true, entry.defaultValue, true, true, false, true,
               range || bounds ? kStateKeepNotANumber : 0);
      RegisterGrid(e, fileName, grid, nullptr, 1, name, writeCode, first, last);
      if (range) CheckStateGrid(grid, fileName, *range);
      if (bounds) {
        StateRange parameter{name, bounds->lowest, bounds->highest};
        parameter.holesAllowed = true;  // nodata: no such parameter in the cell
        CheckStateGrid(grid, fileName, parameter, "parameter grid");
      }
    } else {
      // Made in memory: the default value on the domain, nodata elsewhere.
      GridMatrix grid = matrix(first, last, 1, ncols, nrows);
      const double value = entry.defaultValue;
      const GridMatrix zone = zoneGrid;
      const double missing = nodata;
      const int columns = ncols;
#pragma omp parallel for schedule(runtime)
      for (int r = first; r <= last; ++r) {
        for (int c = 1; c <= columns; ++c) grid[r][c] = zone[r][c] != missing ? value : missing;
      }
      RegisterGrid(e, name, grid, nullptr, 1, name, writeCode, first, last);
      MPIExchangeGridHalo(e);
    }
    if (!entry.persistent) {
      entry.baseGrid = matrix(first, last, 1, ncols, nrows);
      for (int r = first; r <= last; ++r)
        std::copy(entry.grid[r] + 1, entry.grid[r] + ncols + 1, entry.baseGrid[r] + 1);
    }
  }
}

}  // namespace kalmo

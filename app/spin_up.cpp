// [SpinUp] and the hydrologic response units: classes of cells that share the same
// combination of classified grid values, of which the spin-up computes one master cell.

#include <mpi.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <tuple>

#include "app/collective_failure.h"
#include "app/defaultini.h"
#include "framework/diagnostics_log.h"
#include "framework/patient_wait.h"

namespace kalmo {

namespace {

constexpr double kMaxClass = 9999.0;
const char* const kHruGridName = "HydrologicResponseUnits";
const char* const kMasterGridName = "MasterHydrologicResponseUnits";
const char* const kHruFileName = "All_HydrologicResponseUnits";
const char* const kMasterFileName = "Master_HydrologicResponseUnits";

std::string Formatted(const char* format, double value) {
  const int length = std::snprintf(nullptr, 0, format, value);
  std::string text(static_cast<std::size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, format, value);
  return text;
}

// A unit as one process first meets it: its class key and its first own cell.
struct LocalUnit {
  std::string key;
  int row = 0;
  int column = 0;
};

// Numbers the units of all processes in the order their first cell comes in the grid and
// returns, for each local unit (index 1..), its number; `list` receives every unit of the
// domain (entry 0 blank). Each process passes its units in order of first appearance in its
// own cells, whose first cell is then its first in grid order. Collective.
std::vector<int> NumberUnitsInGridOrder(int rank, int size, const std::vector<LocalUnit>& local,
                                        HydrologicResponseUnitList& list) {
  struct Candidate {
    int row, column, rank;
  };
  // Rank 0 collects every process's units: keys one after another, each ended by '\0', and
  // the first cell of each.
  std::string packed;
  std::vector<int> cells;
  for (std::size_t k = 1; k < local.size(); ++k) {
    packed += local[k].key;
    packed.push_back('\0');
    cells.push_back(local[k].row);
    cells.push_back(local[k].column);
  }
  std::vector<std::string> keys;
  std::vector<Candidate> firsts;
  auto take = [&](const char* text, std::size_t length, const int* cellValues, int count, int owner,
                  std::map<std::string, std::size_t>& index) {
    std::size_t pos = 0;
    for (int k = 0; k < count && pos < length; ++k) {
      std::string key(text + pos);
      pos += key.size() + 1;
      const Candidate candidate{cellValues[2 * k], cellValues[2 * k + 1], owner};
      const auto [it, inserted] = index.emplace(key, keys.size());
      if (inserted) {
        keys.push_back(key);
        firsts.push_back(candidate);
        continue;
      }
      Candidate& known = firsts[it->second];
      if (std::tie(candidate.row, candidate.column) < std::tie(known.row, known.column)) known = candidate;
    }
  };
  std::map<std::string, std::size_t> index;
  if (size < 2) {
    take(packed.data(), packed.size(), cells.data(), static_cast<int>(local.size()) - 1, 0, index);
  } else {
    const int sizes[2] = {static_cast<int>(packed.size()), static_cast<int>(cells.size())};
    std::vector<int> allSizes(rank == 0 ? 2 * static_cast<std::size_t>(size) : 0);
    MPI_Gather(sizes, 2, MPI_INT, allSizes.data(), 2, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<int> textCounts, textOffsets, cellCounts, cellOffsets;
    std::string allText;
    std::vector<int> allCells;
    if (rank == 0) {
      int textTotal = 0, cellTotal = 0;
      for (int p = 0; p < size; ++p) {
        textCounts.push_back(allSizes[2 * static_cast<std::size_t>(p)]);
        cellCounts.push_back(allSizes[2 * static_cast<std::size_t>(p) + 1]);
        textOffsets.push_back(textTotal);
        cellOffsets.push_back(cellTotal);
        textTotal += textCounts.back();
        cellTotal += cellCounts.back();
      }
      allText.resize(static_cast<std::size_t>(textTotal));
      allCells.resize(static_cast<std::size_t>(cellTotal));
    }
    MPI_Gatherv(packed.data(), sizes[0], MPI_CHAR, allText.data(), textCounts.data(), textOffsets.data(), MPI_CHAR, 0,
                MPI_COMM_WORLD);
    MPI_Gatherv(cells.data(), sizes[1], MPI_INT, allCells.data(), cellCounts.data(), cellOffsets.data(), MPI_INT, 0,
                MPI_COMM_WORLD);
    if (rank == 0) {
      for (int p = 0; p < size; ++p) {
        const auto ip = static_cast<std::size_t>(p);
        take(allText.data() + textOffsets[ip], static_cast<std::size_t>(textCounts[ip]),
             allCells.data() + cellOffsets[ip], cellCounts[ip] / 2, p, index);
      }
    }
  }

  // Rank 0 orders the units by their first cell and hands the list to every process.
  std::vector<std::size_t> order(keys.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(firsts[a].row, firsts[a].column) < std::tie(firsts[b].row, firsts[b].column);
  });
  std::string orderedText;
  std::vector<int> orderedCells;
  for (const std::size_t k : order) {
    orderedText += keys[k];
    orderedText.push_back('\0');
    orderedCells.insert(orderedCells.end(), {firsts[k].row, firsts[k].column, firsts[k].rank});
  }
  if (size >= 2) {
    int lengths[2] = {static_cast<int>(orderedText.size()), static_cast<int>(orderedCells.size())};
    patient::Bcast(lengths, 2, MPI_INT, 0, MPI_COMM_WORLD);
    orderedText.resize(static_cast<std::size_t>(lengths[0]));
    orderedCells.resize(static_cast<std::size_t>(lengths[1]));
    patient::Bcast(orderedText.data(), lengths[0], MPI_CHAR, 0, MPI_COMM_WORLD);
    patient::Bcast(orderedCells.data(), lengths[1], MPI_INT, 0, MPI_COMM_WORLD);
  }

  list.assign(1, HydrologicResponseUnit{});
  std::map<std::string, int> numberOfKey;
  std::size_t pos = 0;
  for (std::size_t k = 0; 3 * k + 2 < orderedCells.size() && pos < orderedText.size(); ++k) {
    HydrologicResponseUnit unit;
    unit.key = std::string(orderedText.data() + pos);
    pos += unit.key.size() + 1;
    unit.number = static_cast<int>(k) + 1;
    unit.masterRow = orderedCells[3 * k];
    unit.masterColumn = orderedCells[3 * k + 1];
    unit.masterRank = orderedCells[3 * k + 2];
    numberOfKey[unit.key] = unit.number;
    list.push_back(std::move(unit));
  }
  std::vector<int> numbers(local.size(), 0);
  for (std::size_t k = 1; k < local.size(); ++k) numbers[k] = numberOfKey[local[k].key];
  return numbers;
}

struct ClassGrid {
  std::string name;
  double width = 1.0;
  bool squareRoot = false;
  GridMatrix grid = nullptr;
};

}  // namespace

void defaultini::CreateHRUs(int& spinUpSwitch, int& doTemperaturePreSpinUp, int& repeatCnt,
                            HydrologicResponseUnitList& list) {
  *log << "DEBUG: Creating HRUs"
       << "[end-entry]";
  list.assign(1, HydrologicResponseUnit{});
  spinUpSwitch = doTemperaturePreSpinUp = repeatCnt = 0;
  int first = 0, last = 0;
  OwnGridRows(first, last);

  if (controlFile.is_open()) controlFile.close();
  controlFile.clear();
  controlFile.open(controlFileName);
  if (!controlFile.is_open()) Fatal(*log, 28, "Error opening ", controlFileName);
  int switchValue = 0;
  if (!FindSection("[SpinUp]", false) || (ReadValue(switchValue, "SpinUp-switch not found"), switchValue == 0)) {
    CloseControlFileChecked(controlFileName);
    return;
  }
  spinUpSwitch = switchValue;
  ReadValue(doTemperaturePreSpinUp, "doTemperaturePreSpinUp not found");
  ReadValue(repeatCnt, "repeatCnt not found");
  int numGrids = 0;
  ReadValue(numGrids, "numGrids not found");
  if (numGrids < 0) ControlFileError(" error reading HRU defintions ", moduleName);
  std::vector<ClassGrid> classes;
  for (int k = 0; k < numGrids; ++k) {
    std::string line;
    do {
      if (!ReadLine(line)) ControlFileError(" error reading HRU defintions ", moduleName);
    } while (line.find_first_not_of(" \t\r\f\v") == std::string::npos);
    ClassGrid g;
    std::string widthWord, method;
    std::istringstream words(line);
    if (!(words >> g.name >> widthWord >> method)) ControlFileError(" error reading HRU defintions ", moduleName);
    char* end = nullptr;
    errno = 0;
    g.width = std::strtod(widthWord.c_str(), &end);
    // A class width of 0 or less gives no classes.
    if (end == widthWord.c_str() || *end != '\0' || errno == ERANGE || !(g.width > 0) || !std::isfinite(g.width)) {
      ControlFileError(" error reading HRU defintions ", moduleName);
    }
    g.squareRoot = method.find("sqrt") != std::string::npos;
    std::string bare = g.name;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    g.grid = (*gridTable)[RequireOneOfThreeGrids(g.name, "[" + bare + "]", bare)].grid;
    if (!g.grid) Fatal(*log, 33, "the class grid ", g.name, " of [SpinUp] is a stack, not a grid");
    classes.push_back(g);
  }
  CloseControlFileChecked(controlFileName);

  auto ownCell = [&](int r, int c) {
    return zoneGrid[r][c] != nodata && (!mpiRegions || mpiRegions[r][c] == static_cast<double>(mpiRank));
  };
  // Units as this process meets them in its own cells, numbered 1, 2, ... for now; the
  // numbers of the whole domain follow once every process has classified its cells.
  std::map<std::string, int> known;
  std::vector<LocalUnit> localUnits(1);
  auto unitOf = [&](const std::string& key, int r, int c) {
    const auto [it, inserted] = known.emplace(key, static_cast<int>(localUnits.size()));
    if (inserted) localUnits.push_back({key, r, c});
    return it->second;
  };

  int hruIndex = 0, masterIndex = 0;
  std::string hruWriteName = kHruFileName;
  int failure = 0;
  std::string failureText;
  GridMatrix units = nullptr, masters = nullptr;
  if (!classes.empty()) {
    units = matrix(first, last, 1, ncols, nrows);
    masters = matrix(first, last, 1, ncols, nrows);
    for (int r = first; r <= last; ++r) {
      std::fill(units[r] + 1, units[r] + ncols + 1, nodata);
      std::fill(masters[r] + 1, masters[r] + ncols + 1, nodata);
    }
    hruIndex = RegisterOwnGrid(kHruFileName, units, kHruGridName, first, last,
                               "when trying to create HRU grid: no free grid found in memory (max position ");
    masterIndex = RegisterOwnGrid(kMasterFileName, masters, kMasterGridName, first, last,
                                  "when trying to create HRU grid: no free grid found in memory (max position ");
    std::string key;
    for (int r = first; r <= last && failure == 0; ++r) {
      const RowExtent& extent = rowExtents[static_cast<std::size_t>(r)];
      for (int c = std::max(extent.first, 1); c <= extent.last && failure == 0; ++c) {
        if (classes[0].grid[r][c] == nodata || !ownCell(r, c)) continue;
        key.clear();
        for (const ClassGrid& g : classes) {
          double v = g.grid[r][c];
          if (v == nodata) break;
          if (g.squareRoot) v = std::sqrt(std::fabs(v));
          const double cls = std::floor(v / g.width);
          if (cls > kMaxClass) {
            failure = 1031;
            failureText = "Creating HRUs resulted in a re-classify result of " + Formatted("%.0lf", cls) +
                          " for grid " + g.name + " at row=" + std::to_string(r) + " and col=" + std::to_string(c) +
                          ". Only 10'000 Classes are allowed for each grid. Choose a larger class width or use lg2 "
                          "spacing to reduce the amount of HRUs.";
            break;
          }
          key += Formatted("%04.0lf", cls) + "'";
        }
        if (failure != 0) break;
        units[r][c] = unitOf(key, r, c);
      }
    }
  } else {
    hruIndex = FindGrid(kHruGridName);
    if (hruIndex == 0) {
      Fatal(*log, 1030, "standard grid with identifier ", kHruGridName,
            " not found (Hydrologic Respond Units, HRU; used for SpinUp mode)");
    }
    units = (*gridTable)[hruIndex].grid;
    masters = matrix(first, last, 1, ncols, nrows);
    for (int r = first; r <= last; ++r) std::fill(masters[r] + 1, masters[r] + ncols + 1, nodata);
    masterIndex = RegisterOwnGrid(kMasterFileName, masters, kMasterGridName, first, last,
                                  "when trying to create HRUMaster grid: no free grid found in memory (max position ");
    const int bandFirst = mpiRank == 0 ? 1 : firstRow;
    const int bandLast = mpiRank == 0 ? nrows : lastRow;
    for (int r = first; r <= last; ++r) {
      const RowExtent& extent = rowExtents[static_cast<std::size_t>(r)];
      for (int c = 1; c <= ncols; ++c) {
        if (zoneGrid[r][c] == nodata) continue;
        const bool visited = r >= bandFirst && r <= bandLast && c >= extent.first && c <= extent.last;
        // A unit's master is a cell this process computes. The domain cells of other
        // processes get their numbers from them; until then their values are no unit numbers.
        if (visited && ownCell(r, c)) {
          units[r][c] = unitOf(Formatted("%0.lf", units[r][c]), r, c);
        } else {
          units[r][c] = nodata;
        }
      }
    }
  }
  ThrowFirstFailure(*log, failure, failureText);

  // One numbering for the whole domain: units in the order their first cell comes in the
  // grid (rows from the north, columns from the west), that cell the unit's master.
  const std::vector<int> numbers = NumberUnitsInGridOrder(mpiRank, mpiSize, localUnits, list);
  for (int r = first; r <= last; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (units[r][c] == nodata || !ownCell(r, c)) continue;
      units[r][c] = numbers[static_cast<std::size_t>(units[r][c])];
    }
  }
  for (std::size_t k = 1; k < list.size(); ++k) {
    const HydrologicResponseUnit& unit = list[k];
    if (unit.masterRank == mpiRank && unit.masterRow >= first && unit.masterRow <= last) {
      masters[unit.masterRow][unit.masterColumn] = unit.number;
    }
  }
  // The cells next to the band take their numbers from the processes that own them.
  MPIExchangeGridHalo(hruIndex);
  MPIExchangeGridHalo(masterIndex);

  // Each process's own units, then the whole grids on rank 0; the renumbered standard grid
  // goes out under the name of made unit grids, never over its input file.
  const struct {
    int index;
    std::string name;
  } outputs[] = {{hruIndex, hruWriteName}, {masterIndex, kMasterFileName}};
  int writeFailure = 0;
  std::string writeText;
  for (const auto& out : outputs) {
    const std::string name = out.name + "_" + Formatted("%03.0f", static_cast<double>(mpiRank));
    try {
      WriteGrid(name, (*gridTable)[out.index].grid, asciiOutput, doubleOutput, netcdfOutput);
    } catch (int code) {
      writeFailure = code;
      writeText = "the grid " + name + " could not be written by process " + std::to_string(mpiRank);
    }
  }
  ThrowFirstFailure(*log, writeFailure, writeText);
  for (const auto& out : outputs) MPIGatherGrid(out.index);
  RunOnRankZero(mpiRank, mpiSize, [&] {
    for (const auto& out : outputs) {
      WriteGrid(out.name, (*gridTable)[out.index].grid, asciiOutput, doubleOutput, netcdfOutput);
    }
  });
}

}  // namespace kalmo

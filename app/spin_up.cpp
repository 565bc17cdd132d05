// [SpinUp] and the hydrologic response units: classes of cells that share the same
// combination of classified grid values, of which the spin-up computes one master cell.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "app/collective_failure.h"
#include "app/defaultini.h"
#include "framework/diagnostics_log.h"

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
  std::map<std::string, int> known;
  // Keeps the record of a key, or starts a new unit with this cell as its master.
  auto unitOf = [&](const std::string& key, int r, int c, bool& isNew) {
    const auto [it, inserted] = known.emplace(key, static_cast<int>(list.size()));
    isNew = inserted;
    if (inserted) {
      HydrologicResponseUnit unit;
      unit.number = it->second;
      unit.key = key;
      unit.masterRow = r;
      unit.masterColumn = c;
      list.push_back(unit);
    }
    return it->second;
  };

  int hruIndex = 0, masterIndex = 0;
  std::string hruWriteName = kHruFileName;
  int failure = 0;
  std::string failureText;
  if (!classes.empty()) {
    GridMatrix units = matrix(first, last, 1, ncols, nrows);
    GridMatrix masters = matrix(first, last, 1, ncols, nrows);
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
        bool isNew = false;
        const int number = unitOf(key, r, c, isNew);
        units[r][c] = number;
        if (isNew) masters[r][c] = number;
      }
    }
  } else {
    hruIndex = FindGrid(kHruGridName);
    if (hruIndex == 0) {
      Fatal(*log, 1030, "standard grid with identifier ", kHruGridName,
            " not found (Hydrologic Respond Units, HRU; used for SpinUp mode)");
    }
    GridMatrix units = (*gridTable)[hruIndex].grid;
    GridMatrix masters = matrix(first, last, 1, ncols, nrows);
    for (int r = first; r <= last; ++r) std::fill(masters[r] + 1, masters[r] + ncols + 1, nodata);
    masterIndex = RegisterOwnGrid(kMasterFileName, masters, kMasterGridName, first, last,
                                  "when trying to create HRUMaster grid: no free grid found in memory (max position ");
    const int bandFirst = mpiRank == 0 ? 1 : firstRow;
    const int bandLast = mpiRank == 0 ? nrows : lastRow;
    for (int r = bandFirst; r <= bandLast; ++r) {
      const RowExtent& extent = rowExtents[static_cast<std::size_t>(r)];
      for (int c = std::max(extent.first, 1); c <= extent.last; ++c) {
        // A unit's master is a cell this process computes.
        if (!ownCell(r, c)) continue;
        bool isNew = false;
        const int number = unitOf(Formatted("%0.lf", units[r][c]), r, c, isNew);
        units[r][c] = number;
        if (isNew) masters[r][c] = number;
      }
    }
  }
  ThrowFirstFailure(*log, failure, failureText);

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

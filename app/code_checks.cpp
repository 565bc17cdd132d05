// The codes of the land-use, soil and irrigation grids checked against their parameter
// tables and replaced by the indices of the table entries.

#include <mpi.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "app/collective_failure.h"
#include "app/defaultini.h"
#include "app/setup_grid_helpers.h"
#include "framework/diagnostics_log.h"
#include "framework/patient_wait.h"

namespace kalmo {

namespace {

const char* const kRule = "-----------------------------------------------------------------------";

// Slot 0 is a placeholder, as entry 0 of the tables is not used, so codes[k] belongs to table[k]
// and the result is never empty. Callers rely on that when they skip the first element.
template <typename Entry>
std::vector<int> CodesOf(const std::vector<Entry>& table) {
  std::vector<int> codes(1, 0);
  for (std::size_t k = 1; k < table.size(); ++k) codes.push_back(table[k].code);
  return codes;
}

}  // namespace

// The number is the code a failed check ends the run with; the last flag, when true, exempts cells
// that are not above zero.
const defaultini::CodeCheckTexts defaultini::kLanduseTexts{
    "1.: checking codes in land use grid",  "land use ", "is not present in the land use table in the control file \n",
    "2.:replacing codes in land use grid ", 31,          false};
const defaultini::CodeCheckTexts defaultini::kMultilayerLanduseTexts{
    "1.: checking codes in land use grid",
    "land use ",
    "is not present in the multilayer-landuse-table in the control file \n",
    "2.:replacing codes in land use grid ",
    311,
    false};

// Collective: rank 0 checks the whole grid, then replaces its codes, and the result is handed out
// to the processes. The check is complete before the first replacement, so a grid with an unknown
// code is refused unchanged.
void defaultini::CheckAndReplaceGridCodes(int index, const std::vector<int>& codes, const CodeCheckTexts& texts,
                                          const std::function<void()>& afterReplacement) {
  GridTableEntry& entry = (*gridTable)[index];
  GridMatrix grid = entry.grid;
  // A fatal code thrown in here is rethrown on every process, so none goes on to wait in the
  // scatter below.
  RunOnRankZero(mpiRank, mpiSize, [&] {
    const std::size_t rowLength = static_cast<std::size_t>(ncols) + 1;
    // Replacements look at the codes as read, so that one replacement never feeds the next.
    std::vector<double> copy((static_cast<std::size_t>(nrows) + 1) * rowLength);
    // Rows and columns count from 1, so row 0 and column 0 of the copy stay unused and both
    // matrices take the same indices.
    for (int r = 1; r <= nrows; ++r) std::copy(grid[r] + 1, grid[r] + ncols + 1, copy.begin() + r * rowLength + 1);

    std::vector<double> known(codes.begin() + 1, codes.end());
    std::sort(known.begin(), known.end());
    *log << texts.firstMessage << "[end-entry]";
    for (int r = 1; r <= nrows; ++r) {
      for (int c = 1; c <= ncols; ++c) {
        // Cells without a zone are not checked, but the replacement below does not look at zones
        // and changes them too if their value matches a code.
        if (!(zoneGrid[r][c] > nodata)) continue;
        const double v = grid[r][c];
        if (texts.onlyPositiveValues && !(v > 0)) continue;
        // Has to come before the search, which truncates and would take 3.5 for a known code 3.
        RefuseFractionalCode(*log, texts.code, texts.itemWord + std::string("code"), entry.fileName, r, c, v);
        if (std::binary_search(known.begin(), known.end(), std::trunc(v))) continue;
        Fatal(*log, texts.code, "\n", kRule, "\n", texts.itemWord, v, " in grid ", entry.fileName, " (", entry.name,
              ")\n", texts.notFoundText, kRule, "\n\n");
      }
    }
    *log << texts.secondMessage << entry.fileName << "[end-entry]";
    // With codes 7 and 1 at entries 1 and 2, a cell read as 7 becomes 1. The pass for code 1 then
    // still sees 7 in the copy and leaves the cell alone; compared with the grid itself, it would
    // turn it into 2.
    for (int k = 1; k < static_cast<int>(codes.size()); ++k) {
      const int code = codes[static_cast<std::size_t>(k)];
      if (code == k) continue;
      *log << code << " replaced by " << k << " ..."
           << "[end-entry]";
      const double from = code;
      const double to = k;
#pragma omp parallel for schedule(runtime)
      // Each row is written by one thread and the copy is only read, so the rows need no locking.
      for (int r = 1; r <= nrows; ++r) {
        const double* original = copy.data() + r * rowLength;
        for (int c = 1; c <= ncols; ++c) {
          if (original[c] == from) grid[r][c] = to;
        }
      }
    }
    // Runs on rank 0 inside the guarded work, so a fatal error in it also ends all processes
    // together.
    if (afterReplacement) afterReplacement();
  });
  // Until here only rank 0 has the new indices. The halo exchange follows the scatter because the
  // neighbours' rows must already hold indices when they are copied.
  MPIScatterGrid(index);
  MPIExchangeGridHalo(index);
}

// Index 0 stands for a grid that is not there. The return skips collective calls, so every process
// must pass the same index.
void defaultini::CheckLanduseCodes(int index) {
  if (index == 0) return;
  CheckAndReplaceLanduseCodes(index);
}

// With a multilayer table the grid's codes become indices into that table, and the layer codes
// inside its entries become indices into the land-use table. Without one the grid points straight
// into the land-use table.
void defaultini::CheckAndReplaceLanduseCodes(int index) {
  GridMatrix grid = (*gridTable)[index].grid;
  if (landuseLayers.empty()) landuseLayers.assign(1, nullptr);
  landuseLayers[0] = grid;
  if (multilayerLanduseTable.empty()) {
    CheckAndReplaceGridCodes(index, CodesOf(landuseTable), kLanduseTexts, nullptr);
    return;
  }
  CheckAndReplaceGridCodes(index, CodesOf(multilayerLanduseTable), kMultilayerLanduseTexts,
                           [&] { CheckMultilayerLayerCodes(); });
  // Every process holds the table: the layer lists as rank 0 made them.
  for (std::size_t m = 1; m < multilayerLanduseTable.size(); ++m) {
    std::vector<int>& layers = multilayerLanduseTable[m].Landuse_Layers;
    // The length comes from each process's own list, so the lists must be equally long everywhere.
    patient::Bcast(layers.data(), static_cast<int>(layers.size()), MPI_INT, 0, MPI_COMM_WORLD);
  }
}

// The grid must hold codes as read again, not indices: with codes 7 and 1, a second pass over an
// index 1 would make it 2.
void defaultini::ReplaceLanduseCodesAgain(int index) {
  if (index == 0) return;
  // The layer lists of the multilayer table hold table indices since the first check and
  // are left as they are.
  if (multilayerLanduseTable.empty()) {
    CheckAndReplaceGridCodes(index, CodesOf(landuseTable), kLanduseTexts, nullptr);
  } else {
    CheckAndReplaceGridCodes(index, CodesOf(multilayerLanduseTable), kMultilayerLanduseTexts, nullptr);
  }
}

// Works on rank 0's lists in two passes: the first refuses unknown layer codes, the second writes
// the land-use table indices.
void defaultini::CheckMultilayerLayerCodes() {
  const std::vector<int> codes = CodesOf(landuseTable);
  const std::vector<int> known = [&] {
    std::vector<int> sorted(codes.begin() + 1, codes.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }();
  for (std::size_t m = 1; m < multilayerLanduseTable.size(); ++m) {
    const MultilayerLanduseEntry& entry = multilayerLanduseTable[m];
    // Layers count from 1; the second bound keeps the loop inside the list if layerCount is larger
    // than it.
    for (int l = 1; l <= entry.layerCount && l < static_cast<int>(entry.Landuse_Layers.size()); ++l) {
      const int code = entry.Landuse_Layers[static_cast<std::size_t>(l)];
      // A value not above nodata marks a layer without land use, which is accepted from the second
      // layer on.
      if (code > nodata) {
        if (std::binary_search(known.begin(), known.end(), code)) continue;
        Fatal(*log, 312, "\n", kRule, "\nError: not all layer codes from landuse ", entry.code,
              " from MultiLayer_Landuse-Table\nare present in the landuse-table in the control file: Here, code ", code,
              " is missing.\n", kRule, "\n\n");
      }
      if (l == 1) {
        Fatal(*log, 312, "\n\n", kRule,
              "\nError: the first Layer code of each MultiLayer-Landuse Entry \nmust be a valid entry (not 9999 or "
              "larger):\nHere, line ",
              static_cast<int>(m), " contains ", code, " as first layer code.\n", kRule, "\n\n");
      }
    }
  }
  for (int k = 1; k < static_cast<int>(codes.size()); ++k) {
    const int code = codes[static_cast<std::size_t>(k)];
    if (code == k) continue;
    for (std::size_t m = 1; m < multilayerLanduseTable.size(); ++m) {
      MultilayerLanduseEntry& entry = multilayerLanduseTable[m];
      for (int l = 1; l <= entry.layerCount && l < static_cast<int>(entry.layersAsRead.size()); ++l) {
        // Matches against the codes as read, so a layer already changed from 7 to 1 is not taken
        // for code 1 and changed again.
        if (entry.layersAsRead[static_cast<std::size_t>(l)] != code) continue;
        entry.Landuse_Layers[static_cast<std::size_t>(l)] = k;
        *log << "Code replacement in MultiLayer-Landuse " << static_cast<int>(m) << ": changed Layer-Code #" << l
             << " from " << code << " to " << k << "[end-entry]";
      }
    }
  }
}

void defaultini::check_SOIL_Codes(int index) {
  if (index == 0) return;
  soilTypeGrid = (*gridTable)[index].grid;
  const CodeCheckTexts texts{"1.: checking soil type codes",  "soil type ", "is not present in the control file \n",
                             "2.:replacing soil type codes ", 32,           false};
  CheckAndReplaceGridCodes(index, CodesOf(soilTable), texts, nullptr);
}

void defaultini::check_irrig_Codes(int index) {
  if (index == 0) return;
  CheckAndReplaceIrrigationCodes(index);
}

// Cells at or below zero pass unchecked here, so a grid may leave cells without irrigation;
// positive codes must be in the table.
void defaultini::CheckAndReplaceIrrigationCodes(int index) {
  irrigationCodeGrid = (*gridTable)[index].grid;
  const CodeCheckTexts texts{"1.: checking codes in irrigation grid",
                             "irrigation type ",
                             "is not present in the irrigation table in the control file \n",
                             "2.:replacing codes in irrigation grid ",
                             31,
                             true};
  CheckAndReplaceGridCodes(index, CodesOf(irrigationTable), texts, nullptr);
}

// Below 2 the control file's irrigation sections are not even looked for.
void defaultini::ReadIrrigationSections(int variantSwitch) {
  if (variantSwitch < 2) return;
  ReadIrrigationTable();
}

void defaultini::ReadIrrigationTable() {
  FindSection("[irrigation]", true);
  // A missing number leaves irrigation off; a switch that is there must be a whole number
  // ("0.9" switched irrigation off, "1x" on, without a word).
  irrigationSwitch = 0;
  ReadOptionalValue(irrigationSwitch, "irrigation switch in [irrigation]");
  // A missing switch can leave the stream in a failed state, which would spoil the reads that
  // follow.
  controlFile.clear();
  if (irrigationSwitch == 0) return;

  FindSection("[irrigation_table]", true);
  int count = 0;
  ReadValue(count, "number of irrigation types in [irrigation_table]");
  // Zero is let through: the table then offers no codes, and a positive cell inside a zone fails
  // the grid check.
  if (count < 0)
    Fatal(*log, 29, "the number of irrigation types in [irrigation_table] must not be negative (here ", count, ")");
  // The rules' events count the months of the run's first year, as the set-up's month table does.
  irrigationTable = ReadIrrigationEntries(controlFile, count, startYear, *log);
}

void defaultini::IrrigationRuleError(int entryNumber) { IrrigationRuleFormatError(*log, entryNumber); }

}  // namespace kalmo

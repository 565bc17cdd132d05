/*
 * Replaces a grid of the model's grid table with observed grids named in a dated list. The
 * constructor parses the rule, turns grid names into table indices, opens the list, passes its
 * header, positions it on the start and checks the named files. Apply reads an entry that is due
 * into a temporary matrix, checks its range, lays it over the model grid, splits it into liquid
 * and solid storages if asked, and then moves the list on. The indices found at set-up are reused
 * by Apply, so the grid table must keep its order in between.
 */
#include "routing/data_assimilation_grid_entity.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"
#include "framework/state_range.h"
#include "routing/data_assimilation.h"

namespace kalmo {

namespace {

const char* const kRuler = "\n-----------------------------------------------------------------------\n";
const char* const kHead = "\n---------------------- error in data assimilation model ------------------- \n";

// Passes over line 1 and the four header lines of a station-file layout (four date labels
// and one value each).
void SkipListHeader(std::ifstream& in, std::string& title) {
  std::getline(in, title);
  if (!title.empty() && title.back() == '\r') title.pop_back();
  std::string word;
  // Counts words, not lines, so the stream stops right after the twentieth word; a shorter list
  // ends the loop without a message.
  for (int i = 0; i < 4 * 5 && in >> word; ++i) {
  }
}

}  // namespace

StateRange data_assimilation_grid_entity::ObservedRange(const std::string& gridId) {
  // These exact names are tested first because each contains "temp" and would otherwise get the
  // Celsius range below.
  static const char* const kelvin[] = {"snowtemp", "surftemp", "snowtemp_onGlacier", "surftemp_onGlacier"};
  for (const char* name : kelvin) {
    if (gridId == name) return KelvinTemperatureRange(gridId);
  }
  std::string lower = gridId;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower.find("temp") != std::string::npos) return TemperatureRange(gridId);
  if (lower.find("storage") != std::string::npos || lower == "precipitation") return StorageRange(gridId);
  return FiniteRange(gridId);
}

data_assimilation_grid_entity::data_assimilation_grid_entity(DiagnosticsLog& logIn, data_assimilation& ownerIn,
                                                             const std::string& text,
                                                             const AssimilationStartDate& start)
    : data_assimilation_entity(logIn, ownerIn, "grid", text, start) {
  const std::string braced = BracedText(definition);
  gridId = RequiredWord(braced, "grid-ID");
  targetIndex = owner.FindGrid(gridId);
  // Grid table positions count from 1; 0 or less means the name was not found.
  if (targetIndex <= 0) {
    Fatal(log, 1210, kHead, "entity ", gridId, " not available as grid in the actual model configuration", kRuler);
  }
  listFileName = RequiredWord(braced, "listfilename");
  const auto options = braced.find("options");
  if (options != std::string::npos) {
    const std::string optionText = BracedText(braced.substr(options));
    std::string word;
    // Absent flags are false; "true" alone switches them on.
    if (optionText.find("split-into-liquid-and-solid") != std::string::npos) {
      // Only the exact word "true" counts; "TRUE" or "1" leave the flag false.
      splitIntoLiquidAndSolid = RequiredWord(optionText, "split-into-liquid-and-solid") == "true";
    }
    if (optionText.find("weighing-by-glacierized-fraction") != std::string::npos) {
      weighingByGlacierizedFraction = RequiredWord(optionText, "weighing-by-glacierized-fraction") == "true";
    }
    if (splitIntoLiquidAndSolid) {
      defaultLiquidPercentage = RequiredDouble(optionText, "default-liquid-percentage");
      liquidIndex = RequireEntityGrid("snowstorage_liquid", 1211, false);
      solidIndex = RequireEntityGrid("snowstorage_solid", 1212, false);
    }
    // The weighing takes effect only together with the split, since Apply reaches SplitOwnCells
    // only then; the glacier grids are required either way.
    if (weighingByGlacierizedFraction) {
      glacierTotalIndex = RequireEntityGrid("TotalSnowStorage_onGlacier", 1214, true);
      glacierSolidIndex = RequireEntityGrid("SolidSnowStorage_onGlacier", 1215, true);
      glacierLiquidIndex = RequireEntityGrid("LiquidSnowStorage_onGlacier", 1216, true);
      glacierizedIndex = RequireEntityGrid("GlacierizedCells", 1214, true);
    }
  }
  listFile.open(listFileName);
  if (!listFile) {
    Fatal(log, 1200, kHead, "error opening input list file ", listFileName,
          " for grid-type data assimilation in entity ", gridId, kRuler);
  }
  SkipListHeader(listFile, headerTitle);
  PositionOnStart();
  CheckListedGrids();
}

void data_assimilation_grid_entity::CheckListedGrids() const {
  // A stream of its own leaves the read position of listFile, already set on the start, untouched.
  std::ifstream in(listFileName, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Words with the line each begins on, after line 1 and the 20 header words.
  std::size_t at = text.find('\n');
  // Without any line break the position goes to the end, so the first nextWord fails and nothing
  // is checked.
  at = at == std::string::npos ? text.size() : at + 1;
  std::int64_t line = 2;
  // A line break is counted when the next word is sought, not when a word ends, so wordLine is the
  // line on which the word begins.
  auto nextWord = [&](std::string& word, std::int64_t& wordLine) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
      if (text[at] == '\n') ++line;
      ++at;
    }
    if (at >= text.size()) return false;
    const std::size_t begin = at;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    word = text.substr(begin, at - begin);
    wordLine = line;
    return true;
  };
  std::string word;
  std::int64_t wordLine = 0;
  for (int i = 0; i < 4 * 5; ++i)
    if (!nextWord(word, wordLine)) return;
  // Without a positive end year there is no upper limit, and the check runs to the end of the
  // list.
  const bool ends = owner.endYear > 0;
  const std::int64_t endTime = ends ? Instant(owner.endYear, owner.endMonth, owner.endDay, owner.endHour) : 0;
  for (;;) {
    std::int64_t date[4] = {0, 0, 0, 0};
    std::int64_t entryLine = 0;
    for (int k = 0; k < 4; ++k) {
      // An entry that cannot be read ends the list where the run reads it, with its own message.
      if (!nextWord(word, wordLine)) return;
      if (k == 0) entryLine = wordLine;
      char* end = nullptr;
      errno = 0;
      date[k] = std::strtoll(word.c_str(), &end, 10);
      // The whole word must be an integer within range: "12x" ends the check just as "x" does.
      if (end == word.c_str() || *end != '\0' || errno != 0) return;
    }
    std::string grid;
    if (!nextWord(grid, wordLine)) return;
    const std::int64_t time = Instant(date[0], date[1], date[2], date[3]);
    if (time == kNoInstant) return;
    // Returning here relies on the list being in date order; entries after the first one past the
    // end are not looked at. An entry exactly at the end time is still checked.
    if (ends && time > endTime) return;
    if (time < startTime) continue;
    // As the grid reader opens it: a netCDF selector ("<...") is no part of the file's name.
    std::string file = grid;
    const std::size_t selector = file.find('<');
    // "snow.nc<swe>" becomes "snow.nc"; a name that begins with "<" is kept whole, as cutting it
    // would leave nothing.
    if (selector != std::string::npos && selector > 0) file.resize(selector);
    modelobject::AddDefaultDirectory(owner.inputDirectory, file);
    if (std::ifstream(file, std::ios::binary).is_open()) continue;
    Fatal(log, 21, kHead, "the grid ", grid, " named in ", listFileName, " at line ", entryLine, " for ", date[0], "-",
          date[1] < 10 ? "0" : "", date[1], "-", date[2] < 10 ? "0" : "", date[2], " hour ", date[3],
          " for grid-type data assimilation in entity ", gridId, " cannot be opened (", file, ")", kRuler);
  }
}

int data_assimilation_grid_entity::RequireEntityGrid(const std::string& name, int code, bool glacierGrid) {
  const int index = owner.FindGrid(name);
  if (index > 0) return index;
  if (glacierGrid) {
    Fatal(log, code, kHead, "entity ", name,
          " not available as grid in the actual model configuration\nset \"weighing-by-glacierized-fraction\" to "
          "false when glacier model is inactive ",
          kRuler);
  }
  // No return follows, so this method counts on Fatal not coming back to its caller.
  Fatal(log, code, kHead, "entity ", name, " not available as grid in the actual model configuration", kRuler);
}

void data_assimilation_grid_entity::EntryInvalid() {
  Fatal(log, 1205, kHead, "error reading datetime format in ", listFileName, " at line ", EntryLine(),
        " for grid-type data assimilation in entity ", gridId, kRuler);
}

bool data_assimilation_grid_entity::ReadEntry() {
  MarkEntryStart();
  if (!ReadEntryDate()) return false;
  // A date without a file name is marked unreadable, which sets it apart from a list that simply
  // ends.
  if (!(listFile >> entryFileName)) {
    entryUnreadable = true;
    return false;
  }
  return true;
}

void data_assimilation_grid_entity::SplitTotal(double total, double liquidPercent, double& liquid, double& solid) {
  if (solid > 0) {
    // The share is taken before either storage is overwritten. With liquid 10, solid 30 and a
    // total of 80, f is 0.25 and the new parts are 20 and 60.
    const double f = liquid / (solid + liquid);
    liquid = f * total;
    solid = (1.0 - f) * total;
  } else {
    // Also used when there was liquid but no solid: at 5 percent a total of 80 gives 4 and 76,
    // whatever the former liquid was.
    liquid = liquidPercent / 100.0 * total;
    solid = (100.0 - liquidPercent) / 100.0 * total;
  }
}

void data_assimilation_grid_entity::Apply(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year) {
  stepTime = Instant(year, month, day, hour);
  // Stored before the early return, so Applied() is false after a step without a due entry.
  applied = EntryDueAt(stepTime);
  if (!applied) return;
  GridTableEntry& target = (*owner.gridTable)[targetIndex];
  // The file fills the rows the grid holds on this process: the whole grid or the band, with
  // the halo rows when the grid has them.
  const bool whole = target.firstRow <= 1 && target.lastRow >= owner.nrows;
  // With own rows 11 to 20 and a grid holding rows 10 to 21 of 100, halo is true and whole is
  // false.
  const bool halo = target.firstRow < owner.firstRow || target.lastRow > owner.lastRow;
  // The observation is read beside the model's grid: a cell it leaves without a value (nodata,
  // NaN) keeps the model's own value instead of taking the nodata value as one.
  const int first = static_cast<int>(target.firstRow), last = static_cast<int>(target.lastRow);
  GridMatrix observed = owner.matrix(first, last, 1, owner.ncols, owner.nrows);
  // Frees the matrix whichever way the scope is left, also when an exception passes through; the
  // bounds must equal those it was allocated with.
  struct Release {
    data_assimilation& owner;
    GridMatrix grid;
    int first, last;
    ~Release() { owner.FreeMatrix(grid, first, last, 1, owner.ncols, owner.nrows); }
  } release{owner, observed, first, last};
  for (int r = first; r <= last; ++r) {
    // Cells that the reader does not write thus count as having no observation.
    for (int c = 1; c <= owner.ncols; ++c) observed[r][c] = owner.nodata;
  }
  try {
    owner.ReadGrid(entryFileName, observed, target.fillcode, false, false, target.defaultValue, true, whole, false,
                   halo);
  } catch (int code) {
    // The grid reader names the grid; where it was asked for is the list's entry.
    Fatal(log, code, kHead, "the grid ", entryFileName, " named in ", listFileName, " at line ", EntryLine(),
          " for grid-type data assimilation in entity ", gridId, " cannot be read", kRuler);
  }
  // A value the grid cannot hold (1e30, a temperature of 500 degrees) is refused by cell.
  StateRange range = ObservedRange(gridId);
  range.holesAllowed = true;
  // The check comes before the first model cell is changed, so values are not copied from a grid
  // that has not been checked yet.
  owner.CheckStateGrid(observed, entryFileName, range, "observed grid");
  for (int r = first; r <= last; ++r) {
    // A row pointer may be null, in which case there is no storage to write to.
    if (!target.grid[r]) continue;
    for (int c = 1; c <= owner.ncols; ++c) {
      if (observed[r][c] != owner.nodata) target.grid[r][c] = observed[r][c];
    }
  }
  // Must follow the copy, because SplitOwnCells reads the new totals from the target grid itself.
  if (splitIntoLiquidAndSolid) SplitOwnCells(observed);
  // Comes last because the messages above name the entry still held.
  Advance();
}

// Works only on the process's own rows; halo rows get their new total in Apply but are not split
// here. Storages are updated in place, each pair by its own former ratio.
void data_assimilation_grid_entity::SplitOwnCells(GridMatrix observed) {
  const GridTable& table = *owner.gridTable;
  GridMatrix total = table[targetIndex].grid;
  GridMatrix liquid = table[liquidIndex].grid;
  GridMatrix solid = table[solidIndex].grid;
  const bool glacier = weighingByGlacierizedFraction;
  // These stay null with the weighing off and are touched only after the glacier test in the loop.
  GridMatrix gLiquid = glacier ? table[glacierLiquidIndex].grid : nullptr;
  GridMatrix gSolid = glacier ? table[glacierSolidIndex].grid : nullptr;
  GridMatrix gTotal = glacier ? table[glacierTotalIndex].grid : nullptr;
  GridMatrix glacierized = glacier ? table[glacierizedIndex].grid : nullptr;
  GridMatrix zones = owner.zoneGrid;
  GridMatrix regions = owner.mpiRegions;
  const double p = defaultLiquidPercentage;
  for (int r = owner.firstRow; r <= owner.lastRow; ++r) {
    int c0 = 1, c1 = owner.ncols;
    // Row extents, when present, are indexed by the row number itself and narrow the columns to
    // visit; otherwise the full width is taken.
    if (!owner.rowExtents.empty()) {
      c0 = owner.rowExtents[static_cast<std::size_t>(r)].first;
      c1 = owner.rowExtents[static_cast<std::size_t>(r)].last;
    }
    for (int c = c0; c <= c1; ++c) {
      if (zones && zones[r][c] == owner.nodata) continue;
      // Where a region grid exists, a cell belonging to another rank is left alone.
      if (regions && static_cast<int>(regions[r][c]) != owner.mpiRank) continue;
      const double t = total[r][c];
      if (observed[r][c] == owner.nodata) continue;  // no observation here: the storages stay
      SplitTotal(t, p, liquid[r][c], solid[r][c]);
      if (!glacier) continue;
      SplitTotal(t, p, gLiquid[r][c], gSolid[r][c]);
      gTotal[r][c] = t;
      const double g = glacierized[r][c];
      // A fully glacierized cell keeps its storage only in the glacier grids, an ice-free one only
      // in the ordinary grids. In between, say at 0.4, both sets hold the full total; it is not
      // multiplied by the fraction here.
      if (g >= 1.0) {
        liquid[r][c] = 0.0;
        solid[r][c] = 0.0;
      } else if (g <= 0.0) {
        gLiquid[r][c] = 0.0;
        gSolid[r][c] = 0.0;
        gTotal[r][c] = 0.0;
      }
    }
  }
}

}  // namespace kalmo

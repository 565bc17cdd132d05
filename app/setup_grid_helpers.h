#pragma once
// Small tools shared by the set-up steps that make grids in memory: the rows a made grid
// covers, its internal file name, its registration in the grid table, writing it once, and
// handing rank 0's finished rows to the other processes.

#include <string>

#include "framework/modelobject.h"

namespace kalmo {

// A grid of the set-up with its grid-table entry (index 0: none).
struct SetupGrid {
  int index = 0;
  GridMatrix grid = nullptr;
};

struct RowRange {
  int first = 1;
  int last = 0;
};

// Rows a made grid covers: all rows on rank 0, elsewhere the band widened by one row on
// each side where the grid has one.
RowRange SetupRows(const modelobject& setup);
// The process's band; all rows before the domain has been dealt out.
RowRange BandRows(const modelobject& setup);
// First and last active column of row r; all columns when no extents are known yet.
void ActiveColumns(const modelobject& setup, int r, int& first, int& last);

// Refuses a code with a fraction (a sub-basin 1.5, a soil 1.9): codes name classes, and
// the fraction would be cut silently, so that the cell joined the class below. Grids
// resampled bilinearly carry such values along borders.
void RefuseFractionalCode(DiagnosticsLog& log, int code, const std::string& what, const std::string& fileName, int row,
                          int column, double value);

// `baseName` up to the last "." of its file part, then `suffix`; without such a dot the
// whole name followed by `suffixWithoutDot`. Dots in directory names do not count, so a
// name like "../grids/zones" keeps its directory.
std::string InternalFileName(const std::string& baseName, const std::string& suffix,
                             const std::string& suffixWithoutDot);
inline std::string InternalFileName(const std::string& baseName, const std::string& suffix) {
  return InternalFileName(baseName, suffix, suffix);
}

// Allocates a zero-filled grid for `rows` and registers it in the first free entry with
// write code 0; `ownGridCount` grows by one. A full table ends the run with
// "FATAL: <fullHead>1000<fullTail>" and code 12.
SetupGrid RegisterSetupGrid(modelobject& setup, const std::string& name, const std::string& fileName, RowRange rows,
                            int& ownGridCount, const char* fullHead, const char* fullTail);

// Writes the entry's grid once through the periodic output (units digit of its write
// code 1 for this one call). Collective: every process calls it for the same entry.
void WriteGridOnce(modelobject& setup, int index);

// Rank 0 holds every row of `whole`; each process receives rows `rows` of it into
// `target` (rank 0 copies its own when `target` is another matrix). Collective.
void ShareRowsFromRankZero(modelobject& setup, GridMatrix whole, GridMatrix target, RowRange rows);

}  // namespace kalmo

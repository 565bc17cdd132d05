#pragma once
// One entity of a special-output file: a grid (or stack) of the grid table, sampled at a
// list of points, with the column label that names it in the file's header.

#include <string>
#include <vector>

#include "framework/grid_table.h"

namespace kalmo {

class DiagnosticsLog;
class SpecialOutputFile;

// The list twins of the key readers: every number after the first "=" that follows the
// last occurrence of `key`, up to the next ";", split at tab, blank, ";" and ",". Without
// the key the list keeps its contents and 0 is returned; else the list's new length.
int ExtractKeyDoubleList(const std::string& text, const std::string& key, std::vector<double>& list);
int ExtractKeyIntList(const std::string& text, const std::string& key, std::vector<int>& list);

class SpecialOutputEntity {
 public:
  static constexpr int kCoordinateCountCode = 1006;
  static constexpr int kLevelCountCode = 1007;
  static constexpr int kOutsideGridCode = 1008;
  // A required key ("ID", "Symbol") missing from the block.
  static constexpr int kMissingKeyCode = 1063;

  // Reads the entity's keys from its block text, turns its points into cells and finds its
  // grid. Failures are FATAL entries and thrown codes.
  void Parse(SpecialOutputFile* file, DiagnosticsLog* log, const std::string& text, GridTable* table, int ncols,
             double xllcorner, double yllcorner, double cellsize, int nrows, int firstRow, int lastRow,
             int substepCount);

  // Column = ceil((x - xll) / cellsize), row = nrows - floor((y - yll) / cellsize); false
  // when the point lies outside 1..ncols or 1..nrows.
  static bool PointToColumn(double x, double xllcorner, double cellsize, int ncols, int& column);
  static bool PointToRow(double y, double yllcorner, double cellsize, int nrows, int& row);

  bool HasLevels() const { return !levels.empty(); }

  std::string ID;
  std::string Symbol;
  std::vector<double> x, y;
  std::vector<int> levels;  // one per point, or none
  std::vector<int> columns, rows;
  int pointCount = 0;
  int gridIndex = 0;  // 0: no grid of that name
  double xllcorner = 0, yllcorner = 0, cellsize = 0;
  int ncols = 0, nrows = 0;
  SpecialOutputFile* file = nullptr;
  GridTable* gridTable = nullptr;
  int substepCount = 1;
  // Fluxes of the sub-steps: the entity reports their sum over the step.
  bool sumOverSubsteps = false;
};

}  // namespace kalmo

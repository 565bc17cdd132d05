#pragma once
// Root of every model component: the process's log, the module name, and the
// band-of-rows raster layouts. Rows and columns count from 1; row and column 0
// carry no cell.

#include <cstddef>
#include <string>
#include <vector>

namespace kalmo {

class DiagnosticsLog;

using GridMatrix = double**;    // [row][column]
using StackMatrix = double***;  // [row][column][level]

// Rows per block of a grid band, in order; throws 1 after "too long matrix rows".
std::vector<int> GridBlockRows(DiagnosticsLog* log, int firstRow, int lastRow, int ncols);

class memory_handling {
 public:
  virtual ~memory_handling() = default;

  StackMatrix Matrix3D(int firstRow, int lastRow, int firstColumn, int ncols, int levels, int rowCount);
  void FreeMatrix3D(StackMatrix stack, int firstRow, int lastRow);
  GridMatrix matrix(int firstRow, int lastRow, int firstColumn, int ncols, int rowCount);
  void FreeMatrix(GridMatrix grid, int firstRow, int lastRow, int firstColumn, int ncols, int rowCount);
  void* AllocOrFail(std::size_t bytes, int code);
  [[noreturn]] void AllocationError(int code);
  static double CountHalvings(double x);

  int initialized = 0;
  DiagnosticsLog* log = nullptr;
  std::string moduleName;
};

}  // namespace kalmo

/*
 * Allocates and frees zeroed grids and stacks for a band of rows. The rows of a grid share blocks
 * whose sizes GridBlockRows computes from the band and the column count; matrix and FreeMatrix
 * both call it, so the division is not stored. Stacks take one data block per row instead.
 * Failures go to Fatal, or are thrown as an int code when there is no log.
 */
#include "framework/memory_handling.h"

#include <cmath>
#include <cstdlib>

#include "framework/diagnostics_log.h"

namespace kalmo {

namespace {

constexpr double kBlockCeiling = 2147480000.0;
constexpr double kBlockOverhead = 24.0;

// Row numbers index the pointer array directly, hence one more than the highest row. Rows outside
// the band keep null pointers.
int RowPointerCount(int lastRow, int rowCount) { return (rowCount > 0 ? rowCount : lastRow) + 1; }

[[noreturn]] void FailPlain(DiagnosticsLog* log, const char* message, int code) {
  if (log) Fatal(*log, code, message);
  throw code;
}

}  // namespace

// Gives the exponent of the smallest power of two not below x, and 0 for x up to 1: 5 goes to 2.5,
// 1.25 and 0.625, which makes 3.
double memory_handling::CountHalvings(double x) {
  double n = 0;
  while (x > 1.0) {
    x /= 2.0;
    n += 1.0;
  }
  return n;
}

// Blocks shrink with what remains. Rows 1 to 100 of 9 columns take 80 bytes each, so total is 101
// * 80 = 8080. With the overhead that is 8104, the next power of two is 8192, and half of it less
// 24 is 4072, enough for 50 rows. The whole division is 50, 25, 12, 12, 1.
std::vector<int> GridBlockRows(DiagnosticsLog* log, int firstRow, int lastRow, int ncols) {
  const double rowBytes = 8.0 * (static_cast<double>(ncols) + 1.0);
  if (rowBytes + kBlockOverhead > kBlockCeiling) FailPlain(log, "too long matrix rows", 1);
  std::vector<int> blocks;
  if (lastRow < firstRow) return blocks;
  const double total = (static_cast<double>(lastRow) - firstRow + 2.0) * rowBytes;
  const double tenth = std::trunc(0.1 * total);
  int next = firstRow;
  double remaining = total;
  while (true) {
    const double p = memory_handling::CountHalvings(remaining + kBlockOverhead);
    const double power = std::ldexp(1.0, static_cast<int>(p));
    const int restRows = lastRow - next + 1;
    // The second test also ensures that at least one row fits below; with 0 rows next would not
    // advance and the loop would not end.
    if ((remaining <= tenth && power < kBlockCeiling) || rowBytes + kBlockOverhead > power / 2.0) {
      blocks.push_back(restRows);
      break;
    }
    const double blockBytes = std::min(power / 2.0 - kBlockOverhead, kBlockCeiling);
    int rows = static_cast<int>(std::floor(blockBytes / rowBytes));
    if (rows >= restRows) {  // the band's extra row in "total" can make a block cover the rest
      blocks.push_back(restRows);
      break;
    }
    blocks.push_back(rows);
    next += rows;
    remaining = (static_cast<double>(lastRow) + 1.0 - next) * rowBytes;
    if (remaining <= 0) break;
  }
  return blocks;
}

GridMatrix memory_handling::matrix(int firstRow, int lastRow, int /*firstColumn*/, int ncols, int rowCount) {
  const std::vector<int> blocks = GridBlockRows(log, firstRow, lastRow, ncols);
  auto* rows = static_cast<double**>(std::calloc(RowPointerCount(lastRow, rowCount), sizeof(double*)));
  if (!rows) FailPlain(log, "memory allocation error 1 in matrix()", 1);
  const std::size_t rowLength = static_cast<std::size_t>(ncols) + 1;
  int row = firstRow;
  for (const int count : blocks) {
    auto* block = static_cast<double*>(std::calloc(static_cast<std::size_t>(count) * rowLength, sizeof(double)));
    if (!block) FailPlain(log, "memory allocation error 2 in matrix()", 1);
    for (int k = 0; k < count; ++k) rows[row + k] = block + static_cast<std::size_t>(k) * rowLength;
    row += count;
  }
  return rows;
}

// The row bounds and ncols must be those given to matrix, else free gets a pointer into the middle
// of a block. Only the first row of a block is freed, as the others point into it.
void memory_handling::FreeMatrix(GridMatrix grid, int firstRow, int lastRow, int /*firstColumn*/, int ncols,
                                 int /*rowCount*/) {
  const std::vector<int> blocks = GridBlockRows(log, firstRow, lastRow, ncols);
  if (!grid) return;
  int row = firstRow;
  for (const int count : blocks) {
    std::free(grid[row]);
    grid[row] = nullptr;
    row += count;
  }
  std::free(grid);
}

StackMatrix memory_handling::Matrix3D(int firstRow, int lastRow, int firstColumn, int ncols, int levels,
                                      int rowCount) {
  auto* rows = static_cast<double***>(std::calloc(RowPointerCount(lastRow, rowCount), sizeof(double**)));
  if (!rows) FailPlain(log, "memory allocation error (1) in 3_d_matrix()", 1);
  const std::size_t depth = static_cast<std::size_t>(levels) + 1;
  for (int r = firstRow; r <= lastRow; ++r) {
    auto* columns = static_cast<double**>(std::calloc(static_cast<std::size_t>(ncols) + 1, sizeof(double*)));
    if (!columns) FailPlain(log, "memory allocation error (2) in 3_d_matrix()", 1);
    auto* data = static_cast<double*>(std::calloc((static_cast<std::size_t>(ncols) + 1) * depth, sizeof(double)));
    if (!data) {
      std::free(columns);
      FailPlain(log, "memory allocation error (3) in 3_d_matrix()", 1);
    }
    // Set whatever firstColumn is, because FreeMatrix3D frees the data through column 0.
    columns[0] = data;
    // With 3 levels depth is 4, so column 2 starts at data + 8.
    for (int c = std::max(firstColumn, 1); c <= ncols; ++c) columns[c] = data + static_cast<std::size_t>(c) * depth;
    rows[r] = columns;
  }
  return rows;
}

void memory_handling::FreeMatrix3D(StackMatrix stack, int firstRow, int lastRow) {
  if (!stack) return;
  for (int r = firstRow; r <= lastRow; ++r) {
    if (!stack[r]) continue;
    // The data goes first, as its address is read from the column array.
    std::free(stack[r][0]);
    std::free(stack[r]);
  }
  std::free(stack);
}

void* memory_handling::AllocOrFail(std::size_t bytes, int code) {
  // calloc may return null for 0 bytes, which would pass for a failure.
  void* p = std::calloc(bytes > 0 ? bytes : 1, 1);
  if (!p) AllocationError(code);
  return p;
}

void memory_handling::AllocationError(int code) {
  if (log) Fatal(*log, 81, "memory allocation error in ", moduleName, " (", code);
  throw 81;
}

}  // namespace kalmo

/*
 * Computes a smooth surface through the values of a mesh at the model cells, with cubic splines
 * first along the mesh columns and then across them. The constructor lays a regular fine grid over
 * the mesh, finds the window of fine nodes the cells need, marks those nodes and sizes the work
 * arrays. For new values PrepareSplines comes first, because EvaluateGrid takes the second
 * derivatives it produces, fills the marked nodes and blends them into the cells. These methods
 * share the work arrays, so one object must not be used by two threads at once.
 */
#include "meteo/t_splines.h"

#include <algorithm>
#include <cmath>

#include "framework/diagnostics_log.h"

namespace kalmo {

namespace {

// An end slope above this asks for a natural end, with second derivative 0; SplineRuns passes 1e30
// for both ends.
constexpr double kNaturalEnd = 9.9e29;
constexpr double kMissingMarker = SplineMesh::kMissing;
// Beyond this many fine rows, columns or window cells the surface is not worth allocating.
constexpr double kMaxFineCells = 2147483647.0;

}  // namespace

TSplines::TSplines(DiagnosticsLog* log, const SplineMesh& mesh, const StationSpacing& spacing,
                   const SplineGridSettings& grid)
    : meshX(mesh.X()),
      meshY(mesh.Y()),
      grid(grid),
      spacing(spacing),
      meshRows(mesh.Rows()),
      meshColumns(mesh.Columns()) {
  this->log = log;
  moduleName = "TSplines";
  const Index rows = meshRows, columns = meshColumns;
  if (rows < 1 || columns < 1) AllocationError(1);
  referenceX = meshX(static_cast<int>(rows), 1);
  referenceY = meshY(static_cast<int>(rows), 1);
  xMin = xMax = referenceX;
  yMin = yMax = referenceY;
  // Looks at the first and last column only, which relies on x rising along each mesh row.
  // Likewise y falls from row 1 to the last row, so the loop below needs just those two rows.
  for (int r = 1; r <= rows; ++r) {
    xMin = std::min(xMin, meshX(r, 1));
    xMax = std::max(xMax, meshX(r, static_cast<int>(columns)));
  }
  for (int c = 1; c <= columns; ++c) {
    yMin = std::min(yMin, meshY(static_cast<int>(rows), c));
    yMax = std::max(yMax, meshY(1, c));
  }
  fineSize = grid.cellsize / grid.refinement;
  // With the later cast this rounds to the nearest whole number of fine cells, halves going down:
  // a span of 2.6 cells gives 3 and so 4 nodes, a span of 2.5 gives 2 and so 3 nodes.
  const double rowSpan = (yMax - yMin) / fineSize + 0.49999;
  const double columnSpan = (xMax - xMin) / fineSize + 0.49999;
  // The negated comparisons also catch NaN. The test has to precede the casts below, as converting
  // a number too large for the integer type is undefined.
  if (!(fineSize > 0) || !(rowSpan >= 0 && rowSpan * (columns + 2.0) < kMaxFineCells) ||
      !(columnSpan >= 0 && columnSpan < kMaxFineCells)) {
    AllocationError(2);
  }
  fineRows = static_cast<Index>(rowSpan) + 1;
  fineColumns = static_cast<Index>(columnSpan) + 1;

  // Sets the window bounds, on which the array sizes and WindowIndex depend; MarkNodata can
  // therefore run only after the allocation.
  MeshExtent();
  if (windowFirstRow <= windowLastRow) {
    const double cells = (windowLastRow - windowFirstRow + 1.0) * (windowLastColumn - windowFirstColumn + 1.0);
    if (!(cells < kMaxFineCells)) AllocationError(3);
    windowValues.assign(static_cast<std::size_t>(cells), grid.gridNodata);
    mask.assign(static_cast<std::size_t>(cells), 0);
  }
  MarkNodata();

  const std::size_t fineCells = static_cast<std::size_t>(fineRows + 1) * static_cast<std::size_t>(columns + 1);
  columnValues.assign(fineCells, grid.gridNodata);
  columnX.assign(fineCells, 0.0);
  fineRowY.assign(static_cast<std::size_t>(fineRows) + 1, 0.0);
  // Room for indexes 1 to rows and one closing element at rows + 1: three mesh rows need five
  // elements, with 0 unused.
  columnAbscissa.assign(static_cast<std::size_t>(rows) + 2, grid.gridNodata);
  columnOrdinate = columnAbscissa;
  columnSecond = columnAbscissa;
  rowAbscissa.assign(static_cast<std::size_t>(columns) + 2, grid.gridNodata);
  rowOrdinate = rowAbscissa;
  rowSecond = rowAbscissa;
  // Serves both spline directions, hence the longer of the two.
  recurrence.assign(static_cast<std::size_t>(std::max(rows, columns)) + 2, 0.0);
}

// Turns the point in place about the lower left grid corner; the returned x repeats the changed
// argument.
double TSplines::RotatePoint(double& x, double& y, double angle) const {
  kalmo::RotatePoint(x, y, grid.xllcorner, grid.yllcorner, angle);
  return x;
}

bool TSplines::CellTakesPart(int row, int column) const {
  // The margin of 0.01 absorbs rounding in stored nodata values. NaN fails these comparisons and
  // leaves the cell out.
  const double validAbove = grid.gridNodata + 0.01;
  if (grid.zone && !(grid.zone[row][column] > validAbove)) return false;
  return grid.cellX[row][column] > validAbove && grid.cellY[row][column] > validAbove;
}

// Fine node (h, k) lies at x = smallest x + (k - 1) cs, y = smallest y + (fineRows - h) cs.
// A cell within a billionth of a fine cell of a node's row or column counts as on it, so an
// aligned grid takes node values unchanged; every node the cell needs must be in the grid.
bool TSplines::FineNodes(double x, double y, CellNodes& nodes) const {
  constexpr double kOnNode = 1e-9;
  const auto split = [](double position, double& whole, double& offset) {
    whole = std::floor(position);
    offset = position - whole;
    // Snaps to the node from either side: 2.9999999999 becomes whole 3 with offset 0 instead of
    // whole 2 with an offset just below 1.
    if (offset < kOnNode) {
      offset = 0;
    } else if (offset > 1 - kOnNode) {
      whole += 1;
      offset = 0;
    }
  };
  double up, right;
  split((y - yMin) / fineSize, up, nodes.up);
  split((x - xMin) / fineSize, right, nodes.right);
  // A cell between two nodes also needs the next node, so its limit is one lower. With 4 fine
  // rows, up may be 3 on a node but at most 2 between nodes.
  const double lastUp = static_cast<double>(fineRows) - (nodes.up > 0 ? 2 : 1);
  const double lastRight = static_cast<double>(fineColumns) - (nodes.right > 0 ? 2 : 1);
  if (!(up >= 0 && up <= lastUp && right >= 0 && right <= lastRight)) return false;
  // up counts from the bottom while fine rows count from the top: up 0 is row fineRows.
  nodes.row = fineRows - static_cast<Index>(up);
  nodes.column = static_cast<Index>(right) + 1;
  return true;
}

// Bilinear between the nodes with weight; grid nodata when one of them has no value.
double TSplines::BlendNodes(const CellNodes& n) const {
  const double none = grid.gridNodata;
  const double ll = windowValues[WindowIndex(n.row, n.column)];
  if (ll == none || (n.up == 0 && n.right == 0)) return ll;
  // A neighbour without weight is not read, since it may be unmarked or lie outside the window,
  // and would spoil a valid result.
  const double lr = n.right > 0 ? windowValues[WindowIndex(n.row, n.column + 1)] : 0.0;
  const double ul = n.up > 0 ? windowValues[WindowIndex(n.row - 1, n.column)] : 0.0;
  const double ur = n.up > 0 && n.right > 0 ? windowValues[WindowIndex(n.row - 1, n.column + 1)] : 0.0;
  if (lr == none || ul == none || ur == none) return none;
  // With ll 10, lr 20, ul 30, ur 40, right 0.25 and up 0.5, lower is 12.5, upper is 32.5 and the
  // blend is 22.5.
  const double lower = n.right > 0 ? (1 - n.right) * ll + n.right * lr : ll;
  if (n.up == 0) return lower;
  const double upper = n.right > 0 ? (1 - n.right) * ul + n.right * ur : ul;
  return (1 - n.up) * lower + n.up * upper;
}

// Row by row from the window's first node: if the window starts at row 3 and spans columns 5 to 8,
// node (4, 6) has index 1 * 4 + 1 = 5.
std::size_t TSplines::WindowIndex(Index fineRow, Index fineColumn) const {
  return static_cast<std::size_t>(fineRow - windowFirstRow) *
             static_cast<std::size_t>(windowLastColumn - windowFirstColumn + 1) +
         static_cast<std::size_t>(fineColumn - windowFirstColumn);
}

void TSplines::MeshExtent() {
  // The bounds start reversed and close in on the nodes found. In a fine grid of one node they
  // look valid from the start, so the flag any has to tell whether a cell was found.
  Index firstRow = fineRows, lastRow = 1, firstColumn = fineColumns, lastColumn = 1;
  bool any = false;
  for (int r = grid.firstRow; r <= grid.lastRow; ++r) {
    for (int c = 1; c <= grid.ncols; ++c) {
      CellNodes n;
      if (!CellTakesPart(r, c) || !FineNodes(grid.cellX[r][c], grid.cellY[r][c], n)) continue;
      any = true;
      firstRow = std::min(firstRow, n.TopRow());
      lastRow = std::max(lastRow, n.row);
      firstColumn = std::min(firstColumn, n.column);
      lastColumn = std::max(lastColumn, n.RightColumn());
    }
  }
  if (!any) return;  // the window stays empty
  // Widens the window by one node per side where the fine grid allows. MarkNodata marks just the
  // nodes that cells use, so an unused margin node keeps grid nodata.
  if (firstColumn > 1) --firstColumn;
  if (lastColumn < fineColumns) ++lastColumn;
  if (firstRow > 1) --firstRow;
  if (lastRow < fineRows) ++lastRow;
  windowFirstRow = firstRow;
  windowLastRow = lastRow;
  windowFirstColumn = firstColumn;
  windowLastColumn = lastColumn;
}

void TSplines::MarkNodata() {
  if (windowFirstRow > windowLastRow) return;
  for (int r = grid.firstRow; r <= grid.lastRow; ++r) {
    for (int c = 1; c <= grid.ncols; ++c) {
      CellNodes n;
      // Same tests as in MeshExtent, which keeps every index computed below inside the window.
      if (!CellTakesPart(r, c) || !FineNodes(grid.cellX[r][c], grid.cellY[r][c], n)) continue;
      for (Index h = n.TopRow(); h <= n.row; ++h) {
        for (Index k = n.column; k <= n.RightColumn(); ++k) mask[WindowIndex(h, k)] = 1;
      }
    }
  }
}

void TSplines::EqualAbscissas(double x1, Index i1, double x2, Index i2) {
  if (log) {
    Fatal(*log, 82, "The two input coordinates ", x1, " (index ", static_cast<long long>(i1), ") \n", "and ", x2,
          " (index ", static_cast<long long>(i2), ") for the 1-D-Splineevaluation are the same!\n");
  }
  throw 82;
}

// Solves the tridiagonal system for the second derivatives of points first to last. The forward
// sweep leaves its factors in y2 and the right-hand sides in u, and the backward sweep turns them
// into results. For x 0, 1, 2 and y 0, 1, 0 with natural ends the result is 0, -3, 0.
void TSplines::SecondDerivatives(const double* x, const double* y, Index first, Index last, double* y2,
                                 double startSlope, double endSlope) {
  if (last < first) return;
  // A lone point has no curvature, and the formulas below would read neighbours outside the run.
  if (last == first) {
    y2[first] = 0.0;
    return;
  }
  // Checked for the whole run before anything is written, as the sweeps divide by these
  // differences.
  for (Index k = first; k < last; ++k) {
    if (x[k + 1] == x[k]) EqualAbscissas(x[k], k, x[k + 1], k + 1);
  }
  if (recurrence.size() < static_cast<std::size_t>(last) + 1) recurrence.resize(static_cast<std::size_t>(last) + 1);
  // Taken after the possible resize, which may move the storage.
  double* u = recurrence.data();
  if (startSlope > kNaturalEnd) {
    y2[first] = u[first] = 0.0;
  } else {
    const double h = x[first + 1] - x[first];
    y2[first] = -0.5;
    u[first] = (3.0 / h) * ((y[first + 1] - y[first]) / h - startSlope);
  }
  for (Index k = first + 1; k < last; ++k) {
    const double sig = (x[k] - x[k - 1]) / (x[k + 1] - x[k - 1]);
    const double p = sig * y2[k - 1] + 2.0;
    y2[k] = (sig - 1.0) / p;
    const double slopeChange = (y[k + 1] - y[k]) / (x[k + 1] - x[k]) - (y[k] - y[k - 1]) / (x[k] - x[k - 1]);
    u[k] = (6.0 * slopeChange / (x[k + 1] - x[k - 1]) - sig * u[k - 1]) / p;
  }
  double qn = 0.0, un = 0.0;
  if (!(endSlope > kNaturalEnd)) {
    const double h = x[last] - x[last - 1];
    qn = 0.5;
    un = (3.0 / h) * (endSlope - (y[last] - y[last - 1]) / h);
  }
  y2[last] = (un - qn * u[last - 1]) / (qn * y2[last - 1] + 1.0);
  // On the right-hand side y2[k] is still the factor of the forward sweep, so the order must run
  // from the end to the start.
  for (Index k = last - 1; k >= first; --k) y2[k] = y2[k] * y2[k + 1] + u[k];
}

// Expects x[1..n] rising and an extra element at n + 1. klo and khi stay with the caller as the
// starting point of the next search, so neighbouring positions are found in few steps; the search
// can move either way. Below the first knot klo becomes 0.
double TSplines::EvaluateSpline(const double* x, const double* y, Index& klo, Index& khi, const double* y2, double s,
                                double missingThreshold, double missingResult, Index n) {
  while (klo > 0 && x[klo] > s) --klo;
  while (klo < n && x[klo + 1] <= s) ++klo;
  khi = klo + 1;
  while (khi <= n && s > x[khi]) ++khi;
  // The last knot itself belongs to the spline; only positions beyond it are outside.
  if (klo == n && n >= 2 && s == x[n]) {
    klo = n - 1;
    khi = n;
  }
  // khi may be n + 1, the closing element that EvaluateGrid sets to grid nodata, so the reads
  // below stay within the arrays.
  if (klo < 1 || khi < 2 || klo > n || khi > n + 1) return missingResult;
  const double missingBelow = missingThreshold + 0.01;
  if (y[klo] < missingBelow || y[khi] < missingBelow || y2[klo] < missingBelow || y2[khi] < missingBelow)
    return missingResult;
  const double h = x[khi] - x[klo];
  if (h == 0.0) EqualAbscissas(x[klo], klo, x[khi], khi);
  // a and b are the weights of the two knots and add up to 1; at a knot the cubic terms vanish and
  // its own value results. With y 0 and 1, y2 0 and -3, h 1 and s in the middle, the result is 0.5
  // + 0.1875 = 0.6875.
  const double a = (x[khi] - s) / h;
  const double b = (s - x[klo]) / h;
  return a * y[klo] + b * y[khi] + ((a * a * a - a) * y2[klo] + (b * b * b - b) * y2[khi]) * (h * h) / 6.0;
}

// Splines through each run of consecutive valid points of x[1..count]; the second
// derivative of every point outside the runs is grid nodata.
void TSplines::SplineRuns(const double* x, const double* y, Index count, double* y2) {
  const double missingBelow = kMissingMarker + 0.01;
  Index k = 1;
  while (k <= count) {
    // The negation counts NaN as missing. If point 3 of 4 is missing, the runs are 1 to 2 and 4
    // alone, so no spline bridges the gap.
    if (!(y[k] > missingBelow)) {
      y2[k++] = grid.gridNodata;
      continue;
    }
    const Index first = k;
    while (k + 1 <= count && y[k + 1] > missingBelow) ++k;
    SecondDerivatives(x, y, first, k, y2, 1e30, 1e30);
    ++k;
  }
}

// Goes down each column from row 1, whereas EvaluateGrid goes up. That is allowed because a second
// derivative does not depend on the direction in which the points are passed.
void TSplines::PrepareSplines(const SplineMesh::Matrix& values, SplineMesh::Matrix& secondDerivatives) {
  double* x = columnAbscissa.data();
  double* v = columnOrdinate.data();
  double* d = columnSecond.data();
  for (int c = 1; c <= meshColumns; ++c) {
    for (int r = 1; r <= meshRows; ++r) {
      x[r] = meshY(r, c);
      v[r] = values(r, c);
    }
    SplineRuns(x, v, meshRows, d);
    for (int r = 1; r <= meshRows; ++r) secondDerivatives(r, c) = d[r];
  }
}

void TSplines::EvaluateGrid(const SplineMesh::Matrix& values, const SplineMesh::Matrix& secondDerivatives,
                            GridMatrix output) {
  const Index rows = meshRows, columns = meshColumns;
  const std::size_t stride = static_cast<std::size_t>(columns) + 1;
  const auto at = [stride](Index h, Index c) { return static_cast<std::size_t>(h) * stride + c; };

  // Along the mesh columns, bottom up, on every fine row.
  double* x = columnAbscissa.data();
  double* v = columnOrdinate.data();
  double* d = columnSecond.data();
  for (int c = 1; c <= columns; ++c) {
    for (Index i = 1; i <= rows; ++i) {
      // Reverses the column, since the search in EvaluateSpline needs rising abscissas: of 4 rows,
      // the last comes first.
      const int r = static_cast<int>(rows + 1 - i);
      x[i] = meshY(r, c);
      v[i] = values(r, c);
      d[i] = secondDerivatives(r, c);
    }
    x[rows + 1] = v[rows + 1] = d[rows + 1] = grid.gridNodata;
    // Restarted for each column, then carried from one fine row to the next.
    Index klo = 1, khi = 2;
    // Lower mesh row of the segment around yh. As yh falls from one fine row to the next, l just
    // moves on and need not be searched anew.
    Index l = 2;
    for (Index h = 1; h <= fineRows; ++h) {
      const double yh = yMin + static_cast<double>(fineRows - h) * fineSize;
      fineRowY[h] = yh;
      while (l < rows && yh < meshY(static_cast<int>(l), c)) ++l;
      double xh;
      if (rows < 2) {
        xh = meshX(1, c);
      } else {
        const double y0 = meshY(static_cast<int>(l - 1), c), y1 = meshY(static_cast<int>(l), c);
        const double x0 = meshX(static_cast<int>(l - 1), c), x1 = meshX(static_cast<int>(l), c);
        // Mesh columns may lean, so x is interpolated along the segment: from (100, 50) to (110,
        // 40), height 45 gives 105. Equal heights take the lower row's x instead of dividing by
        // zero.
        xh = y1 == y0 ? x1 : x0 + (yh - y0) * (x1 - x0) / (y1 - y0);
      }
      columnX[at(h, c)] = xh;
      columnValues[at(h, c)] = EvaluateSpline(x, v, klo, khi, d, yh, kMissingMarker, grid.gridNodata, rows);
    }
  }

  // Across the columns, on the fine rows of the window, at the fine cells that hold model cells.
  if (windowFirstRow <= windowLastRow) {
    double* rx = rowAbscissa.data();
    double* rv = rowOrdinate.data();
    double* rd = rowSecond.data();
    for (Index h = windowFirstRow; h <= windowLastRow; ++h) {
      for (Index c = 1; c <= columns; ++c) {
        // The knots across are the places where the mesh columns cross this height, so their
        // spacing can change from one fine row to the next.
        rx[c] = columnX[at(h, c)];
        rv[c] = columnValues[at(h, c)];
      }
      rx[columns + 1] = rv[columns + 1] = rd[columns + 1] = grid.gridNodata;
      SplineRuns(rx, rv, columns, rd);
      Index klo = 1, khi = 2;
      for (Index k = windowFirstColumn; k <= windowLastColumn; ++k) {
        const std::size_t w = WindowIndex(h, k);
        // Unmarked nodes keep the grid nodata from the constructor, while marked ones are
        // overwritten in every call, so no value of an earlier call remains.
        if (!mask[w]) continue;
        const double s = xMin + static_cast<double>(k - 1) * fineSize;
        windowValues[w] = EvaluateSpline(rx, rv, klo, khi, rd, s, kMissingMarker, grid.gridNodata, columns);
      }
    }
  }
  FillOutputGrid(output);
}

void TSplines::FillOutputGrid(GridMatrix output) {
  for (int r = grid.firstRow; r <= grid.lastRow; ++r) {
    for (int c = 1; c <= grid.ncols; ++c) {
      CellNodes n;
      double value = grid.gridNodata;
      // The same tests as in MarkNodata, so a cell that passes finds its nodes evaluated. Other
      // cells get grid nodata.
      if (windowFirstRow <= windowLastRow && CellTakesPart(r, c) && FineNodes(grid.cellX[r][c], grid.cellY[r][c], n)) {
        value = BlendNodes(n);
      }
      output[r][c] = value;
    }
  }
}

}  // namespace kalmo

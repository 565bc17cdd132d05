#pragma once
// Spline surface through a station mesh: natural cubic splines along the mesh columns,
// evaluated on the rows of a fine grid, then splines across the columns along each fine
// row, evaluated at the fine nodes around model cells; a cell between nodes takes the
// bilinear blend of its four nodes, a cell on a node that node's value. Built once at set-up; each step
// runs PrepareSplines and EvaluateGrid on the main thread, and the per-cell loop then
// only reads the output grid. All work arrays are allocated by the constructor.

#include <cstdint>
#include <vector>

#include "framework/memory_handling.h"
#include "meteo/anisotropy.h"
#include "meteo/spline_mesh.h"

namespace kalmo {

// The model grid as the surface sees it; the grids hold the rows firstRow..lastRow and are
// referenced, not copied, so they must live as long as the TSplines object.
struct SplineGridSettings {
  GridMatrix cellX = nullptr;  // the cell coordinates of the interpolation (rotated when the mesh is)
  GridMatrix cellY = nullptr;
  GridMatrix zone = nullptr;  // optional: only cells with a zone value above nodata + 0.01
  int firstRow = 1, lastRow = 0;
  int nrows = 0, ncols = 0;
  double xllcorner = 0, yllcorner = 0, cellsize = 1, gridNodata = -9999;
  double angle = 0;         // anisotropy slope (radians), for RotatePoint
  double refinement = 1.0;  // fine cell size = cellsize / refinement
};

class TSplines : public memory_handling {
 public:
  using Index = std::int64_t;

  TSplines(DiagnosticsLog* log, const SplineMesh& mesh, const StationSpacing& spacing, const SplineGridSettings& grid);
  ~TSplines() override = default;
  TSplines(const TSplines&) = delete;
  TSplines& operator=(const TSplines&) = delete;

  // Rotates (x, y) in place about the grid origin by minus `angle`; returns the new x.
  double RotatePoint(double& x, double& y, double angle) const;

  // Second derivatives y2[first..last] of the natural cubic spline through (x[k], y[k]);
  // a slope of 9.9e29 or less clamps that end instead. Abscissas may run either way; two
  // equal neighbouring abscissas end the run with code 82.
  void SecondDerivatives(const double* x, const double* y, Index first, Index last, double* y2, double startSlope,
                         double endSlope);

  // Value at s of the spline through x[1..n] (increasing; x[n + 1] is a sentinel point),
  // searching from the kept bracket klo, khi. Positions outside x[1]..x[n], and brackets
  // touching a value or second derivative below missingThreshold + 0.01, give missingResult.
  double EvaluateSpline(const double* x, const double* y, Index& klo, Index& khi, const double* y2, double s,
                        double missingThreshold, double missingResult, Index n);

  // Column splines through the runs of valid mesh values; rows outside every run get grid nodata.
  void PrepareSplines(const SplineMesh::Matrix& values, SplineMesh::Matrix& secondDerivatives);

  // Surface at every model cell of the band: output[row][column], grid nodata where the
  // surface has no value (outside the mesh, or next to a missing station).
  void EvaluateGrid(const SplineMesh::Matrix& values, const SplineMesh::Matrix& secondDerivatives, GridMatrix output);

  // Size of the fine grid and the window of fine nodes around model cells (empty: first > last).
  Index FineRows() const { return fineRows; }
  Index FineColumns() const { return fineColumns; }
  Index WindowFirstRow() const { return windowFirstRow; }
  Index WindowLastRow() const { return windowLastRow; }
  Index WindowFirstColumn() const { return windowFirstColumn; }
  Index WindowLastColumn() const { return windowLastColumn; }
  double SmallestX() const { return xMin; }
  double SmallestY() const { return yMin; }
  double LargestX() const { return xMax; }
  double LargestY() const { return yMax; }

 private:
  // The fine nodes around a cell position: the lower-left node (fine row and column) and the
  // cell's offsets from it in fine cells, 0 when the cell lies on the node's row or column.
  struct CellNodes {
    Index row = 0, column = 0;
    double up = 0, right = 0;
    Index TopRow() const { return up > 0 ? row - 1 : row; }
    Index RightColumn() const { return right > 0 ? column + 1 : column; }
  };
  void MeshExtent();
  void MarkNodata();
  void FillOutputGrid(GridMatrix output);
  bool CellTakesPart(int row, int column) const;
  bool FineNodes(double x, double y, CellNodes& nodes) const;
  double BlendNodes(const CellNodes& nodes) const;
  std::size_t WindowIndex(Index fineRow, Index fineColumn) const;
  void SplineRuns(const double* x, const double* y, Index count, double* y2);
  [[noreturn]] void EqualAbscissas(double x1, Index i1, double x2, Index i2);

  SplineMesh::Matrix meshX;
  SplineMesh::Matrix meshY;
  SplineGridSettings grid;
  StationSpacing spacing;
  Index meshRows = 0, meshColumns = 0;
  double referenceX = 0, referenceY = 0;
  double xMin = 0, xMax = 0, yMin = 0, yMax = 0;
  double fineSize = 1;
  Index fineRows = 0, fineColumns = 0;
  Index windowFirstRow = 0, windowLastRow = -1, windowFirstColumn = 0, windowLastColumn = -1;

  std::vector<double> columnValues;  // [fine row h][mesh column c], h = 1..fineRows
  std::vector<double> columnX;
  std::vector<double> fineRowY;      // [h]
  std::vector<double> windowValues;  // [window row][window column]
  std::vector<std::uint16_t> mask;
  std::vector<double> columnAbscissa, columnOrdinate, columnSecond;  // 0..R+1
  std::vector<double> rowAbscissa, rowOrdinate, rowSecond;           // 0..K+1
  std::vector<double> recurrence;                                    // u of the tridiagonal sweep
};

}  // namespace kalmo

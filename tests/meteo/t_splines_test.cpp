#include "meteo/t_splines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

#include "framework/diagnostics_log.h"
#include "meteo/spline_mesh.h"
#include "support/test_files.h"
#include "support/thrown_code.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

constexpr double kNodata = -9999;

// A band of grid rows first..last (columns 1..ncols) as a GridMatrix.
class Band {
 public:
  Band(int first, int last, int ncols, double fill = 0)
      : rows(static_cast<std::size_t>(last) + 1), pointers(static_cast<std::size_t>(last) + 1, nullptr) {
    for (int r = first; r <= last; ++r) {
      rows[r].assign(static_cast<std::size_t>(ncols) + 1, fill);
      pointers[r] = rows[r].data();
    }
  }
  GridMatrix Ptr() { return pointers.data(); }
  double& operator()(int r, int c) { return rows[r][c]; }

 private:
  std::vector<std::vector<double>> rows;
  std::vector<double*> pointers;
};

// Cell centres of an n x n grid with 100 m cells whose centres lie on multiples of 100 m.
struct ModelGrid {
  int n;
  int first, last;
  Band x, y;
  ModelGrid(int n, int first, int last) : n(n), first(first), last(last), x(first, last, n), y(first, last, n) {
    for (int r = first; r <= last; ++r) {
      for (int c = 1; c <= n; ++c) {
        x(r, c) = (c - 1) * 100.0;
        y(r, c) = (n - r) * 100.0;
      }
    }
  }
  SplineGridSettings Settings() {
    SplineGridSettings s;
    s.cellX = x.Ptr();
    s.cellY = y.Ptr();
    s.firstRow = first;
    s.lastRow = last;
    s.nrows = n;
    s.ncols = n;
    s.xllcorner = -50;
    s.yllcorner = -50;
    s.cellsize = 100;
    s.gridNodata = kNodata;
    return s;
  }
};

struct Stations {
  std::vector<double> x{0}, y{0}, v{0};
  void Add(double sx, double sy, double sv = 0) {
    x.push_back(sx);
    y.push_back(sy);
    v.push_back(sv);
  }
  int Count() const { return static_cast<int>(x.size()) - 1; }
  StationSpacing Spacing() const { return AverageStationDistance(nullptr, x.data(), y.data(), Count()); }
};

// Stations on a grid of columns x rows at x0 + i dx, y0 + j dy, numbered row by row from the bottom.
Stations Lattice(int columns, int rows, double x0, double y0, double dx, double dy) {
  Stations s;
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < columns; ++i) s.Add(x0 + i * dx, y0 + j * dy);
  }
  return s;
}

double Linear(double x, double y) { return 3 + 0.002 * x - 0.001 * y; }

TEST(TSplines, NaturalSplineByHand) {
  ModelGrid g(3, 1, 3);
  Stations s = Lattice(2, 2, 0, 0, 100, 100);
  SplineMesh mesh = SplineMesh::Build(nullptr, s.x.data(), s.y.data(), 4, s.Spacing());
  TSplines spline(nullptr, mesh, s.Spacing(), g.Settings());
  // Through (0, 0), (1, 1), (2, 0): y2 = (0, -3, 0); either direction of the abscissas.
  const double up[] = {0, 0, 1, 2, -9999}, down[] = {0, 2, 1, 0, -9999}, y[] = {0, 0, 1, 0, -9999};
  double y2[5];
  spline.SecondDerivatives(up, y, 1, 3, y2, 1e30, 1e30);
  EXPECT_NEAR(y2[1], 0, 1e-15);
  EXPECT_NEAR(y2[2], -3, 1e-15);
  EXPECT_NEAR(y2[3], 0, 1e-15);
  spline.SecondDerivatives(down, y, 1, 3, y2, 1e30, 1e30);
  EXPECT_NEAR(y2[2], -3, 1e-15);
  spline.SecondDerivatives(up, y, 1, 3, y2, 1e30, 1e30);
  y2[4] = -9999;
  const struct {
    double s, expected;
  } cases[] = {
      {0, 0},          {0.5, 0.5 + 0.375 * 3 / 6},
      {1, 1},          {1.5, 0.6875},
      {2, 0},                           // the last knot belongs to the spline
      {-0.1, kNodata}, {2.1, kNodata},  // no extrapolation
  };
  TSplines::Index klo = 1, khi = 2;
  for (const auto& c : cases) {
    EXPECT_NEAR(spline.EvaluateSpline(up, y, klo, khi, y2, c.s, -9999, kNodata, 3), c.expected, 1e-14) << c.s;
  }
  // A bracket that touches a missing value gives the missing result.
  const double holed[] = {0, 0, -9999, 0, -9999};
  klo = 1;
  EXPECT_EQ(spline.EvaluateSpline(up, holed, klo, khi, y2, 0.5, -9999, kNodata, 3), kNodata);
}

TEST(TSplines, EqualAbscissasEndTheRunWithCode82) {
  test::ScratchDir dir("splines_82");
  std::ostringstream console;
  DiagnosticsLog log(dir.File("s.xml"), 4);
  log.SetConsole(&console);
  ModelGrid g(3, 1, 3);
  Stations s = Lattice(2, 2, 0, 0, 100, 100);
  SplineMesh mesh = SplineMesh::Build(&log, s.x.data(), s.y.data(), 4, s.Spacing());
  TSplines spline(&log, mesh, s.Spacing(), g.Settings());
  const double x[] = {0, 0, 1, 1, -9999}, y[] = {0, 1, 2, 3, -9999};
  double y2[5] = {0, 0, 0, 0, 0};
  EXPECT_EQ(test::ThrownCode([&] { spline.SecondDerivatives(x, y, 1, 3, y2, 1e30, 1e30); }), 82);
  EXPECT_NE(console.str().find("The two input coordinates 1 (index 2) \nand 1 (index 3) for the 1-D-Splineevaluation "
                               "are the same!"),
            std::string::npos)
      << console.str();
  TSplines::Index klo = 1, khi = 2;
  EXPECT_EQ(test::ThrownCode([&] { spline.EvaluateSpline(x, y, klo, khi, y2, 1.0, -9999, kNodata, 3); }), 82);
}

TEST(TSplines, MeshOfThreeByThreeStations) {
  Stations s = Lattice(3, 3, 500, 500, 1000, 1000);  // 1 2 3 bottom row, 7 8 9 top row
  const SplineMesh mesh = SplineMesh::Build(nullptr, s.x.data(), s.y.data(), 9, s.Spacing());
  ASSERT_EQ(mesh.Rows(), 3);
  ASSERT_EQ(mesh.Columns(), 3);
  // Columns from the smallest x, each from the top down.
  const int expected[3][3] = {{7, 8, 9}, {4, 5, 6}, {1, 2, 3}};
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 3; ++c) EXPECT_EQ(mesh.StationIndex(r, c), expected[r - 1][c - 1]) << r << "," << c;
  }
  EXPECT_EQ(mesh.X()(1, 3), 2500);
  EXPECT_EQ(mesh.Y()(1, 3), 2500);
}

TEST(TSplines, UnequalColumnsEndTheRunWithCode70) {
  test::ScratchDir dir("splines_70");
  const char* message =
      "Error converting the station coordinates into a grid:\nThe actual version of Kalmo-ZUX accepts only station "
      "meshs\nwith an equal number of more or less equally spaced stations\nin each column, whereas the total number "
      "of both, rows \nand columns, are each virtually unlimited\n";
  // A tenth station alone in a fourth column.
  Stations tenth = Lattice(3, 3, 500, 500, 1000, 1000);
  tenth.Add(3500, 1500);
  // A station 0.3 V off its place is not found by the column walk and starts a column of its own.
  Stations off = Lattice(3, 3, 500, 500, 1000, 1000);
  off.y[5] += 300;
  const StationSpacing offSpacing{1000, 1000, 0.25};  // the spacing of the intended mesh
  for (auto* s : {&tenth, &off}) {
    std::ostringstream console;
    DiagnosticsLog log(dir.File("m.xml"), 4);
    log.SetConsole(&console);
    const StationSpacing spacing = s == &off ? offSpacing : s->Spacing();
    EXPECT_EQ(test::ThrownCode([&] { SplineMesh::Build(&log, s->x.data(), s->y.data(), s->Count(), spacing); }), 70);
    EXPECT_NE(console.str().find(message), std::string::npos) << console.str();
  }
}

// Surface on a 31 x 31 grid of 100 m cells (centres 0 .. 3000 m) from a mesh of stations.
std::vector<double> Surface(Stations& s, double (*field)(double, double), int first = 1, int last = 31,
                            const StationSpacing* spacing = nullptr) {
  for (int i = 1; i <= s.Count(); ++i) s.v[i] = field(s.x[i], s.y[i]);
  const StationSpacing sp = spacing ? *spacing : s.Spacing();
  SplineMesh mesh = SplineMesh::Build(nullptr, s.x.data(), s.y.data(), s.Count(), sp);
  ModelGrid g(31, first, last);
  TSplines spline(nullptr, mesh, sp, g.Settings());
  mesh.FillValues(s.v.data(), 9999);
  spline.PrepareSplines(mesh.values, mesh.secondDerivatives);
  Band out(first, last, 31, 12345);
  spline.EvaluateGrid(mesh.values, mesh.secondDerivatives, out.Ptr());
  std::vector<double> result;
  for (int r = first; r <= last; ++r) {
    for (int c = 1; c <= 31; ++c) result.push_back(out(r, c));
  }
  return result;
}

TEST(TSplines, LinearFieldIsReproducedInsideTheMeshAndNodataOutside) {
  Stations s = Lattice(3, 3, 500, 500, 1000, 1000);
  const std::vector<double> out = Surface(s, Linear);
  int inside = 0;
  for (int r = 1; r <= 31; ++r) {
    for (int c = 1; c <= 31; ++c) {
      const double x = (c - 1) * 100.0, y = (31 - r) * 100.0;
      const double v = out[(r - 1) * 31 + (c - 1)];
      if (x >= 500 && x <= 2500 && y >= 500 && y <= 2500) {
        EXPECT_NEAR(v, Linear(x, y), 1e-9) << x << "," << y;
        ++inside;
      } else {
        EXPECT_EQ(v, kNodata) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(inside, 21 * 21);
}

double Bumpy(double x, double y) { return std::sin(x / 700.0) * 5 + std::cos(y / 400.0) * 3 + x * y * 1e-6; }

TEST(TSplines, CellsBetweenFineNodesAreInterpolated) {
  // The mesh starts 20 m east and 30 m north of a cell centre, so no cell lies on a fine
  // node: each cell blends its four nodes, and a linear field comes back exactly (the
  // nearest node alone would be up to 0.04 + 0.03 off).
  Stations s = Lattice(3, 3, 520, 530, 1000, 1000);
  const std::vector<double> out = Surface(s, Linear);
  int inside = 0;
  for (int r = 1; r <= 31; ++r) {
    for (int c = 1; c <= 31; ++c) {
      const double x = (c - 1) * 100.0, y = (31 - r) * 100.0;
      const double v = out[(r - 1) * 31 + (c - 1)];
      if (x >= 520 && x <= 2520 && y >= 530 && y <= 2530) {
        EXPECT_NEAR(v, Linear(x, y), 1e-9) << x << "," << y;
        ++inside;
      } else {
        EXPECT_EQ(v, kNodata) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(inside, 20 * 20);
}

TEST(TSplines, CellsAtStationsTakeTheStationValues) {
  Stations s = Lattice(3, 4, 500, 500, 1000, 700);  // rows at 500, 1200, 1900, 2600 m
  const std::vector<double> out = Surface(s, Bumpy);
  for (int i = 1; i <= s.Count(); ++i) {
    const int c = static_cast<int>(s.x[i] / 100) + 1, r = 31 - static_cast<int>(s.y[i] / 100);
    EXPECT_NEAR(out[(r - 1) * 31 + (c - 1)], s.v[i], 1e-9) << "station " << i;
  }
}

TEST(TSplines, ResultDoesNotDependOnTheRowBand) {
  Stations s = Lattice(3, 4, 500, 500, 1000, 700);
  const std::vector<double> whole = Surface(s, Bumpy);
  std::vector<double> pieces;
  for (const auto& [first, last] : {std::pair{1, 9}, std::pair{10, 10}, std::pair{11, 31}}) {
    const std::vector<double> part = Surface(s, Bumpy, first, last);
    pieces.insert(pieces.end(), part.begin(), part.end());
  }
  ASSERT_EQ(pieces.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(pieces[i], whole[i]) << i;
}

TEST(TSplines, MissingStationSplitsItsColumn) {
  // Four rows at 500, 1200, 1900, 2600 m; the station of column 2 at 1900 m has no value.
  Stations s = Lattice(3, 4, 500, 500, 1000, 700);
  const int missing = 2 * 3 + 2;
  ASSERT_EQ(s.x[missing], 1500);
  ASSERT_EQ(s.y[missing], 1900);
  for (int i = 1; i <= s.Count(); ++i) s.v[i] = Linear(s.x[i], s.y[i]);
  s.v[missing] = -10000;
  const StationSpacing sp = s.Spacing();
  SplineMesh mesh = SplineMesh::Build(nullptr, s.x.data(), s.y.data(), s.Count(), sp);
  ModelGrid g(31, 1, 31);
  TSplines spline(nullptr, mesh, sp, g.Settings());
  mesh.FillValues(s.v.data(), 9999);
  spline.PrepareSplines(mesh.values, mesh.secondDerivatives);
  Band out(1, 31, 31);
  spline.EvaluateGrid(mesh.values, mesh.secondDerivatives, out.Ptr());
  const auto at = [&](double x, double y) {
    return out(31 - static_cast<int>(y / 100), static_cast<int>(x / 100) + 1);
  };
  // Below the missing station the lower run of the column still carries the surface.
  EXPECT_NEAR(at(1000, 800), Linear(1000, 800), 1e-9);
  EXPECT_NEAR(at(2000, 500), Linear(2000, 500), 1e-9);
  // Brackets that touch it give nodata, which the per-cell loop replaces by inverse distance.
  EXPECT_EQ(at(1000, 1500), kNodata);
  EXPECT_EQ(at(1500, 2300), kNodata);
  EXPECT_EQ(at(2200, 2600), kNodata);
}

TEST(TSplines, CrossingColumnsEndTheRunWithCode82) {
  // Column 1 runs from x = 100 at the top to -100 at the bottom, column 2 from -50 to 50:
  // at the fine row y = 500 both lie at x = 0, two equal abscissas for the spline across.
  Stations s;
  s.Add(100, 1000);  // the numbers steer the rectangle searches, which take the lowest
  s.Add(50, 0);
  s.Add(-100, 0);
  s.Add(-50, 1000);
  s.Add(2000, 1000);
  s.Add(2000, 0);
  const StationSpacing sp = s.Spacing();
  const SplineMesh probe = SplineMesh::Build(nullptr, s.x.data(), s.y.data(), 6, sp);
  ASSERT_EQ(probe.Columns(), 3);
  ASSERT_EQ(probe.StationIndex(1, 1), 1);
  ASSERT_EQ(probe.StationIndex(2, 1), 3);
  ASSERT_EQ(probe.StationIndex(1, 2), 4);
  ASSERT_EQ(probe.StationIndex(2, 2), 2);
  EXPECT_EQ(test::ThrownCode([&] {
              Stations copy = s;
              Surface(copy, Linear, 1, 31, &sp);
            }),
            82);
}

TEST(TSplines, TiltedMeshWorksInTheRotatedFrame) {
  // A 3 x 3 mesh turned by 20 degrees; the set-up finds its direction, and in the rotated
  // frame its columns are upright. With a fine grid of 10 m a linear field comes back to
  // within the rounding of each cell to its fine node.
  const double turn = 20 * kDegreesToRadians;
  Stations s;
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 3; ++i) {
      const double x = 1000 + i * 1000 * std::cos(turn) - j * 1000 * std::sin(turn);
      const double y = 300 + i * 1000 * std::sin(turn) + j * 1000 * std::cos(turn);
      s.Add(x, y, Linear(x, y));
    }
  }
  const MeshOrientation o = NearestNeighbourDistances(s.x.data(), s.y.data(), 9);
  ASSERT_NEAR(o.slopeDegrees, 20, 1e-9);
  ASSERT_EQ(o.ratio, 0.995);
  const double slope = o.slopeDegrees * kDegreesToRadians;
  Stations r = s;
  RotateStations(s.x.data(), s.y.data(), 9, -50, -50, slope, r.x.data(), r.y.data());
  const StationSpacing sp = r.Spacing();
  SplineMesh mesh = SplineMesh::Build(nullptr, r.x.data(), r.y.data(), 9, sp);
  ASSERT_EQ(mesh.Rows(), 3);
  ASSERT_EQ(mesh.Columns(), 3);

  const int n = 41;
  ModelGrid g(n, 1, n);
  Band xr(1, n, n), yr(1, n, n);
  for (int row = 1; row <= n; ++row) {
    for (int col = 1; col <= n; ++col) {
      xr(row, col) = g.x(row, col);
      yr(row, col) = g.y(row, col);
      RotatePoint(xr(row, col), yr(row, col), -50, -50, slope);
    }
  }
  SplineGridSettings settings = g.Settings();
  settings.cellX = xr.Ptr();
  settings.cellY = yr.Ptr();
  settings.angle = slope;
  settings.refinement = 10;
  TSplines spline(nullptr, mesh, sp, settings);
  mesh.FillValues(r.v.data(), 9999);
  spline.PrepareSplines(mesh.values, mesh.secondDerivatives);
  Band out(1, n, n);
  spline.EvaluateGrid(mesh.values, mesh.secondDerivatives, out.Ptr());
  int inside = 0;
  for (int row = 1; row <= n; ++row) {
    for (int col = 1; col <= n; ++col) {
      const double x = xr(row, col), y = yr(row, col);
      const double margin = 10;
      if (x > spline.SmallestX() + margin && x < spline.LargestX() - margin && y > spline.SmallestY() + margin &&
          y < spline.LargestY() - margin) {
        EXPECT_NEAR(out(row, col), Linear(g.x(row, col), g.y(row, col)), 0.02) << row << "," << col;
        ++inside;
      } else if (x < spline.SmallestX() - margin || x > spline.LargestX() + margin || y < spline.SmallestY() - margin ||
                 y > spline.LargestY() + margin) {
        EXPECT_EQ(out(row, col), kNodata) << row << "," << col;
      }
    }
  }
  EXPECT_GT(inside, 300);
}

TEST(TSplines, RotatePointTurnsAboutTheGridOrigin) {
  ModelGrid g(3, 1, 3);
  Stations s = Lattice(2, 2, 0, 0, 100, 100);
  SplineMesh mesh = SplineMesh::Build(nullptr, s.x.data(), s.y.data(), 4, s.Spacing());
  TSplines spline(nullptr, mesh, s.Spacing(), g.Settings());
  double x = -40, y = -50;  // 10 m east of the origin (-50, -50)
  EXPECT_NEAR(spline.RotatePoint(x, y, kHalfPi), -50, 1e-9);
  EXPECT_NEAR(y, -60, 1e-9);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

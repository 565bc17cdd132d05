/*
 * Tests how the grids that follow from the zones and the elevation model are made: cell sizes,
 * relative cell areas, corner coordinates, slope and aspect. A test builds a small setup from
 * literal rows, may register some grids as supplied, runs the Make methods and compares the
 * table's values, the count of grids made and the files written. Coordinates are made after the
 * cell sizes, because they are summed from them. Rows are listed from north to south, and nodata
 * in the zone grid puts a cell outside the domain.
 */
#include "app/derived_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "setup_grid_fixture.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::kNodata;
using test::Rows;

constexpr double N = kNodata;

// GoogleTest creates a new fixture for each TEST_F, so the geometry and the counter start fresh
// there; a test that loops over cases has to reset them itself.
class DerivedGeometryTest : public test::SetupGridFixture {
 protected:
  DerivedGeometryTest() : SetupGridFixture("derived_geometry") {}

  DerivedGeometry geometry;
  // Number of grids made rather than supplied. The Make methods add to it, so it runs on over
  // several calls: 3 after the cell sizes, 5 after the coordinates.
  int own = 0;
};

TEST(InternalFileName, CutsAtTheLastDotOfTheFilePart) {
  // The dots of "../grids" belong to the directory part, so that name is extended at its end
  // instead of being cut there.
  const struct {
    const char* base;
    const char* expected;
  } cases[] = {
      {"grids/zones.asc", "grids/zones.intern.csx"},
      {"zones.v2.asc", "zones.v2.intern.csx"},
      {"zones", "zones.intern.csx"},
      {"../grids/zones", "../grids/zones.intern.csx"},
  };
  for (const auto& c : cases) EXPECT_EQ(InternalFileName(c.base, ".intern.csx"), c.expected) << c.base;
  // With two suffixes, the second one is taken if the base has no dot to cut at, the first one if
  // it has.
  EXPECT_EQ(InternalFileName("regions", ".intern.w1", ".intern.rw1"), "regions.intern.rw1");
  EXPECT_EQ(InternalFileName("regions.asc", ".intern.w1", ".intern.rw1"), "regions.intern.w1");
}

TEST_F(DerivedGeometryTest, WithoutSuppliedGridsEveryDomainCellIsUniformAndTheGridsAreWrittenOnce) {
  Build({{1, 1, N}, {1, 2, 2}}, {}, 100.0);
  geometry.MakeCellSizeGrids(*setup, own);
  EXPECT_EQ(own, 3);
  EXPECT_FALSE(geometry.cellSizeXSupplied || geometry.cellSizeYSupplied || geometry.relCellAreaSupplied);
  // The relative area is x size * y size / cell size squared, here 100 * 100 / 100^2 = 1.
  const Rows area{{1, 1, N}, {1, 1, 1}};
  const Rows size{{100, 100, N}, {100, 100, 100}};
  EXPECT_EQ(Values("RelCellArea"), area);
  EXPECT_EQ(Values("CellSizeX"), size);
  EXPECT_EQ(Values("CellSizeY"), size);
  EXPECT_EQ(test::ReadAsciiGrid(dir.File("zones.intern.rca")), area);
  EXPECT_EQ(test::ReadAsciiGrid(dir.File("zones.intern.csx")), size);
  EXPECT_EQ(test::ReadAsciiGrid(dir.File("zones.intern.csy")), size);
  // Written once: the entries keep write code 0 for the periodic output.
  for (const char* name : {"RelCellArea", "CellSizeX", "CellSizeY"})
    EXPECT_EQ(table[setup->FindGrid(name)].outputMode, 0);
  EXPECT_NE(console.str().find("Checking cell sizes for variable Cells..."), std::string::npos);
}

TEST_F(DerivedGeometryTest, SuppliedCellSizesAreCompletedOrRejected) {
  // Cell size 10; the first cell of the one-row domain is checked, the third lies outside.
  struct Case {
    const char* name;
    // An empty value means that the grid is not supplied and has to be derived.
    std::optional<double> x, y, area;
    double expectedX, expectedY, expectedArea;
    int code;  // 0: no failure
    const char* message;
  };
  // With the grid's cell area of 100, the missing sizes follow from the area: 0.25 alone gives
  // sqrt(0.25) * 10 = 5 for both, x = 20 with area 0.5 gives y = 0.5 * 100 / 20 = 2.5. Where both
  // sizes are known, 20 * 5 / 100 = 1.0 is the upper limit for a supplied area: 0.5 is kept, 1.1
  // is refused.
  const Case cases[] = {
      {"area alone", {}, {}, 0.25, 5, 5, 0.25, 0, nullptr},
      {"x and y", 20.0, 5.0, {}, 20, 5, 1.0, 0, nullptr},
      {"all three consistent", 20.0, 5.0, 1.0, 20, 5, 1.0, 0, nullptr},
      {"area below the product passes", 20.0, 5.0, 0.5, 20, 5, 0.5, 0, nullptr},
      {"x and area", 20.0, {}, 0.5, 20, 2.5, 0.5, 0, nullptr},
      {"y and area", {}, 4.0, 0.5, 12.5, 4, 0.5, 0, nullptr},
      // A single cell size without the area: the other size is the grid's cell size.
      {"x alone", 20.0, {}, {}, 20, 10, 2.0, 0, nullptr},
      {"y alone", {}, 5.0, {}, 10, 5, 0.5, 0, nullptr},
      {"area above the product", 20.0, 5.0, 1.1, 0, 0, 0, 66, "differs from \nthe relative grid cell size 1.1"},
      {"x zero", 0.0, {}, 1.0, 0, 0, 0, 66, "cell size in x direction is zero at row 1, column 1,\nread from file "},
      {"y zero with x",
       20.0,
       0.0,
       {},
       0,
       0,
       0,
       66,
       "cell size in y direction is zero at row 1, column 1,\nread from file "},
      {"y zero", {}, 0.0, {}, 0, 0, 0, 66, "cell size in y direction is zero at row 1, column 1,\nread from file "},
      {"x negative", -3.0, {}, {}, 0, 0, 0, 66, "cell size in x direction is not positive (-3)"},
      {"area zero", {}, {}, 0.0, 0, 0, 0, 66, "relative cell area is not positive (0) at row 1, column 1"},
      {"area with a hole", 20.0, 5.0, N, 0, 0, 0, 66, "relative cell area is not positive (-9999) at row 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own setup, so TearDown is called by hand here, before the first Build
    // as well, and once more by GoogleTest after the test.
    TearDown();
    table = GridTable{};
    geometry = DerivedGeometry{};
    own = 0;
    console.str("");
    // Files left by the previous case would falsify the existence checks at the end of the loop.
    for (const char* f : {"zones.intern.csx", "zones.intern.csy", "zones.intern.rca"}) std::remove(dir.File(f).c_str());
    Build({{1, 2, N}}, {}, 10.0);
    // Registers a grid only if the case supplies it. The 7 lies in the cell outside the domain and
    // must read as nodata afterwards.
    auto supply = [&](const std::optional<double>& v, const char* name, const char* file) {
      if (v) Register(0, dir.File(file), name, {{*v, *v, 7}});
    };
    supply(c.x, "CellSizeX", "in.csx");
    supply(c.y, "CellSizeY", "in.csy");
    supply(c.area, "RelCellArea", "in.rca");
    const int code = test::ThrownCode([&] { geometry.MakeCellSizeGrids(*setup, own); });
    EXPECT_EQ(code, c.code);
    // A failing case ends here, so the zeros in its expected columns are not compared.
    if (c.code != 0) {
      EXPECT_NE(console.str().find(c.message), std::string::npos) << console.str();
      continue;
    }
    EXPECT_EQ(Values("CellSizeX"), (Rows{{c.expectedX, c.expectedX, N}}));
    EXPECT_EQ(Values("CellSizeY"), (Rows{{c.expectedY, c.expectedY, N}}));
    EXPECT_EQ(Values("RelCellArea"), (Rows{{c.expectedArea, c.expectedArea, N}}));
    EXPECT_EQ(geometry.cellSizeXSupplied, c.x.has_value());
    // Each supplied grid lowers the count by one: with x and y given only the area is made, 3 - 1
    // - 1 = 1.
    EXPECT_EQ(own, 3 - int(c.x.has_value()) - int(c.y.has_value()) - int(c.area.has_value()));
    // Only the grids made here are written.
    EXPECT_EQ(test::FileExists(dir.File("zones.intern.csx")), !c.x.has_value());
    EXPECT_EQ(test::FileExists(dir.File("zones.intern.rca")), !c.area.has_value());
    // Register only names this file for the table entry; a supplied grid must not be written back
    // to it.
    EXPECT_FALSE(test::FileExists(dir.File("in.csx")));
  }
}

TEST_F(DerivedGeometryTest, UniformCoordinatesAreTheLowerLeftCorners) {
  Build({{1, 1, 1}, {1, 1, 1}, {N, 1, 1}}, {}, 100.0);
  geometry.MakeCellSizeGrids(*setup, own);
  geometry.MakeCoordinateGrids(*setup, own);
  EXPECT_EQ(own, 5);
  // With the grid's corner at 1000 / 5000, x is 1000 + (column - 1) * 100 and y is 5000 + (3 -
  // row) * 100, so the northern row has y = 5200.
  const Rows x{{1000, 1100, 1200}, {1000, 1100, 1200}, {N, 1100, 1200}};
  const Rows y{{5200, 5200, 5200}, {5100, 5100, 5100}, {N, 5000, 5000}};
  EXPECT_EQ(Values("CoordX"), x);
  EXPECT_EQ(Values("CoordY"), y);
  EXPECT_EQ(test::ReadAsciiGrid(dir.File("zones.intern.cx")), x);
  EXPECT_EQ(test::ReadAsciiGrid(dir.File("zones.intern.cy")), y);
}

TEST_F(DerivedGeometryTest, VariableCellSizesAreAccumulatedFromTheSouthernRow) {
  Build({{1, 1, 1}, {1, 1, 1}, {N, 1, 1}}, {}, 10.0);
  // The x sizes add up along a row: 1000, 1000 + 10, 1010 + 20 in row 1. In row 3 the size 3 lies
  // outside the domain and is not used: column 2 has the uniform 1010, column 3 has 1010 + 8 =
  // 1018.
  Register(0, dir.File("in.csx"), "CellSizeX", {{10, 20, 30}, {5, 5, 5}, {3, 8, 8}});
  Register(0, dir.File("in.csy"), "CellSizeY", {{10, 10, 10}, {12, 14, 16}, {3, 20, 20}});
  geometry.MakeCellSizeGrids(*setup, own);
  geometry.MakeCoordinateGrids(*setup, own);
  // Row 3 keeps the uniform values up to its first domain column (2), then adds the x sizes;
  // the rows above start at xllcorner and add the x sizes, and add the y sizes of the row below.
  EXPECT_EQ(Values("CoordX"), (Rows{{1000, 1010, 1030}, {1000, 1005, 1010}, {N, 1010, 1018}}));
  // In column 2, y grows from 5000 by 20 to 5020 and by 14 to 5034. In column 1, whose southern
  // cell lies outside the domain, the uniform 5010 and 5020 are expected.
  EXPECT_EQ(Values("CoordY"), (Rows{{5020, 5034, 5036}, {5010, 5020, 5020}, {N, 5000, 5000}}));
  // Row 2 of the area: 5 * 12 / 100 = 0.6, 5 * 14 / 100 = 0.7 and 5 * 16 / 100 = 0.8.
  EXPECT_EQ(Values("RelCellArea")[1], (std::vector<double>{0.6, 0.7, 0.8}));
}

TEST_F(DerivedGeometryTest, PlanesGiveTheirSlopeAndTheDirectionTheyFace) {
  // Aspect is the compass direction of the downhill side, clockwise from north: a plane rising
  // north faces south, 180. Row numbers grow southwards, hence 5 - r for a rise to the north. The
  // north-east plane rises by 1 along both axes, so its gradient is sqrt(2). A flat plane is
  // expected to have aspect 0.
  const struct {
    const char* name;
    double (*z)(int r, int c);
    double slope, aspect;
  } planes[] = {
      {"rising north", [](int r, int) { return 5.0 - r; }, 45, 180},
      {"rising east", [](int, int c) { return double(c); }, 45, 270},
      {"rising south", [](int r, int) { return double(r); }, 45, 0},
      {"rising west", [](int, int c) { return -double(c); }, 45, 90},
      {"rising north-east", [](int r, int c) { return double(c - r); }, std::atan(std::sqrt(2.0)) * 180 / M_PI, 225},
      {"flat", [](int, int) { return 7.0; }, 0, 0},
  };
  for (const auto& p : planes) {
    SCOPED_TRACE(p.name);
    TearDown();
    table = GridTable{};
    geometry = DerivedGeometry{};
    own = 0;
    Rows zone(4, std::vector<double>(5, 1.0)), z(4, std::vector<double>(5));
    // The plane functions take row and column counted from 1, the vectors count from 0.
    for (int r = 1; r <= 4; ++r)
      for (int c = 1; c <= 5; ++c) z[r - 1][c - 1] = p.z(r, c);
    // A rise of 1 per cell gives 45 degrees only with a cell size of 1, so the expected slopes
    // rest on Build's default size.
    Build(zone, z);
    geometry.MakeSlopeAndAspect(*setup, own);
    EXPECT_EQ(own, 2);
    // The border cells are filled from their neighbours: on a plane they take the same values.
    const Rows slope = Values("slope_angle"), aspect = Values("slope_aspect");
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 5; ++c) {
        EXPECT_NEAR(slope[r][c], p.slope, 1e-9) << r + 1 << "," << c + 1;
        EXPECT_NEAR(aspect[r][c], p.aspect, 1e-9) << r + 1 << "," << c + 1;
      }
    }
    EXPECT_EQ(test::ReadAsciiGrid(dir.File("dem.intern.ex")).size(), 4u);
    EXPECT_EQ(test::ReadAsciiGrid(dir.File("dem.intern.sl")).size(), 4u);
  }
}

TEST_F(DerivedGeometryTest, CellsBesideAHoleTakeTheMeanOfTheirNeighbours) {
  // A plane rising 1 per cell towards the north, with a hole in the elevation model.
  Rows z(5, std::vector<double>(6)), zone(5, std::vector<double>(6, 1.0));
  for (int r = 1; r <= 5; ++r)
    for (int c = 1; c <= 6; ++c) z[r - 1][c - 1] = 10.0 - r;
  // Row 3, column 4. The cells around it lack a neighbour for a slope of their own; as the plane
  // has one slope and one aspect, the mean of their neighbours must give the same 45 and 180.
  z[2][3] = N;
  Build(zone, z);
  geometry.MakeSlopeAndAspect(*setup, own);
  const Rows slope = Values("slope_angle"), aspect = Values("slope_aspect");
  for (int r = 0; r < 5; ++r) {
    for (int c = 0; c < 6; ++c) {
      // Nothing is expected of the hole itself.
      if (r == 2 && c == 3) continue;
      EXPECT_NEAR(slope[r][c], 45, 1e-9) << r + 1 << "," << c + 1;
      EXPECT_NEAR(aspect[r][c], 180, 1e-9) << r + 1 << "," << c + 1;
    }
  }
}

TEST_F(DerivedGeometryTest, FillingTakesTheMeanOfTheValidNeighbours) {
  Build({{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, {});
  // The matrix is indexed from 1, so [2][2] is the centre of the three rows.
  GridMatrix g = Grid({{1, N, 3}, {N, N, 6}, {N, 2, N}});
  DerivedGeometry::FillNodataCellFromNeighbours(*setup, 2, 2, g);
  EXPECT_EQ(g[2][2], 3.0);  // (1 + 3 + 6 + 2) / 4
  // The cell is filled in place, so the order of the calls counts: filled before the centre, this
  // cell would get (1 + 3 + 6) / 3.
  DerivedGeometry::FillNodataCellFromNeighbours(*setup, 1, 2, g);
  EXPECT_EQ(g[1][2], 3.25);  // (3 + 6 + 3 + 1) / 4: the filled centre counts, the edge is skipped
  GridMatrix empty = Grid({{N, N, N}, {N, N, N}, {N, N, N}});
  DerivedGeometry::FillNodataCellFromNeighbours(*setup, 2, 2, empty);
  // Without a valid neighbour there is no mean, and the cell stays nodata.
  EXPECT_EQ(empty[2][2], N);
  setup->FreeMatrix(g, 1, 3, 1, 3, 3);
  setup->FreeMatrix(empty, 1, 3, 1, 3, 3);
}

TEST_F(DerivedGeometryTest, ExistingSlopeGridsAreKept) {
  const Rows zone(3, std::vector<double>(3, 1.0));
  const Rows z{{3, 3, 3}, {2, 2, 2}, {1, 1, 1}};
  Build(zone, z);
  // The elevations rise by 1 per row, which would give a slope of 45; the 9 therefore shows that
  // the supplied grid was left alone while the aspect was still made.
  Register(0, dir.File("slope.asc"), "slope_angle", {{9, 9, 9}, {9, 9, 9}, {9, 9, 9}});
  geometry.MakeSlopeAndAspect(*setup, own);
  EXPECT_EQ(own, 1);
  EXPECT_EQ(Values("slope_angle"), (Rows{{9, 9, 9}, {9, 9, 9}, {9, 9, 9}}));
  EXPECT_EQ(Values("slope_aspect")[1][1], 180);
  EXPECT_FALSE(test::FileExists(dir.File("dem.intern.sl")));
  EXPECT_TRUE(test::FileExists(dir.File("dem.intern.ex")));

  // Both present: nothing is computed or written.
  std::remove(dir.File("dem.intern.ex").c_str());
  geometry.MakeSlopeAndAspect(*setup, own);
  EXPECT_EQ(own, 1);
  EXPECT_FALSE(test::FileExists(dir.File("dem.intern.ex")));
}

TEST_F(DerivedGeometryTest, WithoutElevationModelNoSlopeIsMade) {
  Build({{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}, {});
  geometry.MakeSlopeAndAspect(*setup, own);
  EXPECT_EQ(own, 0);
  // FindGrid returns 0 for a name that is not in the table.
  EXPECT_EQ(setup->FindGrid("slope_angle"), 0);
  EXPECT_EQ(setup->FindGrid("slope_aspect"), 0);
}

TEST_F(DerivedGeometryTest, MaximumCountsDomainCellsOnly) {
  // Column 2 of row 1 lies inside the row's active columns but outside the domain.
  Build({{1, N, 1}, {N, 1, N}}, {{5, 900, 7}, {800, 6, 700}});
  // The domain cells hold 5, 7 and 6; the larger 900, 800 and 700 lie outside. Index 0 names no
  // grid and gives nodata.
  EXPECT_EQ(DerivedGeometry::ComputeGridMaximum(*setup, 2), 7);
  EXPECT_EQ(DerivedGeometry::ComputeGridMaximum(*setup, 0), kNodata);
}

TEST_F(DerivedGeometryTest, FullTableStopsTheRun) {
  Build({{1, 1}}, {});
  // Takes the entries from 2 up to the last one below kFullIndex, so that the search for a free
  // place for the first derived grid fails.
  for (int i = 2; i < GridTable::kFullIndex; ++i)
    setup->RegisterGrid(i, "taken", nullptr, nullptr, 1, "taken", 0, 1, 1);
  EXPECT_EQ(test::ThrownCode([&] { geometry.MakeCellSizeGrids(*setup, own); }), 12);
  EXPECT_NE(console.str().find("no free grid found in memory (at position 1000)"), std::string::npos);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

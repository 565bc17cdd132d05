// The grids the set-up makes and keeps, under 1 to 4 processes: the ".intern" grids it writes,
// the variable grids, the land-use layers of a multilayer land use, the zonal statistics of
// the standard grids and the periodic re-reading of code grids must match values worked out
// by hand, whatever the number of processes.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/defaultini.h"
#include "setup_fixture.h"
#include "support/test_files.h"
#include "support/thrown_code.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::kNodata;
using test::Rows;

constexpr double N = kNodata;
constexpr double kCellsize = 100.0;
constexpr double kXll = 2500000.0, kYll = 1200000.0;
constexpr double kDegreesPerRadian = 57.29577951307855;

// Three zones with holes and ragged edges; enough rows for four row bands.
const Rows kZones = {
    {N, 1, 1, 1, N, N, N, N, N, N, N, N},  //
    {1, 1, 1, 2, 2, N, N, N, N, N, N, N},  //
    {1, 1, N, 2, 2, 2, N, N, N, N, N, N},  //
    {1, 1, 2, 2, 2, 2, 2, 2, N, N, N, N},  //
    {N, 3, 3, 3, 2, 2, 2, 2, 2, N, N, N},  //
    {3, 3, 3, 3, 3, N, 2, 2, 2, 2, N, N},  //
    {3, 3, 3, N, N, N, N, 2, 2, 2, N, N},  //
    {N, 3, N, N, N, N, N, N, 2, N, N, N},  //
};
const int kRows = static_cast<int>(kZones.size());
const int kCols = static_cast<int>(kZones[0].size());

bool InDomain(int r, int c) { return kZones[r - 1][c - 1] != N; }
// A plane falling to the south and rising to the east, also outside the domain.
double Elevation(int r, int c) { return 1000 - 10 * r + 4 * c; }
// Multilayer land uses 7 (forest over meadow) and 9 (meadow alone); soils 7 and 3.
double Landuse(int r, int c) { return (r + 2 * c) % 3 == 0 ? 9 : 7; }
double LanduseReread(int r, int c) { return Landuse(r, c) == 7 ? 9 : 7; }
double Soil(int, int c) { return c < 4 ? 7 : 3; }
double SoilReread(int r, int c) { return Soil(r, c) == 7 ? 3 : 7; }
double Lai(int r, int c) { return 0.5 * c + 0.1 * r; }
// The variable grid read from a file has a hole at (4, 4).
double VariableFile(int r, int c) { return r == 4 && c == 4 ? N : 10 * r + c; }

// Table indices the codes become: multilayer 7 -> 1, 9 -> 2; land use 20 -> 1, 11 -> 2; soil 7 -> 1, 3 -> 2.
double MultilayerIndex(double code) { return code == 7 ? 1 : 2; }
double Layer1(double code) { return code == 7 ? 1 : 2; }        // 7: 20, 9: 11
double Layer2(double code) { return code == 7 ? 2 : -9999.0; }  // 7: 11, 9: none
double SoilIndex(double code) { return code == 7 ? 1 : 2; }

// A land use in the block format, with four fix points and no shift by elevation.
std::string LanduseBlock(int code, const std::string& name, const std::string& method, const std::string& extra) {
  return std::to_string(code) + " " + name + " method = " + method +
         " {\n  RootDist = 1.0;\n  TReduWet = 0.95;\n  HReduDry = 3.45;\n  JulDays = 1 100 200 366;\n"
         "  Albedo = 0.2 0.2 0.2 0.2;\n  rsc = 50 60 70 80;\n  LAI = 0 0 4 4;\n  Z0 = 0.1 0.1 0.1 0.1;\n"
         "  VCF = 0.5 0.6 0.7 0.8;\n  RootDepth = 0.2 0.3 0.4 0.5;\n  AltDep = 0 0 0 0;\n" +
         extra + "}\n";
}

Rows Raster(const std::function<double(int, int)>& value) {
  Rows rows(kRows, std::vector<double>(kCols));
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) rows[r - 1][c - 1] = value(r, c);
  }
  return rows;
}

// Values of a binary grid file of doubles (12 header values), row 1 first; empty when unreadable.
Rows ReadBinaryGrid(const std::string& name) {
  std::vector<double> values(12 + static_cast<std::size_t>(kRows * kCols));
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return {};
  const std::size_t n = std::fread(values.data(), sizeof(double), values.size(), f);
  std::fclose(f);
  if (n != values.size() || values[0] != kCols || values[1] != kRows) return {};
  Rows rows(kRows, std::vector<double>(kCols));
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) rows[r][c] = values[12 + static_cast<std::size_t>(r * kCols + c)];
  }
  return rows;
}

class SetupGridsMpiTest : public testing::Test {
 protected:
  void SetUp() override {
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    workingDirectory = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    if (rank == 0) {
      std::filesystem::create_directories(dir.Path() / "out");
      auto grid = [&](const std::string& name, const std::function<double(int, int)>& value) {
        test::WriteFile(dir.File(name), test::AsciiGrid(Raster(value), kCellsize, N, kXll, kYll));
      };
      test::WriteFile(dir.File("speed.dat"), "1\n");
      grid("zones.asc", [](int r, int c) { return kZones[r - 1][c - 1]; });
      grid("dem.asc", Elevation);
      grid("landuse.asc", Landuse);
      grid("landuse.asc_2020010100", LanduseReread);
      grid("soil.asc", Soil);
      grid("soil.asc_2020010100", SoilReread);
      grid("lai.asc", Lai);
      grid("vg.asc", VariableFile);
    }
    MPI_Barrier(MPI_COMM_WORLD);
  }
  void TearDown() override {
    if (setup) setup->DeleteModule();
    std::filesystem::current_path(workingDirectory);
  }

  std::string ControlFile() const {
    return "[output_interval]\n24\n0\n0\n0\nDefaultOutputDirectory = " + dir.File("out/") +
           "\nWriteDoubleGrids = 1\n\n[output_list]\n0\n[coordinates]\n47\n8\n15\n1\n[meteo_data_count]\n0\n"
           "[meteo_names]\n[model_time]\n0\n1\n1\n2020\n23\n31\n12\n2020\n[radiation_correction]\n0\n"
           "[zone_grid]\n" +
           dir.File("zones.asc") + "\n[elevation_model]\n" + dir.File("dem.asc") + "\n[standard_grids]\n" +
           std::to_string(7 + std::count(extraStandardGrid.begin(), extraStandardGrid.end(), '\n')) + "\n" +
           extraStandardGrid + dir.File("landuse.asc") + " landuse fillcode=0 periodicity = 1 D 1 persistent = 0 2\n" +
           dir.File("soil.asc") + " soil_types fillcode=0 periodicity = 1 D 1\n" + dir.File("lai.asc") +
           " lai fillcode=0 statfile=" + dir.File("lai_stat.txt") + " statcode=2001\n" +
           "none const3 fillcode=0 readcode=0 defaultValue=3 statfile=const_stat.txt statcode=2001\n" +
           dir.File("lai.asc") + " lai_copy 0\nnone one fillcode=0 readcode=0 defaultValue=1\n" +
           "none two fillcode=0 readcode=0 defaultValue=2\n"
           "[variable_grids]\n3\nnone albedo 0 0.2   made in memory\n0\n0\n" +
           dir.File("vg.asc") + " var_read 2 5\n0\n1\nnone var_made 1 5\n0\n2\n" +
           "[region_transition_distance]\n0\n"
           "[multilayer_landuse]\n2\n7 forest_meadow { Landuse_Layers = 20, 11; }\n"
           "9 meadow_alone { Landuse_Layers = 11, -9999; }\n"
           "[landuse_table]\n2 land uses\n" +
           // The forest starts its vegetation by forcing sums between its fix points.
           LanduseBlock(20, "forest", "DynamicPhenology_3",
                        "  ForcingThreshold = -1 50 100 -1;\n  DP1_t1_dorm = 32;\n  DP1_T_Bf = 5;\n"
                        "  JDReset_TStart = 300;\n  maxStartJDforDP1 = 140;\n") +
           LanduseBlock(11, "meadow", "VariableDayCount", "") + "[soil_table]\n2\n" + test::SoilBlock(7, "loam", 2) +
           test::SoilBlock(3, "sand", 2) + "[irrigation]\n0\n";
  }
  int RunSetup() {
    if (rank == 0) test::WriteFile(dir.File("run.ctl"), ControlFile());
    MPI_Barrier(MPI_COMM_WORLD);
    table = std::make_unique<GridTable>();
    int errorCode = 0;
    setup = std::make_unique<defaultini>(errorCode, log.get(), dir.File("run.ctl"), nullptr, 200, 2, table.get());
    EXPECT_EQ(errorCode, 0);
    setup->decompositionOptions.speedFileName = dir.File("speed.dat");
    return test::ThrownCode([&] {
      bool done = false;
      while (!done) setup->RunInitStep(done);
    });
  }
  // Cells this process computes or receives from its neighbours.
  bool OwnOrHalo(int r, int c) const {
    const DomainDecomposition& d = setup->decomposition;
    if (r < d.gridFirstRow || r > d.gridLastRow) return false;
    return setup->mpiRegions[r][c] == rank || d.halo[r][c] >= 0;
  }
  // Cells of the named grid this process computes or receives that differ from `expected`.
  int Mismatches(const std::string& name, const std::function<double(int, int)>& expected, int& checked) const {
    const int index = setup->FindGrid(name);
    EXPECT_GT(index, 0) << name;
    if (index <= 0) return 1;
    const GridMatrix grid = (*table)[index].grid;
    int wrong = 0;
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (!InDomain(r, c) || !OwnOrHalo(r, c)) continue;
        ++checked;
        if (grid[r][c] != expected(r, c)) {
          ++wrong;
          ADD_FAILURE() << name << " rank " << rank << " cell " << r << "," << c << ": " << grid[r][c] << " instead of "
                        << expected(r, c);
        }
      }
    }
    return wrong;
  }
  void ExpectGrid(const std::string& name, const std::function<double(int, int)>& expected) const {
    int checked = 0;
    EXPECT_EQ(Mismatches(name, expected, checked), 0) << name;
    // Every process computes some cells.
    EXPECT_GT(checked, 0) << name;
  }

  // A further line of [standard_grids], with its line end.
  std::string extraStandardGrid;
  int rank = 0, size = 1;
  test::ScratchDir dir{"setup_grids_mpi"};
  std::filesystem::path workingDirectory;
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  std::unique_ptr<GridTable> table;
  std::unique_ptr<defaultini> setup;
};

// An elevation the terrain cannot have inside the domain (a hole, NaN, beyond -500 .. 9000 m)
// stops the set-up naming the file and the cell; so does a NaN glacier share, whose nodata
// means no glacier. Outside the domain nothing is checked. The same for any process count.
TEST_F(SetupGridsMpiTest, ImpossibleElevationsParametersAndCodesInsideTheDomainAreRefused) {
  const struct {
    const char* what;
    const char* file;
    int row, column;
    double value;
    std::string message;  // empty: the set-up runs
  } cases[] = {
      {"a hole in the elevation model", "dem.asc", 3, 2, N,
       "elevation model " + dir.File("dem.asc") +
           " ([elevation_model]), row 3, column 2: the nodata value inside the zone grid's domain"},
      {"an elevation of 1e30 m", "dem.asc", 6, 7, 1e30,
       "elevation model " + dir.File("dem.asc") +
           " ([elevation_model]), row 6, column 7: 1e+30 lies outside -500 .. 9000"},
      {"NaN in the elevation model", "dem.asc", 8, 2, std::nan(""),
       "elevation model " + dir.File("dem.asc") + " ([elevation_model]), row 8, column 2: nan is not a finite number"},
      {"a hole outside the domain", "dem.asc", 1, 1, N, ""},
      {"NaN in the glacier share", "glacier.asc", 4, 4, std::nan(""),
       "state grid " + dir.File("glacier.asc") + " (GlacierizedCells), row 4, column 4: nan is not a finite number"},
      {"a cell without glacier", "glacier.asc", 4, 4, N, ""},
      // A groundwater parameter keeps NaN as read: it is no hole the fill or the model passes over.
      {"NaN in a conductivity grid", "gwk.asc", 4, 4, std::nan(""),
       "parameter grid " + dir.File("gwk.asc") + " (gw_k_x_1), row 4, column 4: nan is not a finite number"},
      {"a conductivity of 1e308 m/s", "gwk.asc", 5, 3, 1e308,
       "parameter grid " + dir.File("gwk.asc") + " (gw_k_x_1), row 5, column 3: 1e+308 lies outside 0 .. 10"},
      {"a cell without conductivity", "gwk.asc", 4, 4, N, ""},
      // A river link is a code: 2.5 would be cut and fail in the steps without naming the cell.
      {"a fractional river link", "links.asc", 3, 4, 2.5,
       "the river link 2.5 in grid " + dir.File("links.asc") + ", row 3, column 4, is not a whole number"},
  };
  extraStandardGrid = dir.File("glacier.asc") + " GlacierizedCells fillcode=0\n" + dir.File("gwk.asc") +
                      " gw_k_x_1 fillcode=0\n" + dir.File("links.asc") + " river_links fillcode=0\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (rank == 0) {
      auto grid = [&](const std::string& name, const std::function<double(int, int)>& value) {
        test::WriteFile(dir.File(name), test::AsciiGrid(Raster([&](int r, int col) {
                                                          const bool bad =
                                                              name == c.file && r == c.row && col == c.column;
                                                          return bad ? c.value : value(r, col);
                                                        }),
                                                        kCellsize, N, kXll, kYll));
      };
      grid("dem.asc", Elevation);
      grid("glacier.asc", [](int r, int) { return r == 2 ? 0.5 : 0.0; });
      grid("gwk.asc", [](int, int) { return 1e-4; });
      grid("links.asc", [](int r, int c) { return r == 3 && c == 4 ? 2.0 : 0.0; });
    }
    MPI_Barrier(MPI_COMM_WORLD);
    console.str("");
    if (setup) setup->DeleteModule();
    setup.reset();
    EXPECT_EQ(RunSetup(), c.message.empty() ? 0 : 22) << console.str();
    if (rank == 0 && !c.message.empty()) {
      EXPECT_NE(console.str().find(c.message), std::string::npos) << console.str();
    }
  }
}

// A float DEM as GDAL writes it ("nodata_value nan", NaN outside the basin) is the DEM with
// -9999 outside the basin: the same elevation grid and the same slopes and aspects.
TEST_F(SetupGridsMpiTest, DemWithNaNAsNodataGivesTheGridsOfTheDemWithMinus9999) {
  const double nan = std::nan("");
  std::vector<std::vector<double>> first;
  for (const double outside : {N, nan}) {
    SCOPED_TRACE(std::isnan(outside) ? "nodata nan" : "nodata -9999");
    if (rank == 0) {
      const Rows rows = Raster([&](int r, int c) { return InDomain(r, c) ? Elevation(r, c) : outside; });
      test::WriteFile(dir.File("dem.asc"), test::AsciiGrid(rows, kCellsize, outside, kXll, kYll));
    }
    MPI_Barrier(MPI_COMM_WORLD);
    if (setup) setup->DeleteModule();
    setup.reset();
    ASSERT_EQ(RunSetup(), 0) << console.str();
    // The elevation grid of every process's rows, and the slope and aspect files.
    std::vector<std::vector<double>> grids;
    const GridTableEntry& dem = (*table)[2];
    std::vector<double> elevation;
    for (std::int64_t r = dem.firstRow; r <= dem.lastRow; ++r) {
      if (dem.grid[r]) elevation.insert(elevation.end(), dem.grid[r] + 1, dem.grid[r] + kCols + 1);
    }
    grids.push_back(elevation);
    if (rank == 0) {
      for (const char* name : {"slope_angle", "slope_aspect"}) {
        const Rows rows = ReadBinaryGrid((*table)[setup->FindGrid(name)].fileName);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows)) << name;
        std::vector<double> cells;
        for (const auto& row : rows) cells.insert(cells.end(), row.begin(), row.end());
        grids.push_back(cells);
      }
    }
    if (first.empty()) {
      first = grids;
    } else {
      EXPECT_EQ(grids, first);
    }
  }
}

TEST_F(SetupGridsMpiTest, GridsOfTheSetUpMatchTheirWorkedValues) {
  ASSERT_EQ(RunSetup(), 0) << console.str();
  defaultini& s = *setup;

  // Seven standard grids and the three grids of the decomposition come first, so the first
  // variable grid is entry 13; every later grid follows without a gap.
  EXPECT_EQ(s.firstVariableGridIndex, 13);
  EXPECT_EQ(s.variableGridCount, 3);
  EXPECT_EQ((*table)[13].name, "albedo");
  EXPECT_EQ((*table)[14].name, "var_read");
  EXPECT_EQ((*table)[15].name, "var_made");
  EXPECT_EQ(s.variableGridReadCodes, (std::vector<int>{0, 0, 1, 2}));
  EXPECT_EQ(table->FirstFreeIndex(), s.ownGridCount + 3);
  for (int e = 1; e <= s.ownGridCount + 2; ++e) EXPECT_FALSE((*table)[e].IsFree()) << e;

  // The variable grids: read code 2 makes the grid in memory; a grid read from its file
  // fills its hole with 0, not with its default value 5. ("albedo", made in memory as well,
  // has been given the land uses' albedo since.)
  ExpectGrid("var_made", [](int, int) { return 5.0; });
  ExpectGrid("var_read", [](int r, int c) { return r == 4 && c == 4 ? 0.0 : VariableFile(r, c); });

  // The land use as multilayer indices and one land-use grid per layer.
  EXPECT_EQ(s.landuseLayerCount, 2);
  ASSERT_EQ(s.landuseLayers.size(), 3u);
  EXPECT_EQ(s.landuseLayers[1], (*table)[s.FindGrid("landuse1")].grid);
  EXPECT_EQ(s.landuseLayers[2], (*table)[s.FindGrid("landuse2")].grid);
  ExpectGrid("landuse", [](int r, int c) { return MultilayerIndex(Landuse(r, c)); });
  ExpectGrid("landuse1", [](int r, int c) { return Layer1(Landuse(r, c)); });
  ExpectGrid("landuse2", [](int r, int c) { return Layer2(Landuse(r, c)); });
  // The per-layer parameter grids exist for both layers.
  for (const char* name : {"root_depth1", "root_depth2", "VegetationDuration2", "SurfaceEvaporationResistance"}) {
    EXPECT_GT(s.FindGrid(name), 0) << name;
  }
  // The largest elevation of the domain cells: row 1, column 4 (1000 - 10 + 16).
  EXPECT_EQ(s.GetMaxElevation(), 1006.0);
  // No "ice_firn": the scan stops at the first free entry, which the region grids (one
  // region: "regression_regions" and its weights) took only afterwards.
  if (rank == 0) {
    const std::string line = "ice-grid not found in memory (at position " + std::to_string(s.ownGridCount + 1) + ")";
    EXPECT_NE(console.str().find(line), std::string::npos) << line;
  }

  // The ".intern" grids, written whole by rank 0, against their worked values.
  const double gx = 8.0 / (2 * kCellsize), gy = 20.0 / (2 * kCellsize);
  const double slope = std::atan(std::sqrt(gx * gx + gy * gy)) * kDegreesPerRadian;
  const double aspect = 180 - std::atan(gy / gx) * kDegreesPerRadian + 90;
  const struct {
    const char* name;
    std::function<double(int, int)> value;
  } interns[] = {
      {"RelCellArea", [](int, int) { return 1.0; }},
      {"CellSizeX", [](int, int) { return kCellsize; }},
      {"CellSizeY", [](int, int) { return kCellsize; }},
      {"CoordX", [](int, int c) { return kXll + (c - 1) * kCellsize; }},
      {"CoordY", [](int r, int) { return kYll + (kRows - r) * kCellsize; }},
      {"regression_weights1", [](int, int) { return 1.0; }},
  };
  if (rank == 0) {
    for (const auto& g : interns) {
      SCOPED_TRACE(g.name);
      const int index = s.FindGrid(g.name);
      ASSERT_GT(index, 0);
      const std::string file = (*table)[index].fileName;
      EXPECT_NE(file.find(".intern."), std::string::npos) << file;
      const Rows rows = ReadBinaryGrid(file);
      ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows)) << file;
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          EXPECT_EQ(rows[r - 1][c - 1], InDomain(r, c) ? g.value(r, c) : N) << r << "," << c;
        }
      }
    }
    // Slope and aspect: the plane has one gradient, and the border cells take the mean of
    // their neighbours.
    for (const auto& [name, value] : {std::pair{"slope_angle", slope}, std::pair{"slope_aspect", aspect}}) {
      const Rows rows = ReadBinaryGrid((*table)[s.FindGrid(name)].fileName);
      ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows)) << name;
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          EXPECT_NEAR(rows[r - 1][c - 1], InDomain(r, c) ? value : N, 1e-9) << name << r << "," << c;
        }
      }
    }
  }

  // The grids derived from the soil types (made only on request, not by this variant).
  EXPECT_EQ(s.FindGrid("hydraulic_conductivity"), 0);
  s.make_nFK_kWert_and_Na();
  const GridMatrix roots = (*table)[s.FindGrid("root_depth1")].grid;
  auto soilEntry = [&](int r, int c) { return s.soilTable[static_cast<std::size_t>(SoilIndex(Soil(r, c)))]; };
  ExpectGrid("available_soil_moisture", [&](int r, int c) { return roots[r][c] * soilEntry(r, c).FCap * 10; });
  ExpectGrid("hydraulic_conductivity", [&](int r, int c) { return soilEntry(r, c).ksat_topmodel; });
  ExpectGrid("fillable_porosity", [&](int r, int c) { return 0.01 * soilEntry(r, c).mSB; });
  EXPECT_EQ((*table)[s.FindGrid("fillable_porosity")].fileName, dir.File("soil.intern.na"));

  // Zonal statistics of the standard grids: two steps, the second with doubled values.
  s.CreateStandardGridStatistics();
  const GridMatrix lai = (*table)[s.FindGrid("lai")].grid;
  const GridTableEntry& laiEntry = (*table)[s.FindGrid("lai")];
  for (int step = 1; step <= 2; ++step) {
    for (int r = static_cast<int>(laiEntry.firstRow); r <= laiEntry.lastRow; ++r) {
      for (int c = 1; c <= kCols; ++c) lai[r][c] = step * Lai(r, c);
    }
    s.ResetStandardGridStatistics();
    s.AddStandardGridStatistics();
    s.CompleteStandardGridStatistics(step, 1, 1, 2020);
  }
  s.WriteStandardGridStatistics();
  if (rank == 0) {
    // Zone means and the domain mean, worked out cell by cell.
    std::map<int, double> sums, counts;
    double total = 0, cells = 0;
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (!InDomain(r, c)) continue;
        sums[static_cast<int>(kZones[r - 1][c - 1])] += Lai(r, c);
        counts[static_cast<int>(kZones[r - 1][c - 1])] += 1;
        total += Lai(r, c);
        cells += 1;
      }
    }
    const struct {
      std::string file;
      std::function<double(int zone, int step)> mean;
      std::string title;
    } tables[] = {
        {dir.File("lai_stat.txt"),
         [&](int zone, int step) { return step * (zone == 0 ? total / cells : sums[zone] / counts[zone]); }, "lai"},
        {dir.File("out/const_stat.txt"), [](int, int) { return 3.0; }, "const3"},
    };
    for (const auto& t : tables) {
      SCOPED_TRACE(t.file);
      std::ifstream in(t.file);
      ASSERT_TRUE(in.good());
      std::string header, title, fractions;
      std::getline(in, header);
      std::getline(in, title);
      std::getline(in, fractions);
      EXPECT_EQ(header, "YY\tMM\tDD\tHH\t\"1\"\t\"2\"\t\"3\"\ttot_average");
      EXPECT_EQ(title, t.title + "_submodel:(default)");
      for (int step = 1; step <= 2; ++step) {
        long y = 0, m = 0, d = 0, h = 0;
        double z1 = 0, z2 = 0, z3 = 0, all = 0;
        ASSERT_TRUE(in >> y >> m >> d >> h >> z1 >> z2 >> z3 >> all);
        EXPECT_EQ(y, 2020);
        EXPECT_EQ(h, step);
        EXPECT_NEAR(z1, t.mean(1, step), 1e-5);
        EXPECT_NEAR(z2, t.mean(2, step), 1e-5);
        EXPECT_NEAR(z3, t.mean(3, step), 1e-5);
        EXPECT_NEAR(all, t.mean(0, step), 1e-5);
      }
      std::string rest;
      EXPECT_FALSE(in >> rest);
    }
  }
}

TEST_F(SetupGridsMpiTest, ReReadCodeGridsHoldTableIndicesAndTheLayersFollow) {
  ASSERT_EQ(RunSetup(), 0) << console.str();
  defaultini& s = *setup;
  auto expectLanduse = [&](const std::function<double(int, int)>& codes) {
    ExpectGrid("landuse", [&](int r, int c) { return MultilayerIndex(codes(r, c)); });
    ExpectGrid("landuse1", [&](int r, int c) { return Layer1(codes(r, c)); });
    ExpectGrid("landuse2", [&](int r, int c) { return Layer2(codes(r, c)); });
  };

  // The first step begins a day: both grids are read from their dated files and their codes
  // become table indices again.
  ASSERT_EQ(test::ThrownCode([&] { s.UpdatePeriodicGrids(0, 1, 1, 2020, 60); }), 0) << console.str();
  EXPECT_EQ((*table)[s.FindGrid("landuse")].periodicFileName, dir.File("landuse.asc_2020010100"));
  expectLanduse(LanduseReread);
  ExpectGrid("soil_types", [](int r, int c) { return SoilIndex(SoilReread(r, c)); });

  // The land use is not persistent: in force for two steps, then the set-up grid returns,
  // in table indices as well. The soil stays until its next re-read.
  ASSERT_EQ(test::ThrownCode([&] { s.UpdatePeriodicGrids(1, 1, 1, 2020, 60); }), 0) << console.str();
  expectLanduse(LanduseReread);
  ASSERT_EQ(test::ThrownCode([&] { s.UpdatePeriodicGrids(2, 1, 1, 2020, 60); }), 0) << console.str();
  expectLanduse(Landuse);
  ExpectGrid("soil_types", [](int r, int c) { return SoilIndex(SoilReread(r, c)); });
}

TEST_F(SetupGridsMpiTest, ThePhenologyEndStateIsWrittenWholeAtTheRelease) {
  ASSERT_EQ(RunSetup(), 0) << console.str();
  const int index = setup->FindGrid("MultipleStartTimes1");
  ASSERT_GT(index, 0);
  // Four fix points: the stack holds the forcing sum of the last release and the four days.
  ASSERT_EQ((*table)[index].levels, 5);
  setup->DeleteModule();
  setup.reset();
  if (rank != 0) return;
  std::FILE* f = std::fopen(dir.File("out/MultipleStartTimes1_End").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<double> values(12 + static_cast<std::size_t>(kRows * kCols * 6));
  const std::size_t got = std::fread(values.data(), sizeof(double), values.size(), f);
  std::fclose(f);
  ASSERT_EQ(got, values.size());
  EXPECT_EQ(values[11], 5);  // level count
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      const double* cell = &values[12 + static_cast<std::size_t>(((r - 1) * kCols + (c - 1)) * 6)];
      // Layer 1 is the forest in land use 7, the meadow in 9. On 1 January the forest has
      // passed its first fix point only; the others wait for their forcing sums (-1).
      std::vector<double> expected{N, N, N, N};
      if (InDomain(r, c)) {
        expected = Landuse(r, c) == 7 ? std::vector<double>{1, -1, -1, 366} : std::vector<double>{1, 100, 200, 366};
        EXPECT_EQ(cell[0], 0.0) << r << "," << c;
      }
      for (int i = 1; i <= 4; ++i) EXPECT_EQ(cell[i], expected[static_cast<std::size_t>(i - 1)]) << r << "," << c;
    }
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

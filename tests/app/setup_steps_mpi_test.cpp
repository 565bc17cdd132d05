// The whole set-up of a small basin under 1 to 4 processes: the rankings, the row extents
// and every grid the set-up holds must come out the same for every process count, and a
// fault found by one process must end the set-up on all of them with the same code.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "app/defaultini.h"
#include "setup_fixture.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::kNodata;
using test::Rows;

// Builds a small synthetic basin from formulas, runs the stepwise set-up on it under MPI, and
// compares what each process holds with values computed straight from the same formulas. The
// fixture writes the rasters on rank 0, composes the control file text and drives the steps,
// turning a thrown code into a return value. Tests change pieces of that text to provoke faults.
// The formulas take row and column from 1, as the set-up's grids do, while the raster rows are
// indexed from 0. Response units come last, since CreateHRUs works on the grids and tables that a
// finished RunSetup leaves behind.
constexpr double N = kNodata;

// Zone codes of the basin: a hole in rows 4 and 5, an empty row 6, holes between zones.
const Rows kZones = {
    {N, N, N, 5, 5, 5, N, N, N, N, N, N},      //
    {N, N, 5, 5, 5, 5, 3, 3, N, N, N, N},      //
    {N, 5, 5, 5, 5, 3, 3, 3, 3, N, N, N},      //
    {5, 5, 5, N, N, 3, 3, 3, 3, 3, N, N},      //
    {5, 5, 5, N, N, 3, 3, 3, 3, 3, 3, N},      //
    {N, N, N, N, N, N, N, N, N, N, N, N},      //
    {12, 12, 12, 12, 3, 3, 3, 3, 3, 3, 3, 3},  //
    {N, 12, 12, 12, 12, 3, 3, 3, 3, 3, N, N},  //
    {N, N, 12, 12, 12, 12, 3, 3, N, N, N, 3},  //
    {N, N, N, N, 12, 12, N, N, N, N, N, N},    //
};
// The basin has 10 rows and 12 columns. The loops, the rasters and the expected extents follow
// these two numbers, but cells named outright, such as the soil hole or the bad zone cell, do not
// move with them.
const int kRows = static_cast<int>(kZones.size());
const int kCols = static_cast<int>(kZones[0].size());

// Takes row and column from 1 and must not be called with 0, because the subtraction would index
// before the raster. The zone raster alone decides the domain; the other rasters also carry values
// outside it.
bool InDomain(int r, int c) { return kZones[r - 1][c - 1] != N; }
double Elevation(int r, int c) { return 800 + 20 * r + 5 * c; }
// A checkerboard, so neighbouring cells differ and a value shifted by one row or column shows up
// as a mismatch. Cell (1,4) has an odd sum and gets 11.
double LanduseCode(int r, int c) { return (r + c) % 2 ? 11 : 20; }
// The hole at row 3, column 4 lies inside the domain (zone 5), so the set-up has to fill it. The
// control file gives 7 as the default for this grid.
double SoilCode(int r, int c) { return (r == 3 && c == 4) ? N : (c < 7 ? 7 : 3); }  // one hole
// Rows cycle through 9, 4 and 0. Code 0 has no line in the irrigation table and is expected to
// stay 0 after the check.
double IrrigationCode(int r, int) { return r % 3 == 0 ? 0 : (r % 3 == 1 ? 9 : 4); }
double LinkValue(int r, int c) { return r * 100 + c; }
double Lai(int, int c) { return 0.5 * c; }

// The values the set-up must hold after the code checks (table order 20, 11 / 7, 3 / 9, 4).
double LanduseIndex(int r, int c) { return LanduseCode(r, c) == 20 ? 1 : 2; }
// The index is the position in the control file's soil table, not the order of the codes: 7 is
// listed first and gives 1, 3 gives 2. The hole counts as 7, so it also gives 1.
double SoilIndex(int r, int c) {
  const double code = SoilCode(r, c) == N ? 7 : SoilCode(r, c);
  return code == 7 ? 1 : 2;
}
// Table order again: 9 is the first line and gives 1, 4 is the second and gives 2. Rows 3, 6 and 9
// keep 0.
double IrrigationIndex(int r, int c) {
  const double code = IrrigationCode(r, c);
  return code == 9 ? 1 : (code == 4 ? 2 : 0);
}
// Rebuilds the key from the two classes in the default SpinUp section: elevation in steps of 50,
// then soil in steps of 1. The soil part uses the index, as the codes have been replaced by then.
// Cell (1,4) has elevation 840, and 840 / 50 = 16.8 is cut to 16, which with soil index 1 gives
// 0016'0001'.
std::string HruKey(int r, int c) {
  char text[64];
  std::snprintf(text, sizeof text, "%04.0lf'%04.0lf'", std::floor(Elevation(r, c) / 50), SoilIndex(r, c));
  return text;
}

// Evaluates the formula on all cells, also those outside the domain, and shifts from the formulas'
// count from 1 to the raster's count from 0.
Rows Raster(const std::function<double(int, int)>& value) {
  Rows rows(kRows, std::vector<double>(kCols));
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) rows[r - 1][c - 1] = value(r, c);
  }
  return rows;
}

class SetupStepsMpiTest : public testing::Test {
 protected:
  void SetUp() override {
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    // The grid reader's module log lands in the scratch directory.
    workingDirectory = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    if (rank == 0) {
      // The control file names this directory as the default output directory, so it is made
      // before a set-up can write there.
      std::filesystem::create_directories(dir.Path() / "out");
      test::WriteFile(dir.File("speed.dat"), "1\n");
      test::WriteFile(dir.File("zones.asc"), test::AsciiGrid(kZones, 100.0, N, 2500000.0, 1200000.0));
      Rows badZones = kZones;
      // Indexes from 0: this is row 9, column 12, the lone cell of zone 3 at the right edge. The
      // copy leaves kZones unchanged for the expected values.
      badZones[8][11] = -5;
      test::WriteFile(dir.File("badzones.asc"), test::AsciiGrid(badZones, 100.0, N, 2500000.0, 1200000.0));
      test::WriteFile(dir.File("dem.asc"), test::AsciiGrid(Raster(Elevation), 100.0, N, 2500000.0, 1200000.0));
      test::WriteFile(dir.File("landuse.asc"), test::AsciiGrid(Raster(LanduseCode), 100.0, N, 2500000.0, 1200000.0));
      test::WriteFile(dir.File("soil.asc"), test::AsciiGrid(Raster(SoilCode), 100.0, N, 2500000.0, 1200000.0));
      test::WriteFile(dir.File("irrigation.asc"),
                      test::AsciiGrid(Raster(IrrigationCode), 100.0, N, 2500000.0, 1200000.0));
      test::WriteFile(dir.File("links.asc"), test::AsciiGrid(Raster(LinkValue), 100.0, N, 2500000.0, 1200000.0));
      test::WriteFile(dir.File("lai.asc"), test::AsciiGrid(Raster(Lai), 100.0, N, 2500000.0, 1200000.0));
      // Row 1 alone gets 100000, which a class width of 1 leaves above 9999; the other rows give
      // class 1.
      test::WriteFile(dir.File("class.asc"), test::AsciiGrid(Raster([](int r, int) { return r == 1 ? 100000 : 1; }),
                                                             100.0, N, 2500000.0, 1200000.0));
    }
    // Holds the other ranks back until rank 0 has written the inputs, so that no test starts on a
    // missing or half-written file.
    MPI_Barrier(MPI_COMM_WORLD);
  }
  void TearDown() override {
    // A test that failed before its first RunSetup has no set-up object, hence the check.
    if (setup) setup->DeleteModule();
    // The working directory belongs to the whole process, so without this a later test would start
    // in this test's scratch directory.
    std::filesystem::current_path(workingDirectory);
  }

  // An extra grid goes first in the standard grid list and raises its count from 6 to 7; the count
  // must match the lines that follow. The fault tests search this text for fragments such as "9
  // sprinkler" and "40 mm every 10 day", so a change in wording here has to be repeated there. The
  // SpinUp text comes last and can be replaced as a whole.
  std::string ControlFile(const std::string& spinUp =
                              "[SpinUp]\n1\n0\n2\n2\n[elevation_model] 50 linear\n"
                              "soil_types 1 linear\n",
                          const std::string& extraGrid = "") const {
    return "[output_interval]\n24\n0\n0\n0\nDefaultOutputDirectory = " + dir.File("out/") +
           "\nWriteAsciiGrids = 1\n\n"
           "[output_list]\n0\n[coordinates]\n47\n8\n15\n1\n[meteo_data_count]\n0\n[meteo_names]\n"
           "[model_time]\n0\n1\n1\n2020\n23\n31\n12\n2020\n[radiation_correction]\n0\n"
           "[zone_grid]\n" +
           dir.File("zones.asc") + "\n[elevation_model]\n" + dir.File("dem.asc") + "\n[standard_grids]\n" +
           (extraGrid.empty() ? "6\n" : "7\n" + extraGrid + "\n") + dir.File("landuse.asc") + " landuse 0\n" +
           dir.File("soil.asc") + " soil_types fillcode=2 defaultValue=7\n" + dir.File("irrigation.asc") +
           " irrigation_codes 0\n" + "none const3 fillcode=0 readcode=0 defaultValue=3\n" + dir.File("links.asc") +
           " river_links 0\n" + dir.File("lai.asc") +
           " lai_periodic fillcode=0 periodicity = 1 M 1 persistent = 0 3\n" + "[landuse_table]\n2\n" +
           test::LanduseLine(20, "forest") + test::LanduseLine(11, "meadow") + "[soil_table]\n2\n" +
           test::SoilBlock(7, "loam", 2) + test::SoilBlock(3, "sand", 2) +
           "[irrigation]\n1\n[irrigation_table]\n2\n"
           "9 sprinkler 2 1 40 10 starting from 5 1 with 10 mm to 5 31 with 40 mm every 10 day\n"
           "4 demand 3 0 50 20\n"
           "[variable_grids]\n1\nnone albedo 0 0.2\n0\n0\n[region_transition_distance]\n0\n" +
           spinUp;
  }
  // Runs every set-up step; returns the code thrown, or 0.
  int RunSetup(const std::string& text) {
    // Must come before the new table is made: assigning the table destroys the old one while the
    // previous set-up object still exists. This lets one test call RunSetup repeatedly.
    if (setup) setup->DeleteModule();
    // Rank 0 alone writes the control file, and the barrier after it keeps the other ranks from
    // going on with the text of an earlier case.
    if (rank == 0) test::WriteFile(dir.File("run.ctl"), text);
    MPI_Barrier(MPI_COMM_WORLD);
    table = std::make_unique<GridTable>();
    int errorCode = 0;
    setup = std::make_unique<defaultini>(errorCode, log.get(), dir.File("run.ctl"), nullptr, 200, 2, table.get());
    EXPECT_EQ(errorCode, 0);
    // Set between construction and the first step, so that the steps find the speed file in the
    // scratch directory.
    setup->decompositionOptions.speedFileName = dir.File("speed.dat");
    try {
      bool done = false;
      while (!done) setup->RunInitStep(done);
    } catch (int code) {
      // The object stays in place after a fault, and the next RunSetup or TearDown calls its
      // DeleteModule. Exceptions of types other than int are not caught here.
      return code;
    }
    return 0;
  }
  // Whether this process holds the value of a domain cell: rank 0 all, the others their own
  // cells and the halo cells next to them.
  bool Holds(int r, int c) const {
    // Needs a successful RunSetup, since it reads the decomposition and looks up the MPIHalo grid
    // by name. The row test comes before the cell tests, so on ranks other than 0 the two grids
    // are indexed only within the halo rows. A halo value of 0 or more marks a cell copied from a
    // neighbour.
    if (!InDomain(r, c)) return false;
    if (rank == 0) return true;
    if (r < setup->decomposition.haloFirstRow || r > setup->decomposition.haloLastRow) return false;
    const GridMatrix halo = (*table)[setup->FindGrid("MPIHalo")].grid;
    return setup->mpiRegions[r][c] == rank || halo[r][c] >= 0;
  }
  // Cells of `grid` this process holds that differ from `expected`.
  int Mismatches(GridMatrix grid, const std::function<double(int, int)>& expected, int& held) const {
    // Adds to held without resetting it, so the caller starts it at 0 and can then demand a count
    // above 0; otherwise a process that compared no cell would pass. Comparison is exact, which
    // suits the expected values, being whole numbers or halves.
    int wrong = 0;
    for (int r = 1; r <= kRows; ++r) {
      for (int c = 1; c <= kCols; ++c) {
        if (!Holds(r, c)) continue;
        ++held;
        if (grid[r][c] != expected(r, c)) {
          ++wrong;
          ADD_FAILURE() << "rank " << rank << " cell " << r << "," << c << ": " << grid[r][c] << " instead of "
                        << expected(r, c);
        }
      }
    }
    return wrong;
  }
  bool Logged(const std::string& text) const { return console.str().find(text) != std::string::npos; }

  // Members are destroyed from the last to the first: the set-up goes before the table and the log
  // it was given pointers to, and the log before the console stream it writes to. Keep this order
  // when adding members.
  int rank = 0, size = 1;
  test::ScratchDir dir{"setup_steps_mpi"};
  std::filesystem::path workingDirectory;
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  std::unique_ptr<GridTable> table;
  std::unique_ptr<defaultini> setup;
};

TEST_F(SetupStepsMpiTest, SetUpOfASmallBasinIsTheSameForEveryProcessCount) {
  ASSERT_EQ(RunSetup(ControlFile()), 0) << console.str();
  defaultini& s = *setup;
  // The counter stands one past the final step, which shows that the loop ended by running the
  // last step and not earlier.
  EXPECT_EQ(s.StepCounter(), defaultini::kFinalStep + 1);
  EXPECT_EQ(s.ncols, kCols);
  EXPECT_EQ(s.nrows, kRows);
  EXPECT_EQ(s.xllcorner, 2500000.0);
  EXPECT_EQ(s.cellsize, 100.0);
  EXPECT_EQ(s.nodata, N);

  // Zone ranking: codes 3, 5, 12 become ranks 1, 2, 3.
  std::map<int, int> cells;
  // Counted from the raster itself: 33 cells of zone 3, 17 of zone 5 and 14 of zone 12, 64 in all.
  int total = 0;
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (!InDomain(r, c)) continue;
      ++cells[static_cast<int>(kZones[r - 1][c - 1])];
      ++total;
    }
  }
  EXPECT_EQ(s.zoneCount, 3);
  EXPECT_EQ(s.maxZoneCode, 12);
  // Indexed by zone code, so it needs 12 + 1 entries; a code that does not occur, such as 4, has
  // rank 0.
  ASSERT_EQ(s.ZoneRankTable.size(), 13u);
  EXPECT_EQ(s.ZoneRankTable[3], 1);
  EXPECT_EQ(s.ZoneRankTable[5], 2);
  EXPECT_EQ(s.ZoneRankTable[12], 3);
  EXPECT_EQ(s.ZoneRankTable[4], 0);
  // Ranks start at 1. Entry 0 stands for the whole basin, and its rel holds an area instead of a
  // share: 64 cells of 0.01 km² give 0.64.
  ASSERT_EQ(s.ZoneTable.size(), 4u);
  const int codes[] = {3, 5, 12};
  for (int k = 1; k <= 3; ++k) {
    EXPECT_EQ(s.ZoneTable[k].zonenwert, codes[k - 1]);
    EXPECT_EQ(s.ZoneTable[k].n, cells[codes[k - 1]]);
    EXPECT_DOUBLE_EQ(s.ZoneTable[k].rel, static_cast<double>(cells[codes[k - 1]]) / total);
  }
  EXPECT_DOUBLE_EQ(s.ZoneTable[0].rel, total * 0.01);  // km² of cells of 100 m

  // Row extents: every row on rank 0, the own band elsewhere.
  ASSERT_EQ(s.rowExtents.size(), static_cast<std::size_t>(kRows) + 1);
  // An extent runs from the first to the last domain cell and spans holes: row 4 gives 1 to 10
  // although columns 4 and 5 are outside. Row 0, the empty row 6 and rows outside a process's band
  // keep the default of 0 and 0.
  for (int r = 0; r <= kRows; ++r) {
    RowExtent expected;
    if (r >= 1 && (rank == 0 || (r >= s.firstRow && r <= s.lastRow))) {
      for (int c = 1; c <= kCols; ++c) {
        if (!InDomain(r, c)) continue;
        if (expected.first == 0) expected.first = c;
        expected.last = c;
      }
    }
    EXPECT_EQ(s.rowExtents[r].first, expected.first) << "row " << r;
    EXPECT_EQ(s.rowExtents[r].last, expected.last) << "row " << r;
  }

  // Every grid of the set-up, on the cells this process holds.
  const struct {
    const char* name;
    std::function<double(int, int)> expected;
  } grids[] = {
      {"[zone_grid]", [](int r, int c) { return kZones[r - 1][c - 1]; }},
      {"[elevation_model]", Elevation},
      {"landuse1", LanduseIndex},
      {"soil_types", SoilIndex},
      {"irrigation_codes", IrrigationIndex},
      {"const3", [](int, int) { return 3.0; }},
      {"river_links", LinkValue},
      {"lai_periodic", Lai},
  };
  for (const auto& g : grids) {
    SCOPED_TRACE(g.name);
    const int index = s.FindGrid(g.name, true);
    ASSERT_GT(index, 0);
    int held = 0;
    EXPECT_EQ(Mismatches((*table)[index].grid, g.expected, held), 0);
    EXPECT_GT(held, 0);
  }
  // The copy of the grid that is not kept when it is re-read.
  const GridTableEntry& lai = (*table)[s.FindGrid("lai_periodic")];
  // The control file line ends in "persistent = 0 3", which gives the false flag and the 3 hold
  // steps checked below.
  ASSERT_NE(lai.baseGrid, nullptr);
  int held = 0;
  EXPECT_EQ(Mismatches(lai.baseGrid, Lai, held), 0);
  EXPECT_FALSE(lai.persistent);
  EXPECT_EQ(lai.holdSteps, 3);
  // Each own cell belongs to exactly one process.
  std::int64_t owned = 0;
  // Halo cells carry another rank in mpiRegions and are left out, so the sum over all processes
  // reaches 64 only if cells are neither lost nor counted twice.
  for (int r = s.firstRow; r <= s.lastRow; ++r) {
    for (int c = 1; c <= kCols; ++c) owned += InDomain(r, c) && s.mpiRegions[r][c] == rank;
  }
  std::int64_t everyone = 0;
  MPI_Allreduce(&owned, &everyone, 1, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
  EXPECT_EQ(everyone, total);

  // References and tables the later models take.
  EXPECT_EQ(s.zoneGrid, (*table)[1].grid);
  EXPECT_EQ(s.elevationGrid, (*table)[2].grid);
  EXPECT_EQ(s.soilTypeGrid, (*table)[s.FindGrid("soil_types")].grid);
  EXPECT_EQ(s.irrigationCodeGrid, (*table)[s.FindGrid("irrigation_codes")].grid);
  EXPECT_EQ(s.relCellArea, nullptr);
  // The set-up holds this grid as landuse1, so the name from the control file finds nothing and
  // yields 0, an index no grid has.
  EXPECT_EQ(s.FindGrid("landuse"), 0);
  EXPECT_EQ(s.landuseLayerCount, 1);
  // Layers count from 1; entry 0 repeats layer 1. The landuse, soil and irrigation tables likewise
  // have one entry more than their two lines.
  ASSERT_EQ(s.landuseLayers.size(), 2u);
  EXPECT_EQ(s.landuseLayers[0], (*table)[s.FindGrid("landuse1")].grid);
  EXPECT_EQ(s.landuseLayers[1], s.landuseLayers[0]);
  EXPECT_EQ(s.landuseTable.size(), 3u);
  EXPECT_EQ(s.soilTable.size(), 3u);
  EXPECT_TRUE(s.multilayerLanduseTable.empty());
  ASSERT_EQ(s.irrigationTable.size(), 3u);
  // From 1 May to 31 May in steps of 10 days gives days 1, 11, 21 and 31, hence four entries,
  // counted from 1, the last with the closing 40 mm.
  EXPECT_EQ(s.irrigationTable[1].tabcnt, 4);
  EXPECT_EQ(s.irrigationTable[1].days[4], 31);
  EXPECT_EQ(s.irrigationTable[1].amounts[4], 40.0);
  // The standard grids, the decomposition grids and every grid made later are the set-up's
  // own, one after the other.
  EXPECT_EQ(table->FirstFreeIndex(), s.ownGridCount + 3);
  // Index 0 is empty and 1 and 2 hold the zone and elevation grids, so further grids start at 3.
  // Six standard grids and three more come before the first variable grid, at 12.
  EXPECT_EQ(s.firstVariableGridIndex, 6 + 3 + 3);
  if (rank == 0) {
    EXPECT_TRUE(std::filesystem::exists(dir.File("out/MPIRegions_0")));
    EXPECT_TRUE(Logged("check_irrig_Codes"));
    EXPECT_TRUE(Logged("check_SOIL_Codes..."));
    EXPECT_TRUE(Logged("11 replaced by 2 ..."));
  }

  // Response units: the key of every own cell, masters among the own cells.
  int spinUp = 0, preSpinUp = 0, repeats = 0;
  HydrologicResponseUnitList units;
  // The lambda turns a thrown code into a value, so a fault stops the test here with its number
  // instead of as an uncaught exception.
  ASSERT_EQ(([&] {
              try {
                s.CreateHRUs(spinUp, preSpinUp, repeats, units);
              } catch (int code) {
                return code;
              }
              return 0;
            })(),
            0);
  EXPECT_EQ(spinUp, 1);
  EXPECT_EQ(repeats, 2);
  // The units of the whole domain, numbered in grid order, each with its first cell as master.
  std::map<std::string, int> numberOfKey;
  // Both lists begin with a placeholder, so a unit's number is also its index. The next number is
  // the size of keyOf before the push. Cells (1,4) and (1,5), at 840 and 845, share class 16 and
  // become unit 1; cell (1,6), at 850, falls in class 17 and is the master of unit 2.
  std::vector<std::pair<int, int>> masterOf(1);
  std::vector<std::string> keyOf(1);
  for (int r = 1; r <= kRows; ++r) {
    for (int c = 1; c <= kCols; ++c) {
      if (!InDomain(r, c)) continue;
      if (numberOfKey.emplace(HruKey(r, c), static_cast<int>(keyOf.size())).second) {
        keyOf.push_back(HruKey(r, c));
        masterOf.emplace_back(r, c);
      }
    }
  }
  auto expectedUnit = [&](int r, int c) { return InDomain(r, c) ? numberOfKey[HruKey(r, c)] : N; };
  // Gives the unit's number at its master cell and nodata at its other cells, so the master grid
  // has one marked cell per unit.
  auto expectedMaster = [&](int r, int c) {
    if (!InDomain(r, c)) return N;
    const int number = numberOfKey[HruKey(r, c)];
    return masterOf[number] == std::pair{r, c} ? number : N;
  };
  // Every process holds the same list.
  ASSERT_EQ(units.size(), keyOf.size());
  for (std::size_t k = 1; k < units.size(); ++k) {
    EXPECT_EQ(units[k].number, static_cast<int>(k));
    EXPECT_EQ(units[k].key, keyOf[k]);
    EXPECT_EQ(units[k].masterRow, masterOf[k].first);
    EXPECT_EQ(units[k].masterColumn, masterOf[k].second);
    const auto [mr, mc] = masterOf[k];
    // Ownership is compared only for masters within this process's rows, where its own region grid
    // can be consulted.
    if (mr >= s.firstRow && mr <= s.lastRow) {
      EXPECT_EQ(units[k].masterRank == rank, s.mpiRegions[mr][mc] == rank) << k;
    }
  }
  const GridMatrix unitGrid = (*table)[s.FindGrid("HydrologicResponseUnits")].grid;
  const GridMatrix masterGrid = (*table)[s.FindGrid("MasterHydrologicResponseUnits")].grid;
  int unitCells = 0, masterCells = 0;
  EXPECT_EQ(Mismatches(unitGrid, expectedUnit, unitCells), 0);
  EXPECT_EQ(Mismatches(masterGrid, expectedMaster, masterCells), 0);
  if (rank == 0) {
    // The gathered files hold the numbering of the whole domain, whatever the process count.
    for (const auto& [file, expected] :
         {std::pair<std::string, std::function<double(int, int)>>{"out/All_HydrologicResponseUnits", expectedUnit},
          {"out/Master_HydrologicResponseUnits", expectedMaster}}) {
      const Rows written = test::ReadAsciiRows(dir.File(file));
      ASSERT_EQ(written.size(), static_cast<std::size_t>(kRows)) << file;
      for (int r = 1; r <= kRows; ++r) {
        for (int c = 1; c <= kCols; ++c) {
          // Cells outside the domain are not compared, so the test makes no demand on what the
          // files hold there.
          if (InDomain(r, c)) {
            EXPECT_EQ(written[r - 1][c - 1], expected(r, c)) << file << " " << r << "," << c;
          }
        }
      }
    }
  }
  EXPECT_TRUE(std::filesystem::exists(dir.File("out/All_HydrologicResponseUnits_00" + std::to_string(rank))));
}

// A river-link grid of read code 0 is made in memory, as every standard grid of read code 0:
// its file is not opened.
TEST_F(SetupStepsMpiTest, RiverLinksOfReadCodeZeroAreNotRead) {
  // The replaced line names a file that is never written, so opening it would fail. The expected
  // value changes from the link formula to the default of 0.
  std::string text = ControlFile();
  const std::string line = dir.File("links.asc") + " river_links 0\n";
  ASSERT_NE(text.find(line), std::string::npos);
  text.replace(text.find(line), line.size(),
               dir.File("absent_links.asc") + " river_links fillcode=0 readcode=0 defaultValue=0\n");
  ASSERT_EQ(RunSetup(text), 0) << console.str();
  const int index = setup->FindGrid("river_links", true);
  ASSERT_GT(index, 0);
  int held = 0;
  EXPECT_EQ(Mismatches((*table)[index].grid, [](int, int) { return 0.0; }, held), 0);
  EXPECT_GT(held, 0);
}

TEST_F(SetupStepsMpiTest, AFaultFoundByOneProcessEndsTheSetUpOnAll) {
  const struct {
    std::string text;
    int code;
    std::string message;
  } cases[] = {
      {[&] {
         std::string text = ControlFile();
         // The grid still holds 7, including the filled hole, while the table now lists 8 and 3.
         // If a fragment is not found, replace throws std::out_of_range, so a stale search text
         // cannot pass unnoticed.
         text.replace(text.find("7 loam"), 1, "8");  // soil code 7 no longer in the table
         return text;
       }(),
       32, "soil type 7 in grid " + dir.File("soil.asc") + " (soil_types)\nis not present in the control file"},
      {[&] {
         std::string text = ControlFile();
         // Rows 1, 4, 7 and 10 still carry code 9, which the table, now with 2 and 4, no longer
         // covers.
         text.replace(text.find("9 sprinkler"), 1, "2");
         return text;
       }(),
       31, "irrigation type 9 in grid"},
      {[&] {
         std::string text = ControlFile();
         text.replace(text.find("40 mm every 10 day"), 18, "40 mm every 0 day");
         return text;
       }(),
       29, "the step \"every 0\" must be at least one day"},
  };
  // Swaps the zone raster path, which occurs once in the text. The first case names a file that
  // was never written, the second the raster with the code -5.
  auto withZones = [&](const std::string& name) {
    std::string text = ControlFile();
    text.replace(text.find(dir.File("zones.asc")), dir.File("zones.asc").size(), dir.File(name));
    return text;
  };
  const struct {
    std::string text;
    int code;
    std::string message;
  } zoneCases[] = {
      {withZones("absent.asc"), 21, "error opening " + dir.File("absent.asc")},
      {withZones("badzones.asc"), 3, "invalid zone code in " + dir.File("badzones.asc")},
  };
  for (const auto& c : zoneCases) {
    SCOPED_TRACE(c.message);
    // Emptied before each case, so that a message logged by an earlier one cannot satisfy the
    // check.
    console.str("");
    EXPECT_EQ(RunSetup(c.text), c.code);
    if (rank == 0) {
      EXPECT_TRUE(Logged(c.message)) << console.str();
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    console.str("");
    EXPECT_EQ(RunSetup(c.text), c.code);
    // The text is looked for on rank 0, whichever process met the fault, while the code is
    // compared on all ranks.
    if (rank == 0) {
      EXPECT_TRUE(Logged(c.message)) << console.str();
    }
  }
}

TEST_F(SetupStepsMpiTest, AClassFaultOfAnotherProcessReachesTheLog) {
  // Only the cells of row 1, of the last process, have a class above 9999.
  ASSERT_EQ(RunSetup(ControlFile("[SpinUp]\n1\n0\n1\n1\nclass 1 linear\n", dir.File("class.asc") + " class 0")), 0);
  int spinUp = 0, preSpinUp = 0, repeats = 0;
  HydrologicResponseUnitList units;
  int code = 0;
  try {
    setup->CreateHRUs(spinUp, preSpinUp, repeats, units);
  } catch (int thrown) {
    code = thrown;
  }
  EXPECT_EQ(code, 1031);
  if (rank == 0) {
    // Columns 4 to 6 of row 1 all exceed the limit; the message names the first of them.
    EXPECT_TRUE(Logged("Creating HRUs resulted in a re-classify result of 100000 for grid class at row=1 and col=4."))
        << console.str();
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

// Construction of the soil model on a small basin at any number of processes: its grids and
// their start values, the module-log lines at the start of the run, glacier records,
// sections and their failures, and the accessors.

#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "app/setup_fixture.h"
#include "soil/soil_model_fixture.h"
#include "support/test_files.h"
#include "support/thrown_code.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::SoilModelFixture;
using test::SoilRun;

// A file that cannot be opened yields an empty string, because nothing is inserted into the
// stream. A missing log or table therefore shows up as a failed text comparison in the calling
// test, not as an exception.
std::string ReadText(const std::string& name) {
  std::ifstream in(name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The expected start-of-run lines, computed from the whole basin on one process.
std::string ExpectedMeanLines(const SoilTableEntry& soil) {
  // Water column of one cell in m, with ten layers of 0.1 m. Layers 1 to 5 stand above the water
  // table and take the content for a suction that falls from 0.5 in layer 1 to 0.1 in layer 5.
  // Layers 6 to 10 are saturated at 0.43 and together hold 0.215 m.
  double column = 0.0;
  for (int k = 1; k <= 10; ++k) {
    const double theta = k <= 5 ? soil.WaterContentFromSuction(k, (6 - k) * 0.1) : 0.43;
    column += theta * 0.1;
  }
  // Sums over the basin: wu and wg collect water for the ice-free and the glacierised parts, au
  // and ag the matching divisors. They need the whole basin, so the fixture's formulas for zone,
  // glacier share and cell area are used instead of the model's own grids, which a process holds
  // only for its rows.
  double wu = 0, wg = 0, au = 0, ag = 0;
  for (int r = 1; r <= SoilModelFixture::kRows; ++r) {
    for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
      // Cells outside the basin must stay out of both the sums and the divisors, otherwise the
      // means would change with the shape of the basin.
      if (SoilModelFixture::Zone(r, c) == SoilModelFixture::kNodata) continue;
      const double f = SoilModelFixture::Glacier(r, c), w = SoilModelFixture::CellArea(r, c);
      wu += column * (1 - f);
      wg += 0.43 * f;
      au += f + (1 - f) * w;
      ag += (1 - f) + f * w;
    }
  }
  char text[1000];
  // The caller searches the log for this text as one block, so wording, order of the three lines
  // and the six decimals of %lf all have to agree with what the model writes.
  std::snprintf(text, sizeof text,
                "mean soil water content for all cells at model-start: %lf m^3/m^2\n"
                "mean soil water content for unglacierized or only partly unglacierized cells at model-start: %lf "
                "m^3/m^2\n"
                "mean soil water content for partly or completely glacierized cells at model-start: %lf m^3/m^2\n",
                wu / au + wg / ag, wu / au, wg / ag);
  return text;
}

TEST(SoilModelSetup, StartOfRunSoilWaterLinesAndColdStart) {
  SoilModelFixture f("soil_start_lines");
  f.AddBasinGrids();
  SoilRun run;
  // Row 5, column 3, counted from 1. With several processes the row may belong to a process other
  // than 0, which is why the log checks below treat the basin means and the control cell's line
  // separately.
  run.controlPoint = "5 3";
  ASSERT_EQ(f.Make(run), 0) << f.console.str();
  unsatzonmodellklasse& m = *f.model;
  EXPECT_EQ(m.LayerCount(), 10);
  EXPECT_EQ(m.SubbasinCount(), 3);

  // Each process has its own module log, named by rank. The basin means are looked for in the log
  // of rank 0, whatever the number of processes.
  const std::string own = ReadText(f.dir.File("modell_" + std::to_string(f.rank) + ".log"));
  if (f.rank == 0) {
    EXPECT_NE(own.find(ExpectedMeanLines(f.soilTable[1])), std::string::npos) << own;
  }
  // Only the process of the control cell writes its line.
  const bool holdsControlCell = SoilModelFixture::OwnerOfRow(5) == f.rank;
  // Compares two truth values, so the test fails both when the owner lacks the line and when
  // another process writes it too.
  EXPECT_EQ(own.find("soil water content (for control point r=5 c=3) at model-start: ") != std::string::npos,
            holdsControlCell)
      << own;

  // Cold start with ini_gw_level 2: water table in layer 6, its top 0.5 m below the surface.
  const int L = 10;
  // Both indexes are looked up once before the loops; FindGrid gives 0 for a name that is not
  // registered.
  const int level = m.FindGrid("groundwater_level"), distance = m.FindGrid("groundwater_distance");
  for (int r = f.firstRow; r <= f.lastRow; ++r) {
    for (int c = 1; c <= SoilModelFixture::kCols; ++c) {
      SCOPED_TRACE(std::to_string(r) + "/" + std::to_string(c));
      const bool inside = SoilModelFixture::Zone(r, c) != SoilModelFixture::kNodata;
      const double* geo = m.geodeticHeads[r][c];
      const double* theta = m.theta[r][c];
      if (!inside) {
        // Cells outside the basin keep nodata in the layer stacks as well. The other expectations
        // make no sense there, so the loop goes on to the next cell.
        EXPECT_EQ(theta[3], SoilModelFixture::kNodata);
        continue;
      }
      // Level 0 of the geodetic heads is the land surface and level k the lower edge of layer k.
      // Level 10 therefore lies 1.0 m below the surface.
      EXPECT_DOUBLE_EQ(geo[0], SoilModelFixture::Elevation(r, c));
      EXPECT_NEAR(geo[L], SoilModelFixture::Elevation(r, c) - 1.0, 1e-9);
      // Layer 6 is the first saturated one, hence the exact 0.43; layer 5 just above it must
      // already be drier.
      EXPECT_EQ(theta[6], 0.43);
      EXPECT_LT(theta[5], 0.43);
      EXPECT_EQ(f.table[level].grid[r][c], 6);
      // The distance is negative below the surface: five layers of 0.1 m above the water table
      // give -0.5.
      EXPECT_NEAR(f.table[distance].grid[r][c], -0.5, 1e-9);
      // The hydraulic head is the height of the layer's middle minus its suction. For layer 2
      // under a surface at height z the middle is z - 0.15 and the suction 0.4, which gives z -
      // 0.55.
      EXPECT_NEAR(m.hydraulicHeads[r][c][2],
                  (geo[1] + geo[2]) / 2 - f.soilTable[1].SuctionFromWaterContent(2, theta[2]), 1e-9);
      // The grid holds the slope angle in radians despite its name: row 2 has 18 degrees, about
      // 0.314. The shortened value of pi matters, because full pi would differ by about 3e-11 in
      // row 1, more than the tolerance of 1e-12.
      EXPECT_NEAR(f.table[m.FindGrid("tangens_beta")].grid[r][c], 9.0 * r * 3.141592653 / 180.0, 1e-12);
    }
  }
}

TEST(SoilModelSetup, RegistrationOrderAndControlTables) {
  SoilModelFixture f("soil_grids");
  // Two land-use layers, so that the plant columns of the control table appear twice and
  // LanduseLayerCount has something other than 1 to report.
  f.AddBasinGrids(2);
  SoilRun run;
  run.controlPoint = "5 3";
  ASSERT_EQ(f.Make(run), 0) << f.console.str();
  // The expected sequence of registration. Other grids may lie between two of these names, as only
  // the order is compared, not the distance between indexes.
  const char* order[] = {"groundwater_distance",
                         "geodetic_heads",
                         "theta",
                         "hydraulic_heads",
                         "baseflow",
                         "groundwater_level",
                         "Theta_in_GWLEVEL",
                         "q_down",
                         "q_downext",
                         "SB_1_grid",
                         "MeanThetaInRootZone",
                         "GWTableExtern",
                         "Balance",
                         "tangens_beta",
                         "SB_2_grid",
                         "macropore_infiltration",
                         "ROOTgrid",
                         "groundwater_recharge",
                         "Capillar_Uprise",
                         "Percolation",
                         "directflow",
                         "interflow",
                         "infiltration_excess",
                         "total_infiltration",
                         "infiltration_saturation"};
  // Starting from 0 lets the one comparison also catch a missing grid: FindGrid returns 0 for it,
  // which is never greater than the previous index.
  int previous = 0;
  for (const char* name : order) {
    const int index = f.model->FindGrid(name);
    EXPECT_GT(index, previous) << name;
    previous = index;
  }
  // Grids that depend on a switch must not be registered in a run without it: the first belongs to
  // ponding, and ETR2ETP comes with irrigation.
  EXPECT_EQ(f.model->FindGrid("ponding_storage"), 0);
  EXPECT_EQ(f.model->FindGrid("ETR2ETP"), 0);
  EXPECT_EQ(f.model->FindGrid("SBLOW_grid"), 0);
  EXPECT_EQ(f.model->LanduseLayerCount(), 2);
  ASSERT_NE(f.model->Statistic("qd.stat"), nullptr);

  // Control-point tables only on the process of the control cell.
  const bool owner = SoilModelFixture::OwnerOfRow(5) == f.rank;
  EXPECT_EQ(!f.model->ControlBuffers().empty(), owner);
  int writers = 0, mine = f.model->ControlBuffers().empty() ? 0 : 1;
  // The reduction is collective, so every process has to reach it, including those without a
  // control table. It also waits for the owner's contribution, so the owner has left the set-up,
  // where other.txt is made, before any process looks for the file.
  MPI_Allreduce(&mine, &writers, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
  EXPECT_EQ(writers, 1);
  EXPECT_TRUE(std::filesystem::exists(f.dir.File("other.txt")));
  if (owner) {
    const std::string other = ReadText(f.dir.File("other.txt"));
    std::size_t tabs = 0;
    // Counts the tabs of the whole file, which holds just the header at this point, before any
    // time step has run.
    for (char ch : other) tabs += ch == '\t';
    // Four date columns come first, and the 12 stands for six plant values in each of the two
    // land-use layers. The total is 33 tabs.
    EXPECT_EQ(tabs, 4u + 16 + 2 + 12 - 1) << other;  // QD is glued to the cell name
    // rfind with start position 0 tests for a prefix: it can match only at the very beginning and
    // does not search the rest of the text.
    EXPECT_EQ(other.rfind("YY\tMM\tDD\tHH\totherdata[5][3]QD\tQI\t", 0), 0u);
    EXPECT_NE(other.find("\tLAI_2\tVCF_2\tRSC_2\tRSI_2\tROOT_2\tZ0_2\n"), std::string::npos);
    // The whole file is compared, not just its start: one column for each of the ten layers, each
    // followed by a tab, even the last one.
    EXPECT_EQ(ReadText(f.dir.File("hhyd.txt")),
              "YY\tMM\tDD\tHH\thhyd[5][3][1]\t[2]\t[3]\t[4]\t[5]\t[6]\t[7]\t[8]\t[9]\t[10]\t\n");
    EXPECT_EQ(ReadText(f.dir.File("etr.txt"))
                  .rfind("YY\tMM\tDD\tHH\tetr[5][3](etr[0] is evaporation from first layer)[0]\t[1]\t", 0),
              0u);
    const auto& buffers = f.model->ControlBuffers();
    EXPECT_EQ(buffers[unsatzonmodellklasse::kThetaTable].capacity, 17476u);
    EXPECT_EQ(buffers[unsatzonmodellklasse::kOtherTable].valueCount, 31u);
  }
}

TEST(SoilModelSetup, GlacierRecordsOnEveryProcess) {
  SoilModelFixture f("soil_glacier");
  f.AddBasinGrids();
  ASSERT_EQ(f.Make(SoilRun{}), 0) << f.console.str();
  const auto& g = f.model->GlacierRecords();
  // Records are indexed by the sub-basin number 1 to 3, so the vector has four entries and entry 0
  // belongs to no sub-basin.
  ASSERT_EQ(g.size(), 4u);
  EXPECT_FALSE(g[1].glacierised);
  // The expected areas are the same on all processes although each one holds only some rows, so
  // the model has to combine the parts before it fills the records.
  EXPECT_EQ(g[1].nonGlacierArea, 8);
  EXPECT_TRUE(g[3].glacierised);
  EXPECT_EQ(g[3].glacierArea, 3);
  EXPECT_EQ(g[3].nonGlacierArea, 4);
}

TEST(SoilModelSetup, StoredGroundwaterDistanceSaturatesTheColumn) {
  SoilModelFixture f("soil_mode2");
  f.AddBasinGrids(1, false);
  // A water table 0.05 m below the surface lies inside layer 1, which reaches down to 0.1 m. The
  // set-up must then saturate all ten layers, from this one grid alone.
  test::Rows rows(SoilModelFixture::kRows, std::vector<double>(SoilModelFixture::kCols, -0.05));
  // Rank 0 alone writes the file, since all processes share the scratch directory.
  if (f.rank == 0) test::WriteFile(f.dir.File("grid7.asc"), test::AsciiGrid(rows, 1000.0));
  SoilRun run;
  run.storageMode = 2;
  ASSERT_EQ(f.Make(run), 0) << f.console.str();
  for (int r = f.firstRow; r <= f.lastRow; ++r) {
    // With ini_gw_level and a cold start, layers 1 to 5 would be drier than 0.43, so equality here
    // proves that the stored distance decided the state.
    for (int k = 1; k <= 10; ++k) EXPECT_EQ(f.model->theta[r][1][k], 0.43) << r << " " << k;
    EXPECT_NEAR(f.model->groundwaterDistance[r][1], -0.05, 1e-12);
  }
}

TEST(SoilModelSetup, StateReadFromFilesInModeThree) {
  SoilModelFixture f("soil_mode3");
  f.AddBasinGrids(1, false);
  // The content depends on layer and row, so that swapped layers or wrongly distributed rows
  // change the result. Layer 7 of row 2, for instance, is 0.2 + 0.07 + 0.002 = 0.272.
  f.WriteStackFile("grid3.asc", 10, [](int r, int, int k) { return 0.2 + 0.01 * k + 0.001 * r; });  // theta
  f.WriteStackFile("grid4.asc", 10, [](int, int, int k) { return 300.0 - k; });                     // heads
  // Writes a grid with one value in all cells. The number in the file name is the place of the
  // grid line in the control file, counted from 0, and decides which state variable reads it.
  auto grid = [&](const std::string& name, double v) {
    test::Rows rows(SoilModelFixture::kRows, std::vector<double>(SoilModelFixture::kCols, v));
    if (f.rank == 0) test::WriteFile(f.dir.File(name), test::AsciiGrid(rows, 1000.0));
  };
  // The column is only 1 m deep and layer 4 starts at 0.3 m, so a distance of -1.5 fits neither.
  // The values are chosen apart from each other on purpose: the test shows that each is taken from
  // its own file and not derived from another.
  grid("grid7.asc", -1.5);   // groundwater distance
  grid("grid8.asc", 0.33);   // theta in the groundwater layer
  grid("grid10.asc", 4);     // groundwater layer
  grid("grid16.asc", 0.25);  // base flow
  SoilRun run;
  run.storageMode = 3;
  ASSERT_EQ(f.Make(run), 0) << f.console.str();
  const unsatzonmodellklasse& m = *f.model;
  for (int r = f.firstRow; r <= f.lastRow; ++r) {
    EXPECT_DOUBLE_EQ(m.theta[r][2][7], 0.27 + 0.001 * r);
    EXPECT_DOUBLE_EQ(m.hydraulicHeads[r][2][3], 297.0);
    // The geodetic heads follow from the elevation and the layer thicknesses. They would be near
    // 300 if they had been filled from the heads file by mistake.
    EXPECT_DOUBLE_EQ(m.geodeticHeads[r][2][0], SoilModelFixture::Elevation(r, 2));  // computed, not read
    EXPECT_EQ(m.groundwaterLevel[r][2], 4);
    EXPECT_EQ(m.thetaInGwLevel[r][2], 0.33);
    EXPECT_EQ(m.groundwaterDistance[r][2], -1.5);
    EXPECT_EQ(m.baseflow[r][2], 0.25);
  }
}

// Soil evaporation dries the top layer of a bare soil below theta_res (down to 0 at most): the
// end state of such a dry spell, written as the run writes it, is a state a warm start goes on
// from.
TEST(SoilModelSetup, EndStateOfADrySpellWarmStarts) {
  constexpr int R = SoilModelFixture::kRows, C = SoilModelFixture::kCols, L = 10;
  constexpr double N = SoilModelFixture::kNodata;
  SoilModelFixture dry("soil_dry_spell");
  dry.AddBasinGrids(1, false);
  // No rain at all, so that evaporation is not made good during the spell. This is also the grid
  // that the model binds as its water input further down.
  dry.AddGrid("precipitation", [](int, int) { return 0.0; });
  dry.landuse.resize(2);  // land use 1, whose evaporation dries the soil
  for (int r = 1; r <= R; ++r) {
    for (int c = 1; c <= C; ++c) {
      if (SoilModelFixture::Zone(r, c) == N) continue;
      dry.table[dry.registrar.FindGrid("vegetation_coverage_degree1")].grid[r][c] = 0.0;  // bare soil
      // Evaporation runs from 5 in column 1 to 8 in column 4, so the end state differs between
      // columns and a mix-up on the way through the files would be noticed.
      dry.table[dry.registrar.FindGrid("potential_evaporation")].grid[r][c] = 4.0 + c;  // mm per hour
    }
  }
  ASSERT_EQ(dry.Make(SoilRun{}), 0) << dry.console.str();
  unsatzonmodellklasse& m = *dry.model;
  // Has to come before the first time step. With neither throughfall nor snow grid present the
  // choice falls on precipitation; without that grid the call would stop with code 33.
  m.SelectWaterInputGrid(false);
  TracerTable tracers(2);
  {
    // Relative file names used during the steps must resolve in the scratch directory. The old
    // directory is kept, since the second fixture and the later tests run in the same process.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dry.dir.Path());
    int code = 0;
    // The steps need this second stage of the set-up, which runs after construction. Its result
    // comes back through code, which is why code is checked before the loop.
    m.InitTracers(code, 0, &tracers, dry.registry.Entries(), dry.registry.Capacity());
    ASSERT_EQ(code, 0);
    // Two days in hourly steps, each as begin, run and end in this order. The day follows from the
    // running hour: 30 becomes hour 6 of day 2.
    for (int hour = 0; hour < 48; ++hour) {
      m.BeginTimeStep(hour % 24, 1 + hour / 24, 7, 2000);
      m.RunTimeStep(hour % 24, 1 + hour / 24, 7, 2000);
      m.EndTimeStep();
    }
    std::filesystem::current_path(previous);
  }
  // The end state of every process's cells, on every process.
  auto gather = [&](const std::function<double(int, int, int)>& value, int levels) {
    // Each process fills in its own cells and leaves 0 elsewhere, so the sum over all processes is
    // a plain merge. Level 0 is kept too, which makes levels + 1 values per cell and 264 for the
    // ten-layer stacks.
    std::vector<double> mine(static_cast<std::size_t>(R * C * (levels + 1)), 0.0), all(mine.size());
    for (int r = dry.firstRow; r <= dry.lastRow; ++r) {
      for (int c = 1; c <= C; ++c) {
        // A cell counted by two processes would come out doubled in the sum, so ownership is asked
        // for each cell and not assumed from the row range.
        if (!m.IsOwnCell(r, c)) continue;
        for (int k = 0; k <= levels; ++k) {
          // Rows, columns and levels lie one after the other, the level running fastest. With ten
          // levels, row 2, column 3, level 1 goes to (4 + 2) * 11 + 1 = 67.
          mine[static_cast<std::size_t>(((r - 1) * C + c - 1) * (levels + 1) + k)] = value(r, c, k);
        }
      }
    }
    // Collective, so all processes must call gather the same number of times and in the same
    // order, even one that owns no cell.
    MPI_Allreduce(mine.data(), all.data(), static_cast<int>(all.size()), MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return all;
  };
  const std::vector<double> theta = gather([&](int r, int c, int k) { return m.theta[r][c][k]; }, L);
  const std::vector<double> heads = gather([&](int r, int c, int k) { return m.hydraulicHeads[r][c][k]; }, L);
  // Turns a gathered vector into a function of row, column and level, the form WriteStackFile
  // takes. The vector is held by reference and must outlive the function, and levels has to be the
  // number given to gather, or the index goes astray.
  auto at = [](const std::vector<double>& v, int levels) {
    return [&v, levels](int r, int c, int k) {
      return v[static_cast<std::size_t>(((r - 1) * C + c - 1) * (levels + 1) + k)];
    };
  };
  // The spell has dried the top layer of every cell below theta_res (0.078).
  double wettest = 0.0;
  for (int r = 1; r <= R; ++r) {
    for (int c = 1; c <= C; ++c) {
      if (SoilModelFixture::Zone(r, c) == N) continue;
      // If the largest content of layer 1 lies below the limit, so do those of all other cells,
      // and one comparison after the loop is enough.
      wettest = std::max(wettest, at(theta, L)(r, c, 1));
    }
  }
  // The margin of 0.001 makes sure that the spell truly went below theta_res. Otherwise the warm
  // start would pass without having met the case it is here for.
  EXPECT_LT(wettest, 0.078 - 1e-3);

  SoilModelFixture warm("soil_dry_spell_warm");
  warm.AddBasinGrids(1, false);
  // The file names match those of the mode 3 test: 3 is theta and 4 the hydraulic heads, followed
  // below by the four single grids.
  warm.WriteStackFile("grid3.asc", L, at(theta, L));
  warm.WriteStackFile("grid4.asc", L, at(heads, L));
  auto grid = [&](const std::string& name, GridMatrix g) {
    // Gathering with 0 levels gives one value per cell. It stands outside the rank condition
    // because all processes have to take part, though only rank 0 writes the file.
    const std::vector<double> v = gather([&](int r, int c, int) { return g[r][c]; }, 0);
    test::Rows rows(R, std::vector<double>(C, N));
    for (int r = 1; r <= R; ++r) {
      for (int c = 1; c <= C; ++c) {
        // The vectors in rows count from 0, the model's grids from 1. Cells outside the basin keep
        // the nodata they were filled with, not the 0 that gather leaves for cells nobody owns.
        if (SoilModelFixture::Zone(r, c) != N) rows[r - 1][c - 1] = at(v, 0)(r, c, 0);
      }
    }
    if (warm.rank == 0) test::WriteFile(warm.dir.File(name), test::AsciiGrid(rows, 1000.0));
  };
  grid("grid7.asc", m.groundwaterDistance);
  grid("grid8.asc", m.thetaInGwLevel);
  grid("grid10.asc", m.groundwaterLevel);
  grid("grid16.asc", m.baseflow);
  SoilRun run;
  run.storageMode = 3;
  // The point of the test: contents below theta_res in the top layer must not be refused as an
  // invalid state.
  ASSERT_EQ(warm.Make(run), 0) << warm.console.str();
  for (int r = warm.firstRow; r <= warm.lastRow; ++r) {
    for (int c = 1; c <= C; ++c) {
      if (!warm.model->IsOwnCell(r, c)) continue;
      // Text grids keep six significant digits.
      for (int k = 1; k <= L; ++k) {
        // Rounding to six significant digits changes a value by at most 5e-6 of itself, so the
        // tolerance scales with the content. A layer dried to exactly 0 must come back as exactly
        // 0.
        EXPECT_NEAR(warm.model->theta[r][c][k], at(theta, L)(r, c, k), 5e-6 * at(theta, L)(r, c, k));
      }
    }
  }
}

TEST(SoilModelSetup, StoredStackWithOtherLevelCountIsFatal) {
  SoilModelFixture f("soil_mode3_levels");
  f.AddBasinGrids(1, false);
  // Five levels against the ten soil layers. The other state files are not written, so the set-up
  // has to stop at this stack with its own message.
  f.WriteStackFile("grid3.asc", 5, [](int, int, int) { return 0.3; });
  SoilRun run;
  run.storageMode = 3;
  EXPECT_EQ(f.Make(run), 13);
  if (f.rank == 0) {
    EXPECT_TRUE(f.Logged("wrong number of levels in stack grid3.asc (there are 5 level, it must be 10"))
        << f.console.str();
  }
}

TEST(SoilModelSetup, IrrigationGrids) {
  for (const bool ratioGridExists : {false, true}) {
    SoilModelFixture f("soil_irrigation");
    f.AddBasinGrids();
    // The upper three rows carry irrigation code 1 and the others 0, so irrigated and dry cells
    // are both checked in the same run.
    f.AddGrid("irrigation_codes", [](int r, int) { return r <= 3 ? 1.0 : 0.0; });
    // In the second pass another sub-model has already registered the grid, and the soil model
    // must share it. In the first pass the soil model has to create it.
    const int earlier = ratioGridExists ? f.AddGrid("ETR2ETP", [](int, int) { return 0.7; }) : 0;
    // The table is indexed by irrigation code, so entry 1 serves the cells with code 1 and entry 0
    // only fills the place.
    f.irrigation.resize(2);
    f.irrigation[1].method = 3;
    f.irrigation[1].psi_dry = 3.45;
    f.irrigation[1].psi_wet = 0.5;
    ASSERT_EQ(f.Make(SoilRun{}), 0) << f.console.str();
    const unsatzonmodellklasse& m = *f.model;
    const SoilTableEntry& soil = f.soilTable[1];
    const int ratio = m.FindGrid("ETR2ETP");
    ASSERT_GT(ratio, 0);
    // A grid registered under a name always has a file name: its entry is never taken as free.
    EXPECT_FALSE(f.table[ratio].IsFree());
    if (ratioGridExists) {
      EXPECT_EQ(ratio, earlier);
    }
    // The flag records whether the soil model made the grid itself, which is false when it found
    // the grid of an earlier sub-model.
    EXPECT_EQ(m.etr2etpOwned, !ratioGridExists);
    EXPECT_EQ(m.OptionsText(), "+ir,");
    for (int r = f.firstRow; r <= f.lastRow; ++r) {
      SCOPED_TRACE(r);
      const double* theta = m.theta[r][2];
      // An existing grid keeps its values of 0.7; a new one starts at a ratio of 1.0.
      EXPECT_EQ(f.table[ratio].grid[r][2], ratioGridExists ? 0.7 : 1.0);
      if (r <= 3) {
        // The limits are given as suctions in the irrigation table and turned into water contents
        // for the grid. The larger suction, 3.45, gives the lower content.
        EXPECT_DOUBLE_EQ(m.sbLow[r][2], soil.WaterContentFromSuction(2, 3.45));
        EXPECT_DOUBLE_EQ(m.sbHigh[r][2], soil.WaterContentFromSuction(2, 0.5));
      } else {
        // Cells without irrigation hold nodata, so a limit of 0 cannot be mistaken for a real one.
        EXPECT_EQ(m.sbLow[r][2], SoilModelFixture::kNodata);
      }
      // Root depth 1 m: the whole profile.
      double whole = 0;
      for (int k = 1; k <= 10; ++k) whole += 0.1 * theta[k];
      // With a depth of exactly 1 m, the water column in m and the mean content are the same
      // number, which lets the next line pass sb1 on as a content.
      EXPECT_NEAR(m.sb1[r][2], whole, 1e-7);
      // Despite its name the grid holds a suction: the mean content of the root zone converted
      // with the parameters of layer 1.
      EXPECT_DOUBLE_EQ(m.meanThetaRootZone[r][2], soil.SuctionFromWaterContent(1, m.sb1[r][2]));
    }
  }
}

std::string HeatSection(double shortestStep = 60) {
  std::string s = "[heat_transfer]\n1 switch\n1 method of heat transfer modelling\n0\n0\n";
  // The values are read by position, one per line, so their order is fixed. The first two are the
  // offset and the lapse rate of the lower boundary temperature, the third and fourth the heat
  // capacity and dry density for layers without their own, and the 16th is the shortest step that
  // one test varies.
  const double values[19] = {10,   -0.005, 850,  1600, 0.6, 2e-10, 0.55, 2.3, 4180, 1900,
                             2000, 333000, 1000, 1.25, 0.5, shortestStep, 1800, 0.9, 0.8};
  std::ostringstream text;
  for (double v : values) text << v << "\n";
  s += text.str();
  return s + "temp_cp.txt\nthaw.stat 0\ntemper.stk\n0\nthawdepth.asc\n0\nse.stk\n0\n";
}

TEST(SoilModelSetup, HeatTransferSectionAndSoilTableCompletion) {
  SoilModelFixture f("soil_heat");
  f.AddBasinGrids();
  // Heat transfer gets its air temperature from this grid, which has to be registered before the
  // model is constructed.
  f.AddGrid("temperature", [](int, int) { return 5.0; });
  SoilRun run;
  run.controlPoint = "1 1";
  run.extraSections = HeatSection();
  ASSERT_EQ(f.Make(run), 0) << f.console.str();
  const unsatzonmodellklasse& m = *f.model;
  EXPECT_TRUE(m.IsHeatTransferActive());
  EXPECT_EQ(m.heatMethod, 1);
  // Parameters from the beginning, the middle and the very end of the list are compared, so one
  // skipped or doubled value in reading would shift at least the later ones.
  EXPECT_DOUBLE_EQ(m.HeatParameters().dTModLapseRate, -0.005);
  EXPECT_DOUBLE_EQ(m.HeatParameters().dTModFactor, 1.25);
  EXPECT_DOUBLE_EQ(m.HeatParameters().dTModNFactorThawing, 0.8);
  EXPECT_TRUE(m.temperatureProfilePending);
  ASSERT_GT(m.FindGrid("Soil_Temperature_Stack"), 0);
  ASSERT_GT(m.FindGrid("Soil_SE_Stack"), 0);
  ASSERT_GT(m.FindGrid("ThawDepthTMod"), 0);
  const int lower = m.FindGrid("T_Lower_Boundary_Condition");
  ASSERT_GT(lower, 0);
  for (int r = f.firstRow; r <= f.lastRow; ++r) {
    // The lower boundary temperature depends on the elevation: at 1000 m it is 10 - 5 = 5 degrees.
    EXPECT_NEAR(f.table[lower].grid[r][2], -0.005 * SoilModelFixture::Elevation(r, 2) + 10, 1e-12);
  }
  // Layers without thermal values take those of the section, for every later user of the table.
  for (int k = 1; k <= 10; ++k) {
    EXPECT_EQ(f.soilTable[1].DryDensity[static_cast<std::size_t>(k)], 1600) << k;
    EXPECT_EQ(f.soilTable[1].DryHeatCapacity[static_cast<std::size_t>(k)], 850) << k;
  }
  EXPECT_EQ(f.soilTable[1].KMinFrozenSoil, 2e-10);
  if (SoilModelFixture::OwnerOfRow(1) == f.rank) {
    std::ifstream in(f.dir.File("temp_cp.txt"));
    std::string header;
    // Only the header is of interest; the bracketed numbers in it are row, column and first layer
    // of the control cell.
    std::getline(in, header);
    EXPECT_EQ(header.rfind("YY\tMM\tDD\tHH\ttemper[1][1][1]\t[2]\t", 0), 0u) << header;
  }
}

TEST(SoilModelSetup, HeatTransferShortestStepMustBePositive) {
  // Both the limit itself and a negative value are tried, because the condition is greater than 0
  // and not merely not negative.
  for (double shortest : {0.0, -5.0}) {
    SoilModelFixture f("soil_heat_step");
    f.AddBasinGrids();
    f.AddGrid("temperature", [](int, int) { return 5.0; });
    SoilRun run;
    run.extraSections = HeatSection(shortest);
    EXPECT_EQ(f.Make(run), 17) << shortest;
    if (f.rank == 0) {
      EXPECT_NE(f.console.str().find("section [heat_transfer]: dTModShortestStep must be greater than 0"),
                std::string::npos)
          << f.console.str();
    }
  }
}

TEST(SoilModelSetup, PermafrostAndPonding) {
  {  // Heat off and the three permafrost grids present: [permafrost] is required.
    SoilModelFixture f("soil_permafrost");
    f.AddBasinGrids();
    for (const char* name : {"PermafrostThawDepth", "SnowFreeDaysGrid", "ThawCoeffPermaFrost"}) {
      f.AddGrid(name, [](int, int) { return 0.0; });
    }
    // The same grids are given in both set-ups, so the missing section alone accounts for the
    // failure here.
    EXPECT_EQ(f.Make(SoilRun{}), 17);
    SoilModelFixture g("soil_permafrost_given");
    g.AddBasinGrids();
    for (const char* name : {"PermafrostThawDepth", "SnowFreeDaysGrid", "ThawCoeffPermaFrost"}) {
      g.AddGrid(name, [](int, int) { return 0.0; });
    }
    SoilRun run;
    // The last line shows that text may follow the number on a line; the value is read in front of
    // it.
    run.extraSections = "[permafrost]\n1\n5\n20\nthaw.stat 0\n3e-9 reduced k_sat (in m/s)\n";
    ASSERT_EQ(g.Make(run), 0) << g.console.str();
    EXPECT_DOUBLE_EQ(g.model->ReducedKsat(), 3e-9);
    EXPECT_NE(g.model->permafrostThawDepth, nullptr);
  }
  // Ponding: the maximum storage in mm on every process, the ponding grid and its statistic.
  SoilModelFixture f("soil_ponding");
  f.AddBasinGrids();
  // Given in m, from 0.001 in row 1 to 0.006 in row 6. After the set-up row 3, for example, has to
  // hold 3 mm.
  const int maxPond = f.AddGrid("max_ponding_storage", [](int r, int) { return 0.001 * r; });
  const std::string pond = "0 pond\n";
  SoilModelFixture& g = f;
  std::string control = g.ControlFile(SoilRun{});
  // If the searched line were not in the control text, find would return npos and replace would
  // throw, so a change in the fixture's wording cannot leave ponding switched off unnoticed.
  control.replace(control.find(pond), pond.size(), "1 pond\n");
  if (g.rank == 0) test::WriteFile(g.dir.File("run.ctl"), control);
  ASSERT_EQ(g.MakeFromWrittenFile(), 0) << g.console.str();
  if (g.rank == 0) {  // rank 0 holds the grid whole and scales every row before the scatter
    for (int r = 1; r <= SoilModelFixture::kRows; ++r) EXPECT_NEAR(g.table[maxPond].grid[r][2], r, 1e-12) << r;
    // Nodata must come through the change of units untouched, since a scaled value would no longer
    // be recognised as nodata.
    EXPECT_EQ(g.table[maxPond].grid[6][4], SoilModelFixture::kNodata);
  }
  EXPECT_GT(g.model->FindGrid("ponding_storage"), 0);
  EXPECT_EQ(g.model->StatisticCount(), 14);  // the thirteen of every run and the ponding storage
}

TEST(SoilModelSetup, SectionValuesAndTheirFailures) {
  {  // The tuning values with LF and with CR LF line ends alike.
    // A carriage return left at the end of a line must not become part of a number or a file name;
    // the storage name below would show it at once.
    for (const char* end : {"\n", "\r\n"}) {
      SoilModelFixture f("soil_tuning");
      f.AddBasinGrids();
      SoilRun run;
      run.lineEnd = end;
      // Blanks before a key and around the equals sign are allowed, and the next section heading
      // ends the list.
      run.extraSections = "[unsatzon_tuning]\n  max_error = 1e-4\nmax_iterations = 50\n[other]\n";
      ASSERT_EQ(f.Make(run), 0) << f.console.str();
      EXPECT_DOUBLE_EQ(f.model->MaxError(), 1e-4);
      EXPECT_DOUBLE_EQ(f.model->MaxIterations(), 50);
      EXPECT_DOUBLE_EQ(f.model->Subbasins().kelsqd[1], 180);
      EXPECT_DOUBLE_EQ(f.model->Subbasins().kelsqd[2], 180);
      // The coefficient is stored as its reciprocal: 1 / 0.8 = 1.25. A value of 0 could not be
      // stored this way and is among the refused cases below.
      EXPECT_DOUBLE_EQ(f.model->Subbasins().kelsqlatReciprocal[3], 1.25);
      // The rank is added to the name from the control file, so that processes sharing a directory
      // do not write over each other's state.
      EXPECT_EQ(*f.model->GetStorageFileName(), "storage.txt_" + std::to_string(f.rank));
    }
  }
  {  // Method 3 reads the shortest sub-step and its statistics and grid lines.
    SoilModelFixture f("soil_method3");
    f.AddBasinGrids();
    SoilRun run;
    run.method = 3;
    ASSERT_EQ(f.Make(run), 0) << f.console.str();
    EXPECT_DOUBLE_EQ(f.model->dParameterMinStep, 30);
    EXPECT_GT(f.model->FindGrid("number_of_substeps"), 0);
    EXPECT_EQ(f.model->StatisticCount(), 14);
    EXPECT_EQ(f.model->OptionsText(), "");
    if (f.rank == 0) {
      EXPECT_TRUE(f.Logged("Warning! There was no flow travel time grid for surface runoff read in"));
    }
  }
  // One faulty run with the expected code and a piece of the message. Some runs appear twice,
  // because the message contains the path of the control file and only the parts before and after
  // it are fixed.
  struct Case {
    SoilRun run;
    int code;
    const char* message;
  };
  SoilRun method4, row, column, rowFromZero, outsideBasin, fractional, noGwLevel, kelsqlat, kelsqd, kelsqi;
  method4.method = 4;
  row.controlPoint = "7 1";
  column.controlPoint = "1 -1";
  // Counted from 0, a control point would write none of its tables, without a word.
  rowFromZero.controlPoint = "0 3";
  outsideBasin.controlPoint = "6 4";  // nodata in the zone grid
  fractional.controlPoint = "2 3.5";
  noGwLevel.iniGwLevel = 0;
  // The first line of the table lists the sub-basin codes 1 and 3, and the lines below give one
  // value for each. The messages name the code and not the column, so the -1 in the second column
  // is reported as kelsqi[3].
  kelsqlat.subbasinTable = "1 3\n3 1\n2 2\n0.5 0.5\n0 0.8\n1 1\n0.1 0.1\n";
  kelsqd.subbasinTable = "1 3\n0 0\n2 2\n0.5 0.5\n0.8 0.8\n1 1\n0.1 0.1\n";
  kelsqi.subbasinTable = "1 3\n3 1\n2 -1\n0.5 0.5\n0.8 0.8\n1 1\n0.1 0.1\n";
  const Case cases[] = {
      {method4, 91, "invalid method (4)\npossible values are:"},
      {row, 8, "the control point (row 7, column 1, control file "},
      {row, 8, ") lies outside the grid's rows 1 .. 6; rows are counted from 1 at the northern edge"},
      {column, 9, "the control point (row 1, column -1, control file "},
      {column, 9, ") lies outside the grid's columns 1 .. 4; rows are counted from 1"},
      {rowFromZero, 8, ") lies outside the grid's rows 1 .. 6"},
      {outsideBasin, 8, "the control point (row 6, column 4, control file "},
      {outsideBasin, 8,
       ") lies outside the basin: the zone grid holds nodata there (the grid has rows 1 .. 6 and "
       "columns 1 .. 4"},
      {fractional, 17, "\"3.5\" is not a whole number"},
      {noGwLevel, 17, "ini_gw_level (0)"},
      {kelsqlat, 10, "kelsqlat[1] is 0"},
      {kelsqd, 10, "kelsqd[1] is 0"},
      {kelsqi, 10, "kelsqi[3] is -1"},
  };
  // Each case gets a new fixture, since a failed set-up may leave grids registered. The code is
  // checked on every process, the message only on rank 0, which logs it.
  for (const Case& c : cases) {
    SoilModelFixture f("soil_failures");
    f.AddBasinGrids();
    EXPECT_EQ(f.Make(c.run), c.code);
    if (f.rank == 0) {
      EXPECT_TRUE(f.Logged(c.message)) << f.console.str();
    }
  }
}

TEST(SoilModelSetup, MissingLayerGridIsFatal) {
  SoilModelFixture f("soil_missing_grid");
  f.AddBasinGrids(1);
  f.multilayer.resize(2);
  // Layer grids are looked up by name and number, so a count of 2 makes the set-up ask for
  // landuse2.
  f.multilayer[1].layerCount = 2;  // the table says two layers, the grids have one
  EXPECT_EQ(f.Make(SoilRun{}), 33);
  if (f.rank == 0) {
    EXPECT_TRUE(f.Logged("landuse2 not found in memory")) << f.console.str();
  }
}

TEST(SoilModelSetup, AccessorsAndWaterInput) {
  {
    SoilModelFixture f("soil_off");
    f.AddBasinGrids();
    // The first free place in the grid table is noted before the set-up; finding it unchanged
    // afterwards shows that a model that is switched off registers no grid.
    const int free = f.table.FirstFreeIndex();
    SoilRun run;
    run.moduleSwitch = 0;
    ASSERT_EQ(f.Make(run), 0);
    unsatzonmodellklasse& m = *f.model;
    EXPECT_EQ(f.table.FirstFreeIndex(), free);
    // With the model off the accessors return null and do not throw, so other sub-models can ask
    // without knowing the switch.
    EXPECT_EQ(m.GetStorageFileName(), nullptr);
    EXPECT_EQ(m.GetTotalRunoff(), nullptr);
    EXPECT_EQ(m.GetBaseflow(), nullptr);
    EXPECT_EQ(m.GetDirectRunoffStorageCoefficients(), nullptr);
    EXPECT_EQ(m.GetRiverRecords(), nullptr);
    EXPECT_FALSE(m.IsHeatTransferActive());
    // No input grid exists here either, yet nothing is thrown: with the model off the choice is
    // skipped and waterInput stays null.
    EXPECT_EQ(test::ThrownCode([&] { m.SelectWaterInputGrid(true); }), 0);
    EXPECT_EQ(m.waterInput, nullptr);
  }
  SoilModelFixture f("soil_accessors");
  f.AddBasinGrids();
  ASSERT_EQ(f.Make(SoilRun{}), 0) << f.console.str();
  unsatzonmodellklasse& m = *f.model;
  // With the model on, the result grids exist only after the tracer set-up, which has not run
  // here. Asking too early is an error with code 57 and not a null pointer.
  EXPECT_EQ(test::ThrownCode([&] { m.GetTotalRunoff(); }), 57);
  if (f.rank == 0) {
    EXPECT_TRUE(f.Logged("Qg not initialized (may be, tracer module not linked? -> programmers error!)"));
  }
  EXPECT_EQ(test::ThrownCode([&] { m.GetBaseflow(); }), 57);
  // No possible input grid is registered yet. The failed call binds nothing, so the choice can be
  // repeated after the grids have been added.
  EXPECT_EQ(test::ThrownCode([&] { m.SelectWaterInputGrid(false); }), 33);
  const int precipitation = f.AddGrid("precipitation", [](int, int) { return 1.0; });
  const int throughfall = f.AddGrid("throughfall0", [](int, int) { return 2.0; });
  const int snow = f.AddGrid("snowcover_outflow", [](int, int) { return 3.0; });
  (void)precipitation;
  (void)throughfall;
  m.SelectWaterInputGrid(true);
  EXPECT_EQ(m.waterInput, f.table[snow].grid);
  // On an unbound model this argument would choose the throughfall; the binding made by the first
  // successful call stays.
  m.SelectWaterInputGrid(false);  // bound for good
  EXPECT_EQ(m.waterInput, f.table[snow].grid);

  EXPECT_EQ(m.GetRiverRecords(), nullptr);
  // The records need both the groundwater switch and this call. Without the switch the call does
  // nothing, which the repeat after SetGroundwaterActive confirms.
  m.CreateRiverRecords();
  EXPECT_EQ(m.GetRiverRecords(), nullptr);  // no groundwater model
  m.SetGroundwaterActive(true);
  m.CreateRiverRecords();
  ASSERT_NE(m.GetRiverRecords(), nullptr);
  // The value is set on rank 0 alone, so the other processes can only have it from the broadcast,
  // which all of them must call.
  if (f.rank == 0) m.GetRiverRecords()[2].discharge = 4.5;
  m.BroadcastRiverRecords();
  EXPECT_EQ(m.GetRiverRecords()[2].discharge, 4.5);
  // Indexed by sub-basin number like the glacier records: three sub-basins and the unused entry 0.
  EXPECT_EQ(m.GetInterflowStorageCoefficients()->size(), 4u);
}

// A grid the control file asks to write is written, or refused at set-up naming its line: the
// drainage, ponding and irrigation grids exist only with their switches, the rivers' exchange
// grids only with groundwater flow, which writes them under the GWIN and GWEX lines.
TEST(SoilModelSetup, EveryGridAskedForIsWrittenOrRefusedByLine) {
  struct Case {
    const char* what;
    // Counted from 0 in the order of the control file, which makes it both the number in the file
    // name and the base of the expected line number.
    int grid;         // index of the grid line pair (0 = SB05 .. 23 = IRRIG)
    bool groundwater;
    int code;         // of the set-up (construction, then the river part)
    const char* needs;
  };
  const Case cases[] = {
      {"drainage grid without drains", 11, false, 17, "with tile drains (drainage parameter 1)"},
      {"ponding grid without ponding", 19, false, 17, "with ponding (pond parameter 1)"},
      {"irrigation grid without irrigation", 23, false, 17, "with irrigation"},
      {"river infiltration without groundwater flow", 17, false, 17, "with the groundwater flow model"},
      {"river exfiltration without groundwater flow", 18, false, 17, "with the groundwater flow model"},
      {"river infiltration with groundwater flow", 17, true, 0, ""},
      {"river exfiltration with groundwater flow", 18, true, 0, ""},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    SoilModelFixture f("soil_grid_write_codes");
    f.AddBasinGrids();
    if (f.rank == 0) {
      std::string text = f.ControlFile(SoilRun{});
      const std::string line = "grid" + std::to_string(t.grid) + ".asc\n0\n";
      // Only the write code changes, from 0 to 2. Including both line ends in the search text
      // keeps other grids from matching.
      text.replace(text.find(line), line.size(), "grid" + std::to_string(t.grid) + ".asc\n2\n");
      test::WriteFile(f.dir.File("run.ctl"), text);
    }
    int code = f.MakeFromWrittenFile();
    if (code == 0) {
      // Must be set before InitTracers, which decides from it whether the exchange grids of the
      // rivers are made or their write codes refused.
      f.model->SetGroundwaterActive(t.groundwater);
      // Runs only after a successful construction and overwrites code, so a refusal at either
      // stage ends up in the same variable.
      f.model->InitTracers(code, 0, nullptr, f.registry.Entries(), f.registry.Capacity());
    }
    EXPECT_EQ(code, t.code) << f.console.str();
    // [unsatzon_model] is line 1; the 16 statistics lines follow the ten values; each grid
    // has a name line and a write-code line.
    const int line = 28 + 2 * t.grid;
    if (t.code != 0 && f.rank == 0) {
      EXPECT_TRUE(f.Logged("error in control file, " + f.dir.File("run.ctl") + ", line " + std::to_string(line) +
                           ": in modul unsatzon_model the grid grid" + std::to_string(t.grid) +
                           ".asc has write code 2, but it is made only " + t.needs))
          << f.console.str();
    }
    // Only grids 17 and 18 are expected to pass, so one choice between two names is enough. File
    // name and write code must have reached the registered grid unchanged.
    if (t.code == 0) {
      const int index = f.model->FindGrid(t.grid == 17 ? "river_infiltration" : "river_exfiltration");
      ASSERT_GT(index, 0);
      EXPECT_EQ(f.table[index].fileName, "grid" + std::to_string(t.grid) + ".asc");
      EXPECT_EQ(f.table[index].outputMode, 2);
    }
  }
}

// River parameters no river can have are refused at set-up naming the grid's file and cell,
// as a warm start's state grids are; every value a river can have passes.
TEST(SoilModelSetup, RiverParameterGridsOutOfRangeAreRefusedByCell) {
  // A single cell gets the value under test in one of the four river grids; all else stays
  // plausible, so the message has to name exactly this grid and cell.
  struct Case {
    const char* grid;
    double value;
    const char* says;  // empty: the set-up passes
  };
  const Case cases[] = {
      {"kolmation", 1e308, "1e+308 lies outside 0 .. 1"},
      {"kolmation", -1e-5, "-1e-05 lies outside 0 .. 1"},
      {"river_depth", -0.5, "-0.5 lies outside 0 .. 1000"},
      {"river_width", 2e5, "200000 lies outside 0 .. 100000"},
      {"kolmation", 1e-2, ""},
      {"river_depth", 30, ""},
      {"river_depth", SoilModelFixture::kNodata, ""},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(std::string(t.grid) + " = " + std::to_string(t.value));
    SoilModelFixture f("soil_river_parameters");
    f.AddBasinGrids();
    for (const char* name : {"river_depth", "river_width", "river_links", "kolmation"}) {
      const std::string n = name;
      f.AddGrid(name, [&](int r, int c) {
        // Row 3, column 2 alone is changed. A check that looked only at the first cell or at the
        // rows of rank 0 would miss it or report another place.
        if (n == t.grid && r == 3 && c == 2) return t.value;
        return n == "kolmation" ? 1e-5 : (n == "river_links" ? 0.0 : 1.0);
      });
    }
    SoilRun run;
    run.surfaceWater = 1;
    // Construction passes even with a bad value, because the river grids are checked only in
    // InitTracers and only matter with groundwater flow.
    ASSERT_EQ(f.Make(run), 0) << f.console.str();
    f.model->SetGroundwaterActive(true);
    // Starts at -1, so the passing cases also show that InitTracers sets the code itself.
    int code = -1;
    f.model->InitTracers(code, 0, nullptr, f.registry.Entries(), f.registry.Capacity());
    // An empty text marks a value to be accepted. Nodata is among these, although it is no
    // possible depth, as it means that the cell has no river.
    if (*t.says == '\0') {
      EXPECT_EQ(code, 0) << f.console.str();
      continue;
    }
    // All processes have to end with the same code, also those that do not hold row 3, while the
    // text is expected on rank 0.
    EXPECT_EQ(code, 22);
    if (f.rank == 0) {
      EXPECT_TRUE(f.Logged(std::string("parameter grid ") + t.grid + ".asc (" + t.grid +
                           "), row 3, column 2: " + t.says))
          << f.console.str();
    }
  }
}

TEST(SoilModelSetup, ChoiceOfWaterInputByOrder) {
  struct Case {
    bool snowGrid, throughfallGrid, interceptionFirst;
    const char* expected;
  };
  // The soil takes the output of the last stage above it. With interception first, the snow cover
  // is last and its outflow counts; with snow first, the throughfall does. If neither grid exists,
  // precipitation is used for both orders.
  const Case cases[] = {{true, true, true, "snowcover_outflow"},
                        {true, true, false, "throughfall0"},
                        {false, false, true, "precipitation"},
                        {false, false, false, "precipitation"}};
  for (const Case& c : cases) {
    SoilModelFixture f("soil_input_choice");
    f.AddBasinGrids();
    ASSERT_EQ(f.Make(SoilRun{}), 0);
    // The grids are added after construction, so the choice has to look them up at the time of the
    // call and cannot rely on what the constructor found.
    f.AddGrid("precipitation", [](int, int) { return 1.0; });
    if (c.throughfallGrid) f.AddGrid("throughfall0", [](int, int) { return 2.0; });
    if (c.snowGrid) f.AddGrid("snowcover_outflow", [](int, int) { return 3.0; });
    f.model->SelectWaterInputGrid(c.interceptionFirst);
    // The pointers are compared, not the values: the model must read the registered grid itself,
    // so that later changes by its sub-model reach the soil.
    EXPECT_EQ(f.model->waterInput, f.table[f.model->FindGrid(c.expected)].grid) << c.expected;
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

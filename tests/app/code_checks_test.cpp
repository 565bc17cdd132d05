// Land-use and soil codes checked against their tables and replaced by table indices.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>

#include "app/defaultini.h"
#include "setup_fixture.h"
#include "support/test_files.h"
#include "support/thrown_code.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::kNodata;
using test::Rows;

const std::string kRule(71, '-');

// Calls the code checks directly on hand-made grids and tables. run.ctl is named to the
// constructor but not written, because no set-up step runs here. The grids are registered under
// one setup object, so a test that calls UseGrids twice calls DeleteModule in between.
class CodeCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    log = std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4);
    log->SetConsole(&console);
    int errorCode = 0;
    setup = std::make_unique<defaultini>(errorCode, log.get(), dir.File("run.ctl"), nullptr, 200, 2, &table);
    ASSERT_EQ(errorCode, 0);
  }
  void TearDown() override { setup->DeleteModule(); }

  // The zone grid (entry 1) and the checked grid (entry 2) of the same shape.
  GridMatrix UseGrids(const Rows& zones, const Rows& codes, const std::string& name) {
    // The shape comes from zones alone, which needs at least one row; codes has to match it,
    // because Values later reads the checked grid with the same bounds.
    setup->nrows = static_cast<int>(zones.size());
    setup->ncols = static_cast<int>(zones[0].size());
    setup->nodata = kNodata;
    setup->zoneGrid = test::MakeGrid(*setup, zones);
    setup->RegisterGrid(1, "zones.asc", setup->zoneGrid, nullptr, 1, "[zone_grid]", 0, 1, setup->nrows);
    GridMatrix grid = test::MakeGrid(*setup, codes);
    setup->RegisterGrid(2, name + ".asc", grid, nullptr, 1, name, 0, 1, setup->nrows);
    return grid;
  }
  // Grid rows and columns count from 1, the returned vectors from 0: g[1][1] lands in rows[0][0].
  static Rows Values(GridMatrix g, int nrows, int ncols) {
    Rows rows(nrows, std::vector<double>(ncols));
    for (int r = 1; r <= nrows; ++r) {
      for (int c = 1; c <= ncols; ++c) rows[r - 1][c - 1] = g[r][c];
    }
    return rows;
  }
  // Entry 0 holds the number of entries in its code field, and the entries proper start at index
  // 1. Table({20, 10}) gives the codes 2, 20, 10, so code 20 has index 1 and code 10 has index 2.
  template <typename Entry>
  static std::vector<Entry> Table(const std::vector<int>& codes) {
    std::vector<Entry> table(1);
    table[0].code = static_cast<int>(codes.size());
    for (const int code : codes) {
      table.emplace_back();
      table.back().code = code;
    }
    return table;
  }
  // Element 0 of the layer list is the count: Multilayer(20, {12, 30}) holds {2, 12, 30}.
  // layersAsRead takes a copy of the same list, which lets a test tell the replaced codes from the
  // ones read.
  static MultilayerLanduseEntry Multilayer(int code, const std::vector<int>& layers) {
    MultilayerLanduseEntry e(code);
    e.layerCount = static_cast<int>(layers.size());
    e.Landuse_Layers = {e.layerCount};
    e.Landuse_Layers.insert(e.Landuse_Layers.end(), layers.begin(), layers.end());
    e.layersAsRead = e.Landuse_Layers;
    return e;
  }
  // Searches everything since the console was last cleared; the loops reset it per case, or an
  // earlier message could satisfy a later check. An empty text is found in any console.
  bool Logged(const std::string& text) const { return console.str().find(text) != std::string::npos; }

  // Members are destroyed from the last to the first: setup goes before the table and the log
  // whose pointers it was given, and the log before the stream it writes to. Another order would
  // leave pointers to dead objects.
  test::ScratchDir dir{"code_checks"};
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
  GridTable table;
  std::unique_ptr<defaultini> setup;
};

TEST_F(CodeCheckTest, SoilCodesBecomeTableIndices) {
  // A nodata zone cell is not tested, but replaced like any other.
  GridMatrix soil = UseGrids({{1, 1, kNodata}, {1, 1, 1}}, {{10, 20, 10}, {20, 20, 10}}, "soil_types");
  setup->soilTable = Table<SoilTableEntry>({20, 10});
  // Grid index 0 means that there is no soil grid: no message, and soilTypeGrid stays null. This
  // has to come before the call with 2, which sets the pointer.
  setup->check_SOIL_Codes(0);
  EXPECT_EQ(setup->soilTypeGrid, nullptr);
  EXPECT_FALSE(Logged("checking"));
  setup->check_SOIL_Codes(2);
  EXPECT_EQ(setup->soilTypeGrid, soil);
  EXPECT_EQ(Values(soil, 2, 3), (Rows{{2, 1, 2}, {1, 1, 2}}));
  EXPECT_TRUE(Logged("1.: checking soil type codes"));
  EXPECT_TRUE(Logged("2.:replacing soil type codes soil_types.asc"));
  EXPECT_TRUE(Logged("20 replaced by 1 ..."));
  EXPECT_TRUE(Logged("10 replaced by 2 ..."));
}

TEST_F(CodeCheckTest, TablesInCodeOrderChangeNothing) {
  GridMatrix soil = UseGrids({{1, 1}}, {{1, 2}}, "soil_types");
  setup->soilTable = Table<SoilTableEntry>({1, 2});
  setup->check_SOIL_Codes(2);
  EXPECT_EQ(Values(soil, 1, 2), (Rows{{1, 2}}));
  EXPECT_FALSE(Logged("replaced by"));
}

TEST_F(CodeCheckTest, CodesWithoutEntryAreFatal) {
  const struct {
    Rows codes;
    std::vector<int> table;
    int code;
    std::string message;
  } cases[] = {
      // 0 is tested like any other domain value
      {{{0, 10}},
       {10},
       32,
       "\n" + kRule + "\nsoil type 0 in grid soil_types.asc (soil_types)\nis not present in the control file \n" +
           kRule + "\n\n"},
      {{{0, 10}}, {0, 10}, 0, ""},
      {{{10, 10}}, {}, 32, "soil type 10 in grid"},
      // a fraction is refused with its cell, not cut to the code below it
      {{{10, 1.9}}, {1, 10}, 32,
       "the soil type code 1.9 in grid soil_types.asc, row 1, column 2, is not a whole number; codes are whole "
       "numbers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Releases the grids of the case before, so that entries 1 and 2 are free for UseGrids.
    setup->DeleteModule();
    console.str("");
    UseGrids({{1, 1}}, c.codes, "soil_types");
    setup->soilTable = Table<SoilTableEntry>(c.table);
    EXPECT_EQ(test::ThrownCode([&] { setup->check_SOIL_Codes(2); }), c.code);
    EXPECT_TRUE(Logged(c.message)) << console.str();
  }
}

// With the table {8, 3} the code 3 becomes 2 and 8 becomes 1. Without a multilayer table the grid
// itself serves as layer 0, and a missing code ends in 31, where the soil check gives 32.
TEST_F(CodeCheckTest, LanduseWithoutMultilayerTable) {
  GridMatrix landuse = UseGrids({{1, 1, 1}}, {{3, 3, 8}}, "landuse");
  setup->landuseTable = Table<LanduseTableEntry>({8, 3});
  setup->CheckLanduseCodes(2);
  EXPECT_EQ(Values(landuse, 1, 3), (Rows{{2, 2, 1}}));
  EXPECT_EQ(setup->landuseLayers[0], landuse);
  EXPECT_TRUE(Logged("1.: checking codes in land use grid"));
  EXPECT_TRUE(Logged("2.:replacing codes in land use grid landuse.asc"));

  setup->DeleteModule();
  console.str("");
  UseGrids({{1, 1, 1}}, {{3, 3, 9}}, "landuse");
  setup->landuseTable = Table<LanduseTableEntry>({8, 3});
  EXPECT_EQ(test::ThrownCode([&] { setup->CheckLanduseCodes(2); }), 31);
  EXPECT_TRUE(Logged("\n" + kRule +
                     "\nland use 9 in grid landuse.asc (landuse)\nis not present in the land use "
                     "table in the control file \n" +
                     kRule + "\n\n"))
      << console.str();
}

// With a multilayer table the grid holds multilayer codes, which become indices of that table,
// while the layer codes inside its entries become indices of the land-use table.
TEST_F(CodeCheckTest, LanduseWithMultilayerTable) {
  GridMatrix landuse = UseGrids({{1, 1, 1}}, {{21, 20, 21}}, "landuse");
  setup->landuseTable = Table<LanduseTableEntry>({12, 5, 30});
  setup->multilayerLanduseTable = Table<MultilayerLanduseEntry>({});
  // Table({}) leaves a count of 0; it is raised by hand to match the two entries appended next.
  setup->multilayerLanduseTable[0].code = 2;
  setup->multilayerLanduseTable.push_back(Multilayer(21, {5, static_cast<int>(kNodata)}));
  setup->multilayerLanduseTable.push_back(Multilayer(20, {12, 30}));
  setup->CheckLanduseCodes(2);
  EXPECT_EQ(Values(landuse, 1, 3), (Rows{{1, 2, 1}}));
  // Layer codes become land-use table indices; the codes as read stay.
  EXPECT_EQ(setup->multilayerLanduseTable[1].Landuse_Layers, (std::vector<int>{2, 2, static_cast<int>(kNodata)}));
  // The leading 2 is the count and not a layer: against {12, 5, 30} the layers 12 and 30 become 1
  // and 3.
  EXPECT_EQ(setup->multilayerLanduseTable[2].Landuse_Layers, (std::vector<int>{2, 1, 3}));
  EXPECT_EQ(setup->multilayerLanduseTable[2].layersAsRead, (std::vector<int>{2, 12, 30}));
  EXPECT_TRUE(Logged("Code replacement in MultiLayer-Landuse 1: changed Layer-Code #1 from 5 to 2"));
  EXPECT_TRUE(Logged("Code replacement in MultiLayer-Landuse 2: changed Layer-Code #1 from 12 to 1"));
  EXPECT_TRUE(Logged("Code replacement in MultiLayer-Landuse 2: changed Layer-Code #2 from 30 to 3"));

  // Faults inside an entry give 312: a nodata first layer, or a layer code that the land-use table
  // lacks. The last case gives 311, since land use 5 stands in the land-use table but not among
  // the multilayer codes, which are what the grid is checked against.
  const struct {
    double gridCode;
    std::vector<int> layers;
    int code;
    std::string message;
  } cases[] = {
      {21,
       {static_cast<int>(kNodata), 5},
       312,
       "\n\n" + kRule +
           "\nError: the first Layer code of each MultiLayer-Landuse Entry \nmust be a valid entry (not 9999 or "
           "larger):\nHere, line 1 contains -9999 as first layer code.\n" +
           kRule + "\n\n"},
      {21,
       {5, 7},
       312,
       "\n" + kRule +
           "\nError: not all layer codes from landuse 21 from MultiLayer_Landuse-Table\nare present in the "
           "landuse-table in the control file: Here, code 7 is missing.\n" +
           kRule + "\n\n"},
      {5, {5, 12}, 311, "land use 5 in grid landuse.asc (landuse)\nis not present in the multilayer-landuse-table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    setup->DeleteModule();
    console.str("");
    UseGrids({{1}}, {{c.gridCode}}, "landuse");
    setup->landuseTable = Table<LanduseTableEntry>({12, 5});
    setup->multilayerLanduseTable = Table<MultilayerLanduseEntry>({});
    setup->multilayerLanduseTable[0].code = 1;
    setup->multilayerLanduseTable.push_back(Multilayer(21, c.layers));
    EXPECT_EQ(test::ThrownCode([&] { setup->CheckLanduseCodes(2); }), c.code);
    EXPECT_TRUE(Logged(c.message)) << console.str();
  }
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

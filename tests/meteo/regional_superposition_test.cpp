// Entity blocks of the regional superposition and the region-weighted sum of one cell.
#include "meteo/regional_superposition.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diagnostics_log.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

// Region codes 10, 20 and 30 ranked 1, 2 and 3.
RegionRanking ThreeRegions() {
  // The rank is looked up directly by region code, so the table needs maxCode + 1 = 31 entries.
  // Ranks start at 1, which leaves 0 to mark codes that no region has, such as 15.
  RegionRanking r;
  r.count = 3;
  r.maxCode = 30;
  r.rankOfCode.assign(31, 0);
  r.rankOfCode[10] = 1;
  r.rankOfCode[20] = 2;
  r.rankOfCode[30] = 3;
  return r;
}

// A code of 0 means the block was read. After a failure block keeps its default state, because the
// throw comes before the assignment in Parse.
struct ParseResult {
  int code = 0;
  std::string log;
  SuperpositionBlock block;
};

// Parses one block against a table of two grids and turns a thrown int into a result code. Any
// other exception type passes through and fails the test.
ParseResult Parse(const std::string& text, const RegionRanking& regions) {
  static int counter = 0;
  // The counter gives each call its own directory, so the log files of the many parses in one test
  // do not meet.
  test::ScratchDir dir("superposition_parse_" + std::to_string(counter++));
  std::ostringstream console;
  ParseResult result;
  {
    DiagnosticsLog log(dir.File("d.xml"), 4);
    // The log writes into console through this pointer, so console is declared outside the block.
    // The log is destroyed at the end of the block, before the text is taken.
    log.SetConsole(&console);
    const std::map<std::string, int> grids{{"temperature", 7}, {"precipitation", 8}};
    auto require = [&](const std::string& name) {
      const auto it = grids.find(name);
      // Fatal has to leave by throwing: if it returned, the next line would read through the end
      // iterator.
      if (it == grids.end()) Fatal(log, 33, name, " not found in memory,\nThese data are needed within RS");
      return it->second;
    };
    try {
      result.block = ParseSuperpositionBlock(text, regions, log, "RegionalSuperposition", require);
    } catch (int code) {
      result.code = code;
    }
  }
  result.log = console.str();
  return result;
}

TEST(SuperpositionBlock, InputsAndOutputKeys) {
  // Each entityinputgrid key begins a new input, and the regions and weights after it belong to
  // that input. Lists may be split by commas, blanks, tabs or line ends, and a list runs on to its
  // semicolon.
  const std::string text =
      "  warm_wet {\n"
      "entityinputgrid = temperature;\n"
      "regions = 10, 20\t30;\n"
      "weights = 0.5 1 1.5;\n"
      "entityinputgrid = precipitation;\n"
      "regions = 10\n20 30;\n"
      "weights = -1,0,2e-1;\n"
      "statcode = 1001;\n"
      "outputgrid=wawe.grd;\n"  // no blank before "=" is taken as well
      "writecode = 21;\n"
      "outputtable = wawe.stat;\n"
      "}\n";
  const ParseResult r = Parse(text, ThreeRegions());
  ASSERT_EQ(r.code, 0) << r.log;
  EXPECT_EQ(r.block.name, "warm_wet");
  ASSERT_EQ(r.block.inputs.size(), 2u);
  EXPECT_EQ(r.block.inputs[0].gridName, "temperature");
  EXPECT_EQ(r.block.inputs[0].gridIndex, 7);
  EXPECT_EQ(r.block.inputs[0].regionCodes, (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(r.block.inputs[0].weights, (std::vector<double>{0.5, 1.0, 1.5}));
  EXPECT_EQ(r.block.inputs[1].gridIndex, 8);
  // Negative and zero weights are valid, and exponents are read: 2e-1 is 0.2.
  EXPECT_EQ(r.block.inputs[1].weights, (std::vector<double>{-1.0, 0.0, 0.2}));
  EXPECT_EQ(r.block.outputGrid, "wawe.grd");
  EXPECT_EQ(r.block.writeCode, 21);
  EXPECT_EQ(r.block.outputTable, "wawe.stat");
  EXPECT_EQ(r.block.statCode, 1001);
}

TEST(SuperpositionBlock, FailingListsGiveTheirCodesAndTexts) {
  // Valid output keys shared by the cases, so that the input part alone decides the result.
  const std::string tail = "outputgrid = o.grd;\nwritecode = 0;\noutputtable = o.st;\nstatcode = 0;\n}\n";
  // Code 134 stands for a bad region list, 135 for a bad weight list, 33 for an unknown input grid
  // and 17 for a missing key. Positions in the messages count from 1. The codes 40 and 99999 both
  // lie beyond the 31 entries of the rank table, so they must be checked against its range before
  // the lookup.
  const struct {
    const char* name;
    std::string body;
    int code;
    std::vector<std::string> fragments;
  } cases[] = {
      {"codes out of order",
       "entityinputgrid = temperature;\nregions = 20 10 30;\nweights = 1 1 1;\n",
       134,
       {"error reading regions in RegionalSuperposition entity: e, inputgrid temperature",
        "region on position 1 in the region list should have value 10\nbut was read as 20",
        "All regions must be listet in ascending order here"}},
      {"code not in the region grid",
       "entityinputgrid = temperature;\nregions = 10 20 40;\nweights = 1 1 1;\n",
       134,
       {"region on position 3 was read as 40\nThere is now region with this code in the region grid\n",
        "Only the region codes from the region grid must be listet"}},
      {"code above the largest one",
       "entityinputgrid = temperature;\nregions = 10 20 99999;\nweights = 1 1 1;\n",
       134,
       {"region on position 3 was read as 99999\nThere is now region"}},
      {"too few codes",
       "entityinputgrid = temperature;\nregions = 10 20;\nweights = 1 1 1;\n",
       134,
       {"The number of regions here (2) does not equal the number of\nregions in the regiongrid (3)\n"}},
      {"four weights for three regions",
       "entityinputgrid = temperature;\nregions = 10 20 30;\nweights = 1 1 1 1;\n",
       135,
       {"error reading weights for regions in RegionalSuperposition entity: e, inputgrid temperature\n"
        "The number of regions (3) does not equal the number of weights (4)\n"}},
      {"weight that is no number",
       "entityinputgrid = temperature;\nregions = 10 20 30;\nweights = 1 x 1;\n",
       135,
       {"weight on position 2 is not a number: x"}},
      {"input grid not in the table",
       "entityinputgrid = humidity;\nregions = 10 20 30;\nweights = 1 1 1;\n",
       33,
       {"humidity not found in memory"}},
      {"weights key missing",
       "entityinputgrid = temperature;\nregions = 10 20 30;\n",
       17,
       {"error in control file, section [RegionalSuperposition] entity e; key \"weights\" "}},
  };
  for (const auto& c : cases) {
    const ParseResult r = Parse("e {\n" + c.body + tail, ThreeRegions());
    EXPECT_EQ(r.code, c.code) << c.name;
    for (const auto& f : c.fragments)
      EXPECT_NE(r.log.find(f), std::string::npos) << c.name << ": " << f << "\n" << r.log;
  }

  // Output keys: a missing key, or a code that is no integer.
  const std::string input = "e {\nentityinputgrid = temperature;\nregions = 10 20 30;\nweights = 1 1 1;\n";
  // The outputtable key is left out here; the next call has it but gives a writecode that is no
  // integer.
  EXPECT_EQ(Parse(input + "outputgrid = o;\nwritecode = 0;\nstatcode = 0;\n}\n", ThreeRegions()).code, 17);
  EXPECT_EQ(Parse(input + "outputgrid = o;\nwritecode = x;\noutputtable = t;\nstatcode = 0;\n}\n", ThreeRegions()).code,
            17);
  // This block has neither a name before the brace nor an input.
  EXPECT_EQ(Parse("{\n" + tail, ThreeRegions()).code, 17);
}

TEST(SuperpositionBlock, EntityCountLine) {
  // Starts at a value no valid line can give, so the first check shows that n was really written.
  int n = -1;
  // Text after the semicolon is ignored, but the semicolon itself is required, as the last line of
  // this test shows. A count of 0 is valid and a negative one is not.
  EXPECT_TRUE(ParseEntityCount("NumberOfEntities = 2; # two", n));
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(ParseEntityCount("NumberOfEntities = 0;", n));
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(ParseEntityCount("Entities = 2;", n));
  EXPECT_FALSE(ParseEntityCount("NumberOfEntities = two;", n));
  EXPECT_FALSE(ParseEntityCount("NumberOfEntities = -1;", n));
  EXPECT_FALSE(ParseEntityCount("NumberOfEntities = 3", n));
}

// A 1 x 3 grid (rows and columns from 1) as plain storage.
struct SmallGrid {
  // The extra leading value moves the first cell to column 1, so rows[1][1] is v[0]. The row
  // pointer is set only after the insert, which may move the storage. A copied SmallGrid would
  // still point at the values of the first one.
  explicit SmallGrid(std::vector<double> v) : values(std::move(v)) {
    values.insert(values.begin(), 0.0);
    rows[1] = values.data();
  }
  std::vector<double> values;
  double* rows[2] = {nullptr, nullptr};
  // Hands out the address of the member array, so the SmallGrid must outlive every use of the
  // returned grid.
  GridMatrix Grid() { return rows; }
};

TEST(SuperpositionKernel, WeightedSumsOverOneTwoAndThreeRegions) {
  SmallGrid g1({2.0, 2.0, 2.0}), g2({10.0, 10.0, 10.0});
  int unknown = 0;

  // One region: (g1 W1 + g2 W2) * w1.
  RegionRanking one;
  one.count = 1;
  one.maxCode = 1;
  one.rankOfCode = {0, 1};
  SmallGrid r1a({1, 1, 1}), w1a({1.0, 0.5, 1.0});
  // The arguments are the input grids, one weight list per input ordered by region rank, the
  // ranking, and then a code grid and a weight grid in turn for each region. Cell 1 gives 6 + 2.5
  // = 8.5, and cell 2, with region weight 0.5, gives 4.25.
  const SuperpositionKernel k1({g1.Grid(), g2.Grid()}, {{3.0}, {0.25}}, one, {r1a.Grid(), w1a.Grid()});
  EXPECT_DOUBLE_EQ(k1.Value(1, 1, unknown), 2.0 * 3.0 + 10.0 * 0.25);
  EXPECT_DOUBLE_EQ(k1.Value(1, 2, unknown), (2.0 * 3.0 + 10.0 * 0.25) * 0.5);

  // Two regions 5 and 7: cell 1 lies in region 5 alone (regions2 = 0), cell 2 in region 5
  // with 30 % of region 7, cell 3 in region 7 with 40 % of region 5.
  RegionRanking two;
  two.count = 2;
  two.maxCode = 7;
  // Code 5 has rank 1 and code 7 rank 2, so they use the first and second entry of each weight
  // list. The zeros are codes without a region.
  two.rankOfCode = {0, 0, 0, 0, 0, 1, 0, 2};
  SmallGrid r1({5, 5, 7}), w1({1.0, 0.7, 0.6}), r2({0, 7, 5}), w2({0.0, 0.3, 0.4});
  const std::vector<std::vector<double>> weights{{1.0, 2.0}, {0.1, -0.1}};
  const SuperpositionKernel k2({g1.Grid(), g2.Grid()}, weights, two, {r1.Grid(), w1.Grid(), r2.Grid(), w2.Grid()});
  const double in5 = 2.0 * 1.0 + 10.0 * 0.1, in7 = 2.0 * 2.0 + 10.0 * -0.1;
  EXPECT_DOUBLE_EQ(k2.Value(1, 1, unknown), in5);
  EXPECT_DOUBLE_EQ(k2.Value(1, 2, unknown), 0.7 * in5 + 0.3 * in7);
  EXPECT_DOUBLE_EQ(k2.Value(1, 3, unknown), 0.6 * in7 + 0.4 * in5);
  // Code 0 in the second code grid of cell 1 means that no further region acts there; it is not
  // counted as unknown.
  EXPECT_EQ(unknown, 0);

  // Three regions, a cell that sees both foreign regions; the weights sum to 1, so a field
  // with the same weight everywhere comes out unchanged.
  RegionRanking three = ThreeRegions();
  SmallGrid a({10, 20, 30}), aw({0.5, 1.0, 1.0}), b({20, 0, 0}), bw({0.3, 0, 0}), c({30, 0, 0}), cw({0.2, 0, 0});
  const SuperpositionKernel k3({g1.Grid()}, {{1.0, 2.0, 4.0}}, three,
                               {a.Grid(), aw.Grid(), b.Grid(), bw.Grid(), c.Grid(), cw.Grid()});
  // The combined weight is 0.5 + 0.6 + 0.8 = 1.9, so the cell gives 3.8. Cell 2 lies in region 20
  // alone and gives 2 * 2 = 4.
  EXPECT_DOUBLE_EQ(k3.Value(1, 1, unknown), 2.0 * (0.5 * 1.0 + 0.3 * 2.0 + 0.2 * 4.0));
  EXPECT_DOUBLE_EQ(k3.Value(1, 2, unknown), 2.0 * 2.0);
  const SuperpositionKernel flat({g1.Grid()}, {{1.5, 1.5, 1.5}}, three,
                                 {a.Grid(), aw.Grid(), b.Grid(), bw.Grid(), c.Grid(), cw.Grid()});
  EXPECT_DOUBLE_EQ(flat.Value(1, 1, unknown), 3.0);

  // A code the ranking does not know adds nothing and is counted.
  SmallGrid bad({15, -9999, 40000}), none({0, 0, 0});
  // The three codes miss in different ways: 15 is inside the table but has rank 0, -9999 is
  // negative, and 40000 is above maxCode. The latter two must not be used as an index. Their
  // region weights are not zero, so a sum of 0 shows that the cells were skipped.
  const SuperpositionKernel k4({g1.Grid()}, {{1.0, 2.0, 4.0}}, three,
                               {bad.Grid(), aw.Grid(), none.Grid(), none.Grid(), none.Grid(), none.Grid()});
  EXPECT_DOUBLE_EQ(k4.Value(1, 1, unknown) + k4.Value(1, 2, unknown) + k4.Value(1, 3, unknown), 0.0);
  // Value adds to the counter and does not reset it, so 3 also shows that none of the earlier
  // calls in this test met an unknown code.
  EXPECT_EQ(unknown, 3);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

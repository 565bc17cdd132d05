/*
 * Checks how the multilayer land-use section of a control file becomes a table of entries, and
 * which code and message each malformed section ends with. Each section is written as text into a
 * control file through the fixture and then read back by the reader under test. Well-formed
 * sections are compared field by field, while malformed ones are judged by the thrown integer
 * together with the logged text. One test skips the file and hands a block straight to an entry.
 */
#include <gtest/gtest.h>

#include "tables/landuse_reader_fixture.h"
#include "tables/multilayer_landuse_table_reader.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

class MultilayerLanduseTableTest : public test::ControlFileFixture {
 protected:
  // Puts the section between two others, so the reader also has to stop at the right place: the
  // header that follows must not be taken for a further entry.
  std::vector<MultilayerLanduseEntry> Read(const std::string& section) {
    UseControlFile("[model_time]\n1 1 2000\n" + section + "[landuse_table]\n0\n");
    return ReadMultilayerLanduseTable(*reader, 2);
  }
  // The section stands alone here because some cases need the file to end inside a block or before
  // the announced number of entries; a section after it would hide that.
  int FailureCode(const std::string& section) {
    UseControlFile(section);
    return test::ThrownCode([&] { ReadMultilayerLanduseTable(*reader, 2); });
  }
};

TEST_F(MultilayerLanduseTableTest, WithoutTheSectionThereIsNoTable) {
  EXPECT_TRUE(Read("").empty());
  EXPECT_EQ(Console(), "");
}

TEST_F(MultilayerLanduseTableTest, EntriesOnOneLineAndOverSeveral) {
  const auto table = Read(
      "[multilayer_landuse]\n"
      "3 multilayer land uses\n"
      "20 mixed_forest { Landuse_Layers = 5, 12; k_extinct = 0.4; LAI_scale = 8.0; }\n"
      "21 orchard { Landuse_Layers =\n"
      "    10, x, 30;\n"
      "}\n"
      "22 hedge { Landuse_Layers = 7,8 ; LAI_scale = 6; }\n");
  // Three entries give four elements: element 0 carries the announced count, 3, as its code, so
  // the entries themselves start at index 1.
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0].GetCode(), 3);
  EXPECT_EQ(table[1].GetCode(), 20);
  EXPECT_EQ(table[1].GetName(), "mixed_forest");
  EXPECT_EQ(table[1].GetLayerCount(), 2);
  // The codes start at index 1, behind a leading 2, so layer n sits at index n: for "7,8" layer 2
  // is 8.
  EXPECT_EQ(table[1].Landuse_Layers, (std::vector<int>{2, 5, 12}));
  EXPECT_EQ(table[1].GetKExtinct(), 0.4);
  EXPECT_EQ(table[1].GetLAIScale(), 8.0);
  // A piece that is no integer is skipped; absent light parameters keep their defaults.
  EXPECT_EQ(table[2].Landuse_Layers, (std::vector<int>{2, 10, 30}));
  EXPECT_EQ(table[2].GetKExtinct(), 0.3);
  EXPECT_EQ(table[2].GetLAIScale(), 10.0);
  EXPECT_EQ(table[3].GetLayer(2), 8);
  EXPECT_EQ(table[3].GetLAIScale(), 6.0);
  // The copies as read stay when the set-up turns the codes into table indices.
  auto changed = table;
  changed[1].Landuse_Layers[1] = 1;
  changed[1].code = 1;
  EXPECT_EQ(changed[1].GetLayerAsRead(1), 5);
  EXPECT_EQ(changed[1].GetCodeAsRead(), 20);
}

TEST_F(MultilayerLanduseTableTest, ThreeCodesGiveThreeLayers) {
  const auto table = Read("[multilayer_landuse]\n1\n9 park { Landuse_Layers = 10,20,30; }\n");
  EXPECT_EQ(table[1].GetLayerCount(), 3);
}

TEST_F(MultilayerLanduseTableTest, Failures) {
  const struct {
    std::string section;
    int code;
    std::string message;
  } cases[] = {
      {"[multilayer_landuse]\n2\n20 a { Landuse_Layers = 5, 12; }\n21 b { Landuse_Layers = 1, 2, 3; }\n", 111,
       "\nThe numbers of landuse layers has to be equal for all multilayer-landuse types\n(here: multilayer-landuse "
       "type 21: 3 layers, but multilayer-landuse type 20: 2 layers)\n\n"},
      // The record without a block keeps one layer.
      {"[multilayer_landuse]\n3\n20 a { Landuse_Layers = 5, 12; }\n21 b plain record\n22 c { Landuse_Layers = 1, 2; "
       "}\n",
       111, "(here: multilayer-landuse type 2: 1 layers, but multilayer-landuse type 20: 2 layers)"},
      {"[multilayer_landuse]\n1\nx a { Landuse_Layers = 5; }\n", 110,
       "multilayer_landuse_table code 1: some parameters could not be read\nx a { Landuse_Layers = 5; }\n"},
      {"[multilayer_landuse]\n1\n20 a { Landuse_Layers = 5; k_extinct = dense; }\n", 110,
       "multilayer_landuse_table code 20: some parameters could not be read\n"},
      {"[multilayer_landuse]\n1\n20 a { Landuse_Layers = x; }\n", 110,
       "multilayer_landuse_table code 20: some parameters could not be read\n"},
      {"[multilayer_landuse]\n1\n20 a { Landuse_Layers = 5, 12;\n", 110,
       "multilayer_landuse_table: the control file ends inside the block of entry 1 (no \"}\"):\n20 a {"},
      {"[multilayer_landuse]\n2\n20 a { Landuse_Layers = 5, 12; }\n", 110,
       "multilayer_landuse_table: the control file ends after 1 of 2 entries"},
      {"[multilayer_landuse]\n-2\n", 110, "multilayer_landuse_table: negative number of entries (-2)"},
  };
  for (const auto& c : cases) {
    // Two cases expect the same message for code 20, so output left from the first could pass for
    // the second's.
    console.str("");
    EXPECT_EQ(FailureCode(c.section), c.code) << c.section;
    EXPECT_TRUE(Logged(c.message)) << Console();
  }
}

// A missing list has its own code, 112, whereas a list without a single integer, as in
// "Landuse_Layers = x", gives 110.
TEST_F(MultilayerLanduseTableTest, BlockWithoutLayerList) {
  MultilayerLanduseEntry e;
  EXPECT_EQ(test::ThrownCode([&] { e.ParseBlock(*log, "20 a { k_extinct = 0.4; }"); }), 112);
  EXPECT_TRUE(Logged("multiple landuse table: parameter Landuse_Layers not found 20 a { k_extinct = 0.4; }\n"));
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

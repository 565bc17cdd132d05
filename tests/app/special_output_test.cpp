#include <gtest/gtest.h>

#include <limits>

#include "app/special_output_fixture.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::ReadFile;
using test::ScratchDir;
using test::SpecialOutputModel;

TEST(SpecialOutputPoints, CellOfAPoint) {
  // Grid of 4 x 3 cells of 100 m from (1000, 2000): a point on a cell line belongs to the
  // cell west of it and to the cell north of it... in rows counted from the north.
  const struct {
    double x, y;
    bool inside;
    int column, row;
  } cases[] = {
      {1100.0, 2100.0, true, 1, 2},  // on the lines x = xll + 1 cs (column 1), y = yll + 1 cs (row 3 - 1)
      {1100.5, 2099.9, true, 2, 3},  {1400.0, 2299.9, true, 4, 1},
      {1000.0, 2150.0, false, 0, 0},                                 // x = xllcorner is column 0
      {1400.1, 2150.0, false, 0, 0}, {1050.0, 2300.0, false, 0, 0},  // y at the northern edge is row 0
      {1050.0, 1999.9, false, 0, 0}, {std::numeric_limits<double>::quiet_NaN(), 2150.0, false, 0, 0},
      {1e300, 2150.0, false, 0, 0},
  };
  for (const auto& c : cases) {
    int column = 0, row = 0;
    const bool inColumns = SpecialOutputEntity::PointToColumn(c.x, 1000.0, 100.0, 4, column);
    const bool inRows = SpecialOutputEntity::PointToRow(c.y, 2000.0, 100.0, 3, row);
    EXPECT_EQ(inColumns && inRows, c.inside) << c.x << " " << c.y;
    if (c.inside) {
      EXPECT_EQ(column, c.column) << c.x;
      EXPECT_EQ(row, c.row) << c.y;
    }
  }
}

TEST(SpecialOutputPoints, KeyLists) {
  std::vector<double> xs{7.0};
  EXPECT_EQ(ExtractKeyDoubleList("ID = t; Ycoords = 1;", "Xcoords", xs), 0);
  EXPECT_EQ(xs, std::vector<double>{7.0});  // untouched without the key
  xs.clear();
  // The last occurrence counts; values end at the next ";", separated by blanks, tabs and commas.
  EXPECT_EQ(ExtractKeyDoubleList("Xcoords = 1; Xcoords = 2.5,\t-3e2 4 ; Ycoords = 9;", "Xcoords", xs), 3);
  EXPECT_EQ(xs, (std::vector<double>{2.5, -300.0, 4.0}));
  std::vector<int> levels;
  EXPECT_EQ(ExtractKeyIntList("Level = 1,2,3", "Level", levels), 3);
  EXPECT_EQ(levels, (std::vector<int>{1, 2, 3}));
}

TEST(SpecialOutputPoints, BufferCapacity) {
  EXPECT_EQ(SpecialOutputFile::Capacity(10, true), 17476u);  // 2097152 / 120
  EXPECT_EQ(SpecialOutputFile::Capacity(0, false), 52428u);
  EXPECT_EQ(SpecialOutputFile::Capacity(1 << 20, true), 1u);
  EXPECT_EQ(SpecialOutputFile::CompletePath(nullptr, "a.txt"), "a.txt");
  const std::string out = "out/";
  EXPECT_EQ(SpecialOutputFile::CompletePath(&out, "a.txt"), "out/a.txt");
  EXPECT_EQ(SpecialOutputFile::CompletePath(&out, "/abs/a.txt"), "/abs/a.txt");
  EXPECT_EQ(SpecialOutputFile::CompletePath(&out, "~/a.txt"), "~/a.txt");
}

TEST(SpecialOutput, FileWithEveryKindOfEntity) {
  ScratchDir dir("special_output_kinds");
  SpecialOutputModel m(dir);
  GridMatrix suction = m.Add("suction", [](int r, int c) { return -15000.5 - 100.0 * r - c; });
  GridMatrix baseflow = m.Add("baseflow", [](int, int) { return 0.0; });
  m.AddStack("soil_moisture", 3);
  m.WriteSection(
      "1 on\n60 minutes\nnumfiles = 1;\n"
      "{ filename = points.txt; header = soil_points;\n"
      "  entity { ID = suction; Symbol = H; Xcoords = 1150, 1350; Ycoords = 2250, 2050; }\n"
      "  entity { ID = baseflow; Symbol = Q; Xcoords = 1150; Ycoords = 2250; }\n"
      "  entity { ID = soil_moisture; Symbol = W; Xcoords = 1150, 1150; Ycoords = 2250, 2250; Level = 2, 4; }\n"
      "  entity { ID = no_such_grid; Symbol = N; Xcoords = 1250; Ycoords = 2150; }\n"
      "}\n");
  int code = 0;
  auto so = m.Make(code, 3);
  ASSERT_EQ(code, 0) << m.log.Text();
  ASSERT_EQ(so->FileCount(), 1);
  EXPECT_TRUE(so->File(0).Entity(1).sumOverSubsteps);
  EXPECT_FALSE(so->File(0).Entity(0).sumOverSubsteps);
  EXPECT_EQ(ReadFile(dir.File("points.txt")),
            "YY\tMM\tDD\tHH\tH/2/1\tH/4/3\tQ/2/1\tW/2/1/2\tW/2/1/4\tN/3/2\n"
            "soil_points\n"
            "YY\tMM\tDD\tHH\tH/1150/2250\tH/1350/2050\tQ/1150/2250\tW/1150/2250/2\tW/1150/2250/4\tN/1250/2150\n");

  // Two steps of three sub-steps: the baseflow is summed over the sub-steps, everything else
  // is the value at the end of the step; the date is that of the step's first call.
  for (int step = 0; step < 2; ++step) {
    for (int s = 1; s <= 3; ++s) {
      baseflow[1][2] = 10.0 * step + s;
      suction[1][2] = -99999.0;  // a sub-step value: not what the end of the step reports
      so->CollectSpecialOutput(step, 7, 5, 2020, true, s);
    }
    suction[1][2] = -15102.5 - step;
    so->CollectSpecialOutput(step, 7, 5, 2020, false, 0);
  }
  EXPECT_EQ(so->File(0).BufferedRows(), 2u);
  so->FlushSpecialOutput();
  EXPECT_TRUE(m.log.Contains("write " + dir.File("points.txt") + "(" + std::to_string(2 * (8 * 6 + 32)) +
                             " of 2097152 buffer-bytes)"));
  const std::string text = ReadFile(dir.File("points.txt"));
  const std::string rows = text.substr(text.find("2020\t5\t7\t0"));
  // Values below -9999 stay what they are; the missing grid and the stack level above its
  // three levels are -9999.
  EXPECT_EQ(rows,
            "2020\t5\t7\t0\t-15102.5\t-15304.5\t6\t2012\t-9999\t-9999\n"
            "2020\t5\t7\t1\t-15103.5\t-15304.5\t36\t2012\t-9999\t-9999\n");
  // After the flush the buffer's first row is used again: the sum of the next step starts
  // anew with its first sub-step (21 + 22 + 23), without the 6 still standing there.
  for (int s = 1; s <= 3; ++s) {
    baseflow[1][2] = 20.0 + s;
    so->CollectSpecialOutput(2, 7, 5, 2020, true, s);
  }
  suction[1][2] = -15104.5;
  so->CollectSpecialOutput(2, 7, 5, 2020, false, 0);
  so->FlushSpecialOutput();
  const std::string after = ReadFile(dir.File("points.txt"));
  EXPECT_EQ(after.substr(after.find("2020\t5\t7\t2")), "2020\t5\t7\t2\t-15104.5\t-15304.5\t66\t2012\t-9999\t-9999\n");
  so->DeleteModule();
}

TEST(SpecialOutput, SwitchedOffOrWithoutFilesWritesNothing) {
  ScratchDir dir("special_output_off");
  SpecialOutputModel m(dir);
  for (const char* section :
       {"0 off\n60\nnumfiles = 1;\n{ filename = points.txt; header = h;\n}\n", "1 on\n60\nnumfiles = 0;\n"}) {
    m.WriteSection(section);
    int code = 0;
    auto so = m.Make(code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(so->FileCount(), 0);
    so->CollectSpecialOutput(0, 1, 1, 2020, false, 0);
    so->DeleteModule();
    EXPECT_FALSE(std::filesystem::exists(dir.File("points.txt")));
  }
  // Without the section at all the module is off.
  m.WriteSection("");
  if (m.rank == 0) test::WriteFile(dir.File("run.ctl"), "[other]\n1\n");
  int code = 0;
  auto so = m.Make(code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(so->GetModuleFlag(), 0);
}

TEST(SpecialOutput, FailuresHaveTheirOwnCodes) {
  ScratchDir dir("special_output_failures");
  SpecialOutputModel m(dir);
  const std::string head = "1 on\n60\nnumfiles = 1;\n{ filename = points.txt; header = h;\n";
  const struct {
    std::string section;
    int code;
    std::string message;
  } cases[] = {
      {head + "entity { ID = zones; Symbol = Z; Xcoords = 1150, 1250; Ycoords = 2250; }\n}\n", 1006,
       "count of X coordinates dos not match the number of Y coordinates for entity zones"},
      {head + "entity { ID = zones; Symbol = Z; Xcoords = 1150, 1250; Ycoords = 2250, 2250; Level = 1; }\n}\n", 1007,
       "number of levels dos not match the number of X and Y coordinates for entity zones. EIther each point has a "
       "level or none has."},
      {head + "entity { ID = zones; Symbol = Z; Xcoords = 1150, 1000; Ycoords = 2250, 2250; }\n}\n", 1008,
       "x-coordinate 1000, defined as point 1 for entity zones, is located outside the actual grid."},
      {head + "entity { ID = zones; Symbol = Z; Xcoords = 1150; Ycoords = 2300; }\n}\n", 1008,
       "y-coordinate 2300, defined as point 0 for entity zones, is located outside the actual grid."},
      {"1 on\n60\nnumfiles = 1;\n{ filename = missing_folder/points.txt; header = h;\n}\n", 1009,
       "error opening file for special output of file\n" + dir.File("missing_folder/points.txt") +
           "\n-> check file name, disk space or user rights"},
      {head + "entity { Symbol = Z; Xcoords = 1150; Ycoords = 2250; }\n}\n", 1063,
       "the key ID = ...; is missing in the entity block"},
      {head + "entity { ID = zones; Symbol = Z; Xcoords = 1150x; Ycoords = 2250; }\n}\n", 1063,
       "\"1150x\" in the entity zones is not a number"},
      {head + "entity { ID = zones; Symbol = Z; Xcoords = 1150; Symbol = Y; Ycoords = 2250; }\n}\n", 1063,
       "the key Symbol is given twice in the entity zones: \"Symbol = Z\" and \"Symbol = Y\""},
      {head + "entity { ID = zones; Symbol = Z;\n Xcoords = 1150; Ycoords = 2250;\n Xcoords = 1250; }\n}\n", 1063,
       "the key Xcoords is given twice in the entity zones: \"Xcoords = 1150\" and \"Xcoords = 1250\""},
      {"1 on\n60\nnumfiles = 2;\n{ filename = points.txt; header = h;\n}\n", 1063, "file block 2"},
      {"1 on\n60\n{ filename = points.txt; header = h;\n}\n", 1063, "must hold numfiles = <count>;"},
  };
  for (const auto& c : cases) {
    m.log.Clear();
    m.WriteSection(c.section);
    int code = 0;
    auto so = m.Make(code);
    EXPECT_EQ(code, c.code) << c.section;
    EXPECT_TRUE(m.log.Contains(c.message)) << m.log.Text();
  }
  // A file block that the control file never closes.
  m.WriteSection("1 on\n60\nnumfiles = 1;\n{ filename = points.txt; header = h;\n  entity { ID = zones;\n");
  int code = 0;
  m.Make(code);
  EXPECT_EQ(code, 1063);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

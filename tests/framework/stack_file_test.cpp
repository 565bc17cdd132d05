/*
 * Writes three-dimensional stacks (rows, columns and levels 0 to L) with WriteStack and checks
 * either the raw bytes or what ReadStack makes of them. MakeStack fills a stack whose values name
 * their own position, so a misplaced cell shows at once. ReadStackFile wraps the matrix that
 * ReadStack allocates in a TestStack, which gives it back to the object with the rows it was
 * allocated for. The tests go on to bands of rows, foreign geometry, damaged files, the interrupt
 * handler and netCDF output.
 */
#include <signal.h>

#include <cstdlib>

#include "framework/signal_control.h"
#include "grid_file_fixture.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

// A stack that the object frees again.
class TestStack {
 public:
  // Takes over a matrix that ReadStack has allocated; first and last must be the rows it was
  // allocated for, because the destructor frees it with them.
  TestStack(modelobject& owner, StackMatrix s, int first, int last) : owner(owner), first(first), last(last), s(s) {}
  TestStack(modelobject& owner, int first, int last, int levels) : owner(owner), first(first), last(last) {
    s = owner.Matrix3D(first, last, 1, owner.ncols, levels, owner.nrows);
  }
  ~TestStack() {
    // The pointer is still null when the read handed nothing over, and then there is nothing to
    // free.
    if (s) owner.FreeMatrix3D(s, first, last);
  }
  // A copy would free the same matrix a second time.
  TestStack(const TestStack&) = delete;
  TestStack& operator=(const TestStack&) = delete;
  StackMatrix get() const { return s; }

 private:
  // Needed again in the destructor, so the object has to outlive the stack.
  modelobject& owner;
  int first, last;
  StackMatrix s = nullptr;
};

class StackFileTest : public GridFileTest {
 protected:
  void SetUp() override {
    GridFileTest::SetUp();
    // These five numbers come back as the first five header values in the layout tests below.
    SetGeometry(3, 2, 1000, 2000, 100);
  }
  // Cell (r, c), level l holds 100 r + 10 c + l; rows outside first..last are not held.
  std::unique_ptr<TestStack> MakeStack(int levels, int first = 1, int last = 2) {
    auto s = std::make_unique<TestStack>(*object, first, last, levels);
    for (int r = first; r <= last; ++r) {
      for (int c = 1; c <= object->ncols; ++c) {
        // The upper bound is included: a stack of 2 levels has three values per cell. Row 2,
        // column 1, level 1 holds 211.
        for (int l = 0; l <= levels; ++l) s->get()[r][c][l] = 100 * r + 10 * c + l;
      }
    }
    return s;
  }
  // Flattens the cells in file order, with the level running fastest, so that two stacks compare
  // as plain vectors.
  std::vector<double> Values(StackMatrix s, int levels, int first = 1, int last = 2) const {
    std::vector<double> out;
    for (int r = first; r <= last; ++r) {
      for (int c = 1; c <= object->ncols; ++c) {
        for (int l = 0; l <= levels; ++l) out.push_back(s[r][c][l]);
      }
    }
    return out;
  }
  // Returns the level number that ReadStack reports and passes the matrix to out. If ReadStack
  // throws, out stays as it was.
  int ReadStackFile(const std::string& name, std::unique_ptr<TestStack>& out, bool keepWhole = true) {
    StackMatrix s = nullptr;
    const int levels = object->ReadStack(name, s, keepWhole);
    int first = 1, last = object->nrows;
    // With keepWhole off the matrix spans just the object's own band, so it has to be freed with
    // that band and not with 1..nrows.
    if (!keepWhole) first = object->firstRow, last = object->lastRow;
    out = std::make_unique<TestStack>(*object, s, first, last);
    return levels;
  }
};

TEST_F(StackFileTest, BinaryLayoutPutsLevelsOfACellTogether) {
  auto s = MakeStack(2);
  object->WriteStack("s.bin", s->get(), 2, false, true, false);
  object->WriteStack("s_float.bin", s->get(), 2, false, false, false);
  const std::string d = ReadFile(outDir + "s.bin");
  // 12 header values and 2 rows x 3 columns x 3 levels make 30 doubles, 240 bytes.
  ASSERT_EQ(d.size(), 240u);
  const auto v = ValuesOf<double>(d);
  // The last header value is the highest level, 2, not the number of values per cell, 3.
  EXPECT_EQ(std::vector<double>(v.begin(), v.begin() + 12),
            (std::vector<double>{3, 2, 1000, 2000, 100, kNodata, 0, 0, 0, 0, 0, 2}));
  // Byte 176 is value 22: 12 of the header, 9 for the three cells of row 1, then level 1 of the
  // next cell.
  EXPECT_EQ(v[176 / 8], 211.0);  // row 2, column 1, level 1
  const auto f = ValuesOf<float>(ReadFile(outDir + "s_float.bin"));
  ASSERT_EQ(f.size(), 30u);
  // The same cell counted from zero: row 1, column 0, three levels per cell, level 1, again value
  // 22.
  EXPECT_EQ(f[12 + (1 * 3 + 0) * 3 + 1], 211.0f);
}

TEST_F(StackFileTest, AsciiLayoutHasTwelveHeaderLinesAndOneValuePerLine) {
  auto s = MakeStack(2);
  object->WriteStack("s.asc", s->get(), 2, true, false, false);
  const std::string text = ReadFile(outDir + "s.asc");
  const std::string header =
      "stack_ncols\t3.000000\nnrows\t2.000000\nxll\t1000.000000\nyll\t2000.000000\ncs\t100.000000\n"
      "nodata\t-9999.000000\ncnt\t0.000000\nmin\t0.000000\nmax\t0.000000\nsum\t0.000000\naverage\t0.000000\n"
      "numlevels\t2.000000\n";
  // Has to stop the test on a mismatch: the substr below throws if the text is shorter than the
  // header.
  ASSERT_EQ(text.substr(0, header.size()), header);
  std::istringstream lines(text.substr(header.size()));
  std::vector<std::string> values;
  for (std::string line; std::getline(lines, line);) values.push_back(line);
  ASSERT_EQ(values.size(), 18u);
  // Lines 13 to 15 of the file: levels 0, 1, 2 of row 1, column 1.
  EXPECT_EQ(std::vector<std::string>(values.begin(), values.begin() + 3),
            (std::vector<std::string>{"110", "111", "112"}));
}

TEST_F(StackFileTest, RoundTripsGiveTheSameCellsAndTheLevelCount) {
  // The case with 0 levels has 12 + 6 = 18 floats, 72 bytes, while a header of 12 doubles alone
  // takes 96. The reader must still recognise it as a float stack.
  const struct {
    const char* name;
    bool ascii, doubles;
    int levels;
  } forms[] = {{"rt.asc", true, false, 3},
               {"rt_f.bin", false, false, 3},
               {"rt_d.bin", false, true, 3},
               {"few_f.bin", false, false, 0}};  // 18 floats: shorter than a double header
  for (const auto& form : forms) {
    auto s = MakeStack(form.levels);
    // One nodata value among the cells must pass through each form unchanged.
    s->get()[2][3][0] = kNodata;
    object->WriteStack(form.name, s->get(), form.levels, form.ascii, form.doubles, false);
    std::unique_ptr<TestStack> back;
    EXPECT_EQ(ReadStackFile(outDir + form.name, back), form.levels) << form.name;
    // Exact equality holds for the float forms too, since whole numbers of this size have an exact
    // float value.
    EXPECT_EQ(Values(back->get(), form.levels), Values(s->get(), form.levels)) << form.name;
    EXPECT_EQ(object->gridHeader[kHeaderLevels], form.levels) << form.name;
  }
}

TEST_F(StackFileTest, BandsAndAbsentRows) {
  SetGeometry(3, 4, 1000, 2000, 100);
  auto s = MakeStack(1, 1, 2);  // rows 3 and 4 are not held: written as nodata
  object->WriteStack("band.bin", s->get(), 1, false, true, false);
  // The band is set after writing and overlaps the held rows in part: row 2 comes from the stack,
  // row 3 from the nodata filling.
  object->firstRow = 2;
  object->lastRow = 3;
  std::unique_ptr<TestStack> band;
  ReadStackFile(outDir + "band.bin", band, false);
  // Rows outside the band have no memory, just a null row pointer.
  EXPECT_EQ(band->get()[1], nullptr);
  EXPECT_EQ(band->get()[4], nullptr);
  EXPECT_EQ(Values(band->get(), 1, 2, 2), Values(s->get(), 1, 2, 2));
  // Six values: 3 columns with levels 0 and 1.
  EXPECT_EQ(Values(band->get(), 1, 3, 3), std::vector<double>(6, kNodata));
}

TEST_F(StackFileTest, StacksOfAnotherGeometryAreRefused) {
  // The expected line shows the model's value first and the file's second. In the cell size case 3
  // columns x 0.1 shift the far edge by 0.3 on a width of 300, one thousandth, and that is already
  // refused.
  const struct {
    const char* what;
    int ncols;
    double cellsize, nodata;
    std::string line, size;  // the size in words where it differs
  } cases[] = {
      {"one column more", 4, 100, kNodata, "\n3 4", "2 rows x 4 columns"},
      {"a cell size that moves the far edge by a thousandth of the grid", 3, 100.1, kNodata, "\n100 100.1", ""},
      {"another nodata value", 3, 100, -99999, "\n-9999 -99999", ""}};
  for (const auto& c : cases) {
    SetGeometry(c.ncols, 2, 1000, 2000, c.cellsize);
    object->nodata = c.nodata;
    auto s = MakeStack(1);
    object->WriteStack("other.asc", s->get(), 1, true, false, false);
    // ReadStack looks for a bare name in the input directory, while WriteStack puts its file into
    // the output directory.
    std::filesystem::rename(outDir + "other.asc", inDir + "other.asc");
    // The stack was written with the measures of the case; from here the object expects 3 x 2
    // cells again, so the two disagree.
    SetGeometry(3, 2, 1000, 2000, 100);
    table[1].fileName = "/a/rather/long/path/to/the/zone/grid/of/the/model/zones.asc";
    // Without this the size message of the first case would still be there when the later cases
    // check that none was logged.
    console.str("");
    StackMatrix back = nullptr;
    EXPECT_EQ(test::ThrownCode([&] { object->ReadStack("other.asc", back, true); }), 24) << c.what;
    // Both names cut to their last 35 characters.
    const std::string name = inDir + "other.asc";
    // With a name shorter than 35 characters the unsigned subtraction below would wrap around and
    // substr would throw.
    ASSERT_GT(name.size(), 35u);
    EXPECT_TRUE(Logged(name +
                       " has not the specified grid measures (in grid_test)\n"
                       "he/zone/grid/of/the/model/zones.asc " +
                       name.substr(name.size() - 35)))
        << console.str();
    EXPECT_TRUE(Logged(c.line)) << c.what << console.str();
    // Compares two truth values: the size message has to appear exactly when the case names a
    // size.
    EXPECT_EQ(Logged("\nthe size of stack " + name + ", " + c.size + ", differs from the zone grid's (" +
                     table[1].fileName + "), 2 rows x 3 columns"),
              !c.size.empty())
        << c.what << console.str();
    EXPECT_EQ(Logged("the size of"), !c.size.empty()) << c.what;
  }
}

TEST_F(StackFileTest, DamagedStacksAreFatalWithTheirMessages) {
  // With level number 1 a complete stack has 2 x 3 x 2 = 12 cell values after the header. shortRow
  // carries 11, so its second row breaks off one value early.
  std::vector<double> header{3, 2, 1000, 2000, 100, kNodata, 0, 0, 0, 0, 0, 1};
  std::vector<double> full(12 + 12, 1.0), shortRow(12 + 11, 1.0), huge(header);
  std::copy(header.begin(), header.end(), full.begin());
  std::copy(header.begin(), header.end(), shortRow.begin());
  // Far beyond the range of an int, so the number has to be refused before it is used as a level
  // count.
  huge[11] = 1e12;
  const std::vector<float> shortFloats(shortRow.begin(), shortRow.end());
  // In the ascii value case each cell has two values: 1 and 2 fill column 1, 3 is level 0 of
  // column 2, and "four" therefore stands at row 1, column 2, level 1.
  const struct {
    const char* what;
    std::string bytes;
    int code;
    std::string message;
  } cases[] = {
      {"unknown form", std::string(200, 'x'), 22,
       "could not recognise file format (ascii, single float or double "
       "float) for stack "},
      {"too short for a header", "abc", 22, "error reading from "},
      {"short double row", Bytes(shortRow), 22,
       "bad.stk"
       "at row 2"},
      {"short float row", Bytes(shortFloats), 22, "error reading float stack "},
      {"ascii value",
       "stack_ncols 3\nnrows 2\nxll 1000\nyll 2000\ncs 100\nnodata -9999\ncnt 0\nmin 0\nmax 0\n"
       "sum 0\naverage 0\nnumlevels 1\n1\n2\n3\nfour\n",
       22, "error reading ascii stack " + inDir + "bad.stkat row 1, column 2, level 1"},
      {"ascii header", "stack_ncols 3\nnrows 2\nxll", 22, "error reading from "},
      {"10^12 levels", Bytes(huge), 22, "invalid number of levels"},
  };
  for (const auto& c : cases) {
    WriteFile(inDir + "bad.stk", c.bytes);
    console.str("");
    StackMatrix s = nullptr;
    EXPECT_EQ(test::ThrownCode([&] { object->ReadStack("bad.stk", s, true); }), c.code) << c.what;
    EXPECT_TRUE(Logged(c.message)) << c.what << ": " << console.str();
  }
  StackMatrix s = nullptr;
  EXPECT_EQ(test::ThrownCode([&] { object->ReadStack("missing.stk", s, true); }), 21);
  EXPECT_TRUE(Logged("error opening " + inDir + "missing.stk"));
  std::filesystem::create_directories(inDir + "folder.stk");
  // Linux lets a directory be opened for reading and fails at the first read, yet the expected
  // result is the code and message of a failed opening.
  EXPECT_EQ(test::ThrownCode([&] { object->ReadStack("folder.stk", s, true); }), 21);
  EXPECT_TRUE(Logged("error opening " + inDir + "folder.stk: it is a directory"));
  auto stack = MakeStack(1);
  // WriteStack does not create missing folders; the ascii and the binary form both end with 26.
  EXPECT_EQ(test::ThrownCode([&] { object->WriteStack("no/dir/s.asc", stack->get(), 1, true, false, false); }), 26);
  EXPECT_EQ(test::ThrownCode([&] { object->WriteStack("no/dir/s.bin", stack->get(), 1, false, true, false); }), 26);
}

TEST_F(StackFileTest, ReadingEndsWithTheDefaultInterruptWritingWithTheHandler) {
  auto s = MakeStack(1);
  object->WriteStack("sig.bin", s->get(), 1, false, true, false);
  struct sigaction action {};
  // With a null new action sigaction changes nothing and just reports the handler in force.
  sigaction(SIGINT, nullptr, &action);
  EXPECT_EQ(action.sa_handler, &CtrlCSignalHandler);
  std::unique_ptr<TestStack> back;
  ReadStackFile(outDir + "sig.bin", back);
  sigaction(SIGINT, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_DFL);
}

TEST_F(StackFileTest, NetcdfStacksKeepTheirLevelsAlongTime) {
  auto s = MakeStack(2);
  object->WriteStack("soil_layers", s->get(), 2, false, false, true);
  const std::string header = dir.File("ncdump.out");
  // Needs the ncdump program on the search path; without it the test stops here.
  ASSERT_EQ(std::system(("ncdump -h " + outDir + "soil_layers.nc > " + header).c_str()), 0);
  // The variable takes the file's name without the underscore, and levels 0 to 2 become three
  // records along t.
  EXPECT_NE(ReadFile(header).find("float soillayers(t, x, y)"), std::string::npos);
  EXPECT_NE(ReadFile(header).find("t = UNLIMITED ; // (3 currently)"), std::string::npos);
  object->SetRasterGeoreference(nullptr, 9999, 9999, 9999);
  for (int l = 0; l <= 2; ++l) {
    // The variable name in angle brackets and the number after it pick one level out of the file.
    auto g = Read(outDir + "soil_layers.nc<soillayers>" + std::to_string(l));
    for (int r = 1; r <= 2; ++r) {
      for (int c = 1; c <= 3; ++c) EXPECT_EQ((*g)[r][c], 100 * r + 10 * c + l);
    }
  }
}

TEST_F(StackFileTest, ANetcdfStackHoldsItsLastWriteWhateverWasWrittenUnderItsName) {
  // The periodic output writes a stack's level-0 grid under the stack's own name first, and
  // the stack again at every output time: the file a warm start reads holds levels 0..L once.
  auto level0 = MakeGrid({-1, -2, -3, -4, -5, -6});
  // Negative values cannot come from MakeStack, so a leftover of this grid would be noticed in the
  // comparison.
  object->WriteGrid("velocity.stk", level0->get(), false, true, true);
  auto first = MakeStack(2);
  object->WriteStack("velocity.stk", first->get(), 2, false, true, true);
  auto second = MakeStack(2);
  for (int r = 1; r <= 2; ++r)
    for (int c = 1; c <= 3; ++c)
      for (int l = 0; l <= 2; ++l) second->get()[r][c][l] += 1000;
  object->WriteStack("velocity.stk", second->get(), 2, false, true, true);
  EXPECT_FALSE(std::filesystem::exists(outDir + "velocity.stk.nc.part"));
  std::unique_ptr<TestStack> back;
  // Had the three writes been appended to each other, the file would hold 1 + 3 + 3 records and
  // the level number would not be 2.
  EXPECT_EQ(ReadStackFile(outDir + "velocity.stk", back), 2) << console.str();
  EXPECT_EQ(Values(back->get(), 2), Values(second->get(), 2));
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

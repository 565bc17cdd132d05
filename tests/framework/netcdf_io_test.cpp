#include "framework/netcdf_io.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <netcdf>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diagnostics_log.h"
#include "support/test_files.h"
#include "support/thrown_code.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

namespace fs = std::filesystem;
using netCDF::NcDim;
using netCDF::NcFile;
using netCDF::NcVar;
using test::ScratchDir;

// Output of a shell command (ncdump is the independent judge of what was written).
std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  pclose(pipe);
  return output;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A log whose console copy the test can read.
struct CapturedLog {
  explicit CapturedLog(const ScratchDir& dir) : log(dir.File("diag.xml"), 4) { log.SetConsole(&console); }
  std::string Text() const { return console.str(); }
  std::ostringstream console;
  DiagnosticsLog log;
};


// A whole grid with rows and columns from 1, freed with the test.
struct TestGrid {
  TestGrid(int nrows, int ncols, int firstRow, int lastRow)
      : nrows(nrows), ncols(ncols), firstRow(firstRow), lastRow(lastRow) {
    grid = store.matrix(firstRow, lastRow, 1, ncols, nrows);
  }
  ~TestGrid() { store.FreeMatrix(grid, firstRow, lastRow, 1, ncols, nrows); }
  memory_handling store;
  int nrows, ncols, firstRow, lastRow;
  GridMatrix grid = nullptr;
};

TEST(NetcdfNames, VariableAndFileNamesOfAPath) {
  const struct {
    std::string path, variable;
  } cases[] = {
      {"dir/grid_temp-1.asc", "gridtemp1"},
      {"dir/my_grid-2.x", "mygrid2"},
      {"out/rain_sum", "rainsum"},
      {"a\\b/c\\snow_w.2001.mit", "snoww"},
      {"plain", "plain"},
      {"dir.d/name", "name"},  // only the part behind the last separator is cut at its dot
  };
  for (const auto& c : cases) EXPECT_EQ(NetcdfVariableName(c.path), c.variable) << c.path;
  EXPECT_EQ(NetcdfFileName("out/rain_sum"), "out/rain_sum.nc");
}

TEST(NetcdfWriter, TwoWritesGrowOneFileAlongT) {
  ScratchDir dir("nc_two_steps");
  CapturedLog captured(dir);
  fs::create_directories(dir.Path() / "out");
  const std::string path = dir.File("out/rain_sum");
  const std::string fileName = NetcdfFileName(path);
  test::WriteFile(fileName, "left over from an earlier run");

  const NetcdfGridGeometry geometry{3, 2, 1000.0, 2000.0, 50.0, -9999.0};
  TestGrid g(2, 3, 1, 2);
  for (int r = 1; r <= 2; ++r) {
    for (int c = 1; c <= 3; ++c) g.grid[r][c] = 10.0 * r + c;
  }
  NetcdfWriterState writer(&captured.log);
  WriteGridToNetcdf(writer, path, g.grid, geometry, 1, 2, true);
  g.grid[1][1] = 99.0;
  WriteGridToNetcdf(writer, path, g.grid, geometry, 1, 2, true);

  const std::string header = RunCommand("ncdump -h -s '" + fileName + "' 2>&1");
  for (const char* part :
       {"x = 3 ;", "y = 2 ;", "t = UNLIMITED ; // (2 currently)", "double x(x) ;", "double y(y) ;", "double t(t) ;",
        "double rainsum(t, x, y) ;", "x:units = \"m East of reference point\" ;",
        "y:units = \"m North of reference point\" ;", "rainsum:missing_value = -9999. ;", "rainsum:_DeflateLevel = 9 ;",
        "x:_DeflateLevel = 9 ;", "y:_DeflateLevel = 9 ;", ":_Format = \"netCDF-4\" ;"}) {
    EXPECT_TRUE(Contains(header, part)) << part << "\n" << header;
  }
  EXPECT_FALSE(Contains(header, "t:_DeflateLevel")) << header;
  EXPECT_FALSE(Contains(header, "_Shuffle = \"true\"")) << header;
  EXPECT_FALSE(Contains(header, "lat(")) << header;

  const std::string data = RunCommand("ncdump -v t,x,y '" + fileName + "' 2>&1");
  EXPECT_TRUE(Contains(data, "t = 0, 1 ;")) << data;
  EXPECT_TRUE(Contains(data, "x = 1000, 1050, 1100 ;")) << data;
  EXPECT_TRUE(Contains(data, "y = 2050, 2000 ;")) << data;  // lower-left corners, north first
  EXPECT_FALSE(fs::exists(fileName + ".tmp"));

  // Each step holds the grid of its write, north first within each column.
  NetcdfReaderCache reader(&captured.log);
  std::vector<double> values;
  int nrows = 0, ncols = 0;
  reader.ReadVariable(values, fileName + "<rainsum>0", nrows, ncols);
  EXPECT_EQ(values, (std::vector<double>{11, 21, 12, 22, 13, 23}));
  reader.ReadVariable(values, fileName + "<rainsum>1", nrows, ncols);
  EXPECT_EQ(values, (std::vector<double>{99, 21, 12, 22, 13, 23}));
}

TEST(NetcdfWriter, GridReadsBackIdenticallyInBothPrecisions) {
  ScratchDir dir("nc_round_trip");
  CapturedLog captured(dir);
  const NetcdfGridGeometry geometry{4, 5, 0.0, 0.0, 1.0, -9999.0};
  // Rows 4 and 5 belong to no band here and must come back as nodata.
  TestGrid g(5, 4, 1, 3);
  for (int r = 1; r <= 3; ++r) {
    for (int c = 1; c <= 4; ++c) g.grid[r][c] = 0.1234567 * r - 3.5 * c + (r == 2 && c == 3 ? -9999.0 : 0.0);
  }
  NetcdfWriterState writer(&captured.log);
  std::vector<double> latitude(20), longitude(20);
  for (int i = 0; i < 20; ++i) {
    latitude[static_cast<std::size_t>(i)] = 47.0 + 0.01 * i;
    longitude[static_cast<std::size_t>(i)] = 8.0 + 0.01 * i;
  }
  writer.SetLatitudeGrid(latitude);
  writer.SetLongitudeGrid(longitude);
  latitude.assign(20, 0.0);  // the writer keeps its own copy
  WriteGridToNetcdf(writer, dir.File("d"), g.grid, geometry, 1, 3, true);
  WriteGridToNetcdf(writer, dir.File("f"), g.grid, geometry, 1, 3, false);

  const std::string header = RunCommand("ncdump -h '" + dir.File("f.nc") + "' 2>&1");
  EXPECT_TRUE(Contains(header, "float f(t, x, y) ;")) << header;
  EXPECT_TRUE(Contains(header, "double lat(x, y) ;")) << header;
  EXPECT_TRUE(Contains(header, "lat:units = \"degrees north\" ;")) << header;
  EXPECT_TRUE(Contains(header, "lon:units = \"degrees east\" ;")) << header;
  {
    NcFile file(dir.File("d.nc"), NcFile::read);
    double lat = 0.0;
    file.getVar("lat").getVar(std::vector<std::size_t>{1, 2}, std::vector<std::size_t>{1, 1}, &lat);
    EXPECT_DOUBLE_EQ(lat, 47.0 + 0.01 * 7);  // (column 1, row 2) at index 1 * 5 + 2
    // The stored slab is (t, x, y): cell (column 2, row 1) of the grid.
    double cell = 0.0;
    file.getVar("d").getVar(std::vector<std::size_t>{0, 1, 0}, std::vector<std::size_t>{1, 1, 1}, &cell);
    EXPECT_DOUBLE_EQ(cell, g.grid[1][2]);
  }

  NetcdfReaderCache reader(&captured.log);
  for (const bool isDouble : {true, false}) {
    std::vector<double> values;
    int nrows = 0, ncols = 0;
    reader.ReadVariable(values, dir.File(isDouble ? "d.nc<d>0" : "f.nc<f>0"), nrows, ncols);
    ASSERT_EQ(nrows, 5);
    ASSERT_EQ(ncols, 4);
    TestGrid back(5, 4, 1, 5);
    CopyColumnOrderToGrid(values, nrows, ncols, back.grid);
    for (int r = 1; r <= 5; ++r) {
      for (int c = 1; c <= 4; ++c) {
        const double expected = r <= 3 ? g.grid[r][c] : -9999.0;
        if (isDouble) {
          EXPECT_EQ(back.grid[r][c], expected) << r << " " << c;
        } else {
          EXPECT_EQ(back.grid[r][c], static_cast<double>(static_cast<float>(expected))) << r << " " << c;
        }
      }
    }
  }
}

TEST(NetcdfWriter, SecondVariableOfAFileKeepsItsOwnSteps) {
  ScratchDir dir("nc_two_variables");
  CapturedLog captured(dir);
  NetcdfWriterState writer(&captured.log);
  const std::string fileName = dir.File("both.nc");
  for (int step = 0; step < 2; ++step) {
    const std::vector<double> a{1.0 + step, 2.0 + step};
    const std::vector<double> b{10.0 + step, 20.0 + step};
    writer.WriteVariable(true, a.data(), nullptr, fileName, "a", -9999.0, 2, 1);
    writer.WriteVariable(true, b.data(), nullptr, fileName, "b", -9999.0, 2, 1);
  }
  const std::string data = RunCommand("ncdump -v t,a,b '" + fileName + "' 2>&1");
  EXPECT_TRUE(Contains(data, "t = UNLIMITED ; // (2 currently)")) << data;
  EXPECT_TRUE(Contains(data, "t = 0, 1 ;")) << data;
  EXPECT_TRUE(Contains(data, " a =\n  1, 2,\n  2, 3 ;")) << data;
  EXPECT_TRUE(Contains(data, " b =\n  10, 20,\n  11, 21 ;")) << data;
}

TEST(NetcdfWriter, FailedWriteLeavesNoFileAndGivesCode26) {
  ScratchDir dir("nc_write_failure");
  CapturedLog captured(dir);
  NetcdfWriterState writer(&captured.log);
  const std::vector<double> values{1.0, 2.0, 3.0, 4.0};

  // A variable named like a coordinate fails after the file has been begun: neither a
  // partial file nor a destroyed older one is left under the name.
  const std::string clash = dir.File("x.nc");
  EXPECT_EQ(test::ThrownCode([&] { writer.WriteVariable(true, values.data(), nullptr, clash, "x", -9999.0, 2, 2); }), 26);
  EXPECT_TRUE(Contains(captured.Text(), "error creating " + clash + " for writing in netCDF: ")) << captured.Text();
  EXPECT_FALSE(fs::exists(clash));
  EXPECT_FALSE(fs::exists(clash + ".tmp"));
  test::WriteFile(clash, "older");
  EXPECT_EQ(test::ThrownCode([&] { writer.WriteVariable(true, values.data(), nullptr, clash, "x", -9999.0, 2, 2); }), 26);
  EXPECT_EQ(test::ReadFile(clash), "older");
  EXPECT_FALSE(fs::exists(clash + ".tmp"));

  const std::string missingDir = dir.File("no/such/dir/g.nc");
  EXPECT_EQ(test::ThrownCode([&] { writer.WriteVariable(true, values.data(), nullptr, missingDir, "g", -9999.0, 2, 2); }),
            26);
  EXPECT_TRUE(Contains(captured.Text(), "error creating " + missingDir)) << captured.Text();

  // A later grid of another size must not land partly in the file.
  const std::string good = dir.File("g.nc");
  writer.WriteVariable(true, values.data(), nullptr, good, "g", -9999.0, 2, 2);
  EXPECT_EQ(test::ThrownCode([&] { writer.WriteVariable(true, values.data(), nullptr, good, "g", -9999.0, 1, 2); }), 26);
  EXPECT_TRUE(Contains(captured.Text(), "does not fit")) << captured.Text();

  // A latitude grid of the wrong size is refused before anything is written.
  writer.SetLatitudeGrid(std::vector<double>(3, 47.0));
  const std::string lat = dir.File("lat.nc");
  EXPECT_EQ(test::ThrownCode([&] { writer.WriteVariable(true, values.data(), nullptr, lat, "v", -9999.0, 2, 2); }), 26);
  EXPECT_FALSE(fs::exists(lat));
}

// Writes a variable "v" of one step in the given layout. `northFirst` holds the true grid,
// column by column, north first; `yValues` (may be empty: no axis) is stored in file order.
void WriteOrientedFile(const std::string& name, bool rowsSecond, int nrows, int ncols,
                       const std::vector<double>& northFirst, const std::vector<double>& yValues, bool southFirst) {
  NcFile file(name, NcFile::replace, NcFile::nc4);
  const NcDim t = file.addDim("time");
  const NcDim y = file.addDim("y", static_cast<std::size_t>(nrows));
  const NcDim x = file.addDim("x", static_cast<std::size_t>(ncols));
  if (!yValues.empty()) file.addVar("y", netCDF::ncDouble, y).putVar(yValues.data());
  const NcVar v =
      file.addVar("v", netCDF::ncDouble, rowsSecond ? std::vector<NcDim>{t, y, x} : std::vector<NcDim>{t, x, y});
  std::vector<double> stored(northFirst.size());
  for (int c = 0; c < ncols; ++c) {
    for (int r = 0; r < nrows; ++r) {
      const int fileRow = southFirst ? nrows - 1 - r : r;
      const double value = northFirst[static_cast<std::size_t>(c * nrows + r)];
      stored[static_cast<std::size_t>(rowsSecond ? fileRow * ncols + c : c * nrows + fileRow)] = value;
    }
  }
  v.putVar(std::vector<std::size_t>{0, 0, 0},
           rowsSecond ? std::vector<std::size_t>{1, static_cast<std::size_t>(nrows), static_cast<std::size_t>(ncols)}
                      : std::vector<std::size_t>{1, static_cast<std::size_t>(ncols), static_cast<std::size_t>(nrows)},
           stored.data());
}

TEST(NetcdfReader, RowsArriveNorthFirstWhateverTheStoredOrientation) {
  ScratchDir dir("nc_orientation");
  CapturedLog captured(dir);
  const struct {
    const char* name;
    bool rowsSecond;
    int nrows;
    std::vector<double> yValues;  // in file order
    bool southFirst;
  } cases[] = {
      // Degrees with sub-unit spacing: whole numbers of these would all be 47.
      {"deg_desc_tyx", true, 3, {47.75, 47.5, 47.25}, false},
      {"deg_asc_tyx", true, 3, {47.25, 47.5, 47.75}, true},
      {"deg_desc_txy", false, 3, {47.75, 47.5, 47.25}, false},
      {"deg_asc_txy", false, 3, {47.25, 47.5, 47.75}, true},
      {"metres_desc", true, 3, {2100.0, 2050.0, 2000.0}, false},
      {"metres_asc", false, 3, {2000.0, 2050.0, 2100.0}, true},
      {"no_axis", true, 3, {}, true},  // without an axis the rows are taken to run south first
      {"one_row", true, 1, {47.5}, false},
  };
  NetcdfReaderCache reader(&captured.log);
  for (const auto& c : cases) {
    const int ncols = 2;
    std::vector<double> truth(static_cast<std::size_t>(c.nrows * ncols));
    for (std::size_t i = 0; i < truth.size(); ++i) truth[i] = 100.0 + static_cast<double>(i);
    const std::string name = dir.File(std::string(c.name) + ".nc");
    WriteOrientedFile(name, c.rowsSecond, c.nrows, ncols, truth, c.yValues, c.southFirst);
    std::vector<double> values;
    int nrows = 0, readCols = 0;
    reader.ReadVariable(values, name + "<v>0", nrows, readCols);
    EXPECT_EQ(nrows, c.nrows) << c.name;
    EXPECT_EQ(readCols, ncols) << c.name;
    EXPECT_EQ(values, truth) << c.name;
  }
}

TEST(NetcdfReader, PackedValuesAreScaledAndMissingOnesBecomeNodata) {
  ScratchDir dir("nc_packed");
  CapturedLog captured(dir);
  const std::string name = dir.File("packed.nc");
  {
    NcFile file(name, NcFile::replace, NcFile::nc4);
    const NcDim t = file.addDim("t");
    const NcDim x = file.addDim("x", 2);
    const NcDim y = file.addDim("y", 2);
    const std::vector<double> axis{10.0, 0.0};
    file.addVar("y", netCDF::ncDouble, y).putVar(axis.data());
    NcVar v = file.addVar("temp", netCDF::ncShort, std::vector<NcDim>{t, x, y});
    v.putAtt("scale_factor", netCDF::ncDouble, 0.1);
    v.putAtt("add_offset", netCDF::ncDouble, 273.15);
    v.putAtt("missing_value", netCDF::ncShort, static_cast<short>(-32767));
    const std::vector<short> step0{0, 10, -32767, -5};
    const std::vector<short> step1{1, 2, 3, 4};
    v.putVar({0, 0, 0}, {1, 2, 2}, step0.data());
    v.putVar({1, 0, 0}, {1, 2, 2}, step1.data());
  }
  NetcdfReaderCache reader(&captured.log);
  std::vector<double> values;
  int nrows = 0, ncols = 0;
  reader.ReadVariable(values, name + "<temp>0", nrows, ncols, -9999.0);
  ASSERT_EQ(values.size(), 4u);
  EXPECT_NEAR(values[0], 273.15, 1e-9);
  EXPECT_NEAR(values[1], 274.15, 1e-9);
  EXPECT_EQ(values[2], -9999.0);
  EXPECT_NEAR(values[3], 272.65, 1e-9);
  reader.ReadVariable(values, name + "<temp>1", nrows, ncols, -1.0);
  EXPECT_NEAR(values[3], 273.55, 1e-9);
  EXPECT_EQ(reader.openFiles.size(), 1u);  // the second step came from the file already open
}

TEST(NetcdfReader, AtMostTwoHundredFilesOpen) {
  ScratchDir dir("nc_open_limit");
  CapturedLog captured(dir);
  NetcdfWriterState writer(&captured.log);
  const std::vector<double> values{5.0};
  writer.WriteVariable(true, values.data(), nullptr, dir.File("f0.nc"), "v", -9999.0, 1, 1);
  for (int i = 1; i <= 200; ++i) {
    fs::copy_file(dir.File("f0.nc"), dir.File("f" + std::to_string(i) + ".nc"));
  }
  NetcdfReaderCache reader(&captured.log);
  std::vector<double> out;
  int nrows = 0, ncols = 0;
  for (int i = 0; i < 200; ++i) reader.ReadVariable(out, dir.File("f" + std::to_string(i) + ".nc<v>0"), nrows, ncols);
  EXPECT_EQ(reader.openFiles.size(), 200u);
  EXPECT_EQ(test::ThrownCode([&] { reader.ReadVariable(out, dir.File("f200.nc<v>0"), nrows, ncols); }), 1100);
  EXPECT_TRUE(Contains(captured.Text(), "more than 200 different netCDF files can not be hold open at the same time."))
      << captured.Text();
  // Files already open are still served.
  out.clear();
  reader.ReadVariable(out, dir.File("f7.nc<v>0"), nrows, ncols);
  EXPECT_EQ(out, std::vector<double>{5.0});
  reader.CloseAll();
  EXPECT_TRUE(reader.openFiles.empty());
  reader.ReadVariable(out, dir.File("f200.nc<v>0"), nrows, ncols);
  EXPECT_EQ(reader.openFiles.size(), 1u);
}

TEST(NetcdfReader, BadRequestsGiveTheirCodes) {
  ScratchDir dir("nc_bad_requests");
  CapturedLog captured(dir);
  NetcdfWriterState writer(&captured.log);
  const std::vector<double> values{1.0, 2.0};
  const std::string rain = dir.File("rain.nc");
  writer.WriteVariable(true, values.data(), nullptr, rain, "precip", -9999.0, 2, 1);
  {
    NcFile file(dir.File("flat.nc"), NcFile::replace, NcFile::nc4);
    file.addVar("grid", netCDF::ncDouble, std::vector<NcDim>{file.addDim("y", 2), file.addDim("x", 1)});
  }
  const std::string malformed = "Give netcdf input files as filename<varname>timestep.";
  const std::string failed = "exception occured when reading from netCDF file ";
  const struct {
    std::string spec;
    int code;
    std::string message;
  } cases[] = {
      {rain, 50, malformed},
      {rain + "<precip", 50, malformed},
      {rain + "precip>0", 50, malformed},
      {rain + ">0<precip", 50, malformed},
      {"<precip>0", 50, malformed},
      {rain + "<precip>", 50, malformed},
      {rain + "<precip>x", 50, malformed},
      {rain + "<precip>-1", 50, malformed},
      {rain + "<precip>1.5", 50, malformed},
      {rain + "<>0", 26, "No variable name given for reading from netCDF."},
      {rain + "<snow>0", 26, "cannot find variable snow in file " + rain + " for reading from netCDF."},
      {rain + "<precip>1", 26, failed + rain + ". Internal message is: time index 1 beyond the 1 steps"},
      {dir.File("absent.nc") + "<precip>0", 26, failed + dir.File("absent.nc") + ". Internal message is: "},
      {dir.File("diag_0.xml") + "<precip>0", 26, failed + dir.File("diag_0.xml")},
      {dir.File("flat.nc") + "<grid>0", 26, "has 2 dimensions"},
  };
  NetcdfReaderCache reader(&captured.log);
  for (const auto& c : cases) {
    std::vector<double> out;
    int nrows = 0, ncols = 0;
    EXPECT_EQ(test::ThrownCode([&] { reader.ReadVariable(out, c.spec, nrows, ncols); }), c.code) << c.spec;
    EXPECT_TRUE(Contains(captured.Text(), c.message)) << c.spec << "\n" << captured.Text();
  }
  // A valid request with trailing blanks still reads.
  std::vector<double> out;
  int nrows = 0, ncols = 0;
  reader.ReadVariable(out, rain + "<precip>0 ", nrows, ncols);
  EXPECT_EQ(out, values);
}

TEST(NetcdfReader, DamagedClassicHeadersAreRefusedBeforeTheLibraryReadsThem) {
  ScratchDir dir("nc_damaged");
  CapturedLog captured(dir);
  // A classic and a 64-bit-offset file of a (t, y, x) variable, two steps, with attributes.
  const std::vector<float> values{1, 2, 3, 4, 5, 6};
  for (const auto mode : {NcFile::classic, NcFile::classic64}) {
    const std::string name = dir.File(mode == NcFile::classic ? "c1.nc" : "c2.nc");
    NcFile file(name, NcFile::replace, mode);
    const std::vector<NcDim> dims{file.addDim("t"), file.addDim("y", 2), file.addDim("x", 3)};
    netCDF::NcVar var = file.addVar("precip", netCDF::ncFloat, dims);
    var.putAtt("units", "mm");
    var.putAtt("_FillValue", netCDF::ncFloat, -9999.0f);
    for (std::size_t t = 0; t < 2; ++t) var.putVar({t, 0, 0}, {1, 2, 3}, values.data());
  }
  const std::string c1 = test::ReadFile(dir.File("c1.nc"));
  // Positions of what is damaged: the length of dimension y and the count of attributes.
  const std::size_t yLength = c1.find(std::string("\0\0\0\x01y\0\0\0", 8)) + 8;
  const std::size_t attributeCount = c1.find(std::string("\0\0\0\x0c\0\0\0\x02", 8)) + 4;
  const std::size_t unitsLength = c1.find("units") - 4;
  ASSERT_LT(yLength, 200u);
  ASSERT_LT(attributeCount, 200u);
  auto damaged = [&](std::size_t at, const std::string& bytes) {
    std::string copy = c1;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  const struct {
    const char* what;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"a dimension of 2^31 - 16", damaged(yLength, "\x7f\xff\xff\xf0"), "a variable is larger than the file"},
      {"a dimension of 2^30", damaged(yLength, std::string("\x40\0\0\0", 4)), "larger than the file"},
      {"10^9 attributes", damaged(attributeCount, "\x3b\x9a\xca\x00"), "attributes, more than the file can hold"},
      {"a name of 2^31 bytes", damaged(unitsLength, std::string("\x80\0\0\0", 4)), "bytes in a name, more than"},
      {"cut inside the header", c1.substr(0, 60), "the header ends"},
      {"version 9", damaged(3, "\x09"), "unknown classic format version 9"},
  };
  NetcdfReaderCache reader(&captured.log);
  for (const auto& c : cases) {
    const std::string name = dir.File("bad.nc");
    test::WriteFile(name, c.bytes);
    std::vector<double> out;
    int nrows = 0, ncols = 0;
    NetcdfReaderCache fresh(&captured.log);
    captured.console.str("");
    EXPECT_EQ(test::ThrownCode([&] { fresh.ReadVariable(out, name + "<precip>0", nrows, ncols); }), 26) << c.what;
    EXPECT_TRUE(Contains(captured.Text(), "cannot read netCDF file " + name + ": ")) << c.what;
    EXPECT_TRUE(Contains(captured.Text(), c.reason)) << c.what << "\n" << captured.Text();
  }
  // The intact files read as before.
  for (const char* name : {"c1.nc", "c2.nc"}) {
    std::vector<double> out;
    int nrows = 0, ncols = 0;
    reader.ReadVariable(out, dir.File(name) + "<precip>1", nrows, ncols);
    EXPECT_EQ(nrows, 2);
    EXPECT_EQ(ncols, 3);
    EXPECT_EQ(out.size(), 6u);
  }
}

TEST(NetcdfReader, RelativeNamesGetTheInputDirectory) {
  ScratchDir dir("nc_input_dir");
  CapturedLog captured(dir);
  NetcdfWriterState writer(&captured.log);
  const std::vector<double> values{3.0};
  writer.WriteVariable(true, values.data(), nullptr, dir.File("in.nc"), "v", -9999.0, 1, 1);
  const std::string directory = dir.Path().string() + "/";
  NetcdfReaderCache reader(&captured.log);
  std::vector<double> out;
  int nrows = 0, ncols = 0;
  reader.ReadVariable(out, "in.nc<v>0", nrows, ncols, -9999.0, &directory);
  EXPECT_EQ(out, values);
  // An absolute name is taken as it stands.
  const std::string elsewhere = "/no/such/place/";
  reader.ReadVariable(out, dir.File("in.nc") + "<v>0", nrows, ncols, -9999.0, &elsewhere);
  EXPECT_EQ(out, values);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

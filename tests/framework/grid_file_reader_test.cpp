/*
 * Exercises the model's grid reader, from text and binary grids to GIF and netCDF, with small
 * files the tests write themselves. A case builds its bytes, writes them to a directory, reads
 * them through Read or ReadGrid, then compares cells, the header left in the object and the logged
 * text. Refused input is an exception whose number ThrownCode returns, with 0 for none. Geometry,
 * table, header and console belong to the fixture and last for a whole test, so loops clear the
 * console before checking messages, and a zone grid put into table[1] is taken out again before
 * its local owner goes.
 */
#include <omp.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "framework/signal_control.h"
#include "grid_file_fixture.h"

namespace kalmo::test {
namespace {
namespace KALMO_TEST_FILE {

using GridFileReaderTest = GridFileTest;

// An ASCII grid with the given header values (keywords as given) and cells.
std::string AsciiGrid(const std::vector<std::string>& keywords, const std::vector<double>& header,
                      const std::vector<double>& cells, int ncols) {
  // The stream keeps its default six significant digits, so headers and cells passed in here must
  // be short numbers; values that need more digits are written by the tests with their own stream
  // at precision 17.
  std::ostringstream text;
  for (std::size_t i = 0; i < 6; ++i) text << keywords[i] << " " << header[i] << "\n";
  // A line ends after each ncols-th value and a space follows the others. A cell count that is no
  // multiple of ncols therefore leaves the last row open, and a caller can append text to it: nine
  // cells in rows of four followed by "1.5x 4" put the damaged value in row 3, column 2. ncols
  // must not be 0, because it is the divisor.
  for (std::size_t i = 0; i < cells.size(); ++i) text << cells[i] << ((i + 1) % ncols == 0 ? "\n" : " ");
  return text.str();
}
// The order is that of the six header values used throughout, since AsciiGrid pairs keyword and
// value by index.
const std::vector<std::string> kKeywords{"ncols", "nrows", "xllcorner", "yllcorner", "cellsize", "nodata_value"};

// A binary grid: header (the statistics as zeros) and cells as T.
template <typename T>
std::string BinaryGrid(const std::vector<double>& header6, const std::vector<double>& cells) {
  std::vector<T> v;
  for (double h : header6) v.push_back(static_cast<T>(h));
  // The six header values are padded to twelve before the cells follow, so a file takes (12 +
  // cells) * sizeof(T) bytes. For 4 x 3 cells that is 24 * 8 = 192 bytes as double and 24 * 4 = 96
  // as float, the sizes the damaged-file messages quote.
  v.resize(12, T(0));
  for (double c : cells) v.push_back(static_cast<T>(c));
  return Bytes(v);
}

TEST_F(GridFileReaderTest, RoundTripsGiveTheSameCells) {
  // Each value is exactly representable as a float, so the single precision form can be compared
  // with == like the double one. A value such as 0.1 would come back changed from rt_float.bin.
  const std::vector<double> cells{1.5, -2.25, 0, 1e6, kNodata, 3.125, 7, 8, 9.5, 10, 11, 12.75};
  auto g = MakeGrid(cells);
  const struct {
    const char* name;
    bool ascii, doubles;
  } forms[] = {{"rt.asc", true, false}, {"rt_float.bin", false, false}, {"rt_double.bin", false, true}};
  for (const auto& form : forms) {
    object->WriteGrid(form.name, g->get(), form.ascii, form.doubles, false);
    // Emptied so that the header comparison below can succeed only with values the read has put
    // there, not with those of the previous form.
    object->gridHeader = {};
    auto back = Read(outDir + form.name);  // absolute: no default directory
    EXPECT_EQ(Cells(back->get()), cells) << form.name;
    // Just the first six entries are compared: columns, rows, the corner, the cell size and the
    // nodata value. The statistics that follow them in the header are left out.
    EXPECT_EQ(std::vector<double>(object->gridHeader.begin(), object->gridHeader.begin() + 6),
              (std::vector<double>{4, 3, 1000, 2000, 100, kNodata}))
        << form.name;
  }
}

TEST_F(GridFileReaderTest, DefaultDirectoryGoesInFrontOfRelativeNames) {
  const std::string directory = "in/";
  const struct {
    const std::string* directory;
    // The empty path is a case of its own: it counts as relative and becomes the bare directory
    // "in/". Names beginning with "/" or "~" stay as they are, and so does a relative name when
    // the directory pointer is null.
    std::string path, expected;
  } cases[] = {{&directory, "data.asc", "in/data.asc"},
               {&directory, "/abs/data.asc", "/abs/data.asc"},
               {&directory, "~/data.asc", "~/data.asc"},
               {nullptr, "data.asc", "data.asc"},
               {&directory, "", "in/"}};
  for (const auto& c : cases) {
    // AddDefaultDirectory changes its argument in place, so it gets a copy and the table of cases
    // can stay const.
    std::string path = c.path;
    modelobject::AddDefaultDirectory(c.directory, path);
    EXPECT_EQ(path, c.expected);
  }
  // The same rule seen from a complete read: the file lies in inDir, Read gets the bare name, and
  // the log shows the joined path.
  WriteFile(inDir + "rel.asc", AsciiGrid(kKeywords, {4, 3, 1000, 2000, 100, kNodata}, std::vector<double>(12, 2), 4));
  EXPECT_EQ(Cells(Read("rel.asc")->get()), std::vector<double>(12, 2));
  EXPECT_TRUE(Logged("reading " + inDir + "rel.asc for grid_test..."));
}

TEST_F(GridFileReaderTest, HeaderVariantsOfCommonToolsGiveTheSameCellsAndCorner) {
  // Every variant describes the model grid, corner 1000/2000, cell size 100, with its
  // last cell missing; the reader must place it exactly and mark that cell nodata.
  const std::vector<double> expected{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, kNodata};
  // The variants differ in keywords, line ends, nodata value and line breaks, yet share one
  // expected result. Centre keywords give the middle of the south-western cell, so 1050 - 100 / 2
  // = 1000 has to end up in the header. Whatever marks the missing cell in the file (-32768, 0 or
  // nan), it must arrive as kNodata. xll is kept per case because the last variant holds 1000.01:
  // 0.01 / 100 is 0.0001 of a cell, which still counts as the same place, but the header keeps the
  // number as written.
  const struct {
    const char* what;
    std::string text;
    double xll;
  } cases[] = {
      {"corner keywords, -9999",
       "ncols 4\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nNODATA_value -9999\n"
       "1 2 3 4\n5 6 7 8\n9 10 11 -9999\n",
       1000},
      {"float32 with nodata nan",
       "ncols        4\nnrows        3\nxllcorner    1000.000000000000\nyllcorner    2000.000000000000\n"
       "cellsize     100.000000000000\nNODATA_value nan\n 1 2 3 4\n 5 6 7 8\n 9 10 11 nan\n",
       1000},
      {"centre keywords",
       "ncols 4\nnrows 3\nxllcenter 1050\nyllcenter 2050\ncellsize 100\nNODATA_value -9999\n"
       "1 2 3 4\n5 6 7 8\n9 10 11 -9999\n",
       1000},
      {"upper-case keywords",
       "NCOLS 4\nNROWS 3\nXLLCORNER 1000\nYLLCORNER 2000\nCELLSIZE 100\nNODATA_VALUE -9999\n"
       "1 2 3 4\n5 6 7 8\n9 10 11 -9999\n",
       1000},
      {"mixed-case keywords, CR LF",
       "Ncols 4\r\nNrows 3\r\nXllCenter 1050\r\nYllCenter 2050\r\nCellSize 100\r\nNoData_Value -9999\r\n"
       "1 2 3 4\r\n5 6 7 8\r\n9 10 11 -9999\r\n",
       1000},
      {"a UTF-8 byte-order mark before the header, CR LF",
       "\xEF\xBB\xBFncols 4\r\nnrows 3\r\nxllcorner 1000\r\nyllcorner 2000\r\ncellsize 100\r\n"
       "NODATA_value -9999\r\n1 2 3 4\r\n5 6 7 8\r\n9 10 11 -9999\r\n",
       1000},
      {"16-bit voids",
       "ncols 4\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nnodata_value -32768\n"
       "1 2 3 4\n5 6 7 8\n9 10 11 -32768\n",
       1000},
      {"nodata 0",
       "ncols 4\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nnodata_value 0\n"
       "1 2 3 4\n5 6 7 8\n9 10 11 0\n",
       1000},
      {"a nan cell beside a -9999 nodata",
       "ncols 4\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 100\n"
       "nodata_value -9999\n1 2 3 4\n5 6 7 8\n9 10 11 nan\n",
       1000},
      {"no nodata line",
       "ncols 4\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 100\n"
       "1 2 3 4\n5 6 7 8\n9 10 11 -9999\n",
       1000},
      {"rows wrapped over lines",
       "ncols 4\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 100\n"
       "nodata_value -9999\n1 2\n3 4\n\n5 6 7\n8\n9 10 11 -9999",
       1000},
      {"a corner a ten-thousandth of a cell off",
       "ncols 4\nnrows 3\nxllcorner 1000.01\nyllcorner 2000\n"
       "cellsize 100\nnodata_value -9999\n1 2 3 4\n5 6 7 8\n9 10 11 -9999\n",
       1000.01},
  };
  for (const auto& c : cases) {
    WriteFile(inDir + "v.asc", c.text);
    object->gridHeader = {};
    // Without this a warning from an earlier variant would still be found by the check for
    // "WARNING" below.
    console.str("");
    EXPECT_EQ(Cells(Read("v.asc")->get()), expected) << c.what;
    EXPECT_EQ(object->gridHeader[kHeaderXllcorner], c.xll) << c.what;
    EXPECT_EQ(object->gridHeader[kHeaderYllcorner], 2000.0) << c.what;
    EXPECT_FALSE(Logged("WARNING")) << c.what;
  }
}

TEST_F(GridFileReaderTest, FractionalCornersAndCellSizesAreComparedInFull) {
  // A geographic model grid goes out and comes back at the same place.
  const double xll = 10.123456789, yll = 47.000416666666666, size = 0.000833333333333333;
  // The model grid itself gets the fractional geometry, so the file written from it must match it
  // on the way back. A header rounded to a few decimals would lie elsewhere and be resampled.
  SetGeometry(4, 3, xll, yll, size);
  const std::vector<double> cells{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto g = MakeGrid(cells);
  object->WriteGrid("geo.asc", g->get(), true, false, false);
  EXPECT_EQ(Cells(Read(outDir + "geo.asc")->get()), cells);
  // Compared with == on purpose: the text header must carry enough digits to restore the identical
  // double for both corners and the cell size.
  EXPECT_EQ(object->gridHeader[kHeaderXllcorner], xll);
  EXPECT_EQ(object->gridHeader[kHeaderYllcorner], yll);
  EXPECT_EQ(object->gridHeader[kHeaderCellsize], size);
  EXPECT_FALSE(Logged("WARNING"));

  // Half a cell east (the same whole degrees) is another grid: resampled, with a warning.
  std::ostringstream text;
  // Seventeen significant digits bring a double back unchanged from text. With the default six,
  // 10.123456789 would be written as 10.1235 and the shift of half a cell, about 0.0004, would be
  // lost in the rounding.
  text.precision(17);
  text << "ncols 4\nnrows 3\nxllcorner " << xll + size / 2 << "\nyllcorner " << yll << "\ncellsize " << size
       << "\nnodata_value -9999\n1 2 3 4\n5 6 7 8\n9 10 11 12\n";
  WriteFile(inDir + "shifted.asc", text.str());
  EXPECT_NE(Cells(Read("shifted.asc")->get()), cells);
  EXPECT_TRUE(Logged("is not the extent of the zone grid")) << console.str();

  // Whole-unit corners keep their usual form.
  SetGeometry(4, 3, 1000, 2000, 100);
  auto h = MakeGrid(cells);
  object->WriteGrid("plain.asc", h->get(), true, false, false);
  const std::string usual =
      "ncols\t4\nnrows\t3\nxllcorner\t1000.000000\nyllcorner\t2000.000000\ncellsize\t100.000000\n";
  // Only the start of the file is compared, up to and including the cellsize line, so the form of
  // the nodata line and of the cells is not fixed here.
  EXPECT_EQ(ReadFile(outDir + "plain.asc").substr(0, usual.size()), usual);
}

TEST_F(GridFileReaderTest, TextGridsReadAlikeWithAnyThreadCountAndNameTheFirstBadLine) {
  // 301 rows divide evenly neither by 4 nor by 3 (a remainder of 1 each time), so the thread
  // counts used below cannot split the rows into equal shares.
  SetGeometry(37, 301, 1000, 2000, 100);
  std::ostringstream text;
  text << "ncols 37\nnrows 301\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nNODATA_value -9999\n";
  // Set after the whole-number header and before the cells, because values such as 1 / 7.0 - 0.001
  // need all digits for the last comparison of this test.
  text.precision(17);
  for (int r = 1; r <= 301; ++r) {
    for (int c = 1; c <= 37; ++c)
      text << (c > 1 ? "\t" : "") << ((r * 37 + c) % 11 == 0 ? -9999.0 : r / 7.0 - c * 1e-3);
    text << "\n";
  }
  WriteFile(inDir + "many.asc", text.str());
  // Two damaged lines far apart: whichever thread meets one first, line 107 is named.
  std::string damaged = text.str();
  for (const int line : {300, 107}) {
    std::size_t at = 0;
    // Steps over line - 1 line ends, so that afterwards the position is the first character of the
    // wanted line.
    for (int k = 1; k < line; ++k) at = damaged.find('\n', at) + 1;
    damaged.insert(at, "7 ");
  }
  WriteFile(inDir + "damaged.asc", damaged);
  // omp_set_num_threads outlasts the test, so the former number is kept and set again after the
  // loop; otherwise later tests in this process would run with three threads.
  const int threads = omp_get_max_threads();
  std::vector<double> one;
  // One thread comes first because its cells become the reference; the runs with 4 and 3 threads
  // must then equal it exactly, without a tolerance.
  for (const int n : {1, 4, 3}) {
    omp_set_num_threads(n);
    const std::vector<double> cells = Cells(Read("many.asc")->get());
    if (one.empty()) one = cells;
    EXPECT_EQ(cells, one) << n << " threads";
    console.str("");
    EXPECT_EQ(test::ThrownCode([&] { Read("damaged.asc"); }), 22);
    EXPECT_TRUE(Logged("damaged.asc: line 107 holds more values than ncols (37) in row 101")) << console.str();
  }
  omp_set_num_threads(threads);
  EXPECT_EQ(one[6], kNodata);  // row 1, column 7: (37 + 7) % 11 == 0
  EXPECT_DOUBLE_EQ(one[0], 1 / 7.0 - 1e-3);
}

TEST_F(GridFileReaderTest, OtherGeometriesAreResampledAtTheCellCentres) {
  // A finer grid of a linear field: bilinear sampling reproduces the field at each centre.
  std::vector<double> fine;
  // The field is x / 10 + y / 100, taken at the centres of 50-unit cells. Row 1 is the
  // northernmost, hence 6 - i + 0.5 counted up from the southern edge at 2000.
  for (int i = 1; i <= 6; ++i) {
    for (int j = 1; j <= 8; ++j) fine.push_back((1000 + (j - 0.5) * 50) / 10 + (2000 + (6 - i + 0.5) * 50) / 100);
  }
  WriteFile(inDir + "fine.bin", BinaryGrid<double>({8, 6, 1000, 2000, 50, kNodata}, fine));
  auto f = Read("fine.bin");
  // Model cell (1,2) has its centre at x = 1000 + 1.5 * 100 = 1150 and y = 2000 + 2.5 * 100 =
  // 2250. That point is the common corner of four fine cells with centres at 1125 and 1175 by 2225
  // and 2275, so equal weights give 115 + 22.5 = 137.5.
  EXPECT_NEAR((*f)[1][2], 1150 / 10.0 + 2250 / 100.0, 1e-9);
  EXPECT_NEAR((*f)[2][4], 1350 / 10.0 + 2150 / 100.0, 1e-9);
  EXPECT_FALSE(Logged("WARNING"));  // the same extent, finer cells

  // A DEM reaching beyond the zone grid is resampled with a warning naming both.
  table[1].fileName = "zones.asc";
  // The field is the constant 7, so interpolation cannot change a cell and the case turns on the
  // warning. The extents in it follow from the header: 900 + 6 * 100 = 1500 and 1900 + 5 * 100 =
  // 2400.
  WriteFile(inDir + "dem.asc", AsciiGrid(kKeywords, {6, 5, 900, 1900, 100, kNodata}, std::vector<double>(30, 7), 6));
  EXPECT_EQ(Cells(Read("dem.asc")->get()), std::vector<double>(12, 7));
  EXPECT_TRUE(Logged("grid " + inDir +
                     "dem.asc (6 x 5 cells of 100, x 900 .. 1500, y 1900 .. 2400) is larger than the zone grid "
                     "zones.asc (4 x 3 cells of 100, x 1000 .. 1400, y 2000 .. 2300)"))
      << console.str();
}

// A grid exported with a margin (a GIS clip one cell too wide) holds the zone grid's cells
// as they are: read cell for cell, the margin cut off, whatever the margin holds.
TEST_F(GridFileReaderTest, GridsWithAMarginOfWholeCellsAreReadCellForCell) {
  table[1].fileName = "zones.asc";
  std::vector<double> cells;
  // The values jump between 6 and small multiples of 0.25, so that blending neighbours would show
  // at once in the cells. A smooth field could hide a resampling behind nearly equal numbers.
  for (int k = 0; k < 12; ++k) cells.push_back(k % 3 == 0 ? 6.0 : 0.25 * k);
  WriteFile(inDir + "plain.asc", AsciiGrid(kKeywords, {4, 3, 1000, 2000, 100, kNodata}, cells, 4));
  const std::vector<double> plain = Cells(Read("plain.asc")->get());
  // Ends the test on a mismatch, since the cases below take this plain read as their reference.
  ASSERT_EQ(plain, cells);
  // The zone grid's cells placed in a wider grid at (column offset, row offset from the north).
  auto withMargin = [&](int columns, int rows, int west, int north, double x0, double y0, double margin) {
    // Starts with the margin value everywhere; the loops then lay the 4 x 3 zone cells over it,
    // and what they leave untouched is the margin.
    std::vector<double> v(static_cast<std::size_t>(columns * rows), margin);
    // The offsets must fit the corner each case passes, or the cells would lie elsewhere. With one
    // column west and one row north in a 6 x 5 grid, the first zone cell gets index 7, its western
    // edge is 900 + 100 = 1000, and the northern edge is 1900 + 500 - 100 = 2300, as in the zone
    // grid. A margin on the south moves only the y corner, not the offsets.
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) v[static_cast<std::size_t>((r + north) * columns + c + west)] = cells[r * 4 + c];
    return AsciiGrid(kKeywords, {double(columns), double(rows), x0, y0, 100, kNodata}, v, columns);
  };
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a nodata column on the east", withMargin(5, 3, 0, 0, 1000, 2000, kNodata)},
      {"a nodata row on the south", withMargin(4, 4, 0, 0, 1000, 1900, kNodata)},
      {"a margin of values all round", withMargin(6, 5, 1, 1, 900, 1900, 99)},
      {"two cells of nodata west and north", withMargin(6, 5, 2, 2, 800, 2000, kNodata)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    console.str("");
    WriteFile(inDir + "margin.asc", c.bytes);
    EXPECT_EQ(Cells(Read("margin.asc")->get()), plain);
    // Equal cells alone would not show which way was taken; the message confirms that the reader
    // cut the margin off and did not interpolate.
    EXPECT_TRUE(Logged("its cells lie on the zone grid's cells and are taken cell for cell")) << console.str();
  }
}

// Resampling blends neighbouring codes into codes nobody assigned (soil 3 between 2 and 4):
// a code grid must lie cell on cell on the zone grid, and is refused naming both headers,
// where a grid of values is resampled.
TEST_F(GridFileReaderTest, CodeGridsOfAnotherGeometryAreRefused) {
  table[1].fileName = "zones.asc";
  const std::string zone = "zone grid zones.asc (ncols 4, nrows 3, xllcorner 1000, yllcorner 2000, cellsize 100";
  // Geometries that a grid of values may have but a code grid may not, with the zone grid's own as
  // the last, accepted case. The corner at 1000.5 is off by 0.5 / 100 = 0.005 of a cell and is
  // already refused, although the cells almost coincide.
  const struct {
    const char* what;
    std::vector<double> header;
    int cells;
    std::string fileHeader;  // as the message shows it; empty: the grid is taken
  } cases[] = {
      {"finer cells over the same extent",
       {8, 6, 1000, 2000, 50, kNodata},
       48,
       "ncols 8, nrows 6, xllcorner 1000, yllcorner 2000, cellsize 50"},
      {"shifted by half a cell",
       {4, 3, 1050, 2000, 100, kNodata},
       12,
       "ncols 4, nrows 3, xllcorner 1050, yllcorner 2000, cellsize 100"},
      {"larger extent",
       {6, 5, 900, 1900, 100, kNodata},
       30,
       "ncols 6, nrows 5, xllcorner 900, yllcorner 1900, cellsize 100"},
      {"a corner off by a fraction of a cell", {4, 3, 1000.5, 2000, 100, kNodata}, 12,
       "ncols 4, nrows 3, xllcorner 1000.5, yllcorner 2000, cellsize 100"},
      {"the zone grid's geometry", {4, 3, 1000, 2000, 100, kNodata}, 12, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> codes(static_cast<std::size_t>(c.cells));
    // Neighbouring columns alternate between 2 and 4, so a blend of two of them could give 3, a
    // code that does not occur in the file.
    for (int k = 0; k < c.cells; ++k) codes[static_cast<std::size_t>(k)] = 2 + 2 * (k % 2);  // soils 2 and 4
    WriteFile(inDir + "soils.asc", AsciiGrid(kKeywords, c.header, codes, static_cast<int>(c.header[0])));
    console.str("");
    {
      // The mark that a code grid is being read holds for this block only. It has to be gone
      // before the second read of the same file below, which expects to be resampled.
      const CodeGridScope scope(*object, modelobject::IsCodeGrid("soil_types"));
      const int code = test::ThrownCode([&] { Read("soils.asc"); });
      // The accepted geometry has no message to compare, and continue leaves the block, so the
      // checks after it apply to the refused files alone.
      if (c.fileHeader.empty()) {
        EXPECT_EQ(code, 0) << console.str();
        continue;
      }
      EXPECT_EQ(code, 22);
      EXPECT_TRUE(Logged("the code grid " + inDir + "soils.asc (" + c.fileHeader +
                         ") does not have the geometry of the " + zone + "): codes cannot be resampled"))
          << console.str();
    }
    EXPECT_FALSE(object->codeGridRead);  // the scope ends with the failed read
    // The same file as a grid of values is resampled.
    EXPECT_EQ(test::ThrownCode([&] { Read("soils.asc"); }), 0) << console.str();
  }
  // A name with a number behind it still counts as a code grid, while landuse_fraction, which
  // begins with the same word, does not.
  EXPECT_TRUE(modelobject::IsCodeGrid("landuse3"));
  EXPECT_FALSE(modelobject::IsCodeGrid("landuse_fraction"));
  EXPECT_FALSE(modelobject::IsCodeGrid("elevation"));
}

// A state goes on cell by cell from the run that wrote it: a state grid of another size is
// refused naming both sizes, and one of the right size placed elsewhere or of another cell size
// naming both headers, where an input grid of that kind is resampled.
TEST_F(GridFileReaderTest, StateGridsOfAnotherGridAreRefused) {
  table[1].fileName = "zones.asc";
  // The two refusals have different texts: one for a different number of rows or columns, one for
  // the right size at another place or cell size. The grid of two rows also has another corner,
  // 2100 instead of 2000, and is still expected to be refused for its size, so the size has to be
  // judged first.
  const std::string size = "differs from the zone grid's (zones.asc), 3 rows x 4 columns";
  const std::string geometry = ") does not have the geometry of the zone grid zones.asc (";
  const struct {
    const char* what;
    std::string bytes, message;
  } cases[] = {
      {"one column more", AsciiGrid(kKeywords, {5, 3, 1000, 2000, 100, kNodata}, std::vector<double>(15, 1.0), 5),
       "the size of state grid " + inDir + "state, 3 rows x 5 columns, " + size},
      {"one row less, binary", BinaryGrid<float>({4, 2, 1000, 2100, 100, kNodata}, std::vector<double>(8, 1.0)),
       "the size of state grid " + inDir + "state, 2 rows x 4 columns, " + size},
      {"shifted by a cell", AsciiGrid(kKeywords, {4, 3, 1100, 2000, 100, kNodata}, std::vector<double>(12, 1.0), 4),
       "the state grid " + inDir + "state (" + "ncols 4, nrows 3, xllcorner 1100, yllcorner 2000, cellsize 100" +
           geometry},
      {"another cell size, binary", BinaryGrid<double>({4, 3, 1000, 2000, 50, kNodata}, std::vector<double>(12, 1.0)),
       "the state grid " + inDir + "state (" + "ncols 4, nrows 3, xllcorner 1000, yllcorner 2000, cellsize 50" +
           geometry},
  };
  for (const auto& c : cases) {
    // The name has no extension, and both text and binary bytes go into it, so the format can be
    // recognised from the content alone.
    WriteFile(inDir + "state", c.bytes);
    console.str("");
    GridMatrix g = nullptr;
    EXPECT_EQ(
        test::ThrownCode([&] { object->ReadGrid("state", g, 0, true, true, 0, false, true, false, false, true); }), 22)
        << c.what;
    EXPECT_TRUE(Logged(c.message)) << c.what << ": " << console.str();
    // The same bytes read as an ordinary input grid are accepted, which ties the refusal to the
    // state flag of the call above and not to the file.
    EXPECT_EQ(test::ThrownCode([&] { Read("state"); }), 0) << c.what;
  }
}

// A warm start goes on from every cell of its state grids: inside the zone grid's domain a
// hole, NaN, infinity or a value outside the state's range stops the run, naming the file, the
// grid and the first such cell; outside the domain anything passes.
TEST_F(GridFileReaderTest, ImpossibleStateValuesInsideTheDomainAreRefusedByCell) {
  const double inf = std::numeric_limits<double>::infinity();
  // The last cell is nodata here and so lies outside the domain; the final case puts a NaN exactly
  // there and expects no complaint.
  auto zone = MakeGrid({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, kNodata});  // (3,4) lies outside
  table[1].grid = zone->get();
  // The usual temperature range with holes permitted, for a state in which nodata is a legitimate
  // value. The same nodata cell is refused for gw_head_1, whose range does not permit it.
  StateRange holes = TemperatureRange("snowtemp");
  holes.holesAllowed = true;
  // Each case damages one cell. The fourth member of a StateRange widens the limits: with 0.41 and
  // 1e-3 the value 0.4105 passes, being below 0.411, while 5 does not. The message quotes the
  // limits without that tolerance.
  const struct {
    const char* what;
    int row, column;
    double value;
    StateRange range;
    std::string message;  // empty: the grid passes
  } cases[] = {
      {"NaN in a head", 2, 3, std::nan(""), FiniteRange("gw_head_1"), "row 2, column 3: nan is not a finite number"},
      {"NaN in a storage (not a hole)", 1, 1, std::nan(""), StorageRange("snowstorage_solid"),
       "row 1, column 1: nan is not a finite number"},
      {"+inf in a storage", 3, 1, inf, StorageRange("SurfStorSiltingUp"),
       "row 3, column 1: inf is not a finite number"},
      {"-inf in a head", 1, 4, -inf, FiniteRange("gw_head_2"), "row 1, column 4: -inf is not a finite number"},
      {"a hole", 2, 2, kNodata, FiniteRange("gw_head_1"),
       "row 2, column 2: the nodata value inside the zone grid's domain"},
      {"a hole where holes are part of the state", 2, 2, kNodata, holes, ""},
      {"a negative storage", 1, 2, -0.5, StorageRange("snowstorage_solid"), "row 1, column 2: -0.5 lies below 0"},
      // Other tools' nodata marker: no head or storage of the model comes near it.
      {"1e30 in a head", 2, 4, 1e30, FiniteRange("gw_head_2"), "row 2, column 4: 1e+30 lies above 1e+15"},
      {"1e30 in a storage", 2, 4, 1e30, StorageRange("snowstorage_solid"),
       "row 2, column 4: 1e+30 lies outside 0 .. 1e+15"},
      {"a temperature of 150", 3, 3, 150, TemperatureRange("snowtemp"),
       "row 3, column 3: 150 lies outside -100 .. 100"},
      {"a water content above saturation", 2, 1, 5.0, StateRange{"theta", 0.05, 0.41, 1e-3},
       "row 2, column 1: 5 lies outside 0.05 .. 0.41"},
      {"within the tolerance", 2, 1, 0.4105, StateRange{"theta", 0.05, 0.41, 1e-3}, ""},
      {"NaN outside the domain", 3, 4, std::nan(""), FiniteRange("gw_head_1"), ""},
  };
  for (const auto& c : cases) {
    // The background value 0.25 lies inside all ranges used in the cases, including 0.05 .. 0.41,
    // so the changed cell is the only one that can be reported.
    std::vector<double> cells(12, 0.25);
    // Turns the 1-based row and column into the index of a row-major list of four columns: (2,3)
    // gives 1 * 4 + 2 = 6.
    cells[static_cast<std::size_t>((c.row - 1) * 4 + c.column - 1)] = c.value;
    // Both formats must lead to the same message, so NaN and infinity have to survive the parsing
    // of text as well as the binary read.
    for (const bool binary : {false, true}) {
      WriteFile(inDir + "state", binary ? BinaryGrid<double>({4, 3, 1000, 2000, 100, kNodata}, cells)
                                        : AsciiGrid(kKeywords, {4, 3, 1000, 2000, 100, kNodata}, cells, 4));
      console.str("");
      GridMatrix g = nullptr;
      const int code = test::ThrownCode([&] {
        object->ReadGrid("state", g, 0, true, true, 0, false, true, false, false, modelobject::kStateGrid);
        // Built before the check, because CheckStateGrid leaves by an exception in each case with
        // a message, and a wrapper created after it would never receive the matrix.
        TestGrid owned(*object, g, 1, 3);
        object->CheckStateGrid(g, "state", c.range);
      });
      EXPECT_EQ(code, c.message.empty() ? 0 : 22) << c.what;
      if (!c.message.empty()) {
        EXPECT_TRUE(Logged("state grid " + inDir + "state (" + c.range.grid + "), " + c.message))
            << c.what << (binary ? " (binary)" : "") << ": " << console.str();
      }
    }
  }
  // The table holds the bare pointer of zone's matrix, so it is cleared while zone still exists.
  table[1].grid = nullptr;
}

// Where NaN is kept for the state check (state grids, the elevation model), it is kept only as
// a value inside the zone grid's domain: outside it, and wherever the file names NaN its nodata
// value (as GDAL writes float grids), NaN is nodata as in every other grid. A hole is filled
// from a neighbour that holds a number, never from NaN.
TEST_F(GridFileReaderTest, NotANumberIsKeptOnlyAsAValueInsideTheDomain) {
  const double nan = std::nan("");
  const double N = kNodata;
  auto zone = MakeGrid({1, 1, 1, N, 1, 1, 1, 1, 1, 1, 1, N});  // (1,4) and (3,4) lie outside
  table[1].grid = zone->get();
  // In the filled cases the hole is (2,4). The cell above it, (1,4), would be looked at first but
  // holds NaN outside the domain, so the value must come from the west, where (2,3) holds 7.
  const struct {
    const char* what;
    double fileNodata;
    int fillMode;
    std::vector<double> cells, expected;
  } cases[] = {
      {"NaN outside the domain", N, 0, {1, 2, 3, nan, 5, 6, 7, 8, 9, 10, 11, nan}, {1, 2, 3, N, 5, 6, 7, 8, 9, 10, 11, N}},
      {"NaN outside the domain, holes filled", N, 1, {1, 2, 3, nan, 5, 6, 7, N, 9, 10, 11, nan},
       {1, 2, 3, N, 5, 6, 7, 7, 9, 10, 11, N}},
      {"nodata NaN", nan, 0, {1, 2, 3, nan, 5, 6, nan, 8, 9, 10, 11, nan}, {1, 2, 3, N, 5, 6, N, 8, 9, 10, 11, N}},
      {"nodata NaN, holes filled", nan, 1, {1, 2, 3, nan, 5, 6, 7, nan, 9, 10, 11, nan},
       {1, 2, 3, N, 5, 6, 7, 7, 9, 10, 11, N}},
  };
  for (const auto& c : cases) {
    // Binary grids always have the nodata value -9999.
    for (const bool binary : {false, true}) {
      if (binary && std::isnan(c.fileNodata)) continue;
      SCOPED_TRACE(std::string(c.what) + (binary ? " (binary)" : ""));
      WriteFile(inDir + "state", binary ? BinaryGrid<float>({4, 3, 1000, 2000, 100, N}, c.cells)
                                        : AsciiGrid(kKeywords, {4, 3, 1000, 2000, 100, c.fileNodata}, c.cells, 4));
      GridMatrix g = nullptr;
      object->ReadGrid("state", g, c.fillMode, true, true, 0, true, true, false, false, modelobject::kStateGrid);
      TestGrid owned(*object, g, 1, 3);
      // A NaN left anywhere would fail this comparison, because NaN is unequal even to itself. The
      // expected lists therefore hold N wherever NaN must have become nodata.
      EXPECT_EQ(Cells(g), c.expected);
    }
  }
  table[1].grid = nullptr;
}

// The levels of a stack have each the range of their cell and level (a water content between
// the residual and the saturated content of the cell's soil layer); the first faulty value in
// the file's order (row, column, level) is named.
TEST_F(GridFileReaderTest, StackStatesAreCheckedLevelByLevelInTheFilesOrder) {
  auto zone = MakeGrid({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  table[1].grid = zone->get();
  StackMatrix s = object->Matrix3D(1, 3, 1, 4, 2, 3);
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c)
      for (int k = 0; k <= 2; ++k) s[r][c][k] = 0.3;
  s[1][1][0] = kNodata;  // level 0 is not part of the state
  // A single cell and level has a lower upper limit: row 1, column 4, level 2 ends at 0.2 and the
  // others at 0.41. The stack is filled with 0.3, so exactly this value is out of range, beyond
  // the tolerance of 0.001 as well.
  const auto layerRange = [](int r, int c, int k) {
    return StateRange{"theta", 0.05, r == 1 && c == 4 && k == 2 ? 0.2 : 0.41, 1e-3};
  };
  const StateRange theta{"theta"};
  // The levels to check are given as 1 to 2. Level 0 of the first cell holds nodata, which would
  // come first in the file's order if it were looked at.
  EXPECT_EQ(test::ThrownCode([&] { object->CheckStateStack(s, 1, 2, "soil_theta.asc", theta, layerRange); }), 22);
  EXPECT_TRUE(Logged("state grid " + inDir +
                     "soil_theta.asc (theta), row 1, column 4, level 2: 0.3 lies outside "
                     "0.05 .. 0.2"))
      << console.str();
  console.str("");
  s[2][1][1] = std::nan("");
  // Put right on its upper limit, which is allowed, so that the NaN set in row 2 is now the value
  // to be named.
  s[1][4][2] = 0.2;
  EXPECT_EQ(test::ThrownCode([&] { object->CheckStateStack(s, 1, 2, "soil_theta.asc", theta, layerRange); }), 22);
  EXPECT_TRUE(Logged("row 2, column 1, level 1: nan is not a finite number")) << console.str();
  s[2][1][1] = 0.3;
  // With the NaN replaced too, the whole stack passes although level 0 still holds nodata.
  EXPECT_EQ(test::ThrownCode([&] { object->CheckStateStack(s, 1, 2, "soil_theta.asc", theta, layerRange); }), 0);
  object->FreeMatrix3D(s, 1, 3);
  table[1].grid = nullptr;
}

TEST_F(GridFileReaderTest, OpeningIsRetriedFiveTimesWithTheInterruptIgnored) {
  const std::string name = inDir + "late.asc";
  std::vector<int> waits;
  bool interruptIgnored = true;
  // The reader calls this hook between two attempts with the number of retries left, which lets
  // the test see the waits and make the file appear between them.
  object->gridOpenRetryWait = [&](int retriesLeft) {
    waits.push_back(retriesLeft);
    struct sigaction action {};
    // A null new action makes sigaction a pure query, so looking at the handler does not change
    // it. The result is gathered with && over all waits, so a single wait with the interrupt
    // active is enough to fail.
    sigaction(SIGINT, nullptr, &action);
    interruptIgnored = interruptIgnored && action.sa_handler == SIG_IGN;
    // The file appears during the third wait, so the next attempt succeeds and the list of waits
    // ends at 3.
    if (retriesLeft == 3)
      WriteFile(name, AsciiGrid(kKeywords, {4, 3, 1000, 2000, 100, kNodata}, std::vector<double>(12, 1.0), 4));
  };
  auto g = Read("late.asc");
  EXPECT_EQ(waits, (std::vector<int>{5, 4, 3}));
  EXPECT_TRUE(interruptIgnored);
  // A file that appears in time leaves warnings, no FATAL entry.
  EXPECT_TRUE(Logged("error opening " + name + ". Will try again in 1 ms... (retriesleft = 3)"));
  const std::string diagnostics = ReadFile(log->FileName());
  // The diagnostics file is looked at as well as the console: there the retry must stand with
  // level 2, and no entry with level 0 may exist.
  EXPECT_NE(diagnostics.find("level=\"2\" description= \"error opening " + name +
                             ". Will try again in 1 ms... (retriesleft = 3)"),
            std::string::npos)
      << diagnostics;
  EXPECT_EQ(diagnostics.find("level=\"0\""), std::string::npos) << diagnostics;
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  // Once the file is open, the interrupt must no longer be ignored but belong to the model's own
  // handler.
  EXPECT_EQ(after.sa_handler, &CtrlCSignalHandler);
  // Signal handlers are shared by the whole process, so the default is put back for the tests that
  // follow.
  signal(SIGINT, SIG_DFL);

  // The hook is still installed and goes on appending, so the list is emptied before the second
  // file. The hook writes late.asc again at the third wait, which does not help never.asc: all
  // five retries are used up, and the error is 21, the number for a file that cannot be opened.
  waits.clear();
  EXPECT_EQ(test::ThrownCode([&] { Read("never.asc"); }), 21);
  EXPECT_EQ(waits, (std::vector<int>{5, 4, 3, 2, 1}));
  EXPECT_TRUE(Logged("still error opening " + inDir + "never.asc - no retry."));
}

TEST_F(GridFileReaderTest, DamagedFilesAreFatalWithTheirMessages) {
  const std::vector<double> header{4, 3, 1000, 2000, 100, kNodata};
  const std::vector<double> cells(12, 1.0);
  const std::vector<double> shortCells(11, 1.0);
  const std::string ascii = AsciiGrid(kKeywords, header, cells, 4);
  const std::string asciiHeader = "ncols 4\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 100\nnodata_value -9\n";
  const std::string sizeMessage = ": its header gives 4 columns and 3 rows, which take ";
  // Damage in the header, in the cells, in the file's length and in the declared size. For the
  // 46000 x 46000 header, the twelve cells written as "1 " are 24 bytes, and the line end after
  // the nodata value makes the 25 in the message. The short files lack one cell: 23 * 8 = 184
  // bytes as double, 23 * 4 = 92 as float.
  const struct {
    const char* what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"binary nodata not -9999", BinaryGrid<double>({4, 3, 1000, 2000, 100, -9998}, cells),
       "could not recognise file format (neither ascii, nor single, double, or GIF) for "},
      {"ascii header value", "ncols 4\nnrows x\n", "error reading ascii value #2 from "},
      {"ascii cell", AsciiGrid(kKeywords, header, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 4) + "1.5x 4",
       "in ASCII-Format in row 3, col 2 (line 9)"},
      {"ascii grid ends early", AsciiGrid(kKeywords, header, shortCells, 4), "in ASCII-Format in row 3, col 4"},
      {"a row with one value too many", asciiHeader + "1 2 3 4\n5 6 7 8 9\n10 11 12 13\n",
       "bad: line 8 holds more values than ncols (4) in row 2"},
      {"every row one value too many", asciiHeader + "1 2 3 4 5\n6 7 8 9 10\n11 12 13 14 15\n16 17 18 19 20\n",
       "bad: line 7 holds more values than ncols (4) in row 1"},
      {"a value after the last cell", asciiHeader + "1 2 3 4\n5 6 7 8\n9 10 11 12\n\n13\n",
       "bad: line 11 holds values after the last cell (3 rows of 4 values)"},
      {"short double file", BinaryGrid<double>(header, shortCells), sizeMessage + "192 bytes, but the file has 184"},
      {"short float file", BinaryGrid<float>(header, shortCells), sizeMessage + "96 bytes, but the file has 92"},
      {"long double file", BinaryGrid<double>(header, std::vector<double>(13, 1.0)), sizeMessage + "192 bytes, but"},
      {"short file of another geometry", BinaryGrid<float>({4, 3, 1000, 2000, 50, kNodata}, shortCells),
       sizeMessage + "96 bytes, but the file has 92"},
      {"a 46000 x 46000 header on a small text",
       AsciiGrid(kKeywords, {46000, 46000, 1000, 2000, 100, kNodata}, cells, 4),
       "bad: its header gives 46000 columns and 46000 rows, more values than its 25 bytes after the header can hold"},
      {"float header ends early", Bytes(std::vector<float>{4, 3, 1000, 2000, 100, -9999, 0, 0}),
       "error reading double value #9 from the header of "},
      {"double header ends early", Bytes(std::vector<double>{4, 3, 1000, 2000, 100, -9999}),
       "error reading double value from the header of "},
      {"a header of 10^9 x 10^9 cells", AsciiGrid(kKeywords, {1e9, 1e9, 1000, 2000, 100, kNodata}, cells, 4),
       "error reading grid "},
      {"a header of negative size", BinaryGrid<double>({-4, 3, 1000, 2000, 100, kNodata}, cells),
       "error reading grid "},
      {"a zero cell size", AsciiGrid(kKeywords, {4, 3, 1000, 2000, 0, kNodata}, cells, 4),
       "bad: its cell size 0 is not positive"},
      {"a negative cell size", BinaryGrid<float>({4, 3, 1000, 2000, -100, kNodata}, cells),
       "bad: its cell size -100 is not positive"},
      {"an empty file", "", "could not recognise file format"},
  };
  for (const auto& c : cases) {
    WriteFile(inDir + "bad", c.bytes);
    console.str("");
    // All of these end with the same number, 22, so the cause can be told apart only by the
    // message checked next.
    EXPECT_EQ(test::ThrownCode([&] { Read("bad"); }), 22) << c.what;
    EXPECT_TRUE(Logged(c.message)) << c.what << ": " << console.str();
  }
  WriteFile(inDir + "good.asc", ascii);
  GridMatrix none = nullptr;
  // The fourth argument is false, so the reader does not allocate and expects a matrix from the
  // caller. A null pointer is then an error even though the file itself is good.
  EXPECT_EQ(test::ThrownCode([&] { object->ReadGrid("good.asc", none, 0, false, false, 0, false, true, false, false); }), 22);
  EXPECT_TRUE(Logged("no memory allocated (pointer given to function is NULL)"));

  // A directory in place of the file is said to be one, without retries.
  std::filesystem::create_directories(inDir + "folder.asc");
  console.str("");
  EXPECT_EQ(test::ThrownCode([&] { Read("folder.asc"); }), 21);
  EXPECT_TRUE(Logged("error opening " + inDir + "folder.asc: it is a directory")) << console.str();
}

// Fixture for the search that fills a hole from its surroundings. The cells carry their own
// position as value, so a result tells which neighbour was taken: 304 came from row 3, column 4.
class HoleFillingTest : public GridFileTest {
 protected:
  // A 7 x 7 grid of 100 r + c with the given cells as nodata, read with neighbour search.
  double FilledCentre(const std::vector<std::pair<int, int>>& holes) {
    SetGeometry(7, 7, 1000, 2000, 100);
    std::vector<double> cells;
    for (int r = 1; r <= 7; ++r) {
      for (int c = 1; c <= 7; ++c) cells.push_back(100 * r + c);
    }
    for (const auto& [r, c] : holes) cells[static_cast<std::size_t>((r - 1) * 7 + (c - 1))] = kNodata;
    WriteFile(inDir + "holes.asc", AsciiGrid(kKeywords, {7, 7, 1000, 2000, 100, kNodata}, cells, 7));
    // The value is copied out while the grid returned by Read still exists, which is until the end
    // of this statement.
    return (*Read("holes.asc", 1))[4][4];
  }
};

TEST_F(HoleFillingTest, RingsWidenDownwardsFromTheRowAbove) {
  // Each case also removes the neighbour that the case before it had found, which lays open the
  // search order. Ring 1 is one cell in the row above, the two beside the hole and five in the row
  // below; when all eight are holes too, the search goes on two rows above the hole, at 204.
  const struct {
    const char* what;
    std::vector<std::pair<int, int>> holes;
    double expected;
  } cases[] = {
      {"the cell above first", {{4, 4}}, 304},
      {"then the row of the hole, west to east", {{4, 4}, {3, 4}}, 403},
      {"east of the hole", {{4, 4}, {3, 4}, {4, 3}}, 405},
      {"then the row below, five wide", {{4, 4}, {3, 4}, {4, 3}, {4, 5}}, 502},
      {"ring 2 starts two rows up", {{4, 4}, {3, 4}, {4, 3}, {4, 5}, {5, 2}, {5, 3}, {5, 4}, {5, 5}, {5, 6}}, 204},
  };
  for (const auto& c : cases) EXPECT_EQ(FilledCentre(c.holes), c.expected) << c.what;
  // The log file collects the entries of all cases, so the texts of the first one, with its single
  // hole at (4,4), are still to be found after the loop.
  const std::string modelLog = ReadFile(dir.File("modell_0.log"));
  EXPECT_NE(modelLog.find("y: 4 x: 4  in " + inDir + "holes.asc -9999.000000 replaced by 304.000000!\n"),
            std::string::npos);
  EXPECT_NE(modelLog.find("in " + inDir + "holes.asc: 1 nodata values replaced!\n\n"), std::string::npos);
  EXPECT_TRUE(Logged("y: 4 x: 4in " + inDir + "holes.asc: -9999 replaced by 304"));
}

TEST_F(HoleFillingTest, OnlyTheWindowCountsNotTheSquareRing) {
  // The domain is the one cell (r, c); the grid holds one value.
  const auto readWithOneValue = [&](int ncols, int nrows, int r, int c, int vr, int vc) {
    SetGeometry(ncols, nrows, 1000, 2000, 100);
    auto zone = std::make_unique<TestGrid>(*object, 1, nrows);
    std::vector<double> cells(static_cast<std::size_t>(ncols * nrows), kNodata);
    for (int i = 1; i <= nrows; ++i) {
      for (int j = 1; j <= ncols; ++j) (*zone)[i][j] = (i == r && j == c) ? 1 : kNodata;
    }
    cells[static_cast<std::size_t>((vr - 1) * ncols + (vc - 1))] = 35;
    table[1].grid = zone->get();
    WriteFile(inDir + "sparse.asc",
              AsciiGrid(kKeywords, {double(ncols), double(nrows), 1000, 2000, 100, kNodata}, cells, ncols));
    double value = 0;
    const int code = test::ThrownCode([&] { value = (*Read("sparse.asc", 1))[r][c]; });
    // Reached after a failed read as well, because ThrownCode has caught the exception. The table
    // must not keep a pointer to the zone grid, which ends with this call.
    table[1].grid = nullptr;
    return std::make_pair(code, value);
  };
  // (3, 5) lies in the square ring 1 of (4, 4) but only in the window of ring 2.
  EXPECT_EQ(readWithOneValue(7, 7, 4, 4, 3, 5), std::make_pair(0, 35.0));
  // Six rows up and seven columns east lies in square ring 7, in no window up to ring 10.
  EXPECT_EQ(readWithOneValue(15, 12, 8, 2, 2, 9).first, 25);
  EXPECT_TRUE(Logged("In " + inDir + "sparse.asc is a too big hole at x/y = 2/8!"));
  EXPECT_NE(ReadFile(dir.File("modell_0.log")).find("In " + inDir + "sparse.asc is a too big hole at x/y = 2/8\n!\n"),
            std::string::npos);
}

TEST_F(HoleFillingTest, FillingUsesTheGridAsReadAndTheDomainOfTheZoneGrid) {
  SetGeometry(3, 2, 1000, 2000, 100);
  WriteFile(inDir + "pair.asc",
            AsciiGrid(kKeywords, {3, 2, 1000, 2000, 100, kNodata}, {1, kNodata, kNodata, 9, 9, 9}, 3));
  // (1,3) would take 1 from its filled neighbour; it takes 9 from the row below as read.
  EXPECT_EQ(Cells(Read("pair.asc", 1)->get()), (std::vector<double>{1, 1, 9, 9, 9, 9}));

  auto zone = MakeGrid({1, 1, 1, 1, 1, kNodata});  // (2,3) lies outside the domain
  table[1].grid = zone->get();
  // The hole inside the domain is (1,2): the search gives it 1 from the west, the fill value gives
  // it 7. Cell (2,3) lies outside and becomes nodata only where a hole has actually been filled;
  // with no hole, or with fill mode 0, its 6 stays.
  const struct {
    const char* what;
    std::vector<double> cells;
    int fillMode;
    bool search;
    std::vector<double> expected;
  } cases[] = {
      {"no hole: the outside cell keeps its value", {1, 2, 3, 4, 5, 6}, 1, true, {1, 2, 3, 4, 5, 6}},
      {"a hole: the outside cell becomes nodata", {1, kNodata, 3, 4, 5, 6}, 1, true, {1, 1, 3, 4, 5, kNodata}},
      {"fill mode 2 takes the fill value", {1, kNodata, 3, 4, 5, 6}, 2, true, {1, 7, 3, 4, 5, kNodata}},
      {"fill mode 1 without search takes the fill value", {1, kNodata, 3, 4, 5, 6}, 1, false, {1, 7, 3, 4, 5, kNodata}},
      {"fill mode 0 fills nothing", {1, kNodata, 3, 4, 5, 6}, 0, true, {1, kNodata, 3, 4, 5, 6}},
      {"an outside hole is not filled", {1, 2, 3, 4, 5, kNodata}, 1, true, {1, 2, 3, 4, 5, kNodata}},
  };
  for (const auto& c : cases) {
    WriteFile(inDir + "dom.asc", AsciiGrid(kKeywords, {3, 2, 1000, 2000, 100, kNodata}, c.cells, 3));
    EXPECT_EQ(Cells(Read("dom.asc", c.fillMode, 7.0, c.search)->get()), c.expected) << c.what;
  }
  // The file's own nodata value marks holes as well.
  WriteFile(inDir + "own.asc", AsciiGrid(kKeywords, {3, 2, 1000, 2000, 100, -99999}, {1, -99999, 3, 4, 5, 6}, 3));
  EXPECT_EQ(Cells(Read("own.asc", 2, 7.0)->get()), (std::vector<double>{1, 7, 3, 4, 5, kNodata}));
  table[1].grid = nullptr;
}

TEST_F(GridFileReaderTest, RowsThisProcessEndsWith) {
  SetGeometry(2, 4, 1000, 2000, 100);
  WriteFile(inDir + "band.asc", AsciiGrid(kKeywords, {2, 4, 1000, 2000, 100, kNodata}, {1, 2, 3, 4, 5, 6, 7, 8}, 2));
  // The process is given rows 2 to 3 of the four, as if the others belonged to its neighbours.
  object->firstRow = 2;
  object->lastRow = 3;
  const struct {
    bool keepWhole, withHalo;
    int first, last;
  } cases[] = {{false, false, 2, 3}, {false, true, 1, 4}, {true, false, 1, 4}};
  // The band alone ends as rows 2 .. 3. The halo adds one row on each side, 1 .. 4, and keeping
  // the whole grid gives 1 .. 4 too.
  for (const auto& c : cases) {
    GridMatrix g = nullptr;
    object->ReadGrid("band.asc", g, 0, true, false, 0, false, c.keepWhole, false, c.withHalo);
    // The wrapper is told which rows are really there, since the row pointers outside that range
    // are expected to be null.
    TestGrid owned(*object, g, c.first, c.last);
    for (int r = 1; r <= 4; ++r) {
      if (r < c.first || r > c.last) {
        EXPECT_EQ(g[r], nullptr) << r;
      } else {
        // Row r of the file holds 2r - 1 and 2r, so column 2 tells whether a row has landed under
        // its number in the whole grid and not under its place in the band.
        EXPECT_EQ(g[r][2], 2.0 * r) << r;
      }
    }
  }
  // Into the caller's matrix of the band.
  TestGrid band(*object, 2, 3);
  GridMatrix g = band.get();
  object->ReadGrid("band.asc", g, 0, false, false, 0, false, false, false, false);
  EXPECT_EQ(g, band.get());
  EXPECT_EQ(Cells(g, 2, 3), (std::vector<double>{3, 4, 5, 6}));
}

// Codes packed into a byte stream, lowest bit first, as GIF image data.
std::string PackCodes(const std::vector<int>& codes, int width) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (int code : codes) {
    // New codes go in above the bits still waiting, and full bytes leave from the bottom. With
    // width 5, the codes 16 and 10 give 16 + 10 * 32 = 336; the byte 0x50 goes out and the value 1
    // stays behind in two bits.
    buffer |= static_cast<unsigned>(code) << bits;
    bits += width;
    while (bits >= 8) {
      out += static_cast<char>(buffer & 0xff);
      buffer >>= 8;
      bits -= 8;
    }
  }
  // The last bits fill a byte of their own with zeros above them. Six codes of 5 bits are 30 bits
  // and so take 4 bytes.
  if (bits > 0) out += static_cast<char>(buffer & 0xff);
  return out;
}

TEST_F(GridFileReaderTest, GifRadarImagesBecomeIntensities) {
  // A 2 x 2 image of class 10, minimum code size 4: clear 16, four pixels, end 17.
  const std::string data = PackCodes({16, 10, 10, 10, 10, 17}, 5);
  std::string gif = "GIF89a";
  // The length is given explicitly because the bytes contain zeros, at which a string built from a
  // plain literal would end.
  gif += std::string("\x02\x00\x02\x00\x00\x00\x00", 7);
  gif += std::string("\x2c\x00\x00\x00\x00\x02\x00\x02\x00\x00", 10);
  gif += '\x04';
  // Image data in a GIF stands in blocks led by their length in one byte, and a block of length
  // zero closes them. The 4 bytes of data fit into a single block.
  gif += static_cast<char>(data.size()) + data + '\0';
  gif += ';';
  WriteFile(inDir + "radar.gif", gif);
  object->SetRasterGeoreference(nullptr, 500, 1500, 1000);
  auto g = Read("radar.gif");
  // The class goes into an exponential law: for class 10 the factor is exp(0.7675), about 2.154,
  // which gives roughly 1.921e-4. All four pixels have the same class, so every model cell must
  // show this one number.
  const double intensity = 8.916787e-05 * std::exp(0.0767528404 * 10);
  for (double v : Cells(g->get())) EXPECT_NEAR(v, intensity, 1e-12);
  // A georeference never set takes the radar defaults, which stay.
  object->SetRasterGeoreference(nullptr, 0, 0, 0);
  // Read for its effect on the object: the three members checked next are filled in during this
  // call.
  Read("radar.gif");
  EXPECT_EQ(object->rasterOriginX, 255000);
  EXPECT_EQ(object->rasterOriginY, -160000);
  EXPECT_EQ(object->rasterPixelSize, 1000);

  // The file has the signature but ends right after it, so it is recognised as a GIF and must fail
  // as one, not as an unknown format.
  WriteFile(inDir + "broken.gif", "GIF89a\x02");
  EXPECT_EQ(test::ThrownCode([&] { Read("broken.gif"); }), 22);
  EXPECT_TRUE(Logged("error reading GIF " + inDir + "broken.gif ("));
}

TEST_F(GridFileReaderTest, NetcdfGridsRoundTripThroughAVariableSelector) {
  const std::vector<double> first{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, kNodata};
  std::vector<double> second(first);
  // Nodata is left out of the multiplication, as -99990 would no longer be recognised as missing.
  for (double& v : second) v = v == kNodata ? v : v * 10;
  auto g1 = MakeGrid(first);
  auto g2 = MakeGrid(second);
  object->WriteGrid("rain_sum", g1->get(), false, true, true);
  // A second write under the same name adds a time step to the file, which the header shows as "2
  // currently".
  object->WriteGrid("rain_sum", g2->get(), false, true, true);
  const std::string header = dir.File("ncdump.out");
  // Needs the ncdump program on the path. A failure ends the test here, because the checks after
  // it read its output. The name in the file is rainsum, without the underscore of the grid's
  // name, and the selectors below have to use that form.
  ASSERT_EQ(std::system(("ncdump -h " + outDir + "rain_sum.nc > " + header).c_str()), 0);
  EXPECT_NE(ReadFile(header).find("double rainsum(t, x, y)"), std::string::npos);
  EXPECT_NE(ReadFile(header).find("t = UNLIMITED ; // (2 currently)"), std::string::npos);

  // copy_file with its default options fails if the target exists, so data.nc must not have been
  // written before.
  std::filesystem::copy_file(outDir + "rain_sum.nc", inDir + "data.nc");
  object->SetRasterGeoreference(nullptr, 9999, 9999, 9999);
  // The selector names the variable between the angle brackets and then the time step, counted
  // from 0.
  EXPECT_EQ(Cells(Read("data.nc<rainsum>0")->get()), first);
  EXPECT_EQ(Cells(Read("data.nc<rainsum>1")->get()), second);
  EXPECT_TRUE(Logged("reading " + inDir + "data.nc for grid_test..."));

  // A mask keeps its nodata cells; a georeference of the south-western pixel centre on the
  // model's cell centre takes the cells as they are, one half a cell east samples between two.
  auto mask = MakeGrid({1, kNodata, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});
  object->SetRasterGeoreference(mask->get(), 9999, 9999, 9999);
  auto masked = Read("data.nc<rainsum>0");
  EXPECT_EQ((*masked)[1][2], kNodata);
  EXPECT_EQ((*masked)[1][3], 3.0);
  // This call also removes the mask set before, so cell (1,2) must show its 2 again. The point
  // 1050/2050 is the centre of the model's south-western cell.
  object->SetRasterGeoreference(nullptr, 1050, 2050, 100);
  EXPECT_EQ(Cells(Read("data.nc<rainsum>0")->get()), first);
  object->SetRasterGeoreference(nullptr, 1100, 2050, 100);
  // With the pixel centres moved 50 to the east, the centre of cell (1,2) at x = 1150 lies midway
  // between the pixels at 1100 and 1200, which hold 1 and 2, so the result is 1.5.
  EXPECT_DOUBLE_EQ((*Read("data.nc<rainsum>0"))[1][2], (1 + 2) / 2.0);

  // The model now has three columns while the file has four. With the georeference 9999, under
  // which the cells were taken one to one above, a different size must be refused and not
  // resampled.
  SetGeometry(3, 3, 1000, 2000, 100);
  object->SetRasterGeoreference(nullptr, 9999, 9999, 9999);
  EXPECT_EQ(test::ThrownCode([&] { Read("data.nc<rainsum>0"); }), 22);
  EXPECT_TRUE(Logged("number of columns (4) and/or rows (3) in nc-file not matching those in Kalmo (3 and 3 resp.)"));
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo::test

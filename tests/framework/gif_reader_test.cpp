#include "framework/gif_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "framework/diagnostics_log.h"
#include "framework/gif_grid.h"
#include "support/test_files.h"

namespace kalmo {
namespace {
namespace KALMO_TEST_FILE {

using test::ScratchDir;
using test::WriteFile;

constexpr double kNodata = -9999.0;

// --- building GIF files -------------------------------------------------------------------------

struct Code {
  int code;
  int width;
};

// Codes packed from the low bit of the first byte upwards, as GIF does.
std::string PackCodes(const std::vector<Code>& codes) {
  std::string bytes;
  std::uint64_t buffer = 0;
  int bits = 0;
  for (const Code& c : codes) {
    buffer |= static_cast<std::uint64_t>(c.code) << bits;
    bits += c.width;
    while (bits >= 8) {
      bytes.push_back(static_cast<char>(buffer & 0xFF));
      buffer >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) bytes.push_back(static_cast<char>(buffer & 0xFF));
  return bytes;
}

// A plain LZW encoder as GIF writers have it: the width grows once code 2^width has been
// assigned; a full table is either cleared or kept ("deferred clear").
std::vector<Code> LzwEncode(const std::vector<int>& pixels, int m, bool clearWhenFull) {
  const int clear = 1 << m, end = clear + 1;
  std::map<std::pair<int, int>, int> table;
  int next = end + 1, width = m + 1;
  std::vector<Code> out{{clear, width}};
  int current = pixels[0];
  for (std::size_t i = 1; i < pixels.size(); ++i) {
    const int p = pixels[i];
    const auto found = table.find({current, p});
    if (found != table.end()) {
      current = found->second;
      continue;
    }
    out.push_back({current, width});
    if (next < 4096) {
      table[{current, p}] = next;
      if (next == (1 << width) && width < 12) ++width;
      ++next;
    } else if (clearWhenFull) {
      out.push_back({clear, width});
      table.clear();
      next = end + 1;
      width = m + 1;
    }
    current = p;
  }
  out.push_back({current, width});
  out.push_back({end, width});
  return out;
}

std::string U16(int v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string Byte(int v) { return std::string(1, static_cast<char>(v)); }

std::string Screen(int width, int height, int packed = 0) {
  return "GIF89a" + U16(width) + U16(height) + Byte(packed) + Byte(0) + Byte(0);
}

std::string ColourTable(int entries) {
  std::string table;
  for (int i = 0; i < entries; ++i) table += Byte(i) + Byte(i) + Byte(255 - i);
  return table;
}

// An image descriptor, its local colour table, the minimum code size and `data` cut into
// sub-blocks.
std::string Image(int m, const std::string& data, int blockSize = 255, int packed = 0,
                  const std::string& localTable = "") {
  std::string out = Byte(0x2C) + U16(0) + U16(0) + U16(0) + U16(0) + Byte(packed) + localTable + Byte(m);
  for (std::size_t at = 0; at < data.size(); at += blockSize) {
    const std::string part = data.substr(at, blockSize);
    out += Byte(static_cast<int>(part.size())) + part;
  }
  return out + Byte(0);
}

const std::string kTrailer = Byte(0x3B);
const std::string kGraphicControl = Byte(0x21) + Byte(0xF9) + Byte(4) + std::string(4, '\0') + Byte(0);
const std::string kComment = Byte(0x21) + Byte(0xFE) + Byte(5) + "radar" + Byte(0);
const std::string kApplication =
    Byte(0x21) + Byte(0xFF) + Byte(11) + "NETSCAPE2.0" + Byte(3) + Byte(1) + U16(0) + Byte(0);
const std::string kPlainText = Byte(0x21) + Byte(0x01) + Byte(12) + std::string(12, '\x01') + Byte(2) + "hi" + Byte(0);

// Pixels 1 1 1 / 1 1 0 at minimum code size 2, worked out by hand: clear 4 (3 bits), 1 (3),
// 6 (3: the next free code, "11", read before it is in the table), 6 (3; adding "111" as
// code 7 fills 3 bits, the width grows), 0 (4), end 5 (4). Packed from the low bit:
// 4 | 1<<3 | 6<<6 | 6<<9 | 0<<12 | 5<<16 = 0x050D8C.
const std::string kHandData = "\x8C\x0D\x05";
const std::vector<double> kHandPixels = {1, 1, 1, 1, 1, 0};

// --- fixture ----------------------------------------------------------------------------------------

// A raster over rows 1..rows and columns 1..columns.
class Raster {
 public:
  Raster(int rows, int columns, double fill = 0.0)
      : rows(rows), columns(columns), cells((rows + 1) * (columns + 1), fill), pointers(rows + 1) {
    for (int r = 0; r <= rows; ++r) pointers[r] = cells.data() + r * (columns + 1);
  }
  GridMatrix Matrix() { return pointers.data(); }
  double& At(int r, int c) { return pointers[r][c]; }
  std::vector<double> Values() const {
    std::vector<double> v;
    for (int r = 1; r <= rows; ++r)
      for (int c = 1; c <= columns; ++c) v.push_back(pointers[r][c]);
    return v;
  }

 private:
  int rows, columns;
  std::vector<double> cells;
  std::vector<double*> pointers;
};

class GifTest : public testing::Test {
 protected:
  GifTest() : dir("gif_reader"), log(dir.File("diag.xml"), 4) { log.SetConsole(&console); }

  std::string Write(const std::string& bytes, const std::string& name = "image.gif") {
    const std::string path = dir.File(name);
    WriteFile(path, bytes);
    return path;
  }

  // Decodes into a raster of the header's size that starts out as `fill`.
  std::vector<double> Decode(const std::string& bytes, double fill = 0.0) {
    GifReader reader(Write(bytes));
    int width = 0, height = 0;
    reader.ReadHeader(width, height);
    Raster raster(height, width, fill);
    reader.DecodeImage(raster.Matrix());
    return raster.Values();
  }

  // The whole grid-reader path onto a grid of the image's geometry; returns the thrown code.
  int ReadGrid(const std::string& path, int ncols, int nrows, Raster* grid = nullptr) {
    RasterGeoreference georeference{0.0, 0.0, 1.0, nullptr};
    Raster own(nrows, ncols);
    try {
      ReadGifGrid(log, path, georeference, GifMapping{}, GifTargetGrid{ncols, nrows, 0.0, 0.0, 1.0},
                  grid ? grid->Matrix() : own.Matrix());
    } catch (int code) {
      return code;
    }
    return 0;
  }

  ScratchDir dir;
  std::ostringstream console;
  DiagnosticsLog log;
};

// --- decoding -----------------------------------------------------------------------------------------

TEST_F(GifTest, HandBuiltStreamsDecodeToTheirPixels) {
  // 8-bit codes by hand: clear 256, 255, 7 (adds "255 7" as 258), 258, end 257, all 9 bits.
  const std::string eightBit = PackCodes({{256, 9}, {255, 9}, {7, 9}, {258, 9}, {257, 9}});
  // A two-colour image at minimum code size 2 (clear code 4, end code 5).
  const std::vector<int> alternating = {0, 1, 0, 1, 0, 1, 0, 1};
  const std::string twoColour = PackCodes(LzwEncode(alternating, 2, true));
  const struct {
    const char* what;
    std::string file;
    std::vector<double> pixels;
  } cases[] = {
      {"code size 2, next-free code after clear", Screen(3, 2) + Image(2, kHandData) + kTrailer, kHandPixels},
      {"one-byte sub-blocks", Screen(3, 2) + Image(2, kHandData, 1) + kTrailer, kHandPixels},
      {"code size 8, index 255 is nodata", Screen(2, 2) + Image(8, eightBit) + kTrailer, {kNodata, 7, kNodata, 7}},
      {"global and local colour tables",
       Screen(3, 2, 0x81) + ColourTable(4) + Image(2, kHandData, 255, 0x81, ColourTable(4)) + kTrailer, kHandPixels},
      {"extensions are skipped",
       Screen(3, 2) + kGraphicControl + kComment + kApplication + kPlainText + Image(2, kHandData) + kTrailer,
       kHandPixels},
      {"interlaced: rows 0, 8 | 4 | 2, 6 | 1, 3, 5, 7, 9 in data order",
       Screen(1, 10) + Image(4, PackCodes(LzwEncode({0, 8, 4, 2, 6, 1, 3, 5, 7, 9}, 4, true)), 255, 0x40) + kTrailer,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"interlaced, three rows",
       Screen(2, 3) + Image(4, PackCodes(LzwEncode({0, 0, 2, 2, 1, 1}, 4, true)), 255, 0x40) + kTrailer,
       {0, 0, 1, 1, 2, 2}},
      {"no end code", Screen(3, 2) + Image(2, PackCodes({{4, 3}, {1, 3}, {6, 3}, {6, 3}, {0, 4}})) + kTrailer,
       kHandPixels},
      {"data after the end code is ignored", Screen(3, 2) + Image(2, kHandData + "\xFF\xFF\xFF") + kTrailer,
       kHandPixels},
      {"pixels past the raster are dropped", Screen(2, 2) + Image(2, kHandData) + kTrailer, {1, 1, 1, 1}},
      {"two colours", Screen(4, 2) + Image(2, twoColour) + kTrailer, {0, 1, 0, 1, 0, 1, 0, 1}},
      {"second image starts again at the top left",
       Screen(3, 2) + Image(2, kHandData) + Image(2, PackCodes({{4, 3}, {3, 3}, {5, 3}})) + kTrailer,
       {3, 1, 1, 1, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Decode(c.file), c.pixels);
  }
}

TEST_F(GifTest, TrailerRightAfterTheHeaderLeavesTheRaster) {
  EXPECT_EQ(Decode(Screen(2, 1) + kTrailer, 42.0), (std::vector<double>{42, 42}));
}

TEST_F(GifTest, EncodedImagesRoundTripThroughFullTables) {
  std::mt19937 random(7);
  std::vector<int> noisy(160 * 90), runs(160 * 90);
  for (int& p : noisy) p = static_cast<int>(random() % 255);                               // fills the table many times
  for (std::size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<int>((i / 37) % 3);  // long strings
  const struct {
    const char* what;
    const std::vector<int>& pixels;
    int m;
    bool clearWhenFull;
  } cases[] = {
      {"noise, cleared when full", noisy, 8, true},
      {"noise, table kept when full", noisy, 8, false},
      {"runs", runs, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Code> codes = LzwEncode(c.pixels, c.m, c.clearWhenFull);
    int widest = 0;
    for (const Code& code : codes) widest = std::max(widest, code.width);
    if (c.m == 8) {
      EXPECT_EQ(widest, 12);
    }
    const std::vector<double> decoded = Decode(Screen(160, 90) + Image(c.m, PackCodes(codes)) + kTrailer);
    ASSERT_EQ(decoded.size(), c.pixels.size());
    int mismatches = 0;
    for (std::size_t i = 0; i < decoded.size(); ++i) mismatches += decoded[i] != c.pixels[i];
    EXPECT_EQ(mismatches, 0);
  }
}

// --- malformed files ----------------------------------------------------------------------------------

TEST_F(GifTest, MalformedFilesAreFatalWithTheirReason) {
  const std::string body = Image(2, kHandData) + kTrailer;
  const struct {
    const char* what;
    std::string file;
    std::string reason;
  } cases[] = {
      {"code size 0", Screen(3, 2) + Image(0, kHandData) + kTrailer, "invalid LZW minimum code size 0"},
      {"code size 1", Screen(3, 2) + Image(1, kHandData) + kTrailer, "invalid LZW minimum code size 1"},
      {"code size 9", Screen(3, 2) + Image(9, kHandData) + kTrailer, "invalid LZW minimum code size 9"},
      {"code size 12", Screen(3, 2) + Image(12, kHandData) + kTrailer, "invalid LZW minimum code size 12"},
      {"code past the table", Screen(3, 2) + Image(2, PackCodes({{4, 3}, {1, 3}, {7, 3}})) + kTrailer,
       "LZW code 7 lies past the code table (next free code 6)"},
      {"no root after clear", Screen(3, 2) + Image(2, PackCodes({{4, 3}, {6, 3}})) + kTrailer,
       "LZW code 6 follows a clear code but is no colour index"},
      {"no trailer", Screen(3, 2) + Image(2, kHandData), "unexpected end of file after"},
      {"cut inside the data", (Screen(3, 2) + Image(2, kHandData)).substr(0, 27), "unexpected end of file after"},
      {"cut inside the header", Screen(3, 2).substr(0, 9), "file ends within the GIF header"},
      {"zero width", Screen(0, 2) + body, "image size 0 x 2 is not usable"},
      {"zero height", Screen(3, 0) + body, "image size 3 x 0 is not usable"},
      {"too many pixels", Screen(65535, 65535) + body, "image of 65535 x 65535 pixels is too large"},
      {"graphic control without end",
       Screen(3, 2) + Byte(0x21) + Byte(0xF9) + Byte(4) + std::string(4, '\0') + Byte(7) + body,
       "Graphics COntrol extension found, but block end not found as 0x00 after 4 bytes\n"},
      {"unknown extension", Screen(3, 2) + Byte(0x21) + Byte(0x77) + body, "invalid extension type ID \"0x77\" found"},
      {"unknown block", Screen(3, 2) + Byte(0x05) + body, "invalid extension type ID \"0x5\" found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    console.str("");
    const std::string path = Write(c.file);
    EXPECT_EQ(ReadGrid(path, 3, 2), 22);
    EXPECT_NE(console.str().find("error reading GIF " + path + " (" + c.reason), std::string::npos) << console.str();
  }
  console.str("");
  const std::string missing = dir.File("missing.gif");
  EXPECT_EQ(ReadGrid(missing, 3, 2), 22);
  EXPECT_NE(console.str().find("error reading GIF " + missing + " (file cannot be opened)"), std::string::npos);
}

// Every cut of a valid file and a few hundred random mutations must end either in a grid
// or in the FATAL entry with code 22; the sanitizers watch every memory access meanwhile.
TEST_F(GifTest, CutAndMutatedFilesNeverGoWrong) {
  std::mt19937 random(20240531);
  std::vector<int> pixels(24 * 16);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<int>((i * i / 5 + random() % 3) % 256);
  const std::string seeds[] = {
      Screen(3, 2, 0x81) + ColourTable(4) + kGraphicControl + kComment + Image(2, kHandData, 2, 0x81, ColourTable(4)) +
          kTrailer,
      Screen(24, 16) + kApplication + Image(8, PackCodes(LzwEncode(pixels, 8, true)), 40) + kTrailer,
  };
  const std::string path = dir.File("mutated.gif");
  int accepted = 0, refused = 0;
  for (const std::string& seed : seeds) {
    ASSERT_EQ(ReadGrid(Write(seed, "mutated.gif"), 5, 4), 0);
    for (std::size_t length = 0; length < seed.size(); ++length) {
      WriteFile(path, seed.substr(0, length));
      ASSERT_EQ(ReadGrid(path, 5, 4), 22) << "cut at " << length;
    }
    for (int round = 0; round < 300; ++round) {
      std::string file = seed;
      const int changes = 1 + static_cast<int>(random() % 4);
      for (int k = 0; k < changes; ++k) {
        const std::size_t at = random() % file.size();
        if (random() % 2) {
          file[at] = static_cast<char>(random() & 0xFF);
        } else {
          file[at] = static_cast<char>(file[at] ^ (1 << (random() % 8)));
        }
      }
      WriteFile(path, file);
      const int code = ReadGrid(path, 5, 4);
      ASSERT_TRUE(code == 0 || code == 22) << "round " << round << " code " << code;
      (code == 0 ? accepted : refused)++;
    }
  }
  // Both outcomes occur, so the mutations reach the decoder and not only the header.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

// --- class laws -----------------------------------------------------------------------------------------

TEST(GifClasses, ClassesToIntensityFollowsTheTwoLaws) {
  const struct {
    double factorLow, exponentLow, factorHigh, exponentHigh;
    double v, expected;
  } cases[] = {
      // The model's constants, values computed by hand.
      {8.916787e-05, 0.0767528404, 8.916787e-05, 0.0767528404, 0.0, 0.0},
      {8.916787e-05, 0.0767528404, 8.916787e-05, 0.0767528404, 1.0, 9.628125168560085e-05},
      {8.916787e-05, 0.0767528404, 8.916787e-05, 0.0767528404, 127.0, 1.5259557662921017},
      {8.916787e-05, 0.0767528404, 8.916787e-05, 0.0767528404, 250.0, 19210.654287934587},
      {8.916787e-05, 0.0767528404, 8.916787e-05, 0.0767528404, 251.0, -9999.0},
      {8.916787e-05, 0.0767528404, 8.916787e-05, 0.0767528404, -9999.0, -9999.0},
      {8.916787e-05, 0.0767528404, 8.916787e-05, 0.0767528404, -12345.0, -12345.0},
      // Distinct laws show which one applies: 2 e^(0.1 v) up to 127, 3 e^(0.01 v) above.
      {2.0, 0.1, 3.0, 0.01, 127.0, 655495.8037476244},
      {2.0, 0.1, 3.0, 0.01, 128.0, 10.789919176707844},
      {2.0, 0.1, 3.0, 0.01, 250.0, 36.54748188211042},
      {2.0, 0.1, 3.0, 0.01, 0.5, 2.1025421927520482},
      {2.0, 0.1, 3.0, 0.01, -3.0, 1.4816364413634358},
      {2.0, 0.1, 3.0, 0.01, 250.5, -9999.0},
  };
  for (const auto& c : cases) {
    Raster grid(1, 2, c.v);
    GifReader::ClassesToIntensity(grid.Matrix(), 1, 1, 1, 1, c.factorLow, c.exponentLow, c.factorHigh, c.exponentHigh,
                                  127);
    EXPECT_NEAR(grid.At(1, 1), c.expected, 1e-12 * std::fabs(c.expected)) << "class " << c.v;
    EXPECT_EQ(grid.At(1, 2), c.v) << "column outside the range is left alone";
  }
}

// --- resampling ---------------------------------------------------------------------------------------------

class Resample : public GifTest {};

TEST_F(Resample, CellsOfTheTargetsSizeOnItsCellEdgesAreTakenCellForCell) {
  // A 3 x 4 source of cells of 10 from (0, 0), the east column and the north row a margin of
  // nodata; a 2 x 3 target cut out of it wherever its corner lies on the source's cell edges.
  Raster source(3, 4);
  const double values[3][4] = {{kNodata, kNodata, kNodata, kNodata}, {1, 2, 3, kNodata}, {4, 5, 6, kNodata}};
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) source.At(r, c) = values[r - 1][c - 1];
  const struct {
    double x0, y0, size;
    std::vector<double> expected;
  } cases[] = {
      {0, 0, 10, {1, 2, 3, 4, 5, 6}},
      // Corners written with rounding, and the cell size of another grid's text.
      {1e-9, -2e-9, 10 * (1 + 1e-12), {1, 2, 3, 4, 5, 6}},
      // A cell east and north: the margin comes in as nodata, nothing blends into its neighbours.
      {10, 10, 10, {kNodata, kNodata, kNodata, 2, 3, kNodata}},
      // A cell south of the source: its south row is held.
      {0, -10, 10, {4, 5, 6, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x0);
    Raster target(2, 3);
    GifReader::ResampleToGrid(log, source.Matrix(), 1, 4, 1, 3, 0, 0, 10, c.x0, c.y0, c.size, target.Matrix(), 1, 3, 1,
                              2, nullptr);
    EXPECT_EQ(target.Values(), c.expected);
  }
}

TEST_F(Resample, OtherGridsAreSampledAtTheCellCentres) {
  Raster source(2, 2);
  source.At(1, 1) = 1;
  source.At(1, 2) = 2;
  source.At(2, 1) = 3;
  source.At(2, 2) = 5;
  // Cells of 5 over the source's cells of 10: the centre (2.5, 2.5) lies beyond the source's
  // outer centres and takes the south-west value, (17.5, 17.5) the north-east one; (7.5, 12.5)
  // lies a quarter of a cell east of the western centres and a quarter south of the northern.
  Raster fine(4, 4);
  GifReader::ResampleToGrid(log, source.Matrix(), 1, 2, 1, 2, 0, 0, 10, 0, 0, 5, fine.Matrix(), 1, 4, 1, 4, nullptr);
  EXPECT_EQ(fine.At(4, 1), 3);
  EXPECT_EQ(fine.At(1, 4), 2);
  EXPECT_DOUBLE_EQ(fine.At(2, 2), 0.75 * 0.75 * 1 + 0.25 * 0.75 * 2 + 0.75 * 0.25 * 3 + 0.25 * 0.25 * 5);
  // One cell of 20 over all four: its centre lies half way between theirs.
  Raster coarse(1, 1);
  GifReader::ResampleToGrid(log, source.Matrix(), 1, 2, 1, 2, 0, 0, 10, 0, 0, 20, coarse.Matrix(), 1, 1, 1, 1, nullptr);
  EXPECT_DOUBLE_EQ(coarse.At(1, 1), (1 + 2 + 3 + 5) / 4.0);
  // Half a cell east: the centres fall on the source's edges between columns.
  Raster shifted(2, 1);
  GifReader::ResampleToGrid(log, source.Matrix(), 1, 2, 1, 2, 0, 0, 10, 5, 0, 10, shifted.Matrix(), 1, 1, 1, 2,
                            nullptr);
  EXPECT_EQ(shifted.Values(), (std::vector<double>{1.5, 4}));
}

TEST_F(Resample, LinearFieldIsReproducedAndHeldAtTheEdges) {
  // Source 6 x 5 pixels of 2 units from (100, 200); the value at a pixel centre (X, Y) is
  // 3 + 0.5 X - 0.25 Y, which bilinear interpolation reproduces exactly between centres.
  const double s = 2.0, x0 = 100.0, y0 = 200.0;
  auto field = [](double x, double y) { return 3.0 + 0.5 * x - 0.25 * y; };
  Raster source(5, 6);
  for (int r = 1; r <= 5; ++r)
    for (int c = 1; c <= 6; ++c) source.At(r, c) = field(x0 + (c - 0.5) * s, y0 + (5 - r + 0.5) * s);
  // Target of 0.7 units reaching beyond the raster on every side.
  const double t = 0.7, tx0 = 99.3, ty0 = 199.1;
  const int ncols = 20, nrows = 17;
  Raster target(nrows, ncols);
  GifReader::ResampleToGrid(log, source.Matrix(), 1, 6, 1, 5, x0, y0, s, tx0, ty0, t, target.Matrix(), 1, ncols, 1,
                            nrows, nullptr);
  for (int r = 1; r <= nrows; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      const double x = std::clamp(tx0 + (c - 0.5) * t, x0 + s / 2, x0 + 5.5 * s);
      const double y = std::clamp(ty0 + (nrows - r + 0.5) * t, y0 + s / 2, y0 + 4.5 * s);
      EXPECT_NEAR(target.At(r, c), field(x, y), 1e-9) << "row " << r << " column " << c;
    }
  }
}

TEST_F(Resample, NodataPixelAndMask) {
  Raster source(3, 3, 1.0);
  source.At(2, 2) = kNodata;
  Raster mask(3, 3, 0.0);
  mask.At(3, 3) = -99999.0;
  Raster target(3, 3);
  GifReader::ResampleToGrid(log, source.Matrix(), 1, 3, 1, 3, 0, 0, 1, 0, 0, 1, target.Matrix(), 1, 3, 1, 3,
                            mask.Matrix());
  // Cell on cell, only the nodata pixel's own cell becomes -9999; the masked cell keeps the
  // mask's value.
  EXPECT_EQ(target.Values(), (std::vector<double>{1, 1, 1, 1, kNodata, 1, 1, 1, -99999.0}));
  // Sampled between centres, every cell whose four neighbours hold the pixel becomes -9999.
  // Cells of 2 from (-1, -1): only the north-east centre (2, 2) has the pixel among its four.
  Raster coarse(2, 2);
  GifReader::ResampleToGrid(log, source.Matrix(), 1, 3, 1, 3, 0, 0, 1, -1, -1, 2, coarse.Matrix(), 1, 2, 1, 2, nullptr);
  EXPECT_EQ(coarse.Values(), (std::vector<double>{1, kNodata, 1, 1}));
}

TEST_F(Resample, FarAwayTargetTakesTheCornerPixel) {
  Raster source(2, 2);
  source.At(1, 1) = 0.1;
  source.At(1, 2) = 0.2;
  source.At(2, 1) = 0.3;
  source.At(2, 2) = 0.7;
  Raster target(1, 2);
  // Far east and south of the raster: the south-east pixel, exactly.
  GifReader::ResampleToGrid(log, source.Matrix(), 1, 2, 1, 2, 0, 0, 1, 1e300, -1e300, 1e299, target.Matrix(), 1, 2, 1,
                            1, nullptr);
  EXPECT_EQ(target.Values(), (std::vector<double>{0.7, 0.7}));
}

TEST_F(Resample, UnusableCellSizeIsFatal) {
  Raster source(2, 2), target(2, 2);
  for (const double s : {0.0, -1.0, std::nan("")}) {
    console.str("");
    int code = 0;
    try {
      GifReader::ResampleToGrid(log, source.Matrix(), 1, 2, 1, 2, 0, 0, s, 0, 0, 1, target.Matrix(), 1, 2, 1, 2,
                                nullptr);
    } catch (int c) {
      code = c;
    }
    EXPECT_EQ(code, 22);
    EXPECT_NE(console.str().find("cannot resample a raster of cell size"), std::string::npos);
  }
}

// --- the grid reader's GIF path --------------------------------------------------------------------------------

TEST_F(GifTest, ImageBecomesIntensitiesOnTheModelGrid) {
  // 4 x 3 pixels of class 127 with class 200 in the north-east corner and index 255
  // (nodata) in the south-west corner; the model grid has the image's geometry.
  std::vector<int> pixels(12, 127);
  pixels[3] = 200;
  pixels[8] = 255;
  const std::string path = Write(Screen(4, 3) + Image(8, PackCodes(LzwEncode(pixels, 8, true))) + kTrailer);
  RasterGeoreference georeference{1000.0, 5000.0, 500.0, nullptr};
  Raster grid(3, 4, 77.0);
  ReadGifGrid(log, path, georeference, GifMapping{}, GifTargetGrid{4, 3, 1000.0, 5000.0, 500.0}, grid.Matrix());
  // Pixel on cell: each cell its own pixel's class.
  const double low = 1.5259557662921017;                              // class 127
  const double corner = 8.916787e-05 * std::exp(0.0767528404 * 200);  // class 200
  const std::vector<double> expected = {low, low, low, corner, low, low, low, low, kNodata, low, low, low};
  const std::vector<double> got = grid.Values();
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-12) << "cell " << i;
  EXPECT_EQ(georeference.rasterOriginX, 1000.0);
}

TEST_F(GifTest, ZeroGeoreferenceTakesAndKeepsTheDefaults) {
  const std::string path =
      Write(Screen(3, 2) + Image(8, PackCodes(LzwEncode(std::vector<int>(6, 127), 8, true))) + kTrailer);
  RasterGeoreference georeference;
  Raster grid(2, 3);
  ReadGifGrid(log, path, georeference, GifMapping{}, GifTargetGrid{3, 2, 255000.0, -160000.0, 1000.0}, grid.Matrix());
  EXPECT_EQ(georeference.rasterOriginX, 255000.0);
  EXPECT_EQ(georeference.rasterOriginY, -160000.0);
  EXPECT_EQ(georeference.rasterPixelSize, 1000.0);
  for (const double v : grid.Values()) EXPECT_DOUBLE_EQ(v, 1.5259557662921017);
}

}  // namespace KALMO_TEST_FILE
}  // namespace
}  // namespace kalmo

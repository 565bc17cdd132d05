#pragma once
// Radar images in the GIF format (87a and 89a): a self-contained LZW decoder that turns
// the colour indices of an image into class values, the bilinear resampling of a raster
// onto the model grid (also used for grids of another geometry and netCDF rasters), and
// the exponential laws that turn radar classes into intensities.

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/memory_handling.h"

namespace kalmo {

class DiagnosticsLog;

// One entry of the LZW code table: the code whose string this entry extends (-1 for a
// root) and the last pixel of the entry's string.
struct LzwCodeEntry {
  std::int32_t prefix = -1;
  std::uint8_t value = 0;
};

// A file that is not a readable GIF image; what() is the reason, which the grid reader
// puts into its "error reading GIF" entry.
class GifDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class GifReader {
 public:
  // Largest raster the reader agrees to decode (2 GiB of doubles); a larger header is
  // taken for a damaged file rather than allocated.
  static constexpr std::int64_t kMaxPixels = std::int64_t{1} << 28;
  static constexpr int kMaxCodeWidth = 12;
  static constexpr int kMaxCodes = 1 << kMaxCodeWidth;
  // Classes above this become nodata.
  static constexpr double kHighClassBound = 250.0;

  explicit GifReader(std::string fileName);
  ~GifReader();
  GifReader(const GifReader&) = delete;
  GifReader& operator=(const GifReader&) = delete;

  // Opens the file, reads signature and logical screen descriptor and closes it again.
  // Throws GifDecodeError for a file that cannot be opened, ends inside the header, or
  // has a width or height of 0 or more than kMaxPixels pixels.
  void ReadHeader(int& width, int& height);

  // Decodes every image of the file into `raster`, which must cover rows 1..height and
  // columns 1..width of the sizes ReadHeader gave. Colour index 255 becomes -9999.
  // Pixels beyond the raster are dropped; every other defect throws GifDecodeError.
  void DecodeImage(GridMatrix raster);

  // The source rows/columns (row firstRow is the northern one) onto the target. A source of
  // the target's cell size whose cell edges lie on the target's is taken cell for cell (its
  // margin beyond the target cut off); any other is sampled bilinearly at each target cell's
  // centre. Beyond the source's outer cells the edge values are held. A target cell whose
  // mask value is -9999 or less takes that value; a cell touching a source value of -9999
  // or less becomes -9999. Cell sizes must be positive and all coordinates finite
  // ("FATAL: cannot resample ...", code 22).
  static void ResampleToGrid(DiagnosticsLog& log, GridMatrix source, int sourceFirstColumn, int sourceLastColumn,
                             int sourceFirstRow, int sourceLastRow, double sourceX0, double sourceY0,
                             double sourceCellSize, double targetX0, double targetY0, double targetCellSize,
                             GridMatrix target, int targetFirstColumn, int targetLastColumn, int targetFirstRow,
                             int targetLastRow, GridMatrix mask);

  // In place: class 0 gives 0, classes up to lowLimit the low law, up to 250 the high law
  // (factor * exp(exponent * class)), above 250 -9999; -9999 or less stays.
  static void ClassesToIntensity(GridMatrix grid, int firstColumn, int lastColumn, int firstRow, int lastRow,
                                 double lowFactor, double lowExponent, double highFactor, double highExponent,
                                 int lowLimit);
  // The conversion of one class value.
  static double ClassToIntensity(double v, double lowFactor, double lowExponent, double highFactor, double highExponent,
                                 int lowLimit);

  const std::string& FileName() const { return fileName; }

 private:
  // File access; every short read throws GifDecodeError.
  void OpenFile();
  std::uint8_t ReadByte();
  void ReadBytes(std::uint8_t* target, std::size_t count);
  void SkipBytes(std::size_t count);
  void SkipSubBlocks();
  void ReadScreen();
  void ReadColourTable(std::uint8_t packed);
  void ReadExtension();
  void DecodeOneImage();

  // LZW steps.
  void ResetCodeTable(int count);
  void AddCode(int prefix, std::uint8_t value);
  int FirstByteOfCode(int code) const;
  void EmitCode(int code);
  void DecodeCode(int code);
  void WritePixel(std::uint8_t value);
  void NextRow();

  std::string fileName;
  std::ifstream in;
  std::int64_t offset = 0;  // bytes read so far, for messages
  std::vector<std::uint8_t> workBuffer;

  std::uint8_t signature[6] = {};
  std::uint8_t screen[7] = {};
  int width = 0, height = 0;
  bool headerRead = false;
  std::vector<std::uint8_t> colourTable;
  int colourCount = 0;
  std::uint8_t imageDescriptor[9] = {};

  std::vector<LzwCodeEntry> codeTable;
  std::vector<std::uint8_t> stringBuffer;  // one code's string, root first
  int initialCodeWidth = 0, codeWidth = 0;
  int codeLimit = 0, codeMask = 0;
  std::uint64_t bitBuffer = 0;
  int bitCount = 0;
  int currentCode = -1, previousCode = -1;
  int clearCode = 0, endCode = 0;
  bool firstCode = true;
  bool endCodeSeen = false;

  GridMatrix raster = nullptr;
  int row = 1, column = 1;
  bool interlaced = false;
  int interlacePass = 0;
};

}  // namespace kalmo

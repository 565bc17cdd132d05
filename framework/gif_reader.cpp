#include "framework/gif_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "framework/diagnostics_log.h"

namespace kalmo {

namespace {

constexpr std::uint8_t kTrailer = 0x3B;
constexpr std::uint8_t kExtensionIntroducer = 0x21;
constexpr std::uint8_t kImageSeparator = 0x2C;
constexpr std::uint8_t kPlainTextLabel = 0x01;
constexpr std::uint8_t kGraphicControlLabel = 0xF9;
constexpr std::uint8_t kCommentLabel = 0xFE;
constexpr std::uint8_t kApplicationLabel = 0xFF;
constexpr std::size_t kWorkBufferSize = 3000;
constexpr std::size_t kSubBlockSize = 255;
constexpr double kNodata = -9999.0;

int LittleEndian16(const std::uint8_t* bytes) { return bytes[0] | (bytes[1] << 8); }

std::string UpperHex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%X", value & 0xFFu);
  return text;
}

[[noreturn]] void InvalidBlock(std::uint8_t id) {
  throw GifDecodeError("invalid extension type ID \"0x" + UpperHex(id) + "\" found");
}

// A whole number of cells kept within [low, high] before it becomes an int; a value that
// is not a number goes to `low`.
int BoundedSteps(double steps, int low, int high) {
  if (!(steps >= low)) return low;
  return steps <= high ? static_cast<int>(steps) : high;
}

// Whole cells between the target's and the source's corner when both grids have one cell
// size and their cell edges coincide (up to the rounding of the corners as text); nothing
// otherwise.
std::optional<std::pair<double, double>> CellOffset(double sourceX0, double sourceY0, double s, double targetX0,
                                                    double targetY0, double t) {
  if (std::fabs(s - t) > 1e-9 * t) return std::nullopt;
  const double dx = (targetX0 - sourceX0) / s, dy = (targetY0 - sourceY0) / s;
  const double kx = std::round(dx), ky = std::round(dy);
  if (!(std::fabs(dx - kx) <= 1e-6 && std::fabs(dy - ky) <= 1e-6)) return std::nullopt;
  return std::make_pair(kx, ky);
}

}  // namespace

GifReader::GifReader(std::string name) : fileName(std::move(name)), workBuffer(kWorkBufferSize) {
  codeTable.reserve(kMaxCodes);
  stringBuffer.reserve(kMaxCodes);
}

GifReader::~GifReader() = default;

// --- file access -------------------------------------------------------------------------------

void GifReader::OpenFile() {
  if (in.is_open()) in.close();
  in.clear();
  in.open(fileName, std::ios::binary);
  if (!in.is_open()) throw GifDecodeError("file cannot be opened");
  offset = 0;
}

void GifReader::ReadBytes(std::uint8_t* target, std::size_t count) {
  in.read(reinterpret_cast<char*>(target), static_cast<std::streamsize>(count));
  const auto got = in.gcount();
  offset += got;
  if (static_cast<std::size_t>(got) != count) {
    throw GifDecodeError("unexpected end of file after " + std::to_string(offset) + " bytes");
  }
}

std::uint8_t GifReader::ReadByte() {
  std::uint8_t byte = 0;
  ReadBytes(&byte, 1);
  return byte;
}

void GifReader::SkipBytes(std::size_t count) {
  while (count > 0) {
    const std::size_t part = std::min(count, workBuffer.size());
    ReadBytes(workBuffer.data(), part);
    count -= part;
  }
}

void GifReader::SkipSubBlocks() {
  for (std::uint8_t length = ReadByte(); length != 0; length = ReadByte()) SkipBytes(length);
}

void GifReader::ReadScreen() {
  ReadBytes(signature, sizeof signature);
  ReadBytes(screen, sizeof screen);
  const int w = LittleEndian16(screen);
  const int h = LittleEndian16(screen + 2);
  if (w == 0 || h == 0) {
    throw GifDecodeError("image size " + std::to_string(w) + " x " + std::to_string(h) + " is not usable");
  }
  if (static_cast<std::int64_t>(w) * h > kMaxPixels) {
    throw GifDecodeError("image of " + std::to_string(w) + " x " + std::to_string(h) + " pixels is too large");
  }
  width = w;
  height = h;
}

void GifReader::ReadColourTable(std::uint8_t packed) {
  colourCount = 1 << ((packed & 0x07) + 1);
  colourTable.resize(3 * static_cast<std::size_t>(colourCount));
  ReadBytes(colourTable.data(), colourTable.size());
}

void GifReader::ReadHeader(int& widthOut, int& heightOut) {
  OpenFile();
  try {
    ReadScreen();
  } catch (const GifDecodeError& e) {
    in.close();
    if (offset < 13) throw GifDecodeError("file ends within the GIF header");
    throw;
  }
  in.close();
  headerRead = true;
  widthOut = width;
  heightOut = height;
}

// --- block structure -----------------------------------------------------------------------------

void GifReader::DecodeImage(GridMatrix rasterIn) {
  if (!headerRead) throw GifDecodeError("image decoded before its header was read");
  if (!rasterIn) throw GifDecodeError("no raster to decode into");
  const int expectedWidth = width, expectedHeight = height;
  OpenFile();
  ReadScreen();
  if (width != expectedWidth || height != expectedHeight) {
    throw GifDecodeError("image size changed while the file was read");
  }
  raster = rasterIn;
  if (screen[4] & 0x80) ReadColourTable(screen[4]);

  for (std::uint8_t id = ReadByte(); id != kTrailer; id = ReadByte()) {
    if (id == kExtensionIntroducer) {
      ReadExtension();
    } else if (id == kImageSeparator) {
      DecodeOneImage();
    } else {
      InvalidBlock(id);
    }
  }
  in.close();
  raster = nullptr;
}

void GifReader::ReadExtension() {
  const std::uint8_t label = ReadByte();
  switch (label) {
    case kPlainTextLabel:
      SkipBytes(ReadByte());
      SkipSubBlocks();
      break;
    case kGraphicControlLabel: {
      const std::uint8_t size = ReadByte();
      SkipBytes(size);
      if (ReadByte() != 0) {
        throw GifDecodeError("Graphics COntrol extension found, but block end not found as 0x00 after " +
                             std::to_string(size) + " bytes\n");
      }
      break;
    }
    case kCommentLabel:
    case kApplicationLabel:
      SkipSubBlocks();
      break;
    default:
      InvalidBlock(label);
  }
}

void GifReader::DecodeOneImage() {
  row = 1;
  column = 1;
  ReadBytes(imageDescriptor, sizeof imageDescriptor);
  if (imageDescriptor[8] & 0x80) ReadColourTable(imageDescriptor[8]);
  interlaced = (imageDescriptor[8] & 0x40) != 0;
  interlacePass = 0;

  const int minimumCodeSize = ReadByte();
  workBuffer[0] = static_cast<std::uint8_t>(minimumCodeSize);
  // Roots are pixel bytes, and the first code width must leave room to grow within 12 bits.
  if (minimumCodeSize < 2 || minimumCodeSize > 8) {
    throw GifDecodeError("invalid LZW minimum code size " + std::to_string(minimumCodeSize));
  }
  clearCode = 1 << minimumCodeSize;
  endCode = clearCode + 1;
  initialCodeWidth = minimumCodeSize + 1;
  ResetCodeTable(clearCode);
  bitBuffer = 0;
  bitCount = 0;
  previousCode = -1;
  firstCode = true;
  endCodeSeen = false;

  std::uint8_t block[kSubBlockSize];
  for (std::uint8_t length = ReadByte(); length != 0; length = ReadByte()) {
    ReadBytes(block, length);
    // After the end code the rest of the image data carries nothing.
    if (endCodeSeen) continue;
    for (int i = 0; i < length && !endCodeSeen; ++i) {
      bitBuffer |= static_cast<std::uint64_t>(block[i]) << bitCount;
      bitCount += 8;
      while (bitCount >= codeWidth && !endCodeSeen) {
        const int code = static_cast<int>(bitBuffer & static_cast<std::uint64_t>(codeMask));
        bitBuffer >>= codeWidth;
        bitCount -= codeWidth;
        DecodeCode(code);
      }
    }
  }
}

// --- LZW ---------------------------------------------------------------------------------------

void GifReader::ResetCodeTable(int count) {
  codeTable.clear();
  for (int i = 0; i < count; ++i) codeTable.push_back({-1, static_cast<std::uint8_t>(i)});
  codeTable.push_back({-1, 0});  // clear code
  codeTable.push_back({-1, 0});  // end code
  codeWidth = initialCodeWidth;
  codeLimit = (1 << codeWidth) - 1;
  codeMask = codeLimit;
}

void GifReader::AddCode(int prefix, std::uint8_t value) {
  // A full table keeps its codes until the next clear code.
  if (static_cast<int>(codeTable.size()) >= kMaxCodes) return;
  codeTable.push_back({prefix, value});
  if (static_cast<int>(codeTable.size()) == codeLimit + 1 && codeWidth < kMaxCodeWidth) {
    ++codeWidth;
    codeLimit = 2 * codeLimit + 1;
    codeMask = codeLimit;
  }
}

int GifReader::FirstByteOfCode(int code) const {
  // Prefixes always point to lower codes, so the walk ends at a root.
  while (codeTable[code].prefix >= 0) code = codeTable[code].prefix;
  return codeTable[code].value;
}

void GifReader::EmitCode(int code) {
  stringBuffer.clear();
  for (int c = code; c >= 0; c = codeTable[c].prefix) stringBuffer.push_back(codeTable[c].value);
  for (auto it = stringBuffer.rbegin(); it != stringBuffer.rend(); ++it) WritePixel(*it);
}

void GifReader::WritePixel(std::uint8_t value) {
  if (row > height) return;  // data past the raster is dropped
  raster[row][column] = value == 255 ? kNodata : static_cast<double>(value);
  if (++column > width) {
    column = 1;
    NextRow();
  }
}

void GifReader::NextRow() {
  if (!interlaced) {
    ++row;
    return;
  }
  // Interlaced rows come in four passes: every 8th row from 0, every 8th from 4, every
  // 4th from 2, every 2nd from 1 (rows counted from 0 here).
  static constexpr int kPassStart[4] = {0, 4, 2, 1};
  static constexpr int kPassStep[4] = {8, 8, 4, 2};
  int next = row - 1 + kPassStep[interlacePass];
  while (next >= height && interlacePass < 3) {
    ++interlacePass;
    next = kPassStart[interlacePass];
  }
  row = next >= height ? height + 1 : next + 1;
}

void GifReader::DecodeCode(int code) {
  currentCode = code;
  const int tableSize = static_cast<int>(codeTable.size());
  if (code == clearCode) {
    ResetCodeTable(clearCode);
    firstCode = true;
  } else if (code == endCode) {
    bitBuffer = 0;
    bitCount = 0;
    endCodeSeen = true;
  } else if (firstCode) {
    // Only a root can follow a clear code: there is no previous string to extend.
    if (code > endCode) {
      throw GifDecodeError("LZW code " + std::to_string(code) + " follows a clear code but is no colour index");
    }
    EmitCode(code);
    firstCode = false;
  } else if (code < tableSize) {
    EmitCode(code);
    AddCode(previousCode, static_cast<std::uint8_t>(FirstByteOfCode(code)));
  } else if (code == tableSize) {
    // The string of the previous code followed by its own first pixel.
    AddCode(previousCode, static_cast<std::uint8_t>(FirstByteOfCode(previousCode)));
    EmitCode(code);
  } else {
    throw GifDecodeError("LZW code " + std::to_string(code) + " lies past the code table (next free code " +
                         std::to_string(tableSize) + ")");
  }
  previousCode = code;
}

// --- resampling and classes ------------------------------------------------------------------------

void GifReader::ResampleToGrid(DiagnosticsLog& log, GridMatrix source, int sourceFirstColumn, int sourceLastColumn,
                               int sourceFirstRow, int sourceLastRow, double sourceX0, double sourceY0,
                               double sourceCellSize, double targetX0, double targetY0, double targetCellSize,
                               GridMatrix target, int targetFirstColumn, int targetLastColumn, int targetFirstRow,
                               int targetLastRow, GridMatrix mask) {
  const double s = sourceCellSize;
  const double t = targetCellSize;
  if (!(std::isfinite(s) && s > 0.0 && std::isfinite(t) && t > 0.0 && std::isfinite(sourceX0) &&
        std::isfinite(sourceY0) && std::isfinite(targetX0) && std::isfinite(targetY0))) {
    Fatal(log, 22, "cannot resample a raster of cell size ", s, " at ", sourceX0, "/", sourceY0,
          " onto a grid of cell size ", t, " at ", targetX0, "/", targetY0);
  }
  if (sourceLastColumn < sourceFirstColumn || sourceLastRow < sourceFirstRow) {
    Fatal(log, 22, "cannot resample an empty raster (columns ", sourceFirstColumn, "..", sourceLastColumn, ", rows ",
          sourceFirstRow, "..", sourceLastRow, ")");
  }
  const double centreX0 = sourceX0 + s / 2.0;
  const double centreY0 = sourceY0 + s / 2.0;

  if (const auto offset = CellOffset(sourceX0, sourceY0, s, targetX0, targetY0, t)) {
    // Cell on cell: each target cell takes the one source cell it covers, so that a margin
    // (of nodata, say) beyond the target is cut off and blends into no cell.
    const double columns = sourceLastColumn - sourceFirstColumn, rows = sourceLastRow - sourceFirstRow;
#pragma omp parallel for schedule(runtime)
    for (int r = targetFirstRow; r <= targetLastRow; ++r) {
      // Cells beyond the source repeat its edge, as the sampling between centres does.
      const double fromSouth = std::clamp(static_cast<double>(targetLastRow - r) + offset->second, 0.0, rows);
      const double* row = source[sourceLastRow - static_cast<int>(fromSouth)];
      double* out = target[r];
      const double* maskRow = mask ? mask[r] : nullptr;
      for (int c = targetFirstColumn; c <= targetLastColumn; ++c) {
        if (maskRow && maskRow[c] <= kNodata) {
          out[c] = maskRow[c];
          continue;
        }
        const double fromWest = std::clamp(static_cast<double>(c - targetFirstColumn) + offset->first, 0.0, columns);
        const double v = row[sourceFirstColumn + static_cast<int>(fromWest)];
        out[c] = v <= kNodata ? kNodata : v;
      }
    }
    return;
  }

#pragma omp parallel for schedule(runtime)
  for (int r = targetFirstRow; r <= targetLastRow; ++r) {
    // Each target cell is sampled at its centre. Positions are computed from the row and
    // column numbers, not summed up, so that every cell gets the same coordinate whatever
    // the thread layout.
    const double y = targetY0 + (static_cast<double>(targetLastRow - r) + 0.5) * t;
    // Lower row, within [firstRow, lastRow + 1]: further out only repeats the edge.
    const int d = sourceLastRow - BoundedSteps(std::floor((y - centreY0) / s), -1, sourceLastRow - sourceFirstRow);
    const int lower = std::clamp(d, sourceFirstRow, sourceLastRow);
    const int upper = std::clamp(d - 1, sourceFirstRow, sourceLastRow);
    // On the edge both rows are the same pixel, whose value is taken exactly.
    const double b = lower == upper ? 0.0 : (y - (sourceY0 + (sourceLastRow - lower + 0.5) * s)) / s;
    const double* lowerRow = source[lower];
    const double* upperRow = source[upper];
    double* out = target[r];
    const double* maskRow = mask ? mask[r] : nullptr;
    for (int c = targetFirstColumn; c <= targetLastColumn; ++c) {
      if (maskRow && maskRow[c] <= kNodata) {
        out[c] = maskRow[c];
        continue;
      }
      const double x = targetX0 + (static_cast<double>(c - targetFirstColumn) + 0.5) * t;
      // Left column, within [firstColumn - 1, lastColumn].
      const int j =
          sourceFirstColumn + BoundedSteps(std::floor((x - centreX0) / s), -1, sourceLastColumn - sourceFirstColumn);
      const int left = std::clamp(j, sourceFirstColumn, sourceLastColumn);
      const int right = std::clamp(j + 1, sourceFirstColumn, sourceLastColumn);
      const double lowerLeft = lowerRow[left], lowerRight = lowerRow[right];
      const double upperLeft = upperRow[left], upperRight = upperRow[right];
      if (lowerLeft <= kNodata || lowerRight <= kNodata || upperLeft <= kNodata || upperRight <= kNodata) {
        out[c] = kNodata;
        continue;
      }
      const double a = left == right ? 0.0 : (x - (sourceX0 + (left - sourceFirstColumn + 0.5) * s)) / s;
      out[c] = (1.0 - a) * (1.0 - b) * lowerLeft + a * (1.0 - b) * lowerRight + (1.0 - a) * b * upperLeft +
               a * b * upperRight;
    }
  }
}

double GifReader::ClassToIntensity(double v, double lowFactor, double lowExponent, double highFactor,
                                   double highExponent, int lowLimit) {
  if (v <= kNodata) return v;
  if (v == 0.0) return 0.0;
  if (v <= lowLimit) return lowFactor * std::exp(lowExponent * v);
  if (v <= kHighClassBound) return highFactor * std::exp(highExponent * v);
  return kNodata;  // also a value that is not a number
}

void GifReader::ClassesToIntensity(GridMatrix grid, int firstColumn, int lastColumn, int firstRow, int lastRow,
                                   double lowFactor, double lowExponent, double highFactor, double highExponent,
                                   int lowLimit) {
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    double* cells = grid[r];
    for (int c = firstColumn; c <= lastColumn; ++c) {
      cells[c] = ClassToIntensity(cells[c], lowFactor, lowExponent, highFactor, highExponent, lowLimit);
    }
  }
}

}  // namespace kalmo

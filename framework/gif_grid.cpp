/*
 * Reads the image size first, because the temporary raster is allocated from it before the decoder
 * fills it with classes. The raster lives only inside the try block; the caller's grid receives
 * the resampled classes and is then converted in place. A decoding error ends in a fatal log entry
 * naming the file.
 */
#include "framework/gif_grid.h"

#include "framework/diagnostics_log.h"
#include "framework/gif_reader.h"

namespace kalmo {

namespace {

// The decoded image, released on every way out.
class RasterHolder {
 public:
  RasterHolder(DiagnosticsLog& log, int rows, int columns) : rows(rows), columns(columns) {
    memory.log = &log;
    cells = memory.matrix(1, rows, 1, columns, 0);
  }
  // Frees with the bounds used for the allocation, which is why both sizes are kept.
  ~RasterHolder() { memory.FreeMatrix(cells, 1, rows, 1, columns, 0); }
  RasterHolder(const RasterHolder&) = delete;
  RasterHolder& operator=(const RasterHolder&) = delete;
  GridMatrix Cells() const { return cells; }

 private:
  memory_handling memory;
  int rows, columns;
  GridMatrix cells = nullptr;
};

}  // namespace

void ReadGifGrid(DiagnosticsLog& log, const std::string& fileName, RasterGeoreference& georeference,
                 const GifMapping& mapping, const GifTargetGrid& target, GridMatrix grid) {
  GifReader reader(fileName);
  int width = 0, height = 0;
  try {
    reader.ReadHeader(width, height);
    RasterHolder raster(log, height, width);
    reader.DecodeImage(raster.Cells());

    // Each value is replaced on its own; zero means "not set" and cannot be given as a real
    // coordinate.
    if (georeference.rasterOriginX == 0.0) georeference.rasterOriginX = kDefaultGifOriginX;
    if (georeference.rasterOriginY == 0.0) georeference.rasterOriginY = kDefaultGifOriginY;
    if (georeference.rasterPixelSize == 0.0) georeference.rasterPixelSize = kDefaultGifPixelSize;

    GifReader::ResampleToGrid(log, raster.Cells(), 1, width, 1, height, georeference.rasterOriginX,
                              georeference.rasterOriginY, georeference.rasterPixelSize, target.xllcorner,
                              target.yllcorner, target.cellsize, grid, 1, target.ncols, 1, target.nrows,
                              georeference.rasterMask);
  } catch (const GifDecodeError& e) {
    Fatal(log, 22, "error reading GIF ", fileName, " (", e.what(), ")");
  }
  // Converting after resampling means that classes are blended, not intensities: halfway between
  // classes 20 and 40 a cell holds 30, and only then is the exponential law applied.
  GifReader::ClassesToIntensity(grid, 1, target.ncols, 1, target.nrows, mapping.lowClassFactor,
                                mapping.lowClassExponent, mapping.highClassFactor, mapping.highClassExponent,
                                mapping.lowClassLimit);
}

}  // namespace kalmo

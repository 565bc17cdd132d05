#pragma once
// The grid reader's path for GIF radar images: decode the image into classes, bring the
// raster onto the model grid and turn the classes into intensities. The model object's
// georeference, class laws and grid geometry come in as plain values so that any reader
// can call it.

#include <string>

#include "framework/memory_handling.h"

namespace kalmo {

class DiagnosticsLog;

// Where a raster lies; for a GIF the origin is its south-west corner. Zeros in a GIF read
// are replaced by the defaults 255000, -160000 and 1000, which are kept.
struct RasterGeoreference {
  double rasterOriginX = 0.0;
  double rasterOriginY = 0.0;
  double rasterPixelSize = 0.0;
  GridMatrix rasterMask = nullptr;  // cells of -9999 or less keep that value
};

// The two exponential laws from radar classes to intensities.
struct GifMapping {
  double lowClassFactor = 8.916787e-05;
  double lowClassExponent = 0.0767528404;
  double highClassFactor = 8.916787e-05;
  double highClassExponent = 0.0767528404;
  int lowClassLimit = 127;
};

// The model grid the image is brought onto (rows 1..nrows, columns 1..ncols).
struct GifTargetGrid {
  int ncols = 0;
  int nrows = 0;
  double xllcorner = 0.0;
  double yllcorner = 0.0;
  double cellsize = 0.0;
};

inline constexpr double kDefaultGifOriginX = 255000.0;
inline constexpr double kDefaultGifOriginY = -160000.0;
inline constexpr double kDefaultGifPixelSize = 1000.0;

// Fills `grid` (rows 1..nrows, columns 1..ncols of `target`) with the intensities of the
// GIF image `fileName`. A file that is not a readable GIF gives
// "FATAL: error reading GIF <name> (<reason>)" and code 22.
void ReadGifGrid(DiagnosticsLog& log, const std::string& fileName, RasterGeoreference& georeference,
                 const GifMapping& mapping, const GifTargetGrid& target, GridMatrix grid);

}  // namespace kalmo

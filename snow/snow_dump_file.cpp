// The dump file of a snow cell with snow layers out of order.

#include "snow/snow_dump_file.h"

#include <cstdio>

#include "framework/atomic_output_file.h"

namespace kalmo::snow {

// Finds which layers of a cell are out of order, turns that result into a file name, and writes
// the cell's values to it. The flags pass by value from FindSnowLayerFault to SnowDumpFileName,
// where a zero leaves its part out of the name.
SnowLayerFlags FindSnowLayerFault(const double* swes, const double* swel, int layers) {
  SnowLayerFlags f;
  for (int j = 1; j < layers; ++j) {
    // With layers = 3 the loop tests j = 1 and 2, and swes[3] is read only as a neighbour:
    // swes[1..3] = 5, 0, 2 gives solid = 1.
    if (f.solid == 0 && swes[j] > 0.0 && swes[j + 1] <= 0.0) f.solid = j;
    if (f.liquid == 0 && swel[j] > 0.0 && swes[j] <= 0.0) f.liquid = j;
  }
  return f;
}

std::string SnowDumpFileName(int rank, SnowLayerFlags flags, int row, int col, int year, int month, int day, int hour) {
  std::string name = "MPI_" + std::to_string(rank) + "_";
  if (flags.solid > 0) name += "swes(" + std::to_string(flags.solid) + ")_";
  if (flags.liquid > 0) name += "swel(" + std::to_string(flags.liquid) + ")_";
  char date[32];
  std::snprintf(date, sizeof date, "%d%02d%02d%02d", year, month, day, hour);
  return name + "dump_row_" + std::to_string(row) + "_col_" + std::to_string(col) + "_" + date + ".dmp";
}

bool WriteSnowDumpFile(const std::string& path, const double* values, std::size_t count, const int date[4]) {
  AtomicOutputFile out;
  if (!out.Open(path, true, true)) return false;
  if (std::fwrite(values, sizeof(double), count, out.Stream()) != count) return false;
  if (std::fwrite(date, sizeof(int), 4, out.Stream()) != 4) return false;
  return out.Commit();
}

}  // namespace kalmo::snow

#pragma once
// The dump file of a snow cell whose snow layers are out of order: which layers are wrong,
// the file's name and its binary content (native byte order, 8-byte values, then the date as
// four 4-byte ints).

#include <cstddef>
#include <string>

namespace kalmo::snow {

// First layer j (1..layers-1) holding solid water over a layer without, and first layer m
// holding liquid water without solid water; 0 where there is none.
struct SnowLayerFlags {
  int solid = 0;
  int liquid = 0;
  bool Any() const { return solid > 0 || liquid > 0; }
};

// `swes` and `swel` are the levels 0..layers of the cell's solid and liquid layer stacks.
SnowLayerFlags FindSnowLayerFault(const double* swes, const double* swel, int layers);

// "MPI_<rank>_[swes(j)_][swel(m)_]dump_row_<r>_col_<c>_<yyyy><mm><dd><hh>.dmp"
std::string SnowDumpFileName(int rank, SnowLayerFlags flags, int row, int col, int year, int month, int day, int hour);

// Writes the values and the date under `path` (complete or not at all); false on failure.
bool WriteSnowDumpFile(const std::string& path, const double* values, std::size_t count, const int date[4]);

}  // namespace kalmo::snow

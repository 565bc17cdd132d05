// The lake's geometry: its cells, the level-volume table and the conversions between level,
// volume and the ponding storage of the cells.

#include <cmath>

#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
#include "framework/text_helpers.h"
#include "routing/sp_class.h"

namespace kalmo {

// Truncates the code to a whole number and uses it directly as an index into zoneRank. The result
// is -1 when there is no table or the code falls outside it.
int SP_class::ZoneRankOf(double code) const {
  const auto c = static_cast<long>(code);
  if (!zoneRank || c < 0 || c >= static_cast<long>(zoneRank->size())) return -1;
  return (*zoneRank)[static_cast<std::size_t>(c)];
}

void SP_class::BuildLevelVolumeTable() {
  if (!lakeModelOn) return;
  // The bounds start inverted, so the first cell found sets all four through min and max, and
  // later cells can only widen them.
  firstCol = ncols + 1;
  lastCol = 0;
  firstRow = nrows + 1;
  lastRow = 0;
  const auto code = static_cast<double>(lakeCode);
  const int ownRank = ZoneRankOf(subbasinCode);
  bool haveReference = false;
  double reference = 0;
  for (int i = 1; i <= nrows; ++i) {
    int c0 = 1, c1 = ncols;
    // The row extents are optional and only narrow the scan. They are clamped to 1..ncols, and a
    // row whose first column lies beyond its last is passed over.
    if (rowExtents && static_cast<std::size_t>(i) < rowExtents->size()) {
      c0 = std::max((*rowExtents)[static_cast<std::size_t>(i)].first, 1);
      c1 = std::min((*rowExtents)[static_cast<std::size_t>(i)].last, ncols);
    }
    for (int j = c0; j <= c1; ++j) {
      if (lake.zones[i][j] == nodata || lake.lakeCodes[i][j] != code) continue;
      // Ponding depths are in mm and elevations in m: a cell at 100.0 with maxPonding 500 has its
      // top at 100.5.
      const double top = lake.dem[i][j] + lake.maxPonding[i][j] / 1000;
      if (!haveReference) {
        reference = top;
        haveReference = true;
      }
      // Each cell is compared with the first one found, not with its neighbours. One common top is
      // needed because the whole lake gets a single table that starts at maxTop.
      if (std::fabs(reference - top) > 0.01)
        Fatal(*log, 213, "\n============== ERROR ====================\n", "Error in initialization for lake ", lakeCode,
              ".", "All Cells for a lake must have the same Altitude value for DEM + MAXPOND\n", "Value at row ", i,
              ", col ", j, " is ", lake.dem[i][j], "\n", "but first value of dhm for this lake was ", reference, "\n",
              "\n\n=======================================\n");
      if (ZoneRankOf(lake.zones[i][j]) != ownRank)
        Fatal(*log, 224, " error in routing description or LAKE grid:\n", " Lake ", lakeCode,
              " must be located completely within subbasin ", subbasinCode, ".");
      firstCol = std::min(firstCol, j);
      lastCol = std::max(lastCol, j);
      firstRow = std::min(firstRow, i);
      lastRow = std::max(lastRow, i);
    }
  }
  // A lake without cells would give a table from bottom 9999 up to top 0.
  if (!haveReference)
    Fatal(*log, 213, "Error in initialization for lake ", lakeCode, ": no cell of the model domain carries the code ",
          lakeCode, " in the grid \"lake_codes\" (reservoir of sub-basin ", subbasinCode, ").");

  // The table spans from the lowest cell bottom to the highest cell top, both taken over the
  // lake's cells alone.
  double bottom = 9999, maxTop = 0;
  ForLakeCells([&](int i, int j) {
    bottom = std::min(bottom, lake.dem[i][j]);
    maxTop = std::max(maxTop, lake.dem[i][j] + lake.maxPonding[i][j] / 1000);
  });
  const double depth = maxTop - bottom;
  int n1 = 0, n2 = 0, n3 = 0;
  double fineDepth = 0, mediumDepth = 0, rest = 0, rest2 = 0;
  // The steps widen with depth: 0.01 m over the top 4 m, 0.02 m over the next 10 m and 0.05 m
  // below that. A depth of 16.02 gives n1 = 400, n2 = 500 and n3 = ceil(2.02 / 0.05) = 41, so 942
  // entries with the bottom.
  if (depth >= 4) {
    n1 = 400;
    fineDepth = 4;
    rest = depth - 4;
  } else {
    n1 = static_cast<int>(depth / 0.01);
    fineDepth = depth;
  }
  // A lake with less than 0.01 m of depth would otherwise have no entry but the bottom, and
  // Interpolate needs two.
  n1 = std::max(n1, 1);
  if (rest >= 10) {
    n2 = 500;
    mediumDepth = 10;
    rest2 = rest - 10;
  } else {
    n2 = static_cast<int>(rest / 0.02);
    mediumDepth = rest;
  }
  n3 = static_cast<int>(std::ceil(rest2 / 0.05));
  tableSize = n1 + n2 + n3 + 1;
  levels.assign(static_cast<std::size_t>(tableSize), 0.0);
  volumes.assign(static_cast<std::size_t>(tableSize), 0.0);
  std::size_t e = 0;
  for (int i = 0; i < n1; ++i) levels[e++] = maxTop - i * 0.01;
  for (int i = 0; i < n2; ++i) levels[e++] = maxTop - fineDepth - i * 0.02;
  for (int i = 0; i < n3; ++i) levels[e++] = maxTop - fineDepth - mediumDepth - i * 0.05;
  const double a = cellsize * cellsize;
  // The volume at a level is the water column above each cell lower than that level, times the
  // cell area. Levels descend, so the volumes descend with them, which Interpolate relies on in
  // both directions.
  for (std::size_t k = 0; k < e; ++k) {
    double v = 0;
    ForLakeCells([&](int i, int j) {
      if (lake.dem[i][j] < levels[k]) v += a * (levels[k] - lake.dem[i][j]);
    });
    volumes[k] = v;
  }
  // The last entry is set to the exact bottom and zero volume, because the truncated step counts
  // need not land there. A depth of 2.005 has 200 fine steps down to 1.99, and the closing segment
  // is 0.015 wide.
  levels[e] = bottom;
  volumes[e] = 0;

  const std::string name = FormatText("W_V_Table_%02d.dat", lakeCode);
  AtomicOutputFile file;
  bool written = file.Open(name, false);
  // A failed Commit is reported in the same way as a failed Open, so written is true only after
  // both succeeded.
  if (written) {
    std::FILE* f = file.Stream();
    std::fprintf(f, "waterlevel-volume-table lake %d\n", lakeCode);
    std::fprintf(f, "Level[m a.s.l.]\tVolume[m^3]\n");
    for (int k = 0; k < tableSize; ++k)
      std::fprintf(f, "%g\t%g\n", levels[static_cast<std::size_t>(k)], volumes[static_cast<std::size_t>(k)]);
    written = file.Commit();
  }
  if (!written) Fatal(*log, 225, "error opening ", name, " for writing the waterlevel-volume-relation to disk.");
}

double SP_class::Interpolate(const std::vector<double>& from, const std::vector<double>& to, int size, double x) {
  // `from` descends; the segment k-1..k holds x, or the end segments extrapolate.
  int k = 1;
  // Anything at or above from[1] uses the first segment, so values beyond from[0] are
  // extrapolated. With from {10, 8, 5} and to {100, 60, 0}, x = 6 picks k = 2 and gives 20, while
  // x = 12 stays at k = 1 and gives 140.
  if (!(x >= from[1] || size <= 2)) {
    k = size - 1;
    for (int m = 2; m < size; ++m)
      if (from[static_cast<std::size_t>(m)] <= x) {
        k = m;
        break;
      }
  }
  const double hi = from[static_cast<std::size_t>(k - 1)], lo = from[static_cast<std::size_t>(k)];
  // Equal entries (a flat lake without capacity) have no slope: the lower entry answers.
  if (hi == lo) return to[static_cast<std::size_t>(k)];
  return ((hi - x) * to[static_cast<std::size_t>(k)] + (x - lo) * to[static_cast<std::size_t>(k - 1)]) / (hi - lo);
}

double SP_class::VolumeToLevel(double volume) const {
  // Without a table the answer is 0, which a caller cannot tell from a real level of 0.
  if (!lakeModelOn || tableSize < 2) return 0;
  return Interpolate(volumes, levels, tableSize, volume);
}

double SP_class::LevelToVolume(double level) const {
  if (!lakeModelOn || tableSize < 2) return 0;
  return Interpolate(levels, volumes, tableSize, level);
}

// Puts the ponded volume into out[0] and the volume-weighted mean of each tracer into out[k], and
// returns the number of wet cells. `out` must hold tracerCount + 1 entries. With 100 m² cells, 10
// mm at concentration 4 and 30 mm at 8 give volumes 1 and 3 and a mean of 28 / 4 = 7.
double SP_class::ContentFromPonding(std::vector<double>& out) const {
  if (!lakeModelOn) return 0;
  std::fill(out.begin(), out.end(), 0.0);
  int count = 0;
  const double a = cellsize * cellsize;
  ForLakeCells([&](int i, int j) {
    const double p = lake.ponding[i][j];
    if (!(p > 0)) return;
    const double v = p / 1000 * a;
    out[0] += v;
    for (int k = 1; k <= tracerCount; ++k)
      if (StackMatrix t = TracerStack(k)) out[static_cast<std::size_t>(k)] += v * t[i][j][1];
    ++count;
  });
  // Up to here the entries are sums of volume times concentration. A dry lake gets 0 instead of a
  // division by zero.
  for (int k = 1; k <= tracerCount; ++k) {
    double& c = out[static_cast<std::size_t>(k)];
    c = out[0] > 0 ? c / out[0] : 0.0;
  }
  return count;
}

void SP_class::InitContentFromPonding() {
  if (!lakeModelOn) return;
  ContentFromPonding(content);
}

// Spreads a volume back over the cells as a level water surface and returns the number of wet
// cells. Each wet cell takes its tracers from content, so content must be up to date before the
// call.
double SP_class::SetLakeLevel(double volume) {
  if (!lakeModelOn) return 0;
  const double level = VolumeToLevel(volume);
  lakeLevel = level;
  int count = 0;
  ForLakeCells([&](int i, int j) {
    // A cell whose bottom equals the level counts as dry. At level 100.3 a cell at 100.1 gets 200
    // mm, and dry cells have ponding and tracers cleared so that no old water remains.
    const bool wet = level > lake.dem[i][j];
    lake.ponding[i][j] = wet ? (level - lake.dem[i][j]) * 1000 : 0.0;
    for (int k = 1; k <= tracerCount; ++k)
      if (StackMatrix t = TracerStack(k)) t[i][j][1] = wet ? content[static_cast<std::size_t>(k)] : 0.0;
    if (wet) ++count;
  });
  return count;
}

}  // namespace kalmo

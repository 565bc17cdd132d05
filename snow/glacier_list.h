#pragma once
// The dynamic glaciers of the snow model, kept on MPI rank 0 over the whole grid: building the
// list from the code and share grids, the changeable cells of the elevation bands, and the
// yearly update (recount, growth, share changes by volume-area scaling, spreading the mass
// balance of lost area). Works on whole-grid matrices handed in by the snow model.

#include <cstddef>
#include <map>
#include <vector>

#include "framework/memory_handling.h"
#include "snow/glacier.h"

namespace kalmo {

class DiagnosticsLog;

// The whole-grid view the glacier operations read and change (rows 1..nrows).
struct GlacierGrids {
  int nrows = 0, ncols = 0;
  double nodata = -9999.0;
  double cellSize = 100.0;
  std::vector<int> firstColumn, lastColumn;  // active columns per row (index 1..nrows)
  GridMatrix share = nullptr, code = nullptr, shareOld = nullptr, codeOld = nullptr;
  GridMatrix subbasin = nullptr, elevation = nullptr, firnTotal = nullptr;
  GridMatrix massBalance = nullptr, oldMassBalance = nullptr;
  StackMatrix firn = nullptr;  // levels 0..firnLevels
  int firnLevels = 0;
};

struct GlacierListSettings {
  double VAscaling = 28.5, VAexponent = 1.36;
  int numElevBands = 1, extraWeightFactorBand0 = 0;
  double relSizeNewGlacier = 0.25;
};

class GlacierList {
 public:
  static constexpr int kMaxIterations = 31;

  std::vector<Glacier> glaciers;
  std::map<int, std::size_t> glacierIndex;

  Glacier* Find(int code);
  // Builds the list, sizes every glacier and fills its bands. A glacier in two sub-basins is
  // fatal (84).
  void Build(const GlacierGrids& g, const GlacierListSettings& s, DiagnosticsLog& log);
  // Refills the bands of glacier `a` (all when a < 0) with its changeable cells.
  void AssignChangeableCells(const GlacierGrids& g, int a);
  // Recounts glacier `sel` (all when sel < 0) and adopts new glacier cells (code -1 or unknown).
  void RecountGlaciers(const GlacierGrids& g, const GlacierListSettings& s, int sel, bool withRange);
  // Gives glacier `a` new cells next to its full cells.
  void GrowGlacier(const GlacierGrids& g, int a);
  // The yearly update of every glacier.
  void UpdateGlaciers(const GlacierGrids& g, const GlacierListSettings& s, DiagnosticsLog& log);
  // Spreads the mass balance of the area glacier `sel` (all when sel < 0) lost over its cells.
  void RedistributeLostMassBalance(const GlacierGrids& g, int sel);

 private:
  Glacier& Append(int code, int subbasin, const GlacierGrids& g, const GlacierListSettings& s);
  void FollowScaling(Glacier& G, double s, const GlacierGrids& g);
  void Iterate(std::size_t position, const GlacierGrids& g, const GlacierListSettings& s, DiagnosticsLog& log);
};

}  // namespace kalmo

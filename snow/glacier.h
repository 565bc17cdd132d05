#pragma once
// One dynamic glacier: its cells' count, area and elevation range, its volume and the
// reference of the last evaluation (volume-area scaling), and its elevation bands of
// changeable cells. Kept on MPI rank 0 only.

#include <cstdint>
#include <vector>

#include "snow/glacier_elevation_band.h"

namespace kalmo {

class Glacier {
 public:
  static constexpr double kNoLowest = 10000.0, kNoHighest = -10000.0;

  int code = 0;
  double cellSize = 100.0;
  std::int64_t cellCount = 0;
  double area = 0.0;    // km2
  double volume = 0.0;  // million m3
  double referenceArea = 0.0, referenceVolume = 0.0;
  double VAscaling = 28.5, VAexponent = 1.36;
  double lowestElevation = kNoLowest, highestElevation = kNoHighest;
  int numElevBands = 1;
  double cellsToChange = 0.0;
  double remainderSum = 0.0;
  std::int64_t changeableCellCount = 0;
  int extraWeightFactorBand0 = 0;
  int subbasin = 0;
  double lostMassBalance = 0.0, newShareSum = 0.0, massBalanceShift = 0.0;
  std::vector<GlacierElevationBand> bands;  // lowest first

  // Count, area and elevation range back to "nothing counted".
  void ResetCount();
  // Counts one cell of share s and elevation z; the range widens with it when `widen`.
  void CountCell(double s, double z, bool widen);
  double CellArea() const { return cellSize * cellSize / 1.0e6; }
  // numElevBands equal bands over [lowestElevation, highestElevation); the former bands go.
  void MakeElevationBands();
  void EmptyBands();
  // Puts one cell, unlocked, into the band that holds elevation z (none: not stored).
  void AddCellToBand(double* share, double* code, double z);
  // Share change per changeable cell for a change of n cell shares; locks the cells that
  // cannot move that way. `changeable` gets their count (0 with no band).
  double ShareChangePerCell(double n, double& changeable);
  // Applies d to the bands (band K (nb - K) times, band 0 extraWeightFactorBand0 times more);
  // returns the part not applied.
  double Redistribute(double d);
};

}  // namespace kalmo

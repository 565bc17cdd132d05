// Counting, elevation bands and share changes of one dynamic glacier.

#include "snow/glacier.h"

#include <cmath>

namespace kalmo {

// Sizes one glacier by counting its cells, then spreads a wanted change in cell shares over them,
// the lowest bands most. The counted elevation range is cut into bands by MakeElevationBands, and
// AddCellToBand fills these with pointers to the cells' shares. ShareChangePerCell must run before
// Redistribute: it sets the locks the bands obey and returns the step d, weighted to match the
// number of passes Redistribute makes over each band.
void Glacier::ResetCount() {
  cellCount = 0;
  area = 0.0;
  highestElevation = kNoHighest;
  lowestElevation = kNoLowest;
}

void Glacier::CountCell(double s, double z, bool widen) {
  // The first cell sets both ends even when `widen` is false, replacing the placeholders
  // ResetCount left.
  if (cellCount == 0) {
    lowestElevation = z;
    highestElevation = z;
  } else if (widen) {
    if (z > highestElevation) highestElevation = z;
    if (z < lowestElevation) lowestElevation = z;
  }
  ++cellCount;
  area += s * CellArea();
}

void Glacier::MakeElevationBands() {
  bands.clear();
  if (numElevBands <= 0) return;
  const double w = (highestElevation - lowestElevation) / numElevBands;
  bands.resize(static_cast<std::size_t>(numElevBands));
  for (int i = 0; i < numElevBands; ++i) {
    GlacierElevationBand& b = bands[static_cast<std::size_t>(i)];
    b.lowerElevation = lowestElevation + i * w;
    b.upperElevation = lowestElevation + (i + 1) * w;
    b.width = w;
  }
}

void Glacier::EmptyBands() {
  for (GlacierElevationBand& b : bands) b.Clear();
  changeableCellCount = 0;
}

void Glacier::AddCellToBand(double* share, double* codeCell, double z) {
  const std::size_t nb = bands.size();
  for (std::size_t i = 0; i < nb; ++i) {
    GlacierElevationBand& b = bands[i];
    const bool inside = b.lowerElevation <= z && z < b.upperElevation;
    // Bands exclude their upper limit, so the highest cell has to be given to the last band; with
    // no height range at all, the cells go to the first.
    const bool top = z >= highestElevation && i + 1 == nb;
    const bool bottom = z <= lowestElevation && i == 0;
    if (inside || top || bottom) {
      b.Add(share, codeCell);
      ++changeableCellCount;
      return;
    }
  }
}

double Glacier::ShareChangePerCell(double n, double& changeable) {
  changeable = 0.0;
  const std::size_t nb = bands.size();
  std::vector<double> avail(nb, 0.0);
  for (std::size_t i = 0; i < nb; ++i) {
    GlacierElevationBand& b = bands[i];
    for (std::size_t k = 0; k < b.shareCells.size(); ++k) {
      const double s = *b.shareCells[k];
      bool open = false;
      if (std::isnan(n)) {
        open = false;
      } else if (n > 0.0) {
        open = s < 1.0;
      } else if (n < 0.0) {
        open = s > 0.0;
      } else {
        b.locked[k] = 0;  // no change asked: nothing is locked
        continue;
      }
      b.locked[k] = open ? 0 : 1;
      if (open) avail[i] += 1.0;
    }
    changeable += avail[i];
  }
  if (nb == 0 || !(changeable > 0.0)) return 0.0;
  double weight = 0.0;
  for (std::size_t i = 0; i < nb; ++i) weight += static_cast<double>(nb - i) * avail[i];
  // Redistribute serves band 0 this many times more in each of its nb rounds. With three bands of
  // 2, 4 and 5 open cells and a factor of 1, the weight is 6 + 8 + 5 + 6 = 25, so n = -5 gives
  // -0.2 per pass.
  weight += extraWeightFactorBand0 * avail[0] * static_cast<double>(nb);
  return n / weight;
}

double Glacier::Redistribute(double d) {
  if (numElevBands <= 0) return 0.0;
  double total = 0.0;
  const int nb = static_cast<int>(bands.size());
  for (int J = 0; J < numElevBands && J < nb; ++J) {
    remainderSum = 0.0;
    for (int K = 0; K <= J; ++K) {
      GlacierElevationBand& b = bands[static_cast<std::size_t>(K)];
      remainderSum += b.RedistributeCells(d);
      if (K == 0) {
        for (int e = 0; e < extraWeightFactorBand0; ++e) remainderSum += b.RedistributeCells(d);
      }
    }
    total += remainderSum;
  }
  return total;
}

}  // namespace kalmo

#pragma once
// One elevation band of a dynamic glacier: the changeable cells whose elevation lies in
// [lowerElevation, upperElevation). The band refers into the share and code grids and owns
// no grid data.

#include <cstdint>
#include <iosfwd>
#include <vector>

namespace kalmo {

class GlacierElevationBand {
 public:
  double lowerElevation = 0.0, upperElevation = 0.0, width = 0.0;
  std::int64_t cellCount = 0;
  std::vector<double*> shareCells;
  std::vector<double*> codeCells;
  std::vector<int> locked;

  void Clear();
  void Add(double* share, double* code);
  // Changes every unlocked cell of a glacier by d (clamped to 0..1; a cell driven below 0
  // leaves its glacier: code -9999). Up to five rounds hand the clamped rest to the cells still
  // free; returns the part of d x (free cells) not applied. After five rounds one line goes to
  // `err`.
  double RedistributeCells(double d, std::ostream& err);
  double RedistributeCells(double d);
};

}  // namespace kalmo

#pragma once
// One strip of a halo row exchanged with a neighbouring process.

#include <vector>

namespace kalmo {

struct HaloStrip {
  int row = 0;
  int firstColumn = 0;
  int count = 0;
  int peerRank = 0;
};

using HaloStripList = std::vector<HaloStrip>;

}  // namespace kalmo

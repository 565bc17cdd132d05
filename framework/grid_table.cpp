/*
 * Searches linearly for a free entry, which stays free until its fileName is set.
 */
#include "framework/grid_table.h"

namespace kalmo {

int GridTable::FirstFreeIndex() const {
  for (int i = 1; i < kFullIndex; ++i) {
    if ((*this)[i].IsFree()) return i;
  }
  return kFullIndex;
}

}  // namespace kalmo

#pragma once
// While a GridWriteMask lives, the grid writer of its model object writes nodata wherever
// the mask is not 0. With one process the periodic output thus writes the domain cells of
// a grid straight from the grid instead of from a masked whole-domain copy.

#include "framework/memory_handling.h"

namespace kalmo {

class modelobject;

class GridWriteMask {
 public:
  GridWriteMask(const modelobject* owner, GridMatrix mask);
  ~GridWriteMask();
  GridWriteMask(const GridWriteMask&) = delete;
  GridWriteMask& operator=(const GridWriteMask&) = delete;

  // The mask in force for `owner`'s writes, or null.
  static GridMatrix For(const modelobject* owner);

 private:
  const modelobject* previousOwner;
  GridMatrix previousMask;
};

}  // namespace kalmo

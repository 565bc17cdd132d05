#include "framework/grid_write_mask.h"

namespace kalmo {

namespace {

// Writes happen on the thread of the time loop; a mask never reaches another thread.
thread_local const modelobject* activeOwner = nullptr;
thread_local GridMatrix activeMask = nullptr;

}  // namespace

GridWriteMask::GridWriteMask(const modelobject* owner, GridMatrix mask)
    : previousOwner(activeOwner), previousMask(activeMask) {
  activeOwner = owner;
  activeMask = mask;
}

GridWriteMask::~GridWriteMask() {
  activeOwner = previousOwner;
  activeMask = previousMask;
}

GridMatrix GridWriteMask::For(const modelobject* owner) { return owner == activeOwner ? activeMask : nullptr; }

}  // namespace kalmo

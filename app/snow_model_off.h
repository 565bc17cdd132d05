#pragma once
// What the application asks of the snow model while the snow model is not part of the build
// (its section must then be absent or switched off): the answers of a snow model that is off.

#include "framework/memory_handling.h"

namespace kalmo::snow_model_off {

// The grid of solid snow storage: none.
inline GridMatrix GetSolidSnowStorageGrid() { return nullptr; }
// The snow method: 0.
inline int GetMethod() { return 0; }
// A switched-off snow model keeps no radiation-correction grid.
inline void SetRadiationCorrectionGrid(GridMatrix) {}

}  // namespace kalmo::snow_model_off

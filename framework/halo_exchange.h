#pragma once
// The halo rows of several grids of one model object exchanged in one round.

#include <initializer_list>

#include "framework/memory_handling.h"

namespace kalmo {

class modelobject;

// Exchanges the halos of `grids` (and of `stack`, of `stackLevels` + 1 values per cell, when
// given) with the neighbouring processes of `model`, as MPIExchangeGridHalo and
// MPIExchangeStackHalo of each would, with the messages of all of them completing in a single
// wait.
void ExchangeGridHalos(modelobject& model, std::initializer_list<GridMatrix> grids, StackMatrix stack = nullptr,
                       int stackLevels = 0);

}  // namespace kalmo

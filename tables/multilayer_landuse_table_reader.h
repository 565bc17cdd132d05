#pragma once
// Reader of the optional control-file section "[multilayer_landuse]".

#include <vector>

#include "framework/modelobject.h"
#include "tables/multilayer_landuse_entry.h"

namespace kalmo {

// Reads the section from the control file of `reader` (opened when it is closed). Without
// the section the result is empty (no multilayer land use: one layer). Otherwise element 0
// is the header (its code the number N of entries) and elements 1 .. N the entries; all
// entries have the same layer count. Failures are logged and thrown: 110 a bad block or
// file, 111 unequal layer counts, 112 a block without "Landuse_Layers". `variant` is the
// set-up variant; the section has one format only.
std::vector<MultilayerLanduseEntry> ReadMultilayerLanduseTable(modelobject& reader, int variant);

}  // namespace kalmo

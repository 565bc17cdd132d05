#pragma once
// Reader of the control-file section "[landuse_table]".

#include <vector>

#include "framework/modelobject.h"
#include "tables/landuse_table_entry.h"

namespace kalmo {

// Reads the section from the control file of `reader` (opened when it is closed) and
// returns the table: element 0 is the header (its code the number N of entries, its
// JDVegetationResetForBalance and JDVegetationWriteForBalance the table-wide days of the
// vegetation-period balance), elements 1 .. N the entries in the order of the section.
// `variant` is the set-up variant (2: old one-line entries carry RootDist and HReduDry).
// Failures are logged through the reader's log and thrown: a missing section 17, a bad
// entry 29.
std::vector<LanduseTableEntry> ReadLanduseTable(modelobject& reader, int variant);

}  // namespace kalmo

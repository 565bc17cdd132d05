#pragma once
// Reader of the control-file section "[soil_table]": the number of soil types, then one entry
// per soil type, either a "{ key = values; }" block or an old one-line entry.

#include <vector>

#include "tables/soil_table_entry.h"

namespace kalmo {

class modelobject;

// Reads "[soil_table]" from the control file of `object` (opened when it is closed, and then
// closed again) and returns the table: element 0 a header whose `code` is the number N of
// soil types, elements 1 .. N the soil types in the order of the section. Failures log
// FATAL entries through the object's log and throw the error code (17 missing section or
// count, 29 unreadable block or incomplete section, 30 old-entry errors and unequal layer
// counts). `variant` is handed to SoilTableEntry::ParseOldFormat.
std::vector<SoilTableEntry> ReadSoilTable(modelobject& object, int variant);

}  // namespace kalmo

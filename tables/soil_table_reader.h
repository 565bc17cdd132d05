#pragma once
// Reader of the control-file section "[soil_table]": the number of soil types, then one entry
// per soil type, either a "{ key = values; }" block or an old one-line entry.

#include <cstdint>
#include <string>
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

// The text of the block that `firstLine` opens (read from the control file at byte `openedAt`
// of its compiled copy), up to and with the line holding its "}". A block that the file ends
// in, or that a second "{" follows before its "}", is not closed: FATAL (code 29) naming
// `what` ("soil type number 3 of [soil_table]"), the block's code and the line it opened at,
// instead of reading the next block into this one.
std::string ReadBlockText(modelobject& object, const std::string& firstLine, std::int64_t openedAt,
                          const std::string& what);

}  // namespace kalmo

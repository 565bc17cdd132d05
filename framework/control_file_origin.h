#pragma once
// Every reader sees the compiled copy of the control file ("<name>.intern"), whose lines are
// not those of the file the user wrote: comment lines and symbol definitions are left out.
// The compiler records, per compiled line, the line of the written file it came from, so
// that a message can point at the file and line the user can open.

#include <cstdint>
#include <string>
#include <vector>

namespace kalmo {

// `sourceLines[k]` is the line (1-based) of `sourceName` that compiled line k + 1 came from.
void SetControlFileOrigin(const std::string& compiledName, const std::string& sourceName, std::vector<int> sourceLines);
// Forgets every recorded origin (for tests that compile several files).
void ClearControlFileOrigins();

// The file the user wrote, or `compiledName` itself when it was not compiled here.
std::string UserControlFileName(const std::string& compiledName);

// "example.ctl, line 12" for line 12 of the written file, from `compiledLine` (1-based) of the
// compiled copy; without a usable line only the file's name.
std::string ControlFileLocation(const std::string& compiledName, std::int64_t compiledLine);

// The 1-based line of `fileName` on which the byte at `offset` stands; 0 for no offset.
std::int64_t LineAtOffset(const std::string& fileName, std::int64_t offset);

// Readers note every section ("[name]") they look for in a control file, so that the sections
// no reader looks for (a misspelt name) can be reported once the set-up is done.
void NoteSectionSought(const std::string& token);
bool SectionSought(const std::string& token);
void ClearSectionsSought();

}  // namespace kalmo

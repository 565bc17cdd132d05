/*
 * Turns the section "[landuse_table]" into a vector with a header in element 0 and the entries
 * after it. BlockKeyword sorts the first line of each entry into a braced block or an old one-line
 * record. A block is gathered line by line up to its closing brace before the entry parses it.
 * Once the entries are in, the header takes its two balance days from them.
 */
#include "tables/landuse_table_reader.h"

#include <algorithm>
#include <string>

namespace kalmo {

namespace {

constexpr int kTableError = 29;

constexpr const char* kMethodKeywords[] = {"VariableDayCount", "DynamicPhenology_1", "DynamicPhenology_2",
                                           "DynamicPhenology_3", "DynamicPhenology_4"};

// The method keyword of a block's first line, or nullptr for an old one-line entry.
const char* BlockKeyword(const std::string& line) {
  // A line that has the word and the brace but none of the listed keywords also gives nullptr, so
  // the caller treats it as an old one-line entry.
  if (line.find("method") == std::string::npos || line.find('{') == std::string::npos) return nullptr;
  for (const char* keyword : kMethodKeywords) {
    if (line.find(keyword) != std::string::npos) return keyword;
  }
  return nullptr;
}

}  // namespace

std::vector<LanduseTableEntry> ReadLanduseTable(modelobject& reader, int variant) {
  DiagnosticsLog& log = *reader.log;
  if (!reader.controlFile.is_open()) reader.OpenControlFile();
  reader.FindSection("[landuse_table]", true);
  int count = 0;
  reader.ReadValue(count, "number of landuse table entries ");
  if (count < 0) Fatal(log, kTableError, "landuse table: negative number of entries (", count, ")");

  std::vector<LanduseTableEntry> table;
  // The entries must follow in the file: the count alone allocates little.
  table.reserve(static_cast<std::size_t>(std::min(count, 4096)) + 1);
  table.emplace_back(count);
  for (int j = 1; j <= count; ++j) {
    LanduseTableEntry& entry = table.emplace_back(j);
    std::string line;
    // Taken before the first line is read, so that it marks where the block starts in the file.
    const std::int64_t openedAt = static_cast<std::int64_t>(reader.controlFile.tellg());
    if (!reader.ReadLine(line)) {
      Fatal(log, kTableError, "landuse table: the control file ends after ", j - 1, " of ", count, " entries");
    }
    const char* keyword = BlockKeyword(line);
    if (keyword == nullptr) {
      entry.ParseOldFormat(log, line, variant);
      continue;
    }
    std::string block = line;
    // A block closed on its first line skips this loop.
    while (block.find('}') == std::string::npos) {
      if (!reader.ReadLine(line)) {
        Fatal(log, kTableError, "landuse table: the control file ends inside the block of entry ", j, " (no \"}\"):\n",
              block);
      }
      block += '\n';
      block += line;
    }
    entry.blockLineName = block_text::ControlFileBlockLines(reader.controlFileName, openedAt);
    entry.ParseBlock(log, block, keyword);
    entry.blockLineName = nullptr;
  }

  // The first entry with a day of at least 1 decides, separately for reset and write: days 0, 120,
  // 90 give 120. Without one, 1 and 365 stay.
  int resetDay = 1;
  int writeDay = 365;
  auto firstReset = std::find_if(table.begin() + 1, table.end(),
                                 [](const LanduseTableEntry& e) { return e.JDVegetationResetForBalance >= 1; });
  if (firstReset != table.end()) resetDay = firstReset->JDVegetationResetForBalance;
  auto firstWrite = std::find_if(table.begin() + 1, table.end(),
                                 [](const LanduseTableEntry& e) { return e.JDVegetationWriteForBalance >= 1; });
  if (firstWrite != table.end()) writeDay = firstWrite->JDVegetationWriteForBalance;
  table[0].JDVegetationResetForBalance = resetDay;
  table[0].JDVegetationWriteForBalance = writeDay;
  return table;
}

}  // namespace kalmo

/*
 * Reads the optional section "[multilayer_landuse]" into a header element and one element per
 * entry. A record line that names Landuse_Layers starts a block, which is gathered up to its
 * closing brace and parsed by the entry. A record line without it still uses up one place of the
 * count and leaves a default entry with code j.
 */
#include "tables/multilayer_landuse_table_reader.h"

#include <algorithm>
#include <string>

namespace kalmo {

namespace {

constexpr int kTableError = 110;

}  // namespace

std::vector<MultilayerLanduseEntry> ReadMultilayerLanduseTable(modelobject& reader, int /*variant*/) {
  DiagnosticsLog& log = *reader.log;
  if (!reader.controlFile.is_open()) reader.OpenControlFile();
  // An absent section is no error. The empty vector differs from the result for a section with 0
  // entries, which still holds the header.
  if (!reader.FindSection("[multilayer_landuse]", false)) return {};
  int count = 0;
  reader.ReadValue(count, "number of multilayer landuse entries ");
  if (count < 0) Fatal(log, kTableError, "multilayer_landuse_table: negative number of entries (", count, ")");

  std::vector<MultilayerLanduseEntry> table;
  table.reserve(static_cast<std::size_t>(std::min(count, 4096)) + 1);
  table.emplace_back(count);
  for (int j = 1; j <= count; ++j) {
    table.emplace_back(j);
    std::string line;
    const std::int64_t openedAt = static_cast<std::int64_t>(reader.controlFile.tellg());
    if (!reader.ReadLine(line)) {
      Fatal(log, kTableError, "multilayer_landuse_table: the control file ends after ", j - 1, " of ", count,
            " entries");
    }
    if (line.find("Landuse_Layers") != std::string::npos) {
      std::string block = line;
      while (block.find('}') == std::string::npos) {
        if (!reader.ReadLine(line)) {
          Fatal(log, kTableError, "multilayer_landuse_table: the control file ends inside the block of entry ", j,
                " (no \"}\"):\n", block);
        }
        block += '\n';
        block += line;
      }
      table[j].blockLineName = block_text::ControlFileBlockLines(reader.controlFileName, openedAt);
      table[j].ParseBlock(log, block);
      table[j].blockLineName = nullptr;
    }
    // A record line without a block keeps one layer and is compared like any other.
    if (j >= 2 && table[j].layerCount != table[j - 1].layerCount) {
      // Comparing neighbours is enough to make all counts equal. The test starts at entry 2
      // because element 0 before entry 1 is only the header.
      Fatal(log, 111,
            "\nThe numbers of landuse layers has to be equal for all multilayer-landuse types\n(here: "
            "multilayer-landuse type ",
            table[j].code, ": ", table[j].layerCount, " layers, but multilayer-landuse type ", table[j - 1].code, ": ",
            table[j - 1].layerCount, " layers)\n\n");
    }
  }
  return table;
}

}  // namespace kalmo

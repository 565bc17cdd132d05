#include "tables/soil_table_reader.h"

#include <algorithm>
#include <string>

#include "framework/diagnostics_log.h"
#include "framework/modelobject.h"

namespace kalmo {

namespace {

bool StartsBlock(const std::string& line) {
  return line.find("MultipleHorizons") != std::string::npos || line.find("method") != std::string::npos ||
         line.find('{') != std::string::npos;
}

}  // namespace

std::vector<SoilTableEntry> ReadSoilTable(modelobject& object, int variant) {
  DiagnosticsLog& log = *object.log;
  const bool wasOpen = object.controlFile.is_open();
  if (!wasOpen) object.OpenControlFile();

  object.FindSection("[soil_table]", true);
  int count = 0;
  object.ReadValue(count, "number of soil types in ");
  if (count < 0) Fatal(log, 29, "the number of soil types in [soil_table] must not be negative (here ", count, ")");

  std::vector<SoilTableEntry> table;
  // The count is not trusted for the allocation: the entries must be there first.
  table.reserve(static_cast<std::size_t>(std::min(count, 1000)) + 1);
  table.emplace_back(count);
  for (int j = 1; j <= count; ++j) {
    SoilTableEntry entry(j);
    std::string line;
    if (!object.ReadLine(line)) {
      Fatal(log, 29, "the section [soil_table] ends after ", j - 1, " of ", count, " soil types");
    }
    if (StartsBlock(line)) {
      std::string text = line + "\n";
      while (text.find('}') == std::string::npos) {
        if (!object.ReadLine(line)) {
          Fatal(log, 29, "soil type number ", j, " of [soil_table]: the block is not closed by \"}\"");
        }
        text += line + "\n";
      }
      entry.ParseBlock(log, text, "MultipleHorizons");
    } else {
      entry.ParseOldFormat(log, line, variant);
    }
    if (j >= 2) {
      const SoilTableEntry& previous = table.back();
      if (entry.LayerCount != previous.LayerCount) {
        Fatal(log, 30, "the numbers of soil layers has to be equal for all soil types\n(here: soil type ", entry.code,
              ": ", entry.LayerCount, " layers, but soil type ", previous.code, ": ", previous.LayerCount,
              " layers)\n\n");
      }
    }
    table.push_back(std::move(entry));
  }

  if (!wasOpen) object.CloseControlFile();
  return table;
}

}  // namespace kalmo

/*
 * Turns the [soil_table] section of the control file into a vector of soil types. ReadSoilTable
 * takes the count, then looks at the first line of each entry: a block is gathered by
 * ReadBlockText up to its closing brace and parsed as a whole, any other line goes to the
 * old-format parser. Both paths read on from the file's current position, so entries must be
 * consumed strictly in order. Errors go through Fatal, which throws and so ends the reading.
 */
#include "tables/soil_table_reader.h"

#include <algorithm>
#include <string>

#include "framework/diagnostics_log.h"
#include "framework/modelobject.h"

namespace kalmo {

namespace {

// One of the three marks is enough, so a block may put its "{" on a later line than its code and
// name.
bool StartsBlock(const std::string& line) {
  return line.find("MultipleHorizons") != std::string::npos || line.find("method") != std::string::npos ||
         line.find('{') != std::string::npos;
}

std::string FirstWord(const std::string& line) {
  const std::size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  // Without a delimiter the length is huge and substr cuts it at the end of the line; a line
  // starting with "{" gives an empty word.
  return line.substr(begin, line.find_first_of(" \t{", begin) - begin);
}

}  // namespace

std::string ReadBlockText(modelobject& object, const std::string& firstLine, std::int64_t openedAt,
                          const std::string& what) {
  std::string text = firstLine + "\n";
  std::string line;
  // A block closed on its first line reads nothing more from the file.
  while (text.find('}') == std::string::npos) {
    // Taken before the read, so that a message can name the line that interrupted the block.
    const std::int64_t lineAt = static_cast<std::int64_t>(object.controlFile.tellg());
    const bool got = object.ReadLine(line);
    // A second "{" or a section header ends the block too: its "}" was left out.
    const bool nextBlock = got && line.find('{') != std::string::npos && text.find('{') != std::string::npos;
    const bool nextSection = got && FirstWord(line).starts_with('[');
    if (!got || nextBlock || nextSection) {
      Fatal(*object.log, 29, what, ": the block of code ", FirstWord(firstLine), " opened at ",
            object.ControlFilePlaceAt(openedAt), " is not closed by \"}\"",
            !got        ? std::string(" before the end of the file")
            : nextBlock ? " before the block that opens at " + object.ControlFilePlaceAt(lineAt)
                        : " before the section " + FirstWord(line) + " at " + object.ControlFilePlaceAt(lineAt));
    }
    text += line + "\n";
  }
  return text;
}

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
  // The header fills index 0, so soil type j lies at table[j].
  table.emplace_back(count);
  for (int j = 1; j <= count; ++j) {
    SoilTableEntry entry(j);
    std::string line;
    const std::int64_t openedAt = static_cast<std::int64_t>(object.controlFile.tellg());
    if (!object.ReadLine(line)) {
      Fatal(log, 29, "the section [soil_table] ends after ", j - 1, " of ", count, " soil types");
    }
    if (StartsBlock(line)) {
      const std::string text =
          ReadBlockText(object, line, openedAt, "soil type number " + std::to_string(j) + " of [soil_table]");
      entry.blockLineName = block_text::ControlFileBlockLines(object.controlFileName, openedAt);
      entry.ParseBlock(log, text, "MultipleHorizons");
      entry.blockLineName = nullptr;
    } else {
      entry.ParseOldFormat(log, line, variant);
    }
    // Comparing neighbours is enough to make all counts equal; type 1 is skipped because the
    // header before it has no layers.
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

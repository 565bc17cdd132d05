// Before the time loop: every output stays inside the output folder the run holds. A name that
// climbs out of it ("../") or starts elsewhere ("/", "~") would write where the folder's lock
// does not reach: two runs would then write one table, and grids land beside other folders.

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/modell_application.h"
#include "framework/control_file_origin.h"
#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"
#include "framework/output_name.h"
#include "meteo/meteointerpol.h"
#include "routing/abflussmodellklasse.h"

namespace kalmo {

namespace {

// "run.ctl, line 12" of the first line of the compiled control file that holds `name` as a word.
std::string PlaceOfName(const std::string& compiled, const std::string& name) {
  std::ifstream in(compiled, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if ((at == 0 || blank(text[at - 1])) && (end == text.size() || blank(text[end]))) {
      return ControlFileLocation(compiled, LineAtOffset(compiled, static_cast<std::int64_t>(at)));
    }
  }
  return UserControlFileName(compiled);
}

}  // namespace

void ModellApplication::RefuseOutputsOutsideFolder() {
  struct Output {
    std::string name;
    std::string what;
  };
  std::vector<Output> outputs;
  const GridTable& table = *gridTable;
  for (int i = 1; i < GridTable::kFullIndex; ++i) {
    const GridTableEntry& e = table[i];
    if (e.IsFree()) continue;
    const std::string what = "the grid \"" + e.name + "\"";
    if (e.outputMode != 0) outputs.push_back({e.stack ? e.fileName : e.writeName, what});
    if (e.writeMin == 1) outputs.push_back({e.minFileName, "the minimum of " + what});
    if (e.writeMax == 1) outputs.push_back({e.maxFileName, "the maximum of " + what});
    if (e.periodStatistics != 0) outputs.push_back({e.sumFileName, "the sum or mean of " + what});
    if (!e.statfile.empty()) outputs.push_back({e.statfile, "the zonal statistics of " + what});
  }
  for (int i = 1; i <= MeteoCount(); ++i) {
    const meteointerpol& input = *MeteoInput(i);
    if (input.statisticsCode != 0) {
      outputs.push_back({input.statisticsFileName, "the statistics of the input \"" + input.VariableName() + "\""});
    }
  }
  if (routingModel && routingModel->GetModuleFlag() != 0 && routingModel->qstatCode != 0) {
    outputs.push_back({routingModel->qstatFileName, "the discharge statistics of the routing"});
  }
  const std::string folder = settings.OutputDirectory() ? *settings.OutputDirectory() : std::string("./");
  for (const Output& o : outputs) {
    // Some names already carry the output folder in front, as they are opened.
    const std::string name =
        settings.OutputDirectory() && o.name.starts_with(folder) ? o.name.substr(folder.size()) : o.name;
    if (!OutputNameLeavesFolder(name)) continue;
    Fatal(*log, 17, "error in control file: the output name \"", name, "\" of ", o.what, " leaves the output folder ",
          folder, " (control file ", PlaceOfName(compiledControlFileName, name), "). ", kOutputNameAdvice);
  }
}

}  // namespace kalmo

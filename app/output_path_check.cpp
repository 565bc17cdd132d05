// Before the time loop: no file the run writes may be a file it reads.

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/modell_application.h"
#include "framework/diagnostics_log.h"
#include "framework/grid_table.h"
#include "framework/modelobject.h"

namespace kalmo {

namespace {

struct NamedPath {
  std::string file;         // as the run opens it
  std::string description;  // what the run does with it
  std::filesystem::path resolved;
};

// The path with the default directory in front (as the readers and writers add it), made
// absolute with "." and ".." and symbolic links of existing parts resolved.
NamedPath Resolve(const std::string* directory, std::string name, const std::string& description) {
  // A "<...>" after a grid name selects a variable of a netCDF file.
  const std::size_t selector = name.find('<');
  if (selector != std::string::npos && selector > 0) name.resize(selector);
  modelobject::AddDefaultDirectory(directory, name);
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(name, error);
  if (error) resolved = std::filesystem::absolute(name, error).lexically_normal();
  return {name, description, resolved};
}

}  // namespace

void ModellApplication::RefuseOutputsOverInputs() {
  const GridTable& table = *gridTable;
  std::vector<NamedPath> inputs;
  inputs.push_back(Resolve(nullptr, controlFileName, "the control file"));
  // The zone grid, the elevation model and the standard grids that are read at the start.
  const int lastStandard = std::min(settings.ownGridCount + 2, GridTable::kFullIndex - 1);
  for (int i = 1; i <= lastStandard; ++i) {
    const GridTableEntry& e = table[i];
    if (e.IsFree() || (i > 2 && e.readcode == 0)) continue;
    inputs.push_back(Resolve(settings.InputDirectory(), e.fileName, "the input grid \"" + e.name + "\""));
  }

  std::vector<NamedPath> outputs;
  for (int i = 1; i < GridTable::kFullIndex; ++i) {
    const GridTableEntry& e = table[i];
    if (e.IsFree()) continue;
    const std::string what = "an output of the grid \"" + e.name + "\"";
    const std::string* out = settings.OutputDirectory();
    if (e.outputMode != 0 && !e.writeName.empty()) outputs.push_back(Resolve(out, e.writeName, what));
    if (e.writeMin == 1 && !e.minFileName.empty()) outputs.push_back(Resolve(out, e.minFileName + ".min", what));
    if (e.writeMax == 1 && !e.maxFileName.empty()) outputs.push_back(Resolve(out, e.maxFileName + ".max", what));
    if ((e.periodStatistics == 1 || e.periodStatistics == 5) && !e.sumFileName.empty()) {
      outputs.push_back(Resolve(out, e.sumFileName + (e.periodStatistics == 5 ? ".mit" : ".sum"), what));
    }
    if (!e.statfile.empty()) outputs.push_back(Resolve(out, e.statfile, "the zonal statistics of \"" + e.name + "\""));
  }

  // Dated outputs are named from the start of their file name and the date: two entries
  // whose names start alike would write the same files, the later replacing the earlier.
  std::vector<NamedPath> dated;
  for (int i = 1; i < GridTable::kFullIndex; ++i) {
    const GridTableEntry& e = table[i];
    if (e.IsFree()) continue;
    const bool datedStack = e.stack && (e.outputMode == 2 || e.outputMode == 5);
    const bool datedGrid = !e.stack && e.grid && !e.writeName.empty() &&
                           (e.outputMode == 2 || e.outputMode == 5 || e.outputMode == 6 || e.outputMode == 7);
    if (!datedStack && !datedGrid) continue;
    const std::string& source = datedStack ? e.fileName : e.writeName;
    const std::size_t slash = source.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : source.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? source : source.substr(slash + 1);
    // Stacks keep at most four characters before the date, grids the name up to its first ".".
    const std::string base = file.substr(0, std::min(file.find('.'), datedStack ? std::size_t{4} : file.size()));
    const std::string what = std::string(datedStack ? "the stack \"" : "the grid \"") + e.name + "\" (" + source + ")";
    NamedPath named = Resolve(settings.OutputDirectory(), directory + base, what);
    for (const NamedPath& other : dated) {
      if (other.resolved != named.resolved) continue;
      Fatal(*log, 18, "the dated outputs of ", other.description, " and of ", named.description,
            " would both be written as ", named.file, "_<date>", datedStack ? " (a dated stack keeps only the first "
                                                                             "four characters of its file name)" : "",
            ", one replacing the other. Give one of them a file name that starts otherwise.");
    }
    dated.push_back(std::move(named));
  }

  for (const NamedPath& o : outputs) {
    for (const NamedPath& in : inputs) {
      if (o.resolved != in.resolved) continue;
      Fatal(*log, 18, "the run would overwrite a file it reads: ", o.file, " (", o.description, ") is ", in.file, " (",
            in.description, "), both ", in.resolved.string(), ". Choose another output directory or output name.");
    }
  }
}

}  // namespace kalmo

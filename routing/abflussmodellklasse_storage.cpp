// The "[routing_model]" section of the storage file: the state of every routing description in
// routing order. The routing writes its section first and creates the file; the soil model
// and the other sub-models append theirs.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
#include "framework/text_helpers.h"
#include "routing/abflussmodellklasse.h"

namespace kalmo {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// Whether `line` opens the section: its first token is the bracketed name itself, so a
// comment or a path that merely mentions the model does not.
bool IsSectionHeader(const char* line, const char* header) {
  std::istringstream in(line);
  std::string first;
  in >> first;
  return first == header;
}

}  // namespace

void abflussmodellklasse::ReadStorageSection(const std::string* name, int mode) {
  hasStorageFileName = name != nullptr;
  storageFileName = name ? *name : std::string();
  if (mpiRank != 0 || moduleFlag == 0) return;
  if (mode == 0 || mode == 2 || mode == 4) return;
  std::string path = storageFileName.empty() ? std::string(kDefaultStorageFile) : storageFileName;
  AddDefaultDirectory(inputDirectory, path);
  std::unique_ptr<std::FILE, FileCloser> holder(std::fopen(path.c_str(), "rt"));
  std::FILE* f = holder.get();
  if (!f) Fatal(*log, 64, "error opening storage content file ", path);
  char line[2401];
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    if (IsSectionHeader(line, kStorageHeader)) {
      found = true;
      break;
    }
  }
  if (!found) Fatal(*log, 71, "error looking for the section ", "routing_model", " in ", path);
  for (int r = 1; r <= routingCount; ++r) routings[static_cast<std::size_t>(r)]->ReadRoutingState(f, path);
  ReadIrrigationWater(f, path);
}

void abflussmodellklasse::ReadIrrigationWater(std::FILE* f, const std::string& path) {
  for (FlowArray* water : {&maxirrig, &maxirrigFromReservoirs}) {
    const char* name = water == &maxirrig ? kRiverWaterText : kReservoirWaterText;
    for (std::size_t c = 0; c < water->size(); ++c) {
      // A file of a run without irrigation, or from before these lines existed, ends the
      // section here: the water starts at 0 as in a fresh run.
      const long mark = std::ftell(f);
      std::string line;
      int ch = 0;
      while ((ch = std::fgetc(f)) != EOF && (line.empty() || ch != '\n')) {
        if (ch == '\n') continue;  // blank lines between the blocks
        line += static_cast<char>(ch);
      }
      const std::string description = FormatText("(%s[%d][1..%d])", name, static_cast<int>(c), zoneCount);
      const std::size_t at = line.find(std::string("(") + name + "[");
      if (at == std::string::npos) {
        if (water == &maxirrig && c == 0) {
          std::fseek(f, mark, SEEK_SET);
          return;
        }
        Fatal(*log, 71, "error reading ", description, " in file ", path);
      }
      if (line.compare(at, std::string::npos, description) != 0) {
        Fatal(*log, 71, "error reading irrigation water in file ", path, ": ", line.substr(at), " where ", description,
              " belongs");
      }
      std::istringstream values(line.substr(0, at));
      std::vector<double>& row = (*water)[c];
      for (int i = 1; i <= zoneCount; ++i) {
        if (!(values >> row[static_cast<std::size_t>(i)])) {
          Fatal(*log, 71, "error reading ", description, " in file ", path, ": value ", i, " is missing");
        }
        const double v = row[static_cast<std::size_t>(i)];
        if (!std::isfinite(v) || v < 0)
          Fatal(*log, 71, "error reading ", description, " in file ", path, ", section ", kStorageHeader, ": value ", i,
                " (", v, ") is no amount of water");
      }
    }
  }
}

std::string abflussmodellklasse::StorageSectionText() const {
  std::string text = std::string(kStorageHeader) + "\n";
  for (int r = 1; r <= routingCount; ++r) routings[static_cast<std::size_t>(r)]->WriteRoutingState(text);
  // The river and reservoir water this step left for the next step's irrigation.
  if (surfaceWaterIrrigation) {
    for (const FlowArray* water : {&maxirrig, &maxirrigFromReservoirs}) {
      const char* name = water == &maxirrig ? kRiverWaterText : kReservoirWaterText;
      for (std::size_t c = 0; c < water->size(); ++c) {
        for (int i = 1; i <= zoneCount; ++i) text += FormatText("%.17g ", (*water)[c][static_cast<std::size_t>(i)]);
        text += FormatText("(%s[%d][1..%d])\n", name, static_cast<int>(c), zoneCount);
      }
    }
  }
  text += "\n";
  return text;
}

void abflussmodellklasse::WriteStorageSection() {
  storageSectionWritten = false;
  if (mpiRank != 0 || moduleFlag == 0) return;
  std::string path = hasStorageFileName ? storageFileName : std::string(kDefaultStorageFile);
  AddDefaultDirectory(outputDirectory, path);
  const std::string text = StorageSectionText();
  AtomicOutputFile file;
  const bool written = file.Open(path, false) && std::fputs(text.c_str(), file.Stream()) >= 0 && file.Commit();
  // The state of the run would be lost: a later warm start could not continue it.
  if (!written)
    Fatal(*log, 64, "error opening storage content file ", path, " for writing", SystemReason(file.Error()));
  storageSectionWritten = true;
}

}  // namespace kalmo

// The "[routing_model]" section of the storage file: the state of every routing description in
// routing order. The routing writes its section first and creates the file; the soil model
// and the other sub-models append theirs.
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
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
}

std::string abflussmodellklasse::StorageSectionText() const {
  std::string text = std::string(kStorageHeader) + "\n";
  for (int r = 1; r <= routingCount; ++r) routings[static_cast<std::size_t>(r)]->WriteRoutingState(text);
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
  if (!written) Fatal(*log, 64, "error opening storage content file ", path, " for writing");
  storageSectionWritten = true;
}

}  // namespace kalmo

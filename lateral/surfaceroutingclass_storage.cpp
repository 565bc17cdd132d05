// The surface-routing section of the storage file: the flow-travel-time zones and the two
// linear storages per runoff component and sub-basin, written at the end of a run with every
// digit a double needs and read back by the next run, which must have the same sub-basins,
// tracers and zone counts. Also the end of the module's run.

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>

#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
#include "framework/storage_section_reader.h"
#include "lateral/surfaceroutingclass.h"
#include "soil/unsatzon_model.h"  // AppendFlowTimeZoneState, ReadFlowTimeZoneState

namespace kalmo {

namespace {

constexpr const char* kSectionName = "SurfaceRoutingModel";

}  // namespace

void surfaceroutingclass::ReadStorageSection(const std::string* name, int mode) {
  if (!name) return;
  storageFileName = name->substr(0, 2399);
  if (mode == 4 || (mode & ~2) == 0 || moduleFlag == 0) return;
  std::string path = storageFileName;
  AddDefaultDirectory(inputDirectory, path);
  const char* lost =
      ". This means that the actual model run will not initialize the flow travel time zones for direct runoff and "
      "interflow, as in older versions.";
  std::ifstream file(path);
  if (!file) {
    *log << "WARNING: error opening storage content file " << path << lost << "[end-entry]";
    return;
  }
  StorageSectionReader in(*log, file, path, kSectionName);
  if (!in.FindSection()) {
    *log << "WARNING: error looking for the section [" << kSectionName << "] in " << path << lost << "[end-entry]";
    return;
  }
  ReadStorageSection(in);
}

void surfaceroutingclass::ReadStorageSection(StorageSectionReader& in) {
  // One item per line, the numbers at its start; a short section, a count that is not this
  // run's and a stored value that is not finite or negative where it counts water stop the run.
  const int n = zoneCount;
  in.NextLine("number of subbasins");
  in.Whole("number of subbasins", n);
  in.NextLine("number of tracers");
  in.Whole("number of tracers", tracerCount);
  ReadFlowTimeZoneState(in, tracerCount, zoneFZT_QD, zoneFZT_QI, residueQD, residueQI, maxzeit, QDd, QIi, n);
}

std::string surfaceroutingclass::StorageSectionText() const {
  std::string text;
  char b[512];
  auto put = [&](const char* format, auto... values) {
    std::snprintf(b, sizeof b, format, values...);
    text += b;
  };
  const int n = zoneCount;
  put("[%s]\n", kSectionName);
  put("%d (number of subasins)\n", n);
  put("%d (number of tracers)\n", tracerCount);
  AppendFlowTimeZoneState(text, zoneFZT_QD, zoneFZT_QI, residueQD, residueQI, maxzeit, QDd, QIi, n);
  put("\n");
  return text;
}

void surfaceroutingclass::WriteStorageSection(bool append) {
  if (storageFileName.empty()) return;
  std::string path = storageFileName;
  AddDefaultDirectory(outputDirectory, path);
  const std::string text = StorageSectionText();
  bool written = false;
  int error = 0;
  if (append) {
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (!f) error = errno;
    if (f) {
      const bool put = std::fputs(text.c_str(), f) >= 0;
      if (!put) error = errno;
      written = std::fclose(f) == 0 && put;
      if (!written && error == 0) error = errno;
    }
  } else {
    AtomicOutputFile file;
    written = file.Open(path, false) && std::fputs(text.c_str(), file.Stream()) >= 0 && file.Commit();
    if (!written) error = file.Error();
  }
  if (!written) {
    Fatal(*log, 64, "error opening storage content file ", path, " for writing (", moduleName, ")",
          SystemReason(error));
  }
}

void surfaceroutingclass::WriteStateSection(bool fileAlreadyBegun) {
  if (moduleFlag > 0 && initialized && !zoneFZT_QD.empty()) WriteStorageSection(fileAlreadyBegun);
}

void surfaceroutingclass::FinishRun(bool append) {
  int failure = 0;
  if (moduleFlag > 0) {
    // A section that cannot be written still ends the run, after the module is released.
    if (initialized && !zoneFZT_QD.empty()) {
      try {
        WriteStorageSection(append);
      } catch (int code) {
        failure = code;
      }
    }
    FreeTracers();
    for (SurfaceFlowZones* a : {&zoneFZT_QD, &zoneFZT_QI}) SurfaceFlowZones().swap(*a);
    for (auto* residues : {&residueQD, &residueQI}) std::vector<std::vector<std::vector<double>>>().swap(*residues);
    std::vector<double>().swap(maxzeit);
    std::string().swap(storageFileName);
  }
  DeleteModule();
  if (failure != 0) throw failure;
}

}  // namespace kalmo

// The surface-routing section of the storage file: the flow-travel-time zones and the two
// linear storages per runoff component and sub-basin, written at the end of a run with every
// digit a double needs and read back by the next run, which must have the same sub-basins,
// tracers and zone counts. Also the end of the module's run.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
#include "lateral/surfaceroutingclass.h"
#include "soil/unsatzon_model.h"  // AppendFlowTimeZoneState

namespace kalmo {

namespace {

constexpr const char* kSectionName = "SurfaceRoutingModel";

// The numbers at the start of `line`, up to `wanted` of them (the label after them is free text).
int LeadingNumbers(const std::string& line, double* values, int wanted) {
  const char* p = line.c_str();
  int count = 0;
  while (count < wanted) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p) break;
    values[count++] = v;
    p = end;
  }
  return count;
}

}  // namespace

void surfaceroutingclass::ReportStorageMismatch(const std::string& label, double control, double stored) {
  Fatal(*log, 71, "error in storage file content reading ", label, ":\nvalue in actual control is:   ", control,
        "\nbut value in storage file is: ", stored, "\nKalmo throws...");
}

void surfaceroutingclass::CheckStorageValue(std::istream& in, double control, const std::string& label) {
  double v = 0.0;
  if (!(in >> v)) ReportStorageMismatch(label, control, std::numeric_limits<double>::quiet_NaN());
  const bool mismatch = v != 0.0 ? std::fabs((v - control) / v) > 1e-5 : control != 0.0;
  if (mismatch) ReportStorageMismatch(label, control, v);
}

void surfaceroutingclass::ReadStorageSection(const std::string* name, int mode) {
  if (!name) return;
  storageFileName = name->substr(0, 2399);
  if (mode == 4 || (mode & ~2) == 0 || moduleFlag == 0) return;
  std::string path = storageFileName;
  AddDefaultDirectory(inputDirectory, path);
  const char* lost =
      ". This means that the actual model run will not initialize the flow travel time zones for direct runoff and "
      "interflow, as in older versions.";
  std::ifstream in(path);
  if (!in) {
    *log << "WARNING: error opening storage content file " << path << lost << "[end-entry]";
    return;
  }
  const std::string header = std::string("[") + kSectionName + "]";
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    if (words >> first && first == header) {
      found = true;
      break;
    }
  }
  if (!found) {
    *log << "WARNING: error looking for the section [" << kSectionName << "] in " << path << lost << "[end-entry]";
    return;
  }
  ReadStorageSection(in);
}

void surfaceroutingclass::ReadStorageSection(std::istream& in) {
  std::string line;
  double numbers[5];
  // One item per line: the numbers at its start; a missing line or number is a short section.
  auto item = [&](int wanted, const std::string& label, double control) {
    const int got = std::getline(in, line) ? LeadingNumbers(line, numbers, wanted) : -1;
    if (got < wanted) ReportStorageMismatch(label, control, got);
    return got;
  };
  auto whole = [&](const std::string& label, int control, int position = 0) {
    const double v = numbers[position];
    if (v != control) ReportStorageMismatch(label, control, v);
  };
  const int n = zoneCount;
  item(1, "number of subbasins", n);
  whole("number of subbasins", n);
  item(1, "number of tracers", tracerCount);
  whole("number of tracers", tracerCount);
  for (int k = 0; k <= tracerCount; ++k) {
    const auto sk = static_cast<std::size_t>(k);
    item(1, "actual tracers(0=runoff)", k);
    whole("actual tracers(0=runoff)", k);
    for (int s = 1; s <= n; ++s) {
      const auto ss = static_cast<std::size_t>(s);
      const int m = static_cast<int>(maxzeit[ss]);
      item(2, "actual zone", s);
      whole("actual zone", s);
      whole("maxzeit of actual subbasin", m, 1);
      for (int z = 1; z <= m; ++z) {
        for (int set = 0; set < 2; ++set) {
          const bool qd = set == 0;
          item(5, qd ? "number of fields for zonal statistics QD" : "number of fields for zonal statistics QI", 5);
          ZoneRecord& rec = (qd ? zoneFZT_QD : zoneFZT_QI)[sk][ss][static_cast<std::size_t>(z)];
          // The rounding residues of the sums follow the label (none in older files).
          double* res = &(qd ? residueQD : residueQI)[sk][ss][3 * static_cast<std::size_t>(z)];
          const std::size_t close = line.find(')');
          double tail[3] = {0.0, 0.0, 0.0};
          if (close == std::string::npos || LeadingNumbers(line.substr(close + 1), tail, 3) != 3)
            tail[0] = tail[1] = tail[2] = 0.0;
          for (int j = 0; j < 3; ++j) res[j] = tail[j];
          rec.n = numbers[0];
          rec.sx = numbers[1];
          rec.zonenwert = numbers[2];
          rec.rel = numbers[3];
          rec.RelCellSum = numbers[4];
        }
      }
      item(1, "storage outflow QDd", QDd[sk][ss]);
      QDd[sk][ss] = numbers[0];
      item(1, "storage outflow QIi", QIi[sk][ss]);
      QIi[sk][ss] = numbers[0];
    }
  }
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
  if (append) {
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (f) {
      const bool put = std::fputs(text.c_str(), f) >= 0;
      written = std::fclose(f) == 0 && put;
    }
  } else {
    AtomicOutputFile file;
    written = file.Open(path, false) && std::fputs(text.c_str(), file.Stream()) >= 0 && file.Commit();
  }
  if (!written) Fatal(*log, 64, "error opening storage content file ", path, " for writing (", moduleName, ")");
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

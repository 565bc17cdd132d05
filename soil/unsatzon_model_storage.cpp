// The soil model's section of the storage file: the contents of the flow-travel-time zones and
// the two linear storages per sub-basin, written at the end of a run and read back by a warm
// start, with the values that must agree with the current control file compared on the way.

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
#include "soil/unsatzon_model.h"

namespace kalmo {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// The rest of the current line (its label).
void SkipLine(std::FILE* f) {
  char buffer[2400];
  if (!std::fgets(buffer, sizeof buffer, f)) return;
}

}  // namespace

void AppendFlowTimeZoneState(std::string& text, const FlowZoneArray& directRunoff, const FlowZoneArray& interflow,
                             const FlowZoneResidues& residueQD, const FlowZoneResidues& residueQI,
                             const std::vector<double>& maxzeit, const RunoffArray& QDd, const RunoffArray& QIi,
                             int n) {
  char b[512];
  auto put = [&](const char* format, auto... values) {
    std::snprintf(b, sizeof b, format, values...);
    text += b;
  };
  for (std::size_t c = 0; c < directRunoff.size(); ++c) {
    put("%d (0=runoff, 1...9 = tracers)\n", static_cast<int>(c));
    for (int j = 1; j <= n; ++j) {
      const auto sj = static_cast<std::size_t>(j);
      const int m = static_cast<int>(maxzeit[sj]);
      put("%d %d (zone %d and maxzeit)\n", j, m, j);
      for (int z = 1; z <= m; ++z) {
        for (int k = 0; k < 2; ++k) {
          const ZoneRecord& r = (k == 0 ? directRunoff : interflow)[c][sj][static_cast<std::size_t>(z)];
          const double* res = &(k == 0 ? residueQD : residueQI)[c][sj][3 * static_cast<std::size_t>(z)];
          put("%.17g %.17g %.17g %.17g %.17g ", r.n, r.sx, r.zonenwert, r.rel, r.RelCellSum);
          put("%s", k == 0 ? "(zoneFZT_QD.n/.sx/.zonenwert/.rel/.RelCellSum)"
                           : "(zoneFZT_QI.n/.sx/.zonenwert/.rel/.RelCellSum)");
          put(" %.17g %.17g %.17g\n", res[0], res[1], res[2]);
        }
      }
      put("%.17g (QDd[%d][%d])\n", QDd[c][sj], static_cast<int>(c), j);
      put("%.17g (QIi[%d][%d])\n", QIi[c][sj], static_cast<int>(c), j);
    }
  }
}

std::string unsatzonmodellklasse::StorageFilePath(bool writing) const {
  std::string path = storageFileName;  // the configured name with "_<rank>"
  AddDefaultDirectory(writing ? outputDirectory : inputDirectory, path);
  return path;
}

void unsatzonmodellklasse::WriteStorageSection(bool append) {
  const std::string path = StorageFilePath(true);
  // The sections of other models come before (append) or after this one in the same file:
  // appending writes in place, a new file goes through a temporary name.
  std::string text;
  char b[512];
  auto put = [&](const char* format, auto... values) {
    std::snprintf(b, sizeof b, format, values...);
    text += b;
  };
  const int n = zoneCount;
  put("[unsatzon_model]\n");
  put("%d (number of subasins)\n", n);
  for (int i = 1; i <= n; ++i) put("%.0f\t", static_cast<double>(subbasins.code[static_cast<std::size_t>(i)]));
  put("(code)\n");
  // Parameters with 17 significant digits, so that the reader's comparison sees the exact value.
  auto line = [&](const std::vector<double>& v, const char* label) {
    for (int i = 1; i <= n; ++i) put("%.17g ", v[static_cast<std::size_t>(i)]);
    put("%s\n", label);
  };
  line(subbasins.kelsqd, "(kelsqd in min)");
  line(subbasins.kelsqi, "(kelsqi in min)");
  line(subbasins.channelDensity, "(drainage density)");
  line(subbasins.kelsqlatReciprocal,
       "(inverse recession constant for baseflow [needed when using no groundwater model])");
  line(subbasins.baseflowReduction, "(max. baseflow [needed when using no groundwater model])");
  line(subbasins.snowRunoffFraction, "(surface runoff fraction of snowmelt)");
  put("%d (number of tracers)\n", tracerCount);
  AppendFlowTimeZoneState(text, zoneFZT_QD, zoneFZT_QI, residueQD, residueQI, maxzeit, QDd, QIi, n);
  put("\n");

  bool written = false;
  if (append) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "a"));
    written = f && std::fputs(text.c_str(), f.get()) >= 0 && std::fclose(f.release()) == 0;
  } else {
    AtomicOutputFile file;
    written = file.Open(path, false) && std::fputs(text.c_str(), file.Stream()) >= 0 && file.Commit();
  }
  if (!written) Fatal(*log, 64, "error opening storage content file ", path, " for writing");
}

void unsatzonmodellklasse::ReportStorageMismatch(const std::string& label, double current, double stored) {
  *log << "FATAL: error in storage file content reading " << label << ":\nvalue in actual control is:   " << current
       << "\nbut value in storage file is: " << stored << "\nKalmo throws..."
       << "[end-entry]";
  throw 71;
}

void unsatzonmodellklasse::CheckStorageValue(std::FILE* file, double value, const std::string& label) {
  double stored = 0;
  if (std::fscanf(file, "%lf", &stored) != 1) ReportStorageMismatch(label, value, NAN);
  const bool mismatch = stored != 0 ? std::fabs((stored - value) / stored) > 1e-5 : value != 0;
  if (mismatch) ReportStorageMismatch(label, value, stored);
}

void unsatzonmodellklasse::ReadStorageSection() {
  const std::string path = StorageFilePath(false);
  std::unique_ptr<std::FILE, FileCloser> holder(std::fopen(path.c_str(), "rt"));
  std::FILE* f = holder.get();
  if (!f) Fatal(*log, 64, "error opening storage content file ", path);
  // The exact section line: a path in an earlier section may contain the module name.
  char line[2400];
  bool found = false;
  while (std::fgets(line, sizeof line, f)) {
    std::size_t len = std::strlen(line);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r' || line[len - 1] == ' ')) line[--len] = 0;
    if (std::strcmp(line, "[unsatzon_model]") == 0) {
      found = true;
      break;
    }
  }
  if (!found) Fatal(*log, 71, "error locking for the section [unsatzon_model] in ", path);
  auto readInt = [&](const char* label, int current) {
    int v = 0;
    if (std::fscanf(f, "%d", &v) != 1) ReportStorageMismatch(label, current, NAN);
    if (v != current) ReportStorageMismatch(label, current, v);
  };
  const int n = zoneCount;
  readInt("number of subbasins", n);
  SkipLine(f);
  for (int i = 1; i <= n; ++i) readInt("subbasin code", subbasins.code[static_cast<std::size_t>(i)]);
  SkipLine(f);
  auto values = [&](const std::vector<double>& v, const char* label) {
    for (int i = 1; i <= n; ++i) CheckStorageValue(f, v[static_cast<std::size_t>(i)], label);
    SkipLine(f);
  };
  values(subbasins.kelsqd, "m");
  values(subbasins.kelsqi, "kelsqi");
  values(subbasins.channelDensity, "flussdichte");
  values(subbasins.kelsqlatReciprocal, "kelsqlat");
  values(subbasins.baseflowReduction, "Q0");
  values(subbasins.snowRunoffFraction, "SR_Anteil");
  readInt("number of tracers", tracerCount);
  SkipLine(f);
  for (int c = 0; c <= tracerCount; ++c) {
    const auto sc = static_cast<std::size_t>(c);
    readInt("actual tracers(0=runoff)", c);
    SkipLine(f);
    for (int j = 1; j <= n; ++j) {
      const auto sj = static_cast<std::size_t>(j);
      readInt("actual zone", j);
      readInt("maxzeit of actual subbasin", static_cast<int>(maxzeit[sj]));
      SkipLine(f);
      for (int z = 1; z <= static_cast<int>(maxzeit[sj]); ++z) {
        for (int k = 0; k < 2; ++k) {
          ZoneRecord& r = (k == 0 ? zoneFZT_QD : zoneFZT_QI)[sc][sj][static_cast<std::size_t>(z)];
          double* res = &(k == 0 ? residueQD : residueQI)[sc][sj][3 * static_cast<std::size_t>(z)];
          const int got = std::fscanf(f, "%lf %lf %lf %lf %lf", &r.n, &r.sx, &r.zonenwert, &r.rel, &r.RelCellSum);
          if (got != 5) {
            ReportStorageMismatch(
                k == 0 ? "number of fields for zonal statistics QD" : "number of fields for zonal statistics QI", 5,
                got < 0 ? 0 : got);
          }
          res[0] = res[1] = res[2] = 0;
          char rest[2400];
          if (std::fgets(rest, sizeof rest, f)) {
            const char* close = std::strchr(rest, ')');
            if (close && std::sscanf(close + 1, "%lf %lf %lf", &res[0], &res[1], &res[2]) != 3) {
              res[0] = res[1] = res[2] = 0;
            }
          }
        }
      }
      double qdd = 0, qii = 0;
      if (std::fscanf(f, "%lf", &qdd) != 1) ReportStorageMismatch("QDd", 0, NAN);
      SkipLine(f);
      if (std::fscanf(f, "%lf", &qii) != 1) ReportStorageMismatch("QIi", 0, NAN);
      SkipLine(f);
      QDd[sc][sj] = qdd;
      QIi[sc][sj] = qii;
    }
  }
}

}  // namespace kalmo

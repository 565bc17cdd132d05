// The soil model's section of the storage file: the contents of the flow-travel-time zones and
// the two linear storages per sub-basin, written at the end of a run and read back by a warm
// start, with the values that must agree with the current control file compared on the way.

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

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

void unsatzonmodellklasse::ReportStorageMismatch(const std::string& label, double current, double stored,
                                                 const std::string& where) {
  *log << "FATAL: error in storage file content reading " << label << ":\nvalue in actual control is:   " << current
       << "\nbut value in storage file is: " << stored << "\n(" << where << ")\nKalmo throws..."
       << "[end-entry]";
  throw 71;
}

void unsatzonmodellklasse::CheckStorageValue(double stored, double value, const std::string& label,
                                             const std::string& where) {
  const bool mismatch = stored != 0 ? !(std::fabs((stored - value) / stored) <= 1e-5) : value != 0;
  if (mismatch) ReportStorageMismatch(label, value, stored, where);
}

namespace {

// No store of a basin comes near this; beyond it the arithmetic of the step loses the values.
constexpr double kLargestStoredValue = 1e30;

// The lines of one process's storage file, read whole and counted, so that a complaint can name
// the line it is about.
class StorageLines {
 public:
  StorageLines(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}

  // The next line, without its line end; false at the end of the file.
  bool Next() {
    text_.clear();
    pos_ = 0;
    char buffer[2400];
    bool any = false;
    while (std::fgets(buffer, sizeof buffer, file_)) {
      any = true;
      text_ += buffer;
      if (!text_.empty() && text_.back() == '\n') break;
    }
    if (!any) return false;
    ++line_;
    while (!text_.empty() && (text_.back() == '\n' || text_.back() == '\r')) text_.pop_back();
    return true;
  }
  const std::string& Text() const { return text_; }

  // The next number of the current line as strtod reads it; false when there is none.
  bool Number(double& value) {
    const char* begin = text_.c_str() + pos_;
    char* end = nullptr;
    const double v = std::strtod(begin, &end);
    if (end == begin) return false;
    pos_ += static_cast<std::size_t>(end - begin);
    value = v;
    return true;
  }

  int Line() const { return line_; }
  std::string Where() const {
    return "storage file " + path_ + ", section [unsatzon_model], line " + std::to_string(line_);
  }

 private:
  std::FILE* file_;
  std::string path_;
  std::string text_;
  std::size_t pos_ = 0;
  int line_ = 0;
};

}  // namespace

void unsatzonmodellklasse::ReadStorageSection() {
  const std::string path = StorageFilePath(false);
  std::unique_ptr<std::FILE, FileCloser> holder(std::fopen(path.c_str(), "rt"));
  std::FILE* f = holder.get();
  if (!f) Fatal(*log, 64, "error opening storage content file ", path);
  StorageLines in(f, path);
  // The exact section line: a path in an earlier section may contain the module name.
  bool found = false;
  while (in.Next()) {
    std::string line = in.Text();
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line == "[unsatzon_model]") {
      found = true;
      break;
    }
  }
  if (!found) Fatal(*log, 71, "error looking for the section [unsatzon_model] in ", path);

  // Each item of the section stands on its own line, its label after the values.
  auto nextLine = [&](const char* label) {
    if (!in.Next()) {
      Fatal(*log, 71, "error in storage file content reading ", label,
            ": the section [unsatzon_model] of storage file ", path, " ends after line ", in.Line());
    }
  };
  auto number = [&](const char* label) {
    double v = 0;
    if (!in.Number(v)) {
      Fatal(*log, 71, "error in storage file content reading ", label, ": no number where one is expected\n(",
            in.Where(), ": \"", in.Text(), "\")");
    }
    return v;
  };
  auto readInt = [&](const char* label, int current) {
    const double v = number(label);
    if (v != current) ReportStorageMismatch(label, current, v, in.Where());
  };
  // State values: finite, bounded, and not negative where they count water or area.
  auto state = [&](const char* label, bool notNegative) {
    const double v = number(label);
    if (!std::isfinite(v) || std::fabs(v) > kLargestStoredValue || (notNegative && v < 0)) {
      Fatal(*log, 71, "the value of ", label, " (", v, ") in ", in.Where(),
            notNegative ? " must be finite and not negative" : " must be finite", " (at most ", kLargestStoredValue,
            " in magnitude)");
    }
    return v;
  };

  const int n = zoneCount;
  nextLine("number of subbasins");
  readInt("number of subbasins", n);
  nextLine("subbasin code");
  for (int i = 1; i <= n; ++i) readInt("subbasin code", subbasins.code[static_cast<std::size_t>(i)]);
  auto values = [&](const std::vector<double>& v, const char* label) {
    nextLine(label);
    for (int i = 1; i <= n; ++i) {
      CheckStorageValue(number(label), v[static_cast<std::size_t>(i)], label, in.Where());
    }
  };
  values(subbasins.kelsqd, "m");
  values(subbasins.kelsqi, "kelsqi");
  values(subbasins.channelDensity, "flussdichte");
  values(subbasins.kelsqlatReciprocal, "kelsqlat");
  values(subbasins.baseflowReduction, "Q0");
  values(subbasins.snowRunoffFraction, "SR_Anteil");
  nextLine("number of tracers");
  readInt("number of tracers", tracerCount);
  for (int c = 0; c <= tracerCount; ++c) {
    const auto sc = static_cast<std::size_t>(c);
    nextLine("actual tracers(0=runoff)");
    readInt("actual tracers(0=runoff)", c);
    for (int j = 1; j <= n; ++j) {
      const auto sj = static_cast<std::size_t>(j);
      nextLine("actual zone");
      readInt("actual zone", j);
      readInt("maxzeit of actual subbasin", static_cast<int>(maxzeit[sj]));
      for (int z = 1; z <= static_cast<int>(maxzeit[sj]); ++z) {
        for (int k = 0; k < 2; ++k) {
          const char* label =
              k == 0 ? "number of fields for zonal statistics QD" : "number of fields for zonal statistics QI";
          ZoneRecord& r = (k == 0 ? zoneFZT_QD : zoneFZT_QI)[sc][sj][static_cast<std::size_t>(z)];
          double* res = &(k == 0 ? residueQD : residueQI)[sc][sj][3 * static_cast<std::size_t>(z)];
          nextLine(label);
          int got = 0;
          double fields[5] = {};
          while (got < 5 && in.Number(fields[got])) ++got;
          if (got != 5) ReportStorageMismatch(label, 5, got, in.Where());
          const char* names[5] = {"n", "sx", "zonenwert", "rel", "RelCellSum"};
          for (int i = 0; i < 5; ++i) {
            const double v = fields[i];
            const bool notNegative = i == 0 || i >= 3;  // the count and the area fractions
            if (!std::isfinite(v) || std::fabs(v) > kLargestStoredValue || (notNegative && v < 0)) {
              Fatal(*log, 71, "the value of ", k == 0 ? "zoneFZT_QD." : "zoneFZT_QI.", names[i], " (", v, ") in ",
                    in.Where(), notNegative ? " must be finite and not negative" : " must be finite", " (at most ",
                    kLargestStoredValue, " in magnitude)");
            }
          }
          r.n = fields[0];
          r.sx = fields[1];
          r.zonenwert = fields[2];
          r.rel = fields[3];
          r.RelCellSum = fields[4];
          // The residues follow the label; a line without them (older files) starts them at 0.
          res[0] = res[1] = res[2] = 0;
          const std::size_t close = in.Text().find(')');
          if (close != std::string::npos) {
            double rest[3] = {};
            if (std::sscanf(in.Text().c_str() + close + 1, "%lf %lf %lf", &rest[0], &rest[1], &rest[2]) == 3) {
              for (int i = 0; i < 3; ++i) {
                if (!std::isfinite(rest[i]) || std::fabs(rest[i]) > kLargestStoredValue) {
                  Fatal(*log, 71, "the residue ", i + 1, " of ", k == 0 ? "zoneFZT_QD" : "zoneFZT_QI", " (", rest[i],
                        ") in ", in.Where(), " must be finite (at most ", kLargestStoredValue, " in magnitude)");
                }
                res[i] = rest[i];
              }
            }
          }
        }
      }
      nextLine("QDd");
      const double qdd = state("QDd", true);
      nextLine("QIi");
      const double qii = state("QIi", true);
      QDd[sc][sj] = qdd;
      QIi[sc][sj] = qii;
    }
  }
}

}  // namespace kalmo

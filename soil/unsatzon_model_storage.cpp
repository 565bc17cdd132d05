// The soil model's section of the storage file: the contents of the flow-travel-time zones and
// the two linear storages per sub-basin, written at the end of a run and read back by a warm
// start, with the values that must agree with the current control file compared on the way.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
#include "framework/storage_section_reader.h"
#include "soil/unsatzon_model.h"

namespace kalmo {

namespace {

// Lets the unique_ptr in the append branch close the stream when the write fails before the
// explicit fclose.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

}  // namespace

// Writes one block per entry of the outer array, entry 0 being the runoff itself.
// ReadFlowTimeZoneState reads by line order, so loops and lines here must change together with it.
// With one sub-basin and maxzeit 2 a block has 8 lines: the tracer line, the zone line, two lines
// for each of the two zones, then QDd and QIi.
void AppendFlowTimeZoneState(std::string& text, const FlowZoneArray& directRunoff, const FlowZoneArray& interflow,
                             const FlowZoneResidues& residueQD, const FlowZoneResidues& residueQI,
                             const std::vector<double>& maxzeit, const RunoffArray& QDd, const RunoffArray& QIi,
                             int n) {
  // snprintf cuts a piece longer than 511 characters. A %.17g number takes at most 24, so the five
  // numbers of a record fit easily.
  char b[512];
  auto put = [&](const char* format, auto... values) {
    std::snprintf(b, sizeof b, format, values...);
    text += b;
  };
  for (std::size_t c = 0; c < directRunoff.size(); ++c) {
    put("%d (0=runoff, 1...9 = tracers)\n", static_cast<int>(c));
    for (int j = 1; j <= n; ++j) {
      const auto sj = static_cast<std::size_t>(j);
      // maxzeit is held as a double and cut to a whole number. The reader makes the same cast, so
      // the zone count it compares is the one that bounded this loop.
      const int m = static_cast<int>(maxzeit[sj]);
      put("%d %d (zone %d and maxzeit)\n", j, m, j);
      for (int z = 1; z <= m; ++z) {
        for (int k = 0; k < 2; ++k) {
          const ZoneRecord& r = (k == 0 ? directRunoff : interflow)[c][sj][static_cast<std::size_t>(z)];
          // The residues lie flat, three per zone, so zone 2 starts at element 6. They are the
          // rounding remainders of n, sx and RelCellSum, in that order, and without them a warm
          // start would not continue the compensated sums exactly.
          const double* res = &(k == 0 ? residueQD : residueQI)[c][sj][3 * static_cast<std::size_t>(z)];
          put("%.17g %.17g %.17g %.17g %.17g ", r.n, r.sx, r.zonenwert, r.rel, r.RelCellSum);
          // The reader splits the line at this label: the five numbers end at its opening bracket
          // and the residues begin after its closing one. The label must therefore hold no second
          // pair of brackets.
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

// A run reads its start state from the input directory and leaves its end state in the output
// directory, so the two paths can differ although the file name is the same.
std::string unsatzonmodellklasse::StorageFilePath(bool writing) const {
  std::string path = storageFileName;  // the configured name with "_<rank>"
  AddDefaultDirectory(writing ? outputDirectory : inputDirectory, path);
  return path;
}

// Builds the whole section in memory and hands it over in one write. The items must keep the order
// in which ReadStorageSection takes them.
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
  // The codes are printed without decimals because the reader compares them as whole numbers.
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
  // The number of blocks comes from the size of zoneFZT_QD, while the reader expects tracerCount +
  // 1 of them. The array must have exactly that size.
  AppendFlowTimeZoneState(text, zoneFZT_QD, zoneFZT_QI, residueQD, residueQI, maxzeit, QDd, QIi, n);
  put("\n");

  bool written = false;
  int error = 0;
  if (append) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "a"));
    // Buffered text may reach the disk only at fclose, so its result counts as part of the write.
    // release() gives up the handle first, otherwise the unique_ptr would close it a second time.
    written = f && std::fputs(text.c_str(), f.get()) >= 0 && std::fclose(f.release()) == 0;
    // errno is saved while the unique_ptr is still in scope, since closing the stream on leaving
    // the block could change it.
    if (!written) error = errno;
  } else {
    AtomicOutputFile file;
    // Commit is reached only after the open and the write have succeeded, so a half-written text
    // is not committed.
    written = file.Open(path, false) && std::fputs(text.c_str(), file.Stream()) >= 0 && file.Commit();
    if (!written) error = file.Error();
  }
  // The system's reason (a full disk) says what to mend.
  if (!written) Fatal(*log, 64, "error opening storage content file ", path, " for writing", SystemReason(error));
  storageSectionWritten = true;
}

void unsatzonmodellklasse::ReportStorageMismatch(const std::string& label, double current, double stored,
                                                 const std::string& where) {
  FatalStorageMismatch(*log, "", label, current, stored, where);
}

void unsatzonmodellklasse::CheckStorageValue(double stored, double value, const std::string& label,
                                             const std::string& where) {
  // The tolerance is relative to the stored value: with 200 stored, 200.001 passes (5e-6) and
  // 200.01 does not (5e-5). A stored 0 cannot be divided by and accepts only 0. The negated
  // comparison makes a NaN on either side a mismatch, which a plain "> 1e-5" would let through.
  const bool mismatch = stored != 0 ? !(std::fabs((stored - value) / stored) <= 1e-5) : value != 0;
  if (mismatch) ReportStorageMismatch(label, value, stored, where);
}

// Fills arrays that must already have their full size for the current set-up. Records are stored
// as they are read, so the earlier ones are already overwritten when a later line is refused.
void ReadFlowTimeZoneState(StorageSectionReader& in, int tracerCount, FlowZoneArray& directRunoff,
                           FlowZoneArray& interflow, FlowZoneResidues& residueQD, FlowZoneResidues& residueQI,
                           const std::vector<double>& maxzeit, RunoffArray& QDd, RunoffArray& QIi, int n) {
  for (int c = 0; c <= tracerCount; ++c) {
    const auto sc = static_cast<std::size_t>(c);
    in.NextLine("actual tracers(0=runoff)");
    in.Whole("actual tracers(0=runoff)", c);
    for (int j = 1; j <= n; ++j) {
      const auto sj = static_cast<std::size_t>(j);
      in.NextLine("actual zone");
      in.Whole("actual zone", j);
      // The zone count of the file must equal the current one, because the loop below and the
      // array sizes follow the current maxzeit.
      in.Whole("maxzeit of actual subbasin", static_cast<int>(maxzeit[sj]));
      for (int z = 1; z <= static_cast<int>(maxzeit[sj]); ++z) {
        for (int k = 0; k < 2; ++k) {
          const char* label =
              k == 0 ? "number of fields for zonal statistics QD" : "number of fields for zonal statistics QI";
          const std::string record = k == 0 ? "zoneFZT_QD" : "zoneFZT_QI";
          ZoneRecord& r = (k == 0 ? directRunoff : interflow)[sc][sj][static_cast<std::size_t>(z)];
          double* res = &(k == 0 ? residueQD : residueQI)[sc][sj][3 * static_cast<std::size_t>(z)];
          in.NextLine(label);
          int got = 0;
          double fields[5] = {};
          while (got < 5 && in.Number(fields[got])) ++got;
          if (got != 5) {
            // A word among the five is named with its line, not counted as a record of `got`
            // numbers; a line of fewer words is a record of another layout.
            std::istringstream words(in.Text().substr(0, in.Text().find('(')));
            int count = 0;
            for (std::string word; words >> word;) ++count;
            // "1 2 x 4 5" gives got = 2 but five words, so the reader names the bad word. "1 2 3"
            // gives three words and is reported as 3 fields instead of 5.
            if (count == 5) in.Value(std::string(label) + " (its five numbers n, sx, zonenwert, rel and RelCellSum)");
            in.Mismatch(label, 5, got);
          }
          const char* names[5] = {"n", "sx", "zonenwert", "rel", "RelCellSum"};
          for (int i = 0; i < 5; ++i) {
            const bool notNegative = i == 0 || i >= 3;  // the count and the area fractions
            // All five fields are checked before the first is copied into the record. sx and
            // zonenwert may be negative.
            in.CheckState(record + "." + names[i], fields[i], notNegative);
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
            // The residues count only as a complete set of three. They are scanned into a separate
            // array, so a line with one or two of them leaves res at 0 instead of partly filled.
            if (std::sscanf(in.Text().c_str() + close + 1, "%lf %lf %lf", &rest[0], &rest[1], &rest[2]) == 3) {
              for (int i = 0; i < 3; ++i) {
                // A rounding remainder can have either sign, so negative values are accepted here.
                in.CheckState("residue " + std::to_string(i + 1) + " of " + record, rest[i], false);
                res[i] = rest[i];
              }
            }
          }
        }
      }
      in.NextLine("QDd");
      const double qdd = in.State("QDd", true);
      in.NextLine("QIi");
      const double qii = in.State("QIi", true);
      QDd[sc][sj] = qdd;
      QIi[sc][sj] = qii;
    }
  }
}

// Needs the sub-basin parameters, maxzeit and the state arrays set up beforehand: the parameters
// are only compared with the file, while the zone state is overwritten from it.
void unsatzonmodellklasse::ReadStorageSection() {
  const std::string path = StorageFilePath(false);
  std::ifstream file(path);
  if (!file) Fatal(*log, 64, "error opening storage content file ", path);
  StorageSectionReader in(*log, file, path, "unsatzon_model");
  if (!in.FindSection()) Fatal(*log, 71, "error looking for the section [unsatzon_model] in ", path);

  // Each item of the section stands on its own line, its label after the values.
  const int n = zoneCount;
  in.NextLine("number of subbasins");
  in.Whole("number of subbasins", n);
  in.NextLine("subbasin code");
  // The codes are compared position by position, so the same sub-basins in another order do not
  // match. The values below belong to a sub-basin only through its position.
  for (int i = 1; i <= n; ++i) in.Whole("subbasin code", subbasins.code[static_cast<std::size_t>(i)]);
  auto values = [&](const std::vector<double>& v, const char* label) {
    in.NextLine(label);
    for (int i = 1; i <= n; ++i) {
      CheckStorageValue(in.Value(label), v[static_cast<std::size_t>(i)], label, in.Where());
    }
  };
  // Values are found by line order, not by label: the names here serve the messages and differ
  // from the written ones, as "flussdichte" does from "(drainage density)".
  values(subbasins.kelsqd, "m");
  values(subbasins.kelsqi, "kelsqi");
  values(subbasins.channelDensity, "flussdichte");
  values(subbasins.kelsqlatReciprocal, "kelsqlat");
  values(subbasins.baseflowReduction, "Q0");
  values(subbasins.snowRunoffFraction, "SR_Anteil");
  in.NextLine("number of tracers");
  // Compared before the zone state is read, because tracerCount sets how many blocks are expected
  // there.
  in.Whole("number of tracers", tracerCount);
  ReadFlowTimeZoneState(in, tracerCount, zoneFZT_QD, zoneFZT_QI, residueQD, residueQI, maxzeit, QDd, QIi, n);
}

}  // namespace kalmo

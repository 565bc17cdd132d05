// The snow model's section of the storage (state) file: the per-sub-basin linear storages of
// the glacier part, written at the end of a run and read when a run starts from a stored state.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <ostream>

#include "framework/atomic_output_file.h"
#include "framework/diagnostics_log.h"
#include "framework/storage_section_reader.h"
#include "snow/schneemodellklasse.h"

namespace kalmo {

namespace {

constexpr const char* kHeader = "[snow_model]";
constexpr const char* kAlbedoStateFile = "albedo_state";

// Six decimals as the file has always had them, unless that would lose the value: then
// as many digits as it takes to read the same double back.
std::string FormatValue(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%lf", v);
  if (std::strtod(buffer, nullptr) == v) return buffer;
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

}  // namespace

void schneemodellklasse::WriteStorageSection(std::ostream& out) const {
  out << kHeader << "\n" << subbasinCount << " (number of subasins)\n";
  const char* labels[3] = {"(TG code and Qice_slr value)\n", "(TG code and Qfirn_slr value)\n",
                           "(TG code and Qsnow_slr value)\n"};
  const std::vector<double>* arrays[3] = {&Qice_slr, &Qfirn_slr, &Qsnow_slr};
  for (int i = 1; i <= subbasinCount; ++i) {
    for (int k = 0; k < 3; ++k) {
      const std::vector<double>& a = *arrays[k];
      const double v = static_cast<std::size_t>(i) < a.size() ? a[static_cast<std::size_t>(i)] : 0.0;
      out << i << "\t" << FormatValue(v) << labels[k];
    }
  }
  out << "\n";
}

void schneemodellklasse::WriteStorageSection(bool append) {
  if (storageFileName.empty()) return;
  std::string path = storageFileName;
  AddDefaultDirectory(outputDirectory, path);
  std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
  if (!out) Fatal(*log, 15, "error opening storage content file ", path, " for writing", SystemReason(errno));
  WriteStorageSection(out);
  errno = 0;
  out.close();
  if (out.fail()) Fatal(*log, 16, "cannot close ", path, SystemReason(errno));
  if (albedo) WriteGatheredGrid(RequireGrid("albedo"), albedo, kAlbedoStateFile);
}

// The albedo the last step left is what the next step's evapotranspiration sees before this
// model renews it; a warm start takes it instead of the land use's.
void schneemodellklasse::ReadAlbedoState() {
  if (!albedo) return;
  if (!InputFilePresent(kAlbedoStateFile)) {
    *log << "WARNING: " << kAlbedoStateFile << " not found: the albedo of the first step is that of the land use in "
         << moduleName << "[end-entry]";
    return;
  }
  ReadGrid(kAlbedoStateFile, albedo, 0, false, true, 0.0, false, false, false, false, kStateGrid);
  StateRange share{"albedo", 0.0, 1.0};
  share.holesAllowed = true;  // as the land use leaves them
  CheckStateGrid(albedo, kAlbedoStateFile, share);
}

void schneemodellklasse::ReadStorageSection(std::istream& file, const std::string& path) {
  StorageSectionReader in(*log, file, path, "snow_model", "(snow model) ");
  if (!in.FindSection()) {
    *log << "WARNING: in snow/glacier model: [snow_model] not found in storage content file " << path << "[end-entry]";
    *log << "WARNING: glacier model will be run with cold start initialization values"
         << "[end-entry]";
    return;
  }
  in.NextLine("number of subbasins");
  in.Whole("number of subbasins", subbasinCount);
  // Each line: the sub-basin index and the content of one storage, which holds water.
  const char* names[3] = {"Qice_slr", "Qfirn_slr", "Qsnow_slr"};
  std::vector<double>* arrays[3] = {&Qice_slr, &Qfirn_slr, &Qsnow_slr};
  for (int i = 1; i <= subbasinCount; ++i) {
    for (int k = 0; k < 3; ++k) {
      in.NextLine(names[k]);
      in.Whole("subbasin code", i);
      (*arrays[k])[static_cast<std::size_t>(i)] = in.State(names[k], true);
    }
  }
}

void schneemodellklasse::FillTemperatureHoles() {
  temperatureHolesPending = false;
  // With layered snow and heat transfer the snow layers carry the pack's temperature and the
  // cell step leaves "snowtemp" as it is.
  GridMatrix pack = gPack.owned && !(heatTransfer && layeredSnow) ? gPack.grid : nullptr;
  GridMatrix surface = gSurf.owned ? gSurf.grid : nullptr;
  if (!pack && !surface) return;
#pragma omp parallel for schedule(runtime)
  for (int r = firstRow; r <= lastRow; ++r) {
    for (int c = 1; c <= ncols; ++c) {
      if (zoneGrid[r][c] == nodata || (mpiRegions && mpiRegions[r][c] != mpiRank)) continue;
      if (!(gSolid.grid[r][c] + gLiquid.grid[r][c] > 0.0)) continue;
      if (pack && pack[r][c] == nodata) pack[r][c] = snow::kKelvinAtZero;
      if (surface && surface[r][c] == nodata) surface[r][c] = snow::kKelvinAtZero;
    }
  }
}

void schneemodellklasse::ReadStorageSection(const std::string* name, int mode) {
  if (moduleFlag == 0 || !name || mode == 2 || mode == 4) return;
  storageFileName = *name;
  if (mode == 1) ReadAlbedoState();
  if (mode == 0 || Qice_slr.empty() || Qfirn_slr.empty() || Qsnow_slr.empty()) return;
  std::string path = *name;
  AddDefaultDirectory(inputDirectory, path);
  std::ifstream in(path);
  if (!in) {
    *log << "WARNING: in snow/glacier model: error opening storage content file " << path << "[end-entry]";
    *log << "WARNING: glacier model will be run with cold start initialization values"
         << "[end-entry]";
    return;
  }
  ReadStorageSection(in, path);
}

}  // namespace kalmo

#pragma once
// Reads one step of a netCDF variable as a whole grid. Files stay open between reads
// (a time series of input grids is read step by step from the same file) until CloseAll.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace netCDF {
class NcFile;
}

namespace kalmo {

class DiagnosticsLog;

// At most this many distinct files are held open at once.
inline constexpr std::size_t kNetcdfMaxOpenFiles = 200;

class NetcdfReaderCache {
 public:
  explicit NetcdfReaderCache(DiagnosticsLog* log);
  ~NetcdfReaderCache();
  NetcdfReaderCache(const NetcdfReaderCache&) = delete;
  NetcdfReaderCache& operator=(const NetcdfReaderCache&) = delete;

  // Closes every open file.
  void CloseAll();

  // `spec` is "filename<varname>timestep" (timestep counted from 0). Fills `values` with
  // ncols * nrows doubles in column order, each column north first (cell (c, r) at
  // c * nrows + r), and returns the sizes found in the file. Stored values are scaled by
  // "scale_factor" and "add_offset"; values equal to "missing_value" or "_FillValue", and NaN,
  // become `nodata`. A relative file name gets `inputDirectory` in front (nothing when null
  // or empty). Malformed spec: code 50; other failures: 26; a 201st open file: 1100.
  void ReadVariable(std::vector<double>& values, const std::string& spec, int& nrows, int& ncols,
                    double nodata = -9999.0, const std::string* inputDirectory = nullptr);

  netCDF::NcFile* currentFile = nullptr;
  std::map<std::string, std::unique_ptr<netCDF::NcFile>> openFiles;
  DiagnosticsLog* log = nullptr;

 private:
  netCDF::NcFile& OpenOrReuse(const std::string& fileName);
  void ReadStep(netCDF::NcFile& file, const std::string& fileName, const std::string& variableName, long long timeIndex,
                double nodata, std::vector<double>& values, int& nrows, int& ncols);
  template <typename... Fragments>
  [[noreturn]] void Fail(int code, const Fragments&... fragments) const;
};

}  // namespace kalmo

/*
 * Writes grids step by step into netCDF files, several variables to a file if wanted.
 * WriteVariable picks one of three ways: the first write to a file creates it with its axes, a
 * known pair of file and variable gets a further step, and a new variable is added to the existing
 * file. What was written is remembered in lists inside the object, not looked up on disk.
 * Georeference, latitude and longitude enter a file only at its creation, so they must be set
 * before its first write. No file stays open between calls.
 */
#include "framework/netcdf_writer_state.h"

#include <filesystem>
#include <netcdf>
#include <system_error>
#include <utility>

#include "framework/diagnostics_log.h"

namespace kalmo {

namespace {

using netCDF::NcDim;
using netCDF::NcFile;
using netCDF::NcVar;

constexpr int kDeflateLevel = 9;
constexpr int kWriteFailureCode = 26;

// Shuffle off, deflate on at its highest level. The library accepts this only before the variable
// receives data.
void Compress(const NcVar& var) { var.setCompression(false, true, kDeflateLevel); }

// Adds the grid variable over (t, x, y) with its compression and missing value.
NcVar DefineGridVariable(const NcFile& file, const std::string& name, bool isDouble, double missingValue,
                         const NcDim& t, const NcDim& x, const NcDim& y) {
  // The two type objects are of different classes; the casts to their common base give the
  // conditional a single type.
  const netCDF::NcType& type = isDouble ? static_cast<const netCDF::NcType&>(netCDF::ncDouble)
                                        : static_cast<const netCDF::NcType&>(netCDF::ncFloat);
  NcVar var = file.addVar(name, type, std::vector<NcDim>{t, x, y});
  Compress(var);
  // Stored as a double even for a float variable, so a reader has to narrow it before comparing.
  var.putAtt("missing_value", netCDF::ncDouble, missingValue);
  return var;
}

void PutStep(const NcVar& var, bool isDouble, const void* values, std::size_t step, int nrows, int ncols) {
  const std::vector<std::size_t> start{step, 0, 0};
  // The last dimension varies fastest in the array, so with y last the values lie column by
  // column, as the callers deliver them.
  const std::vector<std::size_t> count{1, static_cast<std::size_t>(ncols), static_cast<std::size_t>(nrows)};
  if (isDouble) {
    var.putVar(start, count, static_cast<const double*>(values));
  } else {
    var.putVar(start, count, static_cast<const float*>(values));
  }
}

void PutTime(const NcFile& file, std::size_t step) {
  // The time value is simply the step number counted from 0. Writing behind the end of t lengthens
  // it, as t is unlimited.
  const double value = static_cast<double>(step);
  file.getVar("t").putVar(std::vector<std::size_t>{step}, std::vector<std::size_t>{1}, &value);
}

// A file created earlier must still have the grid's size, or a step would land partly.
std::string SizeMismatch(const NcFile& file, int nrows, int ncols) {
  const NcDim x = file.getDim("x");
  const NcDim y = file.getDim("y");
  // Tested before the sizes are asked for, because a null dimension has none. The variable t is
  // needed too: PutTime writes to it.
  if (x.isNull() || y.isNull() || file.getDim("t").isNull() || file.getVar("t").isNull()) {
    return "the file lacks the dimensions x, y and t";
  }
  if (x.getSize() != static_cast<std::size_t>(ncols) || y.getSize() != static_cast<std::size_t>(nrows)) {
    return "grid of " + std::to_string(ncols) + " x " + std::to_string(nrows) + " cells does not fit the file's " +
           std::to_string(x.getSize()) + " x " + std::to_string(y.getSize());
  }
  return {};
}

}  // namespace

NetcdfWriterState::NetcdfWriterState(DiagnosticsLog* log) : log(log) {}

NetcdfWriterState::~NetcdfWriterState() = default;

// Takes effect for files created afterwards; the axes of an existing file are not rewritten.
void NetcdfWriterState::SetGeoreference(double xll, double yll, double size) {
  xllcorner = xll;
  yllcorner = yll;
  cellsize = size;
}

// The size is not checked here but in CreateFile, against the grid being written. The values then
// go into every file created from now on.
void NetcdfWriterState::SetLatitudeGrid(std::vector<double> values) {
  latitudeValues = std::move(values);
  hasLatitude = true;
}

void NetcdfWriterState::SetLongitudeGrid(std::vector<double> values) {
  longitudeValues = std::move(values);
  hasLongitude = true;
}

// Entry i of writtenFiles, writtenVariables and writtenSteps describes one pair, so the three
// lists must grow and shrink together. The result is that index, or -1 when the pair is new.
long NetcdfWriterState::FindPair(const std::string& fileName, const std::string& variableName) const {
  for (std::size_t i = 0; i < writtenFiles.size(); ++i) {
    if (writtenFiles[i] == fileName && writtenVariables[i] == variableName) return static_cast<long>(i);
  }
  return -1;
}

// Knows only the files this object created. A file left on disk by an earlier run is not among
// them and is replaced at the first write.
bool NetcdfWriterState::IsCreated(const std::string& fileName) const {
  for (const std::string& name : createdFiles) {
    if (name == fileName) return true;
  }
  return false;
}

void NetcdfWriterState::Fail(const std::string& fileName, const std::string& reason) const {
  if (log) Fatal(*log, kWriteFailureCode, "error creating ", fileName, " for writing in netCDF: ", reason);
  // Reached without a log, so that no caller carries on after a failed write.
  throw kWriteFailureCode;
}

void NetcdfWriterState::WriteVariable(bool isDouble, const double* doubleValues, const float* floatValues,
                                      const std::string& fileName, const std::string& variableName, double missingValue,
                                      int nrows, int ncols) {
  const void* values = isDouble ? static_cast<const void*>(doubleValues) : static_cast<const void*>(floatValues);
  if (!values) Fail(fileName, "no values given");
  if (nrows <= 0 || ncols <= 0) {
    Fail(fileName, "grid of " + std::to_string(ncols) + " x " + std::to_string(nrows) + " cells");
  }

  if (!IsCreated(fileName)) {
    CreateFile(isDouble, values, fileName, variableName, missingValue, nrows, ncols);
    // Recorded only after CreateFile came back: a failed creation leaves no trace in the lists,
    // and the next write tries to create the file again.
    createdFiles.push_back(fileName);
    writtenFiles.push_back(fileName);
    writtenVariables.push_back(variableName);
    writtenSteps.push_back(1);
    return;
  }
  const long pair = FindPair(fileName, variableName);
  if (pair >= 0) {
    // The step count of this variable, not the length of t: with several variables in one
    // file, t grows with the quickest of them and would leave gaps in the others.
    const std::size_t step = writtenSteps[static_cast<std::size_t>(pair)];
    AppendStep(isDouble, values, fileName, variableName, step, nrows, ncols);
    // Raised after the append, so a step that failed is not counted.
    writtenSteps[static_cast<std::size_t>(pair)] = step + 1;
    return;
  }
  // The file exists but lacks this variable. Its first grid goes to step 0, however long t already
  // is.
  AddVariable(isDouble, values, fileName, variableName, missingValue, nrows, ncols);
  writtenFiles.push_back(fileName);
  writtenVariables.push_back(variableName);
  writtenSteps.push_back(1);
}

void NetcdfWriterState::Forget(const std::string& fileName) {
  // Once forgotten, a file counts as not created, and the next write to it builds it anew instead
  // of appending.
  std::erase(createdFiles, fileName);
  // Runs from the back, so that an erase does not shift the entries still to be visited.
  for (std::size_t i = writtenFiles.size(); i-- > 0;) {
    if (writtenFiles[i] != fileName) continue;
    const auto at = static_cast<std::ptrdiff_t>(i);
    writtenFiles.erase(writtenFiles.begin() + at);
    writtenVariables.erase(writtenVariables.begin() + at);
    writtenSteps.erase(writtenSteps.begin() + at);
  }
}

void NetcdfWriterState::CreateFile(bool isDouble, const void* values, const std::string& fileName,
                                   const std::string& variableName, double missingValue, int nrows, int ncols) {
  // Converted before multiplying, as the product of two ints could overflow. Both size checks come
  // before any file is touched.
  const std::size_t cells = static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols);
  if (hasLatitude && latitudeValues.size() != cells) {
    Fail(fileName, "latitude grid holds " + std::to_string(latitudeValues.size()) + " values instead of " +
                       std::to_string(cells));
  }
  if (hasLongitude && longitudeValues.size() != cells) {
    Fail(fileName, "longitude grid holds " + std::to_string(longitudeValues.size()) + " values instead of " +
                       std::to_string(cells));
  }

  // Built under a temporary name, so that a failure never leaves a partial file (or a
  // destroyed older one) under the final name.
  const std::string partName = fileName + ".tmp";
  std::string failure;
  try {
    // A leftover temporary file is overwritten. The netCDF-4 format is needed for the compression.
    NcFile file(partName, NcFile::replace, NcFile::nc4);
    const NcDim x = file.addDim("x", static_cast<std::size_t>(ncols));
    const NcDim y = file.addDim("y", static_cast<std::size_t>(nrows));
    // Given no size, t becomes the unlimited dimension that later steps extend.
    const NcDim t = file.addDim("t");

    std::vector<double> axis(static_cast<std::size_t>(ncols));
    // With xllcorner 100 and cellsize 10 the axis reads 100, 110, 120: the western edges of the
    // cells, not their centres.
    for (int j = 0; j < ncols; ++j) axis[static_cast<std::size_t>(j)] = j * cellsize + xllcorner;
    NcVar xVar = file.addVar("x", netCDF::ncDouble, x);
    Compress(xVar);
    xVar.putAtt("units", "m East of reference point");
    xVar.putVar(axis.data());

    axis.assign(static_cast<std::size_t>(nrows), 0.0);
    // North first, like the rows of the grid: 3 rows with yllcorner 50 and cellsize 10 give 70,
    // 60, 50. NetcdfReaderCache sees this axis descend and leaves the rows unturned.
    for (int i = 0; i < nrows; ++i) axis[static_cast<std::size_t>(i)] = (nrows - 1 - i) * cellsize + yllcorner;
    NcVar yVar = file.addVar("y", netCDF::ncDouble, y);
    Compress(yVar);
    yVar.putAtt("units", "m North of reference point");
    yVar.putVar(axis.data());

    file.addVar("t", netCDF::ncDouble, t);
    PutTime(file, 0);

    if (hasLatitude) {
      // Over (x, y), so the values need the same column order as the grid itself.
      NcVar lat = file.addVar("lat", netCDF::ncDouble, std::vector<NcDim>{x, y});
      Compress(lat);
      lat.putAtt("units", "degrees north");
      lat.putVar(latitudeValues.data());
    }
    if (hasLongitude) {
      NcVar lon = file.addVar("lon", netCDF::ncDouble, std::vector<NcDim>{x, y});
      Compress(lon);
      lon.putAtt("units", "degrees east");
      lon.putVar(longitudeValues.data());
    }

    const NcVar var = DefineGridVariable(file, variableName, isDouble, missingValue, t, x, y);
    PutStep(var, isDouble, values, 0, nrows, ncols);
    // Closed by hand so that an error while flushing is still thrown inside the try, and so that
    // the file is complete before it is renamed.
    file.close();
  } catch (const netCDF::exceptions::NcException& e) {
    failure = e.what();
  }
  // Takes the outcome of the clean-up, so that a failed removal neither throws nor hides the real
  // reason.
  std::error_code ignored;
  if (!failure.empty()) {
    std::filesystem::remove(partName, ignored);
    Fail(fileName, failure);
  }
  std::error_code renameError;
  // Replaces an older file of that name only now that the new one is complete.
  std::filesystem::rename(partName, fileName, renameError);
  if (renameError) {
    std::filesystem::remove(partName, ignored);
    Fail(fileName, renameError.message());
  }
}

void NetcdfWriterState::AppendStep(bool isDouble, const void* values, const std::string& fileName,
                                   const std::string& variableName, std::size_t step, int nrows, int ncols) {
  std::string failure;
  try {
    NcFile file(fileName, NcFile::write);
    failure = SizeMismatch(file, nrows, ncols);
    if (failure.empty()) {
      const NcVar var = file.getVar(variableName);
      if (var.isNull()) {
        failure = "variable " + variableName + " is missing";
      } else {
        // When another variable has already reached this step, the same number is written to t
        // again.
        PutTime(file, step);
        PutStep(var, isDouble, values, step, nrows, ncols);
        file.close();
      }
    }
  } catch (const netCDF::exceptions::NcException& e) {
    failure = e.what();
  }
  if (!failure.empty()) Fail(fileName, failure);
}

void NetcdfWriterState::AddVariable(bool isDouble, const void* values, const std::string& fileName,
                                    const std::string& variableName, double missingValue, int nrows, int ncols) {
  std::string failure;
  try {
    NcFile file(fileName, NcFile::write);
    failure = SizeMismatch(file, nrows, ncols);
    if (failure.empty()) {
      // The dimensions are taken from the file, so the new variable shares t, x and y with those
      // already there. Step 0 of t was filled at creation and needs no PutTime.
      const NcVar var = DefineGridVariable(file, variableName, isDouble, missingValue, file.getDim("t"),
                                           file.getDim("x"), file.getDim("y"));
      PutStep(var, isDouble, values, 0, nrows, ncols);
      file.close();
    }
  } catch (const netCDF::exceptions::NcException& e) {
    failure = e.what();
  }
  if (!failure.empty()) Fail(fileName, failure);
}

}  // namespace kalmo

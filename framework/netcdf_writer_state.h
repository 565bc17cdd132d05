#pragma once
// Writes whole grids into netCDF-4 files. Each file has the dimensions x (columns),
// y (rows) and an unlimited t; every write of a known (file, variable) pair appends one
// step along t, so repeated writes to one output name grow one file.
//
// Values pass in column order: cell (column c, row r), both counted from 0 with row 0 the
// northernmost, sits at index c * nrows + r. With the layout (t, x, y) a step's slab is
// exactly that order.

#include <cstddef>
#include <string>
#include <vector>

namespace kalmo {

class DiagnosticsLog;

class NetcdfWriterState {
 public:
  explicit NetcdfWriterState(DiagnosticsLog* log);
  ~NetcdfWriterState();
  NetcdfWriterState(const NetcdfWriterState&) = delete;
  NetcdfWriterState& operator=(const NetcdfWriterState&) = delete;

  // Lower-left corner and cell size used for the coordinates of the next file created.
  void SetGeoreference(double xllcorner, double yllcorner, double cellsize);
  // Latitude / longitude of every cell in column order, written as "lat" / "lon" into files
  // created from now on. The values are copied: the caller may release its array at once.
  void SetLatitudeGrid(std::vector<double> values);
  void SetLongitudeGrid(std::vector<double> values);

  // Writes one step of `variableName` into `fileName`. `isDouble` chooses `doubleValues`
  // (stored as double) or `floatValues` (stored as float); the other pointer may be null.
  // The first write of a file in this object's life replaces any older file of that name;
  // the file appears under its name only once it is complete. Failures: code 26.
  void WriteVariable(bool isDouble, const double* doubleValues, const float* floatValues, const std::string& fileName,
                     const std::string& variableName, double missingValue, int nrows, int ncols);
  // Forgets what was written into `fileName`: its next write replaces the file as a first one.
  void Forget(const std::string& fileName);

  double xllcorner = 0.0;
  double yllcorner = 0.0;
  double cellsize = 1.0;
  DiagnosticsLog* log = nullptr;
  bool hasLatitude = false;
  bool hasLongitude = false;
  std::vector<double> latitudeValues;
  std::vector<double> longitudeValues;
  std::vector<std::string> createdFiles;
  // Parallel lists: the (file, variable) pairs written so far and the steps each holds.
  std::vector<std::string> writtenFiles;
  std::vector<std::string> writtenVariables;
  std::vector<std::size_t> writtenSteps;

 private:
  // Index of the pair in the written lists, or -1.
  long FindPair(const std::string& fileName, const std::string& variableName) const;
  bool IsCreated(const std::string& fileName) const;
  void CreateFile(bool isDouble, const void* values, const std::string& fileName, const std::string& variableName,
                  double missingValue, int nrows, int ncols);
  void AppendStep(bool isDouble, const void* values, const std::string& fileName, const std::string& variableName,
                  std::size_t step, int nrows, int ncols);
  void AddVariable(bool isDouble, const void* values, const std::string& fileName, const std::string& variableName,
                   double missingValue, int nrows, int ncols);
  [[noreturn]] void Fail(const std::string& fileName, const std::string& reason) const;
};

}  // namespace kalmo

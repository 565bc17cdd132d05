#pragma once
// One special-output file: the values of its entities' points, one row per time step,
// buffered in about 2 MiB and appended to the file by rank 0 when the buffer is full and
// on every flush of the run. Each process samples the points of its own cells; each step's
// row is combined on rank 0 at the end of the step, so that rank 0 can write the rows alone.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/special_output_entity.h"
#include "framework/grid_table.h"

namespace kalmo {

class DiagnosticsLog;
class SpecialOutputClass;

class SpecialOutputFile {
 public:
  static constexpr std::uint64_t kBufferBytes = 2097152;
  static constexpr std::uint64_t kRowsWithoutEntities = 52428;
  // The value written for a point that no process sampled.
  static constexpr double kNotSampled = -9999.0;
  // The header of a new file cannot be written (rank 0).
  static constexpr int kCreateErrorCode = 1009;
  // The file cannot be opened for appending, or the rows cannot be written (rank 0).
  static constexpr int kAppendOpenErrorCode = 65;
  static constexpr int kAppendWriteErrorCode = 18;

  SpecialOutputFile() = default;
  // Releases the buffers. Buffered rows are not written here: a destructor also runs when a
  // run ends by a fatal error; the owner flushes first.
  ~SpecialOutputFile();
  SpecialOutputFile(const SpecialOutputFile&) = delete;
  SpecialOutputFile& operator=(const SpecialOutputFile&) = delete;

  // Fills the file from one file block: its keys, its entities, the row buffer, and on rank
  // 0 the new file with its three header lines. Collective (a failure of the file on rank 0
  // is thrown on every process).
  void ReadFileBlock(SpecialOutputClass* owner, DiagnosticsLog* log, const std::string& blockText, GridTable* table,
                     int ncols, double xllcorner, double yllcorner, double cellsize, int nrows, int firstRow,
                     int lastRow, const std::string* outputDirectory, int substepCount);

  // The current values of the points: after a sub-step (summed entities only) or at the end
  // of the step (all others). The first call of a step opens the step's row; the end of the
  // step combines it on rank 0 (collective).
  void Collect(std::int64_t hour, std::int64_t day, std::int64_t month, std::int64_t year, bool afterSubstep,
               int substep);
  // Rank 0 appends the complete rows (not the row of a step under way) to the file; the file
  // grows by whole rows or, when writing fails, not at all. Not collective: the other
  // processes drop their copies of those rows.
  void Flush();
  // Another thread of rank 0, on the failure of another process while this one waits for it
  // in a collective operation: every live file's complete rows to the file. The rows' work
  // holds the same lock, so no row is written half combined.
  static void FlushLiveFiles() noexcept;

  // `directory` in front of `path` (no separator) unless `path` begins with "/" or "~".
  static std::string CompletePath(const std::string* directory, const std::string& path);
  // Rows per buffer for `n` values per row.
  static std::uint64_t Capacity(int valuesPerRow, bool hasEntities);

  int ValueCount() const { return n; }
  std::uint64_t BufferCapacity() const { return capacity; }
  std::uint64_t BufferedRows() const { return rowCount; }
  const std::string& Path() const { return path; }
  const std::string& HeaderText() const { return header; }
  int EntityCount() const { return static_cast<int>(entities.size()); }
  const SpecialOutputEntity& Entity(int i) const { return *entities[static_cast<std::size_t>(i)]; }
  // The three header lines as they open the file.
  std::string HeaderLines() const;

 private:
  struct RowDate {
    std::int64_t year = 0, month = 0, day = 0, hour = 0;
  };

  // Owner of each point's cell from "MPIRegions", made at the first collection.
  void FindPointOwners();
  // The value of one point on this process; false when this process cannot sample it.
  bool Sample(const SpecialOutputEntity& entity, int point, double& value) const;
  double* RowValues(std::uint64_t row) { return &values[row * static_cast<std::size_t>(n + 1)]; }
  unsigned char* RowSampled(std::uint64_t row) { return &sampled[row * static_cast<std::size_t>(n + 1)]; }
  // Rows 1..rows as text.
  std::string FormatRows(std::uint64_t rows);
  // The row of the step just completed, combined over the processes onto rank 0.
  void MergeRowOnRankZero();
  static std::recursive_mutex& RowsMutex();
  static std::set<SpecialOutputFile*>& LiveFiles();
  void AppendToFile(const std::string& text);

  DiagnosticsLog* log = nullptr;
  SpecialOutputClass* owner = nullptr;
  GridTable* gridTable = nullptr;
  int n = 0;
  std::uint64_t capacity = 0;
  std::uint64_t rowCount = 0;
  std::vector<RowDate> dates;          // records 0..capacity; record 0 carries no row
  std::vector<double> values;          // (capacity + 1) x (n + 1); element 0 of a row carries no value
  std::vector<unsigned char> sampled;  // alike: 1 where this process took the value
  std::string header;
  std::string path;
  std::vector<std::unique_ptr<SpecialOutputEntity>> entities;
  int substepCount = 1;
  bool newRowPending = true;
  bool ownersKnown = false;
  std::vector<std::vector<int>> pointOwners;  // per entity, per point: the owning rank or -1
  int rank = 0, processCount = 1;
  int firstRow = 0, lastRow = -1;  // the process's band
};

}  // namespace kalmo

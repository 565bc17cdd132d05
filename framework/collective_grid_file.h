#pragma once
// A binary grid or stack file that all processes read or write together through MPI-IO,
// each its own part. Every outcome is agreed on by all processes, so a failure met by one
// of them is reported by each and no process is left waiting in a later collective call.

#include <mpi.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace kalmo {

class CollectiveGridFile {
 public:
  // What went wrong first, the same on every process.
  enum Failure : int { kNone = 0, kEarlierFailure, kOpenFailed, kShortRead, kCloseFailed };
  struct ReadResult {
    Failure failure = kNone;
    int shortRow = 0;  // with kShortRead: the smallest row some process could not read whole
  };

  // Collective. Every process reads its rows first..last (none when last < first), each of
  // `rowValues` values of type T, lying back to back in the file from value index
  // `firstValue` on (row `first` there). Row r goes to rowStart(r), a pointer to room for
  // its values as doubles (floats are widened); a null pointer skips the row.
  // `earlierFailure` is a failure the calling process met just before (such as rank 0
  // failing to close its own handle of the file); it is agreed on with the rest. After a
  // failure the rows may be partly filled.
  template <typename T, typename RowStart>
  static ReadResult ReadRows(const std::string& name, bool earlierFailure, std::int64_t firstValue, int first, int last,
                             std::size_t rowValues, RowStart&& rowStart);

  CollectiveGridFile() = default;
  // A file still open here is left to the end of the run: closing is collective and the
  // other processes may not be unwinding as well.
  ~CollectiveGridFile() = default;
  CollectiveGridFile(const CollectiveGridFile&) = delete;
  CollectiveGridFile& operator=(const CollectiveGridFile&) = delete;

  // Collective: opens the file for writing, creating it. True on every process when it
  // opened everywhere.
  bool OpenForWriting(const std::string& name);

  // Writes `count` values of type T at value index `firstValue` (independent of the other
  // processes). False when the write failed or was short.
  template <typename T>
  bool WriteAt(std::int64_t firstValue, const T* values, std::size_t count);

  // Collective: sets the file's length in bytes. False on every process when it failed on any.
  bool SetSize(std::int64_t bytes);

  // Collective: closes the file. `localFailure` is agreed on together with the close.
  // True on every process when the close and every local failure went well everywhere.
  bool Close(bool localFailure = false);
  // After a failed Close: the system's reason of the first failure of any process (an errno
  // value, ENOSPC for a full disk), the same on every process; 0 when none is known.
  int SystemError() const { return systemError; }

  // Largest number of values moved by one call: pieces keep buffers small and counts
  // within an int.
  static constexpr std::size_t kPieceValues = std::size_t{1} << 21;

 private:
  template <typename T>
  static MPI_Datatype TypeOf() {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, float>);
    return std::is_same_v<T, double> ? MPI_DOUBLE : MPI_FLOAT;
  }
  // The first short row of this process's rows of an open file, or 0.
  template <typename T, typename RowStart>
  static int ReadOwnRows(MPI_File file, std::int64_t firstValue, int first, int last, std::size_t rowValues,
                         RowStart& rowStart);
  // Largest value of `value` over all processes.
  static int AgreeMax(int value);

  // The errno value of an MPI-IO error code (or of a short write).
  static int SystemErrorOf(int mpiCode);

  MPI_File file = MPI_FILE_NULL;
  int systemError = 0;
};

template <typename T, typename RowStart>
CollectiveGridFile::ReadResult CollectiveGridFile::ReadRows(const std::string& name, bool earlierFailure,
                                                            std::int64_t firstValue, int first, int last,
                                                            std::size_t rowValues, RowStart&& rowStart) {
  // Each process opens the file for itself and reads its own contiguous block: no process
  // waits for another until the outcome is agreed on.
  MPI_File file = MPI_FILE_NULL;
  const bool opened = MPI_File_open(MPI_COMM_SELF, name.c_str(), MPI_MODE_RDONLY, MPI_INFO_NULL, &file) == MPI_SUCCESS;
  int shortRow = 0;
  bool closeFailed = false;
  if (opened) {
    shortRow = ReadOwnRows<T>(file, firstValue, first, last, rowValues, rowStart);
    closeFailed = MPI_File_close(&file) != MPI_SUCCESS;
  }
  // The smallest short row wins: as the largest of the negated rows.
  const int local[4] = {earlierFailure ? 1 : 0, opened ? 0 : 1, shortRow > 0 ? -shortRow : INT_MIN,
                        closeFailed ? 1 : 0};
  int agreed[4] = {0, 0, 0, 0};
  MPI_Allreduce(local, agreed, 4, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  if (agreed[0] != 0) return {kEarlierFailure, 0};
  if (agreed[1] != 0) return {kOpenFailed, 0};
  if (agreed[2] != INT_MIN) return {kShortRead, -agreed[2]};
  if (agreed[3] != 0) return {kCloseFailed, 0};
  return {};
}

template <typename T, typename RowStart>
int CollectiveGridFile::ReadOwnRows(MPI_File file, std::int64_t firstValue, int first, int last, std::size_t rowValues,
                                    RowStart& rowStart) {
  int shortRow = 0;
  // Rows the file holds whole, from its length: some MPI-IO layers report a read past the
  // end of the file as complete, so the length is checked besides each read's count.
  int rowsInFile = last;
  if (last >= first) {
    MPI_Offset bytes = 0;
    std::int64_t whole = 0;
    if (MPI_File_get_size(file, &bytes) == MPI_SUCCESS) {
      const std::int64_t values = static_cast<std::int64_t>(bytes) / static_cast<std::int64_t>(sizeof(T));
      whole = values > firstValue ? (values - firstValue) / static_cast<std::int64_t>(rowValues) : 0;
    }
    rowsInFile = static_cast<int>(std::min<std::int64_t>(last, first - 1 + whole));
    if (rowsInFile < last) shortRow = rowsInFile + 1;
  }

  // Whole rows per piece; a single row never exceeds an int count (grid sizes are checked).
  const std::size_t rowsPerPiece = std::max<std::size_t>(1, kPieceValues / std::max<std::size_t>(1, rowValues));
  const int rows = rowsInFile >= first ? rowsInFile - first + 1 : 0;
  std::unique_ptr<T[]> buffer;
  std::vector<int> lengths;
  std::vector<MPI_Aint> addresses;
  for (int row = first; row <= rowsInFile;) {
    const int pieceRows = std::min<int>(static_cast<int>(rowsPerPiece), rowsInFile - row + 1);
    const int count = static_cast<int>(static_cast<std::size_t>(pieceRows) * rowValues);
    const auto offset = static_cast<MPI_Offset>(
        (firstValue + static_cast<std::int64_t>(row - first) * static_cast<std::int64_t>(rowValues)) *
        static_cast<std::int64_t>(sizeof(T)));
    MPI_Status status;
    MPI_Count got = 0;
    bool direct = std::is_same_v<T, double>;
    for (int k = 0; k < pieceRows && direct; ++k) direct = rowStart(row + k) != nullptr;
    if (direct) {
      // Doubles go straight into the rows: one datatype that lists the rows' addresses.
      lengths.assign(static_cast<std::size_t>(pieceRows), static_cast<int>(rowValues));
      addresses.resize(static_cast<std::size_t>(pieceRows));
      for (int k = 0; k < pieceRows; ++k) MPI_Get_address(rowStart(row + k), &addresses[static_cast<std::size_t>(k)]);
      MPI_Datatype rowsType;
      MPI_Type_create_hindexed(pieceRows, lengths.data(), addresses.data(), MPI_DOUBLE, &rowsType);
      MPI_Type_commit(&rowsType);
      if (MPI_File_read_at(file, offset, MPI_BOTTOM, 1, rowsType, &status) != MPI_SUCCESS ||
          MPI_Get_elements_x(&status, rowsType, &got) != MPI_SUCCESS || got == MPI_UNDEFINED) {
        got = 0;
      }
      MPI_Type_free(&rowsType);
    } else {
      if (!buffer) buffer.reset(new T[std::min(static_cast<std::size_t>(rows), rowsPerPiece) * rowValues]);
      int values = 0;
      if (MPI_File_read_at(file, offset, buffer.get(), count, TypeOf<T>(), &status) != MPI_SUCCESS ||
          MPI_Get_count(&status, TypeOf<T>(), &values) != MPI_SUCCESS || values == MPI_UNDEFINED) {
        values = 0;
      }
      got = values;
      const int wholeRows = static_cast<int>(static_cast<std::size_t>(std::max(0, values)) / rowValues);
      const T* from = buffer.get();
#pragma omp parallel for schedule(runtime)
      for (int k = 0; k < wholeRows; ++k) {
        double* to = rowStart(row + k);
        if (to) std::copy_n(from + static_cast<std::size_t>(k) * rowValues, rowValues, to);
      }
    }
    if (got != count) {
      shortRow = row + static_cast<int>(static_cast<std::size_t>(std::max<MPI_Count>(0, got)) / rowValues);
      break;
    }
    row += pieceRows;
  }
  return shortRow;
}

template <typename T>
bool CollectiveGridFile::WriteAt(std::int64_t firstValue, const T* values, std::size_t count) {
  for (std::size_t done = 0; done < count; done += kPieceValues) {
    const int n = static_cast<int>(std::min(kPieceValues, count - done));
    const auto offset =
        static_cast<MPI_Offset>((firstValue + static_cast<std::int64_t>(done)) * static_cast<std::int64_t>(sizeof(T)));
    MPI_Status status;
    int written = 0;
    const int code = MPI_File_write_at(file, offset, values + done, n, TypeOf<T>(), &status);
    if (code != MPI_SUCCESS || MPI_Get_count(&status, TypeOf<T>(), &written) != MPI_SUCCESS || written != n) {
      if (systemError == 0) systemError = SystemErrorOf(code);
      return false;
    }
  }
  return true;
}

}  // namespace kalmo

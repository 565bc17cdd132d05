/*
 * Finds the record of a start date in a text or binary file and then delivers the later records
 * one at a time from a block in memory. A cursor hides the difference between the two forms and
 * checks the records, while the file object keeps the byte offset, line count and last date key
 * from which the next cursor resumes. FindStartDate and AllocateBlock have to come before the
 * first advance: one sets kind and offsets, the other gives the block its slots. HasNextRecord and
 * NextRecord refill a used-up block, and Rewind returns to the saved start.
 */
#include "meteo/regression_file.h"

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>

#include "framework/diagnostics_log.h"
#include "meteo/record_file_reader.h"

namespace kalmo {

namespace {

// Smaller than the key of a real date, so the first record passes the test for rising dates.
constexpr std::int64_t kNoRecordYet = std::numeric_limits<std::int64_t>::min();

// Byte 7 is shifted in first and byte 0 ends up lowest, whatever the byte order of the host: the
// bytes 1, 2 and six zeros give 2 * 256 + 1 = 513.
std::uint64_t LoadLittleEndian(const unsigned char* bytes) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
  return v;
}

}  // namespace

// Reads records from a position of the file, checking each one; the binary form counts
// records where the text form counts lines.
class RegressionFile::Cursor {
 public:
  Cursor(DiagnosticsLog& logIn, const std::string& fileNameIn, Kind kindIn, double missingIn)
      : log(&logIn),
        fileName(fileNameIn),
        kind(kindIn),
        missing(missingIn),
        text(logIn, "regression file", fileNameIn) {}

  bool Open(std::int64_t at, std::int64_t linesBefore) {
    if (kind == Kind::kText) return text.Open(at, linesBefore);
    binary.open(fileName, std::ios::in | std::ios::binary);
    if (!binary.is_open()) return false;
    binary.seekg(static_cast<std::streamoff>(at));
    if (!binary) return false;
    offset = recordStart = at;
    return true;
  }

  // Skips the heading line of a text file.
  void SkipHeading() {
    std::string line;
    text.NextLine(line);
  }

  // The next record into `record`; false at the end of the file or at the record that
  // closes the data.
  bool Next(RegressionRecord& record, std::int64_t& previousKey) {
    return kind == Kind::kText ? NextText(record, previousKey) : NextBinary(record, previousKey);
  }

  std::int64_t Offset() const { return kind == Kind::kText ? text.Offset() : offset; }
  std::int64_t RecordStart() const { return kind == Kind::kText ? text.LineStart() : recordStart; }
  std::int64_t LineNumber() const { return kind == Kind::kText ? text.LineNumber() : 0; }

  void Close() {
    text.Close();
    if (binary.is_open()) binary.close();
  }

 private:
  bool NextText(RegressionRecord& record, std::int64_t& previousKey) {
    if (!text.NextRecordLine(line, fields)) return false;
    RecordDate d = text.ParseDate(fields);
    // The end test comes before the field count, so a closing line need not carry the 15 columns
    // of a data line.
    if (d.IsEndMarker()) return false;
    text.ExpectFieldCount(
        fields, 4 + RegressionParameters::kCount,
        "4 date columns and " + std::to_string(RegressionParameters::kCount) + " regression parameters");
    for (int i = 1; i <= RegressionParameters::kCount; ++i) {
      record.parameters.At(i) = Finite(text.ParseValue(fields, 4 + static_cast<std::size_t>(i)));
    }
    d.AddCenturyBelow(1000);
    text.CheckDate(d, previousKey);
    record.date = d;
    return true;
  }

  bool NextBinary(RegressionRecord& record, std::int64_t& previousKey) {
    unsigned char bytes[kBinaryRecordBytes];
    recordStart = offset;
    binary.read(reinterpret_cast<char*>(bytes), kBinaryRecordBytes);
    const std::streamsize got = binary.gcount();
    if (got == 0) return false;
    if (got != kBinaryRecordBytes) {
      Error("the file ends " + std::to_string(got) + " bytes into the record; binary records are " +
            std::to_string(kBinaryRecordBytes) + " bytes long");
    }
    offset += kBinaryRecordBytes;
    RecordDate d{static_cast<std::int64_t>(LoadLittleEndian(bytes)),
                 static_cast<std::int64_t>(LoadLittleEndian(bytes + 8)),
                 static_cast<std::int64_t>(LoadLittleEndian(bytes + 16)),
                 static_cast<std::int64_t>(LoadLittleEndian(bytes + 24))};
    // Has to be tested before the century is added, since a year of 0 would become 1900 and no
    // longer read as the end.
    if (d.IsEndMarker()) return false;
    for (int i = 1; i <= RegressionParameters::kCount; ++i) {
      // Parameters follow the four 8-byte date fields: number 1 starts at byte 32 and number 11 at
      // byte 112, which fills the 120 bytes.
      record.parameters.At(i) = Finite(std::bit_cast<double>(LoadLittleEndian(bytes + 32 + 8 * (i - 1))));
    }
    d.AddCenturyBelow(1000);
    const std::string problem = d.RangeProblem();
    if (!problem.empty()) Error("the date " + d.Text() + " is invalid: " + problem);
    if (d.Key() <= previousKey) Error("the date " + d.Text() + " does not follow the date of the record before it");
    previousKey = d.Key();
    record.date = d;
    return true;
  }

  // A parameter that is not a finite number counts as missing.
  double Finite(double v) const { return std::isfinite(v) ? v : missing; }

  [[noreturn]] void Error(const std::string& what) const {
    Fatal(*log, kMeteoFileErrorCode, "error in regression file ", fileName, ", record ",
          recordStart / kBinaryRecordBytes + 1, " (byte ", recordStart, "): ", what);
  }

  DiagnosticsLog* log;
  std::string fileName;
  Kind kind;
  double missing;
  RecordFileReader text;
  std::string line;
  RecordFileReader::Fields fields;
  std::ifstream binary;
  std::int64_t offset = 0;
  std::int64_t recordStart = 0;
};

// The marker lies one below -nodata, so it passes as missing wherever values under -nodata do: a
// nodata value of 9999 gives -10000.
RegressionFile::RegressionFile(DiagnosticsLog& logIn, std::string fileNameIn, double nodataValue)
    : fileName(std::move(fileNameIn)), log(&logIn), missing(-nodataValue - 1.0) {}

void RegressionFile::FindStartDate(const RecordDate& start, const std::string& variable) {
  *log << "looking for starting date " << start.day << "." << start.month << "." << start.year << " for " << variable
       << " in " << fileName << "[end-entry]";
  {
    RefuseDirectory(*log, "regression file", fileName);
    std::ifstream probe(fileName, std::ios::in | std::ios::binary);
    if (!probe.is_open()) Fatal(*log, kMeteoFileErrorCode, "\nerror opening file ", fileName);
    char head[5] = {0, 0, 0, 0, 0};
    probe.read(head, 5);
    const bool heading = probe.gcount() == 5 && head[0] == 'j' && head[1] == 'r' && head[3] == 'm' && head[4] == 'o';
    kind = heading ? Kind::kText : Kind::kBinary;
  }
  Cursor cursor(*log, fileName, kind, missing);
  if (!cursor.Open(0, 0)) Fatal(*log, kMeteoFileErrorCode, "\nerror opening file ", fileName);
  if (kind == Kind::kText) cursor.SkipHeading();

  date = RecordDate{};
  bool marksWritten = false;
  std::int64_t previous = kNoRecordYet;
  RegressionRecord record;
  bool found = false;
  while (cursor.Next(record, previous)) {
    if ((record.date.hour == 0 || record.date.hour > 23) && record.date.day == 1) {
      *log << ".";
      marksWritten = true;
    }
    if (record.date == start) {
      found = true;
      break;
    }
    // Dates rise strictly, so a later record means the start date is not in the file.
    if (record.date.Key() > start.Key()) break;
  }
  if (marksWritten) *log << "[end-entry]";
  if (!found) {
    cursor.Close();
    Fatal(*log, 51, "\nEOF reached: ", fileName, ", date ", start.day, ".", start.month, ".", start.year, ", ",
          start.hour, ". h not found!");
  }
  date = record.date;
  parameters = record.parameters;
  // Two positions are kept: the start record itself for Rewind, and the byte after it for the next
  // refill. If a binary file has its start date in record 3, they are 240 and 360.
  startPosition = cursor.RecordStart();
  startLine = cursor.LineNumber() - 1;
  readPosition = cursor.Offset();
  readLine = cursor.LineNumber();
  lastKey = date.Key();
  cursor.Close();
}

void RegressionFile::AllocateBlock() {
  block.assign(static_cast<std::size_t>(kBlockCapacity) + 1, RegressionRecord{});
  filled = 0;
  nextIndex = 1;
  fileEnded = false;
}

void RegressionFile::RefillBuffer() {
  Cursor cursor(*log, fileName, kind, missing);
  if (!cursor.Open(readPosition, readLine)) {
    if (kind == Kind::kBinary) {
      Fatal(*log, kMeteoFileErrorCode, "error opening regression file ", fileName, " in binary mode");
    }
    Fatal(*log, kMeteoFileErrorCode, "\nerror opening file ", fileName);
  }
  filled = 0;
  while (filled < kBlockCapacity) {
    RegressionRecord& record = block[static_cast<std::size_t>(filled) + 1];
    // lastKey carries over from the block before, so dates must also rise across block boundaries.
    if (!cursor.Next(record, lastKey)) {
      // Stays false when exactly 16384 records were left: the next refill then finds none and sets
      // it, which is why callers test filled after refilling.
      fileEnded = true;
      break;
    }
    ++filled;
  }
  readPosition = cursor.Offset();
  readLine = cursor.LineNumber();
  cursor.Close();
  nextIndex = 1;
}

// A refill here leaves date and parameters alone, so the current record stays valid and the next
// NextRecord delivers the first one of the new block.
bool RegressionFile::HasNextRecord(std::optional<std::int64_t> endKey) {
  if (endKey && date.Key() >= *endKey) return false;
  if (nextIndex > filled) {
    if (fileEnded) return false;
    RefillBuffer();
  }
  return nextIndex <= filled;
}

// endKey is compared with the current record, not the coming one. If it falls between two records,
// the later one is still delivered and only the following call returns false.
bool RegressionFile::NextRecord(std::optional<std::int64_t> endKey) {
  if (endKey && date.Key() >= *endKey) return false;
  if (nextIndex > filled) {
    if (fileEnded) return false;
    RefillBuffer();
    if (filled == 0) return false;
  }
  const RegressionRecord& record = block[static_cast<std::size_t>(nextIndex)];
  date = record.date;
  parameters = record.parameters;
  ++nextIndex;
  return true;
}

void RegressionFile::Rewind(const RecordDate& start) {
  readPosition = startPosition;
  readLine = startLine;
  filled = 0;
  nextIndex = 1;
  fileEnded = false;
  // The start record is no later than the last key read, so keeping that key would make the order
  // check refuse it.
  lastKey = kNoRecordYet;
  date = start;
}

}  // namespace kalmo

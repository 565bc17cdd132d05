#pragma once
// An ESRI ASCII grid held in memory: the header pairs (keywords in any case, corner or
// centre coordinates, an absent nodata line) and the values, which are parsed line by line
// over the threads once the lines are known. Every value must sit in its own row's line
// range, so a row with one value too many is found, not read shifted.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "framework/grid_file_header.h"
#include "framework/memory_handling.h"

namespace kalmo {

class AsciiGridText {
 public:
  // Where and why the values could not be read (row, column and line count from 1).
  struct Failure {
    enum Kind { kNone, kBadValue, kMissingValue, kTooManyValues, kValueAfterLastCell };
    Kind kind = kNone;
    int row = 0;
    int column = 0;
    long line = 0;
  };

  explicit AsciiGridText(const std::string& bytes);
  AsciiGridText(std::unique_ptr<char[]> bytes, std::size_t size);

  // The whole of `file` (read from its start); false on a read error.
  static bool Load(std::FILE* file, std::unique_ptr<char[]>& bytes, std::size_t& size);
  // Whether the first bytes open an ASCII grid: "ncol" in any case, behind a UTF-8 byte-order
  // mark when the file has one.
  static bool HasAsciiMagic(const char* bytes, std::size_t count);

  // Reads the header into ncols..nodata of `header`: 0 when done, else the number (1..6) of
  // the pair that could not be read. Centre coordinates are turned into corners; without a
  // nodata line the nodata value is -9999.
  int ReadHeader(GridFileHeader& header);
  // Bytes after the header: the values must fit in them (at least two bytes each).
  std::size_t DataBytes() const { return size - dataStart; }
  // Rows 1..rows, columns 1..columns of `grid` from the values after the header; values
  // equal to `fileNodata`, and NaN unless `keepNotANumber` (and `fileNodata` is a number),
  // become `nodata`.
  Failure ReadValues(GridMatrix grid, int rows, int columns, double fileNodata, double nodata,
                     bool keepNotANumber = false);

 private:
  struct Line {
    std::size_t begin;  // first non-blank character
    std::size_t end;    // the line feed or the end of the text
    long number;
  };

  // Values of one line into row[columnBefore + 1 ...]; the number of values taken, or -1
  // with `failure` set.
  int ParseLine(const Line& line, double* row, int columnBefore, int columns, int rowNumber, Failure& failure) const;
  Failure ReadLineByRow(const std::vector<Line>& lines, GridMatrix grid, int rows, int columns) const;
  Failure ReadWrappedRows(const std::vector<Line>& lines, GridMatrix grid, int rows, int columns) const;
  std::vector<Line> DataLines(int expectedRows) const;

  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  std::size_t dataStart = 0;
  double fileNodata = 0, nodata = 0;
  bool keepNotANumber = false;
};

}  // namespace kalmo

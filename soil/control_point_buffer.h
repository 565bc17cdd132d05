#pragma once
// Rows of one control-point table, kept in memory until the table file is appended to.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kalmo {

struct ControlPointBuffer {
  static constexpr std::size_t kBufferBytes = 2097152;  // 2 MiB per table

  // Rows that fit the buffer with `values` doubles and four date integers each (at least 1).
  static std::size_t CapacityFor(std::size_t values) {
    return std::max<std::size_t>(1, kBufferBytes / (8 * values + 32));
  }

  ControlPointBuffer() = default;
  ControlPointBuffer(std::string fileNameIn, std::size_t valuesIn)
      : fileName(std::move(fileNameIn)), valueCount(valuesIn), capacity(CapacityFor(valuesIn)) {
    dates.resize(capacity);
    values.resize(capacity * valueCount);
  }

  // The values of row i (0-based), valueCount of them.
  double* Row(std::size_t i) { return values.data() + i * valueCount; }

  std::string fileName;
  std::size_t valueCount = 0;
  std::size_t capacity = 0;
  std::size_t rowCount = 0;
  std::vector<std::array<int, 4>> dates;  // year, month, day, hour per row
  std::vector<double> values;
};

}  // namespace kalmo

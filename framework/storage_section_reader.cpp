/*
 * Pulls numbers one by one out of the lines of a stored-state text and stops the run with code 71
 * when one is absent or unacceptable. FindSection moves the stream to a section, NextLine loads a
 * line into text_, and Value, Whole and State then consume it from left to right. They all go
 * through Number, which alone moves pos_ forward, so calls must follow the order of the numbers in
 * the file.
 */
#include "framework/storage_section_reader.h"

#include <cmath>
#include <cstdlib>
#include <utility>

namespace kalmo {

void FatalStorageMismatch(DiagnosticsLog& log, std::string_view prefix, const std::string& label, double current,
                          double stored, const std::string& where) {
  Fatal(log, 71, prefix, "error in storage file content reading ", label, ":\nvalue in actual control is:   ", current,
        "\nbut value in storage file is: ", stored, "\n(", where, ")\nKalmo throws...");
}

StorageSectionReader::StorageSectionReader(DiagnosticsLog& log, std::istream& in, std::string path, std::string section,
                                           std::string prefix)
    : log_(log), in_(in), path_(std::move(path)), section_(std::move(section)), prefix_(std::move(prefix)) {}

// The search starts at the current stream position and never rewinds, so a section that lies
// before it is not found.
bool StorageSectionReader::FindSection() {
  const std::string header = "[" + section_ + "]";
  while (Next()) {
    const std::size_t first = text_.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    const std::size_t last = text_.find_last_not_of(" \t");
    if (text_.compare(first, last - first + 1, header) == 0) return true;
  }
  return false;
}

bool StorageSectionReader::Next() {
  pos_ = 0;
  if (!std::getline(in_, text_)) {
    // At the end of the input line_ keeps its count, so Where() still names the last line that was
    // read.
    text_.clear();
    return false;
  }
  ++line_;
  while (!text_.empty() && text_.back() == '\r') text_.pop_back();
  return true;
}

void StorageSectionReader::NextLine(const std::string& label) {
  if (!Next()) {
    Fatal(log_, 71, prefix_, "error in storage file content reading ", label, ": the section [", section_,
          "] of storage file ", path_, " ends after line ", line_);
  }
}

bool StorageSectionReader::Number(double& value) {
  // strtod skips leading blanks, so pos_ may rest on a separator: in "12 3.5" it goes from 0 to 2
  // and then to 6.
  const char* begin = text_.c_str() + pos_;
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  if (end == begin) return false;
  pos_ += static_cast<std::size_t>(end - begin);
  value = v;
  return true;
}

double StorageSectionReader::Value(const std::string& label) {
  double v = 0;
  if (!Number(v)) {
    Fatal(log_, 71, prefix_, "error in storage file content reading ", label, ": no number where one is expected\n(",
          Where(), ": \"", text_, "\")");
  }
  return v;
}

void StorageSectionReader::Whole(const std::string& label, int current) {
  // Compared as double, so a stored 3.5 does not pass for 3.
  const double v = Value(label);
  if (v != current) Mismatch(label, current, v);
}

double StorageSectionReader::State(const std::string& label, bool notNegative) {
  const double v = Value(label);
  CheckState(label, v, notNegative);
  return v;
}

void StorageSectionReader::CheckState(const std::string& label, double v, bool notNegative) {
  // The finite test is needed for NaN, which would pass both comparisons.
  if (!std::isfinite(v) || std::fabs(v) > kLargestStoredValue || (notNegative && v < 0)) {
    Fatal(log_, 71, "the value of ", label, " (", v, ") in ", Where(),
          notNegative ? " must be finite and not negative" : " must be finite", " (at most ", kLargestStoredValue,
          " in magnitude)");
  }
}

void StorageSectionReader::Mismatch(const std::string& label, double current, double stored) {
  FatalStorageMismatch(log_, prefix_, label, current, stored, Where());
}

std::string StorageSectionReader::Where() const {
  return "storage file " + path_ + ", section [" + section_ + "], line " + std::to_string(line_);
}

}  // namespace kalmo

#pragma once
// One sub-model's section of a process's storage (state) file, read line by line and counted,
// so that every complaint names the storage file, the section and the line it is about. A
// truncated section, a count that is not the current run's, and a stored state value that is
// not finite or not within its range stop the run with code 71.

#include <istream>
#include <string>
#include <string_view>

#include "framework/diagnostics_log.h"

namespace kalmo {

// No store of a basin comes near this; beyond it the arithmetic of a step loses the values.
inline constexpr double kLargestStoredValue = 1e30;

// The FATAL entry of a stored value that does not agree with the current run (code 71):
// "<prefix>error in storage file content reading <label>:\nvalue in actual control is:   ...
// \nbut value in storage file is: ...\n(<where>)\nKalmo throws...".
[[noreturn]] void FatalStorageMismatch(DiagnosticsLog& log, std::string_view prefix, const std::string& label,
                                       double current, double stored, const std::string& where);

class StorageSectionReader {
 public:
  // `section` is the name without brackets; `prefix` goes in front of the sub-model's
  // "error in storage file content reading" messages.
  StorageSectionReader(DiagnosticsLog& log, std::istream& in, std::string path, std::string section,
                       std::string prefix = {});

  // Reads up to the line that holds "[section]" alone (blanks around it allowed: a path in an
  // earlier section may contain the name); false at the end of the file.
  bool FindSection();
  // The next line, without its line end; false at the end of the file.
  bool Next();
  // The next line, or FATAL when the section ends before the item `label`.
  void NextLine(const std::string& label);
  const std::string& Text() const { return text_; }

  // The next number of the current line as strtod reads it; false when there is none.
  bool Number(double& value);
  // The next number, or FATAL naming the line when there is none.
  double Value(const std::string& label);
  // The next number, which must be `current` exactly (a count, code or index).
  void Whole(const std::string& label, int current);
  // The next number as a state value: finite, at most kLargestStoredValue in magnitude and, with
  // `notNegative`, not below 0 (water, volumes, counts and area shares).
  double State(const std::string& label, bool notNegative);
  // The same check for a value already read from the current line.
  void CheckState(const std::string& label, double value, bool notNegative);

  [[noreturn]] void Mismatch(const std::string& label, double current, double stored);

  int Line() const { return line_; }
  // "storage file PATH, section [NAME], line N"
  std::string Where() const;

 private:
  DiagnosticsLog& log_;
  std::istream& in_;
  std::string path_, section_, prefix_;
  std::string text_;
  std::size_t pos_ = 0;
  int line_ = 0;
};

}  // namespace kalmo

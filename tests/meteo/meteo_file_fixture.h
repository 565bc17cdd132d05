#pragma once
// Writers of small station, grid-list and regression files, and a log whose text a test
// can search, for the tests of the meteorological input files.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/diagnostics_log.h"
#include "support/test_files.h"
#include "support/thrown_code.h"

namespace kalmo::test {

// A station file: free line 1, header lines with 4 + k words before the station values,
// a free line 5, then the record lines as given.
inline std::string StationFileText(const std::vector<double>& altitude, const std::vector<double>& x,
                                   const std::vector<double>& y, const std::vector<std::string>& records,
                                   int additionalColumns = 0) {
  std::ostringstream out;
  out << "station data of a test, free text\n";
  const std::vector<double>* lines[3] = {&altitude, &x, &y};
  for (int h = 0; h < 3; ++h) {
    out << "YY\tMM\tDD\tHH";
    for (int k = 0; k < additionalColumns; ++k) out << "\tadd" << k;
    for (double v : *lines[h]) out << "\t" << v;
    out << "\n";
  }
  out << "names";
  for (std::size_t i = 0; i < altitude.size(); ++i) out << "\tst" << i + 1;
  out << "\n";
  for (const std::string& r : records) out << r << "\n";
  return out.str();
}

// "y m d h v1 v2 ..." with the values given.
inline std::string Record(std::int64_t y, std::int64_t m, std::int64_t d, std::int64_t h,
                          const std::vector<double>& values, const std::string& additional = "") {
  std::ostringstream out;
  out.precision(17);
  out << y << " " << m << " " << d << " " << h;
  if (!additional.empty()) out << " " << additional;
  for (double v : values) out << " " << v;
  return out.str();
}

// One binary regression record: four little-endian 64-bit integers and eleven doubles.
inline void AppendBinaryRegression(std::string& file, std::int64_t y, std::int64_t m, std::int64_t d, std::int64_t h,
                                   const std::vector<double>& p) {
  auto put = [&](std::uint64_t bits) {
    for (int i = 0; i < 8; ++i) file.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  };
  for (std::int64_t v : {y, m, d, h}) put(static_cast<std::uint64_t>(v));
  for (double v : p) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    put(bits);
  }
}

// A diagnostics log in a scratch directory whose console copy the test can search.
class CapturedLog {
 public:
  explicit CapturedLog(const ScratchDir& dir) : log(std::make_unique<DiagnosticsLog>(dir.File("diag.xml"), 4)) {
    log->SetConsole(&console);
  }
  DiagnosticsLog& operator*() { return *log; }
  DiagnosticsLog* get() { return log.get(); }
  bool Contains(const std::string& text) const { return console.str().find(text) != std::string::npos; }
  std::string Text() const { return console.str(); }
  void Clear() { console.str(""); }


 private:
  std::ostringstream console;
  std::unique_ptr<DiagnosticsLog> log;
};

}  // namespace kalmo::test
